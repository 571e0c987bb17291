// vtable.cpp: connecting virtual tables to their modules and declaring their columns.
#include "sql/vtable.h"

#include <cstring>
#include <vector>

#include "api/connection.h"
#include "sql/parser.h"

namespace ostrel {

namespace {

// The table whose module is inside xCreate / xConnect on this thread (declare_vtab fills
// it), with the connection it belongs to.
struct Declaring {
  ostrel3_conn* db = nullptr;
  Table* table = nullptr;
  bool declared = false;
};
thread_local Declaring* tDeclaring = nullptr;

// The lengths are compared first, so a longer word such as HIDDENX does not match by its first six
// letters. The comparison ignores case.
bool wordIs(const std::string& s, size_t at, size_t n, const char* word) {
  return n == std::strlen(word) && ostrel3_strnicmp(s.c_str() + at, word, int(n)) == 0;
}

// Removes the word HIDDEN from a declared type; true when it was there.
bool takeHidden(std::string* type) {
  std::vector<std::string> words;
  bool hidden = false;
  size_t i = 0;
  std::string out;
  // Words are split at spaces and the kept ones joined by single spaces, so "INTEGER HIDDEN"
  // becomes "INTEGER" and a lone "HIDDEN" becomes an empty type. When the word is absent the type
  // keeps its own spacing.
  while (i < type->size()) {
    while (i < type->size() && (*type)[i] == ' ') i++;
    size_t b = i;
    while (i < type->size() && (*type)[i] != ' ') i++;
    if (i == b) break;
    if (wordIs(*type, b, i - b, "HIDDEN")) {
      hidden = true;
      continue;
    }
    if (!out.empty()) out += ' ';
    out += type->substr(b, i - b);
  }
  if (hidden) *type = out;
  return hidden;
}

}  // namespace

Status declareVirtualTable(ostrel3_conn* db, const char* zSql) {
  Declaring* d = tDeclaring;
  // A declaration counts only while connectVirtualTable on this thread is inside the module's
  // constructor, and only on the connection that called it.
  if (d == nullptr || d->db != db || d->table == nullptr) {
    return Status(OSTREL_RC_MISUSE, "declare_vtab called outside a module's create or connect");
  }
  if (zSql == nullptr) return Status(OSTREL_RC_MISUSE, "declare_vtab without a statement");
  std::unique_ptr<Stmt> st;
  Status ps = parseSchemaSql(zSql, &st);
  if (!ps.isOk()) return Status(OSTREL_RC_ERROR, ps.message());
  if (!st || st->kind != StmtKind::kCreateTable || st->select) {
    return Status(OSTREL_RC_ERROR, "declare_vtab needs a CREATE TABLE statement");
  }
  // The statement is built into a separate Table, so one that fails to parse or build leaves the
  // columns of the real entry as they were.
  std::unique_ptr<Table> shape;
  OSTREL_TRY(buildTable(db, d->table->iDb, *st, 0, zSql, &shape));
  Table* t = d->table;
  t->columns.clear();
  for (Column& c : shape->columns) {
    if (takeHidden(&c.type)) c.hidden = true;
    // The affinity is worked out again from the type without HIDDEN, so that word has no part in
    // it.
    c.affinity = affinityOfType(c.type.c_str());
    t->columns.push_back(std::move(c));
  }
  // No declared column stands for the rowid, even when the module's text names an INTEGER PRIMARY
  // KEY.
  t->iPKey = -1;
  d->declared = true;
  return Status::ok();
}

Status connectVirtualTable(ostrel3_conn* db, Table* t, bool create) {
  if (t == nullptr || !t->isVirtual) return Status(OSTREL_RC_INTERNAL, "not a virtual table");
  if (t->vtab != nullptr) return Status::ok();
  auto it = db->modules.find(t->module);
  if (it == db->modules.end() || it->second.module == nullptr) {
    return Status(OSTREL_RC_ERROR, "no such module: " + t->module);
  }
  const ostrel3_module* m = it->second.module;
  auto fn = create ? m->xCreate : m->xConnect;
  // A module may supply just one of the two constructors; the other one then serves both CREATE
  // and later connects.
  if (fn == nullptr) fn = create ? m->xConnect : m->xCreate;
  if (fn == nullptr || m->xOpen == nullptr || m->xFilter == nullptr || m->xNext == nullptr ||
      m->xEof == nullptr || m->xColumn == nullptr || m->xBestIndex == nullptr) {
    return Status(OSTREL_RC_ERROR, "module " + t->module + " cannot provide a table");
  }
  std::string dbName = t->iDb == 0 ? "main" : t->iDb == 1 ? "temp" : "";
  if (dbName.empty() && size_t(t->iDb) < db->dbs.size()) dbName = db->dbs[size_t(t->iDb)].name;
  std::vector<std::string> args = {t->module, dbName, t->name};
  for (const std::string& a : t->moduleArgs) args.push_back(a);
  std::vector<const char*> argv;
  // argv points into the strings of args, so args must not change from here until the constructor
  // returns.
  for (const std::string& a : args) argv.push_back(a.c_str());

  Declaring d;
  d.db = db;
  d.table = t;
  // The previous value is put back after the call, so a constructor that makes another virtual
  // table connect on this thread can still declare its own columns afterwards.
  Declaring* saved = tDeclaring;
  tDeclaring = &d;
  ostrel3_vtab* vtab = nullptr;
  char* zErr = nullptr;
  int rc = fn(db, it->second.clientData, int(argv.size()), argv.data(), &vtab, &zErr);
  tDeclaring = saved;
  if (rc != OSTREL_RC_OK || vtab == nullptr) {
    // The module's message is copied before zErr is freed. Success without a table is turned into
    // an error as well.
    std::string msg = zErr ? zErr : (rc == OSTREL_RC_OK ? "module made no table" : "");
    if (msg.empty()) msg = "cannot connect virtual table " + t->name;
    ostrel3_free(zErr);
    if (vtab != nullptr && m->xDisconnect != nullptr) m->xDisconnect(vtab);
    return Status(rc == OSTREL_RC_OK ? OSTREL_RC_ERROR : rc, msg);
  }
  ostrel3_free(zErr);
  vtab->pModule = m;
  vtab->nRef = 1;
  vtab->zErrMsg = nullptr;
  // Success from the module is not enough: without declared columns the new table is disconnected
  // again and t->vtab stays null, so a later use tries once more.
  if (!d.declared || t->columns.empty()) {
    if (m->xDisconnect != nullptr) m->xDisconnect(vtab);
    return Status(OSTREL_RC_ERROR, "vtable constructor did not declare schema: " + t->name);
  }
  t->vtab = vtab;
  return Status::ok();
}

Status destroyVirtualTable(ostrel3_conn* db, Table* t) {
  OSTREL_TRY(connectVirtualTable(db, t, false));
  ostrel3_vtab* vtab = t->vtab;
  const ostrel3_module* m = vtab->pModule;
  auto fn = m->xDestroy ? m->xDestroy : m->xDisconnect;
  int rc = fn ? fn(vtab) : OSTREL_RC_OK;
  // On failure t->vtab is kept, so the table remains connected and the drop can be tried again.
  if (rc != OSTREL_RC_OK) {
    std::string msg = vtab->zErrMsg ? vtab->zErrMsg : "cannot destroy virtual table " + t->name;
    return Status(rc, msg);
  }
  t->vtab = nullptr;
  return Status::ok();
}

}  // namespace ostrel
