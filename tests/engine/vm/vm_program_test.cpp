// Programs assembled by hand, run by the VM on a connection whose main database is a B-tree
// on the "memory" layer: table loops, aggregates, a spilling sort, comparison flags with
// NULLs, co-routines, statement and transaction control, EXPLAIN listings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/connection.h"
#include "os/os.h"
#include "storage/btree.h"
#include "storage/record.h"
#include "sql/ast.h"
#include "vm/func.h"
#include "vm/program.h"
#include "vm/sorter.h"
#include "vm/vm.h"

namespace ostrel {

// The VM opens the temp database through the C-interface layer; this test has no temp
// database and links without that layer.
Status ensureTempDb(ostrel3_conn*) {
  // The fixture gives its temp entry a name but no B-tree, so an error here stops any program that
  // asks for the temp database, with a message a failing test can print.
  return Status(OSTREL_RC_ERROR, "no temp database here");
}

namespace {

// Used for small operands such as the column count of OpenRead or the number of key fields in
// SeekGE. Constants for the Int64 instruction use the same field i under the kind kInt64, so the
// tests that need them fill a P4 by hand.
P4 p4Int(int64_t v) {
  P4 p;
  p.kind = P4::kInt;
  p.i = v;
  return p;
}
P4 p4Text(const std::string& s) {
  P4 p;
  p.kind = P4::kText;
  p.text = s;
  return p;
}
// The instruction takes a share in the KeyInfo, so the key description lives as long as either the
// test or the program still holds it.
P4 p4Key(std::shared_ptr<KeyInfo> ki) {
  P4 p;
  p.kind = P4::kKeyInfo;
  p.keyInfo = std::move(ki);
  return p;
}
// The pointer is borrowed. The function definitions used here come from db_->funcs, so the
// connection has to outlive the programs that name them; the fixture keeps db_ for the whole test.
P4 p4Func(const FuncDef* f) {
  P4 p;
  p.kind = P4::kFunc;
  p.func = f;
  return p;
}

// Builds a program instruction by instruction.
struct Asm {
  // Ownership leaves through done(), after which prog is null, and a further emit() or patch() on
  // the same Asm would dereference it. Tests that need a second program make a second Asm.
  std::unique_ptr<Program> prog = std::make_unique<Program>();
  // The return value is the address of the new instruction, its index in ops. Callers keep it
  // either as the target of a backward jump (a loop head) or to fill in a forward jump later with
  // patch().
  int emit(Op op, int p1 = 0, int p2 = 0, int p3 = 0, P4 p4 = P4(), uint16_t p5 = 0) {
    Instr in;
    in.op = op;
    in.p1 = p1;
    in.p2 = p2;
    in.p3 = p3;
    in.p4 = std::move(p4);
    in.p5 = p5;
    prog->ops.push_back(std::move(in));
    return int(prog->ops.size()) - 1;
  }
  // Gives the address the next emitted instruction will get, which is how a forward jump is aimed
  // at code that does not exist yet.
  int here() const { return int(prog->ops.size()); }
  // Changes p2 alone, the operand that holds the jump target. InitCoroutine also keeps an address
  // in p3, and the co-routine test writes that one directly.
  void patch(int addr, int target) { prog->ops[size_t(addr)].p2 = target; }
  // Registers are numbered from 1, so nMem equals the highest register a program names: a program
  // writing r1 to r6 passes 6. Cursors and accumulators count from 0, so cursors 0, 1 and 2 need
  // nCursor 3. The column names c0, c1 and so on set how many values of a row runAll() prints.
  std::unique_ptr<Program> done(int nMem, int nCursor = 0, int nCol = 0, int nAcc = 0) {
    prog->nMem = nMem;
    prog->nCursor = nCursor;
    prog->nAcc = nAcc;
    for (int i = 0; i < nCol; ++i) prog->columnNames.push_back("c" + std::to_string(i));
    return std::move(prog);
  }
};

// Each test starts from a fresh connection holding one table of 50 rows. Tests write programs with
// Asm and pass them to run(), or keep a Vm of their own when they need its counters, a second run
// or work between two steps. insertRow() and scanRowids() are the usual pair for changing the
// table and looking at what survived.
class VmProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<ostrel3_conn>();
    // Entry 0 is the main database and entry 1 the temp one; the programs name entry 0 in the p1
    // of their Transaction instruction.
    db_->dbs.resize(2);
    db_->dbs[0].name = "main";
    db_->dbs[1].name = "temp";
    db_->dbs[0].schema = std::make_unique<Schema>();
    std::unique_ptr<Btree> bt;
    Status st =
        Btree::open(memoryVfs(), ":memory:", OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE, &bt);
    ASSERT_TRUE(st.isOk()) << st.message();
    db_->dbs[0].bt = std::move(bt);
    // A table tree with rows 1..n, record (n*10, 'v<n>').
    Btree* b = db_->dbs[0].bt.get();
    // The tree is created and filled inside a single write transaction, so the tests begin with
    // committed rows and no transaction open.
    ASSERT_TRUE(b->beginWrite().isOk());
    ASSERT_TRUE(b->createTree(false, &root_).isOk());
    std::unique_ptr<BtCursor> cur;
    // The null argument stands where an index cursor passes its KeyInfo: a table tree is ordered
    // by integer rowid and needs no key description.
    ASSERT_TRUE(BtCursor::open(b, root_, true, nullptr, &cur).isOk());
    for (int i = 1; i <= kRows; ++i) {
      Value v[2];
      v[0].setInt(i * 10);
      std::string s = "v" + std::to_string(i);
      v[1].setText(s.data(), int(s.size()));
      std::string rec;
      ASSERT_TRUE(encodeRecord(v, 2, rec));
      ASSERT_TRUE(
          cur->insert(i, reinterpret_cast<const uint8_t*>(rec.data()), uint32_t(rec.size()), true)
              .isOk());
    }
    // Closing the cursor first means that none is still open on the tree when the transaction
    // ends.
    cur.reset();
    ASSERT_TRUE(b->commit().isOk());
  }
  void TearDown() override {
    // Vm objects are locals of the test bodies and are gone by now, so a count other than zero
    // means that some statement ended, by success, error, reset or destruction, without giving
    // back its place in the connection's books.
    EXPECT_EQ(db_->activeStatements, 0);
    EXPECT_EQ(db_->writingStatements, 0);
  }

  // Steps prog to the end; returns the rows as text ("a|b" per row) and the final code.
  int runAll(Vm& vm, std::vector<std::string>* rows) {
    // Any code other than ROW ends the loop, so errors and interrupts come back to the caller
    // together with the rows produced before them. Rows are appended, and a caller that reuses its
    // vector has to clear it first.
    int rc;
    while ((rc = vm.step()) == OSTREL_RC_ROW) {
      std::string line;
      for (int i = 0; i < vm.columnCount(); ++i) {
        if (i) line += "|";
        Value* v = vm.column(i);
        // A missing value and an SQL NULL print alike, and so would the text 'NULL'. Numbers go
        // through asText(), so expected strings hold the engine's own rendering, such as
        // 1.8446744073709552e+19 for a float.
        if (!v || v->isNull()) {
          line += "NULL";
        } else {
          const char* z = v->asText();
          line += z ? z : "?";
        }
      }
      if (rows) rows->push_back(line);
    }
    return rc;
  }

  int run(std::unique_ptr<Program> prog, std::vector<std::string>* rows = nullptr,
          Status* err = nullptr) {
    // The Vm is destroyed when this function returns, which ends the statement before the caller
    // looks at the connection. The error is copied out first because it would go with the Vm.
    Vm vm(db_.get(), std::move(prog));
    int rc = runAll(vm, rows);
    if (err) *err = vm.error();
    return rc;
  }

  // A program that runs one statement-control instruction (BEGIN, COMMIT, SAVEPOINT...).
  std::unique_ptr<Program> control(Op op, int p1, int p2, int p3, const std::string& name = "") {
    Asm a;
    // Init jumps to its p2, here address 1. For AutoCommit, p1 is the new autocommit state and p2
    // asks for a rollback: (0,0) is BEGIN, (1,0) COMMIT and (1,1) ROLLBACK. For Savepoint, p1 is 0
    // to open, 1 to release and 2 to roll back to the savepoint named in p4.
    a.emit(Op::kInit, 0, 1);
    a.emit(op, p1, p2, p3, name.empty() ? P4() : p4Text(name));
    a.emit(Op::kHalt);
    return a.done(0);
  }

