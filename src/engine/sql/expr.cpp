// expr.cpp: code for expressions: values into registers, conditional jumps, IN lists and
// subqueries, CASE, CAST, function calls; column reads through the Source model.
#include <algorithm>
#include <climits>

#include "api/connection.h"
#include "sql/codegen_int.h"

namespace ostrel {

namespace {

// IN lists longer than this, of constants only, are looked up in an ephemeral index.
constexpr size_t kInListIndexThreshold = 4;

// A null collation yields an empty P4, so a comparison that needs no particular collation carries
// none.
P4 collP4(const Collation* coll) {
  P4 p4;
  if (coll) {
    p4.kind = P4::kColl;
    p4.coll = coll;
  }
  return p4;
}

// Affinity values are character codes. Blob affinity becomes 0, which asks for no conversion and
// leaves the flag bits as the caller set them.
uint16_t affFlag(Affinity a) {
  return a == Affinity::kBlob ? 0 : uint16_t(uint8_t(char(a)));
}

// IS and IS NOT share the opcodes of = and <>. What sets them apart is kCmpNullEq, which the
// caller has to add, as the opcode alone no longer tells.
Op cmpOp(ExprOp op) {
  switch (op) {
    case ExprOp::kEq:
      return Op::kEq;
    case ExprOp::kNe:
      return Op::kNe;
    case ExprOp::kLt:
      return Op::kLt;
    case ExprOp::kLe:
      return Op::kLe;
    case ExprOp::kGt:
      return Op::kGt;
    case ExprOp::kGe:
      return Op::kGe;
    case ExprOp::kIs:
      return Op::kEq;
    case ExprOp::kIsNot:
      return Op::kNe;
    default:
      return Op::kNoop;
  }
}

// Gives the opposite test for non-NULL operands. With a NULL operand neither a < b nor a >= b is
// true, so callers must settle that case with kCmpJumpIfNull or kCmpNullEq.
Op invertCmp(Op op) {
  switch (op) {
    case Op::kEq:
      return Op::kNe;
    case Op::kNe:
      return Op::kEq;
    case Op::kLt:
      return Op::kGe;
    case Op::kLe:
      return Op::kGt;
    case Op::kGt:
      return Op::kLe;
    case Op::kGe:
      return Op::kLt;
    default:
      return op;
  }
}

bool isComparison(ExprOp op) {
  return op == ExprOp::kEq || op == ExprOp::kNe || op == ExprOp::kLt || op == ExprOp::kLe ||
         op == ExprOp::kGt || op == ExprOp::kGe || op == ExprOp::kIs || op == ExprOp::kIsNot;
}

// Emits "if r[l] op r[r] jump/store" (p2 is the label or the store register).
void emitCompare(Parse* p, Op op, int l, int r, int p2, const Collation* coll, Affinity aff,
                 uint16_t flags) {
  // The right operand goes in P1 and the left in P3; swapping them would turn < into >. Flags and
  // affinity are ORed into one P5, so their bits must not overlap.
  p->emit(op, r, p2, l, collP4(coll), uint16_t(flags | affFlag(aff)));
}

// Accepts literals, negated numeric literals and bound parameters: values that do not depend on
// the current row. Unlike exprIsConstant it takes parameters, because here the value need not be
// known while compiling.
bool isHoistable(const Expr* e) {
  switch (e->op) {
    case ExprOp::kNull:
    case ExprOp::kInteger:
    case ExprOp::kFloat:
    case ExprOp::kString:
    case ExprOp::kBlob:
    case ExprOp::kVariable:
      return true;
    case ExprOp::kNeg:
      return e->left && (e->left->op == ExprOp::kInteger || e->left->op == ExprOp::kFloat);
    default:
      return false;
  }
}

Source* sourceFor(Parse* p, int cursor) {
  auto& m = cgState(p).sourceOf;
  auto it = m.find(cursor);
  return it == m.end() ? nullptr : it->second;
}

// Register number 0 stands for "none" throughout, so a positive baseReg means that the row's
// columns lie in consecutive registers.
bool registersMode(const Source* s) {
  return s->baseReg > 0 || s->viaCoroutine;
}

// The register holding a column when it already sits in one (registers mode or an active
// redirection to a register), else 0.
int columnRegister(Parse* p, const Expr* e) {
  CodegenState& st = cgState(p);
  // A redirection wins over the source itself. One that leads to a cursor column has no register,
  // and the caller then has to emit a read through codeColumnRead.
  auto it = st.redirect.find(redirectKey(e->cursor, e->column));
  if (it != st.redirect.end()) return it->second.reg;
  Source* src = sourceFor(p, e->cursor);
  if (src == nullptr || !registersMode(src)) return 0;
  if (e->column < 0) return src->rowidReg;
  // The integer primary key is the rowid under another name, so its value is taken from rowidReg
  // instead of the column's own slot.
  if (src->isRealTable() && e->column == src->table->iPKey && src->rowidReg > 0) {
    return src->rowidReg;
  }
  return src->baseReg + e->column;
}

// Adds a plan line such as "CORRELATED SCALAR SUBQUERY 2" and makes it the parent of whatever the
// subquery adds. The caller must put *savedParent back after codeSelect, or later plan lines would
// nest under this subquery.
void codeSubqueryPlan(Parse* p, Expr* e, SelectInfo* si, const char* kind, int* savedParent) {
  CodegenState& st = cgState(p);
  std::string detail = std::string(si && si->correlated ? "CORRELATED " : "") + kind + " " +
                       std::to_string(++st.planSubqueries);
  *savedParent = p->currentPlanParent;
  p->currentPlanParent = p->addPlan(p->currentPlanParent, detail);
  (void)e;
}

// May return null; callers then treat the subquery as uncorrelated and as having no known
// affinity.
SelectInfo* infoFor(Parse* p, const Select* s) {
  auto& m = cgState(p).infoOf;
  auto it = m.find(s);
  return it == m.end() ? nullptr : it->second;
}

// IN (SELECT ...) / IN (list): builds the ephemeral index (once unless correlated).
struct InSet {
  int cursor = -1;
  int hasNull = 0;   // register: the set holds a NULL
  int nonEmpty = 0;  // register: the set holds anything
  Affinity aff = Affinity::kBlob;
};

// Emits code that fills an ephemeral index with the right-hand values and sets two flag registers.
// The caller must convert its probe value with the returned affinity, since the entries were
// converted with it before being stored.
InSet buildInSet(Parse* p, Expr* e) {
  InSet set;
  set.cursor = p->newCursor();
  set.hasNull = p->newReg();
  set.nonEmpty = p->newReg();
  const Expr* rhs = nullptr;
  SelectInfo* si = e->select ? infoFor(p, e->select.get()) : nullptr;
  // A single select lends its first result column to the choice of collation. For a compound
  // select rhs stays null, and the left operand alone decides.
  if (si && si->sel && !si->sel->columns.empty() && si->sel->prior == nullptr) {
    rhs = si->sel->columns[0].expr.get();
  }
  Affinity la = exprAffinity(e->left.get());
  if (e->select) {
    Affinity ra = si && !si->affs.empty() ? si->affs[0] : Affinity::kBlob;
    auto isNum = [](Affinity a) {
      return a == Affinity::kInteger || a == Affinity::kReal || a == Affinity::kNumeric;
    };
    // A numeric side makes the comparison numeric; otherwise text on just one side makes it text.
    // Two text sides need no conversion and keep blob affinity.
    if (isNum(la) || isNum(ra)) {
      set.aff = Affinity::kNumeric;
    } else if ((la == Affinity::kText) != (ra == Affinity::kText)) {
      set.aff = Affinity::kText;
    }
  } else {
    // For a list the left operand alone decides: with an INTEGER column on the left, the item '1'
    // is stored as the number 1 and so matches it.
    set.aff = la;
  }
  const Collation* coll = nullptr;
  if (rhs) {
    coll = compareCollation(p, e->left.get(), rhs);
  } else {
    coll = exprCollation(p, e->left.get());
  }
  // A list counts as correlated as soon as one item is not constant, because its values could then
  // differ from row to row.
  bool correlated = e->select ? (si && si->correlated)
                              : !std::all_of(e->list.begin(), e->list.end(), [](const ExprPtr& x) {
                                  return exprIsConstant(x.get());
                                });
  int built = p->newLabel();
  int saved = 0;
  if (e->select) codeSubqueryPlan(p, e, si, "LIST SUBQUERY", &saved);
  // Later passes jump straight to built and reuse the index and both flag registers. A correlated
  // set has no such guard, so it is opened and filled again at each evaluation.
  if (!correlated) p->emit(Op::kOnce, 0, built, 0);
  auto ki = std::make_shared<KeyInfo>();
  ki->nField = 1;
  ki->coll.push_back(coll);
  P4 kp;
  kp.kind = P4::kKeyInfo;
  kp.keyInfo = ki;
  p->emit(Op::kOpenEphemeral, set.cursor, 1, 0, kp, 0);
  if (e->select) {
    SelectDest d;
    d.kind = SelectDest::kSet;
    d.cursor = set.cursor;
    d.affinity = char(set.aff);
    codeSelect(p, e->select.get(), &d);
    p->currentPlanParent = saved;
  } else {
    int v = p->newReg();
    int rec = p->newReg();
    for (ExprPtr& x : e->list) {
      codeExpr(p, x.get(), v);
      // The affinity is applied while the record is made, so the index holds converted values and
      // v itself need not be changed first.
      if (set.aff != Affinity::kBlob) {
        P4 a;
        a.kind = P4::kText;
        a.text = std::string(1, char(set.aff));
        p->emit(Op::kMakeRecord, v, 1, rec, a, 0);
      } else {
        p->emit(Op::kMakeRecord, v, 1, rec);
      }
      p->emit(Op::kIdxInsert, set.cursor, rec, 0);
    }
  }
  // Whether the set holds a NULL, and whether it holds anything.
  int t = p->newReg();
  int noNull = p->newLabel(), empty = p->newLabel();
  p->emit(Op::kInteger, 0, set.hasNull);
  p->emit(Op::kInteger, 0, set.nonEmpty);
  p->emit(Op::kNull, 0, t, 0);
  p->emit(Op::kNotFound, set.cursor, noNull, t, intP4(1), 0);
  p->emit(Op::kInteger, 1, set.hasNull);
  p->placeLabel(noNull);
  p->emit(Op::kRewind, set.cursor, empty, 0);
  p->emit(Op::kInteger, 1, set.nonEmpty);
  p->placeLabel(empty);
  p->placeLabel(built);
  return set;
}

// The result has three values: 1 on a match, NULL when there is no match but a NULL took part,
// else 0. NOT is applied last, and leaves NULL as NULL.
void codeInExpr(Parse* p, Expr* e, int target) {
  Expr* left = e->left.get();
  if (left && left->op == ExprOp::kVector) {
    p->error("row value misused");
    return;
  }
  bool useSet = e->select != nullptr;
  // Five constants use the index, four are compared one by one. A longer list with a column or a
  // bound parameter in it is also compared one by one, as exprIsConstant rejects those.
  if (!useSet && e->list.size() > kInListIndexThreshold) {
    useSet = true;
    for (ExprPtr& x : e->list) useSet = useSet && exprIsConstant(x.get());
  }
  int end = p->newLabel();
  if (!useSet) {
    // An empty list gives 0, or 1 for NOT IN, without evaluating the left operand, so even a NULL
    // on the left does not give NULL.
    if (e->list.empty()) {
      p->emit(Op::kInteger, e->notFlag ? 1 : 0, target);
      return;
    }
    int found = p->newLabel();
    int x = codeExprToReg(p, left);
    // The target starts as "no match", and a NULL item lowers it to NULL on the way. For 3 IN (1,
    // NULL) it goes from 0 to NULL and stays there; for 3 IN (NULL, 3) the jump to found replaces
    // the NULL with 1.
    p->emit(Op::kInteger, 0, target);
    for (ExprPtr& item : e->list) {
      int r = codeExprToReg(p, item.get());
      emitCompare(p, Op::kEq, x, r, found, compareCollation(p, left, item.get()),
                  compareAffinity(left, item.get()), 0);
      // These literals cannot be NULL, so the check is saved for them. Other items, a literal NULL
      // among them, are tested when the program runs.
      if (item->op != ExprOp::kInteger && item->op != ExprOp::kFloat &&
          item->op != ExprOp::kString && item->op != ExprOp::kBlob) {
        int next = p->newLabel();
        p->emit(Op::kNotNull, r, next, 0);
        p->emit(Op::kNull, 0, target, 0);
        p->placeLabel(next);
      }
    }
    // With a non-NULL left operand the target already holds the answer, 0 or NULL. A NULL on the
    // left makes the result NULL whatever the items were.
    p->emit(Op::kNotNull, x, end, 0);
    p->emit(Op::kNull, 0, target, 0);
    p->emit(Op::kGoto, 0, end, 0);
    p->placeLabel(found);
    p->emit(Op::kInteger, 1, target);
    p->placeLabel(end);
    if (e->notFlag) p->emit(Op::kNot, target, target, 0);
    return;
  }
  InSet set = buildInSet(p, e);
  if (p->failed()) return;
  int x = codeExprToReg(p, left);
  int probe = p->newReg();
  int zero = p->newLabel(), null = p->newLabel(), one = p->newLabel();
  // kAffinity converts in place, and x may be the register of a column or of a hoisted constant
  // that other code reads, so the conversion works on a copy.
  p->emit(Op::kSCopy, x, probe, 0);
  if (set.aff != Affinity::kBlob) {
    P4 a;
    a.kind = P4::kText;
    a.text = std::string(1, char(set.aff));
    p->emit(Op::kAffinity, probe, 1, 0, a, 0);
  }
  // The order of these tests matters. An empty set gives 0 even for a NULL probe, so it is checked
  // first; a NULL probe comes before the lookup, where it could match a stored NULL; hasNull
  // counts only after the lookup has failed.
  p->emit(Op::kIfNot, set.nonEmpty, zero, 0);
  p->emit(Op::kIsNull, probe, null, 0);
  p->emit(Op::kFound, set.cursor, one, probe, intP4(1), 0);
  p->emit(Op::kIf, set.hasNull, null, 0);
  p->placeLabel(zero);
  p->emit(Op::kInteger, 0, target);
  p->emit(Op::kGoto, 0, end, 0);
  p->placeLabel(null);
  p->emit(Op::kNull, 0, target, 0);
  p->emit(Op::kGoto, 0, end, 0);
  p->placeLabel(one);
  p->emit(Op::kInteger, 1, target);
  p->placeLabel(end);
  if (e->notFlag) p->emit(Op::kNot, target, target, 0);
}

void codeScalarSubquery(Parse* p, Expr* e, int target) {
  SelectInfo* si = infoFor(p, e->select.get());
  int reg = p->newReg();
  int skip = p->newLabel();
  int saved = 0;
  codeSubqueryPlan(p, e, si, "SCALAR SUBQUERY", &saved);
  // Without correlation the subquery runs once, and later evaluations jump to skip, where its
  // saved result is copied from reg. That is why the result goes to a register of its own and not
  // directly to target.
  if (!(si && si->correlated)) p->emit(Op::kOnce, 0, skip, 0);
  SelectDest d;
  if (e->op == ExprOp::kExists) {
    d.kind = SelectDest::kExists;
    // Placed after kOnce, so the 0 is written just when the subquery really runs: a correlated
    // EXISTS starts afresh each time, while an uncorrelated one keeps its first answer.
    p->emit(Op::kInteger, 0, reg);
  } else {
    d.kind = SelectDest::kRegisters;
  }
  d.reg = reg;
  codeSelect(p, e->select.get(), &d);
  p->currentPlanParent = saved;
  p->placeLabel(skip);
  p->emit(Op::kSCopy, reg, target, 0);
}

void codeFunction(Parse* p, Expr* e, int target) {
  CodegenState& st = cgState(p);
  // An aggregate already computed for this very expression node is copied from its register. This
  // must come before the aggregate check below, which would reject the call as misused.
  auto ar = st.aggResult.find(e);
  if (ar != st.aggResult.end()) {
    p->emit(Op::kSCopy, ar->second, target, 0);
    return;
  }
  const FuncDef* def = static_cast<const FuncDef*>(e->resolved);
  if (def == nullptr) {
    p->error("no such function: " + e->text);
    return;
  }
  if (def->isAggregate()) {
    p->error("misuse of aggregate: " + e->text + "()");
    return;
  }
  int n = int(e->list.size());
  int base = n > 0 ? p->newReg(n) : 0;
  for (int i = 0; i < n; i++) codeExpr(p, e->list[size_t(i)].get(), base + i);
  const Collation* coll = nullptr;
  if (def->flags & kFuncNeedsCollation) {
    std::string name;
    // An explicit COLLATE on an argument wins wherever it stands; otherwise the first argument
    // with a collation name decides. In f(a, b COLLATE NOCASE) the result is NOCASE even if a has
    // a collation of its own.
    for (ExprPtr& a : e->list) {
      bool ex = false;
      std::string c = exprCollationName(a.get(), &ex);
      if (ex) {
        name = c;
        break;
      }
      if (name.empty()) name = c;
    }
    if (!name.empty() && !nameEqi(name, "BINARY")) coll = findCollation(p->db, name);
  }
  P4 fp;
  fp.kind = P4::kFunc;
  fp.func = def;
  int addr = p->emit(Op::kFunction, coll ? 1 : 0, base, target, fp, uint16_t(n));
  // P4 is taken by the function, so the collation is attached to the finished instruction. P1 = 1
  // tells that it is there.
  if (coll) p->at(addr).coll = coll;
}

void codeLike(Parse* p, Expr* e, int target) {
  std::string fname = e->text.empty() ? "like" : e->text;
  int n = e->escape ? 3 : 2;
  const FuncDef* def = p->db->funcs.find(fname, n);
  if (def == nullptr) {
    p->error(p->db->funcs.exists(fname) ? "wrong number of arguments to function " + fname + "()"
                                        : "no such function: " + fname);
    return;
  }
  int base = p->newReg(n);
  // The pattern comes first: x LIKE y is called as like(y, x), with the escape character as third
  // argument.
  codeExpr(p, e->right.get(), base);
  codeExpr(p, e->left.get(), base + 1);
  if (e->escape) codeExpr(p, e->escape.get(), base + 2);
  P4 fp;
  fp.kind = P4::kFunc;
  fp.func = def;
  p->emit(Op::kFunction, 0, base, target, fp, uint16_t(n));
  if (e->notFlag) p->emit(Op::kNot, target, target, 0);
}

// The list holds WHEN and THEN in turn, and e->right is the ELSE. The base operand is evaluated
// once, before the first WHEN, and its register is compared with each of them.
void codeCase(Parse* p, Expr* e, int target) {
  int end = p->newLabel();
  int base = e->left ? codeExprToReg(p, e->left.get()) : 0;
  for (size_t i = 0; i + 1 < e->list.size(); i += 2) {
    Expr* when = e->list[i].get();
    Expr* then = e->list[i + 1].get();
    int next = p->newLabel();
    if (e->left) {
      int w = codeExprToReg(p, when);
      // A NULL on either side jumps to the next branch, so CASE x WHEN NULL does not match even
      // when x is NULL. The searched form gets the same effect by passing jumpIfNull as true.
      emitCompare(p, Op::kNe, base, w, next, compareCollation(p, e->left.get(), when),
                  compareAffinity(e->left.get(), when), kCmpJumpIfNull);
    } else {
      codeJumpIfFalse(p, when, next, true);
    }
    codeExpr(p, then, target);
    p->emit(Op::kGoto, 0, end, 0);
    p->placeLabel(next);
  }
  if (e->right) {
    codeExpr(p, e->right.get(), target);
  } else {
    // With no matching branch and no ELSE the result is NULL; without this the target would keep
    // an older value.
    p->emit(Op::kNull, 0, target, 0);
  }
  p->placeLabel(end);
}

}  // namespace

// ---------------------------------------------------------------------------------------

void codeColumnRead(Parse* p, Source* src, int column, int target) {
  CodegenState& st = cgState(p);
  auto it = st.redirect.find(redirectKey(src->cursor, column));
  if (it != st.redirect.end()) {
    if (it->second.reg > 0) {
      p->emit(Op::kSCopy, it->second.reg, target, 0);
    } else {
      p->emit(Op::kColumn, it->second.cursor, it->second.column, target);
    }
    return;
  }
  const Table* t = src->table;
  bool isIpk = column >= 0 && src->isRealTable() && column == t->iPKey;
  if (registersMode(src)) {
    if (column < 0 || (isIpk && src->rowidReg > 0)) {
      if (src->rowidReg > 0) {
        p->emit(Op::kSCopy, src->rowidReg, target, 0);
      } else {
        // A source held in registers but without a rowid register has no rowid to give, so it
        // reads as NULL.
        p->emit(Op::kNull, 0, target, 0);
      }
    } else {
      p->emit(Op::kSCopy, src->baseReg + column, target, 0);
    }
    return;
  }
  if (src->coverCursor >= 0 && src->coverIndex) {
    if (column < 0 || isIpk) {
      p->emit(Op::kIdxRowid, src->coverCursor, target, 0);
      return;
    }
    // The index stores columns in its own order, so the position k is read and not the table's
    // column number. With index columns {2, 0}, table column 0 is field 1 of the index entry.
    for (size_t k = 0; k < src->coverIndex->columns.size(); k++) {
      if (src->coverIndex->columns[k] == column) {
        p->emit(Op::kColumn, src->coverCursor, int(k), target);
        p->comment(t->columns[size_t(column)].name);
        return;
      }
    }
  }
  if (column < 0 || isIpk) {
    p->emit(Op::kRowid, src->cursor, target, 0);
    return;
  }
  P4 dflt;
  const Column& c = t->columns[size_t(column)];
  // A literal non-NULL default travels with the read as its P4. Any other default expression is
  // left out, since P4 can carry just a fixed value.
  if (c.defaultExpr) {
    auto v = std::make_shared<Value>();
    if (literalValue(c.defaultExpr.get(), v.get()) && !v->isNull()) {
      dflt.kind = P4::kValue;
      dflt.value = v;
    }
  }
  p->emit(Op::kColumn, src->cursor, column, target, std::move(dflt), 0);
  p->comment(c.name);
}

// Emits no instruction here: it reserves a register and queues the pair in constants. Code that
// uses the register relies on the queued load having run before it.
int codeHoisted(Parse* p, Expr* e) {
  int reg = p->newReg();
  cgState(p).constants.emplace_back(e, reg);
  return reg;
}

// The caller must have reserved list.size() consecutive registers from target on.
void codeExprList(Parse* p, ExprList& list, int target) {
  for (size_t i = 0; i < list.size(); i++) codeExpr(p, list[i].get(), target + int(i));
}

// A missing operand counts as constant, so the recursion can visit left, right and escape without
// checking which the operator uses. Functions must be resolved, deterministic and not aggregates;
// an operand that fails makes the whole expression fail.
bool exprIsConstant(const Expr* e) {
  if (e == nullptr) return true;
  switch (e->op) {
    case ExprOp::kColumn:
    case ExprOp::kVariable:
    case ExprOp::kSubquery:
    case ExprOp::kExists:
    case ExprOp::kRaise:
    case ExprOp::kStar:
      return false;
    case ExprOp::kIn:
      if (e->select) return false;
      break;
    case ExprOp::kFunction: {
      const FuncDef* def = static_cast<const FuncDef*>(e->resolved);
      if (def == nullptr || def->isAggregate() || !(def->flags & kFuncDeterministic)) {
        return false;
      }
      break;
    }
    default:
      break;
  }
  if (!exprIsConstant(e->left.get()) || !exprIsConstant(e->right.get()) ||
      !exprIsConstant(e->escape.get()))
    return false;
  for (const ExprPtr& x : e->list) {
    if (!exprIsConstant(x.get())) return false;
  }
  return true;
}

// Returns a register that already holds the value where there is one, and so saves a copy. Callers
// must treat it as read-only: it may belong to a column, an aggregate result or a hoisted
// constant.
int codeExprToReg(Parse* p, Expr* e) {
  if (e == nullptr) {
    int r = p->newReg();
    p->emit(Op::kNull, 0, r, 0);
    return r;
  }
  if (e->op == ExprOp::kColumn) {
    int r = columnRegister(p, e);
    if (r > 0) return r;
  } else if (e->op == ExprOp::kFunction) {
    auto& ar = cgState(p).aggResult;
    auto it = ar.find(e);
    if (it != ar.end()) return it->second;
  } else if (e->op == ExprOp::kCollate) {
    // COLLATE does not change a value; it matters when a collation is chosen for a comparison, so
    // the operand's register serves as it is.
    return codeExprToReg(p, e->left.get());
  } else if (isHoistable(e)) {
    return codeHoisted(p, e);
  }
  int r = p->newReg();
  codeExpr(p, e, r);
  return r;
}

void codeExpr(Parse* p, Expr* e, int target) {
  if (p->failed()) return;
  if (e == nullptr) {
    p->emit(Op::kNull, 0, target, 0);
    return;
  }
  switch (e->op) {
    case ExprOp::kNull:
      p->emit(Op::kNull, 0, target, 0);
      return;
    case ExprOp::kInteger:
      // P1 is an int, so larger values go into P4: 3000000000 becomes a kInt64.
      if (e->ival >= INT_MIN && e->ival <= INT_MAX) {
        p->emit(Op::kInteger, int(e->ival), target);
      } else {
        P4 v;
        v.kind = P4::kInt64;
        v.i = e->ival;
        p->emit(Op::kInt64, 0, target, 0, v, 0);
      }
      return;
    case ExprOp::kFloat: {
      P4 v;
      v.kind = P4::kReal;
      v.r = e->rval;
      p->emit(Op::kReal, 0, target, 0, v, 0);
      return;
    }
    case ExprOp::kString:
    case ExprOp::kBlob: {
      P4 v;
      v.kind = P4::kText;
      v.text = e->text;
      p->emit(e->op == ExprOp::kString ? Op::kString8 : Op::kBlob, int(e->text.size()), target, 0,
              v, 0);
      return;
    }
    case ExprOp::kVariable:
      p->emit(Op::kVariable, int(e->ival), target, 0);
      if (!e->text.empty() && e->text != "?") p->comment(e->text);
      return;
    case ExprOp::kColumn: {
      Source* src = sourceFor(p, e->cursor);
      if (src == nullptr) {
        p->error("no such column: " + e->text);
        return;
      }
      codeColumnRead(p, src, e->column, target);
      return;
    }
    case ExprOp::kStar:
      p->error("near \"*\": syntax error");
      return;
    case ExprOp::kNeg: {
      const Expr* l = e->left.get();
      // Folds the sign into the literal. The range is tested after negation, so -2147483648 still
      // fits a plain kInteger although 2147483648 does not. INT64_MIN is excluded because negating
      // it would overflow; kNegative handles it at run time.
      if (l && l->op == ExprOp::kInteger && l->ival != INT64_MIN) {
        int64_t v = -l->ival;
        if (v >= INT_MIN && v <= INT_MAX) {
          p->emit(Op::kInteger, int(v), target);
        } else {
          P4 x;
          x.kind = P4::kInt64;
          x.i = v;
          p->emit(Op::kInt64, 0, target, 0, x, 0);
        }
        return;
      }
      if (l && l->op == ExprOp::kFloat) {
        P4 x;
        x.kind = P4::kReal;
        x.r = -l->rval;
        p->emit(Op::kReal, 0, target, 0, x, 0);
        return;
      }
      int r = codeExprToReg(p, e->left.get());
      p->emit(Op::kNegative, r, target, 0);
      return;
    }
    case ExprOp::kPlus:
      codeExpr(p, e->left.get(), target);
      return;
    case ExprOp::kNot: {
      int r = codeExprToReg(p, e->left.get());
      p->emit(Op::kNot, r, target, 0);
      return;
    }
    case ExprOp::kBitNot: {
      int r = codeExprToReg(p, e->left.get());
      p->emit(Op::kBitNot, r, target, 0);
      return;
    }
    case ExprOp::kAnd:
    case ExprOp::kOr: {
      // Both operands are evaluated, as the value is needed. Skipping the right one is left to
      // codeJumpIfFalse and codeJumpIfTrue.
      int l = codeExprToReg(p, e->left.get());
      int r = codeExprToReg(p, e->right.get());
      p->emit(e->op == ExprOp::kAnd ? Op::kAnd : Op::kOr, l, r, target);
      return;
    }
    case ExprOp::kEq:
    case ExprOp::kNe:
    case ExprOp::kLt:
    case ExprOp::kLe:
    case ExprOp::kGt:
    case ExprOp::kGe:
    case ExprOp::kIs:
    case ExprOp::kIsNot: {
      if ((e->left && e->left->op == ExprOp::kVector) ||
          (e->right && e->right->op == ExprOp::kVector)) {
        p->error("row value misused");
        return;
      }
      int l = codeExprToReg(p, e->left.get());
      int r = codeExprToReg(p, e->right.get());
      // Stores the outcome in target instead of jumping. With kCmpNullEq, NULL IS NULL gives 1,
      // whereas NULL = NULL gives NULL.
      uint16_t flags = kCmpStoreP2;
      if (e->op == ExprOp::kIs || e->op == ExprOp::kIsNot) flags |= kCmpNullEq;
      emitCompare(p, cmpOp(e->op), l, r, target, compareCollation(p, e->left.get(), e->right.get()),
                  compareAffinity(e->left.get(), e->right.get()), flags);
      return;
    }
    case ExprOp::kAdd:
    case ExprOp::kSub:
    case ExprOp::kMul:
    case ExprOp::kDiv:
    case ExprOp::kMod:
    case ExprOp::kConcat:
    case ExprOp::kBitAnd:
    case ExprOp::kBitOr:
    case ExprOp::kShl:
    case ExprOp::kShr: {
      int l = codeExprToReg(p, e->left.get());
      int r = codeExprToReg(p, e->right.get());
      Op op = Op::kAdd;
      switch (e->op) {
        case ExprOp::kAdd:
          op = Op::kAdd;
          break;
        case ExprOp::kSub:
          op = Op::kSubtract;
          break;
        case ExprOp::kMul:
          op = Op::kMultiply;
          break;
        case ExprOp::kDiv:
          op = Op::kDivide;
          break;
        case ExprOp::kMod:
          op = Op::kRemainder;
          break;
        case ExprOp::kConcat:
          op = Op::kConcat;
          break;
        case ExprOp::kBitAnd:
          op = Op::kBitAnd;
          break;
        case ExprOp::kBitOr:
          op = Op::kBitOr;
          break;
        case ExprOp::kShl:
          op = Op::kShiftLeft;
          break;
        default:
          op = Op::kShiftRight;
          break;
      }
      // The right operand is P1 and the left P2, so a - b is emitted with b first. The order
      // matters for subtraction, division, remainder, concatenation and shifts.
      p->emit(op, r, l, target);
      return;
    }
    case ExprOp::kIsNull:
    case ExprOp::kNotNull: {
      int l = codeExprToReg(p, e->left.get());
      int done = p->newLabel();
      p->emit(Op::kInteger, 1, target);
      p->emit(e->op == ExprOp::kIsNull ? Op::kIsNull : Op::kNotNull, l, done, 0);
      p->emit(Op::kInteger, 0, target);
      p->placeLabel(done);
      return;
    }
    case ExprOp::kLike:
      codeLike(p, e, target);
      return;
    case ExprOp::kBetween: {
      if (e->list.size() != 2) {
        p->error("malformed BETWEEN");
        return;
      }
      Expr* x = e->left.get();
      int xr = codeExprToReg(p, x);
      int a = codeExprToReg(p, e->list[0].get());
      int b = codeExprToReg(p, e->list[1].get());
      // Each bound is compared with its own collation and affinity, and the two results are joined
      // by AND. This keeps NULL right: 5 BETWEEN 7 AND NULL is 0 AND NULL, which is 0 and not
      // NULL.
      int t1 = p->newReg(), t2 = p->newReg();
      emitCompare(p, Op::kGe, xr, a, t1, compareCollation(p, x, e->list[0].get()),
                  compareAffinity(x, e->list[0].get()), kCmpStoreP2);
      emitCompare(p, Op::kLe, xr, b, t2, compareCollation(p, x, e->list[1].get()),
                  compareAffinity(x, e->list[1].get()), kCmpStoreP2);
      p->emit(Op::kAnd, t1, t2, target);
      if (e->notFlag) p->emit(Op::kNot, target, target, 0);
      return;
    }
    case ExprOp::kIn:
      codeInExpr(p, e, target);
      return;
    case ExprOp::kExists:
    case ExprOp::kSubquery:
      codeScalarSubquery(p, e, target);
      return;
    case ExprOp::kCase:
      codeCase(p, e, target);
      return;
    case ExprOp::kCast: {
      codeExpr(p, e->left.get(), target);
      // The cast works in place on target, which codeExpr has just filled with a value of its own,
      // so no shared register is converted.
      p->emit(Op::kCast, target, int(char(affinityOfType(e->text.c_str()))), 0);
      return;
    }
    case ExprOp::kCollate:
      codeExpr(p, e->left.get(), target);
      return;
    case ExprOp::kFunction:
      codeFunction(p, e, target);
      return;
    case ExprOp::kRaise:
      // Trigger programs are never compiled, so a RAISE always stands in an ordinary
      // statement, where RAISE(IGNORE) would end the statement half done as a success.
      p->error("RAISE() may only be used within a trigger-program");
      return;
    case ExprOp::kVector:
      // A row of one value is simply that value in parentheses; longer rows have no single
      // register form.
      if (e->list.size() == 1) {
        codeExpr(p, e->list[0].get(), target);
        return;
      }
      p->error("row value misused");
      return;
  }
}

// Jumps to label when e is false, and also when it is NULL if jumpIfNull is set; otherwise control
// falls through. A null e emits nothing, so a missing condition counts as met.
void codeJumpIfFalse(Parse* p, Expr* e, int label, bool jumpIfNull) {
  if (p->failed() || e == nullptr) return;
  switch (e->op) {
    case ExprOp::kAnd:
      codeJumpIfFalse(p, e->left.get(), label, jumpIfNull);
      codeJumpIfFalse(p, e->right.get(), label, jumpIfNull);
      return;
    case ExprOp::kOr: {
      int skip = p->newLabel();
      // A true left side settles the OR. A NULL left side does so just when NULL must not jump,
      // because the result can then no longer be false. With jumpIfNull set the right side must
      // still be tested: NULL OR 1 is true.
      codeJumpIfTrue(p, e->left.get(), skip, !jumpIfNull);
      codeJumpIfFalse(p, e->right.get(), label, jumpIfNull);
      p->placeLabel(skip);
      return;
    }
    case ExprOp::kNot:
      // NOT NULL is still NULL, so jumpIfNull passes through unchanged while the sense of the jump
      // is reversed.
      codeJumpIfTrue(p, e->left.get(), label, jumpIfNull);
      return;
    case ExprOp::kIsNull:
    case ExprOp::kNotNull: {
      int l = codeExprToReg(p, e->left.get());
      p->emit(e->op == ExprOp::kIsNull ? Op::kNotNull : Op::kIsNull, l, label, 0);
      return;
    }
    case ExprOp::kBetween:
      // Leaves as soon as one bound fails, with no AND to compute. NOT BETWEEN is left to the
      // general path at the end, which computes the value first.
      if (!e->notFlag && e->list.size() == 2) {
        Expr* x = e->left.get();
        int xr = codeExprToReg(p, x);
        int a = codeExprToReg(p, e->list[0].get());
        int b = codeExprToReg(p, e->list[1].get());
        uint16_t f = jumpIfNull ? kCmpJumpIfNull : 0;
        emitCompare(p, Op::kLt, xr, a, label, compareCollation(p, x, e->list[0].get()),
                    compareAffinity(x, e->list[0].get()), f);
        emitCompare(p, Op::kGt, xr, b, label, compareCollation(p, x, e->list[1].get()),
                    compareAffinity(x, e->list[1].get()), f);
        return;
      }
      break;
    default:
      if (isComparison(e->op) && !(e->left && e->left->op == ExprOp::kVector) &&
          !(e->right && e->right->op == ExprOp::kVector)) {
        int l = codeExprToReg(p, e->left.get());
        int r = codeExprToReg(p, e->right.get());
        bool is = e->op == ExprOp::kIs || e->op == ExprOp::kIsNot;
        // IS and IS NOT yield no NULL, so they need kCmpNullEq and not the jump-on-NULL flag. For
        // a < 5 the code is "jump if a >= 5", and a NULL a jumps only when jumpIfNull is set.
        uint16_t f = is ? kCmpNullEq : (jumpIfNull ? kCmpJumpIfNull : 0);
        emitCompare(p, invertCmp(cmpOp(e->op)), l, r, label,
                    compareCollation(p, e->left.get(), e->right.get()),
                    compareAffinity(e->left.get(), e->right.get()), f);
        return;
      }
      break;
  }
  int r = codeExprToReg(p, e);
  // General case: the value is computed and tested, with P3 = 1 making a NULL jump too.
  p->emit(Op::kIfNot, r, label, jumpIfNull ? 1 : 0);
}

// Mirror of codeJumpIfFalse: jumps when e is true, or NULL with jumpIfNull set. The two call each
// other for NOT and for the operator that needs a skip label, here AND.
void codeJumpIfTrue(Parse* p, Expr* e, int label, bool jumpIfNull) {
  if (p->failed() || e == nullptr) return;
  switch (e->op) {
    case ExprOp::kAnd: {
      int skip = p->newLabel();
      // A false left side settles the AND. A NULL one does too unless NULL should jump: then the
      // right side decides, as NULL AND 1 is NULL and must jump, while NULL AND 0 is false and
      // must not.
      codeJumpIfFalse(p, e->left.get(), skip, !jumpIfNull);
      codeJumpIfTrue(p, e->right.get(), label, jumpIfNull);
      p->placeLabel(skip);
      return;
    }
    case ExprOp::kOr:
      codeJumpIfTrue(p, e->left.get(), label, jumpIfNull);
      codeJumpIfTrue(p, e->right.get(), label, jumpIfNull);
      return;
    case ExprOp::kNot:
      codeJumpIfFalse(p, e->left.get(), label, jumpIfNull);
      return;
    case ExprOp::kIsNull:
    case ExprOp::kNotNull: {
      int l = codeExprToReg(p, e->left.get());
      p->emit(e->op == ExprOp::kIsNull ? Op::kIsNull : Op::kNotNull, l, label, 0);
      return;
    }
    default:
      if (isComparison(e->op) && !(e->left && e->left->op == ExprOp::kVector) &&
          !(e->right && e->right->op == ExprOp::kVector)) {
        int l = codeExprToReg(p, e->left.get());
        int r = codeExprToReg(p, e->right.get());
        bool is = e->op == ExprOp::kIs || e->op == ExprOp::kIsNot;
        uint16_t f = is ? kCmpNullEq : (jumpIfNull ? kCmpJumpIfNull : 0);
        // The comparison is used as it is, not inverted, since the jump is taken when it holds.
        emitCompare(p, cmpOp(e->op), l, r, label,
                    compareCollation(p, e->left.get(), e->right.get()),
                    compareAffinity(e->left.get(), e->right.get()), f);
        return;
      }
      break;
  }
  int r = codeExprToReg(p, e);
  p->emit(Op::kIf, r, label, jumpIfNull ? 1 : 0);
}

}  // namespace ostrel
