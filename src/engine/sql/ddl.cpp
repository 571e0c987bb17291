// ddl.cpp: CREATE TABLE / INDEX / VIEW / TRIGGER and DROP.
//
// A schema change compiles to a program that begins a write transaction on the database
// (the statement savepoint makes it atomic) and runs a ProgramAction, which writes the
// schema table through a B-tree cursor, creates or frees the trees, bumps the schema cookie
// and reloads the in-memory schema. Checks that need the schema (the name is free, the
// table exists) are made at compile time; the cookie check of the Transaction instruction
// makes sure they still hold when the program runs. Filling a new index and CREATE TABLE ...
// AS SELECT run as bytecode and nested SQL after the action.
#include <cstring>

#include "api/connection.h"
#include "sql/index_build.h"
#include "sql/parser.h"
#include "sql/schema_edit.h"
#include "sql/vtable.h"
#include "storage/record.h"

namespace ostrel {

// ---------------------------------------------------------------------------------------
// Shared helpers.

int emitAction(Parse* p, std::shared_ptr<ProgramAction> action) {
  // The instruction carries a bare pointer to the action, while keepAlive holds a share of its
  // ownership, so the pointer stays good for as long as the program keeps that list. Without the
  // second step the action would die with the caller's shared_ptr.
  P4 p4;
  p4.kind = P4::kPointer;
  p4.ptr = static_cast<const ProgramAction*>(action.get());
  // The aliasing constructor shares the action's own control block, so the void pointer still
  // destroys the object through its real type.
  p->prog->keepAlive.push_back(std::shared_ptr<void>(action, action.get()));
  return p->emit(Op::kAction, 0, 0, 0, p4);
}

// Both names are compared as C strings, so a name counts only up to an embedded NUL.
bool sameName(const std::string& a, const std::string& b) {
  return ostrel3_stricmp(a.c_str(), b.c_str()) == 0;
}

// Compares the first 7 characters, the length of the prefix: "ostrel_master" is reserved,
// "ostrelx" is not.
bool isReservedName(const std::string& name) {
  return ostrel3_strnicmp(name.c_str(), "ostrel_", 7) == 0;
}

// Returns the name bare when it is made of ASCII letters, digits and underscores, does not start
// with a digit and is no keyword. Otherwise it is wrapped in double quotes with inner quotes
// doubled: 2x becomes "2x", and a"b becomes "a""b". An empty name becomes a pair of quotes, so
// generated SQL still has a token in that place.
std::string quoteIdentifier(const std::string& name) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      plain = false;
    }
  }
  if (plain && !isKeyword(name.c_str(), int(name.size()))) return name;
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Appends the schema rows to *out in cursor order, without clearing it first. Columns 0 to 4 are
// type, name, table name, root page and SQL text. An unreadable record stops the scan with a
// corruption error, and the rows read before it remain in *out.
Status readSchemaEntries(Btree* bt, std::vector<SchemaEntry>* out) {
  uint32_t nPage = 0;
  OSTREL_TRY(bt->pageCount(&nPage));
  // A database with no pages has no schema root to open a cursor on, so it counts as having no
  // entries.
  if (nPage == 0) return Status::ok();
  std::unique_ptr<BtCursor> cur;
  OSTREL_TRY(BtCursor::open(bt, kSchemaRoot, false, nullptr, &cur));
  bool eof = false;
  OSTREL_TRY(cur->first(&eof));
  while (!eof) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    OSTREL_TRY(cur->payload(&data, &size));
    RecordReader rr;
    if (!rr.init(data, size)) {
      return Status(OSTREL_RC_CORRUPT,
                    "malformed database schema - bad record in the "
                    "schema table");
    }
    SchemaEntry e;
    e.rowid = cur->rowid();
    Value v;
    // Columns 0, 1 and 2 go straight to these fields; column 3 is the root and column 4 the SQL,
    // both handled apart in the loop.
    std::string* texts[3] = {&e.type, &e.name, &e.tblName};
    for (int i = 0; i < 5; i++) {
      if (!rr.column(i, v)) {
        return Status(OSTREL_RC_CORRUPT,
                      "malformed database schema - bad record in the "
                      "schema table");
      }
      if (i == 3) {
        // A root that is not stored as an integer reads as 0, the value this code also writes for
        // objects without a tree.
        e.root = v.type() == OSTREL_TYPE_INTEGER ? v.i() : 0;
        continue;
      }
      std::string s;
      if (v.type() == OSTREL_TYPE_TEXT || v.type() == OSTREL_TYPE_BLOB) {
        // Text and blobs are copied by length, so bytes after an embedded NUL survive; the numeric
        // case below goes through the value's text form.
        s.assign(v.z() ? v.z() : "", size_t(v.n()));
      } else if (!v.isNull()) {
        const char* z = v.asText();
        s = z ? z : "";
      }
      if (i < 3) {
        *texts[i] = s;
      } else {
        e.sql = s;
        // A NULL leaves sql empty, so this flag is what tells a NULL from a stored empty string.
        e.sqlNull = v.isNull();
      }
    }
    out->push_back(std::move(e));
    OSTREL_TRY(cur->next(&eof));
  }
  return Status::ok();
}

