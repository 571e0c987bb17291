// where.cpp: the planner and the nested loops of a query level. WHERE (and ON) split into
// AND-terms; per FROM item the cheapest access among a full scan, a rowid lookup or range,
// an index equality prefix with an optional range on the next column (possibly covering),
// an IN list on the rowid or an index's first column; the join order from a small cost
// model; each remaining term evaluated in the outermost loop where all its tables are
// available; LEFT JOIN misses as NULL rows.
#include <algorithm>
#include <cmath>

#include "api/connection.h"
#include "sql/codegen_int.h"

namespace ostrel {

namespace {

// Each FROM item takes one bit of a uint64_t mask, at the position of its index, so 64 is the most
// the masks can tell apart.
constexpr int kMaxJoinTables = 64;
// Every order of the tables is priced, and each order plans every table: 5 tables give 120 orders
// and 600 calls of bestPlan. Longer joins keep the order as written.
constexpr size_t kMaxPermutedTables = 5;

// One condition of the AND list. A term is tested by a jump in exactly one place, unless an access
// path enforces it: consumed means the path does so, coded means the jump is already emitted or no
// longer needed.
struct Term {
  Expr* e = nullptr;
  uint64_t mask = 0;      // FROM items it reads
  int onSrc = -1;         // ON term of this LEFT JOIN item (pinned to its loop)
  bool consumed = false;  // fully enforced by the access path
  bool coded = false;
  uint64_t subMask = 0;  // IN (SELECT): FROM items of this level the subquery reads
};

enum class Access {
  kScan,
  kRowidEq,
  kRowidRange,
  kRowidIn,
  kIndex,
  kIndexIn,
  kRegisters,
  kCoroutine,
  kVirtual  // a virtual table's own scan, as its module's xBestIndex chose it
};

// How one loop finds its rows. The Term pointers lead into WhereInfo::terms, so that vector must
// not grow once planning has begun. For rowid and index plans eq and eqValue run in parallel, the
// term and the value sought.
struct Plan {
  Access kind = Access::kScan;
  const Index* index = nullptr;
  bool covering = false;
  int nEq = 0;
  std::vector<Term*> eq;       // per leading index column (or the rowid term)
  std::vector<Expr*> eqValue;  // the side compared with the column
  Term* in = nullptr;          // IN term (rowid or first index column)
  Term* lower = nullptr;
  Term* upper = nullptr;
  Expr* lowerValue = nullptr;
  Expr* upperValue = nullptr;
  bool lowerStrict = false;  // > rather than >=
  bool upperStrict = false;  // < rather than <=
  bool reverse = false;
  bool deliversOrder = false;
  double rows = 1e6;
  // kVirtual: what xFilter receives (eqValue holds the argument expressions in argv order;
  // eq the terms the module enforces itself).
  int idxNum = 0;
  std::string idxStr;
  bool hasIdxStr = false;
};

// One nested loop while it is being coded. whereBegin makes the labels and registers, whereEnd
// closes the loop with them. lCont leads to the step to the next row, lBreak out of the loop, and
// lEmpty is taken when rows run out; it equals lBreak except for a LEFT JOIN, which may still owe
// a NULL row.
struct Level {
  Source* src = nullptr;
  Plan plan;
  int idxCursor = -1;
  int lBody = 0, lCont = 0, lBreak = 0, lEmpty = 0, lAfterMatch = 0;
  int matchReg = 0, nullFlag = 0;
  int inCursor = -1, lInNext = 0, lInLoop = 0;
};

// An index is unique only within one query level, so the pointer is compared too. Otherwise item 0
// of an enclosing query would be taken for item 0 of this one.
bool srcOfLevel(const SelectInfo* info, const Source* s) {
  return s != nullptr && size_t(s->index) < info->srcs.size() && info->srcs[size_t(s->index)] == s;
}

void maskSelect(Parse* p, const Select* s, const SelectInfo* info, uint64_t* m);

// Sets the bit of each FROM item of this level that the expression reads, subqueries included.
// Columns of an enclosing query set no bit: within this level they are fixed, so a term made of
// them and constants has mask 0 and is tested once before the loops.
void maskExpr(Parse* p, const Expr* e, const SelectInfo* info, uint64_t* m) {
  if (e == nullptr) return;
  if (e->op == ExprOp::kColumn) {
    auto& so = cgState(p).sourceOf;
    auto it = so.find(e->cursor);
    if (it != so.end() && srcOfLevel(info, it->second)) *m |= uint64_t(1) << it->second->index;
    return;
  }
  maskExpr(p, e->left.get(), info, m);
  maskExpr(p, e->right.get(), info, m);
  maskExpr(p, e->escape.get(), info, m);
  for (const ExprPtr& x : e->list) maskExpr(p, x.get(), info, m);
  if (e->select) maskSelect(p, e->select.get(), info, m);
}

// Walks all arms of a compound select and all its clauses, because a correlated reference may
// stand in any of them. One that was missed would let the term be tested before the loop it
// depends on has a row.
void maskSelect(Parse* p, const Select* s, const SelectInfo* info, uint64_t* m) {
  for (; s != nullptr; s = s->prior.get()) {
    for (const ResultColumn& rc : s->columns) maskExpr(p, rc.expr.get(), info, m);
    for (const SrcItem& it : s->from) {
      maskExpr(p, it.on.get(), info, m);
      if (it.subquery) maskSelect(p, it.subquery.get(), info, m);
    }
    maskExpr(p, s->where.get(), info, m);
    for (const ExprPtr& g : s->groupBy) maskExpr(p, g.get(), info, m);
    maskExpr(p, s->having.get(), info, m);
    for (const OrderTerm& o : s->orderBy) maskExpr(p, o.expr.get(), info, m);
    maskExpr(p, s->limit.get(), info, m);
    maskExpr(p, s->offset.get(), info, m);
    for (const ExprList& row : s->valuesRows) {
      for (const ExprPtr& v : row) maskExpr(p, v.get(), info, m);
    }
  }
}

// Terms come out left to right: (a AND b) AND c gives a, b, c. An OR is kept whole as one term.
void splitAnd(Expr* e, std::vector<Expr*>* out) {
  if (e == nullptr) return;
  if (e->op == ExprOp::kAnd) {
    splitAnd(e->left.get(), out);
    splitAnd(e->right.get(), out);
    return;
  }
  out->push_back(e);
}

bool isNumericAff(Affinity a) {
  return a == Affinity::kInteger || a == Affinity::kReal || a == Affinity::kNumeric;
}

std::string collName(const std::string& c) {
  return c.empty() ? "BINARY" : c;
}

// Can a comparison of column expression col (of src) with other use an index on the
// column (stored values compare as the comparison does)?
bool indexCompatible(Parse* p, const Expr* col, const Expr* other, const std::string& idxColl) {
  // The index is sorted as the column is stored, so the comparison must use that same order. With
  // a TEXT column compared as numbers the index has '10' before '9' while the comparison has 9
  // before 10, and a seek would miss rows; such a pair is turned down. The collations must agree
  // for the same reason.
  Affinity ca = exprAffinity(col);
  Affinity cmp = compareAffinity(col, other);
  bool ok = false;
  if (isNumericAff(ca)) {
    ok = cmp == Affinity::kNumeric;
  } else if (ca == Affinity::kText) {
    ok = cmp == Affinity::kText || cmp == Affinity::kBlob;
  } else {
    ok = cmp == Affinity::kBlob;
  }
  if (!ok) return false;
  if (col->column < 0) return true;  // rowid: integers only
  const Collation* c = compareCollation(p, col, other);
  std::string name = c ? c->name : "BINARY";
  return nameEqi(name, collName(idxColl));
}

// A term "column op value" on src's column (or rowid when column == -1) with value
// available from `avail`. Returns the normalised operator (column on the left).
bool termOnColumn(Parse* p, const Term& t, const Source* src, uint64_t avail, ExprOp* op,
                  Expr** colSide, Expr** value) {
  Expr* e = t.e;
  ExprOp o = e->op;
  if (o != ExprOp::kEq && o != ExprOp::kLt && o != ExprOp::kLe && o != ExprOp::kGt &&
      o != ExprOp::kGe)
    return false;
  Expr* l = e->left.get();
  Expr* r = e->right.get();
  // Bits of src itself are set aside before the check against avail. With src at index 1 and avail
  // 0b001, a term of mask 0b011 passes, while 0b110 is refused because item 2 has no row yet.
  uint64_t self = uint64_t(1) << src->index;
  auto isCol = [&](Expr* x) {
    return x && x->op == ExprOp::kColumn && x->cursor == src->cursor && x->depth == 0;
  };
  // Swapping the sides turns the operator round, so 5 < a is reported as a > 5. Equality stays as
  // it is.
  auto flip = [](ExprOp x) {
    switch (x) {
      case ExprOp::kLt:
        return ExprOp::kGt;
      case ExprOp::kLe:
        return ExprOp::kGe;
      case ExprOp::kGt:
        return ExprOp::kLt;
      case ExprOp::kGe:
        return ExprOp::kLe;
      default:
        return x;
    }
  };
  // The value side must be computable before the loop over src.
  if (((t.mask & ~self) & ~avail) != 0) return false;
  if (isCol(l)) {
    *colSide = l;
    *value = r;
    *op = o;
  } else if (isCol(r)) {
    *colSide = r;
    *value = l;
    *op = flip(o);
  } else {
    return false;
  }
  // A value side that reads src itself (a = a + 1) or runs a subquery cannot drive a seek.
  std::vector<const Expr*> stack{*value};
  // The left side is tried first, so for a = b with both columns in src the column is a and the
  // value b. This walk then refuses it, since b changes with each row of the very loop being
  // sought.
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    if (x == nullptr) continue;
    if (x->op == ExprOp::kColumn && x->cursor == src->cursor) return false;
    if (x->select) return false;
    stack.push_back(x->left.get());
    stack.push_back(x->right.get());
    stack.push_back(x->escape.get());
    for (const ExprPtr& y : x->list) stack.push_back(y.get());
  }
  (void)p;
  return true;
}

// The rowid goes by two names: a negative column number, or the table's own column at iPKey.
bool isRowidColumn(const Source* src, const Expr* col) {
  return col->column < 0 || (src->isRealTable() && col->column == src->table->iPKey);
}

// A LEFT JOIN item may seek only with its own ON terms. If a WHERE term narrowed the seek, a row
// that matches ON but fails WHERE would look like a miss and yield a false NULL row. Other items
// ignore the ON terms of LEFT JOINs, which decide a match and do not filter rows.
bool usableTerm(const Term& t, const Source* src) {
  if (src->leftJoin) return t.onSrc == src->index;
  return t.onSrc < 0;
}

const SelectInfo* subqueryInfo(Parse* p, const Expr* e) {
  if (e->select == nullptr) return nullptr;
  auto& m = cgState(p).infoOf;
  auto it = m.find(e->select.get());
  return it == m.end() ? nullptr : it->second;
}

// Can the set of "col IN (SELECT ...)" be built before the loop over src and drive seeks?
// A single simple SELECT of one column, reading nothing of src or of later loops.
bool inSubqueryUsable(Parse* p, const Term& t, const Source* src, uint64_t avail) {
  const Expr* e = t.e;
  const SelectInfo* si = subqueryInfo(p, e);
  if (si == nullptr || si->sel == nullptr || si->sel->prior != nullptr || si->nCol != 1 ||
      si->affs.size() != 1)
    return false;
  // With avail 0b001 a subquery that reads item 0 is accepted, since the outer loop already has
  // its row. One that reads src or an item placed later is refused.
  uint64_t self = uint64_t(1) << src->index;
  return (t.subMask & self) == 0 && (t.subMask & ~avail) == 0;
}

// Does "col IN (SELECT ...)" compare as a lookup of the subquery's values in an index on col
// with collation idxColl would? The subquery's values take col's affinity only when the IN
// would convert them that way and leave col's values alone.
bool inSubqueryIndexCompatible(Parse* p, const Expr* e, const std::string& idxColl) {
  // Call it only after inSubqueryUsable has agreed: that check guarantees the subquery's info
  // exists and has exactly one affinity, both used here without a test.
  const SelectInfo* si = subqueryInfo(p, e);
  const Expr* l = e->left.get();
  Affinity la = exprAffinity(l);
  Affinity ra = si->affs[0];
  bool ok = isNumericAff(la) || (la == Affinity::kText && !isNumericAff(ra)) ||
            (la == Affinity::kBlob && ra == Affinity::kBlob);
  if (!ok) return false;
  const Expr* rhs = si->sel->columns.empty() ? nullptr : si->sel->columns[0].expr.get();
  const Collation* c = rhs ? compareCollation(p, l, rhs) : exprCollation(p, l);
  std::string name = c ? c->name : "BINARY";
  return nameEqi(name, collName(idxColl));
}

// Columns of src the query reads, all in index ix?
bool indexCovers(const Source* src, const Index* ix) {
  // A partial index lacks some rows, so it is never taken as covering. The iPKey column is passed
  // over in the loop because it is the rowid; the caller checks src->rowidUsed separately before
  // it leaves the table unopened.
  if (ix->partialWhere) return false;
  for (size_t c = 0; c < src->colUsed.size(); c++) {
    if (!src->colUsed[c]) continue;
    if (int(c) == src->table->iPKey) continue;
    if (std::find(ix->columns.begin(), ix->columns.end(), int(c)) == ix->columns.end()) {
      return false;
    }
  }
  return true;
}

// The index's own collation wins, then the one the column was declared with. An empty result
// stands for BINARY, as collName reads it.
std::string indexCollation(const Index* ix, size_t k, const Table* t) {
  if (k < ix->collations.size() && !ix->collations[k].empty()) return ix->collations[k];
  int col = ix->columns[k];
  if (col >= 0 && size_t(col) < t->columns.size()) return t->columns[size_t(col)].collation;
  return "";
}

// Does scanning with plan deliver the ORDER BY terms (all of them on src)?
bool planDelivers(Parse* p, const Source* src, const Plan& plan, std::vector<OrderTerm>* ob,
                  bool* reverse) {
  if (ob == nullptr || ob->empty()) return false;
  bool anyDesc = false;
  for (OrderTerm& t : *ob) {
    // An explicit NULLS placement is accepted only where the scan direction gives it anyway: NULLs
    // come first going up and last going down. Anything else needs a sort.
    if (t.nulls != 0) {
      bool natural = (t.nulls == 1 && !t.desc) || (t.nulls == 2 && t.desc);
      if (!natural) return false;
    }
    if (t.desc) anyDesc = true;
  }
  // Mixed directions: only an index whose columns match them can give that order.
  *reverse = anyDesc;
  // Finds the column of src behind an ORDER BY term. The collation is taken before COLLATE
  // wrappers are stripped, so that index plans can compare it; an expression or another table's
  // column ends the attempt.
  auto termCol = [&](const OrderTerm& t, int* col, std::string* coll) -> bool {
    const Expr* x = t.expr.get();
    bool ex = false;
    std::string c = exprCollationName(x, &ex);
    while (x && x->op == ExprOp::kCollate) x = x->left.get();
    if (x == nullptr || x->op != ExprOp::kColumn || x->cursor != src->cursor) return false;
    *col = x->column;
    *coll = c;
    return true;
  };
  // The tree is ordered by rowid, so one term on the rowid is served, backward too when it is a
  // table scan. A coroutine hands out its rows once, in one direction, so DESC is refused for it.
  if (plan.kind == Access::kScan || plan.kind == Access::kCoroutine) {
    // Rows come in rowid order.
    if (ob->size() != 1) return false;
    int col;
    std::string coll;
    if (!termCol((*ob)[0], &col, &coll)) return false;
    if (!(col < 0 || (src->isRealTable() && col == src->table->iPKey))) return false;
    if (plan.kind == Access::kCoroutine && *reverse) return false;
    return true;
  }
  if (plan.kind == Access::kRowidEq) {
    // At most one row: any order of its own columns holds.
    for (const OrderTerm& t : *ob) {
      int col;
      std::string coll;
      if (!termCol(t, &col, &coll)) return false;
    }
    *reverse = false;
    return true;
  }
  if (plan.kind == Access::kRowidRange) {
    // A forward range over the table tree gives rowid order.
    if (ob->size() != 1 || *reverse) return false;
    int col;
    std::string coll;
    if (!termCol((*ob)[0], &col, &coll)) return false;
    return col < 0 || (src->isRealTable() && col == src->table->iPKey);
  }
  if (plan.kind != Access::kIndex || plan.index == nullptr) return false;
  const Index* ix = plan.index;
  // Matching starts after the columns fixed by equality. For an index on (a, b, c) with a = 1,
  // ORDER BY b, c moves k from 1 to 3 and is delivered. ORDER BY c alone finds b at position 1 and
  // fails, as rows are sorted by b first.
  size_t k = size_t(plan.nEq);
  bool allFixed = true;  // every term names a column pinned by an equality of the seek
  bool dirKnown = false, backward = false;
  for (const OrderTerm& t : *ob) {
    int col;
    std::string coll;
    if (!termCol(t, &col, &coll)) return false;
    bool fixed = false;
    for (size_t j = 0; j < size_t(plan.nEq) && j < ix->columns.size(); j++) {
      // Equal under the index's collation means equal under the ORDER BY's only when the two
      // collations are the same.
      if (ix->columns[j] == col &&
          nameEqi(collName(coll), collName(indexCollation(ix, j, src->table))))
        fixed = true;
    }
    if (fixed) continue;
    allFixed = false;
    if (k >= ix->columns.size()) return false;
    if (ix->columns[k] != col) return false;
    // A DESC index column read forward gives descending order: each term's direction
    // relative to its column's decides the scan direction, the same for all.
    bool ixDesc = k < ix->desc.size() && ix->desc[k];
    // For an index on (a, b DESC), ORDER BY a DESC, b gives true for both terms, so a backward
    // scan serves it. ORDER BY a, b gives false and then true, and no single direction does.
    bool b = t.desc != ixDesc;
    if (dirKnown && b != backward) return false;
    dirKnown = true;
    backward = b;
    if (!nameEqi(collName(coll), collName(indexCollation(ix, k, src->table)))) return false;
    k++;
  }
  if (allFixed) {
    *reverse = false;
    return true;
  }
  *reverse = backward;
  // Seeks place the cursor at the low end of their range and the end test expects rising keys, so
  // reading backward is left to scans of the whole index.
  if (*reverse && (plan.nEq > 0 || plan.lower || plan.upper)) return false;
  (void)p;
  return true;
}

// A source whose row already sits in registers counts as one row. A real table has at least 1, so
// later products do not drop to zero, and for anything else 1000 is assumed.
double baseRows(const Source* s) {
  if (s->baseReg > 0 && !s->viaCoroutine && s->sub == nullptr) return 1;
  if (s->isRealTable()) return double(std::max<int64_t>(1, s->table->estRows));
  return 1000;
}

bool isVirtualSource(const Source* s) {
  return s->sub == nullptr && s->synth == nullptr && s->table != nullptr && s->table->isVirtual;
}

// Asks the virtual table's module how it would run the loop with the terms usable now.
Plan virtualPlan(Parse* p, std::vector<Term>& terms, const Source* src, uint64_t avail,
                 std::vector<OrderTerm>* orderBy, bool first) {
  // Must run after the table has been connected. The comparisons usable at this loop position go
  // to xBestIndex, and its answer becomes the arguments for the filter call. After an error the
  // returned plan is unfinished; whereBegin stops on p->failed() before it codes a loop.
  Plan plan;
  plan.kind = Access::kVirtual;
  ostrel3_vtab* vtab = src->table->vtab;
  if (vtab == nullptr || vtab->pModule == nullptr || vtab->pModule->xBestIndex == nullptr) {
    p->error("virtual table " + src->table->name + " is not connected");
    return plan;
  }
  struct Usable {
    Term* term;
    Expr* value;
  };
  std::vector<Usable> usable;
  std::vector<ostrel3_index_info::ostrel3_index_constraint> cons;
  for (Term& t : terms) {
    if (t.coded || !usableTerm(t, src)) continue;
    ExprOp op;
    Expr* col = nullptr;
    Expr* value = nullptr;
    // Terms whose value is not available yet are left out altogether, so each constraint the
    // module sees is marked usable.
    if (!termOnColumn(p, t, src, avail, &op, &col, &value)) continue;
    ostrel3_index_info::ostrel3_index_constraint c{};
    c.iColumn = col->column < 0 ? -1 : col->column;
    switch (op) {
      case ExprOp::kEq: c.op = OSTREL_INDEX_CONSTRAINT_EQ; break;
      case ExprOp::kGt: c.op = OSTREL_INDEX_CONSTRAINT_GT; break;
      case ExprOp::kGe: c.op = OSTREL_INDEX_CONSTRAINT_GE; break;
      case ExprOp::kLt: c.op = OSTREL_INDEX_CONSTRAINT_LT; break;
      case ExprOp::kLe: c.op = OSTREL_INDEX_CONSTRAINT_LE; break;
      default: continue;
    }
    c.usable = 1;
    // cons and usable grow together: constraint i always belongs to usable[i], which is how the
    // module's answers are led back to terms below.
    c.iTermOffset = int(cons.size());
    cons.push_back(c);
    usable.push_back({&t, value});
  }
  std::vector<ostrel3_index_info::ostrel3_index_orderby> obs;
  // The order is offered for the outermost loop only, and whole or not at all. One term that is no
  // plain column of this table, or has a NULLS clause, clears the list, because a module sorting
  // by part of it would not save the sort.
  if (first && orderBy) {
    for (OrderTerm& o : *orderBy) {
      Expr* e = o.expr.get();
      if (e == nullptr || e->op != ExprOp::kColumn || e->cursor != src->cursor || o.nulls != 0) {
        obs.clear();
        break;
      }
      obs.push_back({e->column < 0 ? -1 : e->column, (unsigned char)(o.desc ? 1 : 0)});
    }
  }
  std::vector<ostrel3_index_info::ostrel3_index_constraint_usage> use(cons.size());
  ostrel3_index_info info{};
  info.nConstraint = int(cons.size());
  info.aConstraint = cons.empty() ? nullptr : cons.data();
  info.nOrderBy = int(obs.size());
  info.aOrderBy = obs.empty() ? nullptr : obs.data();
  info.aConstraintUsage = use.empty() ? nullptr : use.data();
  info.estimatedCost = 1e6;
  info.estimatedRows = 25;
  int rc = vtab->pModule->xBestIndex(vtab, &info);
  // The string is copied before it is freed; the plan outlives this call and needs it again when
  // the loop is coded.
  std::string idxStr = info.idxStr ? info.idxStr : "";
  plan.hasIdxStr = info.idxStr != nullptr;
  if (info.needToFreeIdxStr) ostrel3_free(info.idxStr);
  if (rc != OSTREL_RC_OK) {
    p->error(Status(rc, vtab->zErrMsg ? vtab->zErrMsg : "xBestIndex failed"));
    return plan;
  }
  plan.idxNum = info.idxNum;
  plan.idxStr = idxStr;
  std::vector<Expr*> args(cons.size(), nullptr);
  size_t nArg = 0;
  for (size_t i = 0; i < cons.size(); i++) {
    // argvIndex counts from 1, and 0 or less means the value is not wanted. If two constraints
    // answer 2 and 1, the second one's value becomes argument 0 and the first one's argument 1. A
    // number beyond the constraint count, or one used twice, is an error.
    int k = use[i].argvIndex;
    if (k <= 0) continue;
    if (size_t(k) > cons.size() || args[size_t(k - 1)] != nullptr) {
      p->error("xBestIndex malfunction");
      return plan;
    }
    args[size_t(k - 1)] = usable[i].value;
    nArg = std::max(nArg, size_t(k));
    // Just the terms marked omit count as enforced by the module. The others are still tested on
    // each row, even when their value was passed as an argument.
    if (use[i].omit) plan.eq.push_back(usable[i].term);
  }
  // The arguments must have no gap. A single answer of 2 leaves argument 0 empty and is refused
  // here.
  for (size_t i = 0; i < nArg; i++) {
    if (args[i] == nullptr) {
      p->error("xBestIndex malfunction");
      return plan;
    }
    plan.eqValue.push_back(args[i]);
  }
  plan.deliversOrder = info.orderByConsumed != 0 && !obs.empty();
  // Without a row estimate the cost stands in for it. A value that is not finite becomes 1e6 and
  // less than 1 becomes 1, so the join cost stays comparable.
  double rows = info.estimatedRows > 0 ? double(info.estimatedRows) : info.estimatedCost;
  plan.rows = std::max(1.0, std::isfinite(rows) ? rows : 1e6);
  return plan;
}

// Picks the cheapest access for src, given the FROM items in avail that already have a row. For
// real tables the rowid is tried first, then each index, and a full scan remains if nothing beats
// it. No term is marked here, so whereBegin can call it for many trial orders; consumeTerms does
// the marking once the order is final.
Plan bestPlan(Parse* p, std::vector<Term>& terms, const Source* src, uint64_t avail,
              std::vector<OrderTerm>* orderBy, bool first) {
  if (isVirtualSource(src)) return virtualPlan(p, terms, src, avail, orderBy, first);
  Plan best;
  best.rows = baseRows(src);
  if (src->baseReg > 0 && src->sub == nullptr) {
    best.kind = Access::kRegisters;
    return best;
  }
  // A subquery has no index to choose from and stays a plain scan. whereBegin changes it to a
  // coroutine later when it is the outermost loop.
  if (!src->isRealTable()) return best;
  double base = best.rows;
  const Table* t = src->table;

  // Rowid equality and ranges.
  if (!t->withoutRowid) {
    for (Term& term : terms) {
      if (term.coded || !usableTerm(term, src)) continue;
      ExprOp op;
      Expr *col, *val;
      if (!termOnColumn(p, term, src, avail, &op, &col, &val)) continue;
      if (!isRowidColumn(src, col)) continue;
      if (!indexCompatible(p, col, val, "")) continue;
      if (op == ExprOp::kEq) {
        // The first rowid equality wins and replaces any range found before it, as it gives at
        // most one row. Further terms on the rowid are not consumed and stay filters.
        if (best.kind != Access::kRowidEq) {
          best = Plan();
          best.kind = Access::kRowidEq;
          best.eq = {&term};
          best.eqValue = {val};
          best.rows = 1;
        }
      } else if (best.kind != Access::kRowidEq) {
        if (best.kind != Access::kRowidRange) {
          best = Plan();
          best.kind = Access::kRowidRange;
          best.rows = base;
        }
        // The first bound on each side is kept and each cuts the estimate to a quarter: from 1000
        // rows, one bound leaves 250 and both leave 62.5. A second lower bound stays an ordinary
        // filter.
        if ((op == ExprOp::kGt || op == ExprOp::kGe) && best.lower == nullptr) {
          best.lower = &term;
          best.lowerValue = val;
          best.lowerStrict = op == ExprOp::kGt;
          best.rows /= 4;
        } else if ((op == ExprOp::kLt || op == ExprOp::kLe) && best.upper == nullptr) {
          best.upper = &term;
          best.upperValue = val;
          best.upperStrict = op == ExprOp::kLt;
          best.rows /= 4;
        }
      }
    }
    if (best.kind != Access::kRowidEq) {
      // rowid IN (...)
      for (Term& term : terms) {
        if (term.coded || !usableTerm(term, src)) continue;
        Expr* e = term.e;
        if (e->op != ExprOp::kIn || e->notFlag) continue;
        if (e->select && !inSubqueryUsable(p, term, src, avail)) continue;
        Expr* l = e->left.get();
        if (!l || l->op != ExprOp::kColumn || l->cursor != src->cursor || !isRowidColumn(src, l))
          continue;
        if ((term.mask & ~(uint64_t(1) << src->index) & ~avail) != 0) continue;
        // A term that reads src together with another FROM item is refused, even if that item
        // already has its row.
        if (term.mask & (uint64_t(1) << src->index) && term.mask != (uint64_t(1) << src->index))
          continue;
        bool allConst = true;
        for (ExprPtr& x : e->list) allConst = allConst && exprIsConstant(x.get());
        if (!allConst) continue;
        // A subquery's size is unknown: taken as a handful of rows.
        double rows = e->select ? 10.0 : double(e->list.size());
        // Replaces a range or scan only when the list is shorter than their estimate: 3 values
        // beat a range taken as 250 rows. The dropped range terms were not consumed, so they are
        // still tested as filters.
        if (rows < best.rows) {
          best = Plan();
          best.kind = Access::kRowidIn;
          best.in = &term;
          best.rows = rows;
        }
      }
    }
  }

  // Indexes.
  for (const Index* ix : t->indexes) {
    if (src->notIndexed) break;
    // With INDEXED BY the other indexes are not considered at all.
    if (!src->indexedBy.empty() && !nameEqi(ix->name, src->indexedBy)) continue;
    if (ix->partialWhere) continue;
    Plan cand;
    cand.kind = Access::kIndex;
    cand.index = ix;
    // Goes along the index columns from the left. Each column with an equality lengthens the
    // prefix; the first without one may add a range and ends the walk. With an index on (a, b, c),
    // a = 1 AND b > 2 AND c = 3 uses a and b, and c = 3 stays a filter, since within the range
    // rows are not sorted by c alone.
    for (size_t k = 0; k < ix->columns.size(); k++) {
      std::string coll = indexCollation(ix, k, t);
      Term* eqTerm = nullptr;
      Expr* eqVal = nullptr;
      Term *lo = nullptr, *hi = nullptr;
      Expr *loV = nullptr, *hiV = nullptr;
      bool loS = false, hiS = false;
      for (Term& term : terms) {
        if (term.coded || !usableTerm(term, src)) continue;
        ExprOp op;
        Expr *col, *val;
        if (!termOnColumn(p, term, src, avail, &op, &col, &val)) continue;
        if (col->column != ix->columns[k] || col->column < 0) continue;
        if (!indexCompatible(p, col, val, coll)) continue;
        if (op == ExprOp::kEq) {
          if (!eqTerm) {
            eqTerm = &term;
            eqVal = val;
          }
        } else if (op == ExprOp::kGt || op == ExprOp::kGe) {
          if (!lo) {
            lo = &term;
            loV = val;
            loS = op == ExprOp::kGt;
          }
        } else if (!hi) {
          hi = &term;
          hiV = val;
          hiS = op == ExprOp::kLt;
        }
      }
      if (eqTerm) {
        cand.eq.push_back(eqTerm);
        cand.eqValue.push_back(eqVal);
        cand.nEq++;
        continue;
      }
      bool descCol = k < ix->desc.size() && ix->desc[k];
      // In a DESC column the keys fall, so a lower bound would have to end the loop rather than
      // start it. The seek code assumes rising keys, therefore such a range is left to the
      // filters.
      if ((lo || hi) && !descCol) {
        cand.lower = lo;
        cand.lowerValue = loV;
        cand.lowerStrict = loS;
        cand.upper = hi;
        cand.upperValue = hiV;
        cand.upperStrict = hiS;
      }
      break;
    }
    // IN on the first column when nothing better constrains it.
    if (cand.nEq == 0 && !cand.lower && !cand.upper && !ix->columns.empty()) {
      for (Term& term : terms) {
        if (term.coded || !usableTerm(term, src)) continue;
        Expr* e = term.e;
        if (e->op != ExprOp::kIn || e->notFlag) continue;
        if (e->select && !inSubqueryUsable(p, term, src, avail)) continue;
        Expr* l = e->left.get();
        if (!l || l->op != ExprOp::kColumn || l->cursor != src->cursor ||
            l->column != ix->columns[0] || l->depth != 0)
          continue;
        if (e->select) {
          if (!inSubqueryIndexCompatible(p, e, indexCollation(ix, 0, t))) continue;
          cand.kind = Access::kIndexIn;
          cand.in = &term;
          break;
        }
        if (term.mask != (uint64_t(1) << src->index)) continue;
        bool ok = true;
        // Each value must be a constant that compares as the index sorts. One unfit value rules
        // out the whole list for this index, since a seek for it could miss rows.
        for (ExprPtr& x : e->list) {
          ok = ok && exprIsConstant(x.get()) &&
               indexCompatible(p, l, x.get(), indexCollation(ix, 0, t));
        }
        if (!ok || e->list.empty()) continue;
        cand.kind = Access::kIndexIn;
        cand.in = &term;
        break;
      }
    }
    double rows;
    if (cand.kind == Access::kIndexIn) {
      // stats[1] is used as the rows per value of the first column. Without it a unique index is
      // taken as 1 and another as 10, so a list of 3 values on a plain index counts as 30 rows.
      double per = ix->stats.size() > 1 ? double(ix->stats[1]) : (ix->unique ? 1.0 : 10.0);
      rows = per * (cand.in->e->select ? 10.0 : double(cand.in->e->list.size()));
    } else if (cand.nEq > 0) {
      if (ix->unique && size_t(cand.nEq) == ix->columns.size()) {
        rows = 1;
      } else if (ix->stats.size() > size_t(cand.nEq)) {
        rows = double(std::max<int64_t>(1, ix->stats[size_t(cand.nEq)]));
      } else {
        // Without statistics the guess halves with each further equality: 10, 5, 2.5, 1.25 and
        // from the fifth on 1.
        rows = std::max(1.0, 10.0 / std::pow(2.0, cand.nEq - 1));
      }
      if (cand.lower) rows = std::max(1.0, rows / 2);
      if (cand.upper) rows = std::max(1.0, rows / 2);
    } else if (cand.lower || cand.upper) {
      rows = base;
      if (cand.lower) rows /= 4;
      if (cand.upper) rows /= 4;
    } else {
      rows = base;
    }
    cand.rows = rows;
    cand.covering = indexCovers(src, ix) && !src->rowidUsed;
    if (cand.nEq == 0 && !cand.lower && !cand.upper && cand.kind == Access::kIndex) {
      // A whole-index scan pays only when it delivers the ORDER BY (or is asked for).
      bool rev = false;
      bool delivers = first && planDelivers(p, src, cand, orderBy, &rev);
      bool forced = !src->indexedBy.empty();
      // Reading a whole index replaces a full scan only, so a rowid plan or an index seek found
      // earlier is kept.
      if (!delivers && !forced) continue;
      if (best.kind != Access::kScan) continue;
      cand.reverse = rev;
      cand.deliversOrder = delivers;
      best = cand;
      continue;
    }
    // Lookups through a non-covering index cost a table seek per row.
    double cost = cand.rows * (cand.covering ? 1.0 : 1.5);
    double bestCost = best.rows * ((best.kind == Access::kIndex && !best.covering) ? 1.5 : 1.0);
    if (best.kind == Access::kRowidEq) continue;
    if (!ix->stats.empty() && best.kind == Access::kScan) {
      // Measured: a seek per row descends the table's tree, while a scan reads the rows in
      // order, so an index that keeps a large share of the rows loses to the scan.
      double seek = cand.covering ? 1.0 : 1.0 + std::log2(base + 1) / 4;
      if (cand.rows * seek < base) best = cand;
      continue;
    }
    // Between equally cheap seeks, one that also delivers the ORDER BY saves the sort.
    bool candRev = false;
    bool candDelivers = first && orderBy && planDelivers(p, src, cand, orderBy, &candRev);
    // A real tie is broken by the ORDER BY. Against a full scan an index also wins when it merely
    // keeps fewer rows than the table has.
    if (cost < bestCost || (best.kind == Access::kScan && cand.rows < base) ||
        (cost == bestCost && candDelivers && !best.deliversOrder)) {
      best = cand;
      if (candDelivers) {
        best.deliversOrder = true;
        best.reverse = candRev;
      }
    }
  }
  // Plans chosen without the order check, such as scans, rowid lookups and indexes judged by
  // statistics, get it here.
  if (first && orderBy && !best.deliversOrder) {
    bool rev = false;
    if (planDelivers(p, src, best, orderBy, &rev)) {
      best.deliversOrder = true;
      best.reverse = rev;
    }
  }
  return best;
}

// Consumes the terms the plan enforces exactly.
void consumeTerms(Plan& plan) {
  // Marks what need not be tested again per row. For a virtual table eq holds just the terms its
  // module promised to enforce.
  for (Term* t : plan.eq) t->consumed = true;
  if (plan.kind == Access::kIndex) {
    if (plan.lower) plan.lower->consumed = true;
    if (plan.upper) plan.upper->consumed = true;
  } else if (plan.kind == Access::kRowidRange) {
    // The upper bound ends the loop; the lower bound stays a filter (a seek key that is
    // no integer falls back to a scan from the start).
    if (plan.upper) plan.upper->consumed = true;
  }
  if (plan.in) plan.in->consumed = true;
}

// The text shows the shape of the access and not its exact operators: a = 1 AND b >= 2 on index ix
// of t gives "SEARCH t USING INDEX ix (a=? AND b>?)".
std::string planDetail(const Source* src, const Plan& plan) {
  std::string name = src->planName.empty() ? src->name : src->planName;
  const Table* t = src->table;
  switch (plan.kind) {
    case Access::kVirtual:
      return "SCAN " + name + " VIRTUAL TABLE INDEX " + std::to_string(plan.idxNum) + ":" +
             plan.idxStr;
    case Access::kRowidEq:
      return "SEARCH " + name + " USING INTEGER PRIMARY KEY (rowid=?)";
    case Access::kRowidIn:
      return "SEARCH " + name + " USING INTEGER PRIMARY KEY (rowid=?)";
    case Access::kRowidRange: {
      std::string d = "SEARCH " + name + " USING INTEGER PRIMARY KEY (";
      if (plan.lower) d += "rowid>?";
      if (plan.lower && plan.upper) d += " AND ";
      if (plan.upper) d += "rowid<?";
      return d + ")";
    }
    case Access::kIndex:
    case Access::kIndexIn: {
      const Index* ix = plan.index;
      std::string how = plan.covering ? "COVERING INDEX " : "INDEX ";
      if (plan.kind == Access::kIndex && plan.nEq == 0 && !plan.lower && !plan.upper) {
        return "SCAN " + name + " USING " + how + ix->name;
      }
      std::string d = "SEARCH " + name + " USING " + how + ix->name + " (";
      int n = plan.kind == Access::kIndexIn ? 1 : plan.nEq;
      for (int k = 0; k < n; k++) {
        if (k) d += " AND ";
        d += t->columns[size_t(ix->columns[size_t(k)])].name + "=?";
      }
      if (plan.lower || plan.upper) {
        std::string c = t->columns[size_t(ix->columns[size_t(n)])].name;
        if (plan.lower) d += std::string(n ? " AND " : "") + c + ">?";
        if (plan.upper) d += std::string(n || plan.lower ? " AND " : "") + c + "<?";
      }
      return d + ")";
    }
    default:
      return "SCAN " + name;
  }
}

// One character for each key column; a null ix means the rowid. Integer and real both become
// numeric. When every column is BLOB nothing would be converted, so the empty string tells
// emitAffinity to emit no instruction.
std::string affinityString(const Table* t, const Index* ix, int n) {
  std::string s;
  bool any = false;
  for (int k = 0; k < n; k++) {
    int col = ix ? ix->columns[size_t(k)] : -1;
    Affinity a = col >= 0 ? t->columns[size_t(col)].affinity : Affinity::kInteger;
    if (isNumericAff(a)) a = Affinity::kNumeric;
    if (a != Affinity::kBlob) any = true;
    s.push_back(char(a));
  }
  return any ? s : "";
}

void emitAffinity(Parse* p, int reg, const std::string& aff) {
  if (aff.empty()) return;
  P4 a;
  a.kind = P4::kText;
  a.text = aff;
  p->emit(Op::kAffinity, reg, int(aff.size()), 0, a, 0);
}

P4 keyInfoP4(const Index* ix) {
  P4 k;
  k.kind = P4::kKeyInfo;
  k.keyInfo = ix->keyInfo;
  if (!k.keyInfo) {
    // An index without key information gets a plain one: its columns plus one more field, and no
    // collations.
    auto ki = std::make_shared<KeyInfo>();
    ki->nField = int(ix->columns.size()) + 1;
    k.keyInfo = ki;
  }
  return k;
}

}  // namespace

