// catalog.cpp: loading the schema of a database from its schema table, and building the
// catalog objects (tables, indexes, views, triggers) from parsed CREATE statements.
#include "sql/catalog.h"

#include <algorithm>
#include <mutex>

#include "api/connection.h"
#include "sql/analyze.h"
#include "sql/insert_reuse.h"
#include "sql/parser.h"
#include "storage/btree.h"
#include "storage/record.h"

namespace ostrel {

namespace {

// Turns the rows of a schema table into linked in-memory objects and answers name lookups over
// them. loadSchema compares the schema cookie, reads the rows, lets buildSchema parse the stored
// SQL and call the build functions, then swaps the result into the Schema that callers already
// hold. Tables come before indexes, because an index keeps a raw pointer to its table and the
// table one back, while the Schema maps own both. ensureSchemasFor refreshes the schemas and
// refuses writes to a damaged database; findTable and findIndex search whatever is loaded at that
// moment.
int asciiLower(int c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// Folds ASCII letters only, so bytes from 0x80 up must match exactly. NameLess folds the same way;
// if the two differed, a map ordered by NameLess and a direct comparison could disagree on whether
// two names are one.
bool nameEq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (asciiLower((unsigned char)a[i]) != asciiLower((unsigned char)b[i])) return false;
  }
  return true;
}

bool hasPrefixNoCase(const std::string& s, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; i++) {
    if (asciiLower((unsigned char)s[i]) != asciiLower((unsigned char)prefix[i])) return false;
  }
  return true;
}

Status corruptSchema(const std::string& name, const std::string& why) {
  return Status(OSTREL_RC_CORRUPT, "malformed database schema (" + name + ") - " + why);
}

// The text of the expression that starts at byte pos of sql and ends before the first ',' or
// ')' outside parentheses (or at the end of the text), without surrounding blanks.
std::string exprSpan(const std::string& sql, int pos) {
  // buildTable passes -1 for a CHECK that carries no expression; the result is then empty.
  if (pos < 0 || size_t(pos) >= sql.size()) return "";
  const unsigned char* z = reinterpret_cast<const unsigned char*>(sql.c_str());
  // For "a > f(b, 1) )" from pos 0, the "(" after f raises depth to 1, so the comma is passed
  // over, the next ")" brings depth back to 0, and the last ")" ends the scan. By then end stands
  // just after f(b, 1), so the blank before the last parenthesis is left out.
  size_t i = size_t(pos), end = i;
  int depth = 0;
  while (i < sql.size()) {
    TokenType type;
    // Going token by token rather than byte by byte keeps a comma or parenthesis inside a string
    // literal or a comment from counting.
    int n = getToken(z + i, &type);
    if (n <= 0) break;
    if (type == TokenType::kOperator && n == 1) {
      char c = char(z[i]);
      if (c == '(') depth++;
      if (c == ')' || c == ',') {
        if (depth == 0) break;
        if (c == ')') depth--;
      }
    }
    if (type == TokenType::kSemi) break;
    i += size_t(n);
    // end moves only past tokens that carry meaning, which is how trailing blanks and comments are
    // dropped while those between two tokens stay.
    if (type != TokenType::kSpace && type != TokenType::kComment) end = i;
  }
  return sql.substr(size_t(pos), end - size_t(pos));
}

// "(expr)" -> "expr" when the parentheses enclose the whole text: a DEFAULT (expr) is
// reported and evaluated as the expression inside them.
std::string stripOuterParens(const std::string& text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return text;
  const unsigned char* z = reinterpret_cast<const unsigned char*>(text.c_str());
  size_t i = 0;
  int depth = 0;
  while (i < text.size()) {
    TokenType type;
    int n = getToken(z + i, &type);
    if (n <= 0) return text;
    if (type == TokenType::kOperator && n == 1) {
      if (z[i] == '(') depth++;
      // The opening parenthesis must close at the very last byte. In "(a)+(b)" depth falls to 0 at
      // index 2, well before the end at 7, so the text is returned whole; cutting its ends would
      // leave "a)+(b".
      if (z[i] == ')' && --depth == 0 && i + 1 != text.size()) return text;
    }
    i += size_t(n);
  }
  // Drops the outer pair and then the blanks inside it: "( 1 + 2 )" gives "1 + 2", and "()" gives
  // an empty string because b and e both start at 1.
  size_t b = 1, e = text.size() - 1;
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\n')) b++;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\n')) e--;
  return text.substr(b, e - b);
}

// The declared type decides whether an INTEGER PRIMARY KEY column is the rowid: only the
// exact word INTEGER (in any case) makes it one.
bool isIntegerType(const std::string& type) {
  return nameEq(type, "INTEGER");
}

}  // namespace