// Adds one row at the end of the schema table. The caller must have created the object's tree
// already, since root is stored as given, and must bump the cookie and reload the schema
// afterwards. A null sql leaves the fifth value as constructed, which is how automatic indexes are
// recorded.
Status insertSchemaEntry(Btree* bt, const std::string& type, const std::string& name,
                         const std::string& tblName, int64_t root, const std::string* sql) {
  std::unique_ptr<BtCursor> cur;
  OSTREL_TRY(BtCursor::open(bt, kSchemaRoot, true, nullptr, &cur));
  bool eof = false;
  OSTREL_TRY(cur->last(&eof));
  // The new rowid is one past the last: after rows 1, 2 and 7 it is 8, and gaps are not reused.
  // CREATE INDEX counts on this, because its fill code finds the new root in the last row. The
  // INT64_MAX test keeps the addition from overflowing.
  int64_t rowid = 1;
  if (!eof) {
    if (cur->rowid() == INT64_MAX) return Status(OSTREL_RC_FULL, "database or disk is full");
    rowid = cur->rowid() + 1;
  }
  Value vals[5];
  if (!vals[0].setText(type.data(), int(type.size())) ||
      !vals[1].setText(name.data(), int(name.size())) ||
      !vals[2].setText(tblName.data(), int(tblName.size()))) {
    return Status(OSTREL_RC_NOMEM, "out of memory");
  }
  vals[3].setInt(root);
  if (sql && !vals[4].setText(sql->data(), int(sql->size()))) {
    return Status(OSTREL_RC_NOMEM, "out of memory");
  }
  std::string rec;
  if (!encodeRecord(vals, 5, rec)) return Status(OSTREL_RC_TOOBIG, "string or blob too big");
  return cur->insert(rowid, reinterpret_cast<const uint8_t*>(rec.data()), uint32_t(rec.size()),
                     true);
}

// Works in two passes: the rows are first copied out, which closes the reading cursor, and then
// each match is sought again by rowid and deleted. The table is therefore not modified under the
// scan that walks it.
Status deleteSchemaEntries(Btree* bt, const std::function<bool(const SchemaEntry&)>& pred) {
  std::vector<SchemaEntry> rows;
  OSTREL_TRY(readSchemaEntries(bt, &rows));
  std::unique_ptr<BtCursor> cur;
  for (const SchemaEntry& e : rows) {
    if (!pred(e)) continue;
    // The write cursor is opened at the first match, so a predicate that matches nothing opens
    // none.
    if (!cur) OSTREL_TRY(BtCursor::open(bt, kSchemaRoot, true, nullptr, &cur));
    int res = 0;
    OSTREL_TRY(cur->seekRowid(e.rowid, &res));
    if (res == 0 && !cur->eof()) OSTREL_TRY(cur->deleteCurrent());
  }
  return Status::ok();
}

// Call this after the schema rows have changed and before loadSchema, as the actions below do. The
// cookie is unsigned, so adding 1 to its largest value wraps to 0. The format value is written
// again on every change.
Status bumpSchemaCookie(Btree* bt) {
  uint32_t c = 0;
  OSTREL_TRY(bt->getMeta(kMetaSchemaCookie, &c));
  OSTREL_TRY(bt->setMeta(kMetaSchemaFormat, 1));
  return bt->setMeta(kMetaSchemaCookie, c + 1);
}

// Picks the database a new object goes into: the one named, else 1 for TEMP, else 0. Returns -1
// once an error has been recorded. "CREATE TEMP TABLE temp.t" is accepted, while the same
// statement with main.t is refused.
int databaseForCreate(Parse* p, const std::string& dbName, bool isTemp) {
  if (!dbName.empty()) {
    if (isTemp && !sameName(dbName, "temp")) {
      p->error("temporary table name must be unqualified");
      return -1;
    }
    int i = findDatabase(p->db, dbName);
    if (i < 0) {
      p->error("unknown database " + dbName);
      return -1;
    }
    // Entry 1 is the temp database, which is set up on demand, so naming it explicitly has to
    // trigger that too.
    if (i == 1) {
      Status st = ensureTempDb(p->db);
      if (!st.isOk()) {
        p->error(st);
        return -1;
      }
    }
    return i;
  }
  if (isTemp) {
    Status st = ensureTempDb(p->db);
    if (!st.isOk()) {
      p->error(st);
      return -1;
    }
    // Gives the temp database an empty schema when it has none, so that later look-ups find a
    // catalog without objects instead of a null pointer.
    if (p->db->dbs.size() > 1 && !p->db->dbs[1].schema) {
      p->db->dbs[1].schema = std::make_unique<Schema>();
    }
    return 1;
  }
  return 0;
}

// A negative i asks for the rowid. The column at iPKey is an alias of the rowid, so it too is read
// from the row's key and not from the record.
void emitTableColumn(Parse* p, const Table* t, int cur, int i, int reg) {
  if (i < 0 || i == t->iPKey) {
    p->emit(Op::kRowid, cur, reg);
    return;
  }
  p->emit(Op::kColumn, cur, i, reg);
}

