// vtab.cpp: the C interface of virtual tables that a module calls back into.
#include "api/connection.h"
#include "ostrel3.h"
#include "sql/vtable.h"

// Declares the columns of the table being created or connected; only valid inside the
// module's xCreate / xConnect.
int ostrel3_declare_vtab(ostrel3_conn* db, const char* zSQL) {
  if (db == nullptr) return OSTREL_RC_MISUSE;
  try {
    ostrel::Status st = ostrel::declareVirtualTable(db, zSQL);
    return ostrel::setError(db, st) & 0xff;
  } catch (...) {
    return ostrel::setError(db, ostrel::Status(OSTREL_RC_NOMEM, "out of memory")) & 0xff;
  }
}
