// analyze.cpp: ANALYZE and the statistics table ostrel_stat1.
//
// The statistics are measured by walking the B-trees directly: a table's row count from its
// tree, and for an index the number of distinct values of each leading prefix of its
// columns, counted in one pass over the index in key order (neighbouring keys that agree on
// the first k columns share a prefix of length k).
#include "sql/analyze.h"

#include <cstring>

#include "api/connection.h"
#include "sql/schema_edit.h"
#include "storage/record.h"

namespace ostrel {

namespace {

// The CREATE TABLE text in AnalyzeAction::run spells this name out again, so the two must change
// together; loadStatistics finds the table by this constant.
constexpr const char* kStatTable = "ostrel_stat1";

// Doubles each embedded quote, so it's becomes 'it''s' and a table or index name cannot end the
// literal early.
std::string sqlLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string sqlIdent(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// What ANALYZE measures of one index: enough to walk its tree after the catalog that
// described it has been reloaded.
struct IndexTarget {
  std::string name;
  uint32_t root = 0;
  int nCol = 0;
  // Shared ownership keeps the key description alive once a schema reload has dropped the Index it
  // was taken from.
  std::shared_ptr<KeyInfo> keyInfo;
};

// With an empty indexes list, run counts the table's own tree; otherwise the row count comes from
// each index walk.
struct TableTarget {
  std::string name;
  uint32_t root = 0;
  std::vector<IndexTarget> indexes;
};

struct DbTarget {
  int iDb = 0;
  std::string dbName;
  std::vector<TableTarget> tables;
};

// The number of entries in the index and the distinct count of each leading prefix.
Status measureIndex(Btree* bt, const IndexTarget& ix, int64_t* nRow,
                    std::vector<int64_t>* distinct) {
  // Worked example with two columns: keys (a,1), (a,2), (b,1) first differ at columns 0, 1 and 0,
  // so distinct goes {1,1}, {1,2}, {2,3} and nRow ends at 3. An empty index leaves all of them
  // zero.
  distinct->assign(size_t(ix.nCol), 0);
  *nRow = 0;
  std::unique_ptr<BtCursor> cur;
  OSTREL_TRY(BtCursor::open(bt, ix.root, false, ix.keyInfo.get(), &cur));
  bool eof = false;
  OSTREL_TRY(cur->first(&eof));
  std::vector<Value> prev(size_t(ix.nCol));
  std::vector<Value> now(size_t(ix.nCol));
  while (!eof) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    OSTREL_TRY(cur->payload(&data, &size));
    RecordReader rr;
    if (!rr.init(data, size)) {
      return Status(OSTREL_RC_CORRUPT, "malformed index entry in " + ix.name);
    }
    // Only the leading nCol columns are decoded; whatever follows them in the entry plays no part
    // in the counts.
    for (int k = 0; k < ix.nCol; k++) {
      if (!rr.column(k, now[size_t(k)])) {
        return Status(OSTREL_RC_CORRUPT, "malformed index entry in " + ix.name);
      }
    }
    // The first column where this key leaves the previous one: every prefix at least that
    // long starts a new distinct value.
    int differ = 0;
    // The first entry has no predecessor, so differ stays 0 and every prefix count starts at 1.
    if (*nRow > 0) {
      while (differ < ix.nCol) {
        // Values are compared under the index's own collation, so keys it treats as equal count as
        // one value.
        const Collation* coll =
            size_t(differ) < ix.keyInfo->coll.size() ? ix.keyInfo->coll[size_t(differ)] : nullptr;
        if (compareValues(prev[size_t(differ)], now[size_t(differ)], coll) != 0) break;
        differ++;
      }
    }
    // When all columns agree, differ equals nCol and no count rises, though the entry still adds
    // to nRow.
    for (int k = differ; k < ix.nCol; k++) (*distinct)[size_t(k)]++;
    for (int k = 0; k < ix.nCol; k++) {
      // prev is compared after the cursor has moved on and now has been refilled, so it needs its
      // own copy of the bytes.
      if (!prev[size_t(k)].copyFrom(now[size_t(k)]) || !prev[size_t(k)].makeOwned()) {
        return Status(OSTREL_RC_NOMEM, "out of memory");
      }
    }
    (*nRow)++;
    OSTREL_TRY(cur->next(&eof));
  }
  return Status::ok();
}

std::string statText(int64_t nRow, const std::vector<int64_t>& distinct) {
  std::string out = std::to_string(nRow);
  for (int64_t d : distinct) {
    // Rounds up: 10 rows over 4 distinct values give (10 + 3) / 4 = 3. The test on d avoids
    // dividing by zero for an empty index.
    int64_t avg = d > 0 ? (nRow + d - 1) / d : 0;
    out += ' ';
    out += std::to_string(avg);
  }
  return out;
}

bool analyzable(const Table* t) {
  return t != nullptr && !t->isView && !t->isVirtual && t->root > kSchemaRoot &&
         !isReservedName(t->name);
}

// Copies names, roots and key info instead of keeping catalog pointers, because run reloads the
// catalog while it still uses the targets.
void addTable(DbTarget* dt, const Table* t) {
  if (!analyzable(t)) return;
  for (const TableTarget& have : dt->tables) {
    // run deletes a table's old rows once before all inserts, so a table listed twice would end up
    // with duplicate statistics rows.
    if (sameName(have.name, t->name)) return;
  }
  TableTarget tt;
  tt.name = t->name;
  tt.root = t->root;
  for (const Index* ix : t->indexes) {
    // An index without a tree or key info cannot be walked. If none is left, the table is counted
    // through its own tree.
    if (ix->root == 0 || !ix->keyInfo) continue;
    IndexTarget it;
    it.name = ix->name;
    it.root = ix->root;
    it.nCol = int(ix->columns.size());
    it.keyInfo = ix->keyInfo;
    tt.indexes.push_back(std::move(it));
  }
  dt->tables.push_back(std::move(tt));
}

class AnalyzeAction : public ProgramAction {
 public:
  std::vector<DbTarget> targets;