// Orders names by their folded bytes, with a shorter name before a longer one that it begins. Two
// names are equivalent here exactly when nameEq holds, so "T1" and "t1" share one key in a map
// that uses this order.
bool NameLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) {
    int ca = asciiLower((unsigned char)a[i]), cb = asciiLower((unsigned char)b[i]);
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// Case is ignored, so a table called OSTREL_x counts as internal too.
bool Table::isInternal() const {
  return hasPrefixNoCase(name, "ostrel_");
}

// Gives the column's index, -2 for a name that means the rowid, or -1 for no match. Callers that
// need a real column must test for a negative result, not just for -1.
int Table::findColumn(const std::string& colName) const {
  // Declared columns are tried first, so a table with its own column named "oid" gets that column
  // and not the rowid.
  for (size_t i = 0; i < columns.size(); i++) {
    if (nameEq(columns[i].name, colName)) return int(i);
  }
  if (!isView &&
      (nameEq(colName, "rowid") || nameEq(colName, "oid") || nameEq(colName, "_rowid_"))) {
    return -2;
  }
  return -1;
}

// The pointer is borrowed: the map's unique_ptr owns the table, and the table dies when its entry
// is dropped or replaced.
Table* Schema::findTable(const std::string& tname) const {
  auto it = tables.find(tname);
  return it == tables.end() ? nullptr : it->second.get();
}

Index* Schema::findIndex(const std::string& iname) const {
  auto it = indexes.find(iname);
  return it == indexes.end() ? nullptr : it->second.get();
}

// Indexes point to tables without owning them, so they go before the tables do. The retired list
// is not touched here, because running statements may still use what it holds.
void Schema::clear() {
  triggers.clear();
  indexes.clear();
  tables.clear();
  skipped.clear();
  damage.clear();
  loaded = false;
  cookie = 0;
  loadedInWrite = false;
}

// Returns the description of a slot's own schema table, which has no row describing itself and so
// has to be built by hand. The objects are shared by all connections of the process and must not
// be changed.
const Table* schemaTableFor(int iDb) {
  // One Table per database slot, built once; attached databases are bounded well below this.
  constexpr int kSlots = 130;
  // A function-local static is initialised once even when threads race for it. The vector is
  // allocated with new and never deleted, so pointers to its tables stay valid until the process
  // ends.
  static std::vector<std::unique_ptr<Table>>* tables = [] {
    auto* v = new std::vector<std::unique_ptr<Table>>();
    for (int i = 0; i < kSlots; i++) {
      auto t = std::make_unique<Table>();
      // Slot 1 is the temp database, whose schema table goes by a name of its own; the other slots
      // share one name and differ in iDb.
      t->name = i == 1 ? "ostrel_temp_master" : "ostrel_master";
      t->root = kSchemaRoot;
      t->iDb = i;
      const char* names[5] = {"type", "name", "tbl_name", "rootpage", "sql"};
      const char* types[5] = {"text", "text", "text", "integer", "text"};
      for (int c = 0; c < 5; c++) {
        Column col;
        col.name = names[c];
        col.type = types[c];
        col.affinity = affinityOfType(types[c]);
        t->columns.push_back(std::move(col));
      }
      t->sql = i == 1 ? "CREATE TEMP TABLE ostrel_temp_master(type text,name text,tbl_name "
                        "text,rootpage integer,sql text)"
                      : "CREATE TABLE ostrel_master(type text,name text,tbl_name text,"
                        "rootpage integer,sql text)";
      t->estRows = 100;
      v->push_back(std::move(t));
    }
    return v;
  }();
  if (iDb < 0 || iDb >= kSlots) return nullptr;
  return (*tables)[size_t(iDb)].get();
}

// An empty name means binary. The connection's own collations are tried before the built-in ones,
// so one registered under a built-in name takes its place. The result can be null for an unknown
// name, and callers have to handle that.
const Collation* findCollation(ostrel3_conn* db, const std::string& name) {
  if (name.empty()) return collationBinary();
  if (db != nullptr) {
    auto it = db->collations.find(name);
    if (it != db->collations.end()) return &it->second;
  }
  return builtinCollation(name.c_str());
}

// Rebuilds the statement as a fixed head plus the original text from the object's name on. Words
// written between CREATE and the name are lost on purpose, so "create table main.t1(a);" becomes
// "CREATE TABLE t1(a)".
std::string normalizeCreateSql(const Stmt& create) {
  std::string head;
  switch (create.kind) {
    case StmtKind::kCreateTable:
      head = "CREATE TABLE ";
      break;
    case StmtKind::kCreateIndex:
      head = create.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
      break;
    case StmtKind::kCreateView:
      head = "CREATE VIEW ";
      break;
    case StmtKind::kCreateTrigger:
      head = "CREATE TRIGGER ";
      break;
    case StmtKind::kCreateVirtualTable:
      head = "CREATE VIRTUAL TABLE ";
      break;
    default:
      return create.sql;
  }
  const std::string& sql = create.sql;
  if (create.namePos < 0 || size_t(create.namePos) > sql.size()) return head + create.name;
  size_t pos = size_t(create.namePos);
  // A schema qualifier is left out: the stored text names the object within its own
  // database, so that it can be replayed into another one.
  if (!create.db.empty()) {
    // Steps over the qualifier, the dot and any blanks or comments around the dot. When no dot
    // follows the first token, pos stays where it was and nothing is cut.
    const unsigned char* z = reinterpret_cast<const unsigned char*>(sql.c_str());
    size_t i = pos;
    TokenType type;
    int n = getToken(z + i, &type);  // the qualifier
    if (n > 0) {
      i += size_t(n);
      while (i < sql.size() && (n = getToken(z + i, &type)) > 0 &&
             (type == TokenType::kSpace || type == TokenType::kComment)) {
        i += size_t(n);
      }
      if (i < sql.size() && z[i] == '.') {
        i++;
        while (i < sql.size() && (n = getToken(z + i, &type)) > 0 &&
               (type == TokenType::kSpace || type == TokenType::kComment)) {
          i += size_t(n);
        }
        pos = i;
      }
    }
  }
  std::string rest = sql.substr(pos);
  // Blanks and semicolons are removed in any mix, so "t1(a) ; " ends at the closing parenthesis.
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n' || rest.back() == '\t' ||
                           rest.back() == '\r' || rest.back() == ';')) {
    rest.pop_back();
  }
  return head + rest;
}

