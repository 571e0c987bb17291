// codegen.h: compiling one parsed statement into a Program.
//
// `compileStatement` is the entry the C interface calls. It dispatches by statement kind:
// SELECT (select.cpp, where.cpp, expr.cpp, resolve.cpp), INSERT / UPDATE / DELETE
// (insert.cpp, update.cpp, delete.cpp), and the statements carried out by ProgramActions
// (ddl.cpp, pragma.cpp, trans.cpp). All of them build through one Parse context, whose
// helpers below are the shared vocabulary of the code generators.
//
// Errors: the first error recorded with Parse::error wins; compilation stops at the next
// check and compileStatement returns it ("no such table: t", "no such column: x",
// "ambiguous column name: a", "wrong number of arguments to function substr()",
// "no such function: f", ...), code OSTREL_RC_ERROR unless said otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "sql/ast.h"
#include "sql/catalog.h"
#include "util/status.h"
#include "vm/program.h"

namespace ostrel {

struct CodegenState;  // the query compiler's working state (sql/codegen_int.h)

// Compiles stmt (parsed from its text) for db. On success *out holds the program.
// compileStatement emits the Init instruction at address 0 before it calls the compile
// function of the statement's kind, and calls Parse::finish after it: a compile function
// emits only the statement's body (it ends without Halt; finish adds Halt and the set-up
// block that Init jumps to).
Status compileStatement(ostrel3_conn* db, Stmt* stmt, std::unique_ptr<Program>* out);

class Parse {
 public:
  Parse(ostrel3_conn* db, Program* prog) : db(db), prog(prog) {}

  ostrel3_conn* db;
  Program* prog;
  Status err;  // first error

  void error(Status st) {
    if (err.isOk()) err = std::move(st);
  }
  void error(const std::string& msg) { error(Status(OSTREL_RC_ERROR, msg)); }
  bool failed() const { return !err.isOk(); }

  // Registers, cursors, accumulators.
  int newReg(int n = 1) {
    int r = prog->nMem + 1;
    prog->nMem += n;
    return r;
  }
  int newCursor() { return prog->nCursor++; }
  int newAcc() { return prog->nAcc++; }

  // Emitting. Returns the new instruction's address.
  int emit(Op op, int p1 = 0, int p2 = 0, int p3 = 0);
  int emit(Op op, int p1, int p2, int p3, P4 p4, uint16_t p5 = 0);
  Instr& at(int addr) { return prog->ops[size_t(addr)]; }
  int nextAddr() const { return int(prog->ops.size()); }
  void comment(const std::string& text);  // on the last emitted instruction

  // Labels: newLabel gives a negative number usable as a jump target (p2, or p1/p3 of
  // Jump); placeLabel binds it to the next instruction's address; resolveLabels (called
  // once at the end by compileStatement) rewrites every use to the address.
  int newLabel();
  void placeLabel(int label);
  void resolveLabels();

  // Transactions: the program's set-up block (reached from Init) begins a read or write
  // transaction on every database used. Call for every table read or written.
  void useDatabase(int iDb, bool write);

  // EXPLAIN QUERY PLAN rows: returns the new row's id.
  int addPlan(int parent, const std::string& detail);
  int currentPlanParent = 0;

  // Finishes the program: Halt, the set-up block (Transaction per used database, constant
  // expressions), labels. Called once by compileStatement.
  void finish();

  // --- shared by the code generators (expr.cpp / resolve.cpp / select.cpp) ---

