// func.cpp: the function registry and the calls through which the VM runs functions.
#include "vm/func.h"

#include <new>

namespace ostrel {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status fromContext(const ostrel3_context& ctx) {
  if (ctx.errCode == OSTREL_RC_OK) return Status();
  return Status(ctx.errCode, ctx.errMsg);
}

ostrel3_value** asArgs(Value** args) {
  return reinterpret_cast<ostrel3_value**>(args);
}

}  // namespace

void AggAccumulator::reset() {
  if (block) {
    if (cleanup) cleanup(block);
    ostrel3_free(block);
  }
  block = nullptr;
  size = 0;
  cleanup = nullptr;
  changed = false;
}

FunctionRegistry::FunctionRegistry() = default;

const FuncDef* FunctionRegistry::find(std::string_view name, int nArg) const {
  // Preference: an exact argument count over "any number"; at equal fit, a function the
  // connection registered over the built-in of the same name.
  const FuncDef* userAny = nullptr;
  for (const auto& d : user_) {
    if (!sameName(d->name, name)) continue;
    if (d->nArg == nArg) return d.get();
    if (d->nArg == -1 && !userAny) userAny = d.get();
  }
  const FuncDef* builtinAny = nullptr;
  for (const FuncDef& d : builtinFunctions()) {
    if (!sameName(d.name, name)) continue;
    if (d.nArg == nArg) return &d;
    if (d.nArg == -1 && !builtinAny) builtinAny = &d;
  }
  return userAny ? userAny : builtinAny;
}

bool FunctionRegistry::exists(std::string_view name) const {
  for (const auto& d : user_) {
    if (sameName(d->name, name)) return true;
  }
  for (const FuncDef& d : builtinFunctions()) {
    if (sameName(d.name, name)) return true;
  }
  return false;
}

Status FunctionRegistry::add(const FuncDef& def) {
  const Status misuse(OSTREL_RC_MISUSE, "bad parameter or other API misuse");
  if (def.name.empty() || def.name.size() > 255 || def.nArg < -1 || def.nArg > 127) return misuse;
  bool any = def.xFunc || def.xStep || def.xFinal;
  if (def.xFunc && (def.xStep || def.xFinal)) return misuse;
  if (!def.xFunc && any && (!def.xStep || !def.xFinal)) return misuse;
  try {
    for (size_t i = 0; i < user_.size(); ++i) {
      FuncDef& d = *user_[i];
      if (d.nArg != def.nArg || !sameName(d.name, def.name)) continue;
      if (!any) {
        user_.erase(user_.begin() + std::ptrdiff_t(i));
      } else {
        // Replaced in place: statements compiled earlier keep a valid pointer.
        d = def;
      }
      return Status();
    }
    if (any) user_.push_back(std::make_unique<FuncDef>(def));
  } catch (const std::bad_alloc&) {
    return Status(OSTREL_RC_NOMEM, "out of memory");
  }
  return Status();
}

Status callScalar(const FuncDef* def, Value** args, int nArg, Value* out, ostrel3_conn* db,
                  const Collation* coll) {
  // The result register may also be an argument register: then the function writes to a
  // temporary, so that clearing the result does not destroy the argument it still reads.
  for (int i = 0; i < nArg; ++i) {
    if (args[i] == out) {
      Value tmp;
      Status st = callScalar(def, args, nArg, &tmp, db, coll);
      // The result may reference the argument's bytes, which the move below releases.
      if (!tmp.makeOwned()) st = Status(OSTREL_RC_NOMEM, "out of memory");
      *out = std::move(tmp);
      return st;
    }
  }
  out->setNull();
  if (!def || !def->xFunc) return Status(OSTREL_RC_MISUSE, "not a scalar function");
  ostrel3_context ctx;
  ctx.func = def;
  ctx.out = out;
  ctx.db = db;
  ctx.coll = coll;
  try {
    def->xFunc(&ctx, nArg, asArgs(args));
  } catch (const std::bad_alloc&) {
    ctx.errCode = OSTREL_RC_NOMEM;
    ctx.errMsg = "out of memory";
  } catch (...) {
    ctx.errCode = OSTREL_RC_INTERNAL;
  }
  if (ctx.errCode != OSTREL_RC_OK) out->setNull();
  return fromContext(ctx);
}

Status aggStep(const FuncDef* def, AggAccumulator* acc, Value** args, int nArg, ostrel3_conn* db,
               const Collation* coll) {
  if (!def || !def->xStep) return Status(OSTREL_RC_MISUSE, "not an aggregate function");
  ostrel3_context ctx;
  ctx.func = def;
  ctx.db = db;
  ctx.acc = acc;
  ctx.coll = coll;
  acc->changed = false;
  try {
    def->xStep(&ctx, nArg, asArgs(args));
  } catch (const std::bad_alloc&) {
    ctx.errCode = OSTREL_RC_NOMEM;
    ctx.errMsg = "out of memory";
  } catch (...) {
    ctx.errCode = OSTREL_RC_INTERNAL;
  }
  return fromContext(ctx);
}

Status aggFinal(const FuncDef* def, AggAccumulator* acc, Value* out, ostrel3_conn* db) {
  out->setNull();
  if (!def || !def->xFinal) {
    acc->reset();
    return Status(OSTREL_RC_MISUSE, "not an aggregate function");
  }
  ostrel3_context ctx;
  ctx.func = def;
  ctx.out = out;
  ctx.db = db;
  ctx.acc = acc;
  try {
    def->xFinal(&ctx);
  } catch (const std::bad_alloc&) {
    ctx.errCode = OSTREL_RC_NOMEM;
    ctx.errMsg = "out of memory";
  } catch (...) {
    ctx.errCode = OSTREL_RC_INTERNAL;
  }
  // The result may point into the group's state (a kept text): own it before the state goes.
  if (ctx.errCode == OSTREL_RC_OK && !out->makeOwned()) {
    ctx.errCode = OSTREL_RC_NOMEM;
    ctx.errMsg = "out of memory";
  }
  if (ctx.errCode != OSTREL_RC_OK) out->setNull();
  acc->reset();
  return fromContext(ctx);
}

}  // namespace ostrel