// What whereBegin leaves for whereEnd. The levels stand in loop order, outermost first, and their
// plans point into terms, so both must stay in place until the loops are closed.
struct WhereInfo {
  SelectInfo* info = nullptr;
  std::vector<Term> terms;
  std::vector<Level> levels;
  int lBreak = 0;
  bool orderDelivered = false;
};

bool hasSubquery(const Expr* e) {
  if (e == nullptr) return false;
  if (e->select) return true;
  if (hasSubquery(e->left.get()) || hasSubquery(e->right.get()) || hasSubquery(e->escape.get()))
    return true;
  for (const ExprPtr& x : e->list) {
    if (hasSubquery(x.get())) return true;
  }
  return false;
}

// In a filter only truth matters, so "x BETWEEN lo AND hi" on a column may stand as the two
// comparisons "x >= lo" and "x <= hi", which can then bound a rowid or index range.
void addTerm(Parse* p, WhereInfo* w, Expr* e, int onSrc) {
  if (e->op == ExprOp::kBetween && !e->notFlag && e->list.size() == 2 && e->left &&
      e->left->op == ExprOp::kColumn && !hasSubquery(e->list[0].get()) &&
      !hasSubquery(e->list[1].get())) {
    // a BETWEEN 3 AND 7 becomes a >= 3 and a <= 7. The tested side must be a plain column and the
    // bounds free of subqueries, because the expressions are copied and coded as separate terms.
    for (int k = 0; k < 2; k++) {
      auto c = std::make_unique<Expr>();
      c->op = k == 0 ? ExprOp::kGe : ExprOp::kLe;
      c->left = cloneExpr(e->left.get());
      c->right = cloneExpr(e->list[size_t(k)].get());
      c->pos = e->pos;
      c->height = e->height;
      Term t;
      // The raw pointer stays good after the move below, since moving a unique_ptr does not move
      // the expression it owns.
      t.e = c.get();
      t.onSrc = onSrc;
      // Kept with the statement: constants among the bounds are coded at its end.
      cgState(p).ownedExprs.push_back(std::move(c));
      w->terms.push_back(t);
    }
    return;
  }
  Term t;
  t.e = e;
  t.onSrc = onSrc;
  w->terms.push_back(t);
}

