// vm.h: the register machine that runs a Program for one prepared statement.
//
// A Vm owns its program, registers, cursors, sorters and ephemeral tables, and the
// parameter values bound to it. step() runs until the program produces a row (ROW), ends
// (DONE) or fails (an error code; the message is in error()). Transactions: the program's
// Transaction instructions begin what it needs on the connection's Btrees; when the program
// halts the VM ends the statement: on success it releases the statement savepoint and, when
// the connection is in autocommit mode and no other statement is active on it, commits; on
// failure it undoes the statement (or the transaction, as the error demands: see
// api/connection.h) before returning the error.
//
// EXPLAIN programs (Program::explain 1) are not run: each step returns the next instruction
// as a row of 8 columns (addr, opcode, p1, p2, p3, p4, p5, comment). EXPLAIN QUERY PLAN
// programs (2) return Program::plan as rows of 4 columns (id, parent, notused, detail).
//
// Connection state the VM maintains: db->activeStatements counts statements between their
// first step and their end (Halt, failure or reset); db->writingStatements those of them
// that opened a write; db->changes / totalChanges are set when a statement that counts
// changes (Insert/Delete with kInsertCount, Clear with p3) ends without undoing them;
// db->lastInsertRowid at each Insert with kInsertLastRowid; db->autocommit and
// db->savepoints by AutoCommit, Savepoint and by rollbacks the errors demand. Tracing and
// clearing a stale interrupt are the caller's (the C interface's) business.
//
// Threads: one thread at a time. Interrupt: every loop-closing instruction (Next, Prev,
// SorterNext, VNext, Goto backwards) and every step checks db->interrupted; the statement
// then fails with OSTREL_RC_INTERRUPT, "interrupted".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "util/status.h"
#include "util/value.h"
#include "vm/program.h"

namespace ostrel {

struct VmCursor;  // defined in vm.cpp

struct VmCounters {
  int fullscanSteps = 0;  // Next/Prev on table and index cursors
  int sorts = 0;          // SorterSort executions
  int autoindex = 0;      // rows inserted into automatic indexes
  int vmSteps = 0;        // instructions executed
};

class Vm {
 public:
  // The interpreter's working state (registers, cursors, buffers). A connection keeps a
  // few of them from finished statements, so that the next statement starts without
  // allocating them anew (ostrel3_conn::spareVms).
  struct Impl;
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };

  Vm(ostrel3_conn* db, std::unique_ptr<Program> prog);
  ~Vm();

  // OSTREL_RC_ROW, OSTREL_RC_DONE, or a failure code (error() has the message; the
  // statement has been ended as described above). A step after DONE or a failure resets
  // the statement and runs it again from the start.
  int step();
  // Stops a running statement (ending its part of the transaction as a failure would, but
  // reporting nothing) and rewinds it; bindings are kept.
  void reset();

  const Program& program() const { return *prog_; }
  // Replaces the program (after a schema change); bindings are kept. Only between runs.
  void replaceProgram(std::unique_ptr<Program> prog);

  // Result row (valid after ROW).
  int columnCount() const;
  Value* column(int i) {  // null when out of range
    return resultRow_ && unsigned(i) < unsigned(nResult_) ? resultRow_ + i : nullptr;
  }

  // Parameters 1..nVar.
  int paramCount() const;
  Value* param(int i);  // null when out of range; assign to bind
  void clearParams();

  const Status& error() const { return error_; }
  bool running() const { return running_; }
  // Ends a run under way at its next step with st (the transaction it read in was rolled
  // back under it).
  void abortRun(const Status& st) {
    if (running_ && !halted_) pendingAbort_ = st;
  }
  bool halted() const { return halted_; }
  VmCounters& counters() { return counters_; }
  bool isExplain() const { return prog_->explain != 0; }

 private:
  Value* resultRow_ = nullptr;  // the current result row (set by the interpreter)
  int nResult_ = 0;
  std::unique_ptr<Impl, ImplDeleter> impl_;
  std::unique_ptr<Program> prog_;
  ostrel3_conn* db_;
  Status error_;
  Status pendingAbort_;  // set by abortRun: the failure the next step reports
  bool running_ = false;
  bool halted_ = false;
  VmCounters counters_;
};

}  // namespace ostrel
