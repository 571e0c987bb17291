// The Column instruction decodes rows itself (reading each header once and reusing the
// offsets of the previous row when the next one has the same header bytes). These tests
// hold its outcome to that of RecordReader on every column of well-formed records, of
// records cut short and of records with damaged headers: the same values, the same
// "malformed record" failures, the same column defaults past the end of a record.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/connection.h"
#include "sql/ast.h"
#include "storage/record.h"
#include "vm/program.h"
#include "vm/vm.h"

namespace ostrel {

// The VM opens the temp database through the C-interface layer, which this test does not
// link; no program here needs it.
Status ensureTempDb(ostrel3_conn*) {
  return Status(OSTREL_RC_ERROR, "no temp database here");
}

namespace {

// Column col of the record bound to parameter 1, read through a pseudo cursor; the column's
// default is the text 'dflt'.
std::unique_ptr<Program> columnProgram(int col, int nCols) {
  auto prog = std::make_unique<Program>();
  auto add = [&](Op op, int p1, int p2, int p3) {
    Instr in;
    in.op = op;
    in.p1 = p1;
    in.p2 = p2;
    in.p3 = p3;
    prog->ops.push_back(std::move(in));
    return &prog->ops.back();
  };
  add(Op::kInit, 0, 1, 0);
  add(Op::kVariable, 1, 1, 0);
  add(Op::kOpenPseudo, 0, 1, nCols);
  Instr* c = add(Op::kColumn, 0, col, 2);
  c->p4.kind = P4::kValue;
  c->p4.value = std::make_shared<Value>();
  c->p4.value->setText("dflt", 4);
  add(Op::kResultRow, 2, 1, 0);
  add(Op::kHalt, 0, 0, 0);
  prog->nMem = 2;
  prog->nCursor = 1;
  prog->nVar = 1;
  prog->columnNames = {"v"};
  return prog;
}

// What RecordReader makes of column col: "ERR" for a malformed record, else the value as
// type:text ("dflt" stands for a column past the end).
std::string expected(const std::string& rec, int col) {
  RecordReader rr;
  if (!rr.init(reinterpret_cast<const uint8_t*>(rec.data()), uint32_t(rec.size()))) {
    return "ERR";
  }
  if (col >= rr.columnCount()) return "3:dflt";
  Value v;
  if (!rr.column(col, v)) return "ERR";
  if (v.isNull()) return "5:";
  const char* z = v.asText();
  return std::to_string(v.type()) + ":" + std::string(z ? z : "", size_t(v.n()));
}

class VmRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<ostrel3_conn>();
    db_->dbs.resize(2);
    db_->dbs[0].name = "main";
    db_->dbs[1].name = "temp";
  }

  // What the VM makes of column col of rec, in the form of expected(); vms[col] keep their
  // cursors (and decoders) from one record to the next, as a statement run again does.
  std::string actual(const std::string& rec, int col) {
    while (vms_.size() <= size_t(col)) {
      vms_.push_back(std::make_unique<Vm>(db_.get(), columnProgram(int(vms_.size()), 8)));
    }
    Vm& vm = *vms_[size_t(col)];
    vm.reset();
    vm.param(1)->setBlob(rec.data(), int(rec.size()));
    int rc = vm.step();
    std::string out;
    if (rc == OSTREL_RC_ROW) {
      Value* v = vm.column(0);
      if (v->isNull()) {
        out = "5:";
      } else {
        int type = v->type();
        const char* z = v->asText();
        out = std::to_string(type) + ":" + std::string(z ? z : "", size_t(v->n()));
      }
      vm.reset();
    } else {
      EXPECT_EQ(rc, OSTREL_RC_CORRUPT) << vm.error().message();
      EXPECT_EQ(vm.error().message(), "malformed record in a temporary structure");
      out = "ERR";
    }
    return out;
  }

  void checkAllColumns(const std::string& rec, const std::string& what) {
    for (int col = 0; col < 10; ++col) {
      EXPECT_EQ(actual(rec, col), expected(rec, col)) << what << ", column " << col;
    }
  }

