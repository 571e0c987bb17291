// delete.cpp: DELETE, and the pieces UPDATE shares with it (the target table, the rowids a
// WHERE clause selects).
//
// The rows to delete are found first: "SELECT rowid FROM t WHERE ..." compiled by the SELECT
// code generator (so that it uses the table's indexes) fills an ephemeral index with their
// rowids; then each is deleted with its index entries. A DELETE without WHERE clears the
// table's tree and its indexes at once, counting the rows.
#include "api/connection.h"
#include "sql/schema_edit.h"

namespace ostrel {

Table* tableForWrite(Parse* p, Stmt* s, int* iDbOut) {
  ostrel3_conn* db = p->db;
  if (!s->db.empty() && findDatabase(db, s->db) < 0) {
    p->error("unknown database " + s->db);
    return nullptr;
  }
  int iDb = -1;
  Table* t = findTable(db, s->db, s->name, &iDb);
  if (t == nullptr) {
    p->error("no such table: " + (s->db.empty() ? "" : s->db + ".") + s->name);
    return nullptr;
  }
  if (t->isView) {
    p->error("cannot modify " + t->name + " because it is a view");
    return nullptr;
  }
  if (t->isVirtual || (t->root == kSchemaRoot && !db->writableSchema)) {
    p->error("table " + t->name + " may not be modified");
    return nullptr;
  }
  if (iDb == 1) {
    Status st = ensureTempDb(db);
    if (!st.isOk()) {
      p->error(st);
      return nullptr;
    }
  }
  p->useDatabase(iDb, true);
  p->prog->readOnly = false;
  *iDbOut = iDb;
  return t;
}

int collectRowids(Parse* p, Stmt* s, const Table* t) {
  std::string rowidName;
  if (t->iPKey >= 0) {
    rowidName = t->columns[size_t(t->iPKey)].name;
  } else {
    for (const char* n : {"rowid", "_rowid_", "oid"}) {
      if (t->findColumn(n) == -2) {
        rowidName = n;
        break;
      }
    }
  }
  if (rowidName.empty()) {
    p->error("table " + t->name + " has no rowid name left to select by");
    return -1;
  }
  auto sel = std::make_shared<Select>();
  ResultColumn rc;
  rc.expr = std::make_unique<Expr>();
  rc.expr->op = ExprOp::kColumn;
  rc.expr->text = rowidName;
  rc.span = rowidName;
  sel->columns.push_back(std::move(rc));
  SrcItem it;
  it.db = s->db;
  it.name = t->name;
  it.alias = s->alias;
  sel->from.push_back(std::move(it));
  sel->where = std::move(s->where);
  sel->orderBy = std::move(s->orderBy);
  sel->limit = std::move(s->limit);
  sel->offset = std::move(s->offset);
  sel->with = std::move(s->with);
  p->prog->keepAlive.push_back(sel);

  int eph = p->newCursor();
  auto ki = std::make_shared<KeyInfo>();
  ki->nField = 1;
  P4 p4;
  p4.kind = P4::kKeyInfo;
  p4.keyInfo = ki;
  p->emit(Op::kOpenEphemeral, eph, 1, 0, p4);
  SelectDest dest;
  dest.kind = SelectDest::kSet;
  dest.cursor = eph;
  codeSelect(p, sel.get(), &dest);
  if (p->failed()) return -1;
  return eph;
}

void compileDelete(Parse* p, Stmt* s) {
  int iDb = 0;
  Table* t = tableForWrite(p, s, &iDb);
  if (t == nullptr) return;
  bool hasTriggers = false;
  if (const Schema* sc = p->db->dbs[size_t(iDb)].schema.get()) {
    for (const auto& [n, tr] : sc->triggers)
      hasTriggers = hasTriggers || sameName(tr->table, t->name);
  }
  if (!s->where && s->orderBy.empty() && !s->limit && !hasTriggers) {
    p->emit(Op::kClear, int(t->root), iDb, 1);
    for (const Index* ix : t->indexes) p->emit(Op::kClear, int(ix->root), iDb, 0);
    return;
  }
  int eph = collectRowids(p, s, t);
  if (eph < 0) return;
  RowWriter w;
  w.p = p;
  w.t = t;
  w.iDb = iDb;
  w.openCursors();
  int rRowid = p->newReg();
  int lEnd = p->newLabel(), lNext = p->newLabel();
  p->emit(Op::kRewind, eph, lEnd);
  int lLoop = p->nextAddr();
  p->emit(Op::kColumn, eph, 0, rRowid);
  p->emit(Op::kNotExists, w.cur, lNext, rRowid);
  w.emitDeleteCurrent(true);
  p->placeLabel(lNext);
  p->emit(Op::kNext, eph, lLoop);
  p->placeLabel(lEnd);
}

}  // namespace ostrel
