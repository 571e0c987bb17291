// Tokenizer: token types and lengths, keyword recognition.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sql/parser.h"
#include "sql/tokenize.h"

namespace ostrel {
namespace {

// Drives the SQL tokenizer with literal texts and checks the type and byte length it reports. A
// table of first tokens goes through both getToken, which stops at the terminating zero, and
// scanToken, which gets an explicit length, and the two must agree. Further tests cut a token
// short by length, round-trip the keyword spellings through the keyword lookup, and walk a full
// statement token by token. Types are compared through their printed names, so failures are
// readable.
struct TokenCase {
  const char* text;
  TokenType type;
  int length;  // of the first token
};

// The spellings matter beyond failure messages: TokenSequence builds its expected text from them,
// so renaming one means changing that literal too. They must also stay distinct, because the table
// test compares names, and two types sharing one would pass as equal.
const char* typeName(TokenType t) {
  switch (t) {
    case TokenType::kSpace:
      return "space";
    case TokenType::kComment:
      return "comment";
    case TokenType::kSemi:
      return "semi";
    case TokenType::kId:
      return "id";
    case TokenType::kQuotedId:
      return "quotedId";
    case TokenType::kString:
      return "string";
    case TokenType::kInteger:
      return "integer";
    case TokenType::kFloat:
      return "float";
    case TokenType::kBlob:
      return "blob";
    case TokenType::kVariable:
      return "variable";
    case TokenType::kOperator:
      return "operator";
    case TokenType::kIllegal:
      return "illegal";
  }
  // The switch has no default, so a value outside the listed enumerators lands here instead of
  // running off the end of the function.
  return "?";
}

TEST(Tokenizer, FirstTokenTypeAndLength) {
  const TokenCase cases[] = {
      {" \t\r\n\f\vx", TokenType::kSpace, 6},
      {"-- note\nx", TokenType::kComment, 7},
      {"--", TokenType::kComment, 2},
      {"/* a */x", TokenType::kComment, 7},
      {"/* never closed", TokenType::kComment, 15},
      {"/*/ x", TokenType::kComment, 5},
      {";", TokenType::kSemi, 1},
      {"abc_1$ x", TokenType::kId, 6},
      {"_x", TokenType::kId, 2},
      {"\xC3\xA9t\xC3\xA9 x", TokenType::kId, 5},  // UTF-8 letters are name characters
      {"x", TokenType::kId, 1},
      {"xyz'", TokenType::kId, 3},
      {"\"a\"\"b\" x", TokenType::kQuotedId, 6},
      {"[a b] x", TokenType::kQuotedId, 5},
      {"`a``b` x", TokenType::kQuotedId, 6},
      {"\"open", TokenType::kIllegal, 5},
      {"[open", TokenType::kIllegal, 5},
      {"'it''s' x", TokenType::kString, 7},
      {"''", TokenType::kString, 2},
      {"'open", TokenType::kIllegal, 5},
      {"'a''", TokenType::kIllegal, 4},
      {"123 x", TokenType::kInteger, 3},
      {"0x1F x", TokenType::kInteger, 4},
      {"0XaBc", TokenType::kInteger, 5},
      {"1.5 x", TokenType::kFloat, 3},
      {".5 x", TokenType::kFloat, 2},
      {"1. x", TokenType::kFloat, 2},
      {"1e10 x", TokenType::kFloat, 4},
      {"1.5E-3 x", TokenType::kFloat, 6},
      {"2e+7", TokenType::kFloat, 4},
      {"12abc", TokenType::kIllegal, 5},
      {"0x", TokenType::kIllegal, 2},
      {"0xfg", TokenType::kIllegal, 4},
      {"1e", TokenType::kIllegal, 2},
      {"1e+", TokenType::kIllegal, 2},  // no exponent digits: "1e" runs into a name
      {"X'0A0b' x", TokenType::kBlob, 7},
      {"x''", TokenType::kBlob, 3},
      {"X'ABC' x", TokenType::kIllegal, 6},  // odd number of digits
      {"x'zz' x", TokenType::kIllegal, 5},   // not hex digits
      {"x'00", TokenType::kIllegal, 4},
      {"? x", TokenType::kVariable, 1},
      {"?12 x", TokenType::kVariable, 3},
      {":name x", TokenType::kVariable, 5},
      {"@n1 x", TokenType::kVariable, 3},
      {"$a::b::c x", TokenType::kVariable, 8},
      {"$f(x,y) z", TokenType::kVariable, 7},
      {"$f(x y)", TokenType::kIllegal, 4},
      {": x", TokenType::kIllegal, 1},
      {"$", TokenType::kIllegal, 1},
      {"(", TokenType::kOperator, 1},
      {"||x", TokenType::kOperator, 2},
      {"|x", TokenType::kOperator, 1},
      {"==", TokenType::kOperator, 2},
      {"=x", TokenType::kOperator, 1},
      {"!=", TokenType::kOperator, 2},
      {"!x", TokenType::kIllegal, 1},
      {"<>", TokenType::kOperator, 2},
      {"<=", TokenType::kOperator, 2},
      {"<<", TokenType::kOperator, 2},
      {"<x", TokenType::kOperator, 1},
      {">=", TokenType::kOperator, 2},
      {">>", TokenType::kOperator, 2},
      {"-x", TokenType::kOperator, 1},
      {"/x", TokenType::kOperator, 1},
      {".x", TokenType::kOperator, 1},
      {"~", TokenType::kOperator, 1},
      {"#", TokenType::kIllegal, 1},
      {"\\", TokenType::kIllegal, 1},
  };
  for (const TokenCase& c : cases) {
    TokenType type;
    int len = getToken(reinterpret_cast<const unsigned char*>(c.text), &type);
    // The std::string on one side makes this compare contents; two const char* operands would
    // compare addresses.
    EXPECT_EQ(typeName(type), std::string(typeName(c.type))) << "text: " << c.text;
    EXPECT_EQ(len, c.length) << "text: " << c.text;
    // The bounded scanner agrees with the terminated one.
    TokenType type2;
    // strlen leaves out the terminating zero, so here the end of the text is given by the length
    // alone.
    int len2 =
        scanToken(reinterpret_cast<const unsigned char*>(c.text), std::strlen(c.text), &type2);
    EXPECT_EQ(type2, type) << "text: " << c.text;
    EXPECT_EQ(len2, len) << "text: " << c.text;
  }
}

// The bounded scanner treats its end as the end of the text, also in the middle of a token.
TEST(Tokenizer, BoundedScanStopsAtLength) {
  const unsigned char* z = reinterpret_cast<const unsigned char*>("'abc' more");
  TokenType type;
  // Three bytes cover only 'ab without the closing quote, hence an illegal token; five bytes take
  // in the quote and give a string.
  EXPECT_EQ(scanToken(z, 3, &type), 3);
  EXPECT_EQ(type, TokenType::kIllegal);
  EXPECT_EQ(scanToken(z, 5, &type), 5);
  EXPECT_EQ(type, TokenType::kString);
  const unsigned char* c = reinterpret_cast<const unsigned char*>("/* abc */");
  EXPECT_EQ(scanToken(c, 4, &type), 4);
  EXPECT_EQ(type, TokenType::kComment);
}

TEST(Tokenizer, KeywordsIgnoreCaseAndStayExact) {
  // Relies on the keyword codes being contiguous from 1 up to, but not including, kCount.
  for (size_t k = 1; k < size_t(Kw::kCount); k++) {
    std::string word = keywordSpelling(Kw(k));
    EXPECT_EQ(keywordCode(word.data(), word.size()), Kw(k)) << word;
    std::string lower = word;
    // The cast keeps the argument non-negative, as tolower requires for anything but EOF.
    for (char& ch : lower) ch = char(std::tolower(uint8_t(ch)));
    EXPECT_EQ(keywordCode(lower.data(), lower.size()), Kw(k)) << lower;
    EXPECT_TRUE(isKeyword(lower.data(), int(lower.size())));
    // A prefix or an extension of a keyword is no keyword (unless it is one itself).
    std::string longer = word + "X";
    EXPECT_EQ(keywordCode(longer.data(), longer.size()), Kw::kNone) << longer;
  }
  EXPECT_FALSE(isKeyword("rowid", 5));
  EXPECT_FALSE(isKeyword("SELEC", 5));
  EXPECT_FALSE(isKeyword("", 0));
  EXPECT_TRUE(isKeyword("Select", 6));
  EXPECT_TRUE(isKeyword("SELECTED", 6));  // only the first n bytes count
  EXPECT_EQ(keywordCode("current_timestamp", 17), Kw::kCurrentTimestamp);
  EXPECT_TRUE(isReservedKeyword(Kw::kSelect));
  // kKey is a keyword, as the loop above covers, but not a reserved one.
  EXPECT_FALSE(isReservedKeyword(Kw::kKey));
  EXPECT_FALSE(isReservedKeyword(Kw::kNone));
}

// A whole statement splits into the expected token sequence.
TEST(Tokenizer, TokenSequence) {
  const char* sql = "SELECT a,'x''y'||[b c] FROM t--c\nWHERE x>=?2;";
  std::string seen;
  const unsigned char* z = reinterpret_cast<const unsigned char*>(sql);
  while (*z) {
    TokenType type;
    int len = getToken(z, &type);
    // Only white space is dropped; comments stay in the sequence. Keywords appear as plain ids,
    // since the token types do not tell them apart.
    if (type != TokenType::kSpace) {
      seen += typeName(type);
      seen += ":" + std::string(reinterpret_cast<const char*>(z), size_t(len)) + " ";
    }
    // The loop ends only if each token has a positive length. SELECT advances z by 6, to the
    // space, which then advances it by 1.
    z += len;
  }
  EXPECT_EQ(seen,
            "id:SELECT id:a operator:, string:'x''y' operator:|| quotedId:[b c] id:FROM id:t "
            "comment:--c id:WHERE id:x operator:>= variable:?2 semi:; ");
}

}  // namespace
}  // namespace ostrel
