// Helpers shared by the storage tests: temporary database files, payload patterns, opening
// and checking a Btree, and a small fault-injecting file-system layer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "storage/btree.h"
#include "util/status.h"

namespace ostrel::testing {

// A fresh directory under $TMPDIR (or /tmp) removed with its files at the end. inRam:
// under /dev/shm when it exists (tests whose durability is simulated need no disk).
class TempDir {
 public:
  explicit TempDir(bool inRam = false) {
    const char* base = std::getenv("TMPDIR");
    std::string root = base && *base ? base : "/tmp";
    if (inRam && ::access("/dev/shm", W_OK) == 0) root = "/dev/shm";
    std::string tmpl = root + "/ostrel_storage_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    char* d = mkdtemp(buf.data());
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Deterministic payload bytes for (key, version) of the given size.
inline std::string payloadFor(int64_t key, uint32_t version, size_t size) {
  std::string s(size, '\0');
  uint64_t x = uint64_t(key) * 0x9E3779B97F4A7C15ull ^ (uint64_t(version) << 17) ^ 0x5bd1e995;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = char(x);
  }
  return s;
}

inline std::unique_ptr<Btree> openBtree(const std::string& path, const char* vfs = nullptr,
                                        int flags = OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE) {
  std::unique_ptr<Btree> bt;
  Status st = Btree::open(vfs ? ostrel3_vfs_find(vfs) : nullptr, path.c_str(), flags, &bt);
  EXPECT_TRUE(st.isOk()) << st.message();
  return bt;
}

// Runs the integrity check over the given roots; returns the messages.
inline std::vector<std::string> integrity(Btree* bt, const std::vector<uint32_t>& roots) {
  std::vector<std::string> errs;
  Status st = bt->integrityCheck(roots, 100, &errs);
  if (!st.isOk()) errs.push_back("integrityCheck failed: " + st.message());
  return errs;
}

inline std::string joinErrors(const std::vector<std::string>& v) {
  std::string s;
  for (auto& e : v) s += e + "\n";
  return s;
}

#define ASSERT_OK(expr)                                          \
  do {                                                           \
    ::ostrel::Status st__ = (expr);                              \
    ASSERT_TRUE(st__.isOk()) << #expr << ": " << st__.message(); \
  } while (0)
#define EXPECT_OK(expr)                                          \
  do {                                                           \
    ::ostrel::Status st__ = (expr);                              \
    EXPECT_TRUE(st__.isOk()) << #expr << ": " << st__.message(); \
  } while (0)

// Reads every row of a table tree forward (or backward) into (rowid, payload) pairs.
inline Status scanTable(Btree* bt, uint32_t root, bool backward,
                        std::vector<std::pair<int64_t, std::string>>* out) {
  std::unique_ptr<BtCursor> c;
  OSTREL_TRY(BtCursor::open(bt, root, false, nullptr, &c));
  bool eof;
  OSTREL_TRY(backward ? c->last(&eof) : c->first(&eof));
  while (!eof) {
    const uint8_t* d;
    uint32_t n;
    OSTREL_TRY(c->payload(&d, &n));
    out->emplace_back(c->rowid(), std::string(reinterpret_cast<const char*>(d), n));
    OSTREL_TRY(backward ? c->prev(&eof) : c->next(&eof));
  }
  return Status::ok();
}

}  // namespace ostrel::testing