  // Inserts (rowid, value) into the test table in one statement; haltCode != 0 makes the
  // statement fail after the insert with that ConflictAction.
  int insertRow(int64_t rowid, int64_t value, int haltCode = 0,
                ConflictAction action = ConflictAction::kAbort, Status* err = nullptr) {
    // The transaction setup stands after the body: Init jumps forward to Transaction, and Goto
    // comes back to the first body instruction. Init's target is unknown when it is emitted, so it
    // is patched once the setup address exists. Most programs below have this shape.
    Asm a;
    int init = a.emit(Op::kInit);
    int body = a.here();
    a.emit(Op::kOpenWrite, 0, int(root_), 0, p4Int(2));
    // The operand is a plain int, so value has to fit in one. The rowid goes through Int64
    // instead, because one test inserts INT64_MAX.
    a.emit(Op::kInteger, int(value), 1);
    a.emit(Op::kNull, 0, 2);
    // Packs r1 and r2 into r3, so the stored row is (value, NULL), unlike the (number, text) rows
    // made in SetUp.
    a.emit(Op::kMakeRecord, 1, 2, 3);
    a.emit(Op::kInt64, 0, 4, 0, [&] {
      P4 p;
      p.kind = P4::kInt64;
      p.i = rowid;
      return p;
    }());
    // Writes the record in r3 under the rowid in r4. The two flags make the insert count in
    // db_->changes and set db_->lastInsertRowid, both of which tests read back.
    a.emit(Op::kInsert, 0, 3, 4, P4(), kInsertCount | kInsertLastRowid);
    // The failing Halt comes after the Insert, so there is a change to undo or keep, as action
    // decides. With p5 8 the step returns OSTREL_RC_CONSTRAINT_UNIQUE even though p1 carries the
    // plain OSTREL_RC_CONSTRAINT. With haltCode 0 this is an ordinary successful end.
    a.emit(Op::kHalt, haltCode, int(action), 0,
           haltCode ? p4Text("UNIQUE constraint failed: t.a") : P4(),
           haltCode ? uint16_t(8) : uint16_t(0));
    // p2 1 asks for a write transaction; the reading programs pass 0.
    int setup = a.emit(Op::kTransaction, 0, 1, 0);
    a.emit(Op::kGoto, 0, body);
    a.patch(init, setup);
    return run(a.done(4, 1), nullptr, err);
  }

  // The rowids of the test table, in order.
  std::string scanRowids() {
    Asm a;
    int init = a.emit(Op::kInit);
    int body = a.here();
    a.emit(Op::kOpenRead, 0, int(root_), 0, p4Int(2));
    // Rewind jumps to its p2 when the tree is empty. Without the patch to Halt it would jump to
    // address 0 and start the program again.
    int rewind = a.emit(Op::kRewind, 0);
    int loop = a.emit(Op::kRowid, 0, 1);
    a.emit(Op::kResultRow, 1, 1);
    a.emit(Op::kNext, 0, loop);
    int halt = a.emit(Op::kHalt);
    a.patch(rewind, halt);
    int setup = a.emit(Op::kTransaction, 0, 0, 0);
    a.emit(Op::kGoto, 0, body);
    a.patch(init, setup);
    std::vector<std::string> rows;
    EXPECT_EQ(run(a.done(1, 1, 1), &rows), OSTREL_RC_DONE);
    // The blank after each rowid closes it for searches, so "30 " does not match inside "300 ".
    // Nothing closes the left side: "0 " would be found in "50 ", so tests look for rowids that
    // are not the tail of another one present.
    std::string out;
    for (auto& r : rows) out += r + " ";
    return out;
  }

  static constexpr int kRows = 50;
  std::unique_ptr<ostrel3_conn> db_;
  uint32_t root_ = 0;
};

// Init -> Transaction -> Goto body; body: scan with a WHERE on column 0.
TEST_F(VmProgramTest, TableLoopFiltersAndCountsSteps) {
  Asm a;
  int init = a.emit(Op::kInit);
  int body = a.here();
  a.emit(Op::kOpenRead, 0, int(root_), 0, p4Int(2));
  int rewind = a.emit(Op::kRewind, 0);
  int loop = a.emit(Op::kColumn, 0, 0, 1);
  a.emit(Op::kInteger, 450, 2);
  // A comparison reads r[p3] op r[p1], so this asks whether r1 <= r2. Row 45 holds 450, and 450 <=
  // 450 jumps, so the first row to pass is 46 with 460.
  int skip = a.emit(Op::kLe, 2, 0, 1);  // skip unless r1 > 450
  a.emit(Op::kRowid, 0, 3);
  a.emit(Op::kColumn, 0, 1, 4);
  a.emit(Op::kResultRow, 3, 2);
  int next = a.emit(Op::kNext, 0, loop);
  // A rejected row has to go to Next. Jumping to the loop head would read the same row again
  // without end.
  a.patch(skip, next);
  int halt = a.emit(Op::kHalt);
  a.patch(rewind, halt);
  int setup = a.emit(Op::kTransaction, 0, 0, 0);
  a.emit(Op::kGoto, 0, body);
  a.patch(init, setup);
  Vm vm(db_.get(), a.done(4, 1, 2));
  std::vector<std::string> rows;
  ASSERT_EQ(runAll(vm, &rows), OSTREL_RC_DONE) << vm.error().message();
  EXPECT_EQ(rows, (std::vector<std::string>{"46|v46", "47|v47", "48|v48", "49|v49", "50|v50"}));
  // Rows turned away by the filter count as well: 50 steps for 5 rows of output.
  EXPECT_EQ(vm.counters().fullscanSteps, kRows);
  EXPECT_FALSE(db_->dbs[0].bt->inReadTrans());  // autocommit ended the read
  // A second run after DONE starts over.
  rows.clear();
  ASSERT_EQ(runAll(vm, &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows.size(), 5u);
}

TEST_F(VmProgramTest, AggregateSumAndCount) {
  const FuncDef* sum = db_->funcs.find("sum", 1);
  // Functions are looked up by name and number of arguments, so count with 0 arguments is a
  // different entry from count with 1.
  const FuncDef* count = db_->funcs.find("count", 0);
  ASSERT_TRUE(sum && count);
  Asm a;
  int init = a.emit(Op::kInit);
  int body = a.here();
  a.emit(Op::kOpenRead, 0, int(root_), 0, p4Int(2));
  int rewind = a.emit(Op::kRewind, 0);
  int loop = a.emit(Op::kColumn, 0, 0, 1);
  // p2 is the first argument register, p3 the accumulator and p5 the number of arguments. The
  // count step below names r1 too, but with p5 0 it takes no argument from it.
  a.emit(Op::kAggStep, 0, 1, 0, p4Func(sum), 1);
  a.emit(Op::kAggStep, 0, 1, 1, p4Func(count), 0);
  a.emit(Op::kNext, 0, loop);
  int fin = a.emit(Op::kAggFinal, 2, 0, 0, p4Func(sum));
  // An empty table would go straight to the AggFinal instructions, not to Halt, because an
  // aggregate without groups still returns one row.
  a.patch(rewind, fin);
  a.emit(Op::kAggFinal, 3, 0, 1, p4Func(count));
  a.emit(Op::kResultRow, 2, 2);
  a.emit(Op::kHalt);
  int setup = a.emit(Op::kTransaction, 0, 0, 0);
  a.emit(Op::kGoto, 0, body);
  a.patch(init, setup);
  std::vector<std::string> rows;
  ASSERT_EQ(run(a.done(3, 1, 2, 2), &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows, (std::vector<std::string>{"12750|50"}));  // 10 * (1 + ... + 50)
}

TEST_F(VmProgramTest, SorterSpillsAndReturnsRowsInKeyOrder) {
  // The budget belongs to the Sorter class, not to this connection, so it has to be put back. The
  // fifty records together take more than 256 bytes, which is what pushes the sorter past its
  // memory.
  Sorter::setMemoryBudgetForTesting(256);
  auto ki = std::make_shared<KeyInfo>();
  ki->nField = 1;
  ki->desc = {1};
  Asm a;
  int init = a.emit(Op::kInit);
  int body = a.here();
  a.emit(Op::kSorterOpen, 1, 2, 0, p4Key(ki));
  a.emit(Op::kOpenRead, 0, int(root_), 0, p4Int(2));
  int rewind = a.emit(Op::kRewind, 0);
  int loop = a.emit(Op::kColumn, 0, 0, 1);
  a.emit(Op::kColumn, 0, 1, 2);
  a.emit(Op::kMakeRecord, 1, 2, 3);
  a.emit(Op::kSorterInsert, 1, 3);
  a.emit(Op::kNext, 0, loop);
  int sort = a.emit(Op::kSorterSort, 1);
  // An empty table still passes through SorterSort, which finds nothing and jumps on to Halt.
  a.patch(rewind, sort);
  // Cursor 2 has no tree behind it: it reads columns out of the record that lies in r4. SorterData
  // refills r4, so SorterNext has to loop back to SorterData and not to the first Column, or the
  // same record would be printed again.
  a.emit(Op::kOpenPseudo, 2, 4, 2);
  int sloop = a.emit(Op::kSorterData, 1, 4, 2);
  a.emit(Op::kColumn, 2, 0, 5);
  a.emit(Op::kColumn, 2, 1, 6);
  a.emit(Op::kResultRow, 5, 2);
  a.emit(Op::kSorterNext, 1, sloop);
  int halt = a.emit(Op::kHalt);
  a.patch(sort, halt);
  int setup = a.emit(Op::kTransaction, 0, 0, 0);
  a.emit(Op::kGoto, 0, body);
  a.patch(init, setup);
  Vm vm(db_.get(), a.done(6, 3, 2));
  std::vector<std::string> rows;
  int rc = runAll(vm, &rows);
  // Restored before the first assertion, since a failed ASSERT leaves the function at once and
  // would hand the tiny budget on to later tests.
  Sorter::setMemoryBudgetForTesting(0);
  ASSERT_EQ(rc, OSTREL_RC_DONE) << vm.error().message();
  ASSERT_EQ(rows.size(), size_t(kRows));
  for (int i = 0; i < kRows; ++i) {
    // The key is descending, so i = 0 expects n = 50, the row "500|v50", and i = 49 expects
    // "10|v1".
    int n = kRows - i;
    EXPECT_EQ(rows[size_t(i)], std::to_string(n * 10) + "|v" + std::to_string(n));
  }
  EXPECT_EQ(vm.counters().sorts, 1);
}

// Comparison with NULL operands under each p5 flag: jump taken or the stored result.
TEST_F(VmProgramTest, ComparisonFlagsWithNulls) {
  // lhs and rhs matter where the matching null flag is false. The low byte of flags is an affinity
  // letter or 0, and the higher bits are the kCmp flags.
  struct Case {
    Op op;
    bool lhsNull, rhsNull;
    int lhs, rhs;
    uint16_t flags;
    const char* want;  // "jump", "fall", or the stored value
  };
  const Case cases[] = {
      {Op::kEq, false, false, 1, 1, 0, "jump"},
      {Op::kEq, true, false, 0, 1, 0, "fall"},
      {Op::kEq, true, false, 0, 1, kCmpJumpIfNull, "jump"},
      {Op::kNe, true, false, 0, 1, 0, "fall"},
      {Op::kEq, true, true, 0, 0, kCmpNullEq, "jump"},   // NULL IS NULL
      {Op::kEq, true, false, 0, 1, kCmpNullEq, "fall"},  // NULL IS 1
      {Op::kNe, true, false, 0, 1, kCmpNullEq, "jump"},  // NULL IS NOT 1
      {Op::kNe, true, true, 0, 0, kCmpNullEq, "fall"},
      {Op::kLt, false, false, 1, 2, kCmpStoreP2, "1"},
      {Op::kGe, false, false, 1, 2, kCmpStoreP2, "0"},
      {Op::kLt, false, true, 1, 0, kCmpStoreP2, "NULL"},
      {Op::kEq, true, true, 0, 0, kCmpStoreP2 | kCmpNullEq, "1"},
      // Affinity in the low byte: '10' = 10 under NUMERIC, not without it.
      {Op::kEq, false, false, -1, 10, 'C', "jump"},
      {Op::kEq, false, false, -1, 10, 0, "fall"},
  };
  for (const Case& c : cases) {
    Asm a;
    a.emit(Op::kInit, 0, 1);
    // r1 = lhs (r[p3]), r2 = rhs (r[p1]); lhs -1 means the text '10'.
    if (c.lhsNull) {
      a.emit(Op::kNull, 0, 1);
    } else if (c.lhs == -1) {
      a.emit(Op::kString8, 0, 1, 0, p4Text("10"));
    } else {
      a.emit(Op::kInteger, c.lhs, 1);
    }
    if (c.rhsNull) {
      a.emit(Op::kNull, 0, 2);
    } else {
      a.emit(Op::kInteger, c.rhs, 2);
    }
    // With this flag p2 is no longer a jump address but the register that takes the result, so the
    // two kinds of case need different code after the comparison.
    bool store = c.flags & kCmpStoreP2;
    // The right operand goes in p1 and the left one in p3. Order matters for Lt and Ge: 1 < 2 must
    // store 1, while swapped operands would store 0.
    int cmp = a.emit(c.op, 2, store ? 3 : 0, 1, P4(), c.flags);
    if (store) {
      a.emit(Op::kResultRow, 3, 1);
      a.emit(Op::kHalt);
    } else {
      a.emit(Op::kString8, 0, 3, 0, p4Text("fall"));
      a.emit(Op::kResultRow, 3, 1);
      a.emit(Op::kHalt);
      // The jump lands behind the Halt of the fall-through path. Each path thus emits exactly one
      // row, and the text of that row tells which way the comparison went.
      a.patch(cmp, a.here());
      a.emit(Op::kString8, 0, 3, 0, p4Text("jump"));
      a.emit(Op::kResultRow, 3, 1);
      a.emit(Op::kHalt);
    }
    std::vector<std::string> rows;
    ASSERT_EQ(run(a.done(3, 0, 1), &rows), OSTREL_RC_DONE);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.want) << opName(c.op) << " flags " << c.flags << " nulls " << c.lhsNull
                               << c.rhsNull;
  }
}

TEST_F(VmProgramTest, ArithmeticThroughRegisters) {
  Asm a;
  a.emit(Op::kInit, 0, 1);
  a.emit(Op::kInteger, 7, 1);
  a.emit(Op::kInteger, 2, 2);
  // Arithmetic computes r[p2] op r[p1] into p3, so the divisor comes first in the operand list.
  // Two integers divide to an integer, 7 / 2 = 3, and division by zero gives NULL, not an error.
  a.emit(Op::kDivide, 2, 1, 3);  // 7 / 2
  a.emit(Op::kInteger, 0, 4);
  a.emit(Op::kDivide, 4, 1, 5);  // 7 / 0
  a.emit(Op::kString8, 0, 6, 0, p4Text("x"));
  a.emit(Op::kConcat, 1, 6, 7);  // 'x' || 7
  a.emit(Op::kInt64, 0, 8, 0, [] {
    P4 p;
    p.kind = P4::kInt64;
    p.i = INT64_MAX;
    return p;
  }());
  a.emit(Op::kAdd, 8, 8, 9);  // overflow: float
  // Returns r3 to r9, inputs and results mixed: 3, the zero divisor, NULL, 'x', 'x7', INT64_MAX,
  // and the sum of INT64_MAX with itself as a float near 2^64.
  a.emit(Op::kResultRow, 3, 7);
  a.emit(Op::kHalt);
  std::vector<std::string> rows;
  ASSERT_EQ(run(a.done(9, 0, 7), &rows), OSTREL_RC_DONE);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "3|0|NULL|x|x7|9223372036854775807|1.8446744073709552e+19");
}