void WhereInfoDeleter::operator()(WhereInfo* w) const {
  delete w;
}

int whereContinueLabel(WhereInfo* w) {
  // The innermost loop's continue label is where a rejected row goes on. A query without FROM has
  // no loop, so skipping its one row means leaving.
  return w->levels.empty() ? w->lBreak : w->levels.back().lCont;
}
int whereBreakLabel(WhereInfo* w) {
  return w->lBreak;
}
bool whereOrderDelivered(WhereInfo* w) {
  return w->orderDelivered;
}

// Prepares a FROM subquery before the loops start; other sources return at once. It either codes a
// coroutine that hands over one row at a time in registers, or fills an ephemeral table under the
// source's cursor.
void codeSourceSetup(Parse* p, Source* src, bool outermost) {
  if (src->sub == nullptr) return;
  SelectInfo* si = src->subInfo;
  int n = si ? si->nCol : int(src->table->columns.size());
  int saved = p->currentPlanParent;
  std::string name = src->planName.empty() ? src->name : src->planName;
  // Only the outermost loop reads its rows once, straight from a coroutine; any inner loop
  // is run again for every outer row, so it reads a table filled once (recursive or not).
  if (outermost) {
    src->viaCoroutine = true;
    src->yieldReg = p->newReg();
    src->baseReg = p->newReg(n);
    src->rowidReg = p->newReg();
    p->currentPlanParent = p->addPlan(saved, "CO-ROUTINE " + name);
    int entry = p->newLabel(), after = p->newLabel();
    // The coroutine's body is coded in line between entry and after. Control skips over it here
    // and enters it from the kYield at the top of the loop.
    p->emit(Op::kInitCoroutine, src->yieldReg, after, entry);
    p->placeLabel(entry);
    SelectDest d;
    d.kind = SelectDest::kCoroutine;
    d.reg = src->baseReg;
    d.yieldReg = src->yieldReg;
    d.nCol = n;
    if (src->recursiveRefSource) {
      codeRecursiveSelect(p, src, &d);
    } else {
      codeSelect(p, src->sub, &d);
    }
    p->emit(Op::kEndCoroutine, src->yieldReg, 0, 0);
    p->placeLabel(after);
  } else {
    p->currentPlanParent = p->addPlan(saved, "MATERIALIZE " + name);
    int skip = p->newLabel();
    // A correlated subquery depends on the enclosing row, so it is filled afresh whenever this
    // code is reached. Otherwise kOnce lets later passes keep the rows of the first.
    bool once = !(si && si->correlated);
    if (once) p->emit(Op::kOnce, 0, skip, 0);
    p->emit(Op::kOpenEphemeral, src->cursor, n, 0);
    SelectDest d;
    d.kind = SelectDest::kTable;
    d.cursor = src->cursor;
    if (src->recursiveRefSource) {
      codeRecursiveSelect(p, src, &d);
    } else {
      codeSelect(p, src->sub, &d);
    }
    p->placeLabel(skip);
    src->materialized = true;
  }
  p->currentPlanParent = saved;
}