  std::unique_ptr<ostrel3_conn> db_;
  std::vector<std::unique_ptr<Vm>> vms_;
};

std::string record(const std::vector<Value>& vals) {
  std::string rec;
  EXPECT_TRUE(encodeRecord(vals.data(), int(vals.size()), rec));
  return rec;
}

std::vector<Value> sampleRow(int k) {
  std::vector<Value> v(4);
  v[0].setInt(int64_t(k) * 1000003 - 500000);
  std::string s(size_t(k % 7), char('a' + k % 26));
  v[1].setText(s.data(), int(s.size()));
  v[2].setDouble(k * 0.25);
  if (k % 3) v[3].setInt(k % 2);
  return v;
}

TEST_F(VmRowsTest, WellFormedRecordsOfEveryIntegerWidth) {
  const int64_t ints[] = {
      0,        1,        -1,         127,           -128,      300,          -32768,
      8388607,  -8388608, 2147483647, -2147483648LL, 1LL << 40, -(1LL << 47), INT64_MAX,
      INT64_MIN};
  for (int64_t x : ints) {
    std::vector<Value> v(3);
    v[0].setInt(x);
    v[1].setBlob("\x01\x02", 2);
    v[2].setInt(-(x / 3));  // x / 3 first: -INT64_MIN does not exist
    checkAllColumns(record(v), "integer " + std::to_string(x));
  }
}

TEST_F(VmRowsTest, RecordsSharingHeadersButNotBodies) {
  // The same header bytes over and over (reuse of the offsets), then a record with that
  // header whose body is cut short: its late columns must read as malformed.
  std::vector<Value> v(3);
  v[0].setInt(1000);
  v[1].setText("twenty bytes of text", 20);
  v[2].setDouble(2.5);
  std::string full = record(v);
  v[0].setInt(2000);
  v[1].setText("other twenty bytes!!", 20);
  std::string same = record(v);
  ASSERT_EQ(full.substr(0, 4), same.substr(0, 4));
  checkAllColumns(full, "first");
  checkAllColumns(same, "same header");
  checkAllColumns(same.substr(0, same.size() - 3), "same header, body cut");
  checkAllColumns(full, "first again");
  checkAllColumns(std::string(full.data(), 4), "header only");
}

TEST_F(VmRowsTest, DamagedRecordsDecodeAsTheRecordReaderDoes) {
  std::mt19937 rng(12345);
  for (int k = 0; k < 400; ++k) {
    std::string rec = record(sampleRow(k));
    std::string what = "record " + std::to_string(k);
    switch (k % 5) {
      case 0:  // cut short anywhere, the header included
        rec.resize(rng() % (rec.size() + 1));
        what += " cut";
        break;
      case 1:  // a header byte replaced (sizes, type codes, long varints)
        rec[rng() % std::min<size_t>(rec.size(), 6)] = char(rng() % 256);
        what += " header byte";
        break;
      case 2:  // a type code replaced by an unused one or a huge text
        rec[1 + rng() % 4] = char(k % 2 ? 10 + rng() % 2 : 0xff);
        what += " type code";
        break;
      case 3:  // the header claims more bytes than the record has
        rec[0] = char(rec.size() + 1 + rng() % 20);
        what += " header size";
        break;
      default:  // unchanged
        break;
    }
    checkAllColumns(rec, what);
  }
}

TEST_F(VmRowsTest, LastTypeCodeRunningPastTheHeader) {
  // Header of 3 bytes: its size, one complete code, and a code whose continuation bit
  // promises a byte the header does not have.
  std::string rec("\x03\x01\x81\x05\x06", 5);
  checkAllColumns(rec, "cut-off code");
  // The same code complete inside a 4-byte header: a text of (0x81 0x05 = 133 - 13) / 2.
  std::string ok("\x04\x01\x81\x05", 4);
  ok += std::string(1, '\x07') + std::string(60, 'x');
  checkAllColumns(ok, "long code");
}

}  // namespace
}  // namespace ostrel
