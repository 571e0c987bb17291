// Helpers of the whole-engine tests: what a script reports and what a query returns, each as
// one string to compare with a hand-written value.
#pragma once

#include <string>

#include "ostrel3.h"

namespace ostrel_test {

// Runs sql; returns "" or the error message.
inline std::string execText(ostrel3_conn* db, const std::string& sql) {
  char* err = nullptr;
  int rc = ostrel3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = rc == OSTREL_RC_OK ? "" : (err ? err : "error");
  ostrel3_free(err);
  return msg;
}

// The rows of a query, columns joined by '|', rows by ','; NULL as nullText; an error as
// "E:msg".
inline std::string rowsText(ostrel3_conn* db, const std::string& sql, const char* nullText) {
  ostrel3_statement* st = nullptr;
  if (ostrel3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != OSTREL_RC_OK) {
    return "E:" + std::string(ostrel3_errmsg(db));
  }
  std::string out;
  int rc;
  while ((rc = ostrel3_step(st)) == OSTREL_RC_ROW) {
    if (!out.empty()) out += ",";
    for (int i = 0; i < ostrel3_column_count(st); ++i) {
      if (i) out += "|";
      const unsigned char* z = ostrel3_column_text(st, i);
      out += z ? reinterpret_cast<const char*>(z) : nullText;
    }
  }
  if (rc != OSTREL_RC_DONE) out = "E:" + std::string(ostrel3_errmsg(db));
  ostrel3_finalize(st);
  return out;
}

}  // namespace ostrel_test
