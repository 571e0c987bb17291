// analyze.h: ANALYZE, which measures tables and indexes into the statistics table
// ostrel_stat1(tbl, idx, stat), and the reading of those statistics back into the catalog.
//
// A row of ostrel_stat1 describes one index (idx = its name) or, for a table without
// indexes, the table itself (idx NULL). Its stat text is a list of integers separated by
// blanks: the number of rows, then for each leading prefix of the index's columns the
// average number of rows that share one value of that prefix (rounded up), as in
// "10000 10 1". The planner reads them through Table::estRows and Index::stats.
#pragma once

#include "sql/ast.h"
#include "sql/catalog.h"
#include "sql/codegen.h"
#include "storage/btree.h"
#include "util/status.h"

namespace ostrel {

// Compiles ANALYZE [schema | [schema.]table | [schema.]index]. Without a name every
// database is analyzed. The statistics table is created in each database that is analyzed
// when it is not there yet; the rows for the analyzed tables are replaced. The schema cookie
// moves afterwards, so every connection reloads the statistics.
void compileAnalyze(Parse* p, Stmt* s);

// Reads the statistics of database bt (inside the caller's read transaction) into the
// tables and indexes of s. Statistics are advisory: rows that do not read or parse are
// ignored, and so is a statistics table that cannot be read at all.
void loadStatistics(Btree* bt, Schema* s);

// Parses a stat text: the leading integers, stopping at the first word that is not one
// (later words may carry options). Negative or overflowing numbers end the list.
std::vector<int64_t> parseStatText(const std::string& text);

}  // namespace ostrel