// Works in fixed steps: split the conditions, compute their masks, choose the join order, make the
// final plans, open cursors, then code the loops from the outside in. The caller codes its row
// body after this returns and must then call whereEnd, which places the labels the jumps here
// refer to.
WherePtr whereBegin(Parse* p, SelectInfo* info, Expr* where, const WhereOptions& opt) {
  WherePtr w(new WhereInfo);
  w->info = info;
  w->lBreak = p->newLabel();
  size_t n = info->srcs.size();
  if (n > size_t(kMaxJoinTables)) {
    p->error("at most 64 tables in a join");
    return w;
  }
  // Terms.
  std::vector<Expr*> parts;
  splitAnd(where, &parts);
  for (Expr* e : parts) addTerm(p, w.get(), e, -1);
  for (Source* s : info->srcs) {
    if (!s->on) continue;
    std::vector<Expr*> on;
    splitAnd(s->on, &on);
    // ON terms of a LEFT JOIN are tied to its loop. Those of other joins get -1 and behave like
    // WHERE terms.
    for (Expr* e : on) addTerm(p, w.get(), e, s->leftJoin ? s->index : -1);
  }
  w->terms.reserve(w->terms.size());
  // The list of terms is complete now. The masks must be set before the first bestPlan, which
  // decides by them which terms each loop can use.
  for (Term& t : w->terms) {
    maskExpr(p, t.e, info, &t.mask);
    if (t.e->op == ExprOp::kIn && t.e->select) maskSelect(p, t.e->select.get(), info, &t.subMask);
  }

  // Join order.
  std::vector<int> order(n);
  for (size_t i = 0; i < n; i++) order[i] = int(i);
  bool keepOrder = n <= 1 || n > kMaxPermutedTables;
  for (Source* s : info->srcs) {
    // A LEFT JOIN or CROSS JOIN fixes the order as written, and so does any source that is no real
    // table.
    if (s->leftJoin || !s->isRealTable() || s->join == JoinType::kCross) keepOrder = true;
  }
  std::vector<OrderTerm>* ob = opt.wantOrder ? opt.orderBy : nullptr;
  if (!keepOrder) {
    std::vector<int> perm = order, bestPerm = order;
    double bestCost = -1;
    // Each loop adds the rows it visits in total. An outer table of 10 rows with a one-row lookup
    // inside costs 10 + 10 = 20; an outer one of 1000 rows with the same inside costs 2000.
    do {
      double cost = 0, loops = 1;
      uint64_t avail = 0;
      for (size_t k = 0; k < n; k++) {
        Source* s = info->srcs[size_t(perm[k])];
        Plan pl = bestPlan(p, w->terms, s, avail, k == 0 ? ob : nullptr, k == 0);
        double rows = pl.rows;
        loops *= std::max(1.0, rows);
        cost += loops;
        // Charges for a sort when the outermost loop does not deliver the ORDER BY: 1023 rows add
        // 1023 * 10 * 0.1 = 1023. An ordered but somewhat dearer access can win this way.
        if (k == 0 && ob && !pl.deliversOrder) cost += rows * std::log2(rows + 1) * 0.1;
        avail |= uint64_t(1) << s->index;
      }
      // Permutations start from the written order and only a lower cost replaces the best, so that
      // order wins ties.
      if (bestCost < 0 || cost < bestCost) {
        bestCost = cost;
        bestPerm = perm;
      }
    } while (std::next_permutation(perm.begin(), perm.end()));
    order = bestPerm;
  }

  // Plans, in loop order.
  uint64_t avail = 0;
  // Plans are made again for the chosen order, as the trial ones were thrown away. Each loop sees
  // the items outside it as available, and the terms it enforces are consumed at once.
  for (size_t k = 0; k < n; k++) {
    Level lv;
    lv.src = info->srcs[size_t(order[k])];
    lv.plan = bestPlan(p, w->terms, lv.src, avail, k == 0 ? ob : nullptr, k == 0);
    consumeTerms(lv.plan);
    avail |= uint64_t(1) << lv.src->index;
    w->levels.push_back(std::move(lv));
  }
  // The order of the rows is that of the outermost loop, so only the first level is asked.
  if (!w->levels.empty() && w->levels[0].plan.deliversOrder) w->orderDelivered = true;
  if (p->failed()) return w;

  // Cursors and subquery set-up, before the first loop.
  for (size_t k = 0; k < w->levels.size(); k++) {
    Level& lv = w->levels[k];
    Source* s = lv.src;
    if (s->sub) {
      codeSourceSetup(p, s, k == 0);
      if (s->viaCoroutine) lv.plan.kind = Access::kCoroutine;
      if (k == 0 && ob && lv.plan.kind == Access::kCoroutine) {
        // bestPlan returns early for subqueries, so whether their rows already come in the wanted
        // order is settled here, once it is known how they are read.
        bool rev = false;
        if (planDelivers(p, s, lv.plan, ob, &rev) && !rev) w->orderDelivered = true;
      } else if (k == 0 && ob && s->materialized) {
        bool rev = false;
        if (planDelivers(p, s, lv.plan, ob, &rev)) {
          lv.plan.reverse = rev;
          w->orderDelivered = true;
        }
      }
    } else if (lv.plan.kind == Access::kVirtual) {
      p->useDatabase(s->iDb, false);
      P4 tp;
      tp.kind = P4::kTable;
      tp.ptr = s->table;
      p->emit(Op::kVOpen, s->cursor, 0, 0, tp, 0);
      p->comment(s->table->name);
      p->addPlan(p->currentPlanParent, planDetail(s, lv.plan));
      // Its columns are read into registers once per row, as the module hands them out.
      s->baseReg = p->newReg(int(std::max<size_t>(1, s->table->columns.size())));
      s->rowidReg = p->newReg();
      continue;
    } else if (s->isRealTable()) {
      p->useDatabase(s->iDb, false);
      // With a covering index the table itself is not opened; coverCursor and coverIndex, set
      // below, name the index as the place to read columns from.
      bool needTable = !(lv.plan.covering &&
                         (lv.plan.kind == Access::kIndex || lv.plan.kind == Access::kIndexIn));
      if (needTable) {
        p->emit(Op::kOpenRead, s->cursor, int(s->table->root), s->iDb,
                intP4(int64_t(s->table->columns.size())), 0);
        p->comment(s->table->name);
      }
      if (lv.plan.index) {
        lv.idxCursor = p->newCursor();
        p->emit(Op::kOpenRead, lv.idxCursor, int(lv.plan.index->root), s->iDb,
                keyInfoP4(lv.plan.index), 0);
        p->comment(lv.plan.index->name);
        if (lv.plan.covering) {
          s->coverCursor = lv.idxCursor;
          s->coverIndex = lv.plan.index;
        }
      }
    }
    if (!s->recursiveRefSource && !(s->baseReg > 0 && s->sub == nullptr)) {
      p->addPlan(p->currentPlanParent, planDetail(s, lv.plan));
    } else if (s->baseReg > 0 && s->sub == nullptr) {
      p->addPlan(p->currentPlanParent, "SCAN " + (s->planName.empty() ? s->name : s->planName));
    } else {
      p->addPlan(p->currentPlanParent, planDetail(s, lv.plan));
    }
  }
  if (n == 0) p->addPlan(p->currentPlanParent, "SCAN CONSTANT ROW");

  // Terms that read no FROM item of this level: once, before the loops.
  for (Term& t : w->terms) {
    // A false or NULL result leaves the whole query before any row is read. ON terms of a LEFT
    // JOIN are excluded, since when they fail the join must still give a NULL row.
    if (t.mask == 0 && t.onSrc < 0 && !t.consumed) {
      codeJumpIfFalse(p, t.e, w->lBreak, true);
      t.coded = true;
    }
  }

  // The loops.
  uint64_t have = 0;
  for (size_t k = 0; k < w->levels.size(); k++) {
    Level& lv = w->levels[k];
    Source* s = lv.src;
    Plan& pl = lv.plan;
    lv.lBody = p->newLabel();
    lv.lCont = p->newLabel();
    lv.lBreak = p->newLabel();
    lv.lEmpty = lv.lBreak;
    // Both registers are cleared on each entry to this loop, that is for each outer row. matchReg
    // tells whether an inner row met the ON terms, nullFlag whether the NULL row is being
    // processed.
    if (s->leftJoin) {
      lv.matchReg = p->newReg();
      lv.nullFlag = p->newReg();
      lv.lEmpty = p->newLabel();
      lv.lAfterMatch = p->newLabel();
      p->emit(Op::kInteger, 0, lv.matchReg);
      p->emit(Op::kInteger, 0, lv.nullFlag);
    }
    int cur = s->cursor;
    switch (pl.kind) {
      case Access::kRegisters:
        p->placeLabel(lv.lBody);
        break;
      case Access::kVirtual: {
        int nArg = int(pl.eqValue.size());
        // The registers hold idxNum, the argument count, then the arguments in order: two
        // arguments take four registers. Values may come from outer loops, so they are computed on
        // each start of this one.
        int base = p->newReg(nArg + 2);
        p->emit(Op::kInteger, pl.idxNum, base);
        p->emit(Op::kInteger, nArg, base + 1);
        for (int i = 0; i < nArg; i++) codeExpr(p, pl.eqValue[size_t(i)], base + 2 + i);
        P4 ip;
        if (pl.hasIdxStr) {
          ip.kind = P4::kText;
          ip.text = pl.idxStr;
        }
        p->emit(Op::kVFilter, cur, lv.lEmpty, base, std::move(ip), 0);
        p->placeLabel(lv.lBody);
        for (size_t i = 0; i < s->table->columns.size(); i++) {
          p->emit(Op::kVColumn, cur, int(i), s->baseReg + int(i));
          p->comment(s->table->columns[i].name);
        }
        p->emit(Op::kVRowid, cur, s->rowidReg, 0);
        break;
      }
      case Access::kCoroutine:
        // Coroutine rows have no rowid of their own, so they are numbered 1, 2, 3 as they arrive.
        // The yield stands after lBody, so each pass fetches the next row.
        p->emit(Op::kInteger, 0, s->rowidReg);
        p->placeLabel(lv.lBody);
        p->emit(Op::kYield, s->yieldReg, lv.lEmpty, 0);
        p->emit(Op::kAddImm, s->rowidReg, 1, 0);
        break;
      case Access::kScan:
        p->emit(pl.reverse ? Op::kLast : Op::kRewind, cur, lv.lEmpty, 0);
        p->placeLabel(lv.lBody);
        break;
      case Access::kRowidEq: {
        int r = p->newReg();
        codeExpr(p, pl.eqValue[0], r);
        // A value that is no integer equals no rowid, so the loop is empty instead of failing.
        p->emit(Op::kMustBeInt, r, lv.lEmpty, 0);
        p->emit(Op::kSeekRowid, cur, lv.lEmpty, r);
        p->placeLabel(lv.lBody);
        break;
      }
      case Access::kRowidIn:
      case Access::kIndexIn: {
        // Loop over the IN list's distinct values (an ephemeral index), seeking each.
        Expr* e = pl.in->e;
        lv.inCursor = p->newCursor();
        auto ki = std::make_shared<KeyInfo>();
        ki->nField = 1;
        if (pl.kind == Access::kIndexIn) {
          // The set uses the index's collation to recognise duplicates. If 'a' and 'A' are equal
          // to the index but were kept as two values, each would find the same rows and return
          // them twice.
          std::string c = indexCollation(pl.index, 0, s->table);
          ki->coll.push_back(c.empty() ? nullptr : findCollation(p->db, c));
        }
        P4 kp;
        kp.kind = P4::kKeyInfo;
        kp.keyInfo = ki;
        p->emit(Op::kOpenEphemeral, lv.inCursor, 1, 0, kp, 0);
        std::string aff =
            affinityString(s->table, pl.kind == Access::kIndexIn ? pl.index : nullptr, 1);
        if (e->select) {
          // The subquery's distinct values, converted as the column's; rebuilt each time the
          // loop starts, as it may read columns of the loops outside it.
          CodegenState& st = cgState(p);
          int saved = p->currentPlanParent;
          p->currentPlanParent =
              p->addPlan(saved, "LIST SUBQUERY " + std::to_string(++st.planSubqueries));
          SelectDest d;
          d.kind = SelectDest::kSet;
          d.cursor = lv.inCursor;
          // The set's values take the affinity of the sought column: numeric for a rowid,
          // otherwise that of the first index column, or BLOB when affinityString came back empty.
          d.affinity = pl.kind == Access::kRowidIn ? char(Affinity::kNumeric)
                                                   : (aff.empty() ? char(Affinity::kBlob) : aff[0]);
          codeSelect(p, e->select.get(), &d);
          p->currentPlanParent = saved;
        }
        int v = p->newReg(), rec = p->newReg();
        for (ExprPtr& x : e->list) {
          int skip = p->newLabel();
          codeExpr(p, x.get(), v);
          // A NULL in the list can make no comparison true, so it is left out of the set.
          p->emit(Op::kIsNull, v, skip, 0);
          // Conversion comes before the duplicate check: for a numeric column '5' and 5 become the
          // same value and lead to one seek.
          emitAffinity(p, v, aff);
          p->emit(Op::kFound, lv.inCursor, skip, v, intP4(1), 0);
          p->emit(Op::kMakeRecord, v, 1, rec);
          p->emit(Op::kIdxInsert, lv.inCursor, rec, 0);
          p->placeLabel(skip);
        }
        lv.lInLoop = p->newLabel();
        lv.lInNext = p->newLabel();
        p->emit(Op::kRewind, lv.inCursor, lv.lEmpty, 0);
        p->placeLabel(lv.lInLoop);
        int key = p->newReg();
        p->emit(Op::kColumn, lv.inCursor, 0, key);
        p->emit(Op::kIsNull, key, lv.lInNext, 0);  // NULL is in nothing
        if (pl.kind == Access::kRowidIn) {
          // A value that is no integer matches no rowid; the loop moves to the next value of the
          // set.
          p->emit(Op::kMustBeInt, key, lv.lInNext, 0);
          p->emit(Op::kSeekRowid, cur, lv.lInNext, key);
          p->placeLabel(lv.lBody);
        } else {
          p->emit(Op::kSeekGE, lv.idxCursor, lv.lInNext, key, intP4(1), 0);
          p->placeLabel(lv.lBody);
          // Entries equal to the key stand side by side. The first greater one ends this value and
          // goes on to the next, not out of the loop.
          p->emit(Op::kIdxGT, lv.idxCursor, lv.lInNext, key, intP4(1), 0);
          if (!pl.covering) p->emit(Op::kDeferredSeek, lv.idxCursor, 0, cur);
        }
        break;
      }
      case Access::kRowidRange: {
        if (pl.lower) {
          int r = p->newReg();
          int fallback = p->newLabel();
          codeExpr(p, pl.lowerValue, r);
          // For rowid > 2.5 the seek is skipped and the loop starts at the first row. The result
          // still holds because consumeTerms leaves the lower bound as a filter on each row.
          p->emit(Op::kMustBeInt, r, fallback, 0);
          p->emit(pl.lowerStrict ? Op::kSeekGT : Op::kSeekGE, cur, lv.lEmpty, r, intP4(1), 0);
          p->emit(Op::kGoto, 0, lv.lBody, 0);
          p->placeLabel(fallback);
        }
        p->emit(Op::kRewind, cur, lv.lEmpty, 0);
        p->placeLabel(lv.lBody);
        // Rowids rise, so the first row above the bound ends the loop. The jump goes to lEmpty and
        // not lBreak, so that a LEFT JOIN without a match still gets its NULL row.
        if (pl.upper) codeJumpIfFalse(p, pl.upper->e, lv.lEmpty, true);
        break;
      }
      case Access::kIndex: {
        int ic = lv.idxCursor;
        int nEq = pl.nEq;
        bool range = pl.lower || pl.upper;
        // One register per equality and one more for the range, shared by both bounds. For a = 5
        // AND b > 2 AND b < 9 the key is (5, 2) for the seek, then the last register is
        // overwritten to give (5, 9) for the end test.
        int key = p->newReg(nEq + 1);
        for (int i = 0; i < nEq; i++) codeExpr(p, pl.eqValue[size_t(i)], key + i);
        std::string aff = affinityString(s->table, pl.index, nEq + (range ? 1 : 0));
        if (nEq > 0) emitAffinity(p, key, aff.empty() ? "" : aff.substr(0, size_t(nEq)));
        // An equality with NULL is true for no row, yet an index does store NULL keys and a seek
        // would find them. The loop is therefore treated as empty.
        for (int i = 0; i < nEq; i++) p->emit(Op::kIsNull, key + i, lv.lEmpty, 0);
        std::string rangeAff = aff.empty() ? "" : aff.substr(size_t(nEq), 1);
        if (pl.lower) {
          codeExpr(p, pl.lowerValue, key + nEq);
          emitAffinity(p, key + nEq, rangeAff);
          p->emit(Op::kIsNull, key + nEq, lv.lEmpty, 0);
          p->emit(pl.lowerStrict ? Op::kSeekGT : Op::kSeekGE, ic, lv.lEmpty, key, intP4(nEq + 1),
                  0);
        } else if (pl.upper) {
          // With only an upper bound the seek goes just past the NULLs, which sort before all
          // values. b < 9 is not true for them, and the term is consumed, so no later test would
          // drop them.
          p->emit(Op::kNull, 0, key + nEq, 0);
          p->emit(Op::kSeekGT, ic, lv.lEmpty, key, intP4(nEq + 1), 0);
        } else if (nEq > 0) {
          p->emit(Op::kSeekGE, ic, lv.lEmpty, key, intP4(nEq), 0);
        } else {
          p->emit(pl.reverse ? Op::kLast : Op::kRewind, ic, lv.lEmpty, 0);
        }
        if (pl.upper) {
          // Must come after the seek, because it overwrites the register the lower bound was
          // sought with.
          codeExpr(p, pl.upperValue, key + nEq);
          emitAffinity(p, key + nEq, rangeAff);
          p->emit(Op::kIsNull, key + nEq, lv.lEmpty, 0);
        }
        p->placeLabel(lv.lBody);
        if (pl.upper) {
          // For b < 9 the first entry at or above 9 ends the loop; for b <= 9 the first one above
          // 9 does. The equality prefix is part of the key, so leaving it ends the loop as well.
          p->emit(pl.upperStrict ? Op::kIdxGE : Op::kIdxGT, ic, lv.lEmpty, key, intP4(nEq + 1), 0);
        } else if (nEq > 0) {
          p->emit(Op::kIdxGT, ic, lv.lEmpty, key, intP4(nEq), 0);
        }
        if (!pl.covering) p->emit(Op::kDeferredSeek, ic, 0, cur);
        break;
      }
    }
    have |= uint64_t(1) << s->index;
    if (s->leftJoin) {
      // ON terms are tested before the match is recorded, so a row failing them does not count.
      // whereEnd sends the NULL row to lAfterMatch, which skips them but still passes through the
      // WHERE terms below.
      for (Term& t : w->terms) {
        if (t.onSrc != s->index || t.coded) continue;
        t.coded = true;
        if (t.consumed) continue;
        codeJumpIfFalse(p, t.e, lv.lCont, true);
      }
      p->emit(Op::kInteger, 1, lv.matchReg);
      p->placeLabel(lv.lAfterMatch);
    }
    // Each remaining term is tested in the first loop where all the items it reads have a row,
    // which drops rows as early as possible. ON terms tied to another LEFT JOIN are left for its
    // own loop.
    for (Term& t : w->terms) {
      if (t.coded || t.consumed) continue;
      if (t.onSrc >= 0 && t.onSrc != s->index) continue;
      if ((t.mask & ~have) != 0) continue;
      codeJumpIfFalse(p, t.e, lv.lCont, true);
      t.coded = true;
    }
  }
  return w;
}

