// func_api.cpp: the C interface that functions use to read their arguments and set their
// results (ostrel3_value_*, ostrel3_result_*, ostrel3_aggregate_context, ...).
//
// Every entry tolerates a null handle (it does nothing or returns 0 / null) so that a
// careless extension cannot crash the engine through them.
#include <cstring>

#include "vm/func.h"

using ostrel::Value;

namespace {

// The code and message go on the context and the output register is reset to NULL, so a partly
// built value never stands beside an error. The register may be absent, in which case just the
// error is recorded.
void setTooBig(ostrel3_context* ctx) {
  ctx->errCode = OSTREL_RC_TOOBIG;
  ctx->errMsg = "string or blob too big";
  if (ctx->out) ctx->out->setNull();
}

void setNoMem(ostrel3_context* ctx) {
  ctx->errCode = OSTREL_RC_NOMEM;
  ctx->errMsg = "out of memory";
  if (ctx->out) ctx->out->setNull();
}

// Used on the paths that turn caller data away. OSTREL_TRANSIENT is a marker and not a real
// function, so it must be excluded before the call through the pointer.
void freeData(const void* z, void (*del)(void*)) {
  if (z && del && del != OSTREL_TRANSIENT) del(const_cast<void*>(z));
}

// Shared body of the text and blob setters. The rule it keeps is ownership: data that comes with a
// real destructor is either handed to the output value or released here before returning, so the
// caller never frees it after the call.
void resultBytes(ostrel3_context* ctx, int type, const void* z, int n, void (*del)(void*)) {
  if (!ctx) {
    freeData(z, del);
    return;
  }
  if (!ctx->out) {
    freeData(z, del);
    return;
  }
  if (!z) {
    ctx->out->setNull();
    return;
  }
  int64_t len = n;
  // A negative length means NUL-terminated text. The scan stops one byte past the limit, which is
  // just enough for the size check below to fire without walking the rest of a huge string.
  if (n < 0) {
    len = type == OSTREL_TYPE_TEXT
              ? int64_t(strnlen(static_cast<const char*>(z), size_t(ostrel::kMaxValueLength) + 1))
              : 0;
  }
  if (len > ostrel::kMaxValueLength) {
    freeData(z, del);
    setTooBig(ctx);
    return;
  }
  if (del == OSTREL_TRANSIENT) {
    bool ok = type == OSTREL_TYPE_TEXT
                  ? ctx->out->setText(static_cast<const char*>(z), int(len), Value::kOwned)
                  : ctx->out->setBlob(z, int(len), Value::kOwned);
    if (!ok) setNoMem(ctx);
  } else if (del == OSTREL_STATIC) {
    // A negative n is passed on as -1 instead of the measured length, here and in the external
    // case below; len has by then served to check the limit.
    if (type == OSTREL_TYPE_TEXT) {
      ctx->out->setText(static_cast<const char*>(z), n < 0 ? -1 : int(len), Value::kStatic);
    } else {
      ctx->out->setBlob(z, int(len), Value::kStatic);
    }
  } else {
    ctx->out->setExternal(type, z, n < 0 && type == OSTREL_TYPE_TEXT ? -1 : int(len), del);
  }
}

}  // namespace

