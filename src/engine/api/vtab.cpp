// vtab.cpp: the C interface of virtual tables that a module calls back into.
#include "api/connection.h"
#include "ostrel3.h"

// Virtual tables are not supported yet: a module's xCreate / xConnect that declares its
// columns is refused, so CREATE VIRTUAL TABLE fails cleanly.
int ostrel3_declare_vtab(ostrel3_conn* db, const char* zSQL) {
  (void)zSQL;
  if (db == nullptr) return OSTREL_RC_MISUSE;
  return ostrel::setError(db, ostrel::Status(OSTREL_RC_ERROR, "virtual tables are not supported"));
}
