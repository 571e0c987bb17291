// backup.cpp: online backup, copying one database of a connection over a database of
// another.
//
// The copy is made tree by tree through the B-tree layer, inside one write transaction on
// the destination and one read transaction on the source: the destination's trees are
// freed and its schema table emptied, then every tree named in the source's schema table
// is created anew and filled with the source's entries in key order (records copied byte
// for byte, so every value keeps its type and exact value), and the schema table is
// written with the new root pages. The destination commits once, so it is never seen half
// copied, and a failure anywhere leaves it as it was. A destination that holds no page yet
// takes the source's page size first.
//
// One step copies everything, whatever its page count asks for: holding both transactions
// open across steps would gain nothing, since the copy must be consistent.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/connection.h"
#include "api/statement.h"
#include "sql/catalog.h"
#include "storage/btree.h"
#include "storage/record.h"

struct ostrel3_backup {
  ostrel3_conn* dest = nullptr;
  int destIdx = 0;
  ostrel3_conn* src = nullptr;
  int srcIdx = 0;
  int rc = OSTREL_RC_OK;  // a failure that ends the backup (BUSY and LOCKED do not)
  bool done = false;
  uint32_t pageCount = 0;
  uint32_t remaining = 0;
};

namespace ostrel {
namespace {

int findDbIndex(ostrel3_conn* db, const char* name) {
  for (size_t i = 0; i < db->dbs.size(); ++i) {
    if (ostrel3_stricmp(db->dbs[i].name.c_str(), name) == 0) return int(i);
  }
  return -1;
}

struct SchemaRow {
  int64_t rowid = 0;
  std::vector<Value> values;  // owned copies of the record's columns
};

// Reads every entry of the schema table of bt.
Status readSchemaTable(Btree* bt, std::vector<SchemaRow>* rows) {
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
      return Status(OSTREL_RC_CORRUPT, "malformed record in the schema table");
    }
    SchemaRow row;
    row.rowid = cur->rowid();
    int n = rr.columnCount();
    if (n < 5) n = 5;
    row.values.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      if (i < rr.columnCount() && !rr.column(i, row.values[size_t(i)])) {
        return Status(OSTREL_RC_CORRUPT, "malformed record in the schema table");
      }
      if (!row.values[size_t(i)].makeOwned()) return Status(OSTREL_RC_NOMEM, "out of memory");
    }
    rows->push_back(std::move(row));
    OSTREL_TRY(cur->next(&eof));
  }
  return Status::ok();
}

// The root page a schema row names, or 0.
uint32_t rootOf(const SchemaRow& row) {
  const Value& v = row.values[3];
  if (v.type() != OSTREL_TYPE_INTEGER || v.i() <= 0 || v.i() > int64_t(UINT32_MAX)) return 0;
  return uint32_t(v.i());
}

bool isIndexRow(const SchemaRow& row) {
  const Value& v = row.values[0];
  return v.type() == OSTREL_TYPE_TEXT && v.sv() == "index";
}

// Copies every entry of the tree rooted at srcRoot of src into the new tree destRoot.
Status copyTree(Btree* src, uint32_t srcRoot, Btree* dest, uint32_t destRoot,
                const KeyInfo* keyInfo) {
  std::unique_ptr<BtCursor> in, out;
  OSTREL_TRY(BtCursor::open(src, srcRoot, false, keyInfo, &in));
  OSTREL_TRY(BtCursor::open(dest, destRoot, true, keyInfo, &out));
  bool eof = false;
  OSTREL_TRY(in->first(&eof));
  while (!eof) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    OSTREL_TRY(in->payload(&data, &size));
    if (keyInfo) {
      OSTREL_TRY(out->insertKey(data, size, true));
    } else {
      OSTREL_TRY(out->insert(in->rowid(), data, size, true));
    }
    OSTREL_TRY(in->next(&eof));
  }
  return Status::ok();
}

// A stand-in comparison for an index the source's schema does not describe (it did not
// parse): every column in BINARY order, as many columns as its first key has.
Status fallbackKeyInfo(Btree* src, uint32_t root, KeyInfo* ki) {
  ki->nField = 1;
  KeyInfo probe;
  probe.nField = 1;
  std::unique_ptr<BtCursor> cur;
  OSTREL_TRY(BtCursor::open(src, root, false, &probe, &cur));
  bool eof = false;
  OSTREL_TRY(cur->first(&eof));
  if (eof) return Status::ok();
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  OSTREL_TRY(cur->payload(&data, &size));
  RecordReader rr;
  if (!rr.init(data, size)) return Status(OSTREL_RC_CORRUPT, "malformed index record");
  ki->nField = rr.columnCount() > 0 ? rr.columnCount() : 1;
  return Status::ok();
}