// A co-routine yields three values; the consumer's Yield's p2 is where EndCoroutine goes.
TEST_F(VmProgramTest, CoroutineHandsOverRows) {
  Asm a;
  a.emit(Op::kInit, 0, 1);
  // r1 keeps the address at which the other side resumes. InitCoroutine stores the start of the
  // co-routine there and jumps over its body to the consumer, whose first Yield then enters it.
  int initCo = a.emit(Op::kInitCoroutine, 1, 0, 0);
  int coStart = a.here();
  a.emit(Op::kInteger, 1, 2);
  int coLoop = a.emit(Op::kYield, 1);
  a.emit(Op::kAddImm, 2, 1);
  a.emit(Op::kInteger, 3, 3);
  // Goes back to the Yield itself, not to the Integer that sets r2 to 1. Once r2 reaches 4 the
  // test fails and EndCoroutine leaves through the p2 of the consumer's Yield.
  a.emit(Op::kLe, 3, coLoop, 2);  // while r2 <= 3: yield again
  a.emit(Op::kEndCoroutine, 1);
  int consumer = a.here();
  a.patch(initCo, consumer);
  a.prog->ops[size_t(initCo)].p3 = coStart;
  // Each pass swaps control with the co-routine, and the value comes across in r2, which both
  // sides share. The Goto below returns here for the next value.
  int y = a.emit(Op::kYield, 1);
  a.emit(Op::kResultRow, 2, 1);
  a.emit(Op::kGoto, 0, y);
  int end = a.emit(Op::kHalt);
  a.patch(y, end);
  std::vector<std::string> rows;
  ASSERT_EQ(run(a.done(3, 0, 1), &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(VmProgramTest, FailingHaltUndoesOnlyItsStatement) {
  ASSERT_EQ(run(control(Op::kAutoCommit, 0, 0, 0)), OSTREL_RC_DONE);  // BEGIN
  EXPECT_FALSE(db_->autocommit);
  ASSERT_EQ(insertRow(100, 1), OSTREL_RC_DONE);
  EXPECT_EQ(db_->changes, 1);
  Status err;
  // ABORT takes back row 101 and leaves row 100 and the open transaction alone. The message comes
  // from the p4 of the Halt.
  EXPECT_EQ(insertRow(101, 2, OSTREL_RC_CONSTRAINT, ConflictAction::kAbort, &err),
            OSTREL_RC_CONSTRAINT_UNIQUE);
  EXPECT_EQ(err.message(), "UNIQUE constraint failed: t.a");
  EXPECT_FALSE(db_->autocommit);  // the transaction goes on
  // ON CONFLICT FAIL keeps what the statement did before failing.
  EXPECT_EQ(insertRow(102, 3, OSTREL_RC_CONSTRAINT, ConflictAction::kFail),
            OSTREL_RC_CONSTRAINT_UNIQUE);
  ASSERT_EQ(run(control(Op::kAutoCommit, 1, 0, 0)), OSTREL_RC_DONE);  // COMMIT
  EXPECT_TRUE(db_->autocommit);
  std::string ids = scanRowids();
  EXPECT_NE(ids.find("100 "), std::string::npos);
  EXPECT_EQ(ids.find("101 "), std::string::npos);
  EXPECT_NE(ids.find("102 "), std::string::npos);
  // Row 102 was written last and its FAIL kept it, so its rowid stands although the statement
  // reported an error.
  EXPECT_EQ(db_->lastInsertRowid, 102);
}

TEST_F(VmProgramTest, RollbackConflictUndoesTheTransaction) {
  ASSERT_EQ(run(control(Op::kAutoCommit, 0, 0, 0)), OSTREL_RC_DONE);
  ASSERT_EQ(insertRow(200, 1), OSTREL_RC_DONE);
  EXPECT_EQ(insertRow(201, 2, OSTREL_RC_CONSTRAINT, ConflictAction::kRollback),
            OSTREL_RC_CONSTRAINT_UNIQUE);
  // ROLLBACK ends the whole transaction, so autocommit is back on without a COMMIT, and row 200,
  // written by an earlier successful statement, is lost as well.
  EXPECT_TRUE(db_->autocommit);
  EXPECT_FALSE(db_->dbs[0].bt->inWriteTrans());
  std::string ids = scanRowids();
  EXPECT_EQ(ids.find("200 "), std::string::npos);
}

TEST_F(VmProgramTest, AutocommitStatementFailureLeavesNothing) {
  // Outside BEGIN the statement is its own transaction: the failure has to remove the row and also
  // release the write transaction, or the next statement would find it still open.
  EXPECT_EQ(insertRow(300, 1, OSTREL_RC_CONSTRAINT), OSTREL_RC_CONSTRAINT_UNIQUE);
  EXPECT_FALSE(db_->dbs[0].bt->inWriteTrans());
  EXPECT_EQ(scanRowids().find("300 "), std::string::npos);
  ASSERT_EQ(insertRow(301, 1), OSTREL_RC_DONE);
  EXPECT_FALSE(db_->dbs[0].bt->inWriteTrans());  // committed at once
  EXPECT_NE(scanRowids().find("301 "), std::string::npos);
}

TEST_F(VmProgramTest, TransactionControlErrors) {
  struct Case {
    Op op;
    int p1, p2;
    const char* name;
    const char* msg;
  } cases[] = {
      {Op::kAutoCommit, 1, 0, "", "cannot commit - no transaction is active"},
      {Op::kAutoCommit, 1, 1, "", "cannot rollback - no transaction is active"},
      {Op::kSavepoint, 1, 0, "nope", "no such savepoint: nope"},
      {Op::kSavepoint, 2, 0, "nope", "no such savepoint: nope"},
  };
  // Autocommit is on while these run, so COMMIT and ROLLBACK have nothing to end and no savepoint
  // exists to be found by name.
  for (const Case& c : cases) {
    Status err;
    Vm vm(db_.get(), control(c.op, c.p1, c.p2, 0, c.name));
    EXPECT_EQ(vm.step(), OSTREL_RC_ERROR);
    EXPECT_EQ(vm.error().message(), c.msg);
  }
  ASSERT_EQ(run(control(Op::kAutoCommit, 0, 0, 0)), OSTREL_RC_DONE);
  Vm vm(db_.get(), control(Op::kAutoCommit, 0, 0, 0));
  // The refused BEGIN leaves the open transaction as it was, which is why the ROLLBACK below still
  // has one to end.
  EXPECT_EQ(vm.step(), OSTREL_RC_ERROR);
  EXPECT_EQ(vm.error().message(), "cannot start a transaction within a transaction");
  ASSERT_EQ(run(control(Op::kAutoCommit, 1, 1, 0)), OSTREL_RC_DONE);  // ROLLBACK
  EXPECT_TRUE(db_->autocommit);
}

TEST_F(VmProgramTest, SavepointOutsideTransactionStartsAndReleaseCommits) {
  ASSERT_EQ(run(control(Op::kSavepoint, 0, 0, 0, "a")), OSTREL_RC_DONE);
  EXPECT_FALSE(db_->autocommit);
  ASSERT_EQ(insertRow(400, 1), OSTREL_RC_DONE);
  ASSERT_EQ(run(control(Op::kSavepoint, 0, 0, 0, "b")), OSTREL_RC_DONE);
  ASSERT_EQ(insertRow(401, 1), OSTREL_RC_DONE);
  // The name matches without regard to case, "B" finding b. Row 401 was written after b opened and
  // is undone; row 400 came before it and stays.
  ASSERT_EQ(run(control(Op::kSavepoint, 2, 0, 0, "B")), OSTREL_RC_DONE);  // ROLLBACK TO b
  EXPECT_EQ(db_->savepoints.size(), 2u);                                  // b stays open
  ASSERT_EQ(insertRow(402, 1), OSTREL_RC_DONE);
  // a opened the transaction, so releasing it also drops b, which is nested in it, and commits.
  // Releasing an inner savepoint would not commit.
  ASSERT_EQ(run(control(Op::kSavepoint, 1, 0, 0, "a")), OSTREL_RC_DONE);  // RELEASE a
  EXPECT_TRUE(db_->autocommit);
  EXPECT_FALSE(db_->dbs[0].bt->inWriteTrans());
  std::string ids = scanRowids();
  EXPECT_NE(ids.find("400 "), std::string::npos);
  EXPECT_EQ(ids.find("401 "), std::string::npos);
  EXPECT_NE(ids.find("402 "), std::string::npos);
}

TEST_F(VmProgramTest, SchemaCookieMismatchAsksForRecompile) {
  Asm a;
  a.emit(Op::kInit, 0, 1);
  // p3 is the schema cookie the program was compiled against. A value that does not match the
  // database's own makes the statement stop with OSTREL_RC_SCHEMA before it does any work.
  a.emit(Op::kTransaction, 0, 0, 7);
  a.emit(Op::kHalt);
  // Set to true so that the check below can see it cleared: a mismatch also marks the cached
  // schema as stale, so that it gets loaded again. The read transaction must be released too.
  db_->dbs[0].schema->loaded = true;
  Status err;
  EXPECT_EQ(run(a.done(0), nullptr, &err), OSTREL_RC_SCHEMA);
  EXPECT_FALSE(db_->dbs[0].schema->loaded);
  EXPECT_FALSE(db_->dbs[0].bt->inReadTrans());
}

TEST_F(VmProgramTest, InterruptStopsALoop) {
  Asm a;
  a.emit(Op::kInit, 0, 1);
  int top = a.emit(Op::kInteger, 1, 1);
  a.emit(Op::kResultRow, 1, 1);
  // The loop has no exit of its own, so a VM that ignored the flag would hand out rows for ever.
  // The first step shows that the program runs, and the flag is raised while it is paused at a
  // row.
  a.emit(Op::kGoto, 0, top);
  Vm vm(db_.get(), a.done(1, 0, 1));
  ASSERT_EQ(vm.step(), OSTREL_RC_ROW);
  db_->interrupted = true;
  EXPECT_EQ(vm.step(), OSTREL_RC_INTERRUPT);
  EXPECT_EQ(vm.error().message(), "interrupted");
  EXPECT_FALSE(vm.running());
  db_->interrupted = false;
}

TEST_F(VmProgramTest, NewRowidAtTheLargestRowidPicksAFreeOne) {
  ASSERT_EQ(insertRow(INT64_MAX, 1), OSTREL_RC_DONE);
  Asm a;
  int init = a.emit(Op::kInit);
  int body = a.here();
  a.emit(Op::kOpenWrite, 0, int(root_), 0, p4Int(2));
  // Normally the answer is the largest rowid plus one, which would overflow here. The VM has to
  // choose another value, so the test checks its range and not an exact number.
  a.emit(Op::kNewRowid, 0, 1);
  a.emit(Op::kResultRow, 1, 1);
  a.emit(Op::kHalt);
  int setup = a.emit(Op::kTransaction, 0, 1, 0);
  a.emit(Op::kGoto, 0, body);
  a.patch(init, setup);
  std::vector<std::string> rows;
  ASSERT_EQ(run(a.done(1, 1, 1), &rows), OSTREL_RC_DONE);
  ASSERT_EQ(rows.size(), 1u);
  int64_t r = std::stoll(rows[0]);
  EXPECT_GT(r, 0);
  EXPECT_NE(r, INT64_MAX);
  // With an AUTOINCREMENT high-water mark at the top, there is no rowid to give.
  Asm b;
  init = b.emit(Op::kInit);
  body = b.here();
  b.emit(Op::kOpenWrite, 0, int(root_), 0, p4Int(2));
  // A nonzero p3 names a register, r2, for the high-water mark. In this form rowids may only grow,
  // so the row at INT64_MAX leads to OSTREL_RC_FULL where the form above picked a free one.
  b.emit(Op::kNewRowid, 0, 1, 2);
  b.emit(Op::kHalt);
  setup = b.emit(Op::kTransaction, 0, 1, 0);
  b.emit(Op::kGoto, 0, body);
  b.patch(init, setup);
  Status err;
  EXPECT_EQ(run(b.done(2, 1), nullptr, &err), OSTREL_RC_FULL);
  EXPECT_EQ(err.message(), "database or disk is full");
}

// NewRowid remembers the table's largest rowid between its calls; what may change that
// figure behind the cursor's back must make it look again: inserts through the same cursor
// (a smaller rowid must not lower it), inserts and deletes through another cursor on the
// same tree, and other statements that run between two steps.
TEST_F(VmProgramTest, NewRowidFollowsChangesToTheLargestRowid) {
  Asm a;
  int init = a.emit(Op::kInit);
  int body = a.here();
  a.emit(Op::kOpenWrite, 0, int(root_), 0, p4Int(2));
  // A second cursor on the same tree, used to change the largest rowid without going through
  // cursor 0, the one that NewRowid asks.
  a.emit(Op::kOpenWrite, 1, int(root_), 0, p4Int(2));
  a.emit(Op::kInteger, 7, 6);
  // One record, (7), is built once in r2 and serves the inserts below; the rowids are what this
  // test is about.
  a.emit(Op::kMakeRecord, 6, 1, 2);
  a.emit(Op::kNewRowid, 0, 1);
  a.emit(Op::kResultRow, 1, 1);  // 51
  a.emit(Op::kInsert, 0, 2, 1);
  a.emit(Op::kNewRowid, 0, 1);
  a.emit(Op::kResultRow, 1, 1);  // 52
  a.emit(Op::kInsert, 0, 2, 1);
  a.emit(Op::kInteger, 7, 3);
  a.emit(Op::kInsert, 0, 2, 3);  // replaces row 7
  // Writing row 7 must not pull the remembered maximum down from 52 to 7. The answer 53 is
  // returned but not inserted, so 52 stays the largest rowid in the table.
  a.emit(Op::kNewRowid, 0, 1);
  a.emit(Op::kResultRow, 1, 1);  // 53
  a.emit(Op::kInteger, 100, 3);
  a.emit(Op::kInsert, 1, 2, 3);  // through the other cursor
  a.emit(Op::kNewRowid, 0, 1);
  a.emit(Op::kResultRow, 1, 1);  // 101
  // Places cursor 1 on row 100 for the Delete that follows. Were the row missing, the jump to Halt
  // would cut the output short and the comparison at the end would fail.
  int seek = a.emit(Op::kNotExists, 1, 0, 3);
  a.emit(Op::kDelete, 1);
  a.emit(Op::kNewRowid, 0, 1);
  a.emit(Op::kResultRow, 1, 1);  // 53 again: 100 is gone
  // The test inserts row 300 by another statement here.
  a.emit(Op::kNewRowid, 0, 1);
  a.emit(Op::kResultRow, 1, 1);  // 301
  int halt = a.emit(Op::kHalt);
  a.patch(seek, halt);
  int setup = a.emit(Op::kTransaction, 0, 1, 0);
  a.emit(Op::kGoto, 0, body);
  a.patch(init, setup);
  Vm vm(db_.get(), a.done(6, 2, 1));
  std::vector<std::string> got;
  int rc;
  while ((rc = vm.step()) == OSTREL_RC_ROW) {
    got.push_back(vm.column(0)->asText());
    // Five rows have come out, so the VM is paused just before its last NewRowid while another
    // statement on the same connection writes row 300. The next answer has to be 301, not 53.
    if (got.size() == 5) {
      ASSERT_EQ(insertRow(300, 1), OSTREL_RC_DONE);
    }
  }
  ASSERT_EQ(rc, OSTREL_RC_DONE) << vm.error().message();
  EXPECT_EQ(got, (std::vector<std::string>{"51", "52", "53", "101", "53", "301"}));
  std::string rowids = scanRowids();
  // The last 13 characters are the last four rowids with their blanks. 53, 101 and 301 were handed
  // out but not inserted, and 100 was deleted.
  EXPECT_EQ(rowids.substr(rowids.size() - 13), "50 51 52 300 ");
}

TEST_F(VmProgramTest, EphemeralSetFoundNotFoundNoConflict) {
  auto ki = std::make_shared<KeyInfo>();
  ki->nField = 1;
  Asm a;
  a.emit(Op::kInit, 0, 1);
  a.emit(Op::kOpenEphemeral, 0, 1, 0, p4Key(ki));
  // Keys go in unsorted; the ephemeral index orders them, and Count below reports 3.
  for (int v : {5, 3, 9}) {
    a.emit(Op::kInteger, v, 1);
    a.emit(Op::kMakeRecord, 1, 1, 2);
    a.emit(Op::kIdxInsert, 0, 2);
  }
  // r3 = (3 found) + 10 * (4 not found) + 100 * (NULL no conflict)
  a.emit(Op::kInteger, 0, 3);
  a.emit(Op::kInteger, 3, 1);
  // The key is one field starting at r1. NotFound jumps over the AddImm when the key is absent; 3
  // is present, so control falls through and r3 becomes 1. Found works the other way round: 4 is
  // absent, so it falls through as well and adds 10.
  int f = a.emit(Op::kNotFound, 0, 0, 1, p4Int(1));
  a.emit(Op::kAddImm, 3, 1);
  a.patch(f, a.here());
  a.emit(Op::kInteger, 4, 1);
  int nf = a.emit(Op::kFound, 0, 0, 1, p4Int(1));
  a.emit(Op::kAddImm, 3, 10);
  a.patch(nf, a.here());
  a.emit(Op::kNull, 0, 1);
  // The jump is taken here, skipping the 1000 and leaving the 100 after it: 1 + 10 + 100 = 111. A
  // NULL wrongly treated as a conflict would give 1111.
  int nc = a.emit(Op::kNoConflict, 0, 0, 1, p4Int(1));
  a.emit(Op::kAddImm, 3, 1000);  // skipped: NULL never conflicts
  a.patch(nc, a.here());
  a.emit(Op::kAddImm, 3, 100);
  a.emit(Op::kCount, 0, 4);
  a.emit(Op::kResultRow, 3, 2);
  a.emit(Op::kHalt);
  std::vector<std::string> rows;
  ASSERT_EQ(run(a.done(4, 1, 2), &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows, (std::vector<std::string>{"111|3"}));
}

TEST_F(VmProgramTest, IndexSeekRangeOverABtreeIndex) {
  // An index (value, rowid) over the test table's column 0, then a range scan 100..140.
  auto ki = std::make_shared<KeyInfo>();
  ki->nField = 2;
  Btree* b = db_->dbs[0].bt.get();
  uint32_t iroot = 0;
  ASSERT_TRUE(b->beginWrite().isOk());
  ASSERT_TRUE(b->createTree(true, &iroot).isOk());
  {
    std::unique_ptr<BtCursor> ic;
    // The cursor gets a raw pointer, so ki has to live at least as long as the cursor. The
    // enclosing block closes the cursor before the commit.
    ASSERT_TRUE(BtCursor::open(b, iroot, true, ki.get(), &ic).isOk());
    // Entries go in from the highest value down, so an ascending result shows that the tree orders
    // them by key and not by arrival.
    for (int i = kRows; i >= 1; --i) {
      Value v[2];
      v[0].setInt(i * 10);
      v[1].setInt(i);
      std::string rec;
      ASSERT_TRUE(encodeRecord(v, 2, rec));
      ASSERT_TRUE(
          ic->insertKey(reinterpret_cast<const uint8_t*>(rec.data()), uint32_t(rec.size()), false)
              .isOk());
    }
  }
  ASSERT_TRUE(b->commit().isOk());
  Asm a;
  int init = a.emit(Op::kInit);
  int body = a.here();
  a.emit(Op::kOpenRead, 0, int(root_), 0, p4Int(2));
  a.emit(Op::kOpenRead, 1, int(iroot), 0, p4Key(ki));
  a.emit(Op::kInteger, 95, 1);
  // Compares one field of the two-field key, so the rowid part does not matter. No entry equals
  // 95, and the seek stops at the next larger one, (100, 10).
  int seek = a.emit(Op::kSeekGE, 1, 0, 1, p4Int(1));
  a.emit(Op::kInteger, 140, 2);
  // Tests the upper bound at the head of the loop, and Next returns here so that each entry is
  // checked before use. 140 > 140 is false, so row 14 comes out, and 150 ends the scan.
  int loop = a.emit(Op::kIdxGT, 1, 0, 2, p4Int(1));
  // Ties table cursor 0 to the row that index cursor 1 stands on. The Column on cursor 0 then
  // reads the text, which the index does not hold, from the matching table row.
  a.emit(Op::kDeferredSeek, 1, 0, 0);
  a.emit(Op::kColumn, 0, 1, 3);
  a.emit(Op::kIdxRowid, 1, 4);
  a.emit(Op::kResultRow, 3, 2);
  a.emit(Op::kNext, 1, loop);
  int halt = a.emit(Op::kHalt);
  a.patch(seek, halt);
  a.patch(loop, halt);
  int setup = a.emit(Op::kTransaction, 0, 0, 0);
  a.emit(Op::kGoto, 0, body);
  a.patch(init, setup);
  std::vector<std::string> rows;
  ASSERT_EQ(run(a.done(4, 2, 2), &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows, (std::vector<std::string>{"v10|10", "v11|11", "v12|12", "v13|13", "v14|14"}));
}

TEST_F(VmProgramTest, TableSeeksWithFractionalAndTextKeys) {
  // Rowids run from 1 to 50. A fractional key must round in the direction of the seek: from 2.5,
  // GE goes to 3 and LE to 2. Keys of 1e30 either way lie outside the 64-bit range and must act as
  // beyond every rowid, not wrap around.
  struct Case {
    Op op;
    double key;
    const char* want;  // first rowid, or "none"
  } cases[] = {
      {Op::kSeekGE, 2.5, "3"},   {Op::kSeekGT, 2.0, "3"},   {Op::kSeekLE, 2.5, "2"},
      {Op::kSeekLT, 3.0, "2"},   {Op::kSeekGE, 51, "none"}, {Op::kSeekLT, 1, "none"},
      {Op::kSeekGE, -1e30, "1"}, {Op::kSeekLE, 1e30, "50"},
  };
  for (const Case& c : cases) {
    Asm a;
    int init = a.emit(Op::kInit);
    int body = a.here();
    a.emit(Op::kOpenRead, 0, int(root_), 0, p4Int(2));
    a.emit(Op::kReal, 0, 1, 0, [&] {
      P4 p;
      p.kind = P4::kReal;
      p.r = c.key;
      return p;
    }());
    // With no matching row the seek jumps to Halt and nothing is returned, which the check below
    // turns into "none".
    int seek = a.emit(c.op, 0, 0, 1);
    a.emit(Op::kRowid, 0, 2);
    a.emit(Op::kResultRow, 2, 1);
    int halt = a.emit(Op::kHalt);
    a.patch(seek, halt);
    int setup = a.emit(Op::kTransaction, 0, 0, 0);
    a.emit(Op::kGoto, 0, body);
    a.patch(init, setup);
    std::vector<std::string> rows;
    ASSERT_EQ(run(a.done(2, 1, 1), &rows), OSTREL_RC_DONE);
    EXPECT_EQ(rows.empty() ? std::string("none") : rows[0], c.want) << opName(c.op) << " " << c.key;
  }
}

class TwoRows : public ProgramAction {
 public:
  Status run(ostrel3_conn*, std::vector<std::vector<Value>>* rows) override {
    // The action fills the whole list in one call, and the VM then hands the rows out one per
    // step.
    for (int i = 1; i <= 2; ++i) {
      std::vector<Value> r(1);
      r[0].setInt(i);
      rows->push_back(std::move(r));
    }
    return Status();
  }
};

TEST_F(VmProgramTest, ActionRowsAreStepped) {
  auto action = std::make_shared<TwoRows>();
  Asm a;
  a.emit(Op::kInit, 0, 1);
  P4 p;
  p.kind = P4::kPointer;
  // Converted to the base class before it is stored, because the field is a bare pointer and the
  // VM calls run() through ProgramAction.
  p.ptr = static_cast<ProgramAction*>(action.get());
  a.emit(Op::kAction, 0, 0, 0, p);
  a.emit(Op::kHalt);
  auto prog = a.done(0, 0, 1);
  // The pointer in p4 owns nothing. The program's keepAlive list holds a share of the action, so
  // it lives as long as the program does.
  prog->keepAlive.push_back(action);
  std::vector<std::string> rows;
  ASSERT_EQ(run(std::move(prog), &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2"}));
}

TEST_F(VmProgramTest, ChangesCountedPerStatement) {
  db_->totalChanges = 0;
  ASSERT_EQ(insertRow(500, 1), OSTREL_RC_DONE);
  ASSERT_EQ(insertRow(501, 1), OSTREL_RC_DONE);
  // changes covers the latest statement alone, so it is 1 after two inserts, while totalChanges
  // adds them up to 2.
  EXPECT_EQ(db_->changes, 1);
  EXPECT_EQ(db_->totalChanges, 2);
  // A reset in the middle of a statement undoes it and counts nothing.
  Asm a;
  int init = a.emit(Op::kInit);
  int body = a.here();
  a.emit(Op::kOpenWrite, 0, int(root_), 0, p4Int(2));
  a.emit(Op::kNull, 0, 1);
  a.emit(Op::kMakeRecord, 1, 1, 2);
  a.emit(Op::kInteger, 600, 3);
  a.emit(Op::kInsert, 0, 2, 3, P4(), kInsertCount);
  // Returning a row after the Insert and before Halt pauses the statement with its change made but
  // not finished. The reset then has to undo row 600 and drop its count, leaving totalChanges at
  // 2.
  a.emit(Op::kResultRow, 3, 1);
  a.emit(Op::kHalt);
  int setup = a.emit(Op::kTransaction, 0, 1, 0);
  a.emit(Op::kGoto, 0, body);
  a.patch(init, setup);
  {
    Vm vm(db_.get(), a.done(3, 1, 1));
    ASSERT_EQ(vm.step(), OSTREL_RC_ROW);
    vm.reset();
  }
  EXPECT_EQ(db_->totalChanges, 2);
  EXPECT_EQ(scanRowids().find("600 "), std::string::npos);
}

TEST_F(VmProgramTest, ExplainListsInstructionsAndPlan) {
  auto ki = std::make_shared<KeyInfo>();
  ki->nField = 2;
  // Key fields 1 and 2 sort ascending and descending, which the listing shows as k(2,B,-B): the
  // field count, then one collation per field with a minus sign for descending.
  ki->desc = {0, 1};
  const FuncDef* sum = db_->funcs.find("sum", 1);
  Asm a;
  a.emit(Op::kInit, 0, 3, 0, p4Text("SELECT 1"));
  a.emit(Op::kSorterOpen, 0, 2, 0, p4Key(ki));
  a.emit(Op::kAggStep, 0, 1, 0, p4Func(sum), 1);
  a.emit(Op::kHalt);
  a.prog->ops[1].comment = "sort";
  auto prog = a.done(1, 1, 0, 1);
  // At 1 the steps list the instructions instead of running them, one row each: address, name, p1,
  // p2, p3, p4, p5 and comment. An empty p4 or comment prints as NULL.
  prog->explain = 1;
  std::vector<std::string> rows;
  ASSERT_EQ(run(std::move(prog), &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "0|Init|0|3|0|SELECT 1|0|NULL",
                      "1|SorterOpen|0|2|0|k(2,B,-B)|0|sort",
                      "2|AggStep|0|1|0|sum(1)|1|NULL",
                      "3|Halt|0|0|0|NULL|0|NULL",
                  }));
  Asm b;
  b.emit(Op::kInit, 0, 1);
  b.emit(Op::kHalt);
  auto plan = b.done(0);
  plan->explain = 2;
  // With explain 2 the rows come from this list and not from ops. Each entry gives an id, the id
  // of its parent and a text, and the output has a 0 between parent and text.
  plan->plan = {{2, 0, "SCAN t"}, {5, 2, "USE TEMP B-TREE FOR ORDER BY"}};
  rows.clear();
  ASSERT_EQ(run(std::move(plan), &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows, (std::vector<std::string>{"2|0|0|SCAN t", "5|2|0|USE TEMP B-TREE FOR ORDER BY"}));
}

// Loads v into register reg (a constant instruction of the matching kind).
void emitValue(Asm& a, const Value& v, int reg) {
  P4 p;
  switch (v.type()) {
    case OSTREL_TYPE_INTEGER:
      p.kind = P4::kInt64;
      p.i = v.i();
      a.emit(Op::kInt64, 0, reg, 0, p);
      break;
    case OSTREL_TYPE_FLOAT:
      p.kind = P4::kReal;
      p.r = v.r();
      a.emit(Op::kReal, 0, reg, 0, p);
      break;
    case OSTREL_TYPE_TEXT:
      a.emit(Op::kString8, 0, reg, 0, p4Text(std::string(v.sv())));
      break;
    case OSTREL_TYPE_BLOB:
      // The bytes travel in the text field of the P4. A std::string carries its length, so blobs
      // with zero bytes pass through unharmed.
      a.emit(Op::kBlob, 0, reg, 0, p4Text(std::string(v.sv())));
      break;
    default:
      a.emit(Op::kNull, 0, reg);
      break;
  }
}

// MakeRecord builds small records on a short path of its own: every record must come out
// byte for byte as the record encoder writes it, across the integer size classes, the
// longest text and blob whose type code takes one byte and the first that does not, and
// the widest record the short path takes and the first it leaves to the encoder.
TEST_F(VmProgramTest, MakeRecordMatchesTheRecordEncoder) {
  auto ints = [](std::initializer_list<int64_t> xs) {
    std::vector<Value> v;
    for (int64_t x : xs) v.emplace_back().setInt(x);
    return v;
  };
  auto text = [](int n, bool blob) {
    std::vector<Value> v(1);
    std::string s(size_t(n), 'q');
    if (blob) {
      v[0].setBlob(s.data(), n);
    } else {
      v[0].setText(s.data(), n);
    }
    return v;
  };
  // The integers stand in pairs on both sides of the signed limits of 1, 2, 3, 4, 6 and 8 byte
  // storage, for example 127 and 128, or 0x7fffff and 0x800000. A text of n bytes has the type
  // code 2n + 13, so 57 gives 127, the last that fits one byte, and 58 gives 129.
  std::vector<std::vector<Value>> cases = {ints({0}),
                                           ints({1}),
                                           ints({-1}),
                                           ints({2}),
                                           ints({127}),
                                           ints({128}),
                                           ints({-128}),
                                           ints({-129}),
                                           ints({32767}),
                                           ints({32768}),
                                           ints({-32769}),
                                           ints({0x7fffff}),
                                           ints({0x800000}),
                                           ints({0x7fffffff}),
                                           ints({0x80000000LL}),
                                           ints({-0x80000001LL}),
                                           ints({0x7fffffffffffLL}),
                                           ints({0x800000000000LL}),
                                           ints({INT64_MAX}),
                                           ints({INT64_MIN}),
                                           text(0, false),
                                           text(57, false),
                                           text(58, false),
                                           text(0, true),
                                           text(57, true),
                                           text(58, true),
                                           text(300, false)};
  {
    std::vector<Value> mixed(4);
    mixed[0].setInt(42);
    mixed[1].setText("row 1", 5);
    mixed[2].setDouble(1.5);
    cases.push_back(std::move(mixed));  // the last one stays NULL
  }
  {
    std::vector<Value> floats(2);
    floats[0].setDouble(-0.0);
    floats[1].setDouble(1e300);
    cases.push_back(std::move(floats));
  }
  for (int width : {63, 64}) {
    std::vector<Value> wide(static_cast<size_t>(width));
    // Steps of 1000 mix sizes within one record: 0, then values that fit two bytes up to 32000,
    // then values from 33000 that do not.
    for (int i = 0; i < width; ++i) wide[size_t(i)].setInt(i * 1000);
    cases.push_back(std::move(wide));
  }
  {
    // Fits the header rule but not the short path's buffer: the encoder takes it.
    std::vector<Value> big(3);
    std::string s(57, 'z');
    for (Value& v : big) v.setText(s.data(), 57);
    cases.push_back(std::move(big));
  }
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::vector<Value>& vals = cases[k];
    int n = int(vals.size());
    Asm a;
    a.emit(Op::kInit, 0, 1);
    // The values fill r1 to rn and the record goes to r(n+1), so the program needs n + 1
    // registers.
    for (int i = 0; i < n; ++i) emitValue(a, vals[size_t(i)], 1 + i);
    a.emit(Op::kMakeRecord, 1, n, n + 1);
    a.emit(Op::kResultRow, n + 1, 1);
    a.emit(Op::kHalt);
    Vm vm(db_.get(), a.done(n + 1, 0, 1));
    ASSERT_EQ(vm.step(), OSTREL_RC_ROW) << "case " << k;
    std::string want;
    // The expected bytes are encoded from the same values outside the VM. They are compared before
    // the next step, which may reuse the register that got points to.
    ASSERT_TRUE(encodeRecord(vals.data(), n, want));
    Value* got = vm.column(0);
    ASSERT_TRUE(got && got->type() == OSTREL_TYPE_BLOB) << "case " << k;
    EXPECT_EQ(std::string(got->sv()), want) << "case " << k;
    EXPECT_EQ(vm.step(), OSTREL_RC_DONE);
  }
}

// Integer arithmetic and comparisons take a short path; overflow still turns into a float,
// and a TEXT comparison affinity still compares the numbers' renderings.
TEST_F(VmProgramTest, IntegerFastPathsKeepOverflowAndTextAffinity) {
  auto int64P4 = [](int64_t v) {
    P4 p;
    p.kind = P4::kInt64;
    p.i = v;
    return p;
  };
  Asm a;
  a.emit(Op::kInit, 0, 1);
  a.emit(Op::kInt64, 0, 1, 0, int64P4(INT64_MIN));
  a.emit(Op::kInteger, 1, 2);
  a.emit(Op::kInteger, 10, 3);
  a.emit(Op::kInteger, 9, 4);
  // This is 2^62. Its square, 2^124, is far outside 64 bits and prints as 2.1267647932558654e+37.
  a.emit(Op::kInt64, 0, 5, 0, int64P4(INT64_MAX / 2 + 1));
  a.emit(Op::kSubtract, 2, 1, 6);                                // INT64_MIN - 1: float
  a.emit(Op::kMultiply, 5, 5, 7);                                // overflow: float
  a.emit(Op::kMultiply, 4, 3, 8);                                // 90
  a.emit(Op::kSubtract, 3, 4, 9);                                // 9 - 10
  a.emit(Op::kLt, 4, 10, 3, P4(), kCmpStoreP2);                  // 10 < 9
  // The letter in the low byte selects TEXT affinity. As text '10' sorts before '9', so the result
  // is 1 where the numeric comparison just above gives 0; a shortcut that ignored the letter would
  // fail here.
  a.emit(Op::kLt, 4, 11, 3, P4(), uint16_t(kCmpStoreP2 | 'B'));  // '10' < '9'
  a.emit(Op::kGe, 4, 12, 3, P4(), uint16_t(kCmpStoreP2 | 'C'));  // 10 >= 9
  a.emit(Op::kEq, 3, 13, 3, P4(), uint16_t(kCmpStoreP2 | 'B'));  // '10' = '10'
  a.emit(Op::kResultRow, 6, 8);
  a.emit(Op::kHalt);
  std::vector<std::string> rows;
  ASSERT_EQ(run(a.done(13, 0, 8), &rows), OSTREL_RC_DONE);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "-9.223372036854776e+18|2.1267647932558654e+37|90|-1|0|1|1|1");
}

// Text joined with an integer takes a short path up to a length; the results must be the
// same on both sides of that length, either way round, and for the extreme integers.
TEST_F(VmProgramTest, ConcatOfTextAndIntegers) {
  struct Case {
    std::string text;
    int64_t num;
  };
  // The last two texts differ by one byte, 200 against 201. INT64_MIN gives the longest rendering,
  // 20 characters with its sign.
  std::vector<Case> cases = {{"", 0},
                             {"row ", 7},
                             {"", INT64_MIN},
                             {"n=", INT64_MAX},
                             {std::string(200, 'a'), -12},
                             {std::string(201, 'b'), 34}};
  for (const Case& c : cases) {
    Asm a;
    a.emit(Op::kInit, 0, 1);
    a.emit(Op::kString8, 0, 1, 0, p4Text(c.text));
    P4 p;
    p.kind = P4::kInt64;
    p.i = c.num;
    a.emit(Op::kInt64, 0, 2, 0, p);
    // Concat puts r[p2] in front of r[p1], so swapping the two operands is what turns text ||
    // number into number || text.
    a.emit(Op::kConcat, 2, 1, 3);  // text || number
    a.emit(Op::kConcat, 1, 2, 4);  // number || text
    a.emit(Op::kResultRow, 3, 2);
    a.emit(Op::kHalt);
    std::vector<std::string> rows;
    ASSERT_EQ(run(a.done(4, 0, 2), &rows), OSTREL_RC_DONE);
    ASSERT_EQ(rows.size(), 1u);
    std::string num = std::to_string(c.num);
    EXPECT_EQ(rows[0], c.text + num + "|" + num + c.text);
  }
}

// A finished VM's working state serves the next VM on the connection: the bytes bound to
// the old one are let go when it ends (not later), and the new one starts with no
// bindings and no row.
TEST_F(VmProgramTest, RecycledStateStartsClean) {
  // Static so that the release callback can count without capturing anything. It is set to 0 on
  // entry because its value would otherwise carry over when the test runs twice in one process.
  static int released;
  released = 0;
  auto prog = [] {
    Asm a;
    a.emit(Op::kInit, 0, 1);
    a.emit(Op::kVariable, 1, 1);
    a.emit(Op::kResultRow, 1, 1);
    a.emit(Op::kHalt);
    std::unique_ptr<Program> p = a.done(1, 0, 1);
    p->nVar = 1;
    p->varNames.push_back("");
    return p;
  };
  {
    Vm first(db_.get(), prog());
    char* bytes = static_cast<char*>(ostrel3_malloc(4));
    std::memcpy(bytes, "abc", 4);
    // Binds the buffer together with the function that frees it, so the VM becomes responsible for
    // the bytes. The length 3 leaves out the closing zero byte.
    first.param(1)->setExternal(OSTREL_TYPE_TEXT, bytes, 3, [](void* z) {
      ++released;
      ostrel3_free(z);
    });
    std::vector<std::string> rows;
    ASSERT_EQ(runAll(first, &rows), OSTREL_RC_DONE);
    EXPECT_EQ(rows, std::vector<std::string>{"abc"});
    // Bindings outlast a finished run, so that the statement can be run again. The bytes are due
    // for release when the Vm is destroyed at the end of this block.
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  Vm second(db_.get(), prog());
  // No step has been made yet, so there must be no current row. An unbound parameter then reads as
  // NULL; "abc" here would mean that the old binding leaked into the recycled state.
  EXPECT_EQ(second.column(0), nullptr);
  std::vector<std::string> rows;
  ASSERT_EQ(runAll(second, &rows), OSTREL_RC_DONE);
  EXPECT_EQ(rows, std::vector<std::string>{"NULL"});
}

// Aggregate scan loops (Rewind, a body of only Column and built-in AggStep on one cursor,
// Next) are run by the VM's own loop runner; a Noop in the body sends the same loop through
// the interpreter. Both must agree on records of every shape the tree may hold: short
// records (the column default stands in), bodies that do not fit, damaged headers, rows
// on overflow pages, integer sums that overflow.
class AggLoopTest : public VmProgramTest {
 protected:
  // A new table tree holding recs[i] as rowid i + 1.
  uint32_t makeTree(const std::vector<std::string>& recs) {
    Btree* b = db_->dbs[0].bt.get();
    uint32_t root = 0;
    EXPECT_TRUE(b->beginWrite().isOk());
    EXPECT_TRUE(b->createTree(false, &root).isOk());
    std::unique_ptr<BtCursor> cur;
    EXPECT_TRUE(BtCursor::open(b, root, true, nullptr, &cur).isOk());
    // An empty list leaves an empty tree, which the first case of the comparison relies on. The
    // records go in as raw bytes, so damaged ones are stored just as given.
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_TRUE(cur->insert(int64_t(i) + 1, reinterpret_cast<const uint8_t*>(recs[i].data()),
                              uint32_t(recs[i].size()), true)
                      .isOk());
    }
    cur.reset();
    EXPECT_TRUE(b->commit().isOk());
    return root;
  }

  // count(*), sum(c0), count(c2), total(c2), avg(c1) over the tree, c2 defaulting to 2.5;
  // the rows, or "ERR <code> <message>".
  std::string aggregate(uint32_t root, bool interpreted) {
    const FuncDef* countStar = db_->funcs.find("count", 0);
    const FuncDef* count = db_->funcs.find("count", 1);
    const FuncDef* sum = db_->funcs.find("sum", 1);
    const FuncDef* total = db_->funcs.find("total", 1);
    const FuncDef* avg = db_->funcs.find("avg", 1);
    EXPECT_TRUE(countStar && count && sum && total && avg);
    Asm a;
    int init = a.emit(Op::kInit);
    int body = a.here();
    a.emit(Op::kOpenRead, 0, int(root), 0, p4Int(3));
    int rewind = a.emit(Op::kRewind, 0);
    int loop = a.emit(Op::kColumn, 0, 0, 1);
    a.emit(Op::kAggStep, 0, 0, 0, p4Func(countStar), 0);
    a.emit(Op::kAggStep, 0, 1, 1, p4Func(sum), 1);
    // Column 2 carries a default value in p4, used when a record has too few fields. Column 1 has
    // none, so a missing field there reads as NULL and avg skips it.
    int c2 = a.emit(Op::kColumn, 0, 2, 2);
    a.prog->ops[size_t(c2)].p4.kind = P4::kValue;
    a.prog->ops[size_t(c2)].p4.value = std::make_shared<Value>();
    a.prog->ops[size_t(c2)].p4.value->setDouble(2.5);
    a.emit(Op::kAggStep, 0, 2, 2, p4Func(count), 1);
    a.emit(Op::kAggStep, 0, 2, 3, p4Func(total), 1);
    a.emit(Op::kColumn, 0, 1, 3);
    a.emit(Op::kAggStep, 0, 3, 4, p4Func(avg), 1);
    if (interpreted) a.emit(Op::kNoop);
    a.emit(Op::kNext, 0, loop);
    int fin = a.emit(Op::kAggFinal, 4, 0, 0, p4Func(countStar));
    // An empty tree goes to the AggFinal instructions and still yields a row: both counts 0, total
    // 0.0, and NULL for sum and avg.
    a.patch(rewind, fin);
    a.emit(Op::kAggFinal, 5, 0, 1, p4Func(sum));
    a.emit(Op::kAggFinal, 6, 0, 2, p4Func(count));
    a.emit(Op::kAggFinal, 7, 0, 3, p4Func(total));
    a.emit(Op::kAggFinal, 8, 0, 4, p4Func(avg));
    a.emit(Op::kResultRow, 4, 5);
    a.emit(Op::kHalt);
    int setup = a.emit(Op::kTransaction, 0, 0, 0);
    a.emit(Op::kGoto, 0, body);
    a.patch(init, setup);
    std::vector<std::string> rows;
    Status err;
    int rc = run(a.done(8, 1, 5, 5), &rows, &err);
    // An error replaces the output entirely, so the comparison covers the code and the message
    // that both ways of running the loop must share.
    if (rc != OSTREL_RC_DONE) return "ERR " + std::to_string(rc) + " " + err.message();
    std::string out;
    for (const std::string& r : rows) out += r;
    return out;
  }
};

// An empty list is allowed and gives a record with a header and no fields.
std::string rec(std::vector<Value> vals) {
  std::string r;
  EXPECT_TRUE(encodeRecord(vals.data(), int(vals.size()), r));
  return r;
}
Value vInt(int64_t i) {
  Value v;
  v.setInt(i);
  return v;
}
Value vReal(double d) {
  Value v;
  v.setDouble(d);
  return v;
}
Value vText(const std::string& s) {
  Value v;
  v.setText(s.data(), int(s.size()));
  return v;
}

TEST_F(AggLoopTest, LoopRunnerAgreesWithTheInterpreter) {
  const std::string big(9000, 'x');  // on overflow pages
  std::string full = rec({vInt(7), vReal(1.5), vInt(3)});
  std::string badHeader = full;
  // The first byte of a record is the size of its header. This record is 14 bytes long, so 100
  // points beyond its end.
  badHeader[0] = char(100);                           // header size past the record
  std::string cut = full.substr(0, full.size() - 1);  // the last body does not fit
  // Three reals whose stored bits are a NaN: each reads as NULL, not as the default.
  const std::string nanBits("\x7f\xf8\0\0\0\0\0\0", 8);
  const std::string nans = std::string("\x04\x07\x07\x07", 4) + nanBits + nanBits + nanBits;
  struct Case {
    const char* what;
    std::vector<std::string> recs;
    // Order: count(*), sum(c0), count(c2), total(c2), avg(c1). For the full rows: c0 gives 7 - 2 =
    // 5 with the NULL skipped; c2 has two values, 3 and 0.5, so 3.5; c1 gives (1.5 + 4 + 2) / 3 =
    // 2.5, the text '4' counting as a number. In the overflow case the running sum passes
    // INT64_MAX at the second row, and the -1 after it does not save the result.
    const char* want;  // worked out by hand
  } cases[] = {
      {"empty", {}, "0|NULL|0|0.0|NULL"},
      {"full rows",
       {full, rec({vInt(-2), vText("4"), Value()}), rec({Value(), vInt(2), vReal(0.5)})},
       "3|5|2|3.5|2.5"},
      {"short records take the default of column 2",
       {rec({vInt(1)}), rec({vInt(2), vInt(6)}), full},
       "3|10|3|8.0|3.75"},
      {"an empty record", {rec({})}, "1|NULL|1|2.5|NULL"},
      {"rows on overflow pages among short ones",
       {full, rec({vInt(1), vText(big), vInt(4)}), full, rec({vInt(2), vReal(2.0), vText(big)})},
       "4|17|4|10.0|1.25"},
      {"stored NaNs read as NULL", {full, nans}, "2|7|1|3.0|1.5"},
      {"integer overflow",
       {rec({vInt(INT64_MAX)}), rec({vInt(1)}), rec({vInt(-1)})},
       "ERR 1 integer overflow"},
      {"a damaged header after good rows",
       {full, full, badHeader, full},
       "ERR 11 malformed record in the tree rooted at page "},
      {"a body that does not fit",
       {full, cut},
       "ERR 11 malformed record in the tree rooted at page "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t root = makeTree(c.recs);
    std::string want = c.want;
    // The message ends with the root page of the damaged tree, a number known only once the tree
    // has been made. The integer overflow case starts with "ERR 1 " and is not touched.
    if (want.rfind("ERR 11", 0) == 0) want += std::to_string(root);
    // Both ways are held against the value worked out by hand, not just against each other, so a
    // mistake they share would show too.
    EXPECT_EQ(aggregate(root, false), want);
    EXPECT_EQ(aggregate(root, true), want);
  }
  // Many rows over many leaves, of changing shapes.
  std::vector<std::string> recs;
  // Rows alternate between one-field records, rows with a real and a number stored as text, and
  // full rows whose first value can exceed 32 bits. The loop runner thus meets a new layout every
  // few rows.
  for (int i = 0; i < 3000; ++i) {
    if (i % 11 == 0) {
      recs.push_back(rec({vInt(i)}));
    } else if (i % 5 == 0) {
      recs.push_back(rec({vReal(i * 0.5), vText(std::to_string(i)), Value()}));
    } else {
      recs.push_back(rec({vInt(int64_t(i) * 1000003), vInt(i % 3), vReal(i * 0.25)}));
    }
  }
  uint32_t root = makeTree(recs);
  std::string fast = aggregate(root, false);
  EXPECT_EQ(fast, aggregate(root, true));
  // Two equal error strings would satisfy the comparison above; the row count shows that the loop
  // really ran over 3000 rows.
  EXPECT_EQ(fast.substr(0, 5), "3000|");
}

}  // namespace
}  // namespace ostrel
