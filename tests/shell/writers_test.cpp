// Unit tests of the value writers and the number test, through a memory stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render.h"

// The writers need only these from the rest of the shell and the engine.
int strlen30(const char* z) {
  // The mask keeps the low 30 bits, so the int result cannot be negative, whatever the length.
  return 0x3fffffff & (int)strlen(z);
}
extern "C" const void* ostrel3_column_blob(ostrel3_statement*, int) {
  return nullptr;
}
extern "C" int ostrel3_column_bytes(ostrel3_statement*, int) {
  return 0;
}

namespace {

// Captures what a writer puts on a stream.
class Capture {
 public:
  // The stream keeps the addresses of buf_ and len_ and updates both as it is flushed or closed.
  // They are declared before f_ so that their initializers run first and cannot wipe what
  // open_memstream stores.
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    // Closing comes before the free because fclose still flushes into the buffer and may move it;
    // the buffer then belongs to the caller.
    if (f_) fclose(f_);
    free(buf_);
  }
  FILE* stream() { return f_; }
  std::string text() {
    // buf_ and len_ are current only after a flush. Passing the length keeps zero bytes in the
    // text.
    fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

TEST(Writers, QuotedString) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "''"}, {"abc", "'abc'"}, {"'a'", "'''a'''"}, {"it's", "'it''s'"}, {"''", "''''''"}};
  for (const auto& c : cases) {
    Capture cap;
    output_quoted_string(cap.stream(), c.in);
    EXPECT_EQ(cap.text(), c.out) << c.in;
  }
}

// Octal escapes cover 0x01, 0x7f and 0xff, while '~' (0x7e), just below 0x7f, is expected
// unchanged.
TEST(Writers, CString) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a b", "\"a b\""},       {"\x7f", "\"\\177\""},       {"\xff", "\"\\377\""},
               {"\\\"", "\"\\\\\\\"\""}, {"\t\n\r", "\"\\t\\n\\r\""}, {"\x01~", "\"\\001~\""}};
  for (const auto& c : cases) {
    Capture cap;
    output_c_string(cap.stream(), c.in);
    EXPECT_EQ(cap.text(), c.out) << c.in;
  }
}

TEST(Writers, HtmlString) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"<&>\"'", "&lt;&amp;&gt;&quot;&#39;"}, {"a<b", "a&lt;b"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    Capture cap;
    output_html_string(cap.stream(), c.in);
    EXPECT_EQ(cap.text(), c.out) << c.in;
  }
  // A null string must write nothing, the same as an empty one.
  Capture cap;
  output_html_string(cap.stream(), nullptr);
  EXPECT_EQ(cap.text(), "");
}

TEST(Writers, HexBlob) {
  Capture cap;
  // The length is passed because the first byte is zero. Both calls share one stream, so the
  // expected text is the two literals joined.
  output_hex_blob(cap.stream(), "\x00\x0a\xff", 3);
  output_hex_blob(cap.stream(), "", 0);
  EXPECT_EQ(cap.text(), "X'000aff'X''");
}

TEST(Writers, Csv) {
  const struct {
    const char* sep;
    const char* in;  // null: NULL
    // Nonzero appends the separator after the field: "x:" with "::" gives "x:::".
    int bSep;
    const char* out;
  } cases[] = {
      {",", "a,b", 0, "\"a,b\""},   {",", "a b", 0, "\"a b\""},    {",", "it's", 0, "\"it's\""},
      {",", "\x80", 0, "\"\x80\""}, {",", "ab-12", 1, "ab-12,"},   {",", "", 0, "\"\""},
      {",", nullptr, 1, "N,N,"},    {"::", "a::b", 0, "\"a::b\""}, {"::", "a:b", 0, "a:b"},
      {"::", "x:", 1, "x:::"},      {"", "abc", 0, "abc"},         {",", "q\"q", 0, "\"q\"\"q\""},
  };
  for (const auto& c : cases) {
    ShellContext p;
    memset(&p, 0, sizeof(p));
    Capture cap;
    p.outStream = cap.stream();
    snprintf(p.fieldSeparator, sizeof(p.fieldSeparator), "%s", c.sep);
    // The null text contains the separator, so the null case shows that it is written without
    // quotes.
    snprintf(p.nullText, sizeof(p.nullText), "N,N");
    output_csv(&p, c.in, c.bSep);
    EXPECT_EQ(cap.text(), c.out) << (c.in ? c.in : "(null)") << " sep " << c.sep;
  }
}

TEST(Writers, IsNumber) {
  for (const char* z : {"0", "-12", "+3.5", "1e10", "2.5E-3", "7e+2", "00"}) {
    EXPECT_TRUE(isNumber(z)) << z;
  }
  // A digit is required before the point, after it, and after the exponent's sign; blanks around
  // the number are refused too.
  for (const char* z :
       {"", ".5", "5.", "1e", "1.5x", " 1", "1 ", "0x10", "inf", "-", "+.", "1e+"}) {
    EXPECT_FALSE(isNumber(z)) << z;
  }
}

TEST(Writers, SetTableName) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"t1", "t1"},        {"_x", "_x"}, {"my table", "'my table'"}, {"1abc", "'1abc'"},
               {"it's", "'it''s'"}, {"", "''"},   {"a''b", "'a''''b'"}};
  // One context serves all the cases, so each call after the first has to replace the name left by
  // the one before.
  ShellContext p;
  memset(&p, 0, sizeof(p));
  for (const auto& c : cases) {
    set_table_name(&p, c.in);
    ASSERT_NE(p.insertTable, nullptr);
    EXPECT_STREQ(p.insertTable, c.out) << c.in;
  }
  // Null clears the name, whereas the empty string above becomes a quoted empty name.
  set_table_name(&p, nullptr);
  EXPECT_EQ(p.insertTable, nullptr);
}

}  // namespace
