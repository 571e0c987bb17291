// vmvalue.h: the value operations of the VM's arithmetic, logic, comparison and cast
// instructions, kept apart from the interpreter loop so that they can be tested as tables.
//
// All of them work on registers in place or write a result register; none allocates unless
// a text result has to be built (Concat, Cast to TEXT/BLOB), and then into the result
// register's own reusable buffer. Nothing throws. Functions returning bool return false on
// allocation failure (the caller reports OSTREL_RC_NOMEM).
#pragma once

#include <cstdint>
#include <string>

#include "storage/record.h"
#include "util/value.h"

namespace ostrel {

// Truth value of v: 1 true (a non-zero number, or text/blob whose numeric prefix is
// non-zero), 0 false, -1 NULL.
int valueTruth(const Value& v);

// Compares a with b as SQL comparison does: the affinity letter aff (0 for none) is applied
// to both operands first (a numeric affinity turns text that reads wholly as a number into
// that number; TEXT renders numbers as text; BLOB or 0 changes nothing), then the value
// order of record.h decides with collation coll (null: BINARY) for two texts. The operands
// themselves are not modified. NULL handling is the caller's.
int compareWithAffinity(const Value& a, const Value& b, char aff, const Collation* coll);

enum class ArithOp : uint8_t { kAdd, kSubtract, kMultiply, kDivide, kRemainder };

// out = lhs op rhs. NULL in gives NULL; text and blobs take the value of their numeric
// prefix; two integers give an integer unless the result overflows (then a float); Divide
// of two integers is integer division; division or remainder by zero gives NULL. out may
// be one of the operands.
void arithmetic(ArithOp op, const Value& lhs, const Value& rhs, Value* out);

// out = a || b: NULL when either is NULL, else the text of a followed by the text of b
// (numbers by their text form). scratch is a reusable buffer. out may be a or b.
bool concatValues(Value& a, Value& b, std::string& scratch, Value* out);

// Bit operations and shifts over the integer values of the operands (NULL gives NULL).
enum class BitOp : uint8_t { kAnd, kOr, kShiftLeft, kShiftRight };
void bitOperation(BitOp op, const Value& lhs, const Value& rhs, Value* out);

// The integer a value stands for in bit operations and AddImm: numbers truncated, text by
// its numeric prefix, NULL 0.
int64_t integerValue(const Value& v);

// v = -v (NULL stays NULL; the smallest integer becomes a float).
void negateValue(Value& v);

// CAST(v AS type) for the affinity letter aff ('A' BLOB, 'B' TEXT, 'C' NUMERIC,
// 'D' INTEGER, 'E' REAL). NULL stays NULL.
bool castValue(Value& v, char aff, std::string& scratch);

// Makes v an integer when it holds one exactly (an integer, a float without fraction in
// range, or text that reads wholly as such a number). Returns false (v unchanged) when it
// cannot.
bool mustBeInt(Value& v);
// The same test without changing v: *out receives the integer.
bool valueAsExactInt(const Value& v, int64_t* out);

}  // namespace ostrel
