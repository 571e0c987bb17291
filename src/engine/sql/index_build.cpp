// index_build.cpp: filling a new index from its table by sorting its keys (see
// index_build.h).
#include "sql/index_build.h"

#include <memory>
#include <string>

#include "sql/catalog.h"
#include "sql/parser.h"
#include "sql/schema_edit.h"

namespace ostrel {

void emitIndexFill(Parse* p, const Table* t, const Index* ix, int iDb) {
  int nCol = int(ix->columns.size());
  int sc = p->newCursor();      // schema table: the new root page
  int ic = p->newCursor();      // the new index
  int tc = p->newCursor();      // the table
  int sorter = p->newCursor();  // keys in index order
  int pc = p->newCursor();      // reads the sorted keys' columns (UNIQUE only)
  int rRoot = p->newReg();
  int rKey = p->newReg(nCol + 1);
  int rRec = p->newReg();
  int lDone = p->newLabel();
  int lNext = p->newLabel();
  int lFilled = p->newLabel();

  P4 ki;
  ki.kind = P4::kKeyInfo;
  ki.keyInfo = ix->keyInfo;

  // Pass 1: every row's key into the sorter.
  p->emit(Op::kSorterOpen, sorter, nCol + 1, 0, ki);
  P4 nc;
  nc.kind = P4::kInt;
  nc.i = int64_t(t->columns.size());
  p->emit(Op::kOpenRead, tc, int(t->root), iDb, nc);
  p->emit(Op::kRewind, tc, lFilled);
  int lLoop = p->nextAddr();
  if (!ix->partialWhereText.empty()) {
    ExprPtr w;
    Status es = parseExpression(ix->partialWhereText.c_str(), &w);
    if (!es.isOk()) {
      p->error(es);
      return;
    }
    RowScope scope;
    scope.table = t;
    scope.cursor = tc;
    resolveInRow(p, w.get(), scope);
    if (p->failed()) return;
    codeJumpIfFalse(p, w.get(), lNext, true);
    p->prog->keepAlive.push_back(std::shared_ptr<Expr>(std::move(w)));
  }
  for (int i = 0; i < nCol; i++) emitTableColumn(p, t, tc, ix->columns[size_t(i)], rKey + i);
  p->emit(Op::kRowid, tc, rKey + nCol);
  p->emit(Op::kMakeRecord, rKey, nCol + 1, rRec);
  p->emit(Op::kSorterInsert, sorter, rRec);
  p->placeLabel(lNext);
  p->emit(Op::kNext, tc, lLoop);
  p->placeLabel(lFilled);
  p->emit(Op::kClose, tc);

  // Pass 2: the sorted keys appended to the new tree.
  P4 five;
  five.kind = P4::kInt;
  five.i = 5;
  p->emit(Op::kOpenRead, sc, int(kSchemaRoot), iDb, five);
  p->emit(Op::kLast, sc, lDone);
  p->emit(Op::kColumn, sc, 3, rRoot);
  p->emit(Op::kClose, sc);
  p->emit(Op::kOpenWrite, ic, rRoot, iDb, ki, kOpenRootInReg);
  int rPrev = 0, rCur = 0;
  if (ix->unique) {
    rPrev = p->newReg(nCol);  // the previous key's columns (NULL before the first)
    rCur = p->newReg(nCol);
    p->emit(Op::kOpenPseudo, pc, rRec, nCol + 1);
  }
  p->emit(Op::kSorterSort, sorter, lDone);
  int lSorted = p->nextAddr();
  p->emit(Op::kSorterData, sorter, rRec, ix->unique ? pc : 0);
  if (ix->unique) {
    // Equal keys sort next to each other: compare each with the one before it.
    int lDistinct = p->newLabel();
    int lDup = p->newLabel();
    for (int i = 0; i < nCol; i++) p->emit(Op::kColumn, pc, i, rCur + i);
    for (int i = 0; i < nCol; i++) p->emit(Op::kIsNull, rCur + i, lDistinct);
    p->emit(Op::kCompare, rPrev, rCur, nCol, ki);
    p->emit(Op::kJump, lDistinct, lDup, lDistinct);
    p->placeLabel(lDup);
    std::string msg = "UNIQUE constraint failed: ";
    for (int i = 0; i < nCol; i++) {
      if (i) msg += ", ";
      msg += t->name + "." + t->columns[size_t(ix->columns[size_t(i)])].name;
    }
    P4 m;
    m.kind = P4::kText;
    m.text = msg;
    p->emit(Op::kHalt, OSTREL_RC_CONSTRAINT_UNIQUE, int(ConflictAction::kAbort), 0, m);
    p->placeLabel(lDistinct);
    // A deep copy: the sorter's current record goes away at the next SorterNext.
    p->emit(Op::kCopy, rCur, rPrev, nCol - 1);
  }
  p->emit(Op::kIdxInsert, ic, rRec, 0, P4(), kInsertAppend);
  p->emit(Op::kSorterNext, sorter, lSorted);
  p->placeLabel(lDone);
  p->emit(Op::kClose, ic);
  p->emit(Op::kClose, sorter);
  if (ix->unique) p->emit(Op::kClose, pc);
}

}  // namespace ostrel