Status copyDatabase(ostrel3_backup* p, uint32_t* pageCount) {
  ostrel3_conn* sdb = p->src;
  Btree* src = sdb->dbs[size_t(p->srcIdx)].bt.get();
  Btree* dest = p->dest->dbs[size_t(p->destIdx)].bt.get();

  // The source's page size, for a destination that holds nothing yet.
  uint32_t destPages = 0;
  OSTREL_TRY(dest->beginRead());
  Status st = dest->pageCount(&destPages);
  dest->commit();
  OSTREL_TRY(st);

  OSTREL_TRY(src->beginRead());
  OSTREL_TRY(src->pageCount(pageCount));
  if (destPages == 0 && dest->pageSize() != src->pageSize()) {
    (void)dest->setPageSize(src->pageSize());
  }
  // The source's schema describes the comparison of each index.
  (void)loadSchema(sdb, p->srcIdx);
  const Schema* srcSchema = sdb->dbs[size_t(p->srcIdx)].schema.get();

  std::vector<SchemaRow> srcRows;
  OSTREL_TRY(readSchemaTable(src, &srcRows));

  OSTREL_TRY(dest->beginWrite(LockMode::kImmediate));
  // Everything that follows happens inside the destination's write transaction; any
  // failure rolls it back (the caller does that).
  std::vector<SchemaRow> destRows;
  OSTREL_TRY(readSchemaTable(dest, &destRows));
  for (const SchemaRow& row : destRows) {
    uint32_t root = rootOf(row);
    if (root > kSchemaRoot) OSTREL_TRY(dest->dropTree(root));
  }
  int64_t cleared = 0;
  OSTREL_TRY(dest->clearTree(kSchemaRoot, &cleared));

  std::unique_ptr<BtCursor> schemaOut;
  std::string record;
  for (SchemaRow& row : srcRows) {
    uint32_t root = rootOf(row);
    if (root > kSchemaRoot) {
      bool index = isIndexRow(row);
      const KeyInfo* ki = nullptr;
      KeyInfo fallback;
      if (index) {
        const Index* idx = nullptr;
        if (srcSchema && row.values[1].type() == OSTREL_TYPE_TEXT) {
          idx = srcSchema->findIndex(std::string(row.values[1].sv()));
        }
        if (idx && idx->keyInfo && idx->root == root) {
          ki = idx->keyInfo.get();
        } else {
          OSTREL_TRY(fallbackKeyInfo(src, root, &fallback));
          ki = &fallback;
        }
      }
      uint32_t newRoot = 0;
      OSTREL_TRY(dest->createTree(index, &newRoot));
      OSTREL_TRY(copyTree(src, root, dest, newRoot, ki));
      row.values[3].setInt(int64_t(newRoot));
    }
    record.clear();
    if (!encodeRecord(row.values.data(), int(row.values.size()), record)) {
      return Status(OSTREL_RC_NOMEM, "out of memory");
    }
    if (!schemaOut) OSTREL_TRY(BtCursor::open(dest, kSchemaRoot, true, nullptr, &schemaOut));
    OSTREL_TRY(schemaOut->insert(row.rowid, reinterpret_cast<const uint8_t*>(record.data()),
                                 uint32_t(record.size()), true));
  }
  schemaOut.reset();

  // The header fields that belong to the content; the schema cookie moves past both, so
  // that every connection on the destination reloads its schema.
  static constexpr int kCopied[] = {kMetaSchemaFormat, kMetaDefaultCache, kMetaUserVersion,
                                    kMetaApplicationId};
  for (int field : kCopied) {
    uint32_t v = 0;
    OSTREL_TRY(src->getMeta(field, &v));
    OSTREL_TRY(dest->setMeta(field, v));
  }
  uint32_t srcCookie = 0, destCookie = 0;
  OSTREL_TRY(src->getMeta(kMetaSchemaCookie, &srcCookie));
  OSTREL_TRY(dest->getMeta(kMetaSchemaCookie, &destCookie));
  OSTREL_TRY(
      dest->setMeta(kMetaSchemaCookie, (srcCookie > destCookie ? srcCookie : destCookie) + 1));
  return dest->commit();
}

}  // namespace
}  // namespace ostrel

using ostrel::Status;

