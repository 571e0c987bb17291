// statement.cpp: preparing, stepping, resetting and finalizing statements; the column
// accessors and the parameter bindings.
//
// The per-row path (step, column_*, bind_*) allocates nothing of its own: values are read
// in place from the VM's result registers, and a register converts a number to text in a
// buffer it keeps from row to row.
#include "api/statement.h"

#include <cstring>
#include <new>

#include "sql/catalog.h"
#include "sql/codegen.h"
#include "sql/insert_reuse.h"
#include "sql/parser.h"
#include "vm/program.h"

namespace ostrel {
namespace {

// How many times one step compiles its statement again because the schema moved under it,
// before it gives up and reports SCHEMA.
constexpr int kMaxRecompiles = 5;

// These eight names go with the 8 that resultColumnCount gives for explain mode 1, and the four
// below with its 4 for mode 2. ostrel3_column_name checks an index against that count alone, so
// names and counts must change together.
const char* const kExplainNames[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
const char* const kPlanNames[] = {"id", "parent", "notused", "detail"};

bool anyStatementRunning(ostrel3_conn* db) {
  for (ostrel3_statement* s : db->stmts) {
    if (s->vm && s->vm->running()) return true;
  }
  return false;
}

// Reloads the schemas, compiles the kept text and swaps the program inside the same Vm, so the
// bindings survive. If loading or compiling fails, the old program and the byte counts are left as
// they were.
Status recompile(ostrel3_statement* p) {
  ostrel3_conn* db = p->db;
  for (size_t i = 0; i < db->dbs.size(); ++i) {
    if (db->dbs[i].bt) OSTREL_TRY(loadSchema(db, int(i)));
  }
  std::unique_ptr<Program> prog;
  int tail = 0;
  OSTREL_TRY(compileText(db, p->sql.data(), int(p->sql.size()), &prog, &tail));
  if (!prog) return Status(OSTREL_RC_INTERNAL, "statement text vanished on recompile");
  // Measured now, because prog is empty after the move below.
  int64_t bytes = programHeapBytes(*prog) + int64_t(p->sql.capacity());
  p->vm->replaceProgram(std::move(prog));
  // The connection's total moves by the difference: from 4000 to 5200 bytes it grows by 1200.
  // memBytes must follow, since finalize subtracts it from the total.
  db->stmtBytes += bytes - p->memBytes;
  p->memBytes = bytes;
  p->programText.clear();
  return Status::ok();
}

int resultColumnCount(const Program& prog) {
  if (prog.explain == 1) return 8;
  if (prog.explain == 2) return 4;
  return int(prog.columnNames.size());
}

}  // namespace

// Tries the kept program of a similar INSERT first; otherwise parses, brings the schemas up to
// date and compiles. Success with a null *prog is a normal result that callers have to test for.
Status compileText(ostrel3_conn* db, const char* sql, int n, std::unique_ptr<Program>* prog,
                   int* tail) {
  *tail = n;
  // A one-row INSERT of literals like the one compiled before it reuses that program. The
  // schemas are brought up to date first, once, as the compile of any INSERT does (its text
  // parses whatever they hold); a failure is reported by the check after parsing.
  SimpleInsert simple;
  bool isSimple = scanSimpleInsert(sql, n, &simple);
  Status loaded;
  if (isSimple) {
    loaded = ensureSchemas(db);
    if (loaded.isOk() && reuseInsertProgram(db, simple, sql, prog, tail)) return Status::ok();
  }
  // Kept programs are dropped before a full compile, and only a simple INSERT that compiles puts
  // one back below, so a kept program comes from the latest compile.
  invalidateKeptPrograms();
  std::unique_ptr<Stmt> ast;
  OSTREL_TRY(parseStatement(sql, n, &ast, tail));
  if (!ast) return Status::ok();
  // Parsing comes first, so a syntax error is reported ahead of a schema that failed to load. For
  // a simple INSERT the result of the earlier load is passed on instead of loading again.
  OSTREL_TRY(isSimple ? schemasReadyFor(db, *ast, std::move(loaded)) : ensureSchemasFor(db, *ast));
  OSTREL_TRY(compileStatement(db, ast.get(), prog));
  if (isSimple && *prog) keepInsertProgram(db, simple, sql, **prog);
  return Status::ok();
}

// Counts capacities, not sizes, because the spare room is allocated too: a vector of 10
// instructions with room for 16 is charged for 16. It also charges nMem Values for the registers
// the program needs.
int64_t programHeapBytes(const Program& prog) {
  int64_t n = int64_t(sizeof(Program)) + int64_t(prog.ops.capacity() * sizeof(Instr));
  for (const Instr& op : prog.ops) {
    n += int64_t(op.p4.text.capacity() + op.comment.capacity());
  }
  for (const std::string& s : prog.columnNames) n += int64_t(sizeof(s) + s.capacity());
  for (const std::string& s : prog.columnDecltypes) n += int64_t(sizeof(s) + s.capacity());
  for (const std::string& s : prog.varNames) n += int64_t(sizeof(s) + s.capacity());
  n += int64_t(prog.nMem) * int64_t(sizeof(Value));
  return n;
}

}  // namespace ostrel

using ostrel::Status;
using ostrel::Value;

namespace {

int prepareStatement(ostrel3_conn* db, const char* zSql, int nByte, ostrel3_statement** ppStmt,
                     const char** pzTail) {
  if (ppStmt) *ppStmt = nullptr;
  if (pzTail) *pzTail = zSql;
  if (!db || !ppStmt) return OSTREL_RC_MISUSE;
  if (!zSql) {
    return ostrel::setError(db, Status(OSTREL_RC_MISUSE, "null SQL text")) & 0xff;
  }
  size_t n;
  if (nByte < 0) {
    n = std::strlen(zSql);
  } else {
    // The text ends at a NUL or after nByte bytes, whichever comes first: nByte 20 with a NUL at
    // offset 12 gives n = 12. Nothing past nByte is read, so the text need not be terminated.
    const void* nul = std::memchr(zSql, 0, size_t(nByte));
    n = nul ? size_t(static_cast<const char*>(nul) - zSql) : size_t(nByte);
  }
  if (n > size_t(ostrel::kMaxValueLength)) {
    if (pzTail) *pzTail = zSql + n;
    return ostrel::setError(db, Status(OSTREL_RC_TOOBIG, "statement too long")) & 0xff;
  }
  try {
    std::unique_ptr<ostrel::Program> prog;
    int tail = int(n);
    Status st = ostrel::compileText(db, zSql, int(n), &prog, &tail);
    if (tail < 0 || size_t(tail) > n) tail = int(n);
    if (pzTail) *pzTail = zSql + (st.isOk() ? tail : int(n));
    if (!st.isOk()) return ostrel::setError(db, st) & 0xff;
    ostrel::setError(db, Status::ok());
    if (!prog) {
      // Only blanks and comments: the whole text is used up, so that a caller that
      // advances to the tail always moves on.
      if (pzTail) *pzTail = zSql + n;
      return OSTREL_RC_OK;
    }

    std::unique_ptr<ostrel3_statement> p(new ostrel3_statement());
    p->db = db;
    // Only this statement's own text is kept. It is a copy, so the caller may free zSql, and
    // recompile works from it later.
    p->sql.assign(zSql, size_t(tail));
    int64_t bytes = ostrel::programHeapBytes(*prog) + int64_t(p->sql.capacity());
    p->vm = std::make_unique<ostrel::Vm>(db, std::move(prog));
    p->stmtIndex = db->stmts.size();
    // The list holds a plain pointer. This is the last call here that can throw, so a listed
    // statement is never deleted by p on the way out; anything that may throw has to stay above
    // it.
    db->stmts.push_back(p.get());
    p->memBytes = bytes;
    db->stmtBytes += bytes;
    *ppStmt = p.release();
    return OSTREL_RC_OK;
  } catch (...) {
    return ostrel::setError(db, Status(OSTREL_RC_NOMEM, "out of memory")) & 0xff;
  }
}

// The value a column accessor reads: the current row's column, or NULL outside a row or
// out of range.
inline Value* columnValue(ostrel3_statement* p, int i) {
  // Outside a row the registers may hold leftovers, so they are not looked at. The result is never
  // null, and the accessors use it unchecked.
  if (!p->hasRow) return &p->nullValue;
  Value* v = p->vm->column(i);
  return v ? v : &p->nullValue;
}

// Refuses a binding (MISUSE while the statement runs, RANGE for a bad index) and otherwise
// returns the parameter's value.
Value* bindTarget(ostrel3_statement* p, int i, int* rc) {
  if (!p) {
    *rc = OSTREL_RC_MISUSE;
    return nullptr;
  }
  if (p->bindLocked) {
    *rc = ostrel::setError(
              p->db, Status(OSTREL_RC_MISUSE, "cannot bind a parameter of a running statement")) &
          0xff;
    return nullptr;
  }
  Value* v = p->vm->param(i);
  if (!v) {
    *rc = ostrel::setError(p->db, Status(OSTREL_RC_RANGE, "column index out of range")) & 0xff;
    return nullptr;
  }
  *rc = OSTREL_RC_OK;
  return v;
}

// Ends the life of bytes that were not bound. OSTREL_STATIC and OSTREL_TRANSIENT are markers and
// not functions, so they must not be called.
void releaseBytes(const void* z, void (*del)(void*)) {
  if (z && del != OSTREL_STATIC && del != OSTREL_TRANSIENT) del(const_cast<void*>(z));
}

// The caller gives up z by calling this, whatever the outcome: each refusal before setExternal
// releases it with del, and setExternal receives del along with the bytes.
int bindBytes(ostrel3_statement* p, int i, int type, const void* z, int n, void (*del)(void*)) {
  int rc;
  Value* v = bindTarget(p, i, &rc);
  if (!v) {
    releaseBytes(z, del);
    return rc;
  }
  if (!z) {
    v->setNull();
    return OSTREL_RC_OK;
  }
  // For text a negative n means up to the NUL; a blob has no such end, so its length must be
  // given.
  if (n < 0 && type == OSTREL_TYPE_BLOB) {
    releaseBytes(z, del);
    return ostrel::setError(p->db, Status(OSTREL_RC_MISUSE, "negative blob length")) & 0xff;
  }
  // Looks at most one byte past the limit: a longer text yields kMaxValueLength + 1, which is
  // enough to refuse it without scanning the rest.
  int64_t len =
      n >= 0 ? n
             : int64_t(strnlen(static_cast<const char*>(z), size_t(ostrel::kMaxValueLength) + 1));
  if (len > ostrel::kMaxValueLength) {
    releaseBytes(z, del);
    v->setNull();
    return ostrel::setError(p->db, Status(OSTREL_RC_TOOBIG, "string or blob too big")) & 0xff;
  }
  v->setExternal(type, z, n, del);
  if (v->isNull()) {
    return ostrel::setError(p->db, Status(OSTREL_RC_NOMEM, "out of memory")) & 0xff;
  }
  return OSTREL_RC_OK;
}

}  // namespace

extern "C" {

int ostrel3_prepare_v2(ostrel3_conn* db, const char* zSql, int nByte, ostrel3_statement** ppStmt,
                       const char** pzTail) {
  return prepareStatement(db, zSql, nByte, ppStmt, pzTail);
}

// Same as ostrel3_prepare_v2: statements from either keep their text and are compiled again on
// SCHEMA.
int ostrel3_prepare(ostrel3_conn* db, const char* zSql, int nByte, ostrel3_statement** ppStmt,
                    const char** pzTail) {
  return prepareStatement(db, zSql, nByte, ppStmt, pzTail);
}

// Runs the program to its next row, its end or a failure. After DONE or a failure atStart is set
// again, so the following call counts as a new run, yet bindings stay locked until ostrel3_reset.
int ostrel3_step(ostrel3_statement* p) {
  if (!p) return OSTREL_RC_MISUSE;
  ostrel3_conn* db = p->db;
  try {
    if (p->atStart) {
      // An interrupt aimed at statements that have all ended must not stop this one.
      if (db->interrupted.load(std::memory_order_relaxed) && !ostrel::anyStatementRunning(db)) {
        db->interrupted.store(false, std::memory_order_relaxed);
      }
      p->atStart = false;
      p->bindLocked = true;
      if (db->traceCallback) db->traceCallback(db->traceArg, p->sql.c_str());
    }
    int rc = p->vm->step();
    Status failure;
    // The step after the last recompile may still yield SCHEMA, which is then reported with the
    // VM's own message. If recompile itself fails, failure holds the real cause and is reported in
    // place of SCHEMA.
    for (int retry = 0; rc == OSTREL_RC_SCHEMA && retry < ostrel::kMaxRecompiles; ++retry) {
      failure = ostrel::recompile(p);
      if (!failure.isOk()) break;
      rc = p->vm->step();
    }
    if (rc == OSTREL_RC_ROW) {
      p->hasRow = true;
      if (db->errCode != OSTREL_RC_OK) ostrel::setError(db, Status::ok());
      return OSTREL_RC_ROW;
    }
    p->hasRow = false;
    p->atStart = true;
    if (rc == OSTREL_RC_DONE) {
      if (db->errCode != OSTREL_RC_OK) ostrel::setError(db, Status::ok());
      return OSTREL_RC_DONE;
    }
    if (failure.isOk()) {
      const Status& e = p->vm->error();
      // An OK that is neither ROW nor DONE becomes ERROR, so that a failure cannot look like
      // success.
      failure = Status(rc == OSTREL_RC_OK ? OSTREL_RC_ERROR : rc, e.message());
    }
    p->lastError = failure.code() & 0xff;
    ostrel::setError(db, failure);
    return p->lastError;
  } catch (...) {
    p->hasRow = false;
    p->atStart = true;
    p->lastError = OSTREL_RC_NOMEM;
    ostrel::setError(db, Status(OSTREL_RC_NOMEM, "out of memory"));
    return OSTREL_RC_NOMEM;
  }
}

// Returns the last step failure once and then forgets it. This is the one place that unlocks the
// bindings.
int ostrel3_reset(ostrel3_statement* p) {
  if (!p) return OSTREL_RC_OK;
  p->vm->reset();
  int rc = p->lastError;
  p->lastError = OSTREL_RC_OK;
  p->hasRow = false;
  p->atStart = true;
  p->bindLocked = false;
  return rc;
}

int ostrel3_finalize(ostrel3_statement* p) {
  if (!p) return OSTREL_RC_OK;
  int rc = p->lastError;
  ostrel3_conn* db = p->db;
  p->vm->reset();
  // Unlisted by moving the last statement into its place.
  ostrel3_statement* last = db->stmts.back();
  // With A, B, C, D listed, finalizing B puts D at index 1 and leaves A, D, C. Without the new
  // stmtIndex a later finalize of D would unlist the wrong entry. Finalizing the last one just
  // assigns it to itself.
  db->stmts[p->stmtIndex] = last;
  last->stmtIndex = p->stmtIndex;
  db->stmts.pop_back();
  db->stmtBytes -= p->memBytes;
  delete p;
  return rc;
}

const char* ostrel3_sql(ostrel3_statement* p) {
  return p ? p->sql.c_str() : nullptr;
}

ostrel3_conn* ostrel3_db_handle(ostrel3_statement* p) {
  return p ? p->db : nullptr;
}

int ostrel3_stmt_readonly(ostrel3_statement* p) {
  return p && p->vm->program().readOnly ? 1 : 0;
}

int ostrel3_stmt_isexplain(ostrel3_statement* p) {
  return p ? p->vm->program().explain : 0;
}

int ostrel3_column_count(ostrel3_statement* p) {
  return p ? ostrel::resultColumnCount(p->vm->program()) : 0;
}

int ostrel3_data_count(ostrel3_statement* p) {
  return p && p->hasRow ? ostrel::resultColumnCount(p->vm->program()) : 0;
}

const char* ostrel3_column_name(ostrel3_statement* p, int n) {
  if (!p) return nullptr;
  const ostrel::Program& prog = p->vm->program();
  int count = ostrel::resultColumnCount(prog);
  if (n < 0 || n >= count) return nullptr;
  // The program's own names win when there is one per column; the fixed tables serve explain
  // programs without them. The pointer belongs to the program, so a recompile during a step can
  // end its life.
  if (size_t(count) == prog.columnNames.size()) return prog.columnNames[size_t(n)].c_str();
  if (prog.explain == 1) return ostrel::kExplainNames[n];
  if (prog.explain == 2) return ostrel::kPlanNames[n];
  return nullptr;
}

const char* ostrel3_column_decltype(ostrel3_statement* p, int n) {
  if (!p) return nullptr;
  const ostrel::Program& prog = p->vm->program();
  if (prog.explain || n < 0 || size_t(n) >= prog.columnDecltypes.size()) return nullptr;
  const std::string& t = prog.columnDecltypes[size_t(n)];
  return t.empty() ? nullptr : t.c_str();
}

int ostrel3_column_type(ostrel3_statement* p, int i) {
  return p ? columnValue(p, i)->type() : OSTREL_TYPE_NULL;
}

const unsigned char* ostrel3_column_text(ostrel3_statement* p, int i) {
  if (!p) return nullptr;
  return reinterpret_cast<const unsigned char*>(columnValue(p, i)->asText());
}

const void* ostrel3_column_blob(ostrel3_statement* p, int i) {
  if (!p) return nullptr;
  Value* v = columnValue(p, i);
  switch (v->type()) {
    case OSTREL_TYPE_BLOB:
      // An empty blob gives a null pointer, as NULL does; ostrel3_column_type tells them apart.
      return v->n() > 0 ? v->z() : nullptr;
    case OSTREL_TYPE_TEXT:
    case OSTREL_TYPE_INTEGER:
    case OSTREL_TYPE_FLOAT:
      return v->asText();
    default:
      return nullptr;
  }
}

int ostrel3_column_bytes(ostrel3_statement* p, int i) {
  if (!p) return 0;
  Value* v = columnValue(p, i);
  switch (v->type()) {
    case OSTREL_TYPE_BLOB:
    case OSTREL_TYPE_TEXT:
      return v->n();
    case OSTREL_TYPE_INTEGER:
    case OSTREL_TYPE_FLOAT:
      // asText comes first because it leaves the length of the number's text in n(): the integer
      // 1234 gives 4.
      return v->asText() ? v->n() : 0;
    default:
      return 0;
  }
}

int ostrel3_column_int(ostrel3_statement* p, int i) {
  // Keeps the low 32 bits: 4294967297 reads as 1.
  return p ? int(columnValue(p, i)->asInt64()) : 0;
}

ostrel3_int64 ostrel3_column_int64(ostrel3_statement* p, int i) {
  return p ? columnValue(p, i)->asInt64() : 0;
}

double ostrel3_column_double(ostrel3_statement* p, int i) {
  return p ? columnValue(p, i)->asDouble() : 0.0;
}

ostrel3_value* ostrel3_column_value(ostrel3_statement* p, int i) {
  if (!p) return nullptr;
  return static_cast<ostrel3_value*>(columnValue(p, i));
}

int ostrel3_bind_text(ostrel3_statement* p, int i, const char* z, int n, void (*del)(void*)) {
  return bindBytes(p, i, OSTREL_TYPE_TEXT, z, n, del);
}

int ostrel3_bind_blob(ostrel3_statement* p, int i, const void* z, int n, void (*del)(void*)) {
  return bindBytes(p, i, OSTREL_TYPE_BLOB, z, n, del);
}

int ostrel3_bind_int(ostrel3_statement* p, int i, int v) {
  return ostrel3_bind_int64(p, i, v);
}

int ostrel3_bind_int64(ostrel3_statement* p, int i, ostrel3_int64 v) {
  int rc;
  Value* slot = bindTarget(p, i, &rc);
  if (slot) slot->setInt(v);
  return rc;
}

int ostrel3_bind_double(ostrel3_statement* p, int i, double v) {
  int rc;
  Value* slot = bindTarget(p, i, &rc);
  if (slot) slot->setDouble(v);
  return rc;
}

int ostrel3_bind_null(ostrel3_statement* p, int i) {
  int rc;
  Value* slot = bindTarget(p, i, &rc);
  if (slot) slot->setNull();
  return rc;
}

int ostrel3_bind_zeroblob(ostrel3_statement* p, int i, int n) {
  int rc;
  Value* slot = bindTarget(p, i, &rc);
  if (!slot) return rc;
  if (n < 0) n = 0;
  if (n > ostrel::kMaxValueLength) {
    slot->setNull();
    return ostrel::setError(p->db, Status(OSTREL_RC_TOOBIG, "string or blob too big")) & 0xff;
  }
  if (!slot->setZeroBlob(n)) {
    return ostrel::setError(p->db, Status(OSTREL_RC_NOMEM, "out of memory")) & 0xff;
  }
  return OSTREL_RC_OK;
}

int ostrel3_bind_value(ostrel3_statement* p, int i, const ostrel3_value* v) {
  int rc;
  Value* slot = bindTarget(p, i, &rc);
  if (!slot) return rc;
  if (!v) {
    slot->setNull();
    return OSTREL_RC_OK;
  }
  // A deep copy: the caller's value may live shorter than the binding.
  Value tmp;
  // Built aside and moved in when complete, so the slot never holds a half-made copy; on failure
  // it becomes NULL.
  if (!tmp.copyFrom(*v) || !tmp.makeOwned()) {
    slot->setNull();
    return ostrel::setError(p->db, Status(OSTREL_RC_NOMEM, "out of memory")) & 0xff;
  }
  *slot = std::move(tmp);
  return OSTREL_RC_OK;
}

int ostrel3_bind_parameter_count(ostrel3_statement* p) {
  return p ? p->vm->paramCount() : 0;
}

const char* ostrel3_bind_parameter_name(ostrel3_statement* p, int i) {
  if (!p) return nullptr;
  const std::vector<std::string>& names = p->vm->program().varNames;
  if (i < 1 || size_t(i) > names.size()) return nullptr;
  // Parameters count from 1: i = 1 reads names[0]. A parameter without a name has an empty entry
  // and gives null.
  const std::string& name = names[size_t(i) - 1];
  return name.empty() ? nullptr : name.c_str();
}

int ostrel3_bind_parameter_index(ostrel3_statement* p, const char* zName) {
  if (!p || !zName) return 0;
  const std::vector<std::string>& names = p->vm->program().varNames;
  for (size_t i = 0; i < names.size(); ++i) {
    // Empty entries are skipped, so an empty zName matches no unnamed parameter. The index
    // returned counts from 1, leaving 0 for no match.
    if (!names[i].empty() && names[i] == zName) return int(i) + 1;
  }
  return 0;
}

int ostrel3_clear_bindings(ostrel3_statement* p) {
  if (!p) return OSTREL_RC_MISUSE;
  // Locked from the first step to the next reset, so this is refused even after DONE.
  if (p->bindLocked) {
    return ostrel::setError(p->db, Status(OSTREL_RC_MISUSE,
                                          "cannot clear the bindings of a running statement")) &
           0xff;
  }
  p->vm->clearParams();
  return OSTREL_RC_OK;
}

}  // extern "C"
