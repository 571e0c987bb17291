// insert.cpp: INSERT, and the row-writing code (constraints, conflicts, index maintenance)
// that UPDATE shares.
//
// Program shape of INSERT INTO t VALUES(?, ?, ?) on a table without constraints, the bulk
// path: Variable x3, NewRowid, MakeRecord (with the affinities), Insert with the append hint.
// Several VALUES rows each fill the registers and call the row code as a subroutine; an
// INSERT ... SELECT takes its rows from a co-routine, or from an ephemeral table when the
// SELECT reads the target table (so that it never sees its own new rows).
#include <algorithm>

#include "api/connection.h"
#include "sql/parser.h"
#include "sql/schema_edit.h"

namespace ostrel {

namespace {

// A column's DEFAULT as an expression to compile: a copy of the parsed one (so that a bare
// word such as DEFAULT abc stays the text 'abc'), or the text parsed again.
Status defaultExpression(const Column& c, ExprPtr* out) {
  // Callers resolve the result in place and then move it into the program's keepAlive list, so the
  // schema's own tree is cloned and not handed out.
  if (c.defaultExpr) {
    *out = cloneExpr(c.defaultExpr.get());
    return Status::ok();
  }
  return parseExpression(c.defaultText.c_str(), out);
}

P4 textP4(const std::string& s) {
  P4 p4;
  p4.kind = P4::kText;
  p4.text = s;
  return p4;
}

// Whether a SELECT (or an expression) may read table `name`, so that INSERT ... SELECT must
// collect its rows before writing. Names of common table expressions in scope (`ctes`) are
// not tables: their bodies are checked where they are defined. Anything unknown counts as a
// read, to be safe.
bool exprReadsTable(ostrel3_conn* db, const Expr* e, const std::string& name,
                    std::vector<std::string>& ctes);

bool withReads(ostrel3_conn* db, const WithClause* with, const std::string& name,
               std::vector<std::string>& ctes);

// Walks a compound SELECT from its last arm back through prior. Names pushed by a WITH on the way
// stay in scope for the arms visited later, and the resize at the end drops them again, also when
// withReads stopped halfway through a clause.
bool selectReads(ostrel3_conn* db, const Select* sel, const std::string& name,
                 std::vector<std::string>& ctes) {
  size_t scope = ctes.size();
  bool reads = false;
  for (const Select* s = sel; s && !reads; s = s->prior.get()) {
    if (s->with && withReads(db, s->with.get(), name, ctes)) reads = true;
    for (const SrcItem& it : s->from) {
      if (reads) break;
      if (it.subquery && selectReads(db, it.subquery.get(), name, ctes)) reads = true;
      if (!it.name.empty()) {
        // The database qualifier is not compared, and this test comes before the one for common
        // table expressions. So aux.t, or a common table expression that is itself called t,
        // counts as a read of t. The cost of a false yes is an ephemeral table; a false no would
        // let the SELECT meet its own new rows.
        if (sameName(it.name, name)) {
          reads = true;
        } else if (it.db.empty() &&
                   std::any_of(ctes.begin(), ctes.end(),
                               [&](const std::string& c) { return sameName(c, it.name); })) {
          // A common table expression: its body was checked.
        } else {
          Table* t = findTable(db, it.db, it.name, nullptr);
          // The body of a view is not searched, so a view counts as a read whatever it selects
          // from. An ordinary table with another name is the case that passes.
          if (t == nullptr || t->isView || t->isVirtual) reads = true;  // be safe
        }
      }
      for (const ExprPtr& a : it.funcArgs) {
        if (exprReadsTable(db, a.get(), name, ctes)) reads = true;
      }
      if (exprReadsTable(db, it.on.get(), name, ctes)) reads = true;
    }
    for (const ResultColumn& rc : s->columns) {
      if (exprReadsTable(db, rc.expr.get(), name, ctes)) reads = true;
    }
    if (exprReadsTable(db, s->where.get(), name, ctes) ||
        exprReadsTable(db, s->having.get(), name, ctes))
      reads = true;
    for (const ExprPtr& g : s->groupBy) {
      if (exprReadsTable(db, g.get(), name, ctes)) reads = true;
    }
    for (const ExprList& row : s->valuesRows) {
      for (const ExprPtr& v : row) {
        if (exprReadsTable(db, v.get(), name, ctes)) reads = true;
      }
    }
    for (const OrderTerm& o : s->orderBy) {
      if (exprReadsTable(db, o.expr.get(), name, ctes)) reads = true;
    }
  }
  ctes.resize(scope);
  return reads;
}

// Checks the bodies of a WITH clause and brings its names into scope.
bool withReads(ostrel3_conn* db, const WithClause* with, const std::string& name,
               std::vector<std::string>& ctes) {
  if (with == nullptr) return false;
  // A recursive clause sees its own names in its bodies; a plain one sees the earlier ones.
  if (with->recursive) {
    for (const CommonTableExpr& c : with->ctes) ctes.push_back(c.name);
  }
  for (const CommonTableExpr& c : with->ctes) {
    // An early return leaves the pushed names in ctes. That is harmless, because selectReads
    // truncates the vector and selectReadsTable throws it away.
    if (selectReads(db, c.select.get(), name, ctes)) return true;
    if (!with->recursive) ctes.push_back(c.name);
  }
  return false;
}

bool exprReadsTable(ostrel3_conn* db, const Expr* e, const std::string& name,
                    std::vector<std::string>& ctes) {
  if (e == nullptr) return false;
  if (e->select && selectReads(db, e->select.get(), name, ctes)) return true;
  // The table's name is not compared here, so x IN other also makes the INSERT collect its rows
  // first.
  if (e->op == ExprOp::kIn && !e->text.empty()) return true;  // IN table
  if (exprReadsTable(db, e->left.get(), name, ctes) ||
      exprReadsTable(db, e->right.get(), name, ctes) ||
      exprReadsTable(db, e->escape.get(), name, ctes))
    return true;
  for (const ExprPtr& x : e->list) {
    if (exprReadsTable(db, x.get(), name, ctes)) return true;
  }
  return false;
}

// Builds the column list of a UNIQUE message: an index on columns a and b of t gives "t.a, t.b".
std::string constraintColumns(const Table* t, const Index* ix) {
  std::string msg;
  for (size_t i = 0; i < ix->columns.size(); i++) {
    if (i) msg += ", ";
    msg += t->name + "." + t->columns[size_t(ix->columns[i])].name;
  }
  return msg;
}

}  // namespace

// The statement's own WITH is checked first, which also puts its names in scope for the SELECT. If
// one of its bodies reads the table the answer is yes, even when the SELECT never uses that name.
bool selectReadsTable(ostrel3_conn* db, const Select* sel, const std::string& name,
                      const WithClause* outer) {
  std::vector<std::string> ctes;
  if (withReads(db, outer, name, ctes)) return true;
  return selectReads(db, sel, name, ctes);
}

// The scope for expressions that may not name a column, such as defaults and VALUES terms: its
// table has no columns to find. It is built once and the table is never freed, so the pointer
// inside the scope stays valid for later callers.
const RowScope& emptyRowScope() {
  static const Table* empty = [] {
    auto* t = new Table();
    t->isView = true;  // no rowid either
    return t;
  }();
  static const RowScope scope = [] {
    RowScope s;
    s.table = empty;
    s.baseReg = 1;
    s.rowidReg = 1;
    return s;
  }();
  return scope;
}

// ---------------------------------------------------------------------------------------
// RowWriter.

ConflictAction RowWriter::resolve(ConflictAction own) const {
  // The statement's OR clause beats the constraint's own ON CONFLICT, and ABORT is the fallback,
  // so kDefault is never returned. A column declared ON CONFLICT FAIL yields IGNORE under INSERT
  // OR IGNORE and FAIL under a plain INSERT.
  if (stmtConflict != ConflictAction::kDefault) return stmtConflict;
  if (own != ConflictAction::kDefault) return own;
  return ConflictAction::kAbort;
}

// Codes the outcome of a violated constraint. IGNORE becomes a jump to skipLabel, which the caller
// must set beforehand and place after the row's writes. REPLACE has no meaning at this point and
// turns into ABORT; callers that can replace a row do so without coming here.
void RowWriter::emitHalt(int code, ConflictAction action, const std::string& msg) {
  if (action == ConflictAction::kIgnore) {
    p->emit(Op::kGoto, 0, skipLabel);
    return;
  }
  if (action != ConflictAction::kRollback && action != ConflictAction::kFail) {
    action = ConflictAction::kAbort;
  }
  p->emit(Op::kHalt, code, int(action), 0, textP4(msg));
}

// Must run before the other emitting methods, which use cur and idxCur. idxCur runs parallel to
// t->indexes. A cursor is opened even for an index that is not affected, because a REPLACE deletes
// the entries of another row from all indexes.
void RowWriter::openCursors() {
  cur = p->newCursor();
  p->emit(Op::kOpenWrite, cur, int(t->root), iDb, intP4(int64_t(t->columns.size())));
  idxCur.clear();
  for (const Index* ix : t->indexes) {
    int c = p->newCursor();
    P4 ki;
    ki.kind = P4::kKeyInfo;
    ki.keyInfo = ix->keyInfo;
    p->emit(Op::kOpenWrite, c, int(ix->root), iDb, ki);
    idxCur.push_back(c);
  }
  // A caller that has already sized affected keeps its choice; otherwise all indexes are
  // maintained.
  if (affected.size() != t->indexes.size()) affected.assign(t->indexes.size(), true);
}

// Jumps to label when the row held in registers is outside a partial index, that is when its WHERE
// is false or NULL. For a full index it emits nothing and control falls through. The text is
// parsed anew on each call, since the resolver binds the tree to one set of registers.
void RowWriter::emitPartialSkip(const Index* ix, int base, int rowid, int label) {
  if (ix->partialWhereText.empty()) return;
  ExprPtr w;
  Status st = parseExpression(ix->partialWhereText.c_str(), &w);
  if (!st.isOk()) {
    p->error(st);
    return;
  }
  RowScope scope;
  scope.table = t;
  scope.baseReg = base;
  scope.rowidReg = rowid;
  resolveInRow(p, w.get(), scope);
  if (p->failed()) return;
  codeJumpIfFalse(p, w.get(), label, true);
  p->prog->keepAlive.push_back(std::shared_ptr<Expr>(std::move(w)));
}

// Tests the new row in the order NOT NULL, CHECK, rowid, indexes, before anything of it is
// written. The row must already be in baseReg and rowidReg. It leaves the index keys in keyReg_
// and the affinity state in affinityDone for emitWrite. On a compile error it returns early, so
// callers must test p->failed().
void RowWriter::emitChecks() {
  int nCol = int(t->columns.size());
  // CHECK expressions and index keys read the INTEGER PRIMARY KEY from its column register, so the
  // rowid is copied there first.
  if (t->iPKey >= 0) p->emit(Op::kSCopy, rowidReg, baseReg + t->iPKey);
  std::string aff = tableAffinity(t);
  // Constraints and index keys must see the values as they will be stored, for example the text
  // '5' in an INTEGER column as the number 5. Without any of them the conversion is left to
  // MakeRecord, which saves an instruction per row.
  bool needAffinity = !t->indexes.empty();
  for (const Column& c : t->columns) needAffinity = needAffinity || c.notNull;
  needAffinity = needAffinity || !t->checkTexts.empty();
  if (needAffinity) p->emit(Op::kAffinity, baseReg, nCol, 0, textP4(aff));
  affinityDone = needAffinity;

  // NOT NULL.
  for (int i = 0; i < nCol; i++) {
    const Column& c = t->columns[size_t(i)];
    // The INTEGER PRIMARY KEY column was just given the rowid, so it needs no NULL test.
    if (!c.notNull || i == t->iPKey) continue;
    ConflictAction a = resolve(c.notNullConflict);
    std::string msg = "NOT NULL constraint failed: " + t->name + "." + c.name;
    int reg = baseReg + i;
    // Under REPLACE a NULL is exchanged for the column's default. Without a default there is
    // nothing to put in its place, and the last branch turns REPLACE into ABORT.
    if (a == ConflictAction::kReplace && !c.defaultText.empty()) {
      int lOk = p->newLabel();
      p->emit(Op::kNotNull, reg, lOk);
      ExprPtr d;
      Status st = defaultExpression(c, &d);
      if (!st.isOk()) {
        p->error(st);
        return;
      }
      resolveInRow(p, d.get(), emptyRowScope());
      if (p->failed()) return;
      codeExpr(p, d.get(), reg);
      p->prog->keepAlive.push_back(std::shared_ptr<Expr>(std::move(d)));
      std::string one(1, char(c.affinity));
      // The affinities of the whole row were applied before this value existed, so the default
      // gets its column's affinity separately.
      p->emit(Op::kAffinity, reg, 1, 0, textP4(one));
      // The default may itself evaluate to NULL, which is then a plain failure.
      p->emit(Op::kHaltIfNull, OSTREL_RC_CONSTRAINT_NOTNULL, int(ConflictAction::kAbort), reg,
              textP4(msg));
      p->placeLabel(lOk);
    } else if (a == ConflictAction::kIgnore) {
      p->emit(Op::kIsNull, reg, skipLabel);
    } else {
      if (a == ConflictAction::kReplace) a = ConflictAction::kAbort;
      p->emit(Op::kHaltIfNull, OSTREL_RC_CONSTRAINT_NOTNULL, int(a), reg, textP4(msg));
    }
  }

  // CHECK: a check passes when it is true or NULL.
  for (size_t i = 0; i < t->checkTexts.size(); i++) {
    ExprPtr e;
    Status st = parseExpression(t->checkTexts[i].c_str(), &e);
    if (!st.isOk()) {
      p->error(st);
      return;
    }
    RowScope scope;
    scope.table = t;
    scope.baseReg = baseReg;
    scope.rowidReg = rowidReg;
    resolveInRow(p, e.get(), scope);
    if (p->failed()) return;
    int lOk = p->newLabel();
    codeJumpIfTrue(p, e.get(), lOk, true);
    ConflictAction a = resolve(ConflictAction::kDefault);
    // Deleting some other row cannot make a CHECK true, so REPLACE acts as ABORT.
    if (a == ConflictAction::kReplace) a = ConflictAction::kAbort;
    const std::string& name = t->checkNames[i].empty() ? t->checkTexts[i] : t->checkNames[i];
    emitHalt(OSTREL_RC_CONSTRAINT_CHECK, a, "CHECK constraint failed: " + name);
    p->placeLabel(lOk);
    p->prog->keepAlive.push_back(std::shared_ptr<Expr>(std::move(e)));
  }

  // The rowid.
  if (rowidMayBeExplicit) {
    // Reaching lOk means the rowid is free. When oldRowidReg is set, a row that keeps its rowid
    // would find itself in the table, so equality is tested first: moving row 5 to 5 is no
    // conflict, moving it to 7 is looked up.
    int lOk = p->newLabel();
    if (oldRowidReg > 0) p->emit(Op::kEq, oldRowidReg, lOk, rowidReg);
    p->emit(Op::kNotExists, cur, lOk, rowidReg);
    ConflictAction a = resolve(t->iPKeyConflict);
    if (a == ConflictAction::kReplace) {
      // A NotExists that does not jump leaves the cursor on the conflicting row, and that is the
      // row deleted here.
      emitDeleteCurrent(false);
    } else {
      std::string col = t->iPKey >= 0 ? t->columns[size_t(t->iPKey)].name : "rowid";
      emitHalt(t->iPKey >= 0 ? OSTREL_RC_CONSTRAINT_PRIMARYKEY : OSTREL_RC_CONSTRAINT_ROWID, a,
               "UNIQUE constraint failed: " + t->name + "." + col);
    }
    p->placeLabel(lOk);
  }

  // Index keys, and the UNIQUE indexes.
  keyReg_.assign(t->indexes.size(), 0);
  for (size_t k = 0; k < t->indexes.size(); k++) {
    // A zero left in keyReg_ tells emitWrite that this index has no key to insert.
    if (!affected[k]) continue;
    const Index* ix = t->indexes[k];
    int n = int(ix->columns.size());
    // The key is the indexed columns followed by the rowid: an index on (b, c) fills three
    // registers with b, c and the rowid. Non-unique indexes need it too, for the insert in
    // emitWrite.
    int key = p->newReg(n + 1);
    keyReg_[k] = key;
    for (int i = 0; i < n; i++) p->emit(Op::kSCopy, baseReg + ix->columns[size_t(i)], key + i);
    p->emit(Op::kSCopy, rowidReg, key + n);
    if (!ix->unique) continue;
    int lOk = p->newLabel();
    // A row that the index's WHERE leaves out will not be entered, so it cannot conflict there.
    emitPartialSkip(ix, baseReg, rowidReg, lOk);
    // The search uses the first n key registers and leaves out the rowid; with it, two rows with
    // equal columns would look different.
    p->emit(Op::kNoConflict, idxCur[k], lOk, key, intP4(n));
    int rOther = p->newReg();
    p->emit(Op::kIdxRowid, idxCur[k], rOther);
    // The entry found may be the old version of the very row being rewritten, which is no
    // conflict.
    if (oldRowidReg > 0) p->emit(Op::kEq, oldRowidReg, lOk, rOther);
    ConflictAction a = resolve(ix->onConflict);
    if (a == ConflictAction::kReplace) {
      // The index cursor found the conflict, but the delete works on the table cursor, so that one
      // is first moved to the other row.
      p->emit(Op::kNotExists, cur, lOk, rOther);
      emitDeleteCurrent(false);
    } else {
      emitHalt(ix->origin == Index::kPrimaryKey ? OSTREL_RC_CONSTRAINT_PRIMARYKEY
                                                : OSTREL_RC_CONSTRAINT_UNIQUE,
               a, "UNIQUE constraint failed: " + constraintColumns(t, ix));
    }
    p->placeLabel(lOk);
  }
}

// Writes the row that emitChecks has passed, reusing its index keys and affinity state, so it must
// come after it with the registers unchanged. The table record goes in first, then one entry per
// affected index.
void RowWriter::emitWrite(uint16_t flags) {
  int nCol = int(t->columns.size());
  // The rowid is the key of the table entry, so the record stores NULL in the INTEGER PRIMARY KEY
  // column instead of a second copy.
  if (t->iPKey >= 0) p->emit(Op::kNull, 0, baseReg + t->iPKey);
  int rRec = p->newReg();
  if (affinityDone) {
    p->emit(Op::kMakeRecord, baseReg, nCol, rRec);
  } else {
    p->emit(Op::kMakeRecord, baseReg, nCol, rRec, textP4(tableAffinity(t)));
  }
  p->emit(Op::kInsert, cur, rRec, rowidReg, P4(), flags);
  for (size_t k = 0; k < t->indexes.size(); k++) {
    if (!affected[k] || keyReg_.size() <= k || keyReg_[k] == 0) continue;
    const Index* ix = t->indexes[k];
    int n = int(ix->columns.size());
    int lSkip = p->newLabel();
    emitPartialSkip(ix, baseReg, rowidReg, lSkip);
    // The key registers were copied before the INTEGER PRIMARY KEY column was cleared.
    int rKey = p->newReg();
    p->emit(Op::kMakeRecord, keyReg_[k], n + 1, rKey);
    p->emit(Op::kIdxInsert, idxCur[k], rKey);
    p->placeLabel(lSkip);
  }
}

// Removes the index entries of a row whose old values are in registers from base on. The partial
// WHERE is evaluated on those old values, so an entry is deleted just where the old row had one.
// onlyAffected leaves alone the indexes whose entries do not change.
void RowWriter::emitDeleteIndexEntries(int base, int rowid, bool onlyAffected) {
  for (size_t k = 0; k < t->indexes.size(); k++) {
    if (onlyAffected && !affected[k]) continue;
    const Index* ix = t->indexes[k];
    int n = int(ix->columns.size());
    int key = p->newReg(n + 1);
    int lSkip = p->newLabel();
    emitPartialSkip(ix, base, rowid, lSkip);
    for (int i = 0; i < n; i++) {
      int c = ix->columns[size_t(i)];
      // The stored record holds NULL for the INTEGER PRIMARY KEY column, so its key part comes
      // from the rowid register.
      p->emit(Op::kSCopy, c == t->iPKey ? rowid : base + c, key + i);
    }
    p->emit(Op::kSCopy, rowid, key + n);
    p->emit(Op::kIdxDelete, idxCur[k], key, n + 1);
    p->placeLabel(lSkip);
  }
}

// Deletes the row under the table cursor together with its index entries; the cursor must already
// be on it. The columns are read and the entries removed before the row itself, because afterwards
// the key values could no longer be read. count decides whether the row adds to the change count;
// REPLACE passes false.
void RowWriter::emitDeleteCurrent(bool count) {
  if (!t->indexes.empty()) {
    int nCol = int(t->columns.size());
    int base = p->newReg(nCol);
    int rowid = p->newReg();
    p->emit(Op::kRowid, cur, rowid);
    for (int i = 0; i < nCol; i++) {
      // Columns that no index uses are not read. One partial index is enough to load all of them,
      // as its WHERE may name any column.
      bool used = false;
      for (const Index* ix : t->indexes) {
        for (int c : ix->columns) used = used || c == i;
        used = used || !ix->partialWhereText.empty();
      }
      if (used) emitTableColumn(p, t, cur, i, base + i);
    }
    emitDeleteIndexEntries(base, rowid, false);
  }
  p->emit(Op::kDelete, cur, 0, 0, P4(), count ? kInsertCount : 0);
}

// ---------------------------------------------------------------------------------------
// INSERT.

namespace {

// Where each value of a source row goes: a column index, or -2 for the rowid.
struct InsertPlan {
  std::vector<int> target;     // per source value
  std::vector<int> fromValue;  // per table column: source value index, or -1
  int rowidFrom = -1;          // source value that gives the rowid, or -1
};

// Maps source values to columns. For t(id INTEGER PRIMARY KEY, a, b) and INSERT INTO t(b, id),
// target is {2, 0}, fromValue is {1, -1, 0} and rowidFrom is 1, so a is left to codeDefaults.
// Returns false after reporting an error when the counts differ or a name is unknown.
bool planColumns(Parse* p, const Table* t, const Stmt* s, int nValues, InsertPlan* plan) {
  int nCol = int(t->columns.size());
  plan->fromValue.assign(size_t(nCol), -1);
  plan->target.reserve(size_t(nValues));
  if (s->columns.empty()) {
    if (nValues != nCol) {
      p->error("table " + t->name + " has " + std::to_string(nCol) + " columns but " +
               std::to_string(nValues) + " values were supplied");
      return false;
    }
    for (int i = 0; i < nCol; i++) {
      plan->target.push_back(i);
      plan->fromValue[size_t(i)] = i;
    }
  } else {
    if (nValues != int(s->columns.size())) {
      p->error(std::to_string(nValues) + " values for " + std::to_string(s->columns.size()) +
               " columns");
      return false;
    }
    for (size_t v = 0; v < s->columns.size(); v++) {
      int c = t->findColumn(s->columns[v]);
      // -1 is an unknown name, while -2 is the rowid, which has no column register and so no place
      // in fromValue.
      if (c == -1) {
        p->error("table " + t->name + " has no column named " + s->columns[v]);
        return false;
      }
      if (c >= 0) plan->fromValue[size_t(c)] = int(v);
      plan->target.push_back(c);
    }
  }
  for (size_t v = 0; v < plan->target.size(); v++) {
    int c = plan->target[v];
    // The rowid can be given by its own name or through the INTEGER PRIMARY KEY column. If both
    // appear, the later one in the list wins.
    if (c == -2 || (c >= 0 && c == t->iPKey)) plan->rowidFrom = int(v);
  }
  return true;
}

// True for a value that the resolver would leave as it is: a literal, a parameter, or a sign
// in front of one. VALUES rows made of these are coded without a name scope.
bool isPlainValue(const Expr* e) {
  if (e == nullptr) return false;
  switch (e->op) {
    case ExprOp::kNull:
    case ExprOp::kInteger:
    case ExprOp::kFloat:
    case ExprOp::kString:
    case ExprOp::kBlob:
    case ExprOp::kVariable:
      return e->left == nullptr && e->right == nullptr && e->list.empty() && !e->select;
    case ExprOp::kNeg:
    case ExprOp::kPlus:
      // Signs may be nested, so the operand is tested by the same rule.
      return e->right == nullptr && e->list.empty() && !e->select && isPlainValue(e->left.get());
    default:
      return false;
  }
}

// Loads the defaults of the columns that get no value.
void codeDefaults(Parse* p, const Table* t, const InsertPlan& plan, int baseReg) {
  for (size_t i = 0; i < t->columns.size(); i++) {
    // The INTEGER PRIMARY KEY is left out because emitChecks fills it from the rowid.
    if (plan.fromValue[i] >= 0 || int(i) == t->iPKey) continue;
    const Column& c = t->columns[i];
    if (c.defaultText.empty()) {
      p->emit(Op::kNull, 0, baseReg + int(i));
      continue;
    }
    ExprPtr d;
    Status st = defaultExpression(c, &d);
    if (!st.isOk()) {
      p->error(st);
      return;
    }
    resolveInRow(p, d.get(), emptyRowScope());
    if (p->failed()) return;
    codeExpr(p, d.get(), baseReg + int(i));
    p->prog->keepAlive.push_back(std::shared_ptr<Expr>(std::move(d)));
  }
}

}  // namespace

// Compiles an INSERT: find the table and refuse what cannot be written, open the cursors, then
// code a source of rows around one copy of the row code (rowBody). The source is DEFAULT VALUES,
// inline VALUES rows or a SELECT. With AUTOINCREMENT, reading the high-water mark comes before the
// rows and storing it after them. Errors are left in p and end the compilation.
void compileInsert(Parse* p, Stmt* s) {
  ostrel3_conn* db = p->db;
  int iDb = -1;
  // Tested apart from the table lookup so that a wrong database name gets its own message.
  if (!s->db.empty() && findDatabase(db, s->db) < 0) {
    p->error("unknown database " + s->db);
    return;
  }
  Table* t = findTable(db, s->db, s->name, &iDb);
  if (t == nullptr) {
    p->error("no such table: " + (s->db.empty() ? "" : s->db + ".") + s->name);
    return;
  }
  if (t->isView) {
    p->error("cannot modify " + t->name + " because it is a view");
    return;
  }
  if (t->isVirtual) {
    p->error("table " + t->name + " may not be modified");
    return;
  }
  if (t->root == kSchemaRoot && !db->writableSchema) {
    p->error("table " + t->name + " may not be modified");
    return;
  }
  if (iDb == 1) {
    Status st = ensureTempDb(db);
    if (!st.isOk()) {
      p->error(st);
      return;
    }
  }
  p->useDatabase(iDb, true);
  p->prog->readOnly = false;

  int nCol = int(t->columns.size());
  RowWriter w;
  w.p = p;
  w.t = t;
  w.iDb = iDb;
  w.stmtConflict = s->onConflict;
  w.openCursors();
  w.rowidReg = p->newReg();
  w.baseReg = p->newReg(nCol);

  // AUTOINCREMENT: the high-water mark from ostrel_sequence, written back at the end.
  int rSeqMax = 0, rSeqOrig = 0, rSeqRowid = 0, rSeqName = 0, seqCur = -1;
  if (t->autoincrement) {
    Table* seq = db->dbs[size_t(iDb)].schema
                     ? db->dbs[size_t(iDb)].schema->findTable("ostrel_sequence")
                     : nullptr;
    if (seq == nullptr) {
      p->error(Status(OSTREL_RC_CORRUPT, "malformed database schema - ostrel_sequence missing"));
      return;
    }
    seqCur = p->newCursor();
    rSeqMax = p->newReg();
    rSeqOrig = p->newReg();
    rSeqRowid = p->newReg();
    rSeqName = p->newReg();
    int rTmp = p->newReg();
    p->emit(Op::kOpenWrite, seqCur, int(seq->root), iDb, intP4(2));
    // These values stand when the table has no row in ostrel_sequence yet: the mark starts at 0,
    // and a NULL rowid tells the end of the program to add a row.
    p->emit(Op::kInteger, 0, rSeqMax);
    p->emit(Op::kNull, 0, rSeqRowid);
    p->emit(Op::kString8, 0, rSeqName, 0, textP4(t->name));
    int lEnd = p->newLabel(), lNext = p->newLabel();
    p->emit(Op::kRewind, seqCur, lEnd);
    int lLoop = p->nextAddr();
    p->emit(Op::kColumn, seqCur, 0, rTmp);
    p->emit(Op::kNe, rSeqName, lNext, rTmp);
    p->emit(Op::kColumn, seqCur, 1, rSeqMax);
    p->emit(Op::kRowid, seqCur, rSeqRowid);
    p->emit(Op::kGoto, 0, lEnd);
    p->placeLabel(lNext);
    p->emit(Op::kNext, seqCur, lLoop);
    p->placeLabel(lEnd);
    p->emit(Op::kMustBeInt, rSeqMax, 0);
    // The starting mark is kept so that the end can tell whether it moved.
    p->emit(Op::kSCopy, rSeqMax, rSeqOrig);
  }

  // The code for one row, once the source values are in place (plan targets filled).
  InsertPlan plan;
  // plan is captured by reference and must be filled before the call. It is called once per
  // statement, so several rows share this code through a loop or a subroutine.
  auto rowBody = [&](bool rowidGiven) {
    int lSkip = p->newLabel();
    w.skipLabel = lSkip;
    codeDefaults(p, t, plan, w.baseReg);
    bool append = false;
    if (rowidGiven) {
      int lHave = p->newLabel(), lDone = p->newLabel();
      // Whether the rowid is NULL is known only at run time, so both paths are coded: NULL gets a
      // generated rowid, anything else must be an integer. rSeqMax is 0 without AUTOINCREMENT,
      // meaning no mark register.
      p->emit(Op::kNotNull, w.rowidReg, lHave);
      p->emit(Op::kNewRowid, w.cur, w.rowidReg, rSeqMax);
      p->emit(Op::kGoto, 0, lDone);
      p->placeLabel(lHave);
      p->emit(Op::kMustBeInt, w.rowidReg, 0);
      if (rSeqMax) {
        int lLow = p->newLabel();
        // A given rowid raises the mark but never lowers it: with the mark at 5, rowid 9 makes it
        // 9 and rowid 3 leaves it at 5.
        p->emit(Op::kLe, rSeqMax, lLow, w.rowidReg);
        p->emit(Op::kSCopy, w.rowidReg, rSeqMax);
        p->placeLabel(lLow);
      }
      p->placeLabel(lDone);
      w.rowidMayBeExplicit = true;
    } else {
      p->emit(Op::kNewRowid, w.cur, w.rowidReg, rSeqMax);
      // A generated rowid is not in the table yet, so emitChecks can leave out the lookup, and the
      // append hint applies.
      w.rowidMayBeExplicit = false;
      append = true;
    }
    w.emitChecks();
    if (p->failed()) return;
    uint16_t flags = kInsertCount | kInsertLastRowid;
    if (append) flags |= kInsertAppend;
    w.emitWrite(flags);
    // A row dropped by IGNORE lands here, past its writes, and the statement goes on with the next
    // one.
    p->placeLabel(lSkip);
  };

  Select* sel = s->select.get();
  if (s->defaultValues || sel == nullptr) {
    // DEFAULT VALUES.
    plan.fromValue.assign(size_t(nCol), -1);
    rowBody(false);
  } else if (sel->isValues && sel->prior == nullptr && sel->orderBy.empty() && !sel->limit &&
             !sel->with) {
    // VALUES rows, coded inline.
    size_t nRows = sel->valuesRows.size();
    if (nRows == 0) {
      p->error("no values");
      return;
    }
    if (!planColumns(p, t, s, int(sel->valuesRows[0].size()), &plan)) return;
    // Row lengths are compared before any row is coded, since the plan was made from the first row
    // and is used for all of them.
    for (const ExprList& row : sel->valuesRows) {
      if (row.size() != sel->valuesRows[0].size()) {
        p->error("all VALUES must have the same number of terms");
        return;
      }
    }
    // A single row runs straight into the row code. With several, each fills the same registers
    // and calls it with Gosub; rRet holds the return address.
    int rRet = nRows > 1 ? p->newReg() : 0;
    int lBody = p->newLabel(), lEnd = p->newLabel();
    for (ExprList& row : sel->valuesRows) {
      for (size_t v = 0; v < row.size(); v++) {
        // A literal or parameter names nothing: it needs no name scope.
        if (!isPlainValue(row[v].get())) {
          resolveInRow(p, row[v].get(), emptyRowScope());
          if (p->failed()) return;
        }
        int c = plan.target[v];
        // The value chosen for the rowid goes to rowidReg even if it also names a column; the
        // others go straight to their column registers, with no copy.
        int reg = int(v) == plan.rowidFrom ? w.rowidReg : (c >= 0 ? w.baseReg + c : 0);
        if (reg == 0) reg = p->newReg();  // rowid named twice: evaluated, not used
        codeExpr(p, row[v].get(), reg);
      }
      if (nRows > 1) p->emit(Op::kGosub, rRet, lBody);
    }
    if (nRows > 1) {
      // Without this jump, control would run into the subroutine once more after the last row.
      p->emit(Op::kGoto, 0, lEnd);
      p->placeLabel(lBody);
    }
    rowBody(plan.rowidFrom >= 0);
    if (p->failed()) return;
    if (nRows > 1) p->emit(Op::kReturn, rRet);
    p->placeLabel(lEnd);
  } else {
    // INSERT ... SELECT.
    bool viaTable = selectReadsTable(db, sel, t->name, s->with.get());
    SelectDest dest;
    int lDone = p->newLabel();
    int srcCur = -1, srcReg = 0, lLoop = 0, lNext = 0;
    int nSrc = 0;
    if (viaTable) {
      // The SELECT runs to the end first, into an ephemeral table.
      srcCur = p->newCursor();
      // The number of columns is known only after the SELECT is compiled, so it is patched into
      // the instruction below.
      int addrOpen = p->emit(Op::kOpenEphemeral, srcCur, 0);
      dest.kind = SelectDest::kTable;
      dest.cursor = srcCur;
      codeSelect(p, sel, &dest);
      if (p->failed()) return;
      nSrc = dest.nCol;
      p->at(addrOpen).p2 = nSrc;
      srcReg = p->newReg(nSrc);
      p->emit(Op::kRewind, srcCur, lDone);
      lLoop = p->nextAddr();
      for (int i = 0; i < nSrc; i++) p->emit(Op::kColumn, srcCur, i, srcReg + i);
    } else {
      int rYield = p->newReg();
      dest.kind = SelectDest::kCoroutine;
      dest.yieldReg = rYield;
      // The first jump goes around the coroutine's body: p3 is where the body starts, and p2,
      // patched after EndCoroutine, is where the main program goes on.
      int addrInit = p->emit(Op::kInitCoroutine, rYield, 0, 0);
      p->at(addrInit).p3 = p->nextAddr();
      // The coroutine's registers are allocated by codeSelect (dest.reg), or here first.
      dest.reg = 0;
      codeSelect(p, sel, &dest);
      if (p->failed()) return;
      p->emit(Op::kEndCoroutine, rYield);
      p->at(addrInit).p2 = p->nextAddr();
      nSrc = dest.nCol;
      srcReg = dest.reg;
      lLoop = p->nextAddr();
      // Each Yield runs the SELECT up to its next row, which is then in dest.reg. When the SELECT
      // has ended, control goes to lDone.
      p->emit(Op::kYield, rYield, lDone);
    }
    // Planned only now because a SELECT with a star has no known column count before it is
    // compiled.
    if (!planColumns(p, t, s, nSrc, &plan)) return;
    lNext = p->newLabel();
    for (int v = 0; v < nSrc; v++) {
      int c = plan.target[size_t(v)];
      // A rowid value that lost to a later one has target -2 and matches neither branch, so it is
      // dropped.
      if (v == plan.rowidFrom) {
        p->emit(Op::kSCopy, srcReg + v, w.rowidReg);
      } else if (c >= 0) {
        p->emit(Op::kSCopy, srcReg + v, w.baseReg + c);
      }
    }
    rowBody(plan.rowidFrom >= 0);
    if (p->failed()) return;
    p->placeLabel(lNext);
    if (viaTable) {
      p->emit(Op::kNext, srcCur, lLoop);
    } else {
      p->emit(Op::kGoto, 0, lLoop);
    }
    p->placeLabel(lDone);
  }

  if (t->autoincrement && !p->failed()) {
    int lSame = p->newLabel(), lHave = p->newLabel();
    int rRec = p->newReg();
    int rPair = p->newReg(2);
    // An unchanged mark is not written back, for instance when the SELECT gave no rows.
    p->emit(Op::kEq, rSeqOrig, lSame, rSeqMax);
    p->emit(Op::kSCopy, rSeqName, rPair);
    p->emit(Op::kSCopy, rSeqMax, rPair + 1);
    p->emit(Op::kMakeRecord, rPair, 2, rRec);
    // An existing sequence row is overwritten under its own rowid; a table without one gets a new
    // row.
    p->emit(Op::kNotNull, rSeqRowid, lHave);
    p->emit(Op::kNewRowid, seqCur, rSeqRowid);
    p->placeLabel(lHave);
    // No flags are passed, so this bookkeeping row neither adds to the change count nor becomes
    // the last inserted rowid.
    p->emit(Op::kInsert, seqCur, rRec, rSeqRowid);
    p->placeLabel(lSame);
  }
}

}  // namespace ostrel
