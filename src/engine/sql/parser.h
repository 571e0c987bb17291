// parser.h: SQL text to syntax tree (ast.h), and the tokenizer shared with the
// completeness test.
//
// The parser is hand-written recursive descent with precedence climbing for expressions.
// It takes one statement at a time from a longer text. Failures are values:
//   near "SELEC": syntax error        (the offending token, as written)
//   incomplete input                  (the text ends inside a statement)
//   unrecognized token: "#"           (a byte sequence that is no token)
// with code OSTREL_RC_ERROR. Limits (expression depth 1000, 2000 columns, SQL length 1e9)
// fail with OSTREL_RC_TOOBIG / OSTREL_RC_ERROR and a message naming the limit.
#pragma once

#include <memory>

#include "sql/ast.h"
#include "util/status.h"

namespace ostrel {

enum class TokenType : uint8_t {
  kSpace,       // blanks
  kComment,     // -- to end of line, /* ... */ (unterminated runs to the end)
  kSemi,        // ;
  kId,          // identifier or keyword (keywords are recognised by the parser)
  kQuotedId,    // "id", [id], `id`
  kString,      // 'text'
  kInteger,     // 123, 0x1F
  kFloat,       // 1.5, .5, 1e10
  kBlob,        // X'0A0B'
  kVariable,    // ? ?12 :name @name $name
  kOperator,    // punctuation and operators: ( ) , . + - * / % || = == != <> < <= > >= & | ~ << >>
  kIllegal,     // no token (an unterminated string or quoted name is kIllegal too)
};

// Length in bytes of the token that starts at z (z[0] != 0), and its type.
int getToken(const unsigned char* z, TokenType* type);

// Parses the first statement of sql[0..n). On success *out holds the statement, or stays
// null when the text holds only blanks, comments and semicolons before its end; *tail is the
// byte offset just past the statement (past its ';' when there is one). On failure the
// Status carries the message and *tail is unspecified.
Status parseStatement(const char* sql, int n, std::unique_ptr<Stmt>* out, int* tail);

// Parses a whole CREATE statement text as stored in the schema table.
Status parseSchemaSql(const char* sql, std::unique_ptr<Stmt>* out);

// Parses one expression (for DEFAULT texts and the like).
Status parseExpression(const char* sql, ExprPtr* out);

// True for the words the parser treats as keywords (ASCII case ignored).
bool isKeyword(const char* z, int n);

}  // namespace ostrel