extern "C" {

ostrel3_backup* ostrel3_backup_init(ostrel3_conn* pDest, const char* zDestName,
                                    ostrel3_conn* pSource, const char* zSourceName) {
  if (!pDest || !pSource) return nullptr;
  try {
    if (pDest == pSource) {
      ostrel::setError(pDest, Status(OSTREL_RC_ERROR, "source and destination must be distinct"));
      return nullptr;
    }
    const char* destName = zDestName ? zDestName : "main";
    const char* srcName = zSourceName ? zSourceName : "main";
    int d = ostrel::findDbIndex(pDest, destName);
    if (d < 0) {
      ostrel::setError(pDest, Status(OSTREL_RC_ERROR, std::string("unknown database ") + destName));
      return nullptr;
    }
    int s = ostrel::findDbIndex(pSource, srcName);
    if (s < 0) {
      ostrel::setError(pDest, Status(OSTREL_RC_ERROR, std::string("unknown database ") + srcName));
      return nullptr;
    }
    if (d == 1) {
      Status st = ostrel::ensureTempDb(pDest);
      if (!st.isOk()) {
        ostrel::setError(pDest, st);
        return nullptr;
      }
    }
    if (s == 1) {
      Status st = ostrel::ensureTempDb(pSource);
      if (!st.isOk()) {
        ostrel::setError(pDest, st);
        return nullptr;
      }
    }
    if (!pDest->dbs[size_t(d)].bt || !pSource->dbs[size_t(s)].bt) {
      ostrel::setError(pDest, Status(OSTREL_RC_ERROR, "database is not open"));
      return nullptr;
    }
    auto* p = new ostrel3_backup();
    p->dest = pDest;
    p->destIdx = d;
    p->src = pSource;
    p->srcIdx = s;
    ostrel::setError(pDest, Status::ok());
    return p;
  } catch (...) {
    ostrel::setError(pDest, Status(OSTREL_RC_NOMEM, "out of memory"));
    return nullptr;
  }
}

int ostrel3_backup_step(ostrel3_backup* p, int nPage) {
  (void)nPage;  // one step copies everything (see the top of this file)
  if (!p) return OSTREL_RC_MISUSE;
  if (p->done) return OSTREL_RC_DONE;
  if (p->rc != OSTREL_RC_OK) return p->rc;
  ostrel3_conn* dest = p->dest;
  ostrel::Btree* dbt = dest->dbs[size_t(p->destIdx)].bt.get();
  ostrel::Btree* sbt = p->src->dbs[size_t(p->srcIdx)].bt.get();
  if (!dbt || !sbt) {
    p->rc = ostrel::setError(dest, Status(OSTREL_RC_ERROR, "database is not open")) & 0xff;
    return p->rc;
  }
  // The destination's own connection must not be using it: its statements would see the
  // content change under them.
  if (!dest->autocommit || dbt->inReadTrans() || dbt->inWriteTrans()) {
    return ostrel::setError(dest, Status(OSTREL_RC_LOCKED, "destination database is in use")) &
           0xff;
  }
  if (dbt->readOnly() || dest->dbs[size_t(p->destIdx)].readOnly) {
    p->rc =
        ostrel::setError(dest, Status(OSTREL_RC_READONLY, "attempt to write a readonly database")) &
        0xff;
    return p->rc;
  }
  // The source may be inside a transaction of its own connection: copy what it sees and
  // leave that transaction alone.
  bool srcWasReading = sbt->inReadTrans();
  uint32_t pages = 0;
  Status st;
  try {
    st = ostrel::copyDatabase(p, &pages);
  } catch (...) {
    st = Status(OSTREL_RC_NOMEM, "out of memory");
  }
  // Whatever transaction the copy left open on the destination is its own (the
  // destination was idle when the step began): a failure ends it, locks included.
  if (!st.isOk() && (dbt->inWriteTrans() || dbt->inReadTrans())) dbt->rollback();
  if (!srcWasReading && sbt->inReadTrans()) sbt->commit();
  if (!st.isOk()) {
    int rc = ostrel::setError(dest, st) & 0xff;
    if (rc != OSTREL_RC_BUSY && rc != OSTREL_RC_LOCKED) p->rc = rc;
    return rc;
  }
  // The destination connection sees the new schema from its next statement on.
  (void)ostrel::loadSchema(dest, p->destIdx);
  p->pageCount = pages;
  p->remaining = 0;
  p->done = true;
  ostrel::setError(dest, Status::ok());
  return OSTREL_RC_DONE;
}

int ostrel3_backup_finish(ostrel3_backup* p) {
  if (!p) return OSTREL_RC_OK;
  int rc = p->rc;
  delete p;
  return rc;
}

int ostrel3_backup_remaining(ostrel3_backup* p) {
  return p ? int(p->remaining) : 0;
}

int ostrel3_backup_pagecount(ostrel3_backup* p) {
  return p ? int(p->pageCount) : 0;
}

}  // extern "C"
