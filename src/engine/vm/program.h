// program.h: the bytecode program a statement compiles to, and its instruction set.
//
// The code generator (sql/) writes a Program; the VM (vm/vm.cpp) runs it. A program is an
// array of instructions (opcode, p1, p2, p3, p4, p5, comment) run by a register machine:
// registers r[1..nMem] hold Values (register 0 is never used), cursors c[0..nCursor) walk
// B-trees, ephemeral tables, sorters and pseudo-tables. Jump instructions hold their target
// address in p2. Every program begins with Init at address 0 and ends with Halt.
//
// Loop shape (the shell's EXPLAIN indentation relies on it): a loop over rows ends with
// Next or Prev (SorterNext for sorter loops) jumping back to the loop's first instruction;
// Rewind, Last, SeekGT/GE/LT/LE and SorterSort position a cursor and jump past the loop when
// there is no row; a co-routine hands rows over with Yield; Goto jumps.
//
// Conventions in the table below: r[x] is register x; "jump" means pc = p2. Comparisons
// (Eq..Ge) use the value order of record.h with p4 as collation (null: BINARY) and apply
// the affinity in p5's low byte (an Affinity letter, 0 for none) to both operands first, as
// SQL comparison does: a numeric letter (C, D, E) turns text that reads wholly as a number
// into that number, B (TEXT) renders numbers as text, A or 0 converts nothing. The
// registers themselves are left unchanged. Unless a p5 flag says
// otherwise, a comparison with a NULL operand does not jump. Arithmetic on NULL gives NULL;
// integer overflow in Add/Subtract/Multiply turns the result into a float; Divide and
// Remainder by zero give NULL.
//
// Ownership: a Program owns everything its P4 operands point to, except FuncDefs and
// Collations, which belong to the connection's registry (and outlive the program) or are
// built-ins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/record.h"
#include "util/status.h"
#include "util/value.h"

