// pragma.cpp: PRAGMA statements.
//
// Each pragma compiles to an action that reads or changes a connection or database setting
// and returns its rows. What depends only on the schema (table_info, index_list,
// index_info) is computed at compile time, which the Transaction instruction's cookie check
// keeps current; settings and file facts are read when the statement runs. A pragma this
// engine does not know does nothing and returns no rows.
#include <cstring>
#include <functional>

#include "api/connection.h"
#include "api/statement.h"
#include "sql/schema_edit.h"
#include "sql/vtable.h"
#include "storage/record.h"

namespace ostrel {

namespace {

using Row = std::vector<Value>;

Value intValue(int64_t i) {
  Value v;
  v.setInt(i);
  return v;
}

Value textValue(const std::string& s) {
  Value v;
  v.setText(s.data(), int(s.size()));
  return v;
}

// Rows computed at compile time.
class RowsAction : public ProgramAction {
 public:
  // run() copies these rows out instead of moving them, so running the same statement a second
  // time yields them again.
  std::vector<Row> rows;
  Status run(ostrel3_conn*, std::vector<Row>* out) override {
    for (const Row& r : rows) out->push_back(r);
    return Status::ok();
  }
};

// Work done when the statement runs.
class RunAction : public ProgramAction {
 public:
  // Called when the statement runs, after compilePragma has returned, so whatever it captures has
  // to be held by value. The connection arrives as an argument and need not be captured.
  std::function<Status(ostrel3_conn*, std::vector<Row>*)> fn;
  Status run(ostrel3_conn* db, std::vector<Row>* out) override { return fn(db, out); }
};

// The value of a boolean setting: 1, 0, or -1 when the text is none.
int parseBool(const std::string& v) {
  static const char* kTrue[] = {"1", "on", "true", "yes"};
  static const char* kFalse[] = {"0", "off", "false", "no"};
  for (const char* t : kTrue) {
    if (ostrel3_stricmp(v.c_str(), t) == 0) return 1;
  }
  for (const char* f : kFalse) {
    if (ostrel3_stricmp(v.c_str(), f) == 0) return 0;
  }
  // Text such as "2" or an empty string ends here. The separate result lets the caller tell an
  // unusable value from a plain "off".
  return -1;
}

// Reads a whole setting value as an integer and returns false, with *out untouched, when
// parseNumber finds neither an integer nor a float. A float is converted with doubleToInt64, so
// callers also accept values written with a fraction or an exponent.
bool parseInt(const std::string& v, int64_t* out) {
  int64_t i = 0;
  double r = 0;
  int t = parseNumber(v.c_str(), int(v.size()), &i, &r);
  if (t == OSTREL_TYPE_INTEGER) {
    *out = i;
    return true;
  }
  if (t == OSTREL_TYPE_FLOAT) {
    *out = doubleToInt64(r);
    return true;
  }
  return false;
}

const char* journalModeName(JournalMode m) {
  switch (m) {
    case JournalMode::kDelete:
      return "delete";
    case JournalMode::kTruncate:
      return "truncate";
    case JournalMode::kPersist:
      return "persist";
    case JournalMode::kMemory:
      return "memory";
    case JournalMode::kOff:
      return "off";
  }
  return "delete";
}

// Position of column c in the table's primary key (1-based), or 0.
int pkPosition(const Table* t, int c) {
  // With iPKey set, that one column is the whole key. Otherwise the position comes from the
  // primary key's index: for columns a, b and PRIMARY KEY(b, a) the index holds {1, 0}, so b gives
  // 1 and a gives 2.
  if (t->iPKey >= 0) return c == t->iPKey ? 1 : 0;
  for (const Index* ix : t->indexes) {
    if (ix->origin != Index::kPrimaryKey) continue;
    for (size_t i = 0; i < ix->columns.size(); i++) {
      if (ix->columns[i] == c) return int(i) + 1;
    }
  }
  return 0;
}

// Checks index ix against its table: every row has its entry and the counts agree.
Status checkIndex(Btree* bt, const Index* ix, std::vector<std::string>* errors, int maxErrors) {
  const Table* t = ix->table;
  // Without both root pages and the key info there is nothing a cursor could walk or search, so
  // such an index passes with no error added.
  if (t == nullptr || t->root == 0 || ix->root == 0 || !ix->keyInfo) return Status::ok();
  std::unique_ptr<BtCursor> tc, ic;
  OSTREL_TRY(BtCursor::open(bt, t->root, false, nullptr, &tc));
  OSTREL_TRY(BtCursor::open(bt, ix->root, false, ix->keyInfo.get(), &ic));
  // A partial index leaves out rows on purpose, and its WHERE is not evaluated here. A missing
  // entry or a differing count would prove nothing, so both tests are skipped for it.
  bool partial = !ix->partialWhereText.empty();
  int n = int(ix->columns.size());
  // One slot more than the index has columns: the last one takes the rowid, which tells apart
  // entries with equal column values. For an index on (a, b) the search key is {a, b, rowid}. The
  // vector is reused, and each slot is set again for every row.
  std::vector<Value> key(size_t(n) + 1);
  int64_t rows = 0;
  bool eof = false;
  OSTREL_TRY(tc->first(&eof));
  // errors is shared with the caller and may already hold messages from other indexes or
  // databases, so the limit covers the whole run and not this index alone.
  while (!eof && int(errors->size()) < maxErrors) {
    rows++;
    if (!partial) {
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      OSTREL_TRY(tc->payload(&data, &size));
      RecordReader rr;
      if (!rr.init(data, size)) {
        return Status(OSTREL_RC_CORRUPT, "malformed record in table " + t->name);
      }
      int64_t rowid = tc->rowid();
      for (int i = 0; i < n; i++) {
        int c = ix->columns[size_t(i)];
        // The rowid alias takes its value from the cursor's rowid, not from the record.
        if (c == t->iPKey) {
          key[size_t(i)].setInt(rowid);
        } else if (!rr.column(c, key[size_t(i)])) {
          return Status(OSTREL_RC_CORRUPT, "malformed record in table " + t->name);
        } else {
          // The stored value is brought to the column's affinity before the search, so that it is
          // compared in that form with the index entries.
          key[size_t(i)].applyAffinity(t->columns[size_t(c)].affinity);
        }
      }
      key[size_t(n)].setInt(rowid);
      int res = 1;
      OSTREL_TRY(ic->seekKey(key.data(), n + 1, false, &res));
      // The seek may stop at a neighbouring entry or run off the end, so only an exact match (res
      // 0) on a valid position counts as found.
      if (res != 0 || ic->eof()) {
        // The number is the row's place in the scan, not its rowid: with rowids 5, 7 and 9, a
        // missing entry for 9 is reported as row 3.
        errors->push_back("row " + std::to_string(rows) + " missing from index " + ix->name);
      }
    }
    OSTREL_TRY(tc->next(&eof));
  }
  // The loop above goes from rows to entries and cannot see an entry that has no row. Comparing
  // totals finds that case: 3 rows with 4 entries is an error even if all 3 rows were found.
  if (!partial && int(errors->size()) < maxErrors) {
    int64_t entries = 0, tableRows = 0;
    OSTREL_TRY(ic->count(&entries));
    OSTREL_TRY(tc->count(&tableRows));
    if (entries != tableRows) errors->push_back("wrong # of entries in index " + ix->name);
  }
  return Status::ok();
}

// Checks one database, or all of them when onlyDb is negative. For each it reads the schema
// entries, checks the trees from their roots, then compares indexes with their tables. A step that
// fails becomes a message among the result rows and the check moves on, so the returned Status is
// ok in every case.
Status integrityCheck(ostrel3_conn* db, int onlyDb, int maxErrors, std::vector<Row>* out) {
  std::vector<std::string> errors;
  for (size_t i = 0; i < db->dbs.size(); i++) {
    if (onlyDb >= 0 && int(i) != onlyDb) continue;
    DbEntry& d = db->dbs[i];
    if (!d.bt) continue;
    std::vector<SchemaEntry> entries;
    Status rs = readSchemaEntries(d.bt.get(), &entries);
    if (!rs.isOk()) {
      errors.push_back(rs.message());
      continue;
    }
    std::vector<uint32_t> roots;
    for (const SchemaEntry& e : entries) {
      // The range is tested before narrowing to 32 bits. A root of 4294967297 would otherwise turn
      // into page 1, and entries with root 0 own no tree.
      if (e.root > 0 && e.root <= int64_t(0xffffffff)) roots.push_back(uint32_t(e.root));
    }
    // What remains of the overall limit: with maxErrors 100 and 30 messages so far, this
    // database's trees may add up to 70.
    int left = maxErrors - int(errors.size());
    if (left <= 0) break;
    std::vector<std::string> btErrors;
    Status st = d.bt->integrityCheck(roots, left, &btErrors);
    // Moving the strings out leaves btErrors with the same number of elements, so the empty() test
    // below still tells whether the trees had errors.
    for (std::string& m : btErrors) errors.push_back(std::move(m));
    if (!st.isOk()) {
      errors.push_back(st.message());
      continue;
    }
    if (!btErrors.empty() || !d.schema) continue;  // index checks need sound trees
    for (const auto& [name, ix] : d.schema->indexes) {
      if (int(errors.size()) >= maxErrors) break;
      Status cs = checkIndex(d.bt.get(), ix.get(), &errors, maxErrors);
      if (!cs.isOk()) errors.push_back(cs.message());
    }
  }
  if (errors.empty()) {
    out->push_back({textValue("ok")});
  } else {
    // The limit is applied once more because the messages of failed steps are added above without
    // testing it.
    for (size_t i = 0; i < errors.size() && int(i) < maxErrors; i++) {
      out->push_back({textValue(errors[i])});
    }
  }
  return Status::ok();
}

}  // namespace

void compilePragma(Parse* p, Stmt* s) {
  ostrel3_conn* db = p->db;
  std::string name = s->name;
  for (char& c : name) c = char((c >= 'A' && c <= 'Z') ? c + 32 : c);
  int iDb = 0;
  bool explicitDb = !s->db.empty();
  if (explicitDb) {
    iDb = findDatabase(db, s->db);
    if (iDb < 0) {
      p->error("unknown database " + s->db);
      return;
    }
  }
  bool hasValue = s->pragmaValue != nullptr || !s->pragmaValueText.empty();
  std::string value = s->pragmaValueText;
  // Names and declared types are parallel lists, so the types are filled with one empty text per
  // name.
  auto columns = [&](std::initializer_list<const char*> names) {
    p->prog->columnNames.clear();
    for (const char* n : names) p->prog->columnNames.push_back(n);
    p->prog->columnDecltypes.assign(p->prog->columnNames.size(), "");
  };
  auto run = [&](std::function<Status(ostrel3_conn*, std::vector<Row>*)> fn) {
    auto act = std::make_shared<RunAction>();
    act->fn = std::move(fn);
    emitAction(p, act);
  };
  auto rows = [&](std::vector<Row> r) {
    auto act = std::make_shared<RowsAction>();
    act->rows = std::move(r);
    emitAction(p, act);
  };
  // Captures only the index, by value, because the actions keep a copy of this lambda. It looks
  // the Btree up again at each call and gives null when the index is past the end of the list or
  // the entry has no Btree, so every caller tests for null.
  auto btreeOf = [iDb](ostrel3_conn* c) -> Btree* {
    return size_t(iDb) < c->dbs.size() ? c->dbs[size_t(iDb)].bt.get() : nullptr;
  };
  // Pragmas on a database that has no Btree yet (temp before use) see an empty database.
  if (iDb == 1 && (name == "user_version" || name == "application_id" || name == "schema_version" ||
                   name == "page_count" || name == "freelist_count" || name == "page_size" ||
                   name == "journal_mode")) {
    Status st = ensureTempDb(db);
    if (!st.isOk()) {
      p->error(st);
      return;
    }
  }

  if (name == "table_info" || name == "index_list" || name == "index_info") {
    // These three need a table or index name. Without one, not even column names are set.
    if (!hasValue) return;
    if (name == "index_info") {
      columns({"seqno", "cid", "name"});
      Index* ix = findIndex(db, explicitDb ? s->db : "", value, nullptr);
      // An unknown name is no error: the column names are already set and the result has no rows.
      // The table lookups below behave the same way.
      if (ix == nullptr) return;
      std::vector<Row> r;
      for (size_t i = 0; i < ix->columns.size(); i++) {
        int c = ix->columns[i];
        r.push_back(
            {intValue(int64_t(i)), intValue(c), textValue(ix->table->columns[size_t(c)].name)});
      }
      p->useDatabase(ix->iDb, false);
      rows(std::move(r));
      return;
    }
    Table* t = findTable(db, explicitDb ? s->db : "", value, nullptr);
    if (name == "index_list") {
      columns({"seq", "name", "unique", "origin", "partial"});
      if (t == nullptr) return;
      std::vector<Row> r;
      int seq = 0;
      // Walks the list backwards, so seq 0 is the index that was added to t->indexes last.
      for (auto it = t->indexes.rbegin(); it != t->indexes.rend(); ++it) {
        const Index* ix = *it;
        const char* origin = ix->origin == Index::kPrimaryKey         ? "pk"
                             : ix->origin == Index::kUniqueConstraint ? "u"
                                                                      : "c";
        r.push_back({intValue(seq++), textValue(ix->name), intValue(ix->unique ? 1 : 0),
                     textValue(origin), intValue(ix->partialWhereText.empty() ? 0 : 1)});
      }
      p->useDatabase(t->iDb, false);
      rows(std::move(r));
      return;
    }
    columns({"cid", "name", "type", "notnull", "dflt_value", "pk"});
    if (t == nullptr) return;
    if (t->isVirtual) {
      // Its columns are what the module declares.
      Status cs = connectVirtualTable(p->db, t, false);
      if (!cs.isOk()) {
        p->error(cs);
        return;
      }
    }
    std::vector<Row> r;
    if (t->isView && t->viewSelect) {
      // A view's columns are its SELECT's result columns.
      std::unique_ptr<Select> sel = cloneSelect(t->viewSelect.get());
      // The view's SELECT is compiled into a throwaway program only to resolve its result columns.
      // A copy of the tree is used, which keeps the compile off the one held in the schema, and
      // the separate Parse keeps the generated code out of p's program.
      Program scratch;
      Parse sp(db, &scratch);
      SelectDest dest;
      dest.kind = SelectDest::kDiscard;
      codeSelect(&sp, sel.get(), &dest);
      if (sp.failed()) {
        p->error(sp.err);
        return;
      }
      std::vector<std::string> names, types;
      selectColumnNames(&sp, sel.get(), &names, &types);
      for (size_t i = 0; i < names.size(); i++) {
        // Names from the view's own column list come first; a column beyond that list takes the
        // name from the SELECT.
        std::string n = i < t->viewColumns.size() ? t->viewColumns[i] : names[i];
        r.push_back({intValue(int64_t(i)), textValue(n),
                     textValue(i < types.size() ? types[i] : ""), intValue(0), Value(),
                     intValue(0)});
      }
    } else {
      for (size_t i = 0; i < t->columns.size(); i++) {
        const Column& c = t->columns[i];
        // Hidden columns are skipped but still counted, so cid stays the real position: with
        // column 1 hidden, the rows carry cids 0 and 2.
        if (c.hidden) continue;
        Value dflt;
        if (!c.defaultText.empty()) dflt = textValue(c.defaultText);
        r.push_back({intValue(int64_t(i)), textValue(c.name), textValue(c.type),
                     intValue(c.notNull ? 1 : 0), dflt, intValue(pkPosition(t, int(i)))});
      }
    }
    p->useDatabase(t->iDb, false);
    rows(std::move(r));
    return;
  }

  if (name == "database_list") {
    columns({"seq", "name", "file"});
    run([](ostrel3_conn* c, std::vector<Row>* out) {
      for (size_t i = 0; i < c->dbs.size(); i++) {
        if (i == 1 && !c->dbs[i].bt) continue;
        out->push_back({intValue(int64_t(i)),
                        textValue(c->dbs[i].name.empty() && i == 1 ? "temp" : c->dbs[i].name),
                        textValue(c->dbs[i].file)});
      }
      return Status::ok();
    });
    return;
  }

  if (name == "writable_schema") {
    if (hasValue) {
      // -1 for text that is no boolean; the action then keeps the setting as it was.
      int b = parseBool(value);
      run([b](ostrel3_conn* c, std::vector<Row>*) {
        if (b >= 0) c->writableSchema = b == 1;
        // The schema is read again under the new setting.
        for (DbEntry& d : c->dbs) {
          if (d.schema) d.schema->loaded = false;
        }
        return Status::ok();
      });
      return;
    }
    columns({"writable_schema"});
    run([](ostrel3_conn* c, std::vector<Row>* out) {
      out->push_back({intValue(c->writableSchema ? 1 : 0)});
      return Status::ok();
    });
    return;
  }

  if (name == "integrity_check" || name == "quick_check") {
    int64_t maxErrors = 100;
    // With no prefix every database is checked, not just database 0 as iDb would have it.
    int onlyDb = explicitDb ? iDb : -1;
    if (hasValue) {
      int64_t n = 0;
      // A number is tried before a table name, so a value that reads as a number is taken as the
      // error limit. Zero and negative numbers give the default of 100.
      if (parseInt(value, &n)) {
        maxErrors = n <= 0 ? 100 : n;
      } else {
        // A table name: check that table's database.
        int tdb = -1;
        if (findTable(db, explicitDb ? s->db : "", value, &tdb) == nullptr) {
          p->error("no such table: " + value);
          return;
        }
        onlyDb = tdb;
      }
    }
    columns({name == "quick_check" ? "quick_check" : "integrity_check"});
    // Names each database the action will read; the condition is the same one integrityCheck uses
    // to choose them.
    for (size_t i = 0; i < db->dbs.size(); i++) {
      if (db->dbs[i].bt && (onlyDb < 0 || int(i) == onlyDb)) p->useDatabase(int(i), false);
    }
    // Capped before narrowing to int: a request for 50000 becomes 10000.
    int me = int(maxErrors > 10000 ? 10000 : maxErrors);
    run([onlyDb, me](ostrel3_conn* c, std::vector<Row>* out) {
      return integrityCheck(c, onlyDb, me, out);
    });
    return;
  }

  if (name == "page_size") {
    if (hasValue) {
      int64_t n = 0;
      if (!parseInt(value, &n)) return;
      run([btreeOf, n](ostrel3_conn* c, std::vector<Row>*) {
        Btree* bt = btreeOf(c);
        // Sizes that are not allowed, or a database that has its pages already, are left
        // as they are.
        if (bt && n >= 512 && n <= 65536 && (n & (n - 1)) == 0) (void)bt->setPageSize(int(n));
        return Status::ok();
      });
      return;
    }
    columns({"page_size"});
    run([btreeOf](ostrel3_conn* c, std::vector<Row>* out) {
      Btree* bt = btreeOf(c);
      out->push_back({intValue(bt ? bt->pageSize() : 4096)});
      return Status::ok();
    });
    return;
  }

  if (name == "page_count" || name == "freelist_count") {
    columns({name == "page_count" ? "page_count" : "freelist_count"});
    if (btreeOf(db)) p->useDatabase(iDb, false);
    bool pages = name == "page_count";
    run([btreeOf, pages](ostrel3_conn* c, std::vector<Row>* out) {
      Btree* bt = btreeOf(c);
      uint32_t n = 0;
      if (bt) OSTREL_TRY(pages ? bt->pageCount(&n) : bt->freelistCount(&n));
      out->push_back({intValue(n)});
      return Status::ok();
    });
    return;
  }

  if (name == "user_version" || name == "application_id" || name == "schema_version") {
    int field = name == "user_version"     ? kMetaUserVersion
                : name == "application_id" ? kMetaApplicationId
                                           : kMetaSchemaCookie;
    if (hasValue) {
      int64_t n = 0;
      if (!parseInt(value, &n)) return;
      if (!btreeOf(db)) return;
      // The one branch that passes true, as its action changes the database through setMeta.
      p->useDatabase(iDb, true);
      run([btreeOf, field, n](ostrel3_conn* c, std::vector<Row>*) {
        Btree* bt = btreeOf(c);
        if (bt == nullptr) return Status::ok();
        // Keeps the low 32 bits, so -1 is stored as 0xFFFFFFFF. Reading it back gives -1 for
        // user_version and application_id, but 4294967295 for schema_version.
        return bt->setMeta(field, uint32_t(int32_t(n)));
      });
      return;
    }
    columns({name.c_str()});
    p->prog->columnNames[0] = name;
    if (btreeOf(db)) p->useDatabase(iDb, false);
    run([btreeOf, field](ostrel3_conn* c, std::vector<Row>* out) {
      Btree* bt = btreeOf(c);
      uint32_t v = 0, nPage = 0;
      if (bt) {
        OSTREL_TRY(bt->pageCount(&nPage));
        // A database without pages has no header to read, so the value stays 0.
        if (nPage > 0) OSTREL_TRY(bt->getMeta(field, &v));
      }
      // Stored as 32 bits; user_version and application_id read back signed.
      out->push_back({intValue(field == kMetaSchemaCookie ? int64_t(v) : int64_t(int32_t(v)))});
      return Status::ok();
    });
    return;
  }

  if (name == "cache_size") {
    if (hasValue) {
      int64_t n = 0;
      if (!parseInt(value, &n)) return;
      // Both bounds fit in an int, which makes the narrowing in the action exact. Negative sizes
      // are passed on as they are.
      if (n > 1000000000) n = 1000000000;
      if (n < -1000000000) n = -1000000000;
      run([n](ostrel3_conn* c, std::vector<Row>*) {
        // Kept on the connection, which is where the value is read back from, and then handed to
        // each Btree that is open now.
        c->cacheSizePages = int(n);
        for (DbEntry& d : c->dbs) {
          if (d.bt) d.bt->setCacheSize(int(n));
        }
        return Status::ok();
      });
      return;
    }
    columns({"cache_size"});
    run([](ostrel3_conn* c, std::vector<Row>* out) {
      out->push_back({intValue(c->cacheSizePages)});
      return Status::ok();
    });
    return;
  }

  if (name == "mmap_size") {
    // Bytes of the file read through a memory map; limited by the process-wide maximum.
    // A negative value leaves the size as it is and reports it.
    int64_t n = -1;
    if (hasValue && !parseInt(value, &n)) return;
    columns({"mmap_size"});
    run([btreeOf, n](ostrel3_conn* c, std::vector<Row>* out) {
      Btree* bt = btreeOf(c);
      if (bt == nullptr) {
        out->push_back({intValue(0)});
        return Status::ok();
      }
      if (n >= 0) bt->setMmapSize(n > mmapMaxSize() ? mmapMaxSize() : n);
      out->push_back({intValue(bt->mmapSize())});
      return Status::ok();
    });
    return;
  }

  if (name == "encoding") {
    if (hasValue) return;
    columns({"encoding"});
    rows({{textValue("UTF-8")}});
    return;
  }

  if (name == "journal_mode") {
    columns({"journal_mode"});
    int mode = -1;
    if (hasValue) {
      static const char* kModes[] = {"delete", "truncate", "persist", "memory", "off"};
      for (int i = 0; i < 5; i++) {
        if (ostrel3_stricmp(value.c_str(), kModes[i]) == 0) mode = i;
      }
    }
    run([btreeOf, mode](ostrel3_conn* c, std::vector<Row>* out) {
      Btree* bt = btreeOf(c);
      if (bt == nullptr) {
        out->push_back({textValue("memory")});
        return Status::ok();
      }
      if (mode >= 0 && !bt->isMemory()) {
        Status st = bt->setJournalMode(JournalMode(mode));
        // A busy database is not an error here: the row below shows the mode still in force, which
        // tells the caller whether the change took place. Other failures end the statement.
        if (!st.isOk() && st.primary() != OSTREL_RC_BUSY) return st;
      }
      out->push_back({textValue(bt->isMemory() ? "memory" : journalModeName(bt->journalMode()))});
      return Status::ok();
    });
    return;
  }

  if (name == "synchronous") {
    if (hasValue) {
      int mode = -1;
      int64_t n = 0;
      if (parseInt(value, &n)) {
        // Numbers are clamped to the range 0 to 2: -3 gives 0, 1 stays 1 and 7 gives 2.
        mode = n <= 0 ? 0 : (n >= 2 ? 2 : 1);
      } else if (ostrel3_stricmp(value.c_str(), "off") == 0) {
        mode = 0;
      } else if (ostrel3_stricmp(value.c_str(), "normal") == 0) {
        mode = 1;
      } else if (ostrel3_stricmp(value.c_str(), "full") == 0 ||
                 ostrel3_stricmp(value.c_str(), "extra") == 0) {
        mode = 2;
      }
      // An unknown word changes nothing and returns no rows.
      if (mode < 0) return;
      run([btreeOf, mode](ostrel3_conn* c, std::vector<Row>*) {
        if (Btree* bt = btreeOf(c)) bt->setSyncMode(SyncMode(mode));
        return Status::ok();
      });
      return;
    }
    columns({"synchronous"});
    run([btreeOf](ostrel3_conn* c, std::vector<Row>* out) {
      Btree* bt = btreeOf(c);
      out->push_back({intValue(bt ? int(bt->syncMode()) : 2)});
      return Status::ok();
    });
    return;
  }

  if (name == "foreign_keys") {
    // Foreign keys are parsed and kept but not enforced: the setting reads as off.
    if (hasValue) return;
    columns({"foreign_keys"});
    rows({{intValue(0)}});
    return;
  }

  if (name == "busy_timeout") {
    int64_t n = -1;
    // A value that is no number is treated like a missing one: the timeout is reported and not
    // changed.
    if (hasValue && !parseInt(value, &n)) n = -1;
    columns({"timeout"});
    run([n](ostrel3_conn* c, std::vector<Row>* out) {
      // Limited to the largest 32-bit int before narrowing; a larger value could otherwise come
      // out negative. The row that follows shows the timeout after the change.
      if (n >= 0) ostrel3_busy_timeout(c, n > 2147483647 ? 2147483647 : int(n));
      out->push_back({intValue(c->busyTimeoutMs)});
      return Status::ok();
    });
    return;
  }
  // Anything else: no effect, no rows.
}

}  // namespace ostrel