// Builds one character per column, in table order, so position i of the string belongs to column
// i.
std::string tableAffinity(const Table* t) {
  std::string a;
  for (const Column& c : t->columns) a += char(c.affinity);
  return a;
}

// Runs while a program executes, not at compile time, and does nothing when the loaded schema
// already has the table. Otherwise the tree comes first because its root page goes into the schema
// row, and the reload at the end makes the table visible to findTable.
Status ensureSequenceTable(ostrel3_conn* db, int iDb) {
  DbEntry& d = db->dbs[size_t(iDb)];
  if (d.schema && d.schema->findTable("ostrel_sequence")) return Status::ok();
  Btree* bt = d.bt.get();
  uint32_t root = 0;
  OSTREL_TRY(bt->createTree(false, &root));
  std::string sql = "CREATE TABLE ostrel_sequence(name,seq)";
  OSTREL_TRY(insertSchemaEntry(bt, "table", "ostrel_sequence", "ostrel_sequence", root, &sql));
  OSTREL_TRY(bumpSchemaCookie(bt));
  return loadSchema(db, iDb);
}

namespace {

// Fails unless name is free in database iDb for a new object of the given kind. Returns
// 1 when the statement should do nothing (IF NOT EXISTS and the object exists).
int checkNameFree(Parse* p, int iDb, const std::string& name, const char* kind, bool ifNotExists) {
  // Returns 0 when the name is free and -1 after recording an error. Without a loaded schema
  // nothing can clash.
  const Schema* s = p->db->dbs[size_t(iDb)].schema.get();
  if (s == nullptr) return 0;
  bool isIndex = std::strcmp(kind, "index") == 0;
  Table* t = s->findTable(name);
  Index* ix = s->findIndex(name);
  bool masterName = sameName(name, "ostrel_master") || sameName(name, "ostrel_temp_master");
  // A clash within the same kind is the case IF NOT EXISTS forgives. Tables and views share one
  // set of names, so CREATE VIEW IF NOT EXISTS also does nothing when a table has the name. The
  // schema table's names count as taken even if findTable does not return them, which is why t is
  // tested again for the message.
  if (isIndex ? ix != nullptr : (t != nullptr || masterName)) {
    if (ifNotExists) return 1;
    p->error(std::string(isIndex ? "index " : (t && t->isView ? "view " : "table ")) + name +
             " already exists");
    return -1;
  }
  // A clash between an index and a table or view stays an error even with IF NOT EXISTS, since the
  // object asked for does not exist.
  if (isIndex && (t != nullptr || masterName)) {
    p->error("there is already a table named " + name);
    return -1;
  }
  if (!isIndex && ix != nullptr) {
    p->error("there is already an index named " + name);
    return -1;
  }
  return 0;
}

// The writableSchema setting of the connection lifts the ban on reserved names.
bool checkReserved(Parse* p, const std::string& name) {
  if (isReservedName(name) && !p->db->writableSchema) {
    p->error("object name reserved for internal use: " + name);
    return false;
  }
  return true;
}

// Skips blanks and comments from byte i of z.
size_t skipSpace(const std::string& sql, size_t i) {
  const unsigned char* z = reinterpret_cast<const unsigned char*>(sql.c_str());
  while (i < sql.size()) {
    TokenType type;
    int n = getToken(z + i, &type);
    // Stopping on an empty token keeps the loop from spinning without progress. The result is the
    // offset of the next real token, or the end of the text.
    if (n <= 0 || (type != TokenType::kSpace && type != TokenType::kComment)) break;
    i += size_t(n);
  }
  return i;
}

// The text of the SELECT of "CREATE TABLE [db.]name AS select".
std::string asSelectText(const Stmt& s) {
  // Steps over tokens from the name onwards. In "CREATE TABLE main.t AS SELECT 1" with namePos 13,
  // i moves past main to the dot at 17, past t to AS at 20, and the text from 23, "SELECT 1", is
  // returned. An empty result means no AS was found, which the caller reports as a syntax error.
  const std::string& sql = s.sql;
  if (s.namePos < 0) return "";
  const unsigned char* z = reinterpret_cast<const unsigned char*>(sql.c_str());
  size_t i = size_t(s.namePos);
  TokenType type;
  int n = getToken(z + i, &type);
  if (n <= 0) return "";
  i = skipSpace(sql, i + size_t(n));
  if (i < sql.size() && z[i] == '.') {
    i = skipSpace(sql, i + 1);
    n = getToken(z + i, &type);
    if (n <= 0) return "";
    i = skipSpace(sql, i + size_t(n));
  }
  n = getToken(z + i, &type);
  // The length test makes sure the whole token is AS and not a longer word that starts with it.
  if (n == 2 && ostrel3_strnicmp(sql.c_str() + i, "AS", 2) == 0) {
    return sql.substr(skipSpace(sql, i + 2));
  }
  return "";
}

// Gives the type word written into the CREATE TABLE text made for AS SELECT. That text is what
// gets stored, so the word is what carries the affinity forward. Other affinities give an empty
// string, and the column is then written without a type.
const char* affinityTypeName(Affinity a) {
  switch (a) {
    case Affinity::kInteger:
      return "INT";
    case Affinity::kReal:
      return "REAL";
    case Affinity::kText:
      return "TEXT";
    case Affinity::kNumeric:
      return "NUM";
    default:
      return "";
  }
}

// Holds copies of everything CREATE TABLE needs when the program runs, so it does not depend on
// the parse tree. compileCreateTable fills it, and run does the writes in an order where each step
// can use the one before.
class CreateTableAction : public ProgramAction {
 public:
  int iDb = 0;
  std::string name;
  std::string sql;
  // Only the number is kept from compile time. The trees are made in run and named by position:
  // table t with two of them gets ostrel_autoindex_t_1 and ostrel_autoindex_t_2.
  int nAutoIndexes = 0;
  bool autoincrement = false;
  bool ifNotExists = false;
  std::string insertSql;  // AS SELECT: the INSERT that fills the new table