  // Constant expressions evaluated once in the set-up block.
  std::vector<bool> dbUsed, dbWrite;
  std::vector<int> labelAddr;
  std::vector<std::pair<int, int>> labelUses;  // unused by callers
  int nestingDepth = 0;                        // subquery depth while compiling
  void* outerScope = nullptr;                  // resolver scope chain (resolve.cpp)
  std::shared_ptr<CodegenState> cg;            // resolver and code generator state
};

// ---------------------------------------------------------------------------------------
// Expressions (expr.cpp, resolve.cpp).

// A name scope over the rows of one table whose columns are held in registers: column i of
// `table` is in register baseReg + i, and the rowid in rowidReg. Used by INSERT and UPDATE
// (new-row values, CHECK constraints, partial-index WHERE), and by DELETE and UPDATE for
// the WHERE clause when the row is read through a cursor instead (cursor >= 0, baseReg 0).
struct RowScope {
  const Table* table = nullptr;
  std::string alias;  // the name the table may be qualified by (its name when empty)
  int cursor = -1;    // >= 0: columns are read from this table cursor
  int baseReg = 0;    // > 0: columns are in registers
  int rowidReg = 0;   // register holding the rowid (registers mode)
};

// Resolves the names in e against one row scope (errors recorded on p). Aggregates are
// errors here ("misuse of aggregate: count()").
void resolveInRow(Parse* p, Expr* e, const RowScope& scope);
// Evaluates e (already resolved) into register target.
void codeExpr(Parse* p, Expr* e, int target);
// Evaluates e into a register of its own (a temporary or, for a column reference, possibly
// the column's register) and returns it.
int codeExprToReg(Parse* p, Expr* e);
// Jumps to label when e is false (jumpIfNull: also when NULL) / when e is true.
void codeJumpIfFalse(Parse* p, Expr* e, int label, bool jumpIfNull);
void codeJumpIfTrue(Parse* p, Expr* e, int label, bool jumpIfNull);
// The affinity of an expression's result (for comparisons and column definitions).
Affinity exprAffinity(const Expr* e);
// True when e is constant (no columns, no variables, no non-deterministic functions).
bool exprIsConstant(const Expr* e);

// Operands of one kind for an instruction's p4.
inline P4 intP4(int64_t v) {
  P4 p4;
  p4.kind = P4::kInt;
  p4.i = v;
  return p4;
}
inline P4 keyInfoP4(std::shared_ptr<KeyInfo> ki) {
  P4 p4;
  p4.kind = P4::kKeyInfo;
  p4.keyInfo = std::move(ki);
  return p4;
}

// ---------------------------------------------------------------------------------------
// SELECT (select.cpp). Where the rows of a SELECT go.
// The order a recursive query's queue keeps its rows in (its ORDER BY): each row is stored
// under a key built from its result columns, then an arrival number, then the columns.
struct QueueOrder {
  std::vector<int> colRef;  // per term: the result column it sorts by
  std::vector<int> flag;    // per term: 1 when an IS NULL flag column precedes its key
  int nKey = 0;             // key columns before the arrival number
};

struct SelectDest {
  enum Kind : uint8_t {
    kOutput,     // result rows of the statement (ResultRow)
    kTable,      // insert each row as a record into ephemeral/table cursor `cursor`,
                 // rowid from NewRowid
    kSet,        // insert each row as a key into ephemeral index cursor `cursor` (IN,
                 // DISTINCT, UNION)
    kCoroutine,  // copy each row into registers reg.. and Yield to r[yieldReg]
    kRegisters,  // first row only into reg.. (scalar subquery; NULL when no row)
    kExists,     // r[reg] = 1 when any row, else stays 0
    kDiscard,
    kSetDelete,  // delete each row's key from ephemeral index cursor `cursor` (EXCEPT)
    kQueue,      // insert into ephemeral table `cursor` unless already in the set
                 // `cursor2` (recursive CTE queue; cursor2 < 0: always)
  };
  Kind kind = kOutput;
  int cursor = -1;
  int reg = 0;
  int nCol = 0;  // filled by codeSelect: number of result columns
  int yieldReg = 0;
  int cursor2 = -1;
  char affinity = 0;                  // kSet: affinity letter applied to the keys (0: none)
  const QueueOrder* order = nullptr;  // kQueue: rows kept in this order (null: arrival)
};

// Compiles sel sending its rows to dest. The select is resolved here (names, *, aliases,
// views and CTEs expanded). Records errors on p.
void codeSelect(Parse* p, Select* sel, SelectDest* dest);
// Result column names and declared types of sel (after codeSelect or standalone).
void selectColumnNames(Parse* p, Select* sel, std::vector<std::string>* names,
                       std::vector<std::string>* decltypes);

// ---------------------------------------------------------------------------------------
// Statements carried out directly (ddl.cpp, pragma.cpp, trans.cpp): each builds a program
// of Init, Transaction as needed, an Action and Halt.
void compileCreateTable(Parse* p, Stmt* s);
void compileCreateIndex(Parse* p, Stmt* s);
void compileCreateView(Parse* p, Stmt* s);
void compileDrop(Parse* p, Stmt* s);
void compilePragma(Parse* p, Stmt* s);
void compileTransaction(Parse* p, Stmt* s);  // BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE
void compileInsert(Parse* p, Stmt* s);
void compileUpdate(Parse* p, Stmt* s);
void compileDelete(Parse* p, Stmt* s);
void compileCreateTrigger(Parse* p, Stmt* s);
void compileAttach(Parse* p, Stmt* s);
void compileDetach(Parse* p, Stmt* s);
// CREATE VIRTUAL TABLE, ANALYZE, VACUUM, REINDEX and ALTER TABLE have no compiler yet:
// compileStatement fails them with "... is not supported".

// Deep copies of syntax trees (resolver annotations included). Expressions stored in the
// catalog (view SELECTs, CHECK constraints, defaults, partial-index WHERE) must be copied
// before they are resolved: resolving writes cursor numbers into the tree.
ExprPtr cloneExpr(const Expr* e);
std::unique_ptr<Select> cloneSelect(const Select* s);

}  // namespace ostrel
