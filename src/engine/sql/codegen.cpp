// codegen.cpp: the Parse context's emitting helpers, the statement dispatcher, and the small
// tree utilities the query compiler shares (copies of syntax trees, literal values).
#include <cstring>

#include "api/connection.h"
#include "sql/analyze.h"
#include "sql/vtable.h"
#include "sql/codegen_int.h"

namespace ostrel {

// Turns one parsed statement into a Program and holds the helpers the compile functions build
// with. compileStatement emits Init at address 0, hands the statement to the compile function of
// its kind, and lets Parse::finish append Halt, the set-up block and the resolved jumps. The
// compile functions share the Parse: its registers, labels, used databases and first error, plus
// the CodegenState that cgState creates on first request. Control at run time therefore goes from
// Init to the set-up block at the end, then back to address 1. The tree copies keep reusable
// syntax trees apart from those the resolver writes into.
CodegenState& cgState(Parse* p) {
  if (!p->cg) p->cg = std::make_shared<CodegenState>();
  return *p->cg;
}

// ---------------------------------------------------------------------------------------
// Emitting.

// Instructions are built in place in the program: an Instr is large (its P4 and comment), and
// a temporary would cost a move and a destruction per instruction.
int Parse::emit(Op op, int p1, int p2, int p3) {
  // The reference is good only until the next emit, which may grow the vector and move the
  // instructions; later changes go through the returned address.
  Instr& in = prog->ops.emplace_back();
  in.op = op;
  in.p1 = p1;
  in.p2 = p2;
  in.p3 = p3;
  return int(prog->ops.size()) - 1;
}

int Parse::emit(Op op, int p1, int p2, int p3, P4 p4, uint16_t p5) {
  Instr& in = prog->ops.emplace_back();
  in.op = op;
  in.p1 = p1;
  in.p2 = p2;
  in.p3 = p3;
  in.p4 = std::move(p4);
  in.p5 = p5;
  return int(prog->ops.size()) - 1;
}

void Parse::comment(const std::string& text) {
  // Must directly follow the emit it describes: after another emit the text would land on that
  // instruction instead. An empty program ignores it.
  if (!prog->ops.empty()) prog->ops.back().comment = text;
}

// Labels are negative so that they can sit in a jump operand beside real addresses, which are
// never negative. The first label is -1 and uses slot 0, the third is -3 and uses slot 2; a slot
// holds -1 until the label is placed.
int Parse::newLabel() {
  labelAddr.push_back(-1);
  return -int(labelAddr.size());
}

void Parse::placeLabel(int label) {
  // Inverse of newLabel's numbering: label -3 gives -(-3) - 1 = slot 2. A number that is no label
  // is ignored, and placing a label twice keeps the later address.
  size_t i = size_t(-label - 1);
  if (label < 0 && i < labelAddr.size()) labelAddr[i] = nextAddr();
}

void Parse::resolveLabels() {
  auto fix = [&](int& v) {
    if (v >= 0) return;
    size_t i = size_t(-v - 1);
    // Reached for a label that was used but never placed, as well as for a number newLabel never
    // gave out. The error makes compileStatement drop the program, so the 0 put in its place is
    // never run.
    if (i >= labelAddr.size() || labelAddr[i] < 0) {
      error(Status(OSTREL_RC_INTERNAL, "unresolved jump label"));
      v = 0;
      return;
    }
    v = labelAddr[i];
  };
  for (Instr& in : prog->ops) {
    // A negative operand looked at here is taken for a label. An opcode whose p2 may be negative
    // for another reason needs its own case like AddImm, and one that jumps through p1 or p3 needs
    // one like Jump.
    switch (in.op) {
      case Op::kAddImm:  // p2 is a signed amount, not a target
        break;
      case Op::kJump:
        fix(in.p1);
        fix(in.p2);
        fix(in.p3);
        break;
      case Op::kInitCoroutine:
        fix(in.p2);
        fix(in.p3);
        break;
      default:
        fix(in.p2);
        break;
    }
  }
}

void Parse::useDatabase(int iDb, bool write) {
  if (iDb < 0) return;
  // Both vectors are grown together, so that a single size check covers the two and finish can
  // index dbWrite wherever dbUsed is set.
  if (dbUsed.size() <= size_t(iDb)) {
    dbUsed.resize(size_t(iDb) + 1, false);
    dbWrite.resize(size_t(iDb) + 1, false);
  }
  dbUsed[size_t(iDb)] = true;
  // Write use is sticky: a later call with write false leaves the flag set, so a database both
  // read and written gets a write transaction.
  if (write) {
    dbWrite[size_t(iDb)] = true;
    prog->readOnly = false;
  }
  if (iDb == 1) ensureTempDb(db);
}

int Parse::addPlan(int parent, const std::string& detail) {
  PlanRow row;
  row.id = int(prog->plan.size()) + 1;
  row.parent = parent;
  row.detail = detail;
  prog->plan.push_back(std::move(row));
  // Ids count from 1, so the size after the push is the new row's id. That leaves 0, the initial
  // currentPlanParent, free to mean a row without a parent.
  return int(prog->plan.size());
}

void Parse::finish() {
  emit(Op::kHalt);
  // With Init at 0 and a body at 1 to 5, Halt lands at 6 and the set-up block starts at 7. Init's
  // p2 becomes 7, and the closing Goto returns to 1.
  int setup = nextAddr();
  if (!prog->ops.empty() && prog->ops[0].op == Op::kInit) prog->ops[0].p2 = setup;
  // Cookies are recorded for all databases of the connection, not just the used ones; a database
  // without a schema object keeps 0.
  prog->schemaCookies.assign(db->dbs.size(), 0);
  for (size_t i = 0; i < db->dbs.size(); i++) {
    if (db->dbs[i].schema) prog->schemaCookies[i] = db->dbs[i].schema->cookie;
  }
  for (size_t i = 0; i < dbUsed.size() && i < db->dbs.size(); i++) {
    if (!dbUsed[i]) continue;
    // A cookie too large for an int turns negative in p3. That is harmless to resolveLabels, which
    // looks only at p2 of this opcode.
    emit(Op::kTransaction, int(i), dbWrite[i] ? 1 : 0, int(prog->schemaCookies[i]));
    comment(db->dbs[i].name);
  }
  if (cg) {
    // Constants and parameters: one evaluation per run, before the first row. Only those
    // hoisted so far: coding one may add to the list.
    size_t n = cg->constants.size();
    for (size_t i = 0; i < n; i++) {
      // Copied, not referenced: codeExpr may append to the list and reallocate it, which would
      // leave a reference dangling.
      std::pair<Expr*, int> c = cg->constants[i];
      codeExpr(this, c.first, c.second);
    }
  }
  emit(Op::kGoto, 0, 1, 0);
  // Has to come last, because the code of the constants just emitted may contain labels of its
  // own.
  resolveLabels();
}

// ---------------------------------------------------------------------------------------
namespace {

constexpr size_t kInitialProgramSize = 16;
constexpr size_t kInitialLabels = 8;

// The label table and the database flags of a Parse live only while one statement compiles.
// Their storage is kept from statement to statement (per thread, since connections may be
// used from several threads) instead of being allocated and freed each time. A compile that
// starts while another runs on the same thread simply finds the spare empty and allocates.
struct SpareBuffers {
  std::vector<int> labels;
  std::vector<bool> dbUsed, dbWrite;
};
thread_local SpareBuffers tlSpare;

// Storage beyond this is not kept (a huge statement must not pin its memory).
constexpr size_t kMaxSpareLabels = 4096;

// Lends the thread's spare buffers to a Parse for the length of one compile. It must be declared
// after the Parse, so that it is destroyed first and can still reach the Parse's vectors, on early
// returns too.
class SpareLease {
 public:
  explicit SpareLease(Parse* p) : p_(p) {
    p_->labelAddr.swap(tlSpare.labels);
    p_->dbUsed.swap(tlSpare.dbUsed);
    p_->dbWrite.swap(tlSpare.dbWrite);
    // The buffers come back with the previous statement's contents. Clearing drops those but keeps
    // the capacity, which is the point of the swap; stale database flags would open needless
    // transactions.
    p_->labelAddr.clear();
    p_->dbUsed.clear();
    p_->dbWrite.clear();
    if (p_->labelAddr.capacity() < kInitialLabels) p_->labelAddr.reserve(kInitialLabels);
  }
  ~SpareLease() {
    // An oversized label table stays in the Parse and is freed with it. When compiles were nested,
    // the inner one has already returned its buffers; the outer one swaps its own in and frees the
    // inner ones with its Parse.
    if (p_->labelAddr.capacity() <= kMaxSpareLabels) p_->labelAddr.swap(tlSpare.labels);
    p_->dbUsed.swap(tlSpare.dbUsed);
    p_->dbWrite.swap(tlSpare.dbWrite);
  }
  SpareLease(const SpareLease&) = delete;
  SpareLease& operator=(const SpareLease&) = delete;

