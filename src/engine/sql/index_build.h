// index_build.h: the code that fills a new index from its table (CREATE INDEX).
#pragma once

#include "sql/codegen.h"

namespace ostrel {

struct Table;
struct Index;

// Emits the code that fills index ix (of table t in database iDb) from the table. It must
// come right after the action that appended the index's schema row: the schema table's last
// row holds the new root page.
//
// The table is read once: each row's key (the indexed columns, then the rowid) goes into a
// sorter ordered like the index; the sorted keys are then appended to the empty index tree
// in ascending order, so every insert lands on the tree's rightmost leaf. A UNIQUE index
// fails with "UNIQUE constraint failed: t.a" when two adjacent sorted keys are equal on the
// indexed columns (keys with a NULL never conflict). A partial index takes only the rows
// its WHERE accepts.
void emitIndexFill(Parse* p, const Table* t, const Index* ix, int iDb);

}  // namespace ostrel