  Status run(ostrel3_conn* db, std::vector<std::vector<Value>>*) override {
    DbEntry& d = db->dbs[size_t(iDb)];
    Btree* bt = d.bt.get();
    if (bt == nullptr) return Status(OSTREL_RC_ERROR, "no such database");
    // The compile-time check is repeated against the schema as it is when the program runs.
    if (d.schema && d.schema->findTable(name)) {
      if (ifNotExists) return Status::ok();
      return Status(OSTREL_RC_ERROR, "table " + name + " already exists");
    }
    uint32_t root = 0;
    OSTREL_TRY(bt->createTree(false, &root));
    OSTREL_TRY(insertSchemaEntry(bt, "table", name, name, root, &sql));
    for (int i = 1; i <= nAutoIndexes; i++) {
      uint32_t ir = 0;
      OSTREL_TRY(bt->createTree(true, &ir));
      // Automatic indexes have no SQL of their own; the null text marks them as derived from the
      // table's definition.
      OSTREL_TRY(insertSchemaEntry(
          bt, "index", "ostrel_autoindex_" + name + "_" + std::to_string(i), name, ir, nullptr));
    }
    OSTREL_TRY(bumpSchemaCookie(bt));
    // The reload must precede the nested INSERT, which is compiled from text and has to find the
    // new table in the catalog.
    OSTREL_TRY(loadSchema(db, iDb));
    if (autoincrement) OSTREL_TRY(ensureSequenceTable(db, iDb));
    if (!insertSql.empty()) OSTREL_TRY(execInternal(db, insertSql.c_str()));
    return Status::ok();
  }
};

// Serves the objects whose creation is a single schema row. Only an index also needs a tree; views
// and triggers keep root 0. The index tree is empty when run returns and is filled by the bytecode
// that follows the action.
class CreateObjectAction : public ProgramAction {
 public:
  int iDb = 0;
  std::string type;  // "index", "view", "trigger"
  std::string name, tblName, sql;

  Status run(ostrel3_conn* db, std::vector<std::vector<Value>>*) override {
    Btree* bt = db->dbs[size_t(iDb)].bt.get();
    if (bt == nullptr) return Status(OSTREL_RC_ERROR, "no such database");
    uint32_t root = 0;
    if (type == "index") OSTREL_TRY(bt->createTree(true, &root));
    OSTREL_TRY(insertSchemaEntry(bt, type, name, tblName, root, &sql));
    OSTREL_TRY(bumpSchemaCookie(bt));
    return loadSchema(db, iDb);
  }
};

// Drops a table, view, index or trigger. run first collects the root pages and a predicate for the
// schema rows while the catalog objects are still there, then deletes rows, frees trees, bumps the
// cookie and reloads. The reload comes last because the steps before it still use the old schema.
class DropAction : public ProgramAction {
 public:
  int iDb = 0;
  StmtKind kind = StmtKind::kDropTable;
  std::string name;