// Makes the indexes that PRIMARY KEY and UNIQUE constraints call for. The table must come from
// buildTable on the same statement, since iPKey and the column list are read here. The indexes get
// no root page and are not linked to the table; buildSchema does both once it meets the matching
// row.
Status buildAutoIndexes(ostrel3_conn* db, const Stmt& create, Table* table,
                        std::vector<std::unique_ptr<Index>>* out) {
  // Counts only indexes that are really made. For t(a UNIQUE, b, UNIQUE(b), UNIQUE(a)) the result
  // is ostrel_autoindex_t_1 on a and ostrel_autoindex_t_2 on b, while the last constraint uses up
  // no number. buildSchema finds stored rows by these names, so changing the numbering or the
  // order would tie root pages to the wrong columns.
  int n = 0;
  auto make = [&](const std::vector<int>& cols, const std::vector<std::string>& colls,
                  const std::vector<uint8_t>& desc, bool pk, ConflictAction onConflict) {
    // A constraint over the same columns as an earlier one adds no second index.
    for (auto& ix : *out) {
      // The order of columns matters in this comparison: UNIQUE(a, b) and UNIQUE(b, a) each get an
      // index. A primary key that matches an earlier unique constraint reuses its index and only
      // relabels the origin.
      if (ix->columns == cols) {
        if (pk) ix->origin = Index::kPrimaryKey;
        return;
      }
    }
    auto ix = std::make_unique<Index>();
    ix->name = "ostrel_autoindex_" + table->name + "_" + std::to_string(++n);
    ix->table = table;
    ix->columns = cols;
    ix->collations = colls;
    ix->desc = desc;
    ix->unique = true;
    ix->onConflict = onConflict;
    ix->origin = pk ? Index::kPrimaryKey : Index::kUniqueConstraint;
    ix->iDb = table->iDb;
    auto ki = std::make_shared<KeyInfo>();
    // The key has one field more than the indexed columns. That last field compares as binary and
    // ascending, and nField must stay equal to the length of coll and of desc.
    ki->nField = int(cols.size()) + 1;
    for (size_t i = 0; i < cols.size(); i++) {
      // A collation written in the constraint wins over the one declared on the column.
      std::string cn = colls[i].empty() ? table->columns[size_t(cols[i])].collation : colls[i];
      const Collation* c = findCollation(db, cn);
      ki->coll.push_back(c ? c : collationBinary());
      ki->desc.push_back(desc[i]);
    }
    ki->coll.push_back(collationBinary());
    ki->desc.push_back(0);
    ix->keyInfo = ki;
    out->push_back(std::move(ix));
  };
  // Column constraints come first, in column order, then table constraints, as written.
  for (size_t i = 0; i < create.columnDefs.size(); i++) {
    const ColumnDef& cd = create.columnDefs[i];
    // A column that is the rowid itself needs no index for its primary key, since the table is
    // already keyed by it. If the column is also marked UNIQUE, the next test still makes an index
    // for that.
    if (cd.primaryKey && table->iPKey != int(i)) {
      make({int(i)}, {""}, {uint8_t(cd.pkDesc ? 1 : 0)}, true, cd.pkConflict);
    }
    if (cd.unique) make({int(i)}, {""}, {0}, false, cd.uniqueConflict);
  }
  for (const TableConstraint& tc : create.constraints) {
    if (tc.kind != TableConstraint::kPrimaryKey && tc.kind != TableConstraint::kUnique) continue;
    std::vector<int> cols;
    std::vector<std::string> colls;
    std::vector<uint8_t> desc;
    for (const IndexedColumn& ic : tc.columns) {
      int c = table->findColumn(ic.name);
      // This also turns away -2, so a constraint can't name the rowid unless a declared column has
      // that name.
      if (c < 0) {
        return Status(OSTREL_RC_ERROR, "no such column: " + ic.name);
      }
      cols.push_back(c);
      colls.push_back(ic.collation);
      desc.push_back(ic.desc ? 1 : 0);
    }
    // The table-level spelling of the same case: PRIMARY KEY(b) on an INTEGER column b is the
    // rowid and gets no index.
    if (tc.kind == TableConstraint::kPrimaryKey && cols.size() == 1 && cols[0] == table->iPKey) {
      continue;
    }
    make(cols, colls, desc, tc.kind == TableConstraint::kPrimaryKey, tc.conflict);
  }
  return Status::ok();
}

