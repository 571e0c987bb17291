// vtable.h: virtual tables on the catalog side: connecting a catalog Table to the module
// that provides its rows, the columns the module declares, and destroying it on DROP.
//
// A virtual table's catalog entry (CREATE VIRTUAL TABLE t USING m(args), rootpage 0) loads
// whether or not module m is registered; it is connected when a statement first uses it,
// which fails with "no such module: m" while m is missing. The connection (Table::vtab)
// belongs to the Table object and is disconnected when that object goes away with a schema
// reload or the connection's close.
//
// Threads: like the rest of a connection, one thread at a time; a module's xCreate or
// xConnect declares its columns from the same thread, inside the call.
#pragma once

#include <string>

#include "sql/catalog.h"
#include "sql/codegen.h"
#include "util/status.h"

namespace ostrel {

// Connects t (a virtual table of db) when it is not connected yet: its module's xConnect
// (xCreate when create) with the arguments module name, database name, table name and the
// arguments of its USING clause; the module must declare its columns. Fails with the
// module's message, or "no such module: m".
Status connectVirtualTable(ostrel3_conn* db, Table* t, bool create);

// Calls the module's xDestroy for t (connecting it first) and forgets the connection.
Status destroyVirtualTable(ostrel3_conn* db, Table* t);

// The columns a module declares from xCreate / xConnect: zSql is "CREATE TABLE x(...)"; a
// column whose type holds the word HIDDEN is hidden (left out of "*"). Fails with MISUSE
// outside xCreate / xConnect, with ERROR when the text is no such statement.
Status declareVirtualTable(ostrel3_conn* db, const char* zSql);

// Compiles CREATE VIRTUAL TABLE t USING m(args): the module's xCreate runs when the
// statement does, then the entry is written with rootpage 0 and the text as stored.
void compileCreateVirtualTable(Parse* p, Stmt* s);

}  // namespace ostrel