  Status run(ostrel3_conn* db, std::vector<std::vector<Value>>*) override {
    DbEntry& d = db->dbs[size_t(iDb)];
    Btree* bt = d.bt.get();
    if (bt == nullptr || !d.schema) return Status(OSTREL_RC_ERROR, "no such database");
    std::vector<uint32_t> roots;
    std::function<bool(const SchemaEntry&)> pred;
    bool dropSequence = false;
    if (kind == StmtKind::kDropTable || kind == StmtKind::kDropView) {
      Table* t = d.schema->findTable(name);
      // If the object is gone by the time the program runs, there is nothing left to do and this
      // counts as success.
      if (t == nullptr) return Status::ok();
      if (t->root > 0 && db->activeStatements > 1) {
        // Another statement of this connection may be reading the trees about to be freed.
        return Status(OSTREL_RC_LOCKED, "database table is locked");
      }
      if (t->root > 0) roots.push_back(t->root);
      for (Index* ix : t->indexes) {
        if (ix->root > 0) roots.push_back(ix->root);
      }
      if (t->isVirtual) OSTREL_TRY(destroyVirtualTable(db, t));
      dropSequence = t->autoincrement;
      // The predicate captures its own copy of the name, so it does not rely on the Table object.
      std::string tn = t->name;
      // The first test catches every row that names this table as its owner, which takes its
      // indexes and triggers along. The second catches the table's or view's own row by name.
      pred = [tn](const SchemaEntry& e) {
        return sameName(e.tblName, tn) ||
               ((e.type == "table" || e.type == "view") && sameName(e.name, tn));
      };
    } else if (kind == StmtKind::kDropIndex) {
      Index* ix = d.schema->findIndex(name);
      if (ix == nullptr) return Status::ok();
      if (ix->root > 0 && db->activeStatements > 1) {
        // As for a table: a running statement may be reading the index's tree.
        return Status(OSTREL_RC_LOCKED, "database table is locked");
      }
      if (ix->root > 0) roots.push_back(ix->root);
      std::string in = ix->name;
      pred = [in](const SchemaEntry& e) { return e.type == "index" && sameName(e.name, in); };
    } else {
      std::string tn = name;
      pred = [tn](const SchemaEntry& e) { return e.type == "trigger" && sameName(e.name, tn); };
    }
    OSTREL_TRY(deleteSchemaEntries(bt, pred));
    // Needs the old schema to find the sequence table's root, so it must run before loadSchema.
    if (dropSequence) OSTREL_TRY(deleteSequenceRow(d));
    for (uint32_t r : roots) OSTREL_TRY(bt->dropTree(r));
    OSTREL_TRY(bumpSchemaCookie(bt));
    return loadSchema(db, iDb);
  }