  Status run(ostrel3_conn* db, std::vector<std::vector<Value>>*) override {
    for (const DbTarget& dt : targets) {
      // The position was recorded at compile time, so it is checked against the present list
      // before use.
      if (dt.iDb < 0 || size_t(dt.iDb) >= db->dbs.size()) continue;
      Btree* bt = db->dbs[size_t(dt.iDb)].bt.get();
      if (bt == nullptr) continue;
      // Measure first: the catalog is reloaded by the writes below.
      std::vector<std::pair<std::string, std::string>> rows;  // (idx or "" for the table, stat)
      std::vector<std::string> owners;                        // table of each row
      for (const TableTarget& tt : dt.tables) {
        if (tt.indexes.empty()) {
          std::unique_ptr<BtCursor> cur;
          OSTREL_TRY(BtCursor::open(bt, tt.root, false, nullptr, &cur));
          int64_t n = 0;
          OSTREL_TRY(cur->count(&n));
          rows.emplace_back("", std::to_string(n));
          owners.push_back(tt.name);
          continue;
        }
        for (const IndexTarget& it : tt.indexes) {
          int64_t n = 0;
          std::vector<int64_t> distinct;
          OSTREL_TRY(measureIndex(bt, it, &n, &distinct));
          // rows and owners grow in step: entry i of one belongs to entry i of the other.
          rows.emplace_back(it.name, statText(n, distinct));
          owners.push_back(tt.name);
        }
      }
      const Schema* s = db->dbs[size_t(dt.iDb)].schema.get();
      if (s == nullptr || s->findTable(kStatTable) == nullptr) {
        uint32_t root = 0;
        // The tree comes first because its root goes into the schema entry; the reload then lets
        // the DELETE and INSERT statements below resolve the new table.
        OSTREL_TRY(bt->createTree(false, &root));
        std::string sql = "CREATE TABLE ostrel_stat1(tbl,idx,stat)";
        OSTREL_TRY(insertSchemaEntry(bt, "table", kStatTable, kStatTable, root, &sql));
        OSTREL_TRY(bumpSchemaCookie(bt));
        OSTREL_TRY(loadSchema(db, dt.iDb));
      }
      std::string target = sqlIdent(dt.dbName) + "." + kStatTable;
      std::string sql;
      // Deleting by table name also clears rows of indexes that have since been dropped.
      for (const TableTarget& tt : dt.tables) {
        sql += "DELETE FROM " + target + " WHERE tbl=" + sqlLiteral(tt.name) + ";";
      }
      for (size_t i = 0; i < rows.size(); i++) {
        sql += "INSERT INTO " + target + " VALUES(" + sqlLiteral(owners[i]) + "," +
               (rows[i].first.empty() ? std::string("NULL") : sqlLiteral(rows[i].first)) + "," +
               sqlLiteral(rows[i].second) + ");";
      }
      // sql is empty when the target holds no analyzable table; the statistics table has still
      // been created by then.
      if (!sql.empty()) OSTREL_TRY(execInternal(db, sql.c_str()));
      // Every connection (this one too) reloads its catalog and with it the statistics.
      OSTREL_TRY(bumpSchemaCookie(bt));
      OSTREL_TRY(loadSchema(db, dt.iDb));
    }
    return Status::ok();
  }
};

// Positions from 2 up are read without a bounds check, so callers must test the range first, as
// both uses of dbTarget do.
std::string dbNameOf(ostrel3_conn* db, int iDb) {
  if (iDb == 0) return "main";
  if (iDb == 1) return "temp";
  return db->dbs[size_t(iDb)].name;
}

}  // namespace

// Only resolves names into targets and reports errors; the measuring and writing happen when the
// emitted action runs.
void compileAnalyze(Parse* p, Stmt* s) {
  ostrel3_conn* db = p->db;
  auto act = std::make_shared<AnalyzeAction>();
  // The returned pointer goes into a growing vector and holds only until the next target is added,
  // so callers use it at once.
  auto dbTarget = [&](int iDb) -> DbTarget* {
    for (DbTarget& dt : act->targets) {
      if (dt.iDb == iDb) return &dt;
    }
    DbTarget dt;
    dt.iDb = iDb;
    dt.dbName = dbNameOf(db, iDb);
    act->targets.push_back(std::move(dt));
    return &act->targets.back();
  };
  auto wholeDb = [&](int iDb) {
    if (size_t(iDb) >= db->dbs.size() || !db->dbs[size_t(iDb)].bt) return;
    DbTarget* dt = dbTarget(iDb);
    const Schema* sc = db->dbs[size_t(iDb)].schema.get();
    if (sc == nullptr) return;
    for (const auto& [name, t] : sc->tables) addTable(dt, t.get());
  };
  if (s->name.empty()) {
    for (size_t i = 0; i < db->dbs.size(); i++) wholeDb(int(i));
  } else {
    int iDb = -1;
    const Table* t = nullptr;
    // An unqualified name is tried as a database first, so a table sharing a database's name needs
    // a qualifier to be analyzed alone.
    if (s->db.empty() && (iDb = findDatabase(db, s->name)) >= 0) {
      wholeDb(iDb);
    } else {
      if (!s->db.empty() && findDatabase(db, s->db) < 0) {
        p->error("unknown database " + s->db);
        return;
      }
      t = findTable(db, s->db, s->name, &iDb);
      if (t == nullptr) {
        // Naming an index analyzes its whole table, which fits run's replacement of all of that
        // table's rows.
        if (const Index* ix = findIndex(db, s->db, s->name, &iDb)) t = ix->table;
      }
      if (t == nullptr) {
        p->error("no such table or index: " + (s->db.empty() ? s->name : s->db + "." + s->name));
        return;
      }
      if (t->isView) {
        p->error("cannot analyze a view: " + t->name);
        return;
      }
      if (size_t(iDb) < db->dbs.size() && db->dbs[size_t(iDb)].bt) addTable(dbTarget(iDb), t);
    }
  }
  for (const DbTarget& dt : act->targets) p->useDatabase(dt.iDb, true);
  p->prog->readOnly = false;
  emitAction(p, act);
}

std::vector<int64_t> parseStatText(const std::string& text) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') break;
    int64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      int d = text[i] - '0';
      // Tests before multiplying, so v never overflows: with v = 922337203685477580 a next digit 7
      // is accepted and 8 is not. Numbers already parsed are kept.
      if (v > (INT64_MAX - d) / 10) return out;
      v = v * 10 + d;
      i++;
    }
    // Digits running into another character are not a number: "10 5x" yields only 10.
    if (i < text.size() && text[i] != ' ') break;
    out.push_back(v);
    // A damaged or hand-written row cannot make the catalog grow without bound.
    if (out.size() > 2000) break;
  }
  return out;
}