// Closes the loops from the innermost outward, the reverse of whereBegin. Each one's exit label
// lands just ahead of the step of the loop around it, so an exhausted inner loop moves the outer
// one on.
void whereEnd(Parse* p, WhereInfo* w) {
  for (size_t k = w->levels.size(); k-- > 0;) {
    Level& lv = w->levels[k];
    Source* s = lv.src;
    Plan& pl = lv.plan;
    p->placeLabel(lv.lCont);
    // Once the NULL row has been through the body there is nothing to step to. Without this jump
    // the loop would go on from an ended cursor.
    if (s->leftJoin) p->emit(Op::kIfPos, lv.nullFlag, lv.lBreak, 0);
    switch (pl.kind) {
      case Access::kRegisters:
      // These give at most one row, so control falls through to the exit.
      case Access::kRowidEq:
        break;
      case Access::kCoroutine:
        p->emit(Op::kGoto, 0, lv.lBody, 0);
        break;
      case Access::kVirtual:
        p->emit(Op::kVNext, s->cursor, lv.lBody, 0);
        break;
      case Access::kScan:
        p->emit(pl.reverse ? Op::kPrev : Op::kNext, s->cursor, lv.lBody, 0);
        break;
      case Access::kRowidRange:
        p->emit(Op::kNext, s->cursor, lv.lBody, 0);
        break;
      case Access::kIndex:
        p->emit(pl.reverse ? Op::kPrev : Op::kNext, lv.idxCursor, lv.lBody, 0);
        break;
      case Access::kRowidIn:
        // A rowid matches one row at most, so continuing means taking the next value of the set.
        p->placeLabel(lv.lInNext);
        p->emit(Op::kNext, lv.inCursor, lv.lInLoop, 0);
        break;
      case Access::kIndexIn:
        // First the other entries with the same key are visited; when the index has no more, the
        // next value is taken. A key found to be passed at the top of the loop jumps straight to
        // lInNext.
        p->emit(Op::kNext, lv.idxCursor, lv.lBody, 0);
        p->placeLabel(lv.lInNext);
        p->emit(Op::kNext, lv.inCursor, lv.lInLoop, 0);
        break;
    }
    if (s->leftJoin) {
      p->placeLabel(lv.lEmpty);
      // At the end of the rows, a match found earlier means no NULL row is due.
      p->emit(Op::kIfPos, lv.matchReg, lv.lBreak, 0);
      // Where columns are read from registers, those must be set to NULL one by one; elsewhere the
      // cursors are told to return NULL, the index cursor included, since a covering plan reads
      // from it.
      if (s->viaCoroutine || (s->baseReg > 0 && s->sub == nullptr)) {
        int nc = int(s->table->columns.size());
        if (nc > 0) p->emit(Op::kNull, 0, s->baseReg, s->baseReg + nc - 1);
        if (s->rowidReg > 0) p->emit(Op::kNull, 0, s->rowidReg, 0);
      } else {
        p->emit(Op::kNullRow, s->cursor, 0, 0);
        if (lv.idxCursor >= 0) p->emit(Op::kNullRow, lv.idxCursor, 0, 0);
      }
      // Sets the flag before running the body once more, so that the test at lCont then leaves the
      // loop.
      p->emit(Op::kInteger, 1, lv.nullFlag);
      p->emit(Op::kGoto, 0, lv.lAfterMatch, 0);
    }
    p->placeLabel(lv.lBreak);
    if (s->coverCursor >= 0 && s->coverCursor == lv.idxCursor) {
      // Reads after the loop (none are emitted) would go to the table again.
      s->coverCursor = -1;
      s->coverIndex = nullptr;
    }
  }
  // Placed after all loops are closed. Terms that failed before the loops, and callers using
  // whereBreakLabel, arrive here.
  p->placeLabel(w->lBreak);
}

}  // namespace ostrel
