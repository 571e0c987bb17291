// runner.cpp: ostrel_sqltest, the runner of the data-driven SQL test files (tests/sql/*.test).
//
// Usage: ostrel_sqltest FILE.test [FILE.test ...]
//
// Each file runs on a fresh database file in a fresh temporary directory, through the C
// interface only. Records are separated by blank lines; a line starting with '#' outside a
// record is a comment. Record kinds:
//
//   statement ok              every statement of the SQL lines must succeed
//   statement error MESSAGE   the SQL must fail with ostrel3_errmsg == MESSAGE
//   query [sort]              SQL lines, then "----", then the expected rows (columns
//                             joined by '|', NULL as NULL, blobs as x'hex'); "sort" compares
//                             after sorting the lines
//   query error MESSAGE       like statement error, for one query
//   reopen                    closes the connection and opens the same file again
//
// A trailing '*' in an expected error text means "starts with". After the last record the
// database must pass "PRAGMA integrity_check" with the single row "ok". Every failing record
// is reported with its file and line, the SQL, the expected and the actual output; the exit
// status is 0 only when every record passed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel3.h"

namespace {

struct Record {
  enum Kind { kStatementOk, kStatementError, kQuery, kQueryError, kReopen } kind;
  int line = 0;  // line of the record's first line
  std::string sql;
  std::string expectedError;          // for the error kinds
  bool sortRows = false;              // query sort
  std::vector<std::string> expected;  // query rows
};

// The outcome of running some SQL: the rows produced, or the first failure.
struct RunResult {
  bool failed = false;
  int code = OSTREL_RC_OK;
  std::string error;
  std::vector<std::string> rows;
};

std::string trimRight(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) n--;
  return s.substr(0, n);
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Parses the file into records. Returns false (with a message) on a malformed file.
bool parseFile(const std::string& path, std::vector<Record>* out, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot open " + path;
    return false;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(trimRight(l));
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& head = lines[i];
    if (head.empty() || head[0] == '#') {
      i++;
      continue;
    }
    Record r;
    r.line = int(i + 1);
    if (head == "statement ok") {
      r.kind = Record::kStatementOk;
    } else if (startsWith(head, "statement error ")) {
      r.kind = Record::kStatementError;
      r.expectedError = head.substr(16);
    } else if (head == "query" || head == "query sort") {
      r.kind = Record::kQuery;
      r.sortRows = head == "query sort";
    } else if (startsWith(head, "query error ")) {
      r.kind = Record::kQueryError;
      r.expectedError = head.substr(12);
    } else if (head == "reopen") {
      r.kind = Record::kReopen;
      out->push_back(std::move(r));
      i++;
      continue;
    } else {
      *err = path + ":" + std::to_string(i + 1) + ": unknown record \"" + head + "\"";
      return false;
    }
    i++;
    bool sawSeparator = false;
    for (; i < lines.size() && !lines[i].empty(); i++) {
      if (r.kind == Record::kQuery && !sawSeparator && lines[i] == "----") {
        sawSeparator = true;
        continue;
      }
      if (sawSeparator) {
        r.expected.push_back(lines[i]);
      } else {
        if (!r.sql.empty()) r.sql += '\n';
        r.sql += lines[i];
      }
    }
    if (r.sql.empty()) {
      *err = path + ":" + std::to_string(r.line) + ": record without SQL";
      return false;
    }
    if (r.kind == Record::kQuery && !sawSeparator) {
      *err = path + ":" + std::to_string(r.line) + ": query without \"----\"";
      return false;
    }
    out->push_back(std::move(r));
  }
  return true;
}

std::string renderValue(ostrel3_statement* st, int i) {
  switch (ostrel3_column_type(st, i)) {
    case OSTREL_TYPE_NULL:
      return "NULL";
    case OSTREL_TYPE_BLOB: {
      const unsigned char* p = static_cast<const unsigned char*>(ostrel3_column_blob(st, i));
      int n = ostrel3_column_bytes(st, i);
      static const char kHex[] = "0123456789abcdef";
      std::string s = "x'";
      for (int k = 0; k < n; k++) {
        s += kHex[p[k] >> 4];
        s += kHex[p[k] & 15];
      }
      return s + "'";
    }
    default: {
      const unsigned char* t = ostrel3_column_text(st, i);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
    }
  }
}

// Runs every statement of sql in order, collecting result rows; stops at the first failure.
RunResult runSql(ostrel3_conn* db, const std::string& sql) {
  RunResult res;
  const char* z = sql.c_str();
  while (*z) {
    ostrel3_statement* st = nullptr;
    const char* tail = nullptr;
    int rc = ostrel3_prepare_v2(db, z, -1, &st, &tail);
    if (rc != OSTREL_RC_OK) {
      res.failed = true;
      res.code = rc;
      res.error = ostrel3_errmsg(db);
      ostrel3_finalize(st);
      return res;
    }
    if (st == nullptr) break;  // only blanks and comments remain
    int nCol = ostrel3_column_count(st);
    while ((rc = ostrel3_step(st)) == OSTREL_RC_ROW) {
      std::string row;
      for (int i = 0; i < nCol; i++) {
        if (i > 0) row += '|';
        row += renderValue(st, i);
      }
      res.rows.push_back(std::move(row));
    }
    if (rc != OSTREL_RC_DONE) {
      res.failed = true;
      res.code = rc;
      res.error = ostrel3_errmsg(db);
      ostrel3_finalize(st);
      return res;
    }
    ostrel3_finalize(st);
    if (tail == nullptr || tail == z) break;
    z = tail;
  }
  return res;
}

