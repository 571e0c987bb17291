// update.cpp: UPDATE.
//
// The rowids of the rows to change are collected first (collectRowids), so that the WHERE
// clause never sees rows the statement has already changed; then, for each, the old row is
// read into registers, the SET expressions are evaluated over it, and the new row is checked
// and written by the RowWriter shared with INSERT (constraints, conflicts, the entries of
// the indexes whose key may change).
#include "api/connection.h"
#include "sql/schema_edit.h"

namespace ostrel {

void compileUpdate(Parse* p, Stmt* s) {
  int iDb = 0;
  Table* t = tableForWrite(p, s, &iDb);
  if (t == nullptr) return;
  int nCol = int(t->columns.size());

  // What each column becomes: a SET expression, or its old value.
  std::vector<Expr*> setExpr(size_t(nCol), nullptr);
  Expr* rowidExpr = nullptr;
  std::vector<ExprPtr> split;  // (a, b) = (x, y) broken into its terms
  for (auto& [cols, expr] : s->sets) {
    std::vector<Expr*> values;
    if (cols.size() == 1) {
      values.push_back(expr.get());
    } else if (expr && expr->op == ExprOp::kVector && expr->list.size() == cols.size()) {
      for (ExprPtr& e : expr->list) values.push_back(e.get());
    } else {
      p->error(std::to_string(cols.size()) + " columns assigned " +
               std::to_string(expr && expr->op == ExprOp::kVector ? expr->list.size() : 1) +
               " values");
      return;
    }
    for (size_t i = 0; i < cols.size(); i++) {
      int c = t->findColumn(cols[i]);
      if (c == -1) {
        p->error("no such column: " + cols[i]);
        return;
      }
      if (c == -2 || c == t->iPKey) {
        rowidExpr = values[i];
        if (c >= 0) setExpr[size_t(c)] = values[i];
      } else {
        setExpr[size_t(c)] = values[i];
      }
    }
  }
  bool rowidChanges = rowidExpr != nullptr;

  int eph = collectRowids(p, s, t);
  if (eph < 0) return;

  RowWriter w;
  w.p = p;
  w.t = t;
  w.iDb = iDb;
  w.stmtConflict = s->onConflict;
  w.affected.assign(t->indexes.size(), false);
  for (size_t k = 0; k < t->indexes.size(); k++) {
    const Index* ix = t->indexes[k];
    bool a = rowidChanges || !ix->partialWhereText.empty();
    for (int c : ix->columns) a = a || setExpr[size_t(c)] != nullptr;
    w.affected[k] = a;
  }
  w.openCursors();
  // When the rowid changes, a row this statement has already moved can land on a rowid still
  // waiting in the list (its original row was replaced away): the set of rowids written so
  // far keeps such a row from being updated a second time.
  int moved = -1;
  if (rowidChanges) {
    moved = p->newCursor();
    auto ki = std::make_shared<KeyInfo>();
    ki->nField = 1;
    p->emit(Op::kOpenEphemeral, moved, 1, 0, keyInfoP4(std::move(ki)));
  }
  int rOld = p->newReg();
  int oldBase = p->newReg(nCol);
  int rNew = p->newReg();
  int newBase = p->newReg(nCol);
  int lEnd = p->newLabel(), lNext = p->newLabel();
  p->emit(Op::kRewind, eph, lEnd);
  int lLoop = p->nextAddr();
  p->emit(Op::kColumn, eph, 0, rOld);
  if (moved >= 0) {
    p->emit(Op::kFound, moved, lNext, rOld, intP4(1), 0);
  }
  p->emit(Op::kNotExists, w.cur, lNext, rOld);
  // The old values are copied out of the page: the writes below change it.
  int tmpBase = p->newReg(nCol);
  for (int i = 0; i < nCol; i++) emitTableColumn(p, t, w.cur, i, tmpBase + i);
  p->emit(Op::kCopy, tmpBase, oldBase, nCol - 1);

  RowScope scope;
  scope.table = t;
  scope.alias = s->alias;
  scope.baseReg = oldBase;
  scope.rowidReg = rOld;
  for (int i = 0; i < nCol; i++) {
    if (i == t->iPKey) continue;
    if (setExpr[size_t(i)]) {
      resolveInRow(p, setExpr[size_t(i)], scope);
      if (p->failed()) return;
      codeExpr(p, setExpr[size_t(i)], newBase + i);
    } else {
      p->emit(Op::kSCopy, oldBase + i, newBase + i);
    }
  }
  if (rowidExpr) {
    resolveInRow(p, rowidExpr, scope);
    if (p->failed()) return;
    codeExpr(p, rowidExpr, rNew);
    p->emit(Op::kMustBeInt, rNew, 0);
  } else {
    p->emit(Op::kSCopy, rOld, rNew);
  }

  w.rowidReg = rNew;
  w.baseReg = newBase;
  w.oldRowidReg = rOld;
  w.rowidMayBeExplicit = rowidChanges;
  w.skipLabel = lNext;
  w.emitChecks();
  if (p->failed()) return;
  w.emitDeleteIndexEntries(oldBase, rOld, true);
  // Conflict checks and REPLACE deletes may have moved the table cursor.
  p->emit(Op::kNotExists, w.cur, lNext, rOld);
  if (rowidChanges) {
    int lSame = p->newLabel();
    p->emit(Op::kEq, rOld, lSame, rNew);
    p->emit(Op::kDelete, w.cur);
    p->placeLabel(lSame);
  }
  w.emitWrite(kInsertCount);
  if (moved >= 0) {
    int rec = p->newReg();
    p->emit(Op::kMakeRecord, rNew, 1, rec);
    p->emit(Op::kIdxInsert, moved, rec, 0);
  }
  p->placeLabel(lNext);
  p->emit(Op::kNext, eph, lLoop);
  p->placeLabel(lEnd);
}

}  // namespace ostrel
