// Unit tests of the row renderer, through a memory stream: the exact bytes of each mode, for
// rows small and large. Rows, cells and padding of many kilobytes cross the renderer's row
// buffer, so that the order and completeness of what reaches the stream is checked too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render.h"

// The renderer needs only these from the rest of the shell and the engine. The blob of every
// column is kBlob.
static const unsigned char kBlob[] = {0x00, 0x7f, 0xab};
int strlen30(const char* z) {
  return 0x3fffffff & (int)strlen(z);
}
extern "C" const void* ostrel3_column_blob(ostrel3_statement*, int) {
  return kBlob;
}
extern "C" int ostrel3_column_bytes(ostrel3_statement*, int) {
  return (int)sizeof(kBlob);
}

namespace {

// A ShellContext writing to a memory stream, with the defaults of a fresh run.
class Renderer {
 public:
  explicit Renderer(int mode) : f_(open_memstream(&buf_, &len_)) {
    memset(&p_, 0, sizeof(p_));
    p_.outStream = f_;
    p_.outputMode = mode;
    memcpy(p_.fieldSeparator, "|", 2);
  }
  ~Renderer() {
    if (f_) fclose(f_);
    free(buf_);
  }
  ShellContext& ctx() { return p_; }
  FILE* stream() { return f_; }
  // Rows handed over with their lengths measured (as the statement runner does), and all rows
  // of a statement gathered in one batch.
  void setMeasured(bool on) { measured_ = on; }
  void setBatched(bool on) { batched_ = on; }
  std::string text() {
    fflush(f_);
    return std::string(buf_, len_);
  }

  // Renders the rows of one statement; an empty row list renders the header call only.
  std::string statement(std::vector<const char*> names, std::vector<std::vector<const char*>> rows,
                        std::vector<int> types = {}) {
    p_.rowCount = 0;
    std::vector<char*> azCol;
    for (const char* n : names) azCol.push_back(const_cast<char*>(n));
    const bool batched = batched_ && render_batch_begin(f_);
    if (rows.empty()) shell_callback(&p_, (int)names.size(), nullptr, azCol.data(), nullptr);
    // The modes that write values by their length get them unterminated, followed by other
    // bytes, as the statement runner hands over texts in place.
    const bool unterminated =
        measured_ && (p_.outputMode == MODE_List || p_.outputMode == MODE_Semi ||
                      p_.outputMode == MODE_Column || p_.outputMode == MODE_Explain);
    for (auto& row : rows) {
      std::vector<char*> azArg;
      std::vector<size_t> anLen;
      std::vector<std::string> copies;
      copies.reserve(row.size());
      for (const char* v : row) {
        if (v && unterminated) {
          copies.push_back(std::string(v) + "ZZZZ");
          azArg.push_back(copies.back().data());
        } else {
          azArg.push_back(const_cast<char*>(v));
        }
        anLen.push_back(v ? strlen(v) : 0);
      }
      int* aiType = types.empty() ? nullptr : types.data();
      if (measured_) {
        shell_render_row(&p_, (int)names.size(), azArg.data(), anLen.data(), azCol.data(), aiType);
      } else {
        shell_callback(&p_, (int)names.size(), azArg.data(), azCol.data(), aiType);
      }
    }
    if (batched) render_batch_end();
    fflush(f_);
    std::string out(buf_, len_);
    rewind(f_);
    fflush(f_);
    return out;
  }