void loadStatistics(Btree* bt, Schema* s) {
  const Table* stat = s->findTable(kStatTable);
  if (stat == nullptr || stat->isView || stat->isVirtual || stat->root <= kSchemaRoot) return;
  std::unique_ptr<BtCursor> cur;
  if (!BtCursor::open(bt, stat->root, false, nullptr, &cur).isOk()) return;
  bool eof = false;
  if (!cur->first(&eof).isOk()) return;
  Value v;
  std::string tbl, idx, text;
  while (!eof) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // Stopping here keeps the statistics already applied from earlier rows.
    if (!cur->payload(&data, &size).isOk()) return;
    RecordReader rr;
    bool ok = rr.init(data, size);
    // ok latches per row: after one unreadable column the later calls do nothing and the row is
    // skipped.
    auto textOf = [&](int i, std::string* out, bool* isNull) {
      if (!ok || !rr.column(i, v)) {
        ok = false;
        return;
      }
      *isNull = v.isNull();
      if (v.type() == OSTREL_TYPE_TEXT) {
        out->assign(v.z() ? v.z() : "", size_t(v.n()));
      } else {
        out->clear();
        // NULL and blob values give empty text without rejecting the row; numeric values reject
        // it.
        if (v.type() != OSTREL_TYPE_NULL && v.type() != OSTREL_TYPE_BLOB) ok = false;
      }
    };
    bool tblNull = true, idxNull = true, statNull = true;
    textOf(0, &tbl, &tblNull);
    textOf(1, &idx, &idxNull);
    textOf(2, &text, &statNull);
    if (ok && !tblNull && !statNull) {
      std::vector<int64_t> nums = parseStatText(text);
      Table* t = s->findTable(tbl);
      if (t != nullptr && !nums.empty()) {
        if (idxNull) {
          t->estRows = nums[0];
        } else if (Index* ix = s->findIndex(idx); ix != nullptr && ix->table == t) {
          // Reached only if the index belongs to the table named in the same row, so a stale or
          // mismatched pair changes nothing.
          ix->stats = nums;
          // A partial index holds only rows matching its WHERE, so its entry count would
          // understate the table's size.
          if (ix->partialWhere == nullptr) t->estRows = nums[0];
        }
      }
    }
    if (!cur->next(&eof).isOk()) return;
  }
}

}  // namespace ostrel
