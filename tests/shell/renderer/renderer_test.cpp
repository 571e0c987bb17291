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

  // Renders the rows of one statement; an empty row list renders the header call only.
  std::string statement(std::vector<const char*> names, std::vector<std::vector<const char*>> rows,
                        std::vector<int> types = {}) {
    p_.rowCount = 0;
    std::vector<char*> azCol;
    for (const char* n : names) azCol.push_back(const_cast<char*>(n));
    if (rows.empty()) shell_callback(&p_, (int)names.size(), nullptr, azCol.data(), nullptr);
    for (auto& row : rows) {
      std::vector<char*> azArg;
      for (const char* v : row) azArg.push_back(const_cast<char*>(v));
      shell_callback(&p_, (int)names.size(), azArg.data(), azCol.data(),
                     types.empty() ? nullptr : types.data());
    }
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

}  // namespace
