// codegen_int.h: the query compiler's internal model, shared by resolve.cpp, expr.cpp,
// where.cpp, select.cpp and codegen.cpp. Nothing outside src/engine/sql includes it.
//
// Compilation of a SELECT runs in two phases. The resolver (resolve.cpp) walks the whole
// statement first: it turns every FROM item into a Source (a catalog table, or a table
// synthesized for a subquery, view or common table expression), expands "*", binds every
// column name to a Source's cursor and column, finds the aggregates, and records the result
// column names in a SelectInfo per Select. The code generators (select.cpp, where.cpp,
// expr.cpp) then emit bytecode from that model. Everything here is owned by the Parse's
// CodegenState and lives until the statement is compiled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/codegen.h"
#include "vm/func.h"

namespace ostrel {

struct SelectInfo;

// One FROM item (or the single row of a RowScope).
struct Source {
  const Table* table = nullptr;  // the catalog table, or `synth`
  std::unique_ptr<Table> synth;  // columns of a subquery, view or CTE
  std::string name;              // the name it is qualified by (alias, else table name)
  std::string dbName;            // schema name ("main", ...) for db.t.col
  int iDb = 0;
  int cursor = -1;  // the cursor its rows are read from (also its id)
  int index = 0;    // position in its select's FROM list (bit in masks)
  JoinType join = JoinType::kInner;
  bool leftJoin = false;         // right side of a LEFT JOIN: may read as a NULL row
  Expr* on = nullptr;            // ON condition (owned by the SrcItem)
  std::vector<uint8_t> merged;   // per column: joined by USING/NATURAL to an earlier item
  std::vector<uint8_t> colUsed;  // per column: read by the query
  bool rowidUsed = false;
  std::string indexedBy;
  bool notIndexed = false;

  // Subqueries, views and CTEs: the select that produces the rows.
  Select* sub = nullptr;
  std::unique_ptr<Select> ownedSub;  // a copy (views and CTEs)
  SelectInfo* subInfo = nullptr;
  bool viaCoroutine = false;  // rows handed over by a co-routine (else materialized)
  int yieldReg = 0;
  bool materialized = false;                      // ephemeral table filled (cursor reads it)
  const CommonTableExpr* recursiveCte = nullptr;  // the recursive CTE it expands
  Source* recursiveRefSource = nullptr;           // the recursive part's view of the current row
  std::string planName;                           // name shown by EXPLAIN QUERY PLAN

  // Registers mode: column i in baseReg + i, rowid (or co-routine row counter) in rowidReg.
  int baseReg = 0;
  int rowidReg = 0;

  // Set while a loop reads the table through a covering index instead of the table.
  int coverCursor = -1;
  const Index* coverIndex = nullptr;