bool errorMatches(const std::string& expected, const std::string& actual) {
  if (!expected.empty() && expected.back() == '*') {
    return actual.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
  }
  return expected == actual;
}

std::string joinLines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += "    " + l + "\n";
  return s.empty() ? "    (no rows)\n" : s;
}

class FileRun {
 public:
  FileRun(std::string path, std::string dbPath)
      : path_(std::move(path)), dbPath_(std::move(dbPath)) {}
  ~FileRun() { ostrel3_close(db_); }

  bool open() {
    int rc = ostrel3_open(dbPath_.c_str(), &db_);
    if (rc != OSTREL_RC_OK) {
      std::cerr << path_ << ": cannot open " << dbPath_ << ": "
                << (db_ ? ostrel3_errmsg(db_) : "out of memory") << "\n";
      ostrel3_close(db_);
      db_ = nullptr;
      return false;
    }
    return true;
  }

  // Runs one record; returns true when it passed.
  bool run(const Record& r) {
    switch (r.kind) {
      case Record::kReopen:
        ostrel3_close(db_);
        db_ = nullptr;
        if (!open()) return fail(r, "reopen", "", "could not open the database again");
        return true;
      case Record::kStatementOk: {
        RunResult res = runSql(db_, r.sql);
        if (res.failed)
          return fail(r, "statement ok", "    (success)\n", "    error: " + res.error + "\n");
        return true;
      }
      case Record::kStatementError:
      case Record::kQueryError: {
        RunResult res = runSql(db_, r.sql);
        if (!res.failed) {
          return fail(r, r.kind == Record::kQueryError ? "query error" : "statement error",
                      "    error: " + r.expectedError + "\n",
                      "    (success)\n" + joinLines(res.rows));
        }
        if (!errorMatches(r.expectedError, res.error)) {
          return fail(r, "statement error", "    error: " + r.expectedError + "\n",
                      "    error: " + res.error + "\n");
        }
        return true;
      }
      case Record::kQuery: {
        RunResult res = runSql(db_, r.sql);
        if (res.failed)
          return fail(r, "query", joinLines(r.expected), "    error: " + res.error + "\n");
        std::vector<std::string> want = r.expected, got = res.rows;
        if (r.sortRows) {
          std::sort(want.begin(), want.end());
          std::sort(got.begin(), got.end());
        }
        // Expected lines were trimmed on the right; compare rows the same way.
        for (std::string& g : got) g = trimRight(g);
        if (want != got)
          return fail(r, r.sortRows ? "query sort" : "query", joinLines(want), joinLines(got));
        return true;
      }
    }
    return false;
  }

  bool integrityOk() {
    if (db_ == nullptr) return false;
    RunResult res = runSql(db_, "PRAGMA integrity_check;");
    if (!res.failed && res.rows.size() == 1 && res.rows[0] == "ok") return true;
    std::cerr << path_ << ": integrity check at the end failed:\n"
              << (res.failed ? "    error: " + res.error + "\n" : joinLines(res.rows));
    return false;
  }

 private:
  bool fail(const Record& r, const char* what, const std::string& expected,
            const std::string& actual) {
    std::cerr << path_ << ":" << r.line << ": " << what << " failed\n"
              << "  sql:\n";
    std::istringstream in(r.sql);
    for (std::string l; std::getline(in, l);) std::cerr << "    " << l << "\n";
    std::cerr << "  expected:\n" << expected << "  actual:\n" << actual;
    return false;
  }

  std::string path_;
  std::string dbPath_;
  ostrel3_conn* db_ = nullptr;
};

// Runs one file in its own temporary directory; returns the number of failures.
int runFile(const std::string& path) {
  std::vector<Record> records;
  std::string err;
  if (!parseFile(path, &records, &err)) {
    std::cerr << err << "\n";
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrel_sqltest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::cerr << path << ": cannot create a temporary directory\n";
    return 1;
  }
  std::string dir(buf.data());
  int failures = 0;
  {
    FileRun run(path, dir + "/test.db");
    if (!run.open()) {
      failures++;
    } else {
      for (const Record& r : records) {
        if (!run.run(r)) failures++;
      }
      if (!run.integrityOk()) failures++;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::cout << path << ": " << records.size() << " records, " << failures << " failed\n";
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ostrel_sqltest FILE.test...\n";
    return 2;
  }
  int failures = 0;
  for (int i = 1; i < argc; i++) failures += runFile(argv[i]);
  return failures == 0 ? 0 : 1;
}