namespace ostrel {

struct FuncDef;

// X-macro: OSTREL_OP(Name, "what it does").
#define OSTREL_OPCODES(OSTREL_OP)                                                            \
  /* ---- control ---- */                                                                   \
  OSTREL_OP(Init, "jump to p2 (the program's set-up block); p4 text: the SQL (for trace)")  \
  OSTREL_OP(Goto, "jump to p2")                                                              \
  OSTREL_OP(Gosub, "r[p1] = address of next instruction; jump to p2")                       \
  OSTREL_OP(Return, "jump to the address in r[p1]")                                          \
  OSTREL_OP(InitCoroutine, "r[p1] = p3 (coroutine entry); jump to p2 unless p2 == 0")        \
  OSTREL_OP(Yield, "swap pc with r[p1]: r[p1] = this address + 1, then jump to the old "     \
                   "r[p1] (the other side resumes right after its own Yield)")              \
  OSTREL_OP(EndCoroutine, "the coroutine is done: jump to the instruction after the Yield "  \
                          "that resumed it, whose p2 is the done-target; i.e. pc = p2 of "   \
                          "the instruction at r[p1]-1")                                      \
  OSTREL_OP(Halt, "end the program. p1 = result code (0 OK; primary or extended). p2 = "      \
                  "ConflictAction for a failure (kAbort or kDefault: undo the statement; "   \
                  "kRollback: roll back the transaction; kFail: keep earlier changes). p4 "  \
                  "text: error message (empty: the code's own text). p5 != 0: the "          \
                  "extended code (a whole code when >= 256, else the extended number "        \
                  "added to p1's primary code)")                                             \
  OSTREL_OP(HaltIfNull, "if r[p3] is NULL: Halt with p1, p2, p4 as Halt does")              \
  OSTREL_OP(Once, "jump to p2 on every execution but the first (per statement run)")         \
  OSTREL_OP(If, "jump if r[p1] is true (non-zero number); NULL jumps when p3 != 0")        \
  OSTREL_OP(IfNot, "jump if r[p1] is false (zero); NULL jumps when p3 != 0")               \
  OSTREL_OP(IsNull, "jump if r[p1] is NULL")                                                 \
  OSTREL_OP(NotNull, "jump if r[p1] is not NULL")                                            \
  OSTREL_OP(IfPos, "if r[p1] (integer) > 0: r[p1] -= p3 and jump")                          \
  OSTREL_OP(IfNotZero, "if r[p1] != 0: decrement it if > 0, and jump")                       \
  OSTREL_OP(DecrJumpZero, "r[p1] -= 1; jump if it is now 0")                                 \
  OSTREL_OP(MustBeInt, "make r[p1] an integer (affinity INTEGER); if it cannot be, jump to " \
                       "p2, or when p2 == 0 fail with \"datatype mismatch\"")                \
  OSTREL_OP(Jump, "jump to p1, p2 or p3 when the last Compare was <, == or >")               \
  OSTREL_OP(Noop, "do nothing (a label target)")                                             \
  /* ---- values ---- */                                                                    \
  OSTREL_OP(Integer, "r[p2] = p1")                                                           \
  OSTREL_OP(Int64, "r[p2] = p4 integer")                                                     \
  OSTREL_OP(Real, "r[p2] = p4 real")                                                         \
  OSTREL_OP(String8, "r[p2] = p4 text (static in the program)")                              \
  OSTREL_OP(Blob, "r[p2] = p4 text bytes as a blob")                                         \
  OSTREL_OP(Null, "r[p2..p3] = NULL (just r[p2] when p3 <= p2)")                            \
  OSTREL_OP(Variable, "r[p2] = the value bound to parameter p1 (NULL if none)")              \
  OSTREL_OP(Move, "move r[p1..p1+p3) to r[p2..p2+p3); the sources become NULL")             \
  OSTREL_OP(Copy, "r[p2..p2+p3] = deep copy of r[p1..p1+p3]")                              \
  OSTREL_OP(SCopy, "r[p2] = shallow copy of r[p1] (valid while r[p1] is unchanged)")        \
  OSTREL_OP(IntCopy, "r[p2] = r[p1] as an integer")                                          \
  OSTREL_OP(ResultRow, "the row r[p1..p1+p2) is a result row: step returns ROW")             \
  /* ---- arithmetic and logic: r[p3] = r[p2] op r[p1] ---- */                              \
  OSTREL_OP(Add, "r[p3] = r[p2] + r[p1]")                                                    \
  OSTREL_OP(Subtract, "r[p3] = r[p2] - r[p1]")                                               \
  OSTREL_OP(Multiply, "r[p3] = r[p2] * r[p1]")                                               \
  OSTREL_OP(Divide, "r[p3] = r[p2] / r[p1] (integer division for two integers)")            \
  OSTREL_OP(Remainder, "r[p3] = r[p2] % r[p1]")                                              \
  OSTREL_OP(Concat, "r[p3] = r[p2] || r[p1] (NULL if either is NULL)")                      \
  OSTREL_OP(BitAnd, "r[p3] = r[p1] & r[p2]")                                                 \
  OSTREL_OP(BitOr, "r[p3] = r[p1] | r[p2]")                                                  \
  OSTREL_OP(ShiftLeft, "r[p3] = r[p2] << r[p1]")                                             \
  OSTREL_OP(ShiftRight, "r[p3] = r[p2] >> r[p1]")                                            \
  OSTREL_OP(AddImm, "r[p1] = r[p1] + p2 (as integer)")                                       \
  OSTREL_OP(Negative, "r[p2] = -r[p1]")                                                      \
  OSTREL_OP(Not, "r[p2] = NOT r[p1] (NULL stays NULL)")                                      \
  OSTREL_OP(BitNot, "r[p2] = ~r[p1]")                                                        \
  OSTREL_OP(And, "r[p3] = r[p1] AND r[p2] (three-valued)")                                   \
  OSTREL_OP(Or, "r[p3] = r[p1] OR r[p2] (three-valued)")                                     \
  OSTREL_OP(IsTrue, "r[p2] = (r[p1] is true) ? 1 : 0, NULL -> p3; p4 int 1 inverts")        \
  OSTREL_OP(Cast, "cast r[p1] to the affinity letter in p2 (CAST semantics)")               \
  OSTREL_OP(Affinity, "apply the affinity string p4 (one letter per register) to "           \
                      "r[p1..p1+p2)")                                                        \
  OSTREL_OP(RealAffinity, "if r[p1] is an integer, make it a float")                         \
  /* ---- comparison: if r[p3] op r[p1] jump to p2 ---- */                                  \
  OSTREL_OP(Eq, "jump if r[p3] == r[p1]. p5 flags: kCmpNullEq (IS: NULLs compare equal), " \
                "kCmpJumpIfNull, kCmpStoreP2 (store the result 1/0/NULL in r[p2] "        \
                "instead of jumping)")                                                       \
  OSTREL_OP(Ne, "jump if r[p3] != r[p1] (flags as Eq; kCmpNullEq makes it IS NOT)")          \
  OSTREL_OP(Lt, "jump if r[p3] < r[p1]")                                                     \
  OSTREL_OP(Le, "jump if r[p3] <= r[p1]")                                                    \
  OSTREL_OP(Gt, "jump if r[p3] > r[p1]")                                                     \
  OSTREL_OP(Ge, "jump if r[p3] >= r[p1]")                                                    \
  OSTREL_OP(Compare, "compare r[p1..p1+n) with r[p2..p2+n), n = p3, under p4 KeyInfo; "      \
                     "remember the result for Jump")                                         \
  /* ---- functions ---- */                                                                 \
  OSTREL_OP(Function, "r[p3] = p4 func(r[p2..p2+p5)); p1 != 0: p4 collation is in the "     \
                      "instruction's coll field")                                            \
  OSTREL_OP(AggStep, "accumulator p3 steps with args r[p2..p2+p5); p4 func")                 \
  OSTREL_OP(AggFinal, "r[p1] = final value of accumulator p3; p4 func; accumulator reset")   \
  OSTREL_OP(IfAggUnchanged, "jump to p2 unless the last AggStep of accumulator p1 made the "   \
                            "current row the group's value (aggregate min/max: the bare "      \
                            "columns of the result are copied from that row)")                \
  /* ---- cursors ---- */                                                                   \
  OSTREL_OP(OpenRead, "open cursor p1 for reading on the tree rooted at page p2 of "         \
                      "database p3; p4 KeyInfo for an index, else p4 int = column count. "   \
                      "When p5 & kOpenRootInReg the root page is in r[p2]")                  \
  OSTREL_OP(OpenWrite, "as OpenRead, for writing")                                           \
  OSTREL_OP(OpenEphemeral, "cursor p1 = a new empty temporary table (p4 KeyInfo: an index "  \
                           "of p2 columns; none: a rowid table of p2 columns)")              \
  OSTREL_OP(OpenDup, "cursor p1 = a second cursor over the ephemeral table of cursor p2")    \
  OSTREL_OP(OpenPseudo, "cursor p1 reads the columns of the record in r[p2] (p3 columns)")   \
  OSTREL_OP(SorterOpen, "cursor p1 = a new sorter of records with p2 columns, p4 KeyInfo")   \
  OSTREL_OP(Close, "close cursor p1")                                                        \
  OSTREL_OP(Rewind, "move cursor p1 to its first entry; jump to p2 if it is empty")          \
  OSTREL_OP(Last, "move cursor p1 to its last entry; jump to p2 if it is empty")             \
  OSTREL_OP(Next, "advance cursor p1; if there is an entry, jump to p2 (loop back)")        \
  OSTREL_OP(Prev, "move cursor p1 back; if there is an entry, jump to p2")                   \
  OSTREL_OP(SorterInsert, "add the record r[p2] to sorter p1")                               \
  OSTREL_OP(SorterSort, "sort sorter p1 and move to its first record; jump to p2 if none")  \
  OSTREL_OP(SorterNext, "advance sorter p1; if there is a record, jump to p2")               \
  OSTREL_OP(SorterData, "r[p2] = the current record of sorter p1 (cursor p3, a pseudo "      \
                        "cursor, then reads its columns)")                                   \
  OSTREL_OP(SeekRowid, "table cursor p1: seek rowid r[p3]; jump to p2 if absent (or r[p3] "  \
                       "is not an integer)")                                                 \
  OSTREL_OP(NotExists, "same as SeekRowid (used for constraint and UPDATE lookups)")         \
  OSTREL_OP(SeekGE, "index cursor p1 (or table, key = rowid): move to the first entry >= "   \
                    "key r[p3..p3+p4int); jump to p2 if there is none")                      \
  OSTREL_OP(SeekGT, "move to the first entry > key; jump to p2 if none")                     \
  OSTREL_OP(SeekLE, "move to the last entry <= key; jump to p2 if none")                     \
  OSTREL_OP(SeekLT, "move to the last entry < key; jump to p2 if none")                      \
  OSTREL_OP(IdxGE, "index cursor p1: jump to p2 if the entry's prefix >= key "               \
                   "r[p3..p3+p4int) (ends an ascending range)")                              \
  OSTREL_OP(IdxGT, "jump if the entry's prefix > key")                                       \
  OSTREL_OP(IdxLE, "jump if the entry's prefix <= key (ends a descending range)")            \
  OSTREL_OP(IdxLT, "jump if the entry's prefix < key")                                       \
  OSTREL_OP(Found, "jump to p2 if index/ephemeral cursor p1 holds an entry whose prefix "    \
                   "equals r[p3..p3+p4int) (p4int 0: r[p3] is a whole record); cursor "     \
                   "left on it")                                                             \
  OSTREL_OP(NotFound, "jump to p2 if there is no such entry")                                \
  OSTREL_OP(NoConflict, "as NotFound, but any NULL in the key counts as no conflict")       \
  OSTREL_OP(Column, "r[p3] = column p2 of cursor p1's current row (p4 value: the column's "  \
                    "default when the record is shorter; NULL on a NullRow cursor)")         \
  OSTREL_OP(Rowid, "r[p2] = rowid of cursor p1's current row (NULL on a NullRow cursor)")    \
  OSTREL_OP(IdxRowid, "r[p2] = rowid stored as the last column of index cursor p1's entry")  \
  OSTREL_OP(DeferredSeek, "table cursor p3 seeks the rowid of index cursor p1's entry")      \
  OSTREL_OP(NullRow, "cursor p1 reads as all NULL until it moves (LEFT JOIN misses)")        \
  OSTREL_OP(MakeRecord, "r[p3] = record of r[p1..p1+p2) (blob); p4 affinity string first")  \
  OSTREL_OP(NewRowid, "r[p2] = a new rowid for table cursor p1 (max+1, or random when max "  \
                      "is the largest integer); p3 != 0: r[p3] holds the AUTOINCREMENT "     \
                      "high-water mark, kept in step")                                       \
  OSTREL_OP(Insert, "table cursor p1: insert record r[p2] under rowid r[p3] (replacing); "   \
                    "p5 kInsertAppend: hint that it sorts last; kInsertCount: count the "    \
                    "change; kInsertLastRowid: set last_insert_rowid")                       \
  OSTREL_OP(IdxInsert, "index cursor p1: insert key record r[p2]; p5 kInsertAppend hint; "   \
                       "kIdxAutoIndex: counts as a row of an automatic index")             \
  OSTREL_OP(Delete, "delete cursor p1's current entry; p5 kInsertCount counts the change")   \
  OSTREL_OP(IdxDelete, "index cursor p1: delete the entry equal to key r[p2..p2+p3)")        \
  OSTREL_OP(RowData, "r[p2] = the raw record of cursor p1's current entry")                  \
  OSTREL_OP(Count, "r[p2] = number of entries of cursor p1")                                 \
  OSTREL_OP(Sequence, "r[p2] = next value of cursor p1's sequence counter (from 0)")         \
  OSTREL_OP(ResetSorter, "empty the ephemeral table or sorter of cursor p1")                 \
  /* ---- transactions and schema ---- */                                                   \
  OSTREL_OP(Transaction, "begin a read (p2 = 0) or write (p2 = 1) transaction on database "  \
                         "p1 if none is active, opening a statement savepoint for writes; "  \
                         "p3 = the schema cookie the program was compiled against: if the "  \
                         "database's differs, fail with SCHEMA so the statement is "         \
                         "recompiled")                                                       \
  OSTREL_OP(AutoCommit, "p1 = 1: COMMIT (p2 = 0) or ROLLBACK (p2 = 1) the explicit "         \
                        "transaction; p1 = 0: BEGIN with p3 = TransType")                    \
  OSTREL_OP(Savepoint, "p1 = 0 SAVEPOINT, 1 RELEASE, 2 ROLLBACK TO the savepoint p4 text")   \
  OSTREL_OP(ReadCookie, "r[p2] = meta field p3 of database p1")                              \
  OSTREL_OP(SetCookie, "meta field p2 of database p1 = p3 (kMetaSchemaCookie: the schema "   \
                       "changed; cached schemas are reloaded)")                              \
  OSTREL_OP(CreateBtree, "r[p2] = root page of a new tree in database p1 (p3 = 1 index)")   \
  OSTREL_OP(Destroy, "free the tree rooted at page p1 of database p3")                      \
  OSTREL_OP(Clear, "delete every entry of the tree rooted at p1 of database p2; p3 != 0: "   \
                   "add the count to the change counter")                                    \
  OSTREL_OP(ParseSchema, "reload the schema of database p1")                               \
  OSTREL_OP(Action, "run the statement action p4 (a ProgramAction: DDL, PRAGMA and other "   \
                    "statements the compiler carries out directly); each row it produces "  \
                    "is returned by one step, as ResultRow would; then go on")              \
  OSTREL_OP(VOpen, "open virtual-table cursor p1 on table p4")                               \
  OSTREL_OP(VFilter, "start scan of vtab cursor p1 with idxNum r[p3], argc r[p3+1], args "   \
                     "r[p3+2..p3+2+argc); p4 text: idxStr; jump to p2 if empty")            \
  OSTREL_OP(VColumn, "r[p3] = column p2 of vtab cursor p1")                                  \
  OSTREL_OP(VNext, "advance vtab cursor p1; if more, jump to p2")                            \
  OSTREL_OP(VRowid, "r[p2] = rowid of vtab cursor p1")                                       \
  OSTREL_OP(Explain, "an EXPLAIN QUERY PLAN note: p1 id, p2 parent, p4 text (no effect)")    \
  OSTREL_OP(Trace, "no effect when run; marks where tracing text comes from")

enum class Op : uint8_t {
#define OSTREL_OP_ENUM(name, doc) k##name,
  OSTREL_OPCODES(OSTREL_OP_ENUM)
#undef OSTREL_OP_ENUM
      kNumOps  // number of opcodes (not an instruction)
};

// The name EXPLAIN shows for an opcode ("Rewind", "Next", ...).
const char* opName(Op op);

// p5 flags.
enum : uint16_t {
  // Comparisons: the low byte is the affinity letter (or 0).
  kCmpNullEq = 0x100,      // IS / IS NOT: NULL == NULL, NULL != anything else
  kCmpJumpIfNull = 0x200,  // jump when either operand is NULL
  kCmpStoreP2 = 0x400,     // store 1, 0 or NULL in r[p2] instead of jumping
  // Insert / Delete.
  kInsertAppend = 0x01,
  kInsertCount = 0x02,
  kInsertLastRowid = 0x04,
  kIdxAutoIndex = 0x08,  // IdxInsert into an automatic index (statement counter)
  // OpenRead / OpenWrite.
  kOpenRootInReg = 0x10,
};

// The fourth operand.
struct P4 {
  enum Kind : uint8_t {
    kNone, kInt, kInt64, kReal, kText, kKeyInfo, kFunc, kColl, kValue, kTable, kPointer
  };
  Kind kind = kNone;
  int64_t i = 0;
  double r = 0;
  std::string text;
  std::shared_ptr<KeyInfo> keyInfo;
  const FuncDef* func = nullptr;
  const Collation* coll = nullptr;
  std::shared_ptr<Value> value;       // Column default
  const void* ptr = nullptr;          // kTable: a catalog Table; kPointer: other
};

struct Instr {
  Op op = Op::kNoop;
  int p1 = 0, p2 = 0, p3 = 0;
  P4 p4;
  uint16_t p5 = 0;
  const Collation* coll = nullptr;  // Function with p1 != 0; comparisons use p4.coll
  std::string comment;
};

// One row of EXPLAIN QUERY PLAN.
struct PlanRow {
  int id = 0;
  int parent = 0;
  std::string detail;  // "SCAN t", "SEARCH t USING INDEX t_a (a=?)", ...
};

struct Program {
  std::vector<Instr> ops;
  int nMem = 0;     // registers 1..nMem
  int nCursor = 0;  // cursors 0..nCursor-1
  int nAcc = 0;     // aggregate accumulators 0..nAcc-1
  std::vector<std::string> columnNames;
  std::vector<std::string> columnDecltypes;  // "" when the column has no declared type
  int nVar = 0;
  std::vector<std::string> varNames;  // index i-1: name of parameter i ("" when unnamed)
  bool readOnly = true;
  int explain = 0;  // 1 EXPLAIN, 2 EXPLAIN QUERY PLAN (the VM then lists instead of runs)
  std::vector<PlanRow> plan;          // EXPLAIN QUERY PLAN rows
  std::vector<uint32_t> schemaCookies;  // per database index: the cookie compiled against
  std::vector<std::shared_ptr<void>> keepAlive;  // objects P4 pointers refer to
};

// A statement the compiler carries out directly instead of in bytecode (CREATE, DROP,
// PRAGMA, ATTACH...). The VM runs it when it reaches the Action instruction, inside the
// statement's transaction and statement savepoint, and returns the rows it produced one
// per step. An action may run nested SQL on the same connection.
class ProgramAction {
 public:
  virtual ~ProgramAction() = default;
  // Rows appended to *rows must each hold as many values as the program has columns.
  virtual Status run(ostrel3_conn* db, std::vector<std::vector<Value>>* rows) = 0;
};

// A text rendering of the program, one instruction per line (for test control 19).
std::string programToText(const Program& prog);

// The p4 operand as EXPLAIN shows it: an integer or real as a number, text as itself, a
// KeyInfo as "k(2,B,-B)" (field count, then per field '-' when descending and "B" for
// BINARY or the collation's name), a function as "name(n)", a collation by name, a column
// default as its text, a table by name. Returns false when EXPLAIN shows NULL.
bool renderP4(const Instr& in, std::string* out);

}  // namespace ostrel
