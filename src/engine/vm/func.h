// func.h: SQL functions (built-in and user-defined), the call context handed to them, and
// each connection's function registry.
//
// Built-in functions are written against the same C-level signatures as user functions
// (ostrel3_context, ostrel3_value), so the VM calls every function the same way:
//   scalar:    callScalar(def, args, n, out, db, coll) runs xFunc once;
//   aggregate: for each row aggStep(def, acc, args, n, ...), then aggFinal(def, acc, out...).
// A function reports failure through ostrel3_result_error* on its context; the call returns
// that as a Status (code OSTREL_RC_ERROR unless the function set another, message as set).
//
// Threads: a registry belongs to one connection; the built-in table is immutable and shared.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel3.h"
#include "storage/record.h"
#include "util/status.h"
#include "util/value.h"

namespace ostrel {

// The value of a compensated (Neumaier) float sum: the running sum plus its compensation,
// or the running sum alone once it overflowed to an infinity (infinity minus infinity in the
// compensation would make it NaN, that is NULL). Shared by sum/total/avg and their fast path.
inline double compensatedSum(double sum, double comp) {
  return std::isinf(sum) ? sum : sum + comp;
}

enum FuncFlags : int {
  kFuncDeterministic = 0x01,
  kFuncNeedsCollation = 0x02,  // compares its arguments (min, max, instr...): gets a collation
  kFuncLike = 0x04,            // like(): case-insensitive pattern
  kFuncCountStar = 0x08,       // count() with no arguments
  kFuncBuiltin = 0x10,
  kFuncMinMaxAgg = 0x20,  // aggregate min()/max(): the row where it takes its value
                          // supplies the bare columns of the result
};

struct FuncDef {
  std::string name;  // as registered; lookup ignores ASCII case
  int nArg = 0;      // -1: any number
  int flags = 0;
  void* userData = nullptr;
  void (*xFunc)(ostrel3_context*, int, ostrel3_value**) = nullptr;
  void (*xStep)(ostrel3_context*, int, ostrel3_value**) = nullptr;
  void (*xFinal)(ostrel3_context*) = nullptr;
  // Fewest arguments a function with nArg -1 accepts (coalesce 2, scalar max/min 2): the
  // resolver reports fewer as "wrong number of arguments to function NAME()".
  int minArg = 0;
  bool isAggregate() const { return xStep != nullptr; }
};

// The state of one aggregate for one group: the block ostrel3_aggregate_context hands out.
struct AggAccumulator {
  void* block = nullptr;  // ostrel3_malloc'd, zeroed; freed by aggFinal / reset
  int size = 0;
  // Set by a built-in whose state owns memory of its own: reset calls it on the block
  // before freeing the block, so a group abandoned halfway (an error, an interrupt) leaks
  // nothing.
  void (*cleanup)(void* block) = nullptr;
  // Aggregate min()/max() (kFuncMinMaxAgg): aggStep sets it true when this step's row
  // became the group's value, false otherwise; the VM takes the bare columns from that row.
  bool changed = false;
  void reset();
  AggAccumulator() = default;
  // Movable, not copyable: the block has one owner.
  AggAccumulator(const AggAccumulator&) = delete;
  AggAccumulator& operator=(const AggAccumulator&) = delete;
  AggAccumulator(AggAccumulator&& o) noexcept
      : block(o.block), size(o.size), cleanup(o.cleanup), changed(o.changed) {
    o.block = nullptr;
    o.size = 0;
    o.cleanup = nullptr;
  }
  AggAccumulator& operator=(AggAccumulator&& o) noexcept {
    if (this != &o) {
      reset();
      block = o.block;
      size = o.size;
      cleanup = o.cleanup;
      changed = o.changed;
      o.block = nullptr;
      o.size = 0;
      o.cleanup = nullptr;
    }
    return *this;
  }
  ~AggAccumulator() { reset(); }
};

// Looks functions up by name and argument count for one connection.
class FunctionRegistry {
 public:
  FunctionRegistry();  // starts with the built-ins
  // The function for (name, nArg): an exact nArg match first, then one taking any number.
  const FuncDef* find(std::string_view name, int nArg) const;
  // True when some function of that name exists (for "wrong number of arguments").
  bool exists(std::string_view name) const;
  // Adds or replaces (same name and nArg); a def with no callbacks removes it.
  Status add(const FuncDef& def);

 private:
  std::vector<std::unique_ptr<FuncDef>> user_;
};

// The table of built-in functions (scalar and aggregate).
const std::vector<FuncDef>& builtinFunctions();

// Calls a scalar function. out receives the result (NULL when the function set none).
Status callScalar(const FuncDef* def, Value** args, int nArg, Value* out, ostrel3_conn* db,
                  const Collation* coll);
// One step of an aggregate for the current group.
Status aggStep(const FuncDef* def, AggAccumulator* acc, Value** args, int nArg, ostrel3_conn* db,
               const Collation* coll);
// Finishes the group: out receives the result; the accumulator is reset for the next group.
Status aggFinal(const FuncDef* def, AggAccumulator* acc, Value* out, ostrel3_conn* db);

}  // namespace ostrel

// The call context of a function: where its result goes, its aggregate state, its errors.
struct ostrel3_context {
  const ostrel::FuncDef* func = nullptr;
  ostrel::Value* out = nullptr;
  ostrel3_conn* db = nullptr;
  ostrel::AggAccumulator* acc = nullptr;  // aggregates only
  const ostrel::Collation* coll = nullptr;
  int errCode = OSTREL_RC_OK;  // set by ostrel3_result_error*
  std::string errMsg;
};
