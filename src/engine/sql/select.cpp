// select.cpp: code for SELECT: result rows to their destination, DISTINCT, ORDER BY
// through a sorter (unless an index delivers the order), LIMIT and OFFSET, aggregates with
// and without GROUP BY, compound selects, VALUES, recursive common table expressions.
#include <algorithm>
#include <functional>
#include <set>

#include "api/connection.h"
#include "sql/codegen_int.h"

namespace ostrel {

namespace {

// Turns a collation name into the pointer that key comparisons use. An empty name and BINARY both
// give nullptr, which stands for plain binary comparison. An unknown name also gives nullptr but
// records an error on p, so a caller tells the two apart by p's error state, not by the result.
const Collation* collByName(Parse* p, const std::string& name) {
  if (name.empty() || nameEqi(name, "BINARY")) return nullptr;
  const Collation* c = findCollation(p->db, name);
  if (c == nullptr) p->error("no such collation sequence: " + name);
  return c;
}

// Key description for sets of whole result rows, used for DISTINCT and the compound operators. All
// n columns take part in the comparison, each under the collation of its result column; columns
// past the end of info->colls compare as BINARY.
std::shared_ptr<KeyInfo> setKeyInfo(Parse* p, const SelectInfo* info, int n) {
  auto ki = std::make_shared<KeyInfo>();
  ki->nField = n;
  for (int i = 0; i < n; i++) {
    ki->coll.push_back(size_t(i) < info->colls.size() ? collByName(p, info->colls[size_t(i)])
                                                      : nullptr);
  }
  return ki;
}

// Looks up what name resolution stored for s and gives nullptr when s was not resolved. It does
// not resolve anything itself, so it suits compound parts and recursive queries whose enclosing
// select has already gone through resolveSelect.
SelectInfo* infoOf(Parse* p, const Select* s) {
  auto& m = cgState(p).infoOf;
  auto it = m.find(s);
  return it == m.end() ? nullptr : it->second;
}

// LIMIT and OFFSET counters of one select.
struct Limits {
  int limit = 0;   // register, 0 when none
  int offset = 0;  // register, 0 when none
};

// Must be emitted ahead of the row loop, because the registers are counters that outputRow and
// outputSorter count down while rows flow. A value that is not an integer is rejected by
// kMustBeInt when the program runs.
Limits codeLimits(Parse* p, Select* sel, int done) {
  Limits l;
  if (sel->limit) {
    l.limit = p->newReg();
    codeExpr(p, sel->limit.get(), l.limit);
    p->emit(Op::kMustBeInt, l.limit, 0, 0);
    // LIMIT 0 leaves before any row is produced. Without this test the first row would already be
    // out when the counter is first decremented, since the decrement comes after the output.
    p->emit(Op::kIfNot, l.limit, done, 0);
  }
  if (sel->offset) {
    l.offset = p->newReg();
    codeExpr(p, sel->offset.get(), l.offset);
    p->emit(Op::kMustBeInt, l.offset, 0, 0);
  }
  return l;
}

// One row r[reg..reg+n) that passed everything: OFFSET, destination, LIMIT.
void outputRow(Parse* p, SelectDest* dest, int reg, int n, const Limits& lim, int skip, int done) {
  if (lim.offset) p->emit(Op::kIfPos, lim.offset, skip, 1);
  emitRowToDest(p, dest, reg, n, done);
  if (lim.limit) p->emit(Op::kDecrJumpZero, lim.limit, done, 0);
}

// ORDER BY through a sorter: the record is the sort keys, a sequence number (so that
// equal keys keep their arrival order), then the result columns.
struct SortPlan {
  // Set by finishSorterOpen. While false, openAddr may still be a kNoop and nothing may be
  // inserted through cursor.
  bool active = false;
  int cursor = -1;
  int nKey = 0;              // key columns, sequence excluded
  int openAddr = -1;         // placeholder instruction turned into SorterOpen
  std::vector<int> keyFlag;  // per term: 1 when an IS NULL flag column precedes it
};

// Whether a term's key is preceded by an IS NULL flag column: when NULLS FIRST / LAST asks
// for the other place than NULLs take in the term's direction.
bool nullsFlagged(const OrderTerm& t) {
  // NULLs sort first in ascending order and last in descending order, so ASC NULLS LAST and DESC
  // NULLS FIRST need the extra column. The flag is 1 for NULL and sorts in the term's own
  // direction: ascending puts 0 before 1 and the NULLs last, descending puts 1 first and the NULLs
  // with it.
  return (t.nulls == 2 && !t.desc) || (t.nulls == 1 && t.desc);
}

// r[flagReg] = whether r[keyReg] is NULL (the flag column before a flagged key).
void emitNullFlag(Parse* p, int flagReg, int keyReg) {
  int done = p->newLabel();
  // Assume NULL first; the jump keeps the 1, and a non-NULL key falls through and overwrites it
  // with 0.
  p->emit(Op::kInteger, 1, flagReg);
  p->emit(Op::kIsNull, keyReg, done, 0);
  p->emit(Op::kInteger, 0, flagReg);
  p->placeLabel(done);
}

// The ORDER BY keys of a row from its result columns r[res...]: term i sorts by result
// column cols[i], laid out from `block` as [flag?, key]... as keyFlag says.
void emitKeysFromResults(Parse* p, int res, const std::vector<int>& cols,
                         const std::vector<int>& keyFlag, int block) {
  // With block 10 and keyFlag {1, 0}, the first term's flag goes to r10 and its key to r11, and
  // the second term's key goes to r12. This layout has to match the columns that orderKeyInfo
  // describes and the walk in pushToSorter.
  int k = block;
  for (size_t i = 0; i < cols.size(); i++) {
    int keyReg = k + keyFlag[i];
    p->emit(Op::kSCopy, res + cols[i], keyReg, 0);
    if (keyFlag[i]) emitNullFlag(p, k, keyReg);
    k += 1 + keyFlag[i];
  }
}

// Reserves the sorter's cursor and its place in the program, and fixes the key layout, without yet
// committing to a sort. A plain select learns only after whereBegin whether an index delivers the
// order, but the open has to run before the loops. It appends to keyFlag, so a SortPlan may pass
// through here once.
void prepareSorter(Parse* p, SelectInfo* info, std::vector<OrderTerm>& ob, SortPlan* sp) {
  sp->cursor = p->newCursor();
  sp->openAddr = p->emit(Op::kNoop);
  sp->nKey = 0;
  for (OrderTerm& t : ob) {
    bool flag = nullsFlagged(t);
    sp->keyFlag.push_back(flag ? 1 : 0);
    sp->nKey += flag ? 2 : 1;
  }
  (void)info;
}

// The comparison of ORDER BY keys laid out as [flag?, key]... then an ascending sequence
// number: each term's collation (its own COLLATE, else the result column's) and direction.
std::shared_ptr<KeyInfo> orderKeyInfo(Parse* p, SelectInfo* info, std::vector<OrderTerm>& ob,
                                      const std::vector<int>& keyFlag, int nKey) {
  // For ORDER BY a DESC NULLS FIRST, b the flags are {1, 0} and nKey is 3, so nField is 4 and desc
  // is {1, 1, 0, 0}: flag of a, a, b, sequence. The result columns that follow in the record lie
  // beyond nField and do not take part in the comparison.
  auto ki = std::make_shared<KeyInfo>();
  ki->nField = nKey + 1;
  for (size_t i = 0; i < ob.size(); i++) {
    OrderTerm& t = ob[i];
    bool ex = false;
    std::string coll = exprCollationName(t.expr.get(), &ex);
    int ref = i < info->orderRef.size() ? info->orderRef[i] : -1;
    // An explicit COLLATE on the term wins. Otherwise a term that names a result column takes that
    // column's collation, which may differ from what the term's expression alone would give.
    if (!ex && ref >= 0 && size_t(ref) < info->colls.size()) coll = info->colls[size_t(ref)];
    if (keyFlag[i]) {
      ki->coll.push_back(nullptr);
      ki->desc.push_back(t.desc ? 1 : 0);
    }
    ki->coll.push_back(collByName(p, coll));
    ki->desc.push_back(t.desc ? 1 : 0);
  }
  // The sequence number breaks ties in arrival order, even when the terms before it are
  // descending.
  ki->coll.push_back(nullptr);
  ki->desc.push_back(0);
  return ki;
}

// Rewrites the placeholder left by prepareSorter into the real open. The record width in p2 is
// keys, then one sequence column, then nCol results, and has to agree with what pushToSorter
// writes and outputSorter reads.
void finishSorterOpen(Parse* p, SelectInfo* info, std::vector<OrderTerm>& ob, SortPlan* sp,
                      int nCol) {
  std::shared_ptr<KeyInfo> ki = orderKeyInfo(p, info, ob, sp->keyFlag, sp->nKey);
  Instr& in = p->at(sp->openAddr);
  in.op = Op::kSorterOpen;
  in.p1 = sp->cursor;
  in.p2 = sp->nKey + 1 + nCol;
  in.p4 = keyInfoP4(ki);
  sp->active = true;
}

// Block layout for a sorter record: [keys..., seq, results...]. Returns the block.
int sorterBlock(Parse* p, const SortPlan& sp, int nCol) {
  return p->newReg(sp.nKey + 1 + nCol);
}

// Expects the result columns to be in the block already, at block + nKey + 1; fills in the keys
// and the sequence number before them and inserts the whole as one record. Call it while the
// current row can still be read, since a term that is not a result column is evaluated here.
void pushToSorter(Parse* p, SelectInfo* info, std::vector<OrderTerm>& ob, const SortPlan& sp,
                  int block, int nCol) {
  int res = block + sp.nKey + 1;
  int k = block;
  for (size_t i = 0; i < ob.size(); i++) {
    int ref = i < info->orderRef.size() ? info->orderRef[i] : -1;
    int keyReg = k + sp.keyFlag[i];
    // A term that refers to a result column reuses the computed value, so the expression is not
    // evaluated twice and the key cannot differ from the value shown.
    if (ref >= 0) {
      p->emit(Op::kSCopy, res + ref, keyReg, 0);
    } else {
      codeExpr(p, ob[i].expr.get(), keyReg);
    }
    if (sp.keyFlag[i]) emitNullFlag(p, k, keyReg);
    k += 1 + sp.keyFlag[i];
  }
  p->emit(Op::kSequence, sp.cursor, block + sp.nKey, 0);
  int rec = p->newReg();
  p->emit(Op::kMakeRecord, block, sp.nKey + 1 + nCol, rec);
  p->emit(Op::kSorterInsert, sp.cursor, rec, 0);
}

// Sorts and replays the records pushed before. Each record lands in register rec, and the pseudo
// cursor reads its columns from there. An empty sorter jumps straight to done. LIMIT and OFFSET
// apply here rather than while filling, because the first rows in sort order are unknown until all
// rows are in.
void outputSorter(Parse* p, const SortPlan& sp, SelectDest* dest, int nCol, const Limits& lim,
                  int done) {
  int pseudo = p->newCursor();
  int rec = p->newReg();
  p->emit(Op::kOpenPseudo, pseudo, rec, sp.nKey + 1 + nCol);
  int loop = p->newLabel(), next = p->newLabel();
  p->emit(Op::kSorterSort, sp.cursor, done, 0);
  p->placeLabel(loop);
  p->emit(Op::kSorterData, sp.cursor, rec, pseudo);
  // Tested before the columns are unpacked, so a row skipped by OFFSET costs no decoding.
  if (lim.offset) p->emit(Op::kIfPos, lim.offset, next, 1);
  int out = (dest->kind == SelectDest::kCoroutine || dest->kind == SelectDest::kRegisters) &&
                    dest->reg > 0
                ? dest->reg
                : p->newReg(nCol);
  // The results start behind the keys and the sequence number. With nKey 2 and nCol 3, columns 0
  // and 1 are keys, 2 is the sequence, and 3 to 5 are copied out.
  for (int i = 0; i < nCol; i++) p->emit(Op::kColumn, pseudo, sp.nKey + 1 + i, out + i);
  emitRowToDest(p, dest, out, nCol, done);
  if (lim.limit) p->emit(Op::kDecrJumpZero, lim.limit, done, 0);
  p->placeLabel(next);
  p->emit(Op::kSorterNext, sp.cursor, loop, 0);
}

// Where a select computes its result row before handing it on.
int resultRegisters(Parse* p, SelectDest* dest, int nCol, bool direct) {
  if (direct && (dest->kind == SelectDest::kCoroutine || dest->kind == SelectDest::kRegisters) &&
      dest->reg > 0)
    return dest->reg;
  return p->newReg(nCol);
}

// DISTINCT: skip rows already seen.
void distinctCheck(Parse* p, int cursor, int reg, int n, int skip) {
  p->emit(Op::kFound, cursor, skip, reg, intP4(n), 0);
  int rec = p->newReg();
  p->emit(Op::kMakeRecord, reg, n, rec);
  p->emit(Op::kIdxInsert, cursor, rec, 0);
}

// The open must be emitted outside the row loops so that one set spans them. Rows compare under
// the result columns' collations, so under NOCASE 'a' and 'A' count as the same row.
int openDistinct(Parse* p, SelectInfo* info) {
  int cur = p->newCursor();
  p->emit(Op::kOpenEphemeral, cur, info->nCol, 0, keyInfoP4(setKeyInfo(p, info, info->nCol)), 0);
  return cur;
}

// The distinct set's plan line comes after the lines of the loops that fill it.
void planDistinct(Parse* p, int distinctCur) {
  if (distinctCur >= 0) p->addPlan(p->currentPlanParent, "USE TEMP B-TREE FOR DISTINCT");
}

// ---- aggregates ----

void collectSelectCols(Parse* p, Select* s, SelectInfo* info, const std::set<const Expr*>& aggs,
                       bool includeAggArgs, std::vector<std::pair<int, int>>* out);

// Gathers the distinct (cursor, column) pairs that e reads from this select's own sources. The
// order of first appearance matters: a pair's position in out later becomes its register offset
// and its column in the group sorter. With includeAggArgs false, the arguments of the aggregates
// in aggs are left out, since only the step code reads those.
void collectCols(Parse* p, Expr* e, SelectInfo* info, const std::set<const Expr*>& aggs,
                 bool includeAggArgs, std::vector<std::pair<int, int>>* out) {
  if (e == nullptr) return;
  if (e->op == ExprOp::kFunction && aggs.count(e) && !includeAggArgs) return;
  if (e->op == ExprOp::kColumn) {
    auto& so = cgState(p).sourceOf;
    auto it = so.find(e->cursor);
    if (it == so.end()) return;
    Source* src = it->second;
    // A cursor counts only if the source at its index in this select is the very same object. This
    // drops references to an enclosing select's tables and to the tables of a nested subquery.
    if (size_t(src->index) >= info->srcs.size() || info->srcs[size_t(src->index)] != src) return;
    std::pair<int, int> key(e->cursor, e->column);
    if (std::find(out->begin(), out->end(), key) == out->end()) out->push_back(key);
    return;
  }
  collectCols(p, e->left.get(), info, aggs, includeAggArgs, out);
  collectCols(p, e->right.get(), info, aggs, includeAggArgs, out);
  collectCols(p, e->escape.get(), info, aggs, includeAggArgs, out);
  for (ExprPtr& x : e->list) collectCols(p, x.get(), info, aggs, includeAggArgs, out);
  // A correlated subquery may read this select's columns too, and those must be saved like the
  // ones read directly.
  if (e->select) collectSelectCols(p, e->select.get(), info, aggs, includeAggArgs, out);
}

// Walks a nested select and its whole prior chain, in every clause that can hold an expression,
// including ON, LIMIT and VALUES rows. Nested expressions are walked with aggregate arguments
// included, as an inner aggregate may well take a column of the outer select.
void collectSelectCols(Parse* p, Select* s, SelectInfo* info, const std::set<const Expr*>& aggs,
                       bool includeAggArgs, std::vector<std::pair<int, int>>* out) {
  for (; s != nullptr; s = s->prior.get()) {
    for (ResultColumn& rc : s->columns) collectCols(p, rc.expr.get(), info, aggs, true, out);
    for (SrcItem& it : s->from) {
      collectCols(p, it.on.get(), info, aggs, true, out);
      if (it.subquery) collectSelectCols(p, it.subquery.get(), info, aggs, true, out);
    }
    collectCols(p, s->where.get(), info, aggs, true, out);
    for (ExprPtr& g : s->groupBy) collectCols(p, g.get(), info, aggs, true, out);
    collectCols(p, s->having.get(), info, aggs, true, out);
    for (OrderTerm& o : s->orderBy) collectCols(p, o.expr.get(), info, aggs, true, out);
    collectCols(p, s->limit.get(), info, aggs, true, out);
    collectCols(p, s->offset.get(), info, aggs, true, out);
    for (ExprList& row : s->valuesRows) {
      for (ExprPtr& v : row) collectCols(p, v.get(), info, aggs, true, out);
    }
  }
  (void)includeAggArgs;
}

// Compile-time bookkeeping for one aggregate call. The expression pointer e is also the key under
// which its result register is published in st.aggResult. distinctCursor is -1 without DISTINCT,
// and coll is nullptr when the function needs no collation or uses BINARY.
struct AggSlot {
  Expr* e = nullptr;
  const FuncDef* def = nullptr;
  int acc = 0;
  int args = 0;  // first argument register
  int nArg = 0;
  int result = 0;  // register with the final value
  int distinctCursor = -1;
  const Collation* coll = nullptr;
};

// Steps every aggregate with the current row (columns read as the current phase says).
// minMax: the single min()/max() whose row supplies the bare columns, or -1; bare: copies
// the bare columns into their registers.
void stepAggregates(Parse* p, std::vector<AggSlot>& slots, int minMax, int bestReg, int haveBest,
                    const std::function<void()>& copyBare) {
  for (size_t i = 0; i < slots.size(); i++) {
    AggSlot& a = slots[i];
    int skip = p->newLabel();
    for (int k = 0; k < a.nArg; k++) codeExpr(p, a.e->list[size_t(k)].get(), a.args + k);
    // A value already in this aggregate's set jumps past the step, so count(DISTINCT x) over 5, 5,
    // 8 steps twice. The set holds the first argument alone.
    if (a.distinctCursor >= 0) {
      p->emit(Op::kFound, a.distinctCursor, skip, a.args, intP4(1), 0);
      int rec = p->newReg();
      p->emit(Op::kMakeRecord, a.args, 1, rec);
      p->emit(Op::kIdxInsert, a.distinctCursor, rec, 0);
    }
    P4 fp;
    fp.kind = P4::kFunc;
    fp.func = a.def;
    int addr = p->emit(Op::kAggStep, a.coll ? 1 : 0, a.args, a.acc, fp, uint16_t(a.nArg));
    // The instruction's P4 already carries the function, so the collation goes into a field of its
    // own, and p1 set to 1 announces it.
    if (a.coll) p->at(addr).coll = a.coll;
    if (int(i) == minMax) {
      // The bare columns come from the row where min()/max() took its value; until a
      // non-NULL value arrives, from the latest row.
      int take = p->newLabel(), nullRow = p->newLabel();
      bool isMax = nameEqi(a.def->name, "max");
      p->emit(Op::kIsNull, a.args, nullRow, 0);
      // The first non-NULL value is taken without a comparison, since bestReg holds nothing valid
      // until haveBest is 1.
      p->emit(Op::kIfNot, haveBest, take, 0);
      P4 cp;
      if (a.coll) {
        cp.kind = P4::kColl;
        cp.coll = a.coll;
      }
      // Keep the earlier row on ties, as the aggregate does.
      p->emit(isMax ? Op::kLe : Op::kGe, bestReg, skip, a.args, cp, 0);
      p->placeLabel(take);
      p->emit(Op::kCopy, a.args, bestReg, 0);
      p->emit(Op::kInteger, 1, haveBest);
      copyBare();
      p->emit(Op::kGoto, 0, skip, 0);
      p->placeLabel(nullRow);
      p->emit(Op::kIf, haveBest, skip, 0);
      copyBare();
    }
    p->placeLabel(skip);
  }
  // Without a single deciding min() or max(), each row overwrites the bare columns, so they end up
  // with the values of the last row stepped.
  if (minMax < 0) copyBare();
}

// Tells whether the answer is just the table's row count, so that one kCount can replace the scan.
// Whatever could drop or multiply rows rules it out: WHERE, ON, GROUP BY or a second source. So
// does an aggregate other than a plain count(*).
bool isCountStarOnly(SelectInfo* info) {
  Select* sel = info->sel;
  if (!sel->groupBy.empty() || sel->where || info->srcs.size() != 1) return false;
  Source* s = info->srcs[0];
  if (!s->isRealTable() || s->table->isVirtual || s->on) return false;
  if (info->aggs.empty()) return false;
  for (Expr* a : info->aggs) {
    const FuncDef* d = static_cast<const FuncDef*>(a->resolved);
    if (!d || !(d->flags & kFuncCountStar) || a->distinct || !a->list.empty()) return false;
  }
  return true;
}

// Without GROUP BY, the aggregates step inside the source loops and one row follows them. With
// GROUP BY, rows first go into a sorter, then a pass over the sorted records steps the aggregates
// and outputs a group at each key change. Column reads are redirected to match the phase, so the
// same expressions can be coded against different places.
void codeAggregate(Parse* p, Select* sel, SelectInfo* info, SelectDest* dest, const Limits& lim,
                   int done, bool arm) {
  CodegenState& st = cgState(p);
  std::set<const Expr*> aggSet(info->aggs.begin(), info->aggs.end());
  bool grouped = !sel->groupBy.empty();
  std::vector<OrderTerm>& ob = sel->orderBy;
  // An ungrouped aggregate gives at most one row, so sorting it would be pointless; for a compound
  // part the compound sorts.
  bool useSort = grouped && !arm && !ob.empty();
  // The size test also keeps groupBy[i] in range below. With GROUP BY a, b, an ORDER BY a needs no
  // second sort, while ORDER BY b, ORDER BY a DESC or ORDER BY a NULLS LAST keeps it.
  if (useSort && ob.size() <= sel->groupBy.size()) {
    // Groups come out in ascending order of their keys (under the keys' collations, NULLs
    // first): an ORDER BY of leading group keys, ascending, is already met.
    bool same = true;
    for (size_t i = 0; i < ob.size() && same; i++) {
      const OrderTerm& o = ob[i];
      int ref = i < info->orderRef.size() ? info->orderRef[i] : -1;
      const Expr* x = ref >= 0 && size_t(ref) < sel->columns.size()
                          ? sel->columns[size_t(ref)].expr.get()
                          : o.expr.get();
      const Expr* g = sel->groupBy[i].get();
      same = !o.desc && o.nulls != 2 && sameExpr(x, g) &&
             nameEqi(exprCollationName(x).empty() ? "BINARY" : exprCollationName(x),
                     exprCollationName(g).empty() ? "BINARY" : exprCollationName(g));
    }
    if (same) useSort = false;
  }

  // Columns the output (and, when grouped, the aggregate steps) read.
  std::vector<std::pair<int, int>> cols;
  for (ResultColumn& rc : sel->columns) collectCols(p, rc.expr.get(), info, aggSet, false, &cols);
  collectCols(p, sel->having.get(), info, aggSet, false, &cols);
  if (!arm) {
    for (OrderTerm& o : ob) collectCols(p, o.expr.get(), info, aggSet, false, &cols);
  }
  // The first nBare entries are the columns that the output reads outside aggregate arguments;
  // columns needed just by the steps follow. SELECT a, sum(b) GROUP BY a gives cols {a, b} with
  // nBare 1, and group sorter records [a, a, b]: one key, then both columns.
  size_t nBare = cols.size();
  if (grouped) {
    for (Expr* a : info->aggs) {
      for (ExprPtr& x : a->list) collectCols(p, x.get(), info, aggSet, true, &cols);
    }
  }
  int nCols = int(cols.size());

  // Aggregate slots.
  std::vector<AggSlot> slots;
  int minMax = -1, nMinMax = 0;
  for (Expr* a : info->aggs) {
    AggSlot s;
    s.e = a;
    s.def = static_cast<const FuncDef*>(a->resolved);
    s.acc = p->newAcc();
    s.nArg = int(a->list.size());
    // A register is reserved even for a call without arguments, so a.args is a valid register
    // number for kAggStep in that case too.
    s.args = s.nArg ? p->newReg(s.nArg) : p->newReg();
    s.result = p->newReg();
    if (s.def->flags & kFuncNeedsCollation) {
      std::string c;
      // The first argument that carries a collation decides for the whole call.
      for (ExprPtr& x : a->list) {
        c = exprCollationName(x.get());
        if (!c.empty()) break;
      }
      s.coll = collByName(p, c);
    }
    if (a->distinct) {
      s.distinctCursor = p->newCursor();
      auto ki = std::make_shared<KeyInfo>();
      ki->nField = 1;
      // Values are the same when the argument's collation says so (count(DISTINCT x
      // COLLATE NOCASE) counts 'a' and 'A' once).
      const Collation* dc = s.coll;
      if (dc == nullptr && !a->list.empty()) dc = exprCollation(p, a->list[0].get());
      ki->coll.push_back(dc);
      p->emit(Op::kOpenEphemeral, s.distinctCursor, 1, 0, keyInfoP4(ki), 0);
    }
    if (s.def->flags & kFuncMinMaxAgg) {
      nMinMax++;
      // Index this slot will have once pushed below.
      minMax = int(slots.size());
    }
    slots.push_back(s);
  }
  // Bare columns can follow one min() or max(), not two that may pick different rows. SELECT
  // min(a), max(a), b therefore falls back to the last row, and with no bare columns the tracking
  // would be wasted.
  if (nMinMax != 1 || nBare == 0) minMax = -1;

  int bare = nBare ? p->newReg(int(nBare)) : 0;
  int bestReg = minMax >= 0 ? p->newReg() : 0;
  int haveBest = minMax >= 0 ? p->newReg() : 0;
  // Over an empty input no step runs, yet an ungrouped aggregate still outputs a row; its bare
  // columns then read as NULL.
  if (nBare) p->emit(Op::kNull, 0, bare, bare + int(nBare) - 1);

  int distinctCur = sel->distinct ? openDistinct(p, info) : -1;
  SortPlan sp;
  if (useSort) {
    prepareSorter(p, info, ob, &sp);
    // Here the need for the sort is already settled, so the placeholder is filled in at once,
    // still ahead of the loops.
    finishSorterOpen(p, info, ob, &sp, info->nCol);
    // Its plan line follows the loops' and the grouping's (added below).
  }

  // Decides where later column reads in the generated code find their values: in the bare
  // registers while a group is output, or in the sorted record, behind the group keys, while rows
  // are stepped. It changes compile-time state, so pair it with clearRedirect around the code it
  // is meant for; a leftover entry would misdirect later reads.
  auto setRedirect = [&](bool toBare, int pseudo) {
    for (int j = 0; j < nCols; j++) {
      ColumnRedirect r;
      if (toBare) {
        if (size_t(j) >= nBare) continue;
        r.reg = bare + j;
      } else {
        r.cursor = pseudo;
        r.column = int(sel->groupBy.size()) + j;
      }
      st.redirect[redirectKey(cols[size_t(j)].first, cols[size_t(j)].second)] = r;
    }
  };
  auto clearRedirect = [&]() {
    for (auto& c : cols) st.redirect.erase(redirectKey(c.first, c.second));
  };
  // Copies the bare columns of the current row (as the current phase reads them).
  auto copyBare = [&]() {
    for (size_t j = 0; j < nBare; j++) {
      Source* src = st.sourceOf[cols[j].first];
      codeColumnRead(p, src, cols[j].second, bare + int(j));
    }
  };
  // The output of one group: finals, HAVING, the row.
  auto emitOutput = [&](int skip) {
    for (AggSlot& a : slots) {
      P4 fp;
      fp.kind = P4::kFunc;
      fp.func = a.def;
      p->emit(Op::kAggFinal, a.result, 0, a.acc, fp, 0);
    }
    for (AggSlot& a : slots) st.aggResult[a.e] = a.result;
    setRedirect(true, -1);
    if (sel->having) codeJumpIfFalse(p, sel->having.get(), skip, true);
    int nCol = info->nCol;
    if (useSort) {
      int block = sorterBlock(p, sp, nCol);
      int res = block + sp.nKey + 1;
      for (int i = 0; i < nCol; i++) codeExpr(p, sel->columns[size_t(i)].expr.get(), res + i);
      if (distinctCur >= 0) distinctCheck(p, distinctCur, res, nCol, skip);
      pushToSorter(p, info, ob, sp, block, nCol);
    } else {
      int res = resultRegisters(p, dest, nCol, distinctCur < 0);
      for (int i = 0; i < nCol; i++) codeExpr(p, sel->columns[size_t(i)].expr.get(), res + i);
      if (distinctCur >= 0) distinctCheck(p, distinctCur, res, nCol, skip);
      outputRow(p, dest, res, nCol, lim, skip, done);
    }
    clearRedirect();
    for (AggSlot& a : slots) st.aggResult.erase(a.e);
  };

  if (!grouped) {
    if (minMax >= 0) p->emit(Op::kInteger, 0, haveBest);
    // Bare columns would need an actual row, which kCount does not supply, so they force the
    // normal scan.
    if (isCountStarOnly(info) && nBare == 0) {
      Source* s = info->srcs[0];
      p->useDatabase(s->iDb, false);
      // whereBegin is not used on this path, so the cursor is opened and the plan line added by
      // hand.
      p->emit(Op::kOpenRead, s->cursor, int(s->table->root), s->iDb,
              intP4(int64_t(s->table->columns.size())), 0);
      p->comment(s->table->name);
      p->addPlan(p->currentPlanParent, "SCAN " + s->name);
      planDistinct(p, distinctCur);
      int cnt = p->newReg();
      p->emit(Op::kCount, s->cursor, cnt, 0);
      // Each slot is a count(*) over the same table, so one count serves them all.
      for (AggSlot& a : slots) {
        p->emit(Op::kSCopy, cnt, a.result, 0);
        st.aggResult[a.e] = a.result;
      }
      int skip = p->newLabel();
      if (sel->having) codeJumpIfFalse(p, sel->having.get(), skip, true);
      int nCol = info->nCol;
      int res = resultRegisters(p, dest, nCol, distinctCur < 0);
      for (int i = 0; i < nCol; i++) codeExpr(p, sel->columns[size_t(i)].expr.get(), res + i);
      outputRow(p, dest, res, nCol, lim, skip, done);
      p->placeLabel(skip);
      for (AggSlot& a : slots) st.aggResult.erase(a.e);
      return;
    }
    WhereOptions opt;
    auto w = whereBegin(p, info, sel->where.get(), opt);
    if (p->failed()) return;
    planDistinct(p, distinctCur);
    std::vector<AggSlot> tmp;
    stepAggregates(p, slots, minMax, bestReg, haveBest, copyBare);
    whereEnd(p, w.get());
    // The output sits after the loops and runs once whatever the input, so count(x) over an empty
    // table still gives a row with 0. A false HAVING removes that row.
    int skip = p->newLabel();
    emitOutput(skip);
    p->placeLabel(skip);
    return;
  }

  // GROUP BY: rows into a sorter by the group keys, then one pass over the sorted rows.
  int nG = int(sel->groupBy.size());
  int sorter = p->newCursor();
  // The same key description sorts the records and detects group changes below. If the two
  // differed, equal keys might not be adjacent and a group could come out in pieces.
  auto gk = std::make_shared<KeyInfo>();
  gk->nField = nG;
  for (ExprPtr& g : sel->groupBy) gk->coll.push_back(collByName(p, exprCollationName(g.get())));
  p->emit(Op::kSorterOpen, sorter, nG + nCols, 0, keyInfoP4(gk), 0);
  WhereOptions opt;
  auto w = whereBegin(p, info, sel->where.get(), opt);
  if (p->failed()) return;
  {
    // Sorter record: the nG group keys, then the nCols columns in the order of cols. setRedirect
    // relies on this when it reads column nG + j.
    int block = p->newReg(nG + nCols);
    for (int i = 0; i < nG; i++) codeExpr(p, sel->groupBy[size_t(i)].get(), block + i);
    for (int j = 0; j < nCols; j++) {
      Source* src = st.sourceOf[cols[size_t(j)].first];
      codeColumnRead(p, src, cols[size_t(j)].second, block + nG + j);
    }
    int rec = p->newReg();
    p->emit(Op::kMakeRecord, block, nG + nCols, rec);
    p->emit(Op::kSorterInsert, sorter, rec, 0);
  }
  whereEnd(p, w.get());
  p->addPlan(p->currentPlanParent, "USE TEMP B-TREE FOR GROUP BY");
  planDistinct(p, distinctCur);
  if (useSort) p->addPlan(p->currentPlanParent, "USE TEMP B-TREE FOR ORDER BY");

  int pseudo = p->newCursor();
  int recReg = p->newReg();
  p->emit(Op::kOpenPseudo, pseudo, recReg, nG + nCols);
  // prev holds the keys of the open group and curKeys those of the row just read. haveGroup stays
  // 0 until the first row, when prev has no value to compare with.
  int prev = p->newReg(nG), curKeys = p->newReg(nG);
  int haveGroup = p->newReg();
  int ret = p->newReg();
  int lOutput = p->newLabel(), lAfter = p->newLabel(), lLoop = p->newLabel();
  int lDiff = p->newLabel(), lStart = p->newLabel(), lSame = p->newLabel();
  int lNoRows = p->newLabel();
  p->emit(Op::kInteger, 0, haveGroup);
  // No rows means no groups: the jump passes over the final output call, unlike the ungrouped
  // case, which still gives one row.
  p->emit(Op::kSorterSort, sorter, lNoRows, 0);
  p->placeLabel(lLoop);
  p->emit(Op::kSorterData, sorter, recReg, pseudo);
  for (int i = 0; i < nG; i++) p->emit(Op::kColumn, pseudo, i, curKeys + i);
  p->emit(Op::kIfNot, haveGroup, lStart, 0);
  // For keys 1, 1, 2 the first row opens a group, the second compares equal and is only stepped,
  // and the third differs, so group 1 is output and a new group starts. The call after the loop
  // then outputs group 2.
  p->emit(Op::kCompare, curKeys, prev, nG, keyInfoP4(gk), 0);
  p->emit(Op::kJump, lDiff, lSame, lDiff);
  p->placeLabel(lDiff);
  // The finished group must be output before prev, the bare registers and the DISTINCT sets are
  // reset for the new one.
  p->emit(Op::kGosub, ret, lOutput, 0);
  p->placeLabel(lStart);
  p->emit(Op::kCopy, curKeys, prev, nG - 1);
  p->emit(Op::kInteger, 1, haveGroup);
  if (minMax >= 0) p->emit(Op::kInteger, 0, haveBest);
  if (nBare) p->emit(Op::kNull, 0, bare, bare + int(nBare) - 1);
  for (AggSlot& a : slots) {
    // Each group counts its distinct values afresh; a value seen in the previous group must not be
    // skipped in this one.
    if (a.distinctCursor >= 0) p->emit(Op::kResetSorter, a.distinctCursor, 0, 0);
  }
  p->placeLabel(lSame);
  setRedirect(false, pseudo);
  stepAggregates(p, slots, minMax, bestReg, haveBest, copyBare);
  clearRedirect();
  p->emit(Op::kSorterNext, sorter, lLoop, 0);
  // A key change triggers the output of the group before it, so the last group has nothing after
  // it to trigger its own and is output here.
  p->emit(Op::kGosub, ret, lOutput, 0);
  p->emit(Op::kGoto, 0, lAfter, 0);
  // The output subroutine.
  p->placeLabel(lOutput);
  int lRet = p->newLabel();
  emitOutput(lRet);
  p->placeLabel(lRet);
  p->emit(Op::kReturn, ret, 0, 0);
  p->placeLabel(lAfter);
  p->placeLabel(lNoRows);
  // With a sort pending, the subroutine has only filled the sorter; LIMIT and OFFSET take effect
  // here.
  if (useSort) outputSorter(p, sp, dest, info->nCol, lim, done);
}

// ---- simple selects ----

void codeValues(Parse* p, Select* sel, SelectInfo* info, SelectDest* dest, int done) {
  int n = info->nCol;
  p->addPlan(p->currentPlanParent,
             sel->valuesRows.size() == 1
                 ? std::string("SCAN CONSTANT ROW")
                 : "SCAN " + std::to_string(sel->valuesRows.size()) + " CONSTANT ROWS");
  for (ExprList& row : sel->valuesRows) {
    int res = resultRegisters(p, dest, n, true);
    for (int i = 0; i < n; i++) codeExpr(p, row[size_t(i)].get(), res + i);
    emitRowToDest(p, dest, res, n, done);
  }
}

// One SELECT core. arm: part of a compound (the compound applies ORDER BY and LIMIT).
void codeCore(Parse* p, Select* sel, SelectInfo* info, SelectDest* dest, bool arm) {
  int done = p->newLabel();
  if (sel->isValues) {
    codeValues(p, sel, info, dest, done);
    p->placeLabel(done);
    return;
  }
  Limits lim;
  if (!arm) lim = codeLimits(p, sel, done);
  if (info->isAgg) {
    codeAggregate(p, sel, info, dest, lim, done, arm);
    p->placeLabel(done);
    return;
  }
  std::vector<OrderTerm>& ob = sel->orderBy;
  bool wantSort = !arm && !ob.empty();
  int distinctCur = sel->distinct ? openDistinct(p, info) : -1;
  SortPlan sp;
  // Placed before whereBegin so that the sorter, if it turns out to be needed, is opened once and
  // not per row.
  if (wantSort) prepareSorter(p, info, ob, &sp);
  WhereOptions opt;
  opt.orderBy = wantSort ? &ob : nullptr;
  opt.wantOrder = wantSort;
  auto w = whereBegin(p, info, sel->where.get(), opt);
  if (p->failed()) return;
  planDistinct(p, distinctCur);
  // Whether the chosen loops already yield the ORDER BY order is known only now. If they do, the
  // placeholder stays a kNoop, rows go directly to the destination, and LIMIT can end the scan
  // early.
  bool sorted = wantSort && !whereOrderDelivered(w.get());
  if (sorted) {
    finishSorterOpen(p, info, ob, &sp, info->nCol);
    p->addPlan(p->currentPlanParent, "USE TEMP B-TREE FOR ORDER BY");
  }
  int nCol = info->nCol;
  // A dropped row goes here, to the next turn of the loops, and not to done, which would end the
  // whole select.
  int cont = whereContinueLabel(w.get());
  if (sorted) {
    int block = sorterBlock(p, sp, nCol);
    int res = block + sp.nKey + 1;
    for (int i = 0; i < nCol; i++) codeExpr(p, sel->columns[size_t(i)].expr.get(), res + i);
    if (distinctCur >= 0) distinctCheck(p, distinctCur, res, nCol, cont);
    pushToSorter(p, info, ob, sp, block, nCol);
  } else {
    int res = resultRegisters(p, dest, nCol, distinctCur < 0);
    for (int i = 0; i < nCol; i++) codeExpr(p, sel->columns[size_t(i)].expr.get(), res + i);
    if (distinctCur >= 0) distinctCheck(p, distinctCur, res, nCol, cont);
    outputRow(p, dest, res, nCol, lim, cont, done);
  }
  whereEnd(p, w.get());
  if (sorted) outputSorter(p, sp, dest, nCol, lim, done);
  p->placeLabel(done);
}

// ---- compounds ----

// Produces the rows of s into an ephemeral table (wantSet false) or index (true); returns
// the cursor, *isSet tells which it is.
int produce(Parse* p, Select* s, SelectInfo* top, bool wantSet, bool* isSet, int n);

// With key information the cursor is an index that can be searched by row value; without it, it is
// a table that keeps duplicates. The collations come from top, so all parts of a compound compare
// rows alike.
int newEphemeral(Parse* p, SelectInfo* top, bool set, int n) {
  int cur = p->newCursor();
  if (set) {
    p->emit(Op::kOpenEphemeral, cur, n, 0, keyInfoP4(setKeyInfo(p, top, n)), 0);
  } else {
    p->emit(Op::kOpenEphemeral, cur, n, 0);
  }
  return cur;
}

// Copies every row of ephemeral cursor from into a new table or set.
int convert(Parse* p, int from, SelectInfo* top, bool toSet, int n) {
  int to = newEphemeral(p, top, toSet, n);
  SelectDest d;
  d.kind = toSet ? SelectDest::kSet : SelectDest::kTable;
  d.cursor = to;
  int regs = p->newReg(n);
  int loop = p->newLabel(), end = p->newLabel();
  p->emit(Op::kRewind, from, end, 0);
  p->placeLabel(loop);
  for (int i = 0; i < n; i++) p->emit(Op::kColumn, from, i, regs + i);
  emitRowToDest(p, &d, regs, n, end);
  p->emit(Op::kNext, from, loop, 0);
  p->placeLabel(end);
  return to;
}

// Codes one part with arm set to true, so ORDER BY and LIMIT are left to the compound. The part
// must have been resolved together with the whole compound.
void codeArm(Parse* p, Select* s, SelectDest* d) {
  SelectInfo* si = infoOf(p, s);
  if (si == nullptr) {
    p->error("unresolved compound part");
    return;
  }
  d->nCol = si->nCol;
  codeCore(p, s, si, d, true);
}

const char* opName(CompoundOp op) {
  switch (op) {
    case CompoundOp::kUnion:
      return "UNION USING TEMP B-TREE";
    case CompoundOp::kUnionAll:
      return "UNION ALL";
    case CompoundOp::kIntersect:
      return "INTERSECT USING TEMP B-TREE";
    case CompoundOp::kExcept:
      return "EXCEPT USING TEMP B-TREE";
    default:
      return "";
  }
}

// Recurses leftwards through prior, so operators apply from left to right. For a UNION b EXCEPT c,
// the call for c asks b for a set, b asks a; a fills the set, b adds to it and c deletes from it,
// all on one cursor. wantSet is only a wish, honoured by the left-most part, and callers convert
// when *isSet says otherwise.
int produce(Parse* p, Select* s, SelectInfo* top, bool wantSet, bool* isSet, int n) {
  int parent = p->currentPlanParent;
  if (s->prior == nullptr) {
    int cur = newEphemeral(p, top, wantSet, n);
    SelectDest d;
    d.kind = wantSet ? SelectDest::kSet : SelectDest::kTable;
    d.cursor = cur;
    p->currentPlanParent = p->addPlan(parent, "LEFT-MOST SUBQUERY");
    codeArm(p, s, &d);
    p->currentPlanParent = parent;
    *isSet = wantSet;
    return cur;
  }
  bool priorSet = false;
  int cur = -1;
  switch (s->op) {
    case CompoundOp::kUnionAll: {
      cur = produce(p, s->prior.get(), top, false, &priorSet, n);
      // Duplicates must survive UNION ALL, so a set left by an earlier UNION is first copied into
      // a table; further rows can then repeat its contents.
      if (priorSet) cur = convert(p, cur, top, false, n);
      SelectDest d;
      d.kind = SelectDest::kTable;
      d.cursor = cur;
      p->currentPlanParent = p->addPlan(parent, opName(s->op));
      codeArm(p, s, &d);
      *isSet = false;
      break;
    }
    case CompoundOp::kUnion:
    case CompoundOp::kExcept: {
      cur = produce(p, s->prior.get(), top, true, &priorSet, n);
      // Reached when the left side ended in UNION ALL. For a UNION ALL b UNION c, the duplicates
      // within a and b disappear in this conversion, before c is added.
      if (!priorSet) cur = convert(p, cur, top, true, n);
      SelectDest d;
      // UNION adds the part's rows to the left set and EXCEPT removes them from it, so neither
      // needs a second set.
      d.kind = s->op == CompoundOp::kUnion ? SelectDest::kSet : SelectDest::kSetDelete;
      d.cursor = cur;
      p->currentPlanParent = p->addPlan(parent, opName(s->op));
      codeArm(p, s, &d);
      *isSet = true;
      break;
    }
    case CompoundOp::kIntersect: {
      int left = produce(p, s->prior.get(), top, true, &priorSet, n);
      if (!priorSet) left = convert(p, left, top, true, n);
      // INTERSECT cannot work in place: the right part gets its own set, and the rows of left that
      // are also found there go into a third. As left holds no duplicates, the result has none
      // either.
      int right = newEphemeral(p, top, true, n);
      SelectDest d;
      d.kind = SelectDest::kSet;
      d.cursor = right;
      p->currentPlanParent = p->addPlan(parent, opName(s->op));
      codeArm(p, s, &d);
      p->currentPlanParent = parent;
      cur = newEphemeral(p, top, true, n);
      int regs = p->newReg(n);
      int loop = p->newLabel(), next = p->newLabel(), end = p->newLabel();
      p->emit(Op::kRewind, left, end, 0);
      p->placeLabel(loop);
      for (int i = 0; i < n; i++) p->emit(Op::kColumn, left, i, regs + i);
      p->emit(Op::kNotFound, right, next, regs, intP4(n), 0);
      int rec = p->newReg();
      p->emit(Op::kMakeRecord, regs, n, rec);
      p->emit(Op::kIdxInsert, cur, rec, 0);
      p->placeLabel(next);
      p->emit(Op::kNext, left, loop, 0);
      p->placeLabel(end);
      *isSet = true;
      break;
    }
    default:
      p->error("unknown compound operator");
      return -1;
  }
  p->currentPlanParent = parent;
  return cur;
}

// sel is the last part as written, and its ORDER BY, LIMIT and OFFSET belong to the whole
// compound. Either the parts stream directly to dest, or they are gathered by produce and read
// back, through a sorter when there is an ORDER BY.
void codeCompound(Parse* p, Select* sel, SelectInfo* top, SelectDest* dest) {
  int n = top->nCol;
  int parent = p->currentPlanParent;
  p->currentPlanParent = p->addPlan(parent, "COMPOUND QUERY");
  std::vector<Select*> cores;
  bool allUnionAll = true;
  for (Select* s = sel; s != nullptr; s = s->prior.get()) {
    cores.push_back(s);
    // The operator is stored on the right-hand part, so the left-most one, without prior, has none
    // to check.
    if (s->prior && s->op != CompoundOp::kUnionAll) allUnionAll = false;
  }
  std::reverse(cores.begin(), cores.end());
  // Nothing has to be compared, ordered or counted across the parts, so each can write to dest in
  // turn without a temporary table. A LIMIT rules this out because parts are coded without limits
  // of their own.
  if (allUnionAll && sel->orderBy.empty() && !sel->limit && !sel->offset) {
    int compoundParent = p->currentPlanParent;
    for (size_t i = 0; i < cores.size(); i++) {
      p->currentPlanParent =
          p->addPlan(compoundParent, i == 0 ? "LEFT-MOST SUBQUERY" : "UNION ALL");
      codeArm(p, cores[i], dest);
      if (p->failed()) return;
    }
    dest->nCol = n;
    p->currentPlanParent = parent;
    return;
  }
  bool isSet = false;
  int cur = produce(p, sel, top, false, &isSet, n);
  if (p->failed()) return;
  p->currentPlanParent = parent;
  int done = p->newLabel();
  Limits lim = codeLimits(p, sel, done);
  std::vector<OrderTerm>& ob = sel->orderBy;
  SortPlan sp;
  if (!ob.empty()) {
    prepareSorter(p, top, ob, &sp);
    finishSorterOpen(p, top, ob, &sp, n);
    p->addPlan(parent, "USE TEMP B-TREE FOR ORDER BY");
  }
  int loop = p->newLabel(), next = p->newLabel(), end = p->newLabel();
  // Table and set are walked the same way, so isSet is not needed any more. A set delivers its
  // rows in key order, a table in insertion order.
  p->emit(Op::kRewind, cur, end, 0);
  p->placeLabel(loop);
  if (sp.active) {
    int block = sorterBlock(p, sp, n);
    int res = block + sp.nKey + 1;
    for (int i = 0; i < n; i++) p->emit(Op::kColumn, cur, i, res + i);
    // ORDER BY terms of a compound name result columns only.
    emitKeysFromResults(p, res, top->orderRef, sp.keyFlag, block);
    p->emit(Op::kSequence, sp.cursor, block + sp.nKey, 0);
    int rec = p->newReg();
    p->emit(Op::kMakeRecord, block, sp.nKey + 1 + n, rec);
    p->emit(Op::kSorterInsert, sp.cursor, rec, 0);
  } else {
    int res = resultRegisters(p, dest, n, true);
    for (int i = 0; i < n; i++) p->emit(Op::kColumn, cur, i, res + i);
    outputRow(p, dest, res, n, lim, next, end);
  }
  p->placeLabel(next);
  p->emit(Op::kNext, cur, loop, 0);
  p->placeLabel(end);
  if (sp.active) outputSorter(p, sp, dest, n, lim, done);
  p->placeLabel(done);
  dest->nCol = n;
}

// ---- recursive common table expressions ----

// The rows of a recursive CTE: the initial part fills a queue; each row taken from the
// queue is output and fed to the recursive part, whose rows join the queue. Rows leave the
// queue in the order they came, or with an ORDER BY, smallest key first (ties in arrival
// order): the queue is then a temporary index on [keys, arrival number, columns].
void codeRecursive(Parse* p, Select* sel, SelectInfo* top, Source* ref, SelectDest* dest) {
  int n = top->nCol;
  int queue = p->newCursor();
  std::vector<OrderTerm>& ob = sel->orderBy;
  // Lives on this stack frame while qd points at it. That is enough, because qd is used only while
  // code is being emitted, before this function returns.
  QueueOrder order;
  if (!ob.empty()) {
    for (size_t i = 0; i < ob.size(); i++) {
      int col = i < top->orderRef.size() ? top->orderRef[i] : -1;
      // The queue stores just the result columns and the keys copied from them, so a term that is
      // some other expression has no value to sort by.
      if (col < 0 || col >= n) {
        p->error("ORDER BY term of a recursive query does not match any result column");
        return;
      }
      bool flag = nullsFlagged(ob[i]);
      order.flag.push_back(flag ? 1 : 0);
      order.colRef.push_back(col);
      order.nKey += flag ? 2 : 1;
    }
    p->emit(Op::kOpenEphemeral, queue, order.nKey + 1 + n, 0,
            keyInfoP4(orderKeyInfo(p, top, ob, order.flag, order.nKey)), 0);
  } else {
    p->emit(Op::kOpenEphemeral, queue, n, 0);
  }
  int seen = -1;
  // Holds each row that ever entered the queue, including those already taken out. With UNION this
  // is what ends a recursion over cyclic data, as a row seen before does not join again. With
  // UNION ALL, the end must come from the query itself or from LIMIT.
  if (sel->op == CompoundOp::kUnion) {
    seen = p->newCursor();
    p->emit(Op::kOpenEphemeral, seen, n, 0, keyInfoP4(setKeyInfo(p, top, n)), 0);
  }
  int done = p->newLabel();
  Limits lim = codeLimits(p, sel, done);
  SelectDest qd;
  qd.kind = SelectDest::kQueue;
  qd.cursor = queue;
  qd.cursor2 = seen;
  if (!ob.empty()) qd.order = &order;
  int parent = p->currentPlanParent;
  p->currentPlanParent = p->addPlan(parent, "SETUP");
  // Goes through codeSelect rather than codeArm because the initial part may itself be a compound.
  codeSelect(p, sel->prior.get(), &qd);
  p->currentPlanParent = p->addPlan(parent, "RECURSIVE STEP");
  if (p->failed()) return;
  int loop = p->newLabel(), next = p->newLabel();
  p->placeLabel(loop);
  // Starts over from the first entry each time, since the previous step may have added rows, and
  // in an ordered queue a new row can belong at the front. An empty queue ends the recursion.
  p->emit(Op::kRewind, queue, done, 0);
  if (ob.empty()) {
    // The recursive part reads its own table from these registers, so the row must be complete
    // here before the step runs.
    for (int i = 0; i < n; i++) p->emit(Op::kColumn, queue, i, ref->baseReg + i);
    p->emit(Op::kRowid, queue, ref->rowidReg, 0);
  } else {
    for (int i = 0; i < n; i++) {
      p->emit(Op::kColumn, queue, order.nKey + 1 + i, ref->baseReg + i);
    }
    p->emit(Op::kColumn, queue, order.nKey, ref->rowidReg);
  }
  // The row is removed once it is in registers and before the step adds new ones, so the next
  // rewind finds a different row.
  p->emit(Op::kDelete, queue, 0, 0);
  // A row skipped by OFFSET is not output but still feeds the recursive step, as next lies before
  // it.
  if (lim.offset) p->emit(Op::kIfPos, lim.offset, next, 1);
  emitRowToDest(p, dest, ref->baseReg, n, done);
  // Checked before the step, so LIMIT can stop an otherwise endless recursion. For SELECT 1 UNION
  // ALL SELECT x+1 with LIMIT 3, the rows 1, 2, 3 are output, the counter reaches 0, and the step
  // for 3 is not run.
  if (lim.limit) p->emit(Op::kDecrJumpZero, lim.limit, done, 0);
  p->placeLabel(next);
  SelectInfo* ri = infoOf(p, sel);
  // Emitted once and run for each row taken. Its rows go back to the queue through qd, and arm set
  // to true keeps the LIMIT and ORDER BY of the whole query from being applied within each step.
  codeCore(p, sel, ri, &qd, true);
  p->emit(Op::kGoto, 0, loop, 0);
  p->placeLabel(done);
  p->currentPlanParent = parent;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void emitRowToDest(Parse* p, SelectDest* dest, int reg, int n, int done) {
  switch (dest->kind) {
    case SelectDest::kOutput:
      p->emit(Op::kResultRow, reg, n, 0);
      break;
    case SelectDest::kTable: {
      int rec = p->newReg(), rid = p->newReg();
      p->emit(Op::kMakeRecord, reg, n, rec);
      p->emit(Op::kNewRowid, dest->cursor, rid, 0);
      p->emit(Op::kInsert, dest->cursor, rec, rid, P4(), kInsertAppend);
      break;
    }
    case SelectDest::kSet: {
      int skip = p->newLabel();
      // The conversion works on a copy, so the caller's registers keep the row as it was computed.
      // The affinity text holds one character per column: for n 3, the destination's character
      // three times.
      int key = reg;
      if (dest->affinity && dest->affinity != char(Affinity::kBlob)) {
        key = p->newReg(n);
        p->emit(Op::kCopy, reg, key, n - 1);
        P4 a;
        a.kind = P4::kText;
        a.text = std::string(size_t(n), dest->affinity);
        p->emit(Op::kAffinity, key, n, 0, a, 0);
      }
      p->emit(Op::kFound, dest->cursor, skip, key, intP4(n), 0);
      int rec = p->newReg();
      p->emit(Op::kMakeRecord, key, n, rec);
      p->emit(Op::kIdxInsert, dest->cursor, rec, 0);
      p->placeLabel(skip);
      break;
    }
    case SelectDest::kSetDelete: {
      int skip = p->newLabel();
      // A row that is not in the set is simply passed over; EXCEPT may well name rows the left
      // side does not have.
      p->emit(Op::kNotFound, dest->cursor, skip, reg, intP4(n), 0);
      p->emit(Op::kIdxDelete, dest->cursor, reg, n);
      p->placeLabel(skip);
      break;
    }
    case SelectDest::kQueue: {
      int skip = p->newLabel();
      // Testing and recording happen before the row is queued, so a row seen earlier skips both
      // kinds of queue below.
      if (dest->cursor2 >= 0) {
        p->emit(Op::kFound, dest->cursor2, skip, reg, intP4(n), 0);
        int k = p->newReg();
        p->emit(Op::kMakeRecord, reg, n, k);
        p->emit(Op::kIdxInsert, dest->cursor2, k, 0);
      }
      if (dest->order != nullptr) {
        // Kept in key order: [flag?, key]..., the arrival number, the columns.
        const QueueOrder& o = *dest->order;
        // Same layout as orderKeyInfo describes. The arrival number keeps rows with equal keys,
        // even fully identical ones, as separate entries, and codeRecursive reads it back at
        // column nKey.
        int block = p->newReg(o.nKey + 1 + n);
        emitKeysFromResults(p, reg, o.colRef, o.flag, block);
        p->emit(Op::kSequence, dest->cursor, block + o.nKey, 0);
        if (n > 0) p->emit(Op::kCopy, reg, block + o.nKey + 1, n - 1);
        int rec = p->newReg();
        p->emit(Op::kMakeRecord, block, o.nKey + 1 + n, rec);
        p->emit(Op::kIdxInsert, dest->cursor, rec, 0);
        p->placeLabel(skip);
        break;
      }
      int rec = p->newReg(), rid = p->newReg();
      p->emit(Op::kMakeRecord, reg, n, rec);
      p->emit(Op::kNewRowid, dest->cursor, rid, 0);
      p->emit(Op::kInsert, dest->cursor, rec, rid, P4(), kInsertAppend);
      p->placeLabel(skip);
      break;
    }
    case SelectDest::kCoroutine:
      // The copy is left out when the row was computed in place. The consumer reads dest->reg, so
      // the row must be there before the yield passes control to it.
      if (reg != dest->reg && n > 0) p->emit(Op::kCopy, reg, dest->reg, n - 1);
      p->emit(Op::kYield, dest->yieldReg, 0, 0);
      break;
    case SelectDest::kRegisters:
      if (reg != dest->reg && n > 0) p->emit(Op::kCopy, reg, dest->reg, n - 1);
      p->emit(Op::kGoto, 0, done, 0);
      break;
    case SelectDest::kExists:
      // Only the 1 is stored here. A select without rows leaves the register untouched, so its
      // earlier value stands for the empty answer.
      p->emit(Op::kInteger, 1, dest->reg);
      p->emit(Op::kGoto, 0, done, 0);
      break;
    case SelectDest::kDiscard:
      break;
  }
}

// Resolves sel, prepares the destination, then codes a single core or a compound. Errors are
// recorded on p, and after one the emitted code is incomplete, so callers should test p->failed().
// dest->nCol is set for the caller, as is dest->reg when it came in as 0.
void codeSelect(Parse* p, Select* sel, SelectDest* dest) {
  if (p->failed() || sel == nullptr) return;
  SelectInfo* info = resolveSelect(p, sel, static_cast<Scope*>(p->outerScope));
  if (info == nullptr || p->failed()) {
    if (!p->failed()) p->error("cannot resolve SELECT");
    return;
  }
  int n = info->nCol;
  dest->nCol = n;
  if ((dest->kind == SelectDest::kCoroutine || dest->kind == SelectDest::kRegisters ||
       dest->kind == SelectDest::kExists) &&
      dest->reg == 0) {
    // At least one register, so that dest->reg is a valid number even without result columns;
    // kExists needs one for its flag.
    dest->reg = p->newReg(std::max(1, n));
  }
  if (dest->kind == SelectDest::kRegisters && n > 0) {
    // The row loops may not run at all; the registers then hold NULL and not leftovers from an
    // earlier use.
    p->emit(Op::kNull, 0, dest->reg, dest->reg + n - 1);
  }
  int depth = p->nestingDepth++;
  (void)depth;
  if (sel->prior) {
    // A recursive CTE's rows, when this select is one.
    codeCompound(p, sel, info, dest);
  } else {
    codeCore(p, sel, info, dest, false);
  }
  p->nestingDepth--;
}

// Called by the source set-up for a recursive CTE (see where.cpp through codeSelect).
void codeRecursiveSelect(Parse* p, Source* src, SelectDest* dest) {
  SelectInfo* top = infoOf(p, src->sub);
  if (top == nullptr) {
    p->error("unresolved recursive query");
    return;
  }
  dest->nCol = top->nCol;
  codeRecursive(p, src->sub, top, src->recursiveRefSource, dest);
}

// Resolves the select without emitting its row code. Either output pointer may be null, and when
// resolution fails both vectors are left as they were.
void selectColumnNames(Parse* p, Select* sel, std::vector<std::string>* names,
                       std::vector<std::string>* decltypes) {
  SelectInfo* info = resolveSelect(p, sel, static_cast<Scope*>(p->outerScope));
  if (info == nullptr) return;
  if (names) *names = info->names;
  if (decltypes) *decltypes = info->decltypes;
}

}  // namespace ostrel