 private:
  ShellContext p_;
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
  bool measured_ = false;
  bool batched_ = false;
};

std::string rep(char c, size_t n) {
  return std::string(n, c);
}

TEST(Renderer, SmallRowsInEveryMode) {
  const struct {
    int mode;
    int headers;
    const char* out;
  } cases[] = {
      {MODE_List, 1, "a|bb\n1|\nx y|it's\n"},
      {MODE_Semi, 1, "a|bb\n1|;\nx y|it's;\n"},
      {MODE_Line, 1, "    a = 1\n   bb = \n\n    a = x y\n   bb = it's\n"},
      {MODE_Column, 1,
       "a           bb        \n----------  ----------\n1                     \nx y         it's   "
       "   \n"},
      {MODE_Column, 0, "1                     \nx y         it's      \n"},
      {MODE_Html, 1,
       "<TR><TH>a</TH>\n<TH>bb</TH>\n</TR>\n<TR><TD>1</TD>\n<TD></TD>\n</TR>\n"
       "<TR><TD>x y</TD>\n<TD>it&#39;s</TD>\n</TR>\n"},
      {MODE_Tcl, 1, "\"a\"|\"bb\"\n\"1\"|\"\"\n\"x y\"|\"it's\"\n"},
      {MODE_Csv, 1, "a|bb\n1|\n\"x y\"|\"it's\"\n"},
      {MODE_Insert, 1, "INSERT INTO t VALUES(1,NULL);\nINSERT INTO t VALUES('x y','it''s');\n"},
  };
  for (const auto& c : cases) {
    Renderer r(c.mode);
    r.ctx().showHeaders = c.headers;
    set_table_name(&r.ctx(), "t");
    EXPECT_EQ(r.statement({"a", "bb"}, {{"1", nullptr}, {"x y", "it's"}}), c.out)
        << "mode " << c.mode;
    set_table_name(&r.ctx(), nullptr);
  }
}

TEST(Renderer, HeaderOnlyCallPrintsHeaderAndNoRow) {
  Renderer r(MODE_Column);
  r.ctx().showHeaders = 1;
  EXPECT_EQ(r.statement({"name"}, {}), "name      \n----------\n");
  Renderer l(MODE_Line);
  EXPECT_EQ(l.statement({"name"}, {}), "");
  EXPECT_EQ(l.ctx().rowCount, 0);
}

TEST(Renderer, LongValuesCrossTheRowBufferInOrder) {
  // Each value larger than the row buffer, between short pieces.
  const std::string big1 = rep('a', 5000) + "1";
  const std::string big2 = rep('b', 9000) + "2";
  const std::vector<std::vector<const char*>> rows = {{"x", big1.c_str(), big2.c_str()}};
  {
    Renderer r(MODE_List);
    EXPECT_EQ(r.statement({"c1", "c2", "c3"}, rows), "x|" + big1 + "|" + big2 + "\n");
  }
  {
    Renderer r(MODE_Line);
    EXPECT_EQ(r.statement({"c1", "c2", "c3"}, rows),
              "   c1 = x\n   c2 = " + big1 + "\n   c3 = " + big2 + "\n");
  }
  {
    // The first row fixes the widths: the later row is cut to them.
    Renderer r(MODE_Column);
    const std::string cut = rep('y', 6000);
    EXPECT_EQ(r.statement({"c1", "c2", "c3"}, {rows[0], {"z", cut.c_str(), "w"}}),
              "x           " + big1 + "  " + big2 + "\n" + "z           " + cut.substr(0, 5001) +
                  "  w" + rep(' ', 9000) + "\n");
  }
  {
    Renderer r(MODE_Csv);
    memcpy(r.ctx().fieldSeparator, ",", 2);
    const std::string quoted = rep('"', 3000) + "," + rep('q', 3000);
    EXPECT_EQ(r.statement({"c1", "c2"}, {{quoted.c_str(), big1.c_str()}}),
              "\"" + rep('"', 6000) + "," + rep('q', 3000) + "\"," + big1 + "\n");
  }
  {
    Renderer r(MODE_Tcl);
    const std::string esc = rep('\t', 2500) + rep('\x01', 2500);
    EXPECT_EQ(
        r.statement({"c1"}, {{esc.c_str()}}), "\"" + [] {
          std::string s;
          for (int i = 0; i < 2500; i++) s += "\\t";
          for (int i = 0; i < 2500; i++) s += "\\001";
          return s;
        }() + "\"\n");
  }
  {
    Renderer r(MODE_Html);
    const std::string amp = rep('&', 2000);
    std::string ents;
    for (int i = 0; i < 2000; i++) ents += "&amp;";
    EXPECT_EQ(r.statement({"c1"}, {{amp.c_str()}}), "<TR><TD>" + ents + "</TD>\n</TR>\n");
  }
  {
    Renderer r(MODE_Insert);
    set_table_name(&r.ctx(), "my table");
    const std::string quotes = rep('\'', 4500);
    EXPECT_EQ(r.statement({"c1", "c2"}, {{quotes.c_str(), big1.c_str()}},
                          {OSTREL_TYPE_TEXT, OSTREL_TYPE_INTEGER}),
              "INSERT INTO 'my table' VALUES('" + rep('\'', 9000) + "'," + big1 + ");\n");
    set_table_name(&r.ctx(), nullptr);
  }
}

TEST(Renderer, WideColumnsPadAcrossTheRowBuffer) {
  Renderer r(MODE_Column);
  r.ctx().showHeaders = 1;
  r.ctx().columnWidths[0] = 5000;
  r.ctx().columnWidths[1] = -4500;
  EXPECT_EQ(r.statement({"left", "right"}, {{"v", nullptr}}),
            "left" + rep(' ', 4996) + "  " + rep(' ', 4495) + "right\n" + rep('-', 93) +
                rep(' ', 4907) + "  " + rep('-', 93) + rep(' ', 4407) + "\n" + "v" +
                rep(' ', 4999) + "  " + rep(' ', 4500) + "\n");
  EXPECT_EQ(r.ctx().shownWidths[0], 5000);
  EXPECT_EQ(r.ctx().shownWidths[1], -4500);
}

TEST(Renderer, ManyColumnsMakeARowLargerThanTheBuffer) {
  // 600 columns of "v<i>" in list mode with a two-byte separator: about 4.5 KB per row.
  std::vector<std::string> vals, names;
  for (int i = 0; i < 600; i++) {
    vals.push_back("v" + std::to_string(i));
    names.push_back("n" + std::to_string(i));
  }
  std::vector<const char*> row, cols;
  std::string expectedHeader, expectedRow;
  for (int i = 0; i < 600; i++) {
    row.push_back(vals[i].c_str());
    cols.push_back(names[i].c_str());
    expectedHeader += names[i] + (i < 599 ? "::" : "\n");
    expectedRow += vals[i] + (i < 599 ? "::" : "\n");
  }
  Renderer r(MODE_List);
  r.ctx().showHeaders = 1;
  memcpy(r.ctx().fieldSeparator, "::", 3);
  EXPECT_EQ(r.statement(cols, {row, row}), expectedHeader + expectedRow + expectedRow);
}

TEST(Renderer, InsertModeBlobAndTypelessValues) {
  Renderer r(MODE_Insert);
  set_table_name(&r.ctx(), "t");
  r.ctx().currentStmt = reinterpret_cast<ostrel3_statement*>(&r);
  EXPECT_EQ(r.statement({"a", "b", "c"}, {{"", "12", nullptr}},
                        {OSTREL_TYPE_BLOB, OSTREL_TYPE_TEXT, OSTREL_TYPE_NULL}),
            "INSERT INTO t VALUES(X'007fab','12',NULL);\n");
  // Without types (the exec-callback path): numbers bare, other texts quoted.
  EXPECT_EQ(r.statement({"a", "b"}, {{"-1.5e3", "1.5x"}}),
            "INSERT INTO t VALUES(-1.5e3,'1.5x');\n");
  set_table_name(&r.ctx(), nullptr);
}

// The statement runner's way in (lengths measured beforehand, rows batched into large
// writes) gives the same bytes as a row at a time, in every mode, for small rows, values
// larger than the row buffer and statements larger than the batch's block.
TEST(Renderer, MeasuredAndBatchedRowsGiveTheSameBytes) {
  const std::string big = rep('v', 70000) + "!";
  // The first row sets the column widths: values of 8 bytes, which the bytes after an
  // unterminated value would widen.
  std::vector<std::vector<const char*>> many = {{"eight888", "eight888", "eight888"}};
  std::vector<std::string> texts;
  for (int i = 0; i < 6000; ++i) texts.push_back("row " + std::to_string(i * 7919));
  for (int i = 0; i < 6000; ++i) {
    many.push_back({texts[(size_t)i].c_str(), i % 5 == 0 ? nullptr : "x", "-12"});
  }
  many.push_back({big.c_str(), "", "e"});
  const int modes[] = {MODE_List, MODE_Semi, MODE_Line,   MODE_Column, MODE_Html,
                       MODE_Tcl,  MODE_Csv,  MODE_Insert, MODE_Explain};
  for (int mode : modes) {
    for (int headers : {0, 1}) {
      std::string want;
      for (int variant = 0; variant < 4; ++variant) {
        Renderer r(mode);
        r.ctx().showHeaders = headers;
        r.ctx().columnWidths[1] = -3;
        memcpy(r.ctx().nullText, "NULL", 5);
        set_table_name(&r.ctx(), "t");
        r.setMeasured(variant & 1);
        r.setBatched(variant & 2);
        std::string got = r.statement({"a", "b", "c"}, many);
        set_table_name(&r.ctx(), nullptr);
        if (variant == 0) {
          want = got;
          ASSERT_GT(want.size(), 70000u);
        } else {
          ASSERT_EQ(got.size(), want.size()) << "mode " << mode << " variant " << variant;
          EXPECT_TRUE(got == want) << "mode " << mode << " variant " << variant;
        }
      }
    }
  }
}

// Rows gathered in a batch stay behind anything written before them, and reach the stream
// before anything written after a flush; a second batch cannot open inside the first.
TEST(Renderer, BatchKeepsRowsInOrderWithOtherWrites) {
  Renderer r(MODE_List);
  std::vector<char*> azCol = {const_cast<char*>("a")};
  char one[] = "1";
  char two[] = "2";
  char* row1[] = {one};
  char* row2[] = {two};
  fputs("before\n", r.stream());
  ASSERT_TRUE(render_batch_begin(r.stream()));
  EXPECT_FALSE(render_batch_begin(r.stream()));
  shell_callback(&r.ctx(), 1, row1, azCol.data(), nullptr);
  EXPECT_EQ(r.text(), "before\n");  // still in the batch
  render_batch_flush();
  fputs("between\n", r.stream());
  shell_callback(&r.ctx(), 1, row2, azCol.data(), nullptr);
  render_batch_end();
  fputs("after\n", r.stream());
  EXPECT_EQ(r.text(), "before\n1\nbetween\n2\nafter\n");
  // Closed: rows go out one at a time again, and a new batch may open.
  shell_callback(&r.ctx(), 1, row1, azCol.data(), nullptr);
  EXPECT_EQ(r.text(), "before\n1\nbetween\n2\nafter\n1\n");
  ASSERT_TRUE(render_batch_begin(r.stream()));
  render_batch_end();
}

// A batch is only for streams that are neither standard error nor a terminal.
TEST(Renderer, BatchingIsForFilesAndPipesOnly) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(render_stream_batchable(f));
  EXPECT_FALSE(render_stream_batchable(stderr));
  EXPECT_FALSE(render_stream_batchable(nullptr));
  render_stream_forget();
  fclose(f);
}

}  // namespace