 private:
  // Removes the table's row from ostrel_sequence.
  Status deleteSequenceRow(DbEntry& d) {
    Table* seq = d.schema->findTable("ostrel_sequence");
    // Without a sequence table, or without a tree for it, no row can exist.
    if (seq == nullptr || seq->root == 0) return Status::ok();
    std::unique_ptr<BtCursor> cur;
    OSTREL_TRY(BtCursor::open(d.bt.get(), seq->root, true, nullptr, &cur));
    bool eof = false;
    OSTREL_TRY(cur->first(&eof));
    while (!eof) {
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      OSTREL_TRY(cur->payload(&data, &size));
      RecordReader rr;
      Value v;
      // Rows whose first column cannot be read or is not text are passed over. The scan goes on
      // after a match, so duplicate rows for the same name are removed as well.
      if (rr.init(data, size) && rr.column(0, v) && v.type() == OSTREL_TYPE_TEXT &&
          sameName(std::string(v.sv()), name)) {
        OSTREL_TRY(cur->deleteCurrent());
        // deleteCurrent leaves the cursor so that next() reaches the following entry.
      }
      OSTREL_TRY(cur->next(&eof));
    }
    return Status::ok();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// CREATE TABLE.

// A DEFAULT may not read a column, a parameter or a subquery: it is evaluated with no row.
static bool isConstantDefault(const Expr* e) {
  // Checks the expression tree recursively; an absent child counts as constant. For DEFAULT (1 +
  // b) the addition itself passes, but the walk reaches the column b on its right side and the
  // whole default is refused.
  if (e == nullptr) return true;
  switch (e->op) {
    case ExprOp::kColumn:
    case ExprOp::kVariable:
    case ExprOp::kStar:
    case ExprOp::kSubquery:
    case ExprOp::kExists:
    case ExprOp::kRaise:
      return false;
    default:
      break;
  }
  // An operator other than those listed can still carry a SELECT, so this is tested separately
  // from the kind of node.
  if (e->select) return false;
  if (!isConstantDefault(e->left.get()) || !isConstantDefault(e->right.get()) ||
      !isConstantDefault(e->escape.get())) {
    return false;
  }
  for (const ExprPtr& x : e->list) {
    if (!isConstantDefault(x.get())) return false;
  }
  return true;
}

// Both forms of the statement only fill in the action. The action is emitted at the very end, once
// every check has passed, so a failed statement leaves no schema change in the program.
void compileCreateTable(Parse* p, Stmt* s) {
  if (s->kind == StmtKind::kCreateVirtualTable) {
    p->error("no such module: " + s->module);
    return;
  }
  int iDb = databaseForCreate(p, s->db, s->temp);
  if (iDb < 0) return;
  if (!checkReserved(p, s->name)) return;
  int free = checkNameFree(p, iDb, s->name, "table", s->ifNotExists);
  if (free < 0) return;
  auto act = std::make_shared<CreateTableAction>();
  act->iDb = iDb;
  act->name = s->name;
  act->ifNotExists = s->ifNotExists;
  if (free == 1) {
    // IF NOT EXISTS and it exists: a program that does nothing.
    return;
  }
  if (s->select) {
    // CREATE TABLE ... AS SELECT: the columns are named after the result, typed after its
    // affinities, and the rows go in through a nested INSERT ... SELECT.
    Program scratch;
    // The SELECT is compiled into a scratch program with its rows discarded. Only its errors,
    // column names and types are wanted; the real rows come from the nested INSERT.
    Parse sp(p->db, &scratch);
    SelectDest dest;
    dest.kind = SelectDest::kDiscard;
    codeSelect(&sp, s->select.get(), &dest);
    if (sp.failed()) {
      p->error(sp.err);
      return;
    }
    std::vector<std::string> names, decltypes;
    selectColumnNames(&sp, s->select.get(), &names, &decltypes);
    const Select* last = s->select.get();
    std::string sql = "CREATE TABLE " + quoteIdentifier(s->name) + "(";
    std::vector<std::string> used;
    for (size_t i = 0; i < names.size(); i++) {
      // An unnamed result column is named by its 1-based position, so the third becomes column3.
      std::string n = names[i].empty() ? "column" + std::to_string(i + 1) : names[i];
      std::string base = n;
      // Adds a counter until the name is unique: three result columns called a become a, a:1 and
      // a:2. The suffix is always put on the base name, so suffixes do not pile up.
      for (int k = 1;; k++) {
        bool clash = false;
        for (const std::string& u : used) clash = clash || sameName(u, n);
        if (!clash) break;
        n = base + ":" + std::to_string(k);
      }
      used.push_back(n);
      Affinity aff = Affinity::kBlob;
      // A declared type decides the affinity if there is one, else the expression does. The
      // expressions are consulted only when their count equals the number of names, so index i
      // means the same column in both lists.
      if (i < decltypes.size() && !decltypes[i].empty()) {
        aff = affinityOfType(decltypes[i].c_str());
      } else if (last->columns.size() == names.size() && last->columns[i].expr) {
        aff = exprAffinity(last->columns[i].expr.get());
      }
      if (i > 0) sql += ",";
      sql += quoteIdentifier(n);
      const char* tn = affinityTypeName(aff);
      if (*tn) sql += std::string(" ") + tn;
    }
    sql += ")";
    act->sql = sql;
    std::string selectText = asSelectText(*s);
    if (selectText.empty()) {
      p->error("near \"AS\": syntax error");
      return;
    }
    // The target is qualified with its database name, so the INSERT cannot pick a table of the
    // same name in another database.
    act->insertSql = "INSERT INTO " + quoteIdentifier(p->db->dbs[size_t(iDb)].name) + "." +
                     quoteIdentifier(s->name) + " " + selectText;
  } else {
    act->sql = normalizeCreateSql(*s);
    // Build the table once now so that its errors (duplicate column, two primary keys...)
    // are reported by this statement rather than by the next schema load.
    std::unique_ptr<Stmt> check;
    Status ps = parseSchemaSql(act->sql.c_str(), &check);
    if (!ps.isOk() || !check) {
      p->error(ps.isOk() ? Status(OSTREL_RC_ERROR, "cannot parse the table definition") : ps);
      return;
    }
    std::unique_ptr<Table> t;
    Status bs = buildTable(p->db, iDb, *check, 2, act->sql, &t);
    if (!bs.isOk()) {
      p->error(bs);
      return;
    }
    // Collations and defaults are tested here because a table stored with a bad one would be
    // noticed only later, when it is used.
    for (const Column& c : t->columns) {
      if (!c.collation.empty() && findCollation(p->db, c.collation) == nullptr) {
        p->error("no such collation sequence: " + c.collation);
        return;
      }
      if (c.defaultExpr && !isConstantDefault(c.defaultExpr.get())) {
        p->error("default value of column [" + c.name + "] is not constant");
        return;
      }
    }
    // The indexes for UNIQUE and PRIMARY KEY are built here for their errors and their number; the
    // objects themselves are dropped when this function returns.
    std::vector<std::unique_ptr<Index>> autos;
    Status as = buildAutoIndexes(p->db, *check, t.get(), &autos);
    if (!as.isOk()) {
      p->error(as);
      return;
    }
    act->nAutoIndexes = int(autos.size());
    act->autoincrement = t->autoincrement;
  }
  p->useDatabase(iDb, true);
  p->prog->readOnly = false;
  emitAction(p, act);
}

// ---------------------------------------------------------------------------------------
// CREATE INDEX.

void compileCreateIndex(Parse* p, Stmt* s) {
  // A qualified statement looks in the named database alone; an unqualified one takes the table
  // findTable comes upon first.
  int iDb = -1;
  Table* t = nullptr;
  if (!s->db.empty()) {
    iDb = findDatabase(p->db, s->db);
    if (iDb < 0) {
      p->error("unknown database " + s->db);
      return;
    }
    t = findTable(p->db, s->db, s->table, nullptr);
  } else {
    t = findTable(p->db, "", s->table, &iDb);
  }
  if (t == nullptr) {
    p->error("no such table: " + (s->db.empty() ? "" : s->db + ".") + s->table);
    return;
  }
  if (t->isView) {
    p->error("views may not be indexed");
    return;
  }
  if (t->isVirtual) {
    p->error("virtual tables may not be indexed");
    return;
  }
  // Internal tables may not be indexed, apart from ostrel_sequence and those starting with
  // "ostrel_stat" (11 characters), unless writableSchema is set.
  if (t->root == kSchemaRoot || (isReservedName(t->name) && !sameName(t->name, "ostrel_sequence") &&
                                 ostrel3_strnicmp(t->name.c_str(), "ostrel_stat", 11) != 0)) {
    if (!p->db->writableSchema) {
      p->error("table " + t->name + " may not be indexed");
      return;
    }
  }
  // An index lives in the same database as its table, whatever the statement named.
  iDb = t->iDb;
  if (!checkReserved(p, s->name)) return;
  int free = checkNameFree(p, iDb, s->name, "index", s->ifNotExists);
  // Both outcomes end here: -1 has already recorded its error, and 1 means IF NOT EXISTS found the
  // index, leaving a program without an action.
  if (free != 0) return;
  std::string sql = normalizeCreateSql(*s);
  // A private copy of the index describes the bytecode that fills it.
  std::unique_ptr<Stmt> copy;
  Status ps = parseSchemaSql(sql.c_str(), &copy);
  if (!ps.isOk() || !copy) {
    p->error(ps.isOk() ? Status(OSTREL_RC_ERROR, "cannot parse the index definition") : ps);
    return;
  }
  std::unique_ptr<Index> ixOwned;
  Status bs = buildIndex(p->db, iDb, *copy, t, 0, sql, &ixOwned);
  if (!bs.isOk()) {
    p->error(bs);
    return;
  }
  // emitIndexFill gets a bare pointer to this index, so the program keeps the index alive,
  // together with the parsed statement it was built from.
  std::shared_ptr<Index> ix(std::move(ixOwned));
  p->prog->keepAlive.push_back(ix);
  std::shared_ptr<Stmt> copyKeep(std::move(copy));
  p->prog->keepAlive.push_back(copyKeep);

  auto act = std::make_shared<CreateObjectAction>();
  act->iDb = iDb;
  act->type = "index";
  act->name = s->name;
  act->tblName = t->name;
  act->sql = sql;
  p->useDatabase(iDb, true);
  p->prog->readOnly = false;
  // The action has to come before the fill code, which needs the tree and schema row that the
  // action creates.
  emitAction(p, act);

  // Fill the index: the action appended its schema row last, so the schema table's last
  // row holds the new root page.
  emitIndexFill(p, t, ix.get(), iDb);
}

// ---------------------------------------------------------------------------------------
// CREATE VIEW and CREATE TRIGGER.

namespace {

// Creates a virtual table at run time. The definition is parsed again from the stored text, so the
// action needs no parse tree. The schema row gets root 0 because the table has no tree of its own
// in this database.
class CreateVirtualTableAction : public ProgramAction {
 public:
  int iDb = 0;
  std::string name, sql;

  Status run(ostrel3_conn* db, std::vector<std::vector<Value>>*) override {
    Btree* bt = db->dbs[size_t(iDb)].bt.get();
    if (bt == nullptr) return Status(OSTREL_RC_ERROR, "no such database");
    std::unique_ptr<Stmt> st;
    OSTREL_TRY(parseSchemaSql(sql.c_str(), &st));
    if (!st || st->kind != StmtKind::kCreateVirtualTable) {
      return Status(OSTREL_RC_INTERNAL, "cannot parse the virtual table definition");
    }
    std::unique_ptr<Table> t;
    OSTREL_TRY(buildTable(db, iDb, *st, 0, sql, &t));
    t->name = name;
    // The module sets up its table now; the catalog entry connects again when used, and
    // this connection goes with t.
    OSTREL_TRY(connectVirtualTable(db, t.get(), true));
    OSTREL_TRY(insertSchemaEntry(bt, "table", name, name, 0, &sql));
    OSTREL_TRY(bumpSchemaCookie(bt));
    return loadSchema(db, iDb);
  }
};

}  // namespace

// Resolves the module at compile time, so an unknown one is reported before any program runs. The
// work of connecting is left to the action.
void compileCreateVirtualTable(Parse* p, Stmt* s) {
  int iDb = databaseForCreate(p, s->db, s->temp);
  if (iDb < 0) return;
  if (!checkReserved(p, s->name)) return;
  int free = checkNameFree(p, iDb, s->name, "table", s->ifNotExists);
  if (free != 0) return;
  auto it = p->db->modules.find(s->module);
  if (it == p->db->modules.end() || it->second.module == nullptr) {
    p->error("no such module: " + s->module);
    return;
  }
  auto act = std::make_shared<CreateVirtualTableAction>();
  act->iDb = iDb;
  act->name = s->name;
  act->sql = normalizeCreateSql(*s);
  p->useDatabase(iDb, true);
  p->prog->readOnly = false;
  emitAction(p, act);
}

// Handles views and triggers alike, since both end as one schema row without a tree. They differ
// in their checks and in the table name that is stored.
void compileCreateView(Parse* p, Stmt* s) {
  int iDb = databaseForCreate(p, s->db, s->temp);
  if (iDb < 0) return;
  bool isTrigger = s->kind == StmtKind::kCreateTrigger;
  if (!checkReserved(p, s->name)) return;
  if (isTrigger) {
    Schema* sc = p->db->dbs[size_t(iDb)].schema.get();
    if (sc && sc->triggers.count(s->name)) {
      if (!s->ifNotExists) p->error("trigger " + s->name + " already exists");
      return;
    }
    // A trigger's table must exist already. It is looked up by the statement's qualifier, or
    // through the usual search when there is none.
    Table* t = findTable(p->db, s->db.empty() ? "" : s->db, s->table, nullptr);
    if (t == nullptr) {
      p->error("no such table: " + s->table);
      return;
    }
  } else {
    int free = checkNameFree(p, iDb, s->name, "view", s->ifNotExists);
    if (free != 0) return;
    if (s->select) {
      // The view's SELECT must compile now: names it uses must exist.
      Program scratch;
      Parse sp(p->db, &scratch);
      SelectDest dest;
      dest.kind = SelectDest::kDiscard;
      codeSelect(&sp, s->select.get(), &dest);
      if (sp.failed()) {
        p->error(sp.err);
        return;
      }
      // An explicit column list must match the width of the result: v(a,b) AS SELECT 1 gives
      // "expected 1 columns for 'v' but got 2". A count of 0 is not compared.
      if (!s->columns.empty() && int(s->columns.size()) != dest.nCol && dest.nCol > 0) {
        p->error("expected " + std::to_string(dest.nCol) + " columns for '" + s->name +
                 "' but got " + std::to_string(s->columns.size()));
        return;
      }
    }
  }
  auto act = std::make_shared<CreateObjectAction>();
  act->iDb = iDb;
  act->type = isTrigger ? "trigger" : "view";
  act->name = s->name;
  // A trigger row carries the name of its table, which is how DropAction finds and removes the
  // triggers when that table is dropped. A view names itself.
  act->tblName = isTrigger ? s->table : s->name;
  act->sql = normalizeCreateSql(*s);
  p->useDatabase(iDb, true);
  p->prog->readOnly = false;
  emitAction(p, act);
}

// ---------------------------------------------------------------------------------------
// DROP TABLE / VIEW / INDEX / TRIGGER.

void compileDrop(Parse* p, Stmt* s) {
  auto act = std::make_shared<DropAction>();
  act->kind = s->kind;
  int iDb = -1;
  // An unknown database is an error even with IF EXISTS, which forgives only a missing object.
  if (!s->db.empty() && findDatabase(p->db, s->db) < 0) {
    p->error("unknown database " + s->db);
    return;
  }
  switch (s->kind) {
    case StmtKind::kDropTable:
    case StmtKind::kDropView: {
      bool isView = s->kind == StmtKind::kDropView;
      Table* t = findTable(p->db, s->db, s->name, &iDb);
      if (t == nullptr) {
        if (!s->ifExists) {
          p->error(std::string(isView ? "no such view: " : "no such table: ") +
                   (s->db.empty() ? "" : s->db + ".") + s->name);
        }
        return;
      }
      // The schema table and reserved tables cannot be dropped. Names starting with "ostrel_stat"
      // are the exception, and ostrel_sequence is not one, unlike in CREATE INDEX.
      if (t->root == kSchemaRoot ||
          (isReservedName(t->name) && ostrel3_strnicmp(t->name.c_str(), "ostrel_stat", 11) != 0)) {
        p->error("table " + t->name + " may not be dropped");
        return;
      }
      if (isView && !t->isView) {
        p->error("cannot drop a table with DROP VIEW");
        return;
      }
      if (!isView && t->isView) {
        p->error("cannot drop a view with DROP TABLE");
        return;
      }
      // Takes the spelling from the catalog, not the one typed in the statement.
      act->name = t->name;
      break;
    }
    case StmtKind::kDropIndex: {
      Index* ix = findIndex(p->db, s->db, s->name, &iDb);
      if (ix == nullptr) {
        if (!s->ifExists) p->error("no such index: " + s->name);
        return;
      }
      // An index that backs a constraint is part of its table's definition, so it can go only
      // together with the table.
      if (ix->origin != Index::kCreateIndex) {
        p->error("index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
        return;
      }
      act->name = ix->name;
      break;
    }
    default: {
      // DROP TRIGGER
      for (size_t i = 0; i < p->db->dbs.size() && iDb < 0; i++) {
        // With a qualifier every other database is skipped. Without one the databases are tried in
        // order and the loop stops at the first that has the trigger.
        if (!s->db.empty() && int(i) != findDatabase(p->db, s->db)) continue;
        const Schema* sc = p->db->dbs[i].schema.get();
        if (sc && sc->triggers.count(s->name)) iDb = int(i);
      }
      if (iDb < 0) {
        if (!s->ifExists) p->error("no such trigger: " + s->name);
        return;
      }
      act->name = s->name;
      break;
    }
  }
  // By now iDb is the database where the object was found, so the write transaction and the action
  // address the same one.
  act->iDb = iDb;
  p->useDatabase(iDb, true);
  p->prog->readOnly = false;
  emitAction(p, act);
}

}  // namespace ostrel