extern "C" {

int ostrel3_value_type(ostrel3_value* v) {
  return v ? v->type() : OSTREL_TYPE_NULL;
}

// The conversion is done in place, so a text argument that looks like a number stays a number for
// later reads of the same value. The type is read again afterwards because text that does not
// convert keeps its text type.
int ostrel3_value_numeric_type(ostrel3_value* v) {
  if (!v) return OSTREL_TYPE_NULL;
  if (v->type() == OSTREL_TYPE_TEXT) v->applyAffinity(ostrel::Affinity::kNumeric);
  return v->type();
}

const unsigned char* ostrel3_value_text(ostrel3_value* v) {
  if (!v) return nullptr;
  return reinterpret_cast<const unsigned char*>(v->asText());
}

// Numbers are returned as the bytes of their text form. An empty text or blob gives null just as
// NULL does, so callers tell them apart by type and must pair the pointer with the byte count.
const void* ostrel3_value_blob(ostrel3_value* v) {
  if (!v) return nullptr;
  switch (v->type()) {
    case OSTREL_TYPE_BLOB:
    case OSTREL_TYPE_TEXT:
      return v->n() > 0 ? v->z() : nullptr;
    case OSTREL_TYPE_NULL:
      return nullptr;
    default:
      return v->asText();
  }
}

int ostrel3_value_bytes(ostrel3_value* v) {
  if (!v) return 0;
  switch (v->type()) {
    case OSTREL_TYPE_BLOB:
    case OSTREL_TYPE_TEXT:
      return v->n();
    case OSTREL_TYPE_NULL:
      return 0;
    default:
      // asText has to run before n(), since the length of a number's text is known once that text
      // has been rendered.
      return v->asText() ? v->n() : 0;
  }
}

int ostrel3_value_int(ostrel3_value* v) {
  // Keeps the low 32 bits of the 64-bit value and does not saturate: 4294967297 comes back as 1.
  return v ? int(v->asInt64()) : 0;
}

ostrel3_int64 ostrel3_value_int64(ostrel3_value* v) {
  return v ? v->asInt64() : 0;
}

double ostrel3_value_double(ostrel3_value* v) {
  return v ? v->asDouble() : 0.0;
}

void* ostrel3_user_data(ostrel3_context* ctx) {
  return ctx && ctx->func ? ctx->func->userData : nullptr;
}

ostrel3_conn* ostrel3_context_db_handle(ostrel3_context* ctx) {
  return ctx ? ctx->db : nullptr;
}

// The first call with a positive size allocates the group's block, and later calls return that
// same block whatever size they pass. Passing 0 is therefore a way to ask for the state without
// creating it, which suits a final step over an empty group.
void* ostrel3_aggregate_context(ostrel3_context* ctx, int nBytes) {
  if (!ctx || !ctx->acc) return nullptr;
  ostrel::AggAccumulator* acc = ctx->acc;
  if (!acc->block) {
    if (nBytes <= 0) return nullptr;
    acc->block = ostrel3_malloc(nBytes);
    if (!acc->block) {
      setNoMem(ctx);
      return nullptr;
    }
    // Zero filling lets a step function recognise a fresh state and lets plain counters start
    // without setup.
    std::memset(acc->block, 0, size_t(nBytes));
    acc->size = nBytes;
  }
  return acc->block;
}

void ostrel3_result_text(ostrel3_context* ctx, const char* z, int n, void (*del)(void*)) {
  resultBytes(ctx, OSTREL_TYPE_TEXT, z, n, del);
}

void ostrel3_result_blob(ostrel3_context* ctx, const void* z, int n, void (*del)(void*)) {
  // A blob has no terminator to measure by, so a negative length is treated as empty.
  resultBytes(ctx, OSTREL_TYPE_BLOB, z, n < 0 ? 0 : n, del);
}

void ostrel3_result_int(ostrel3_context* ctx, int v) {
  if (ctx && ctx->out) ctx->out->setInt(v);
}

void ostrel3_result_int64(ostrel3_context* ctx, ostrel3_int64 v) {
  if (ctx && ctx->out) ctx->out->setInt(v);
}

void ostrel3_result_double(ostrel3_context* ctx, double v) {
  if (ctx && ctx->out) ctx->out->setDouble(v);
}

void ostrel3_result_null(ostrel3_context* ctx) {
  if (ctx && ctx->out) ctx->out->setNull();
}

void ostrel3_result_value(ostrel3_context* ctx, ostrel3_value* v) {
  if (!ctx || !ctx->out) return;
  if (!v) {
    ctx->out->setNull();
    return;
  }
  if (!ctx->out->copyFrom(*v)) setNoMem(ctx);
}

void ostrel3_result_zeroblob(ostrel3_context* ctx, int n) {
  if (!ctx || !ctx->out) return;
  if (n > ostrel::kMaxValueLength) {
    setTooBig(ctx);
    return;
  }
  if (!ctx->out->setZeroBlob(n < 0 ? 0 : n)) setNoMem(ctx);
}

// With n at 0 or above, the message ends at n bytes or at the first NUL, whichever comes first; a
// negative n reads to the NUL.
void ostrel3_result_error(ostrel3_context* ctx, const char* z, int n) {
  if (!ctx) return;
  ctx->errCode = OSTREL_RC_ERROR;
  // Assigning the string can throw on allocation failure, and an exception must not cross the C
  // interface, so it is turned into an out-of-memory code with an empty message.
  try {
    if (!z) {
      ctx->errMsg.clear();
    } else if (n < 0) {
      ctx->errMsg.assign(z);
    } else {
      ctx->errMsg.assign(z, strnlen(z, size_t(n)));
    }
  } catch (...) {
    ctx->errCode = OSTREL_RC_NOMEM;
    ctx->errMsg.clear();
  }
  if (ctx->out) ctx->out->setNull();
}

void ostrel3_result_error_code(ostrel3_context* ctx, int code) {
  if (!ctx) return;
  // Calling this means failure, so an OK code is replaced by the generic error. The message is
  // left alone: text set earlier by ostrel3_result_error survives, whereas calling that function
  // afterwards would overwrite this code.
  ctx->errCode = code == OSTREL_RC_OK ? OSTREL_RC_ERROR : code;
  if (ctx->out) ctx->out->setNull();
}

void ostrel3_result_error_nomem(ostrel3_context* ctx) {
  if (ctx) setNoMem(ctx);
}

void ostrel3_result_error_toobig(ostrel3_context* ctx) {
  if (ctx) setTooBig(ctx);
}

}  // extern "C"
