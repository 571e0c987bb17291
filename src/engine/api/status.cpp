// status.cpp: the per-connection and per-statement counters (ostrel3_db_status,
// ostrel3_stmt_status).
//
// The page-cache counters come from each Btree's BtreeStats. Each of hit, miss and write
// resets on its own (a report asks for them one at a time, resetting each), so the
// connection keeps, per Btree, the counts at the last reset and reports the difference.
// Counters the engine has no mechanism for (lookaside) report 0.
#include <climits>
#include <set>

#include "api/connection.h"
#include "api/statement.h"
#include "storage/btree.h"
#include "vm/vm.h"

namespace {

int clampInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < 0) return 0;
  return int(v);
}

uint64_t statField(const ostrel::BtreeStats& s, int k) {
  switch (k) {
    case 0:
      return s.cacheHits;
    case 1:
      return s.cacheMisses;
    default:
      return s.cacheWrites;
  }
}

// Sum of one cache counter (0 hits, 1 misses, 2 writes) over the connection's Btrees since
// its last reset; with reset, the current counts become the new base.
int64_t cacheCounter(ostrel3_conn* db, int k, bool reset) {
  std::set<const void*> live;
  int64_t total = 0;
  for (auto& e : db->dbs) {
    if (!e.bt) continue;
    const void* key = e.bt.get();
    live.insert(key);
    uint64_t now = statField(e.bt->stats(), k);
    auto it = db->cacheStatBase.find(key);
    uint64_t base = it == db->cacheStatBase.end() ? 0 : it->second[size_t(k)];
    // A Btree whose counts run below the base is a new one at a reused address.
    if (now < base) base = 0;
    total += int64_t(now - base);
    if (reset) {
      if (it == db->cacheStatBase.end()) {
        it = db->cacheStatBase.emplace(key, std::array<uint64_t, 3>{0, 0, 0}).first;
      }
      it->second[size_t(k)] = now;
    }
  }
  // Forget the bases of Btrees that were closed (DETACH).
  for (auto it = db->cacheStatBase.begin(); it != db->cacheStatBase.end();) {
    it = live.count(it->first) ? std::next(it) : db->cacheStatBase.erase(it);
  }
  return total;
}

}  // namespace

extern "C" {

int ostrel3_db_status(ostrel3_conn* db, int op, int* pCur, int* pHiwtr, int resetFlag) {
  if (!db || !pCur || !pHiwtr) return OSTREL_RC_MISUSE;
  try {
    switch (op) {
      case OSTREL_DBSTATUS_LOOKASIDE_USED:
      case OSTREL_DBSTATUS_LOOKASIDE_HIT:
      case OSTREL_DBSTATUS_LOOKASIDE_MISS_SIZE:
      case OSTREL_DBSTATUS_LOOKASIDE_MISS_FULL:
        *pCur = 0;
        *pHiwtr = 0;
        return OSTREL_RC_OK;
      case OSTREL_DBSTATUS_CACHE_USED: {
        int64_t bytes = 0;
        for (auto& e : db->dbs) {
          if (e.bt) bytes += int64_t(e.bt->stats().cacheBytes);
        }
        *pCur = clampInt(bytes);
        *pHiwtr = 0;
        return OSTREL_RC_OK;
      }
      case OSTREL_DBSTATUS_SCHEMA_USED:
        *pCur = clampInt(db->schemaBytes);
        *pHiwtr = 0;
        return OSTREL_RC_OK;
      case OSTREL_DBSTATUS_STMT_USED:
        *pCur = clampInt(db->stmtBytes);
        *pHiwtr = 0;
        return OSTREL_RC_OK;
      case OSTREL_DBSTATUS_CACHE_HIT:
      case OSTREL_DBSTATUS_CACHE_MISS:
      case OSTREL_DBSTATUS_CACHE_WRITE:
        *pCur = clampInt(cacheCounter(db, op - OSTREL_DBSTATUS_CACHE_HIT, resetFlag != 0));
        *pHiwtr = 0;
        return OSTREL_RC_OK;
      default:
        return OSTREL_RC_ERROR;
    }
  } catch (...) {
    return OSTREL_RC_NOMEM;
  }
}

int ostrel3_stmt_status(ostrel3_statement* p, int op, int resetOp) {
  if (!p) return 0;
  ostrel::VmCounters& c = p->vm->counters();
  int* field = nullptr;
  switch (op) {
    case OSTREL_STMTSTATUS_FULLSCAN_STEP:
      field = &c.fullscanSteps;
      break;
    case OSTREL_STMTSTATUS_SORT:
      field = &c.sorts;
      break;
    case OSTREL_STMTSTATUS_AUTOINDEX:
      field = &c.autoindex;
      break;
    case OSTREL_STMTSTATUS_VM_STEP:
      field = &c.vmSteps;
      break;
    default:
      return 0;
  }
  int v = *field;
  if (resetOp) *field = 0;
  return v;
}

}  // extern "C"