 private:
  Parse* p_;
};

void notSupported(Parse* p, const char* what) {
  p->error(std::string(what) + " is not supported");
}

}  // namespace

// Consumes parts of stmt (fullSql and varNames are moved out), so a Stmt is good for one compile.
// *out is assigned only on success.
Status compileStatement(ostrel3_conn* db, Stmt* stmt, std::unique_ptr<Program>* out) {
  if (stmt == nullptr) return Status(OSTREL_RC_MISUSE, "no statement");
  auto prog = std::make_unique<Program>();
  // Room for the program of a one-row statement (Init, cursors, values, record, write, Halt,
  // set-up block) without growing the vector step by step; larger programs grow from there.
  prog->ops.reserve(kInitialProgramSize);
  Parse p(db, prog.get());
  SpareLease spare(&p);
  P4 sqlText;
  sqlText.kind = P4::kText;
  // The syntax tree is compiled once and then dropped: its copy of the text moves into Init.
  // (`sql` stays, the compile functions of CREATE statements store it.)
  if (stmt->fullSql.empty()) {
    sqlText.text = stmt->sql;
  } else {
    sqlText.text = std::move(stmt->fullSql);
    stmt->fullSql.clear();
  }
  // Must be the first emit: finish looks for Init at address 0 and sets its p2, and the set-up
  // block jumps back to address 1.
  p.emit(Op::kInit, 0, 0, 0, std::move(sqlText));
  prog->nVar = stmt->nVar;
  prog->varNames = std::move(stmt->varNames);
  stmt->varNames.clear();
  if (stmt->with) {
    // WITH on INSERT, UPDATE or DELETE: its CTEs are visible to every SELECT inside.
    for (CommonTableExpr& cte : stmt->with->ctes) {
      CteEntry e;
      // The entry points into the statement's own tree, so stmt->with must stay in place and
      // unchanged in size until compiling ends.
      e.cte = &cte;
      e.recursive = stmt->with->recursive;
      cgState(&p).ctes.push_back(e);
    }
  }

  switch (stmt->kind) {
    case StmtKind::kSelect: {
      if (!stmt->select) {
        p.error("no SELECT to compile");
        break;
      }
      SelectDest dest;
      dest.kind = SelectDest::kOutput;
      codeSelect(&p, stmt->select.get(), &dest);
      // Names are taken after codeSelect because that call resolves the select, expanding * and
      // aliases; a failed one may be only partly resolved.
      if (!p.failed()) {
        selectColumnNames(&p, stmt->select.get(), &prog->columnNames, &prog->columnDecltypes);
      }
      break;
    }
    case StmtKind::kInsert:
      compileInsert(&p, stmt);
      break;
    case StmtKind::kUpdate:
      compileUpdate(&p, stmt);
      break;
    case StmtKind::kDelete:
      compileDelete(&p, stmt);
      break;
    case StmtKind::kCreateTable:
      compileCreateTable(&p, stmt);
      break;
    case StmtKind::kCreateIndex:
      compileCreateIndex(&p, stmt);
      break;
    case StmtKind::kCreateView:
      compileCreateView(&p, stmt);
      break;
    case StmtKind::kCreateTrigger:
      compileCreateTrigger(&p, stmt);
      break;
    case StmtKind::kCreateVirtualTable:
      compileCreateVirtualTable(&p, stmt);
      break;
    case StmtKind::kDropTable:
    case StmtKind::kDropIndex:
    case StmtKind::kDropView:
    case StmtKind::kDropTrigger:
      compileDrop(&p, stmt);
      break;
    case StmtKind::kBegin:
    case StmtKind::kCommit:
    case StmtKind::kRollback:
    case StmtKind::kSavepoint:
    case StmtKind::kRelease:
      compileTransaction(&p, stmt);
      break;
    case StmtKind::kPragma:
      compilePragma(&p, stmt);
      break;
    case StmtKind::kAttach:
      compileAttach(&p, stmt);
      break;
    case StmtKind::kDetach:
      compileDetach(&p, stmt);
      break;
    case StmtKind::kAnalyze:
      compileAnalyze(&p, stmt);
      break;
    case StmtKind::kVacuum:
      notSupported(&p, "VACUUM");
      break;
    case StmtKind::kReindex:
      notSupported(&p, "REINDEX");
      break;
    case StmtKind::kAlterTable:
      notSupported(&p, "ALTER TABLE");
      break;
  }
  if (p.failed()) return p.err;
  p.finish();
  // finish can fail by itself, through an unplaced label or while coding a constant, so the check
  // before it is not enough.
  if (p.failed()) return p.err;

  prog->explain = stmt->explain;
  // EXPLAIN replaces the names a SELECT has already set: its rows describe the program (1) or the
  // plan (2), not the statement's result.
  if (stmt->explain == 1) {
    prog->columnNames = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
    prog->columnDecltypes.assign(8, "");
  } else if (stmt->explain == 2) {
    prog->columnNames = {"id", "parent", "notused", "detail"};
    prog->columnDecltypes.assign(4, "");
  }
  // Keeps one declared type per column name, empty where a compile function set names without
  // types, so both lists can be indexed alike.
  if (prog->columnDecltypes.size() < prog->columnNames.size()) {
    prog->columnDecltypes.resize(prog->columnNames.size());
  }
  *out = std::move(prog);
  return Status::ok();
}

// ---------------------------------------------------------------------------------------
// Tree utilities.

bool nameEqi(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Folds only A to Z, 'T' (84) becoming 't' (116). Bytes outside ASCII must match exactly, so
    // accented letters that differ in case stay different names.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ordinalText(int n) {
  const char* suffix = "th";
  int mod100 = n % 100;
  // 11 to 13 take "th" in any hundred: 111 has mod100 11 and gives "111th", while 21 falls through
  // to the last digit and gives "21st".
  if (mod100 < 11 || mod100 > 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return std::to_string(n) + suffix;
}

ExprPtr cloneExpr(const Expr* e) {
  // Null copies to null, so optional children need no test at the call sites.
  if (e == nullptr) return nullptr;
  auto c = std::make_unique<Expr>();
  c->op = e->op;
  c->left = cloneExpr(e->left.get());
  c->right = cloneExpr(e->right.get());
  c->escape = cloneExpr(e->escape.get());
  for (const ExprPtr& x : e->list) c->list.push_back(cloneExpr(x.get()));
  c->select = cloneSelect(e->select.get());
  c->text = e->text;
  c->table = e->table;
  c->db = e->db;
  c->ival = e->ival;
  c->rval = e->rval;
  c->notFlag = e->notFlag;
  c->distinct = e->distinct;
  c->starFlag = e->starFlag;
  c->quotedId = e->quotedId;
  c->pos = e->pos;
  c->height = e->height;
  // Resolver results are copied too, so a copy of a resolved tree refers to the same cursors. To
  // compile an expression afresh, copy it before it is resolved. A field added to Expr has to be
  // added here, or copies silently lose it.
  c->cursor = e->cursor;
  c->column = e->column;
  c->depth = e->depth;
  c->aggIndex = e->aggIndex;
  c->affinity = e->affinity;
  c->resolved = e->resolved;
  return c;
}

static std::unique_ptr<WithClause> cloneWith(const WithClause* w) {
  if (w == nullptr) return nullptr;
  auto c = std::make_unique<WithClause>();
  c->recursive = w->recursive;
  for (const CommonTableExpr& cte : w->ctes) {
    CommonTableExpr x;
    x.name = cte.name;
    x.columns = cte.columns;
    // cloneWith and cloneSelect call each other, so WITH clauses nested inside a CTE are copied as
    // well.
    x.select = cloneSelect(cte.select.get());
    x.materialized = cte.materialized;
    c->ctes.push_back(std::move(x));
  }
  return c;
}

std::unique_ptr<Select> cloneSelect(const Select* s) {
  if (s == nullptr) return nullptr;
  auto c = std::make_unique<Select>();
  c->with = cloneWith(s->with.get());
  c->distinct = s->distinct;
  for (const ResultColumn& rc : s->columns) {
    ResultColumn x;
    x.expr = cloneExpr(rc.expr.get());
    x.alias = rc.alias;
    x.span = rc.span;
    c->columns.push_back(std::move(x));
  }
  for (const SrcItem& it : s->from) {
    SrcItem x;
    x.db = it.db;
    x.name = it.name;
    x.alias = it.alias;
    x.subquery = cloneSelect(it.subquery.get());
    for (const ExprPtr& a : it.funcArgs) x.funcArgs.push_back(cloneExpr(a.get()));
    x.isFunction = it.isFunction;
    x.join = it.join;
    x.on = cloneExpr(it.on.get());
    x.usingCols = it.usingCols;
    x.indexedBy = it.indexedBy;
    x.notIndexed = it.notIndexed;
    x.pos = it.pos;
    c->from.push_back(std::move(x));
  }
  c->where = cloneExpr(s->where.get());
  for (const ExprPtr& g : s->groupBy) c->groupBy.push_back(cloneExpr(g.get()));
  c->having = cloneExpr(s->having.get());
  for (const OrderTerm& o : s->orderBy) {
    OrderTerm x;
    x.expr = cloneExpr(o.expr.get());
    x.desc = o.desc;
    x.nulls = o.nulls;
    c->orderBy.push_back(std::move(x));
  }
  c->limit = cloneExpr(s->limit.get());
  c->offset = cloneExpr(s->offset.get());
  c->isValues = s->isValues;
  for (const ExprList& row : s->valuesRows) {
    ExprList r;
    for (const ExprPtr& v : row) r.push_back(cloneExpr(v.get()));
    c->valuesRows.push_back(std::move(r));
  }
  c->op = s->op;
  // Follows the chain of compound SELECTs by recursion, one level per term, whereas the rows of a
  // VALUES list are copied in a loop.
  c->prior = cloneSelect(s->prior.get());
  c->pos = s->pos;
  return c;
}

// Gives the value of a literal, optionally signed, without running code. False usually means the
// expression is no such literal, but setText or setBlob failing gives false too, so *out counts
// only on true.
bool literalValue(const Expr* e, Value* out) {
  if (e == nullptr) return false;
  switch (e->op) {
    case ExprOp::kNull:
      out->setNull();
      return true;
    case ExprOp::kInteger:
      out->setInt(e->ival);
      return true;
    case ExprOp::kFloat:
      out->setDouble(e->rval);
      return true;
    case ExprOp::kString:
      return out->setText(e->text.data(), int(e->text.size()));
    case ExprOp::kBlob:
      return out->setBlob(e->text.data(), int(e->text.size()));
    case ExprOp::kPlus:
      // Unary plus changes nothing, so +5, +(-5) and even +'a' yield the value of their operand.
      return literalValue(e->left.get(), out);
    case ExprOp::kNeg: {
      // Only a number directly below the minus is folded: -5 gives -5, but -(-5), -(+5) and -'5'
      // return false.
      const Expr* l = e->left.get();
      if (l == nullptr) return false;
      if (l->op == ExprOp::kInteger) {
        // Negating INT64_MIN overflows int64, so the result becomes the double
        // 9223372036854775808.0.
        if (l->ival == INT64_MIN) {
          out->setDouble(-double(l->ival));
        } else {
          out->setInt(-l->ival);
        }
        return true;
      }
      if (l->op == ExprOp::kFloat) {
        out->setDouble(-l->rval);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace ostrel
