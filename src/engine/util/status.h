// status.h: the engine's one error value. Every layer reports failure as a Status: an
// OSTREL_RC_* code (primary in the low 8 bits, extended detail above) and a message for
// people ("page 917: checksum mismatch", "no such table: t"). A default Status is OK.
// No exception crosses a layer boundary; allocation failure becomes OSTREL_RC_NOMEM.
#pragma once

#include <string>
#include <utility>

#include "ostrel3.h"

namespace ostrel {

class Status {
 public:
  Status() = default;
  Status(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  explicit Status(int code) : code_(code) {}

  static Status ok() { return Status(); }

  bool isOk() const { return code_ == OSTREL_RC_OK; }
  explicit operator bool() const { return code_ != OSTREL_RC_OK; }  // true on failure
  int code() const { return code_; }
  int primary() const { return code_ & 0xff; }
  const std::string& message() const { return msg_; }

 private:
  int code_ = OSTREL_RC_OK;
  std::string msg_;
};

// Returns from the enclosing function when expr yields a failed Status.
#define OSTREL_TRY(expr)              \
  do {                                \
    ::ostrel::Status st_ = (expr);    \
    if (!st_.isOk()) return st_;      \
  } while (0)

}  // namespace ostrel