// Consumes parts of the statement: the view's SELECT, the default values and the CHECK expressions
// are moved into the table. Column names, flags and constraint columns stay behind, and
// buildAutoIndexes relies on them afterwards. On an error *out is left as it was.
Status buildTable(ostrel3_conn* db, int iDb, Stmt& create, uint32_t root, const std::string& sql,
                  std::unique_ptr<Table>* out) {
  (void)db;
  auto t = std::make_unique<Table>();
  t->name = create.name;
  t->root = root;
  t->sql = sql;
  t->iDb = iDb;
  if (create.kind == StmtKind::kCreateView) {
    t->isView = true;
    // Views and virtual tables own no page in the file. Root 0 marks that, and schemaRoots leaves
    // such tables out.
    t->root = 0;
    t->viewSelect = std::move(create.select);
    t->viewColumns = create.columns;
    *out = std::move(t);
    return Status::ok();
  }
  if (create.kind == StmtKind::kCreateVirtualTable) {
    t->isVirtual = true;
    t->root = 0;
    t->module = create.module;
    t->moduleArgs = create.moduleArgs;
    *out = std::move(t);
    return Status::ok();
  }
  if (create.kind != StmtKind::kCreateTable) {
    return Status(OSTREL_RC_ERROR, "not a CREATE TABLE statement");
  }
  if (create.withoutRowid) {
    return Status(OSTREL_RC_ERROR, "WITHOUT ROWID tables are not supported");
  }
  t->withoutRowid = false;
  // Counts PRIMARY KEY clauses, not key columns: PRIMARY KEY(a, b) counts as one, while a column
  // marked PRIMARY KEY plus a table-level clause makes two and is refused below.
  int nPk = 0;
  int pkColumn = -1;
  bool pkAutoinc = false;
  ConflictAction pkConflict = ConflictAction::kDefault;
  for (size_t i = 0; i < create.columnDefs.size(); i++) {
    ColumnDef& cd = create.columnDefs[i];
    // Names that differ only in case are duplicates, because findColumn could reach only the first
    // of them.
    for (size_t j = 0; j < i; j++) {
      if (nameEq(create.columnDefs[j].name, cd.name)) {
        return Status(OSTREL_RC_ERROR, "duplicate column name: " + cd.name);
      }
    }
    Column c;
    c.name = cd.name;
    c.type = cd.type;
    c.affinity = affinityOfType(cd.type.c_str());
    c.notNull = cd.notNull;
    c.notNullConflict = cd.notNullConflict;
    c.collation = cd.collation;
    c.defaultExpr = std::move(cd.defaultValue);
    c.defaultText = stripOuterParens(cd.defaultText);
    c.primaryKey = cd.primaryKey;
    c.hidden = cd.hidden;
    if (cd.primaryKey) {
      nPk++;
      pkColumn = int(i);
      pkAutoinc = cd.autoincrement;
      pkConflict = cd.pkConflict;
    } else if (cd.autoincrement) {
      return Status(OSTREL_RC_ERROR, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
    }
    for (size_t k = 0; k < cd.checks.size(); k++) {
      ExprPtr& e = cd.checks[k];
      // The text has to be taken before the expression is moved out, as it needs e->pos.
      // checkTexts, checkNames and checks run in parallel, so each check adds one entry to all
      // three, with an empty string where it has no name.
      t->checkTexts.push_back(exprSpan(create.sql, e ? e->pos : -1));
      t->checkNames.push_back(k < cd.checkNames.size() ? cd.checkNames[k] : std::string());
      t->checks.push_back(std::move(e));
    }
    t->columns.push_back(std::move(c));
  }
  if (t->columns.empty()) {
    return Status(OSTREL_RC_ERROR, "table " + t->name + " has no columns");
  }
  for (TableConstraint& tc : create.constraints) {
    if (tc.kind == TableConstraint::kCheck) {
      t->checkTexts.push_back(exprSpan(create.sql, tc.check ? tc.check->pos : -1));
      t->checkNames.push_back(tc.name);
      t->checks.push_back(std::move(tc.check));
      continue;
    }
    if (tc.kind != TableConstraint::kPrimaryKey) continue;
    nPk++;
    for (const IndexedColumn& ic : tc.columns) {
      int ci = t->findColumn(ic.name);
      if (ci < 0) return Status(OSTREL_RC_ERROR, "no such column: " + ic.name);
      t->columns[size_t(ci)].primaryKey = true;
    }
    if (tc.columns.size() == 1) {
      pkColumn = t->findColumn(tc.columns[0].name);
      pkAutoinc = tc.autoincrement;
      pkConflict = tc.conflict;
    } else {
      // A key over several columns can't be the rowid, so no single column is remembered for the
      // test further down.
      pkColumn = -1;
      if (tc.autoincrement) {
        return Status(OSTREL_RC_ERROR, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
      }
    }
  }
  if (nPk > 1) {
    return Status(OSTREL_RC_ERROR, "table \"" + t->name + "\" has more than one primary key");
  }
  // For t(a INT, b INTEGER, PRIMARY KEY(b)) nPk is 1 and pkColumn is 1, and the type is exactly
  // INTEGER, so iPKey becomes 1. With PRIMARY KEY(a) the type INT fails the test, the key stays an
  // ordinary one, and buildAutoIndexes makes an index for it.
  if (nPk == 1 && pkColumn >= 0 && isIntegerType(t->columns[size_t(pkColumn)].type)) {
    t->iPKey = pkColumn;
    t->autoincrement = pkAutoinc;
    t->iPKeyConflict = pkConflict;
  } else if (pkAutoinc) {
    return Status(OSTREL_RC_ERROR, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
  }
  *out = std::move(t);
  return Status::ok();
}

// Builds an index that points to its table but isn't yet known to it: the caller must add it to
// table->indexes and keep it alive as long as it is listed there. The WHERE expression is moved
// out of the statement.
Status buildIndex(ostrel3_conn* db, int iDb, Stmt& create, Table* table, uint32_t root,
                  const std::string& sql, std::unique_ptr<Index>* out) {
  auto ix = std::make_unique<Index>();
  ix->name = create.name;
  ix->table = table;
  ix->root = root;
  ix->unique = create.unique;
  ix->sql = sql;
  ix->iDb = iDb;
  ix->origin = Index::kCreateIndex;
  auto ki = std::make_shared<KeyInfo>();
  for (const IndexedColumn& ic : create.indexColumns) {
    if (ic.expr) return Status(OSTREL_RC_ERROR, "indexes on expressions are not supported");
    int c = table->findColumn(ic.name);
    // An index on "rowid" is accepted when a declared column stands for the rowid, and then
    // indexes that column. Otherwise -2 falls through to the error.
    if (c == -2 && table->iPKey >= 0) c = table->iPKey;
    if (c < 0) {
      return Status(OSTREL_RC_ERROR, "no such column: " + ic.name);
    }
    ix->columns.push_back(c);
    ix->collations.push_back(ic.collation);
    ix->desc.push_back(ic.desc ? 1 : 0);
    // ix->collations keeps the name as written, possibly empty, while the key uses the name after
    // falling back to the column's collation.
    std::string cn = ic.collation.empty() ? table->columns[size_t(c)].collation : ic.collation;
    const Collation* coll = findCollation(db, cn);
    if (coll == nullptr) return Status(OSTREL_RC_ERROR, "no such collation sequence: " + cn);
    ki->coll.push_back(coll);
    ki->desc.push_back(ic.desc ? 1 : 0);
  }
  ki->coll.push_back(collationBinary());
  ki->desc.push_back(0);
  ki->nField = int(ix->columns.size()) + 1;
  ix->keyInfo = ki;
  if (create.where) {
    // The WHERE clause is the statement's last part.
    int pos = create.where->pos;
    // pos is an offset into create.sql, so the text must be cut from there and not from the sql
    // argument.
    if (pos >= 0 && size_t(pos) < create.sql.size()) {
      std::string w = create.sql.substr(size_t(pos));
      while (!w.empty() && (w.back() == ' ' || w.back() == ';' || w.back() == '\n' ||
                            w.back() == '\t' || w.back() == '\r')) {
        w.pop_back();
      }
      ix->partialWhereText = w;
    }
    ix->partialWhere = std::move(create.where);
  }
  *out = std::move(ix);
  return Status::ok();
}

namespace {

// One schema row as stored, before any checking. root keeps the full 64 bits so that buildSchema
// can test its range before narrowing it, and sqlNull tells a NULL statement, as automatic indexes
// have, from an empty one.
struct SchemaRow {
  int64_t rowid = 0;
  std::string type, name, tblName, sql;
  bool sqlNull = true;
  int64_t root = 0;
};

// Decodes the schema row under cur into row.
Status decodeSchemaRow(BtCursor* cur, SchemaRow* row) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  OSTREL_TRY(cur->payload(&data, &size));
  RecordReader rr;
  row->rowid = cur->rowid();
  // This wording starts with the prefix that schemasReadyFor looks for in the damage text; if it
  // changed, that prefix would be put in front of it a second time.
  const Status bad(OSTREL_RC_CORRUPT, "malformed database schema - bad record in the schema table");
  if (!rr.init(data, size)) return bad;
  Value v;
  auto text = [&](int i, std::string* out, bool* isNull) -> bool {
    if (!rr.column(i, v)) return false;
    if (isNull) *isNull = v.isNull();
    // Text and blobs are copied by length, so an embedded zero byte doesn't cut them short. Other
    // values are taken as their text form, and NULL leaves the string as it was, which is empty
    // for a new row.
    if (v.type() == OSTREL_TYPE_TEXT || v.type() == OSTREL_TYPE_BLOB) {
      out->assign(v.z() ? v.z() : "", size_t(v.n()));
    } else if (!v.isNull()) {
      const char* z = v.asText();
      out->assign(z ? z : "");
    }
    return true;
  };
  if (!text(0, &row->type, nullptr) || !text(1, &row->name, nullptr) ||
      !text(2, &row->tblName, nullptr) || !rr.column(3, v)) {
    return bad;
  }
  // A root that isn't an integer becomes 0, which buildSchema later refuses for entries that need
  // a page.
  row->root = v.type() == OSTREL_TYPE_INTEGER ? v.i() : 0;
  if (!text(4, &row->sql, &row->sqlNull)) return bad;
  return Status::ok();
}

// Reads every row of the schema table of bt that can be read. A damaged page does not end
// the load: the rows before it are read forward, the rows after it backward from the end,
// and *damage receives what stopped the reads (ok when nothing did). Only a failure that is
// not damage (out of memory, I/O) is returned as an error.
Status readSchemaRows(Btree* bt, std::vector<SchemaRow>* rows, Status* damage) {
  *damage = Status::ok();
  uint32_t nPage = 0;
  OSTREL_TRY(bt->pageCount(&nPage));
  // An empty database file has no schema table to open, so it simply has no rows.
  if (nPage == 0) return Status::ok();
  // A schema table larger than this is taken for damage rather than read without end.
  constexpr size_t kMaxEntries = 10000000;
  // Only the low byte is compared, so extended codes built on the corruption code count as damage
  // too.
  auto isDamage = [](const Status& st) { return (st.code() & 0xff) == OSTREL_RC_CORRUPT; };
  std::unique_ptr<BtCursor> cur;
  OSTREL_TRY(BtCursor::open(bt, kSchemaRoot, false, nullptr, &cur));
  bool eof = false;
  Status st = cur->first(&eof);
  while (st.isOk() && !eof) {
    if (rows->size() >= kMaxEntries) {
      st = Status(OSTREL_RC_CORRUPT, "malformed database schema - too many entries");
      break;
    }
    SchemaRow row;
    // A record that can't be decoded stops the forward pass just as an unreadable page does, and
    // the backward pass then takes over.
    st = decodeSchemaRow(cur.get(), &row);
    if (!st.isOk()) break;
    rows->push_back(std::move(row));
    st = cur->next(&eof);
  }
  if (st.isOk()) return st;
  if (!isDamage(st)) return st;
  *damage = st;
  // Backward from the end down to the last row read forward (rowids ascend along the tree).
  bool haveForward = !rows->empty();
  int64_t lastForward = haveForward ? rows->back().rowid : 0;
  size_t nForward = rows->size();
  std::unique_ptr<BtCursor> back;
  OSTREL_TRY(BtCursor::open(bt, kSchemaRoot, false, nullptr, &back));
  Status bst = back->last(&eof);
  while (bst.isOk() && !eof) {
    if (rows->size() >= kMaxEntries) break;
    SchemaRow row;
    if (!decodeSchemaRow(back.get(), &row).isOk()) break;
    // Meeting a row already read forward ends the pass, which keeps rows from being added twice.
    // If 1 to 3 were read forward and 9 and 8 backward before the damage, the list is 1, 2, 3, 9,
    // 8 until the reversal below gives 1, 2, 3, 8, 9.
    if (haveForward && row.rowid <= lastForward) break;
    rows->push_back(std::move(row));
    bst = back->prev(&eof);
  }
  if (!bst.isOk() && !isDamage(bst)) return bst;
  // Keep the rows in rowid order, as an undamaged load sees them.
  std::reverse(rows->begin() + std::ptrdiff_t(nForward), rows->end());
  return Status::ok();
}

// Builds the schema from the rows into s. Entries that fail are skipped (writable) or fail
// the load.
Status buildSchema(ostrel3_conn* db, int iDb, std::vector<SchemaRow>& rows, Schema* s,
                   bool writable) {
  // Decides what a bad entry costs. With writable set it notes the name and returns ok, so the
  // caller goes on to its continue; otherwise the error passes through OSTREL_TRY and ends the
  // build.
  auto fail = [&](const SchemaRow& r, const std::string& why) -> Status {
    if (writable) {
      s->skipped.push_back(r.name);
      return Status::ok();
    }
    return corruptSchema(r.name, why);
  };
  // Automatic indexes wait here by name, because the CREATE TABLE text tells their columns but
  // only their own row tells their root page.
  std::map<std::string, std::unique_ptr<Index>, NameLess> pendingAuto;
  // The upper bound keeps the later casts to uint32_t free of loss; 0, negative numbers and page 1
  // are refused.
  auto validRoot = [](int64_t root) { return root > 1 && root <= int64_t(0x7fffffff); };
  // Tables and views first, so that indexes and triggers find their tables whatever the
  // order of the rows.
  for (SchemaRow& r : rows) {
    if (r.type != "table" && r.type != "view") continue;
    if (r.sqlNull) continue;
    std::unique_ptr<Stmt> st;
    Status ps = parseSchemaSql(r.sql.c_str(), &st);
    if (!ps.isOk() || !st) {
      OSTREL_TRY(fail(r, ps.isOk() ? "empty statement" : ps.message()));
      continue;
    }
    bool isView = r.type == "view";
    if ((isView && st->kind != StmtKind::kCreateView) ||
        (!isView && st->kind != StmtKind::kCreateTable &&
         st->kind != StmtKind::kCreateVirtualTable)) {
      OSTREL_TRY(fail(r, "invalid schema entry"));
      continue;
    }
    if (st->kind == StmtKind::kCreateTable && !validRoot(r.root)) {
      OSTREL_TRY(fail(r, "invalid rootpage"));
      continue;
    }
    // The first row with a name is kept. Replacing it would destroy a Table that the indexes
    // waiting in pendingAuto already point to.
    if (s->findTable(r.name) != nullptr) {
      OSTREL_TRY(fail(r, "duplicate entry"));
      continue;
    }
    // The name in the row wins over the one in the SQL text, and the names of the automatic
    // indexes are derived from it.
    st->name = r.name;
    std::unique_ptr<Table> t;
    Status bs = buildTable(db, iDb, *st, uint32_t(st->kind == StmtKind::kCreateTable ? r.root : 0),
                           r.sql, &t);
    if (!bs.isOk()) {
      OSTREL_TRY(fail(r, bs.message()));
      continue;
    }
    // t gives up ownership below, but the Table itself doesn't move, so tp and the pointers stored
    // in its indexes remain valid.
    Table* tp = t.get();
    if (st->kind == StmtKind::kCreateTable) {
      std::vector<std::unique_ptr<Index>> autos;
      Status as = buildAutoIndexes(db, *st, tp, &autos);
      if (!as.isOk()) {
        OSTREL_TRY(fail(r, as.message()));
        continue;
      }
      for (auto& ix : autos) pendingAuto[ix->name] = std::move(ix);
    }
    s->tables[tp->name] = std::move(t);
  }
  for (SchemaRow& r : rows) {
    if (r.type != "index") continue;
    Table* t = s->findTable(r.tblName);
    // A row without SQL is an automatic index. It must match a waiting one by name, which fails if
    // its table could not be built.
    if (r.sqlNull) {
      auto it = pendingAuto.find(r.name);
      if (it == pendingAuto.end() || t == nullptr || !validRoot(r.root)) {
        OSTREL_TRY(fail(r, "orphan index"));
        continue;
      }
      std::unique_ptr<Index> ix = std::move(it->second);
      // Taking the entry out means that a second row with the same name finds nothing and is
      // reported as an orphan.
      pendingAuto.erase(it);
      ix->root = uint32_t(r.root);
      // The raw pointer is taken before ownership goes to the map, as ix is empty after that move.
      t->indexes.push_back(ix.get());
      s->indexes[ix->name] = std::move(ix);
      continue;
    }
    if (t == nullptr || t->isView || t->isVirtual || !validRoot(r.root)) {
      OSTREL_TRY(fail(r, "orphan index"));
      continue;
    }
    std::unique_ptr<Stmt> st;
    Status ps = parseSchemaSql(r.sql.c_str(), &st);
    if (!ps.isOk() || !st || st->kind != StmtKind::kCreateIndex) {
      OSTREL_TRY(fail(r, !ps.isOk() ? ps.message() : "invalid schema entry"));
      continue;
    }
    if (s->findIndex(r.name) != nullptr) {
      OSTREL_TRY(fail(r, "duplicate entry"));
      continue;
    }
    st->name = r.name;
    std::unique_ptr<Index> ix;
    Status bs = buildIndex(db, iDb, *st, t, uint32_t(r.root), r.sql, &ix);
    if (!bs.isOk()) {
      OSTREL_TRY(fail(r, bs.message()));
      continue;
    }
    t->indexes.push_back(ix.get());
    s->indexes[ix->name] = std::move(ix);
  }
  for (SchemaRow& r : rows) {
    if (r.type != "trigger" || r.sqlNull) continue;
    std::unique_ptr<Stmt> st;
    Status ps = parseSchemaSql(r.sql.c_str(), &st);
    if (!ps.isOk() || !st || st->kind != StmtKind::kCreateTrigger) {
      OSTREL_TRY(fail(r, !ps.isOk() ? ps.message() : "invalid schema entry"));
      continue;
    }
    auto tr = std::make_unique<Trigger>();
    tr->name = r.name;
    // The table is kept by name and not looked up here, so a trigger whose table was skipped still
    // loads.
    tr->table = r.tblName;
    tr->sql = r.sql;
    tr->stmt = std::move(st);
    tr->iDb = iDb;
    s->triggers[tr->name] = std::move(tr);
  }
  return Status::ok();
}

}  // namespace

// Brings the schema of one slot up to date, or returns at once if it still matches the file. When
// reading or building fails, the contents loaded earlier stay in place.
Status loadSchema(ostrel3_conn* db, int iDb) {
  if (iDb < 0 || size_t(iDb) >= db->dbs.size()) {
    return Status(OSTREL_RC_ERROR, "no such database");
  }
  DbEntry& d = db->dbs[size_t(iDb)];
  if (!d.schema) d.schema = std::make_unique<Schema>();
  Schema* s = d.schema.get();
  if (!d.bt) {
    // The temp database before its first use: nothing in it.
    if (!s->loaded) {
      s->clear();
      s->loaded = true;
    }
    return Status::ok();
  }
  Btree* bt = d.bt.get();
  bool started = false;
  // A read transaction is opened only when none is running, so the cookie and the rows come from
  // one state of the file.
  if (!bt->inReadTrans() && !bt->inWriteTrans()) {
    OSTREL_TRY(bt->beginRead());
    started = true;
  }
  // Once beginRead has succeeded, returns must go through here, or the transaction opened above
  // would stay open. An earlier error is kept over one from the commit.
  auto finish = [&](Status st) {
    if (started) {
      Status cs = bt->commit();
      if (st.isOk() && !cs.isOk()) st = cs;
    }
    return st;
  };
  uint32_t cookie = 0;
  uint32_t nPage = 0;
  Status ms = bt->pageCount(&nPage);
  // A file without pages has no cookie to read, and 0 stands for it.
  if (ms.isOk() && nPage > 0) ms = bt->getMeta(kMetaSchemaCookie, &cookie);
  if (!ms.isOk()) return finish(ms);
  bool inWrite = bt->inWriteTrans();
  // A matching cookie isn't enough for a schema read inside a write transaction that has since
  // ended. Say the cookie goes from 5 to 6, the schema is loaded, and a rollback restores 5;
  // another writer may then commit a different schema under 6. The numbers agree but the contents
  // don't, so the schema is read again.
  if (s->loaded && s->cookie == cookie && !(s->loadedInWrite && !inWrite)) {
    return finish(Status::ok());
  }
  // Programs kept for reuse were made against the schema being replaced.
  invalidateKeptPrograms();
  std::vector<SchemaRow> rows;
  Status damage;
  Status rs = readSchemaRows(bt, &rows, &damage);
  if (!rs.isOk()) return finish(rs);
  auto fresh = std::make_unique<Schema>();
  // A schema read in part may name tables whose entries were lost: what cannot be built from
  // the readable entries is skipped rather than failing the load.
  Status bs = buildSchema(db, iDb, rows, fresh.get(), db->writableSchema || !damage.isOk());
  if (!bs.isOk()) return finish(bs);
  // Statistics go into the new schema before the swap, so that its tables arrive complete.
  loadStatistics(bt, fresh.get());
  // Swap the contents in place: callers may hold the Schema pointer itself.
  auto old = std::make_unique<Schema>();
  old->tables.swap(s->tables);
  old->indexes.swap(s->indexes);
  old->triggers.swap(s->triggers);
  s->tables.swap(fresh->tables);
  s->indexes.swap(fresh->indexes);
  s->triggers.swap(fresh->triggers);
  s->skipped.swap(fresh->skipped);
  s->damage = damage.isOk() ? std::string() : damage.message();
  // The statement doing the reload (a schema change) holds no catalog pointers past it;
  // other running statements may.
  if (db->activeStatements > 1) {
    s->retired.push_back(std::move(old));
  } else {
    s->retired.clear();
  }
  s->cookie = cookie;
  s->loaded = true;
  s->loadedInWrite = inWrite;
  return finish(Status::ok());
}

// Stops at the first database that fails to load. A temp slot with no storage yet is passed over
// and may have no Schema at all, which the lookups allow for.
Status ensureSchemas(ostrel3_conn* db) {
  for (size_t i = 0; i < db->dbs.size(); i++) {
    if (i == 1 && !db->dbs[i].bt) continue;
    OSTREL_TRY(loadSchema(db, int(i)));
  }
  return Status::ok();
}

namespace {

// Lists the statements refused on a damaged database. A new kind of statement that writes must be
// added here, or the default lets it through.
bool changesDatabase(StmtKind kind) {
  switch (kind) {
    case StmtKind::kInsert:
    case StmtKind::kUpdate:
    case StmtKind::kDelete:
    case StmtKind::kCreateTable:
    case StmtKind::kCreateIndex:
    case StmtKind::kCreateView:
    case StmtKind::kCreateTrigger:
    case StmtKind::kCreateVirtualTable:
    case StmtKind::kDropTable:
    case StmtKind::kDropIndex:
    case StmtKind::kDropView:
    case StmtKind::kDropTrigger:
    case StmtKind::kAnalyze:
    case StmtKind::kVacuum:
    case StmtKind::kReindex:
    case StmtKind::kAlterTable:
      return true;
    default:
      return false;
  }
}

// The database a changing statement writes to, as far as its names tell; -1 when unknown.
int targetDatabase(ostrel3_conn* db, const Stmt& stmt) {
  // An unknown qualifier gives -1 as well, and the caller then checks every database for damage.
  if (!stmt.db.empty()) return findDatabase(db, stmt.db);
  if (stmt.temp) return 1;
  if (stmt.kind == StmtKind::kAnalyze || stmt.kind == StmtKind::kVacuum ||
      stmt.kind == StmtKind::kReindex) {
    return -1;
  }
  // A new index or trigger is written where its table lives, so the table's name decides and not
  // the name of the new object.
  const std::string& name =
      stmt.kind == StmtKind::kCreateIndex || stmt.kind == StmtKind::kCreateTrigger ? stmt.table
                                                                                   : stmt.name;
  int iDb = -1;
  if (findTable(db, "", name, &iDb) != nullptr) return iDb;
  if (findIndex(db, "", name, &iDb) != nullptr) return iDb;
  // A name found nowhere, such as that of a table about to be created, is taken to belong to the
  // main database.
  return 0;
}

}  // namespace

// A failed load is handed on rather than returned at once, because some statements may still run
// without a schema.
Status ensureSchemasFor(ostrel3_conn* db, const Stmt& stmt) {
  return schemasReadyFor(db, stmt, ensureSchemas(db));
}

Status schemasReadyFor(ostrel3_conn* db, const Stmt& stmt, Status st) {
  if (st.isOk()) {
    // A schema read only in part hides tables, indexes and triggers that still own pages:
    // writing to such a database could break what it cannot see (an index not kept up to
    // date, a name created twice, pages reused while still in use). Reading stays possible so
    // that what is intact can be recovered.
    if (!changesDatabase(stmt.kind)) return st;
    // The common case, no damage anywhere, needs no look-up of the statement's target.
    bool anyDamage = false;
    for (const DbEntry& d : db->dbs) {
      if (d.schema && !d.schema->damage.empty()) anyDamage = true;
    }
    if (!anyDamage) return st;
    int target = targetDatabase(db, stmt);
    for (size_t i = 0; i < db->dbs.size(); i++) {
      // With a known target only that database is checked, so damage in one attached file doesn't
      // block writes to the others.
      if (target >= 0 && int(i) != target) continue;
      const Schema* s = db->dbs[i].schema.get();
      if (s != nullptr && !s->damage.empty()) {
        // A bad schema record already says so: no second prefix.
        static const std::string kPrefix = "malformed database schema";
        if (s->damage.compare(0, kPrefix.size(), kPrefix) == 0)
          return Status(OSTREL_RC_CORRUPT, s->damage);
        return Status(OSTREL_RC_CORRUPT, kPrefix + " - " + s->damage);
      }
    }
    return st;
  }
  switch (stmt.kind) {
    case StmtKind::kBegin:
    case StmtKind::kCommit:
    case StmtKind::kRollback:
    case StmtKind::kSavepoint:
    case StmtKind::kRelease:
      return Status::ok();
    case StmtKind::kPragma:
      if (nameEq(stmt.name, "writable_schema")) return Status::ok();
      return st;
    default:
      return st;
  }
}

// Returns the slot of a database name, ignoring case, or -1. "temp" always means slot 1 if that
// slot exists, whatever name it carries, and "main" falls back to slot 0 when no slot has that
// name.
int findDatabase(ostrel3_conn* db, const std::string& dbName) {
  for (size_t i = 0; i < db->dbs.size(); i++) {
    if (i == 1 && nameEq(dbName, "temp")) return 1;
    if (nameEq(db->dbs[i].name, dbName)) return int(i);
  }
  if (nameEq(dbName, "main")) return 0;
  return -1;
}

namespace {

// Which schema table a name stands for: 0 none, 1 "ostrel_master", 2 "ostrel_temp_master".
// Compared in place: the lookup runs for every statement and must not build strings.
int schemaTableName(const std::string& name) {
  static constexpr char kMaster[] = "ostrel_master";
  static constexpr char kTempMaster[] = "ostrel_temp_master";
  auto eq = [&](const char* z, size_t n) {
    if (name.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
      // Only the name is folded, so the constants above must be written in lower case.
      if (asciiLower((unsigned char)name[i]) != (unsigned char)z[i]) return false;
    }
    return true;
  };
  if (eq(kMaster, sizeof(kMaster) - 1)) return 1;
  if (eq(kTempMaster, sizeof(kTempMaster) - 1)) return 2;
  return 0;
}

}  // namespace

// Without a qualifier the order is temp, main, then the attached databases by slot, so a temp
// table hides one of the same name elsewhere. With a qualifier only that database is searched. The
// pointer is borrowed, and a reload of the schema may retire or free the table.
Table* findTable(ostrel3_conn* db, const std::string& dbName, const std::string& name,
                 int* iDbOut) {
  const int schemaName = schemaTableName(name);
  auto lookIn = [&](int i) -> Table* {
    if (i < 0 || size_t(i) >= db->dbs.size()) return nullptr;
    if (schemaName != 0) {
      // Without a qualifier each schema table name belongs to one slot: 1 for the temp name, 0 for
      // the other. With a qualifier either name gives that database's own schema table, so
      // temp.ostrel_master is the one in slot 1.
      if (dbName.empty() && i != (schemaName == 2 ? 1 : 0)) return nullptr;
      if (iDbOut) *iDbOut = i;
      // The const is cast away only to fit the return type. This table is shared between
      // connections, so callers must not write to it.
      return const_cast<Table*>(schemaTableFor(i));
    }
    const Schema* s = db->dbs[size_t(i)].schema.get();
    if (s == nullptr) return nullptr;
    Table* t = s->findTable(name);
    if (t && iDbOut) *iDbOut = i;
    return t;
  };
  if (!dbName.empty()) return lookIn(findDatabase(db, dbName));
  if (Table* t = lookIn(1)) return t;
  if (Table* t = lookIn(0)) return t;
  for (size_t i = 2; i < db->dbs.size(); i++) {
    if (Table* t = lookIn(int(i))) return t;
  }
  return nullptr;
}

// Searches in the same order as findTable, but has no special names. iDbOut is written only when
// an index is found.
Index* findIndex(ostrel3_conn* db, const std::string& dbName, const std::string& name,
                 int* iDbOut) {
  auto lookIn = [&](int i) -> Index* {
    if (i < 0 || size_t(i) >= db->dbs.size()) return nullptr;
    const Schema* s = db->dbs[size_t(i)].schema.get();
    if (s == nullptr) return nullptr;
    Index* ix = s->findIndex(name);
    if (ix && iDbOut) *iDbOut = i;
    return ix;
  };
  if (!dbName.empty()) return lookIn(findDatabase(db, dbName));
  if (Index* ix = lookIn(1)) return ix;
  if (Index* ix = lookIn(0)) return ix;
  for (size_t i = 2; i < db->dbs.size(); i++) {
    if (Index* ix = lookIn(int(i))) return ix;
  }
  return nullptr;
}

// Collects the root pages the loaded schema knows of, with the schema table's own root first. An
// unknown slot or one without a Schema gives an empty list, and entries with root 0 are left out
// because they own no page.
std::vector<uint32_t> schemaRoots(ostrel3_conn* db, int iDb) {
  std::vector<uint32_t> roots;
  if (iDb < 0 || size_t(iDb) >= db->dbs.size() || !db->dbs[size_t(iDb)].schema) return roots;
  const Schema* s = db->dbs[size_t(iDb)].schema.get();
  roots.push_back(kSchemaRoot);
  for (const auto& [n, t] : s->tables) {
    if (t->root > 0) roots.push_back(t->root);
  }
  for (const auto& [n, ix] : s->indexes) {
    if (ix->root > 0) roots.push_back(ix->root);
  }
  return roots;
}

}  // namespace ostrel