  bool isRealTable() const { return synth == nullptr && table != nullptr && !table->isView; }
  bool hasRowid() const { return table != nullptr && !table->withoutRowid; }
};

// A name scope: the FROM items of one query level, chained to the enclosing level.
struct Scope {
  Scope* outer = nullptr;
  std::vector<Source*> srcs;
  SelectInfo* info = nullptr;  // the select of this level (null for a RowScope)
  bool allowAgg = false;       // aggregates may appear in the clause being resolved
  bool inAggArg = false;       // resolving the arguments of an aggregate
  bool aliasFallback = false;  // result-column aliases stand for unknown names
  bool correlated = false;     // an expression of this level names an outer column
};

// What the resolver learned about one Select core.
struct SelectInfo {
  Select* sel = nullptr;
  Scope scope;
  std::vector<Source*> srcs;
  std::vector<std::string> names;      // result column names
  std::vector<std::string> decltypes;  // declared types ("" when none)
  std::vector<Affinity> affs;          // result column affinities
  std::vector<std::string> colls;      // result column collations ("" = BINARY)
  bool isAgg = false;
  std::vector<Expr*> aggs;    // aggregate calls of this level
  std::vector<int> orderRef;  // per ORDER BY term: result column (0-based) or -1
  bool correlated = false;    // names a column of an enclosing query
  bool resolved = false;
  int nCol = 0;
};

// How a column is read while a phase of the code redirects it (aggregate queries read
// their columns from a sorter's pseudo cursor, then from registers).
struct ColumnRedirect {
  int reg = 0;      // > 0: the value is in this register
  int cursor = -1;  // else: column `column` of this cursor
  int column = 0;
};

struct CteEntry {
  CommonTableExpr* cte = nullptr;
  bool recursive = false;              // WITH RECURSIVE
  bool expanding = false;              // being expanded (a reference now is recursive or an error)
  Source* recursiveRef = nullptr;      // the source that stands for the CTE's current row
  Source* recursiveRefUsed = nullptr;  // ... once the recursive part has named it
  Scope* scope = nullptr;              // what the WITH's select sees around it
  int scopeDepth = 0;
};

struct CodegenState {
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::unique_ptr<SelectInfo>> infos;
  std::unordered_map<const Select*, SelectInfo*> infoOf;
  std::unordered_map<int, Source*> sourceOf;             // cursor -> source
  std::unordered_map<int64_t, ColumnRedirect> redirect;  // (cursor, column) -> where
  std::unordered_map<const Expr*, int> aggResult;        // aggregate call -> its value
  std::vector<std::unique_ptr<Select>> ownedSelects;     // copies kept alive
  std::vector<ExprPtr> ownedExprs;
  std::vector<CteEntry> ctes;                    // WITH scopes, innermost last
  std::vector<const Table*> viewStack;           // views being expanded
  std::vector<std::pair<Expr*, int>> constants;  // evaluated in the set-up block
  int subqueryCount = 0;                         // names of unnamed subqueries
  int planSubqueries = 0;                        // EXPLAIN QUERY PLAN numbering
  int resolveDepth = 0;
};

CodegenState& cgState(Parse* p);

inline int64_t redirectKey(int cursor, int column) {
  return int64_t(cursor) * 65536 + (column + 1);
}

// ---- helpers (codegen.cpp) ----
bool nameEqi(const std::string& a, const std::string& b);
std::string ordinalText(int n);  // 1st, 2nd, 3rd, 4th...
// The value of a literal expression (number, string, blob, NULL, -number); false if e is no
// literal.
bool literalValue(const Expr* e, Value* out);

// ---- resolver (resolve.cpp) ----
// Resolves sel (and all its subqueries) in the scope chain `outer`. Returns its info, or
// null after recording an error.
SelectInfo* resolveSelect(Parse* p, Select* sel, Scope* outer);
// Resolves e in scope (errors recorded on p).
void resolveExpr(Parse* p, Expr* e, Scope* scope);
// The collation of an expression: an explicit COLLATE, else a column's, else null
// (BINARY). *isExplicit tells whether it came from COLLATE.
const Collation* exprCollation(Parse* p, const Expr* e, bool* isExplicit = nullptr);
std::string exprCollationName(const Expr* e, bool* isExplicit = nullptr);
// The same expression over the same columns (resolved trees, subqueries never equal).
bool sameExpr(const Expr* a, const Expr* b);
// The collation a comparison of l and r uses.
const Collation* compareCollation(Parse* p, const Expr* l, const Expr* r);
// The affinity a comparison of l and r applies (kBlob: none).
Affinity compareAffinity(const Expr* l, const Expr* r);

// ---- expressions (expr.cpp) ----
// Reads column `column` (-1 rowid) of the source into target.
void codeColumnRead(Parse* p, Source* src, int column, int target);
// Result-column-like evaluation of a list into consecutive registers target...
void codeExprList(Parse* p, ExprList& list, int target);
// A constant or parameter evaluated once, in the set-up block; returns its register.
int codeHoisted(Parse* p, Expr* e);

// ---- SELECT (select.cpp) ----
// Writes one row r[reg..reg+n) to dest; `done` is where to go once dest wants no more rows.
void emitRowToDest(Parse* p, SelectDest* dest, int reg, int n, int done);
// The rows of a recursive CTE source (its co-routine body).
void codeRecursiveSelect(Parse* p, Source* src, SelectDest* dest);

// ---- planner (where.cpp) ----
struct WhereInfo;
struct WhereInfoDeleter {
  void operator()(WhereInfo* w) const;
};
using WherePtr = std::unique_ptr<WhereInfo, WhereInfoDeleter>;
struct WhereOptions {
  std::vector<OrderTerm>* orderBy = nullptr;  // ORDER BY an index scan might deliver
  bool wantOrder = false;
};
// Opens the nested loops over info's sources, filtering by where. The caller emits the
// loop body, then calls whereEnd.
WherePtr whereBegin(Parse* p, SelectInfo* info, Expr* where, const WhereOptions& opt);
int whereContinueLabel(WhereInfo* w);  // next row of the innermost loop
int whereBreakLabel(WhereInfo* w);     // past all loops
bool whereOrderDelivered(WhereInfo* w);
void whereEnd(Parse* p, WhereInfo* w);
// Fills and opens a subquery source before the loops (materialization), as needed.
void codeSourceSetup(Parse* p, Source* src, bool outermost);

}  // namespace ostrel
