// parser.cpp: recursive-descent parser from SQL text to the syntax tree of ast.h.
//
// One Parser object reads one statement (or one expression). Tokens are offsets into the
// caller's text, read one at a time with at most two tokens of look-ahead; blanks and
// comments are skipped as they are scanned, and nothing past the statement's ';' is ever
// scanned, so a statement parses the same whatever follows it in a script.
//
// Keywords: reserved keywords (tokenize.h) never stand for names unless quoted; every other
// keyword is read as a name wherever the construct at hand cannot begin with it.
//
// Expressions use precedence climbing, lowest to highest:
//   OR; AND; NOT; = == != <> IS IN LIKE GLOB REGEXP MATCH BETWEEN ISNULL NOTNULL;
//   < <= > >=; & | << >>; + -; * / %; ||; unary - + ~; COLLATE; primaries.
// The depth of the tree, and the parser's own recursion, stop at kMaxExprDepth, so no
// input can exhaust the stack, here or in the code that later walks the tree.
//
// Errors: the first error ends the parse. Inside this file it travels as a ParseFailure
// exception, caught by the entry points at the bottom, which return it as a Status (and
// std::bad_alloc as OSTREL_RC_NOMEM): nothing is thrown out of this file.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>

#include "sql/parser.h"
#include "sql/tokenize.h"

namespace ostrel {
namespace {

// One limit guards two different things: DepthGuard holds the parser's own recursion (depth_) to
// it, and setHeight holds the height of each expression tree to it. Neither covers the other:
// nested parentheses recurse without adding nodes, while a chain of '+' adds nodes without
// recursing.
constexpr int kMaxExprDepth = 1000;
constexpr size_t kMaxColumns = 2000;
// Parameter numbers run from 1 to this value. variable() applies it both to an explicit ?NNN and
// to numbers handed out in turn, and so also bounds the size of varNames_.
constexpr int kMaxVariableNumber = 32766;
// Counts the arms of one compound, the first included, so the 501st SELECT or VALUES is the one
// refused.
constexpr int kMaxCompoundTerms = 500;
constexpr int kMaxFunctionArgs = 1000;  // arguments of one function call
constexpr int64_t kMaxSqlLength = 1000000000;

// The text repeats the value of kMaxExprDepth, so the two have to be changed together.
const char kDepthMessage[] = "Expression tree is too large (maximum depth 1000)";

// Carries the Status of the first error from fail() up through the recursive descent to guarded(),
// which turns it back into a return value. Nodes built so far are owned by unique_ptrs on the
// stack and are freed as the exception passes.
struct ParseFailure {
  Status status;
};

// One-character operators are their own character; two-character ones never collide.
constexpr int opCode(char a, char b = 0) {
  // A single character gives a value below 256 and a pair gives one of at least 256, so the two
  // ranges stay apart: '<' is 0x3C and '<=' is 0x3C3D. The casts to uint8_t keep a byte above 127
  // from turning negative where char is signed. Being constexpr, the result can serve as a case
  // label.
  return b ? (uint8_t(a) << 8) | uint8_t(b) : uint8_t(a);
}

// A token holds offsets, not text, so it is cheap to copy and remains usable as long as the
// caller's SQL text does. A default-made token is already the end-of-text token; scanNext() clears
// eof once it has found something.
struct Token {
  TokenType type = TokenType::kSpace;
  // A quoted identifier stays kNone even when it spells a keyword, which is why "select" in quotes
  // can be a name and why the keyword tests need no check of the token type.
  Kw kw = Kw::kNone;  // keyword code of a kId token, else kNone
  int op = 0;         // kOperator: opCode() of its one or two characters
  int pos = 0;        // byte offset in the whole text
  int len = 0;
  bool eof = true;
};

// Binding strength of binary operators (0: not a binary operator).
enum Prec : int {
  kPrecNone = 0,
  kPrecOr,
  kPrecAnd,
  // No binary operator has this level and binaryPrecedence() never returns it. It is the minimum
  // passed for the operand of a prefix NOT, so that NOT a = b takes in the comparison while NOT a
  // AND b stops before AND.
  kPrecNot,
  kPrecEq,
  kPrecCmp,
  kPrecBit,
  kPrecAdd,
  kPrecMul,
  kPrecConcat,
};

// Compares without regard to the case of A-Z; other bytes, including non-ASCII ones, must match
// exactly. Used for words recognised by spelling rather than by keyword code, such as ROWID and
// STRICT.
bool asciiEqual(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char x = uint8_t(a[i]), y = uint8_t(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Expects a hexadecimal digit and checks nothing. Setting bit 0x20 folds upper case to lower: 'B'
// becomes 'b', and 'b' - 'a' + 10 is 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A decimal or real literal's value; out-of-range magnitudes become infinity or zero.
double parseDouble(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars leaves v untouched when the value does not fit, so the result is chosen from the
  // text: a '-' right after the exponent letter means too small. 1e-400 gives 0 and 1e400 gives
  // infinity.
  if (r.ec == std::errc::result_out_of_range) {
    size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    return tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return v;
}

// Blanks are held back until another character follows, and dropped while the output is empty, so
// both ends come out trimmed: "  DOUBLE   PRECISION " becomes "DOUBLE PRECISION".
std::string collapseBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (char c : s) {
    if (isSqlSpace(uint8_t(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

class Parser {
 public:
  // Reads the first token at once, so tok_ is valid from the start. That read can already fail on
  // an unrecognised token, which is why the entry points build the Parser inside guarded(). The
  // text is not copied and must outlive the object.
  Parser(const char* z, int n) : z_(z), n_(n) { tok_ = scanNext(); }

  // Returns null when the text holds nothing but semicolons, blanks and comments. It stops on the
  // closing ';' without consuming it, so that no token behind it is scanned; *tail is set only
  // when the call succeeds.
  std::unique_ptr<Stmt> statement(int* tail);
  // After statement(): only semicolons may follow.
  void requireEnd();
  // Reads one expression that must fill the whole text; even a ';' after it is an error.
  ExprPtr expressionOnly();

 private:
  // Counts one level of recursion for as long as it lives. It stands in the methods that recursion
  // passes through: binary(), the sign branch of unary(), the NOT branch of primary(), select()
  // and the parenthesised join of srcItem().
  struct DepthGuard {
    explicit DepthGuard(Parser* p) : p_(p) {
      // When this throws, the destructor does not run and the count stays raised. That does no
      // harm, since a failure ends the parse and the Parser is discarded with it.
      if (++p_->depth_ > kMaxExprDepth) p_->fail(kDepthMessage);
    }
    ~DepthGuard() { p_->depth_--; }
    Parser* p_;
  };

  // --- tokens ---
  Token scanNext();
  void advance();
  // The reference points into the look-ahead buffer or at tok_ itself, so it must not be used
  // after the next advance(). At a ';' or the end it returns that last token again instead of a
  // further one, so callers can test kw or the operator without a separate check.
  const Token& peek(int k = 1);
  std::string_view text(const Token& t) const { return {z_ + t.pos, size_t(t.len)}; }
  std::string raw(int from, int to) const { return std::string(z_ + from, size_t(to - from)); }
  // Positions stored in the tree count from the current statement's first byte, not from the start
  // of the script, so they index into Stmt::sql.
  int relPos(const Token& t) const { return t.pos - base_; }
  bool isSemi() const { return !tok_.eof && tok_.type == TokenType::kSemi; }
  bool isOp(int op) const {
    return !tok_.eof && tok_.type == TokenType::kOperator && tok_.op == op;
  }
  static bool isOpTok(const Token& t, int op) {
    return !t.eof && t.type == TokenType::kOperator && t.op == op;
  }
  bool acceptOp(int op) {
    if (!isOp(op)) return false;
    advance();
    return true;
  }
  void expectOp(int op) {
    if (!acceptOp(op)) syntaxError();
  }
  bool acceptKw(Kw kw) {
    // Needs no eof test: the end token has kw kNone, which no caller asks for.
    if (tok_.kw != kw) return false;
    advance();
    return true;
  }
  void expectKw(Kw kw) {
    if (!acceptKw(kw)) syntaxError();
  }

  [[noreturn]] void fail(std::string msg, int code = OSTREL_RC_ERROR) {
    // Leaves the parser where it stopped, with no attempt to resume; the object is not used again
    // after this.
    throw ParseFailure{Status(code, std::move(msg))};
  }
  [[noreturn]] void syntaxError() {
    // At the end there is no token text to quote, so the message says that more input was
    // expected.
    if (tok_.eof) fail("incomplete input");
    fail("near \"" + std::string(text(tok_)) + "\": syntax error");
  }

  // --- names ---
  static bool isNameToken(const Token& t, bool allowString);
  static bool isAliasToken(const Token& t);
  static bool isFromAliasToken(const Token& t);
  std::string dequote(const Token& t) const;
  std::string takeName(bool allowString = true);
  void qualifiedName(std::string* db, std::string* name);
  std::vector<std::string> nameList();
  bool ifNotExists();
  bool ifExists();

  // --- expressions ---
  ExprPtr expr() { return binary(kPrecOr); }
  ExprPtr binary(int minPrec);
  int binaryPrecedence();
  ExprPtr unary();
  ExprPtr primary();
  ExprPtr columnOrFunction();
  ExprPtr functionCall(std::string name, int pos);
  ExprPtr parenthesized();
  ExprPtr caseExpr();
  ExprPtr castExpr();
  ExprPtr raiseExpr();
  ExprPtr variable(const Token& t);
  ExprPtr numberLiteral(const Token& t, bool negative);
  ExprPtr inExpr(ExprPtr left, bool notFlag);
  ExprPtr likeExpr(ExprPtr left, bool notFlag, Kw op);
  ExprPtr betweenExpr(ExprPtr left, bool notFlag);
  ExprList exprList();
  std::string typeName();
  std::string signedNumberText();
  ExprPtr newExpr(ExprOp op, int pos) {
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->pos = pos;
    return e;
  }
  ExprPtr unaryNode(ExprOp op, ExprPtr operand, int pos);
  ExprPtr binaryNode(ExprOp op, ExprPtr left, ExprPtr right);
  // Must be called again whenever children are attached to a node, because a parent takes its
  // height from the stored heights of its children.
  void setHeight(Expr* e);
  bool isMinInt64Magnitude(const Token& t) const;

  // --- SELECT ---
  bool isSelectStart();
  std::unique_ptr<Select> select();
  std::unique_ptr<WithClause> withClause();
  std::unique_ptr<Select> compound();
  std::unique_ptr<Select> core();
  void resultColumns(Select* s);
  void valuesRows(Select* s);
  std::vector<SrcItem> fromClause();
  SrcItem srcItem();
  std::vector<OrderTerm> orderList();
  void limitClause(ExprPtr* limit, ExprPtr* offset);
  void indexedHint(std::string* indexedBy, bool* notIndexed);

  // --- statements ---
  void statementBody(Stmt* s);
  void insertStmt(Stmt* s);
  void updateStmt(Stmt* s);
  void deleteStmt(Stmt* s);
  void createStmt(Stmt* s);
  void createTable(Stmt* s);
  void columnDef(Stmt* s, std::vector<ColumnDef>* out);
  void defaultValue(ColumnDef* c);
  void tableConstraint(Stmt* s);
  std::string foreignKeyClause();
  ConflictAction conflictAction();
  ConflictAction onConflict();
  IndexedColumn indexedColumn();
  std::vector<IndexedColumn> indexedColumns(bool* autoincrement);
  void createIndex(Stmt* s);
  void createView(Stmt* s);
  void createTrigger(Stmt* s);
  void createVirtualTable(Stmt* s);
  void dropStmt(Stmt* s);
  void transactionStmt(Stmt* s);
  void pragmaStmt(Stmt* s);
  void attachStmt(Stmt* s);
  void alterStmt(Stmt* s);

  const char* z_;
  int n_;
  // Lies behind the look-ahead tokens as well as the current one. Tokens come out of the text
  // once, in order, and peek() and advance() share this position.
  int scanPos_ = 0;  // where the next token is scanned
  Token tok_;        // the current token
  // Filled from index 0; the first nAhead_ entries are valid.
  Token ahead_[2];   // scanned look-ahead tokens
  int nAhead_ = 0;
  // Source texts are cut from a remembered start to this offset, which leaves out blanks, comments
  // and the ';' that follow the last token used.
  int prevEnd_ = 0;  // end of the last consumed token
  // Changed for each statement inside a trigger body and restored afterwards. It stays 0 for
  // expressionOnly(), whose positions therefore count from the start of the text.
  int base_ = 0;     // offset of the current statement's text (positions are relative)
  int depth_ = 0;
  // Parameter numbering of the whole statement (trigger bodies included), handed to the
  // Stmt when it is complete.
  int nVar_ = 0;
  // Entry i belongs to parameter i + 1. It is empty for a plain '?' and for numbers skipped over
  // by a larger ?NNN.
  std::vector<std::string> varNames_;
  std::unordered_map<std::string, int> namedVars_;  // ":name" -> its number
};

// ---------------------------------------------------------------------------------------
// Tokens.

Token Parser::scanNext() {
  Token t;
  for (;;) {
    // A NUL byte ends the text even before n_ bytes, so a length that counts the terminator works
    // too. The end token still gets a position, which statement() reports as the tail.
    if (scanPos_ >= n_ || z_[scanPos_] == 0) {
      t.pos = scanPos_;
      return t;
    }
    TokenType type;
    int len = scanToken(reinterpret_cast<const unsigned char*>(z_) + scanPos_,
                        size_t(n_ - scanPos_), &type);
    int pos = scanPos_;
    scanPos_ += len;
    if (type == TokenType::kSpace || type == TokenType::kComment) continue;
    t.eof = false;
    t.type = type;
    t.pos = pos;
    t.len = len;
    if (type == TokenType::kId) {
      t.kw = keywordCode(z_ + pos, size_t(len));
    } else if (type == TokenType::kOperator) {
      t.op = len == 2 ? opCode(z_[pos], z_[pos + 1]) : opCode(z_[pos]);
    } else if (type == TokenType::kIllegal) {
      // Raised as soon as the token is scanned, so a look-ahead can report it before the tokens in
      // front of it have been parsed.
      fail("unrecognized token: \"" + raw(pos, pos + len) + "\"");
    }
    return t;
  }
}

// Makes the next token current, from the look-ahead buffer first and otherwise from the text.
// Since tok_ is overwritten, a method that still needs the old token copies it or reads its fields
// beforehand.
void Parser::advance() {
  // The end token does not move prevEnd_, so advancing at the end cannot stretch a source text
  // over trailing blanks.
  if (!tok_.eof) prevEnd_ = tok_.pos + tok_.len;
  if (nAhead_ > 0) {
    tok_ = ahead_[0];
    ahead_[0] = ahead_[1];
    nAhead_--;
  } else {
    tok_ = scanNext();
  }
}

// The k-th token after the current one (k = 1 or 2). Look-ahead stops at a ';' or the end:
// the text after a statement is never scanned.
const Token& Parser::peek(int k) {
  while (nAhead_ < k) {
    const Token& last = nAhead_ == 0 ? tok_ : ahead_[nAhead_ - 1];
    // A request past a ';' or the end is answered with that token. With "COMMIT;" and COMMIT
    // current, peek(1) and peek(2) both give the ';'.
    if (last.eof || last.type == TokenType::kSemi) return last;
    ahead_[nAhead_] = scanNext();
    nAhead_++;
  }
  return ahead_[k - 1];
}

// ---------------------------------------------------------------------------------------
// Names.

bool Parser::isNameToken(const Token& t, bool allowString) {
  // A quoted identifier is a name whatever it spells. A string literal counts just where the
  // caller allows it, and a bare word when it is not a reserved keyword. Expressions pass false
  // after a '.', so that t.'x' is not read as a column.
  if (t.eof) return false;
  if (t.type == TokenType::kQuotedId) return true;
  if (t.type == TokenType::kString) return allowString;
  return t.type == TokenType::kId && !isReservedKeyword(t.kw);
}

// A bare alias after a result column: any name that cannot continue the statement.
// END is left out: "SELECT 1 END" ends a trigger body, and "AS end" still works.
bool Parser::isAliasToken(const Token& t) {
  return isNameToken(t, true) && t.kw != Kw::kEnd;
}

// A bare alias after a FROM item: not a word that starts a join or an index hint.
bool Parser::isFromAliasToken(const Token& t) {
  if (!isAliasToken(t)) return false;
  // These words can be names elsewhere, but here they must be left for fromClause() or
  // indexedHint(). Otherwise "FROM a LEFT JOIN b" would give a the alias LEFT and then see a plain
  // join.
  switch (t.kw) {
    case Kw::kNatural:
    case Kw::kLeft:
    case Kw::kRight:
    case Kw::kFull:
    case Kw::kInner:
    case Kw::kCross:
    case Kw::kOuter:
    case Kw::kIndexed:
    case Kw::kWindow:
      return false;
    default:
      return true;
  }
}

// Returns the name or string value a token stands for; a token of another type comes back as
// written. The tokenizer has matched the delimiters, so quoted text has at least two characters.
std::string Parser::dequote(const Token& t) const {
  std::string_view v = text(t);
  if (t.type != TokenType::kQuotedId && t.type != TokenType::kString) return std::string(v);
  char q = v[0];
  // Brackets have no way to escape their closing character, so the inner text is taken as it is.
  if (q == '[') return std::string(v.substr(1, v.size() - 2));
  std::string out;
  out.reserve(v.size() - 2);
  // The bounds leave out both delimiters. In 'it''s' the first inner quote is copied and the
  // second skipped, which gives it's.
  for (size_t i = 1; i + 1 < v.size(); i++) {
    out.push_back(v[i]);
    if (v[i] == q) i++;  // a doubled delimiter stands for one
  }
  return out;
}

std::string Parser::takeName(bool allowString) {
  if (!isNameToken(tok_, allowString)) syntaxError();
  std::string s = dequote(tok_);
  advance();
  return s;
}

// Reads name or db.name. Without a '.', *db keeps what it held, so an empty db means that none was
// written.
void Parser::qualifiedName(std::string* db, std::string* name) {
  *name = takeName();
  // Which part the first name was is known only once the '.' appears; it is then moved over to *db
  // and the real name read.
  if (acceptOp('.')) {
    *db = std::move(*name);
    *name = takeName();
  }
}

std::vector<std::string> Parser::nameList() {
  std::vector<std::string> names;
  do {
    names.push_back(takeName());
    // Tested after each addition, so an endless list is stopped at name 2001 instead of being
    // collected first.
    if (names.size() > kMaxColumns) fail("too many columns in name list");
  } while (acceptOp(','));
  return names;
}

bool Parser::ifNotExists() {
  // Both words are checked before anything is consumed, so an object that is itself named if can
  // still be read as a name. Once IF NOT has been seen, EXISTS is required.
  if (tok_.kw != Kw::kIf || peek(1).kw != Kw::kNot) return false;
  advance();
  advance();
  expectKw(Kw::kExists);
  return true;
}

bool Parser::ifExists() {
  if (tok_.kw != Kw::kIf || peek(1).kw != Kw::kExists) return false;
  advance();
  advance();
  return true;
}

// ---------------------------------------------------------------------------------------
// Expressions.

void Parser::setHeight(Expr* e) {
  int h = 0;
  if (e->left) h = std::max(h, e->left->height);
  if (e->right) h = std::max(h, e->right->height);
  if (e->escape) h = std::max(h, e->escape->height);
  for (const ExprPtr& x : e->list) {
    if (x) h = std::max(h, x->height);
  }
  e->height = h + 1;
  if (e->height > kMaxExprDepth) fail(kDepthMessage);
}

ExprPtr Parser::unaryNode(ExprOp op, ExprPtr operand, int pos) {
  ExprPtr e = newExpr(op, pos);
  e->left = std::move(operand);
  setHeight(e.get());
  return e;
}

// The node takes the position of its left operand, so it points at where the whole expression
// begins rather than at the operator. That position is read before left is moved away.
ExprPtr Parser::binaryNode(ExprOp op, ExprPtr left, ExprPtr right) {
  ExprPtr e = newExpr(op, left->pos);
  e->left = std::move(left);
  e->right = std::move(right);
  setHeight(e.get());
  return e;
}

// Reads at least one expression, so callers test for an empty list themselves. It sets no limit on
// the length; functionCall() and valuesRows() check the size afterwards.
ExprList Parser::exprList() {
  ExprList list;
  list.reserve(4);  // most lists are short: one allocation instead of growing 1, 2, 4
  do {
    list.push_back(expr());
  } while (acceptOp(','));
  return list;
}

// Looks at the current token without consuming it and gives its level as a binary or postfix
// operator, or kPrecNone, which ends the loop in binary().
int Parser::binaryPrecedence() {
  if (tok_.eof) return kPrecNone;
  if (tok_.type == TokenType::kOperator) {
    switch (tok_.op) {
      case opCode('='):
      case opCode('=', '='):
      case opCode('!', '='):
      case opCode('<', '>'):
        return kPrecEq;
      case opCode('<'):
      case opCode('<', '='):
      case opCode('>'):
      case opCode('>', '='):
        return kPrecCmp;
      case opCode('&'):
      case opCode('|'):
      case opCode('<', '<'):
      case opCode('>', '>'):
        return kPrecBit;
      case opCode('+'):
      case opCode('-'):
        return kPrecAdd;
      case opCode('*'):
      case opCode('/'):
      case opCode('%'):
        return kPrecMul;
      case opCode('|', '|'):
        return kPrecConcat;
      default:
        return kPrecNone;
    }
  }
  switch (tok_.kw) {
    case Kw::kOr:
      return kPrecOr;
    case Kw::kAnd:
      return kPrecAnd;
    case Kw::kIs:
    case Kw::kIn:
    case Kw::kLike:
    case Kw::kGlob:
    case Kw::kRegexp:
    case Kw::kMatch:
    case Kw::kBetween:
    case Kw::kIsnull:
    case Kw::kNotnull:
      return kPrecEq;
    case Kw::kNot:
      // NOT behind an operand is an operator just as the first half of NOT NULL, NOT IN, NOT LIKE
      // and the like. With another word after it the expression ends here and NOT is left to
      // whoever called.
      switch (peek(1).kw) {
        case Kw::kNull:
        case Kw::kIn:
        case Kw::kLike:
        case Kw::kGlob:
        case Kw::kRegexp:
        case Kw::kMatch:
        case Kw::kBetween:
          return kPrecEq;
        default:
          return kPrecNone;
      }
    default:
      return kPrecNone;
  }
}

// Precedence climbing: reads one operand, then keeps folding operators of level minPrec or higher
// into left. The right operand is read with the operator's level plus one, so equal operators
// group to the left: in a - b - c the inner call stops at the second '-', giving (a - b) - c,
// while in a + b * c it takes in the '*'.
ExprPtr Parser::binary(int minPrec) {
  DepthGuard guard(this);
  ExprPtr left;
  if (tok_.kw == Kw::kNot) {
    int pos = relPos(tok_);
    advance();
    // The operand is read at kPrecNot, then the loop below goes on with the caller's minPrec. NOT
    // a = b AND c thus becomes (NOT (a = b)) AND c.
    left = unaryNode(ExprOp::kNot, binary(kPrecNot), pos);
  } else {
    left = unary();
  }
  for (;;) {
    int prec = binaryPrecedence();
    if (prec == kPrecNone || prec < minPrec) return left;
    // A copy, because advance() replaces tok_ and the operator is still needed below.
    Token opTok = tok_;
    advance();
    if (opTok.type == TokenType::kOperator) {
      ExprOp op;
      switch (opTok.op) {
        case opCode('='):
        case opCode('=', '='):
          op = ExprOp::kEq;
          break;
        case opCode('!', '='):
        case opCode('<', '>'):
          op = ExprOp::kNe;
          break;
        case opCode('<'):
          op = ExprOp::kLt;
          break;
        case opCode('<', '='):
          op = ExprOp::kLe;
          break;
        case opCode('>'):
          op = ExprOp::kGt;
          break;
        case opCode('>', '='):
          op = ExprOp::kGe;
          break;
        case opCode('&'):
          op = ExprOp::kBitAnd;
          break;
        case opCode('|'):
          op = ExprOp::kBitOr;
          break;
        case opCode('<', '<'):
          op = ExprOp::kShl;
          break;
        case opCode('>', '>'):
          op = ExprOp::kShr;
          break;
        case opCode('+'):
          op = ExprOp::kAdd;
          break;
        case opCode('-'):
          op = ExprOp::kSub;
          break;
        case opCode('*'):
          op = ExprOp::kMul;
          break;
        case opCode('/'):
          op = ExprOp::kDiv;
          break;
        case opCode('%'):
          op = ExprOp::kMod;
          break;
        // binaryPrecedence() has let through only known operators, so what remains here is '||'.
        default:
          op = ExprOp::kConcat;
          break;
      }
      left = binaryNode(op, std::move(left), binary(prec + 1));
      continue;
    }
    switch (opTok.kw) {
      case Kw::kOr:
        left = binaryNode(ExprOp::kOr, std::move(left), binary(kPrecOr + 1));
        break;
      case Kw::kAnd:
        left = binaryNode(ExprOp::kAnd, std::move(left), binary(kPrecAnd + 1));
        break;
      // Covers IS, IS NOT, both DISTINCT FROM forms and the NULL tests. DISTINCT FROM flips the
      // flag: a IS DISTINCT FROM b becomes kIsNot, and a IS NOT DISTINCT FROM b becomes kIs.
      case Kw::kIs: {
        bool negated = acceptKw(Kw::kNot);
        if (tok_.kw == Kw::kDistinct) {
          // IS [NOT] DISTINCT FROM: the negation of IS [NOT].
          advance();
          expectKw(Kw::kFrom);
          negated = !negated;
        } else if (tok_.kw == Kw::kNull) {
          advance();
          // Read into a variable first: the order in which arguments are evaluated is unspecified,
          // so left->pos next to std::move(left) in one call might read a pointer that has been
          // moved from.
          int pos = left->pos;
          left = unaryNode(negated ? ExprOp::kNotNull : ExprOp::kIsNull, std::move(left), pos);
          break;
        }
        left = binaryNode(negated ? ExprOp::kIsNot : ExprOp::kIs, std::move(left),
                          binary(kPrecEq + 1));
        break;
      }
      case Kw::kIsnull: {
        int pos = left->pos;
        left = unaryNode(ExprOp::kIsNull, std::move(left), pos);
        break;
      }
      case Kw::kNotnull: {
        int pos = left->pos;
        left = unaryNode(ExprOp::kNotNull, std::move(left), pos);
        break;
      }
      // binaryPrecedence() accepted this NOT because of the word after it, which is now current.
      // After NULL, IN and BETWEEN are ruled out, the last branch can only be LIKE, GLOB, REGEXP
      // or MATCH.
      case Kw::kNot: {
        Kw next = tok_.kw;
        advance();
        if (next == Kw::kNull) {
          int pos = left->pos;
          left = unaryNode(ExprOp::kNotNull, std::move(left), pos);
        } else if (next == Kw::kIn) {
          left = inExpr(std::move(left), true);
        } else if (next == Kw::kBetween) {
          left = betweenExpr(std::move(left), true);
        } else {
          left = likeExpr(std::move(left), true, next);
        }
        break;
      }
      case Kw::kIn:
        left = inExpr(std::move(left), false);
        break;
      case Kw::kBetween:
        left = betweenExpr(std::move(left), false);
        break;
      default:  // LIKE GLOB REGEXP MATCH
        left = likeExpr(std::move(left), false, opTok.kw);
        break;
    }
  }
}

// Called with IN already consumed. The right side ends up in one of three places: select for a
// subquery, list for values, or db and table for a bare table name.
ExprPtr Parser::inExpr(ExprPtr left, bool notFlag) {
  ExprPtr e = newExpr(ExprOp::kIn, left->pos);
  e->left = std::move(left);
  e->notFlag = notFlag;
  if (acceptOp('(')) {
    if (isSelectStart()) {
      e->select = select();
    } else if (!isOp(')')) {
      e->list = exprList();
    }
    expectOp(')');
  } else {
    qualifiedName(&e->db, &e->table);
    if (isOp('(')) syntaxError();  // table-valued functions after IN
  }
  setHeight(e.get());
  return e;
}

// The four operators share one node kind and differ in text, which holds the operator's name in
// lower case whatever the spelling in the source.
ExprPtr Parser::likeExpr(ExprPtr left, bool notFlag, Kw op) {
  ExprPtr e = newExpr(ExprOp::kLike, left->pos);
  switch (op) {
    case Kw::kGlob:
      e->text = "glob";
      break;
    case Kw::kRegexp:
      e->text = "regexp";
      break;
    case Kw::kMatch:
      e->text = "match";
      break;
    default:
      e->text = "like";
      break;
  }
  e->notFlag = notFlag;
  e->left = std::move(left);
  // Pattern and escape are read above the equality level, so a LIKE b = c compares the result of
  // LIKE with c instead of taking b = c as the pattern.
  e->right = binary(kPrecEq + 1);
  if (acceptKw(Kw::kEscape)) e->escape = binary(kPrecEq + 1);
  setHeight(e.get());
  return e;
}

// Stores the tested value in left and the lower and upper bounds as list[0] and list[1].
ExprPtr Parser::betweenExpr(ExprPtr left, bool notFlag) {
  ExprPtr e = newExpr(ExprOp::kBetween, left->pos);
  e->notFlag = notFlag;
  e->left = std::move(left);
  // Reading the bounds above kPrecEq keeps AND out of them: the first AND separates the bounds,
  // and in x BETWEEN 1 AND 2 AND y the second is left for the calling loop, which gives (x BETWEEN
  // 1 AND 2) AND y.
  e->list.push_back(binary(kPrecEq + 1));
  expectKw(Kw::kAnd);
  e->list.push_back(binary(kPrecEq + 1));
  setHeight(e.get());
  return e;
}

// Recognises 2^63 written in decimal, leading zeros allowed. numberLiteral() without a sign turns
// that number into a real, because the largest int64 is one less, so unary() has to ask before the
// operand is read.
bool Parser::isMinInt64Magnitude(const Token& t) const {
  if (t.type != TokenType::kInteger) return false;
  std::string_view v = text(t);
  if (v.size() > 1 && (v[1] == 'x' || v[1] == 'X')) return false;
  size_t i = 0;
  while (i + 1 < v.size() && v[i] == '0') i++;
  return v.substr(i) == "9223372036854775808";
}

// Reads prefix signs and '~', then a primary with the COLLATE clauses behind it. COLLATE is
// attached inside the operand, so -a COLLATE nocase is the negation of (a COLLATE nocase).
ExprPtr Parser::unary() {
  if (!tok_.eof && tok_.type == TokenType::kOperator &&
      (tok_.op == opCode('-') || tok_.op == opCode('+') || tok_.op == opCode('~'))) {
    // A run of signs such as - - - x recurses from unary() to unary() without going through
    // binary(), so it needs its own count.
    DepthGuard guard(this);
    int op = tok_.op;
    int pos = relPos(tok_);
    advance();
    if (op == opCode('-') && isMinInt64Magnitude(tok_)) {
      // The one negative integer whose magnitude is no integer: keep it an integer.
      ExprPtr e = newExpr(ExprOp::kInteger, pos);
      e->ival = std::numeric_limits<int64_t>::min();
      advance();
      return e;
    }
    ExprPtr operand = unary();
    ExprOp kind = op == opCode('-')   ? ExprOp::kNeg
                  : op == opCode('+') ? ExprOp::kPlus
                                      : ExprOp::kBitNot;
    return unaryNode(kind, std::move(operand), pos);
  }
  ExprPtr e = primary();
  // Several COLLATE clauses nest, the last one written becoming the outermost node.
  while (tok_.kw == Kw::kCollate) {
    advance();
    int pos = e->pos;
    e = unaryNode(ExprOp::kCollate, std::move(e), pos);
    e->text = takeName();
  }
  return e;
}

ExprPtr Parser::numberLiteral(const Token& t, bool negative) {
  ExprPtr e = newExpr(ExprOp::kInteger, relPos(t));
  std::string_view v = text(t);
  if (t.type == TokenType::kFloat) {
    e->op = ExprOp::kFloat;
    e->rval = parseDouble(v);
    if (negative) e->rval = -e->rval;
    return e;
  }
  if (v.size() > 2 && (v[1] == 'x' || v[1] == 'X')) {
    // Hexadecimal: up to 16 digits, read as the 64-bit two's-complement pattern.
    size_t i = 2;
    while (i < v.size() && v[i] == '0') i++;
    // Leading zeros have been skipped and do not count towards the 16 digits. 0xFFFFFFFFFFFFFFFF
    // fills all 64 bits and is read as -1.
    if (v.size() - i > 16) fail("hex literal too big: " + std::string(v));
    uint64_t u = 0;
    for (; i < v.size(); i++) u = (u << 4) | uint64_t(hexValue(v[i]));
    int64_t x = int64_t(u);
    if (negative) {
      // Negating the smallest int64 would overflow, which is undefined for signed integers. Its
      // negation, 2^63, is therefore given as a real.
      if (x == std::numeric_limits<int64_t>::min()) {
        e->op = ExprOp::kFloat;
        e->rval = 9223372036854775808.0;
        return e;
      }
      x = -x;
    }
    e->ival = x;
    return e;
  }
  uint64_t u = 0;
  bool overflow = false;
  for (char c : v) {
    uint64_t d = uint64_t(c - '0');
    // Asks whether u * 10 + d would pass the uint64 maximum before computing it. For
    // 18446744073709551616, u is 1844674407370955161 when d is 6, and (max - 6) / 10 is
    // 1844674407370955160, so the overflow is seen; with a final 5 the number still fits.
    if (u > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
      break;
    }
    u = u * 10 + d;
  }
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (!overflow && u <= kMax) {
    e->ival = negative ? -int64_t(u) : int64_t(u);
  } else if (!overflow && negative && u == kMax + 1) {
    e->ival = std::numeric_limits<int64_t>::min();
  } else {
    // Too big for 64 bits: the literal is a real number.
    e->op = ExprOp::kFloat;
    e->rval = parseDouble(v);
    if (negative) e->rval = -e->rval;
  }
  return e;
}

// Gives a parameter its number. A plain '?' takes the next one after the highest so far, ?NNN its
// own, and a named one the number it got at first sight. In "?3, :a, ?, :a" the numbers are 3, 4,
// 5 and 4.
ExprPtr Parser::variable(const Token& t) {
  ExprPtr e = newExpr(ExprOp::kVariable, relPos(t));
  e->text = std::string(text(t));
  int index;
  if (e->text == "?") {
    index = nVar_ + 1;
  } else if (e->text[0] == '?') {
    int64_t v = 0;
    // The loop stops as soon as v passes the limit, so a long run of digits cannot overflow it. ?0
    // is refused by the lower bound below.
    for (size_t i = 1; i < e->text.size() && v <= kMaxVariableNumber; i++) {
      v = v * 10 + (e->text[i] - '0');
    }
    if (v < 1 || v > kMaxVariableNumber) {
      fail("variable number must be between ?1 and ?" + std::to_string(kMaxVariableNumber));
    }
    index = int(v);
  } else {
    auto found = namedVars_.find(e->text);
    if (found != namedVars_.end()) {
      index = found->second;
    } else {
      index = nVar_ + 1;
      namedVars_.emplace(e->text, index);
    }
  }
  if (index > kMaxVariableNumber) fail("too many SQL variables");
  // A jump such as ?5 as the first parameter raises the count to 5 at once; numbers 1 to 4 then
  // exist without a name.
  if (index > nVar_) {
    nVar_ = index;
    varNames_.resize(size_t(index));
  }
  // The first spelling used for a number is the one kept. A plain '?' gives no name, so a later ?1
  // can still name the slot that '?' took.
  if (e->text != "?" && varNames_[size_t(index) - 1].empty()) {
    varNames_[size_t(index) - 1] = e->text;
  }
  e->ival = index;
  return e;
}

// Reads one operand, choosing by token type and then, for words, by keyword. Keywords that begin a
// construct of their own are tried first; a word that does not fit its construct falls through to
// the end, where it is a column or function name unless reserved.
ExprPtr Parser::primary() {
  const Token t = tok_;
  int pos = relPos(t);
  if (t.eof) syntaxError();
  switch (t.type) {
    case TokenType::kInteger:
    case TokenType::kFloat: {
      ExprPtr e = numberLiteral(t, false);
      advance();
      return e;
    }
    case TokenType::kString: {
      ExprPtr e = newExpr(ExprOp::kString, pos);
      e->text = dequote(t);
      advance();
      return e;
    }
    case TokenType::kBlob: {
      ExprPtr e = newExpr(ExprOp::kBlob, pos);
      // Cuts off X' in front and the quote behind. X'0A0B' is 7 characters long, so 4 are taken
      // from offset 2, giving the bytes 0x0A and 0x0B.
      std::string_view v = text(t).substr(2, size_t(t.len) - 3);
      e->text.reserve(v.size() / 2);
      for (size_t i = 0; i + 1 < v.size(); i += 2) {
        e->text.push_back(char(hexValue(v[i]) * 16 + hexValue(v[i + 1])));
      }
      advance();
      return e;
    }
    case TokenType::kVariable: {
      ExprPtr e = variable(t);
      advance();
      return e;
    }
    case TokenType::kQuotedId:
      return columnOrFunction();
    case TokenType::kOperator:
      if (t.op == opCode('(')) return parenthesized();
      syntaxError();
    case TokenType::kId:
      break;
    default:
      syntaxError();
  }
  switch (t.kw) {
    case Kw::kNull:
      advance();
      return newExpr(ExprOp::kNull, pos);
    case Kw::kCase:
      return caseExpr();
    case Kw::kCast:
      if (isOpTok(peek(1), '(')) return castExpr();
      break;
    case Kw::kExists: {
      advance();
      expectOp('(');
      ExprPtr e = newExpr(ExprOp::kExists, pos);
      e->select = select();
      expectOp(')');
      return e;
    }
    case Kw::kRaise:
      if (isOpTok(peek(1), '(')) return raiseExpr();
      break;
    case Kw::kCurrentDate:
    case Kw::kCurrentTime:
    case Kw::kCurrentTimestamp:
      // With a '(' or '.' behind it the word is an ordinary function or table name, so it is left
      // to columnOrFunction().
      if (!isOpTok(peek(1), '(') && !isOpTok(peek(1), '.')) {
        // The current date/time words are calls of the zero-argument functions of the
        // same (lower-case) names, evaluated when the statement runs.
        ExprPtr e = newExpr(ExprOp::kFunction, pos);
        e->text = t.kw == Kw::kCurrentDate   ? "current_date"
                  : t.kw == Kw::kCurrentTime ? "current_time"
                                             : "current_timestamp";
        advance();
        return e;
      }
      break;
    case Kw::kTrue:
    case Kw::kFalse:
      if (!isOpTok(peek(1), '(') && !isOpTok(peek(1), '.')) {
        ExprPtr e = newExpr(ExprOp::kInteger, pos);
        // TRUE and FALSE are the integers 1 and 0. The word itself is kept in text, which
        // numberLiteral() leaves unset, so the node can still be told from a written 1 or 0.
        e->ival = t.kw == Kw::kTrue ? 1 : 0;
        e->text = std::string(text(t));
        advance();
        return e;
      }
      break;
    case Kw::kNot: {
      // NOT in an operand position of a tighter operator ("- NOT x", "a = NOT b").
      DepthGuard guard(this);
      advance();
      return unaryNode(ExprOp::kNot, binary(kPrecNot), pos);
    }
    default:
      break;
  }
  if (isReservedKeyword(t.kw)) syntaxError();
  return columnOrFunction();
}

// Reads name(...), column, table.column or db.table.column. The first name's role depends on how
// many dots follow, so it is assigned at the end.
ExprPtr Parser::columnOrFunction() {
  const Token t = tok_;
  int pos = relPos(t);
  std::string first = dequote(t);
  advance();
  if (isOp('(')) return functionCall(std::move(first), pos);
  ExprPtr e = newExpr(ExprOp::kColumn, pos);
  if (acceptOp('.')) {
    // String literals are refused after a dot, though quoted identifiers are fine.
    std::string second = takeName(false);
    if (acceptOp('.')) {
      e->db = std::move(first);
      e->table = std::move(second);
      e->text = takeName(false);
    } else {
      e->table = std::move(first);
      e->text = std::move(second);
    }
  } else {
    e->text = std::move(first);
    // Recorded for an unqualified name only; a name with a table in front leaves the flag unset.
    e->quotedId = t.type == TokenType::kQuotedId;
  }
  return e;
}

// Called with the name consumed and '(' current. f(*) sets starFlag and leaves the list empty, as
// f() does, so the flag is what tells them apart.
ExprPtr Parser::functionCall(std::string name, int pos) {
  expectOp('(');
  ExprPtr e = newExpr(ExprOp::kFunction, pos);
  e->text = std::move(name);
  if (acceptOp('*')) {
    e->starFlag = true;
  } else if (!isOp(')')) {
    if (acceptKw(Kw::kDistinct)) {
      e->distinct = true;
    } else {
      acceptKw(Kw::kAll);
    }
    e->list = exprList();
    // The call's argument count travels in 16 bits; far below that, refuse more than
    // kMaxFunctionArgs.
    if (e->list.size() > size_t(kMaxFunctionArgs))
      fail("too many arguments on function " + e->text);
  }
  expectOp(')');
  // FILTER and OVER are refused only when what follows shows that the clause is meant. Otherwise
  // the word is left unread for the caller.
  if (tok_.kw == Kw::kFilter && isOpTok(peek(1), '(')) fail("FILTER clauses are not supported");
  if (tok_.kw == Kw::kOver && (isOpTok(peek(1), '(') || isNameToken(peek(1), false))) {
    fail("window functions are not supported");
  }
  setHeight(e.get());
  return e;
}

// Three results share the opening parenthesis: a subquery, a single expression, or a row value. A
// single expression is returned as it is, with no node for the parentheses, so (a) and a give the
// same tree.
ExprPtr Parser::parenthesized() {
  int pos = relPos(tok_);
  advance();  // (
  if (isSelectStart()) {
    ExprPtr e = newExpr(ExprOp::kSubquery, pos);
    e->select = select();
    expectOp(')');
    return e;
  }
  ExprPtr first = expr();
  if (!isOp(',')) {
    expectOp(')');
    return first;
  }
  ExprPtr e = newExpr(ExprOp::kVector, pos);
  e->list.push_back(std::move(first));
  while (acceptOp(',')) {
    e->list.push_back(expr());
    if (e->list.size() > kMaxColumns) fail("too many terms in row value");
  }
  expectOp(')');
  setHeight(e.get());
  return e;
}

// The optional base operand goes to left, the WHEN and THEN expressions alternate in list, and
// ELSE goes to right. CASE x WHEN 1 THEN 'a' ELSE 'b' END gives left x, list [1, 'a'] and right
// 'b'; the list always has an even length.
ExprPtr Parser::caseExpr() {
  ExprPtr e = newExpr(ExprOp::kCase, relPos(tok_));
  advance();  // CASE
  // Checked here because expr() would otherwise be handed END as the base operand.
  if (tok_.kw == Kw::kEnd) syntaxError();
  if (tok_.kw != Kw::kWhen) e->left = expr();
  if (tok_.kw != Kw::kWhen) syntaxError();
  while (acceptKw(Kw::kWhen)) {
    e->list.push_back(expr());
    expectKw(Kw::kThen);
    e->list.push_back(expr());
  }
  if (acceptKw(Kw::kElse)) e->right = expr();
  expectKw(Kw::kEnd);
  setHeight(e.get());
  return e;
}

ExprPtr Parser::castExpr() {
  ExprPtr e = newExpr(ExprOp::kCast, relPos(tok_));
  advance();  // CAST
  expectOp('(');
  e->left = expr();
  expectKw(Kw::kAs);
  e->text = typeName();
  if (e->text.empty()) syntaxError();
  expectOp(')');
  setHeight(e.get());
  return e;
}

// The action is stored as a number in ival and the message in text. IGNORE takes no message; the
// other three require one, and it must be a string literal, not an expression.
ExprPtr Parser::raiseExpr() {
  ExprPtr e = newExpr(ExprOp::kRaise, relPos(tok_));
  advance();  // RAISE
  expectOp('(');
  if (acceptKw(Kw::kIgnore)) {
    e->ival = int64_t(ConflictAction::kIgnore);
  } else {
    if (acceptKw(Kw::kRollback)) {
      e->ival = int64_t(ConflictAction::kRollback);
    } else if (acceptKw(Kw::kAbort)) {
      e->ival = int64_t(ConflictAction::kAbort);
    } else if (acceptKw(Kw::kFail)) {
      e->ival = int64_t(ConflictAction::kFail);
    } else {
      syntaxError();
    }
    expectOp(',');
    if (tok_.eof || tok_.type != TokenType::kString) syntaxError();
    e->text = dequote(tok_);
    advance();
  }
  expectOp(')');
  return e;
}

// A type name: one or more words, then optionally (n) or (n, m); returned as written with
// blanks collapsed, or "" when there is none.
std::string Parser::typeName() {
  // The text is cut from the source later, from here to prevEnd_, so it keeps the user's spelling
  // and the sizes in parentheses.
  int start = tok_.pos;
  bool any = false;
  // Stops at reserved words and quoted names. GENERATED is left out by name so that "a INT
  // GENERATED ALWAYS" does not make it part of the type.
  while (isNameToken(tok_, false) && tok_.type == TokenType::kId && tok_.kw != Kw::kGenerated) {
    advance();
    any = true;
  }
  if (!any) return std::string();
  if (acceptOp('(')) {
    signedNumberText();
    if (acceptOp(',')) signedNumberText();
    expectOp(')');
  }
  return collapseBlanks(std::string_view(z_ + start, size_t(prevEnd_ - start)));
}

std::string Parser::signedNumberText() {
  int start = tok_.pos;
  if (isOp('+') || isOp('-')) advance();
  if (tok_.eof || (tok_.type != TokenType::kInteger && tok_.type != TokenType::kFloat)) {
    syntaxError();
  }
  advance();
  return raw(start, prevEnd_);
}

// ---------------------------------------------------------------------------------------
// SELECT.

bool Parser::isSelectStart() {
  if (tok_.kw == Kw::kSelect || tok_.kw == Kw::kValues) return true;
  if (tok_.kw == Kw::kWith) {
    const Token& next = peek(1);
    return next.kw == Kw::kRecursive || isNameToken(next, false);
  }
  return false;
}

// A WITH clause belongs to the whole compound, so it is attached to the node compound() returns,
// which stands for all the arms.
std::unique_ptr<Select> Parser::select() {
  DepthGuard guard(this);
  std::unique_ptr<WithClause> with;
  if (tok_.kw == Kw::kWith) with = withClause();
  std::unique_ptr<Select> s = compound();
  s->with = std::move(with);
  return s;
}

std::unique_ptr<WithClause> Parser::withClause() {
  auto w = std::make_unique<WithClause>();
  advance();  // WITH
  if (acceptKw(Kw::kRecursive)) w->recursive = true;
  do {
    CommonTableExpr cte;
    cte.name = takeName();
    if (acceptOp('(')) {
      cte.columns = nameList();
      expectOp(')');
    }
    expectKw(Kw::kAs);
    if (tok_.kw == Kw::kNot && peek(1).kw == Kw::kMaterialized) {
      advance();
      advance();
      // 1 stands for MATERIALIZED and 2 for NOT MATERIALIZED; the field is left alone when neither
      // is written.
      cte.materialized = 2;
    } else if (acceptKw(Kw::kMaterialized)) {
      cte.materialized = 1;
    }
    expectOp('(');
    cte.select = select();
    expectOp(')');
    w->ctes.push_back(std::move(cte));
  } while (acceptOp(','));
  return w;
}

// Builds a chain that starts at the last arm: for A UNION B EXCEPT C it returns C with op kExcept
// and prior B, and B has op kUnion and prior A. The operator is thus stored on the arm to its
// right, and a final ORDER BY or LIMIT lands on the returned node.
std::unique_ptr<Select> Parser::compound() {
  std::unique_ptr<Select> left = core();
  int terms = 1;
  // An ORDER BY or LIMIT ahead of a compound operator is refused once the whole SELECT has
  // been read; the message names the rightmost such arm's operator.
  std::string misplaced;
  for (;;) {
    bool hadOrder = false;
    bool hadLimit = false;
    if (tok_.kw == Kw::kOrder) {
      advance();
      expectKw(Kw::kBy);
      left->orderBy = orderList();
      hadOrder = true;
    }
    if (tok_.kw == Kw::kLimit) {
      limitClause(&left->limit, &left->offset);
      hadLimit = true;
    }
    CompoundOp op;
    const char* opName;
    if (tok_.kw == Kw::kUnion) {
      advance();
      op = acceptKw(Kw::kAll) ? CompoundOp::kUnionAll : CompoundOp::kUnion;
      opName = op == CompoundOp::kUnionAll ? "UNION ALL" : "UNION";
    } else if (tok_.kw == Kw::kIntersect) {
      advance();
      op = CompoundOp::kIntersect;
      opName = "INTERSECT";
    } else if (tok_.kw == Kw::kExcept) {
      advance();
      op = CompoundOp::kExcept;
      opName = "EXCEPT";
    } else {
      break;
    }
    if (hadOrder || hadLimit) {
      misplaced = std::string(hadOrder ? "ORDER BY" : "LIMIT") + " clause should come after " +
                  opName + " not before";
    }
    if (++terms > kMaxCompoundTerms) fail("too many terms in compound SELECT");
    std::unique_ptr<Select> right = core();
    right->op = op;
    right->prior = std::move(left);
    left = std::move(right);
  }
  // By now the last arm and its clauses have been read, so a syntax error further on takes
  // precedence over this message.
  if (!misplaced.empty()) fail(misplaced);
  return left;
}

// Reads one arm: VALUES rows or a SELECT up to HAVING. ORDER BY and LIMIT are left to compound(),
// since they apply to the compound as a whole.
std::unique_ptr<Select> Parser::core() {
  auto s = std::make_unique<Select>();
  s->pos = relPos(tok_);
  if (acceptKw(Kw::kValues)) {
    s->isValues = true;
    valuesRows(s.get());
    return s;
  }
  expectKw(Kw::kSelect);
  if (acceptKw(Kw::kDistinct)) {
    s->distinct = true;
  } else {
    acceptKw(Kw::kAll);
  }
  resultColumns(s.get());
  if (acceptKw(Kw::kFrom)) s->from = fromClause();
  if (acceptKw(Kw::kWhere)) s->where = expr();
  if (tok_.kw == Kw::kGroup) {
    advance();
    expectKw(Kw::kBy);
    s->groupBy = exprList();
  }
  if (acceptKw(Kw::kHaving)) s->having = expr();
  if (tok_.kw == Kw::kWindow && isNameToken(peek(1), false)) {
    fail("window functions are not supported");
  }
  return s;
}

void Parser::valuesRows(Select* s) {
  do {
    expectOp('(');
    ExprList row = exprList();
    expectOp(')');
    if (row.size() > kMaxColumns) fail("too many columns in result set");
    // Each row is compared with the first, so the width of the first row is the width of all.
    if (!s->valuesRows.empty() && row.size() != s->valuesRows[0].size()) {
      fail("all VALUES must have the same number of terms");
    }
    s->valuesRows.push_back(std::move(row));
  } while (acceptOp(','));
}

void Parser::resultColumns(Select* s) {
  do {
    ResultColumn rc;
    // A copy, since its position and text are needed after the tokens have been consumed.
    const Token first = tok_;
    if (isOp('*')) {
      rc.expr = newExpr(ExprOp::kStar, relPos(first));
      advance();
      rc.span = "*";
    } else if (isNameToken(tok_, false) && isOpTok(peek(1), '.') && isOpTok(peek(2), '*')) {
      rc.expr = newExpr(ExprOp::kStar, relPos(first));
      rc.expr->table = dequote(first);
      advance();
      advance();
      advance();
      rc.span = raw(first.pos, prevEnd_);
    } else {
      rc.expr = expr();
      // The span is the expression's source text without the alias, inner blanks included: for "a
      // + b AS c" it is "a  + b".
      rc.span = raw(first.pos, prevEnd_);
      if (acceptKw(Kw::kAs)) {
        rc.alias = takeName();
      } else if (isAliasToken(tok_)) {
        rc.alias = takeName();
      }
    }
    s->columns.push_back(std::move(rc));
    if (s->columns.size() > kMaxColumns) fail("too many columns in result set");
  } while (acceptOp(','));
}

// Returns the items in written order. Each join's kind and its ON or USING are stored on the item
// to its right, and the first item has neither.
std::vector<SrcItem> Parser::fromClause() {
  std::vector<SrcItem> items;
  items.push_back(srcItem());
  for (;;) {
    JoinType join;
    if (acceptOp(',')) {
      join = JoinType::kInner;
    } else {
      switch (tok_.kw) {
        case Kw::kNatural:
        case Kw::kLeft:
        case Kw::kRight:
        case Kw::kFull:
        case Kw::kInner:
        case Kw::kCross:
        case Kw::kJoin:
          break;
        default:
          return items;
      }
      bool natural = acceptKw(Kw::kNatural);
      if (acceptKw(Kw::kLeft)) {
        acceptKw(Kw::kOuter);
        join = natural ? JoinType::kNaturalLeft : JoinType::kLeft;
      } else if (!natural && acceptKw(Kw::kRight)) {
        acceptKw(Kw::kOuter);
        join = JoinType::kRight;
      } else if (!natural && acceptKw(Kw::kFull)) {
        acceptKw(Kw::kOuter);
        join = JoinType::kFull;
      } else if (!natural && acceptKw(Kw::kCross)) {
        join = JoinType::kCross;
      } else {
        // Also reached for NATURAL RIGHT, NATURAL FULL and NATURAL CROSS, because the branches
        // above ask for !natural. The JOIN expected next is then missing and these forms end as
        // syntax errors.
        acceptKw(Kw::kInner);
        join = natural ? JoinType::kNatural : JoinType::kInner;
      }
      expectKw(Kw::kJoin);
    }
    SrcItem item = srcItem();
    item.join = join;
    if (acceptKw(Kw::kOn)) {
      item.on = expr();
    } else if (acceptKw(Kw::kUsing)) {
      expectOp('(');
      item.usingCols = nameList();
      expectOp(')');
    }
    items.push_back(std::move(item));
  }
}

// Reads one FROM item: a subquery, a parenthesised join, a table, or a table-valued function with
// its arguments, then an alias and an index hint. It leaves join to fromClause().
SrcItem Parser::srcItem() {
  SrcItem item;
  item.pos = relPos(tok_);
  if (acceptOp('(')) {
    if (isSelectStart()) {
      item.subquery = select();
      expectOp(')');
    } else {
      // A parenthesised join: one table stays itself; several become "SELECT * FROM ...".
      DepthGuard guard(this);
      std::vector<SrcItem> inner = fromClause();
      expectOp(')');
      if (inner.size() == 1) {
        // Saved because the assignment replaces the whole item; the result should point at the
        // opening parenthesis. An alias written outside the parentheses replaces the inner one
        // further down.
        int pos = item.pos;
        item = std::move(inner[0]);
        item.pos = pos;
        item.join = JoinType::kInner;
      } else {
        auto sel = std::make_unique<Select>();
        sel->pos = item.pos;
        ResultColumn star;
        star.expr = newExpr(ExprOp::kStar, item.pos);
        star.span = "*";
        sel->columns.push_back(std::move(star));
        sel->from = std::move(inner);
        item.subquery = std::move(sel);
      }
    }
  } else {
    qualifiedName(&item.db, &item.name);
    if (acceptOp('(')) {
      item.isFunction = true;
      if (!isOp(')')) item.funcArgs = exprList();
      expectOp(')');
    }
  }
  if (acceptKw(Kw::kAs)) {
    item.alias = takeName();
  } else if (isFromAliasToken(tok_)) {
    item.alias = takeName();
  }
  if (!item.subquery) indexedHint(&item.indexedBy, &item.notIndexed);
  return item;
}

void Parser::indexedHint(std::string* indexedBy, bool* notIndexed) {
  // INDEXED BY names an index and NOT INDEXED sets the flag. A NOT with another word after it is
  // not consumed.
  if (tok_.kw == Kw::kIndexed) {
    advance();
    expectKw(Kw::kBy);
    *indexedBy = takeName();
  } else if (tok_.kw == Kw::kNot && peek(1).kw == Kw::kIndexed) {
    advance();
    advance();
    *notIndexed = true;
  }
}

std::vector<OrderTerm> Parser::orderList() {
  std::vector<OrderTerm> terms;
  do {
    OrderTerm t;
    t.expr = expr();
    if (acceptKw(Kw::kDesc)) {
      t.desc = true;
    } else {
      acceptKw(Kw::kAsc);
    }
    if (acceptKw(Kw::kNulls)) {
      if (acceptKw(Kw::kFirst)) {
        // 1 puts nulls first and 2 puts them last; the field is left at its default when NULLS is
        // not written.
        t.nulls = 1;
      } else {
        expectKw(Kw::kLast);
        t.nulls = 2;
      }
    }
    terms.push_back(std::move(t));
  } while (acceptOp(','));
  return terms;
}

// LIMIT x [OFFSET y] | LIMIT y, x
void Parser::limitClause(ExprPtr* limit, ExprPtr* offset) {
  // Lets UPDATE and DELETE call this unconditionally: without LIMIT both expressions stay as they
  // were. In the comma form the first number is the offset, so LIMIT 5, 10 skips 5 rows and
  // returns 10.
  if (!acceptKw(Kw::kLimit)) return;
  *limit = expr();
  if (acceptKw(Kw::kOffset)) {
    *offset = expr();
  } else if (acceptOp(',')) {
    *offset = std::move(*limit);
    *limit = expr();
  }
}

// ---------------------------------------------------------------------------------------
// Statements.

std::unique_ptr<Stmt> Parser::statement(int* tail) {
  while (isSemi()) advance();
  // An empty statement is no error: the caller gets null and a tail at the end of the text, which
  // ends a loop over a script.
  if (tok_.eof) {
    *tail = tok_.pos;
    return nullptr;
  }
  auto s = std::make_unique<Stmt>();
  int fullStart = tok_.pos;
  if (tok_.kw == Kw::kExplain) {
    advance();
    if (tok_.kw == Kw::kQuery && peek(1).kw == Kw::kPlan) {
      advance();
      advance();
      // 2 stands for EXPLAIN QUERY PLAN and 1 for plain EXPLAIN.
      s->explain = 2;
    } else {
      s->explain = 1;
    }
  }
  int start = tok_.pos;
  // Taken after EXPLAIN, so positions match s->sql, which leaves the prefix out; fullSql keeps it.
  // It must be set before statementBody() creates the first node.
  base_ = start;
  statementBody(s.get());
  s->sql = raw(start, prevEnd_);
  s->fullSql = raw(fullStart, prevEnd_);
  s->nVar = nVar_;
  s->varNames = std::move(varNames_);
  // Tested only after the texts are cut, and without consuming the ';'. For "SELECT 1; SELECT 2"
  // the tail is 9, just past the ';' at offset 8.
  if (tok_.eof) {
    *tail = tok_.pos;
  } else if (isSemi()) {
    *tail = tok_.pos + 1;
  } else {
    syntaxError();
  }
  return s;
}

void Parser::requireEnd() {
  while (isSemi()) advance();
  if (!tok_.eof) syntaxError();
}

ExprPtr Parser::expressionOnly() {
  ExprPtr e = expr();
  if (!tok_.eof) syntaxError();
  return e;
}

// Dispatches on the first keyword. Each branch leaves the token after the statement current, so
// that the caller can check the ending: statement() wants a ';' or the end, createTrigger() wants
// a ';'.
void Parser::statementBody(Stmt* s) {
  switch (tok_.kw) {
    case Kw::kSelect:
    case Kw::kValues:
      s->kind = StmtKind::kSelect;
      s->select = select();
      return;
    case Kw::kWith: {
      std::unique_ptr<WithClause> with = withClause();
      switch (tok_.kw) {
        case Kw::kSelect:
        case Kw::kValues:
          s->kind = StmtKind::kSelect;
          // compound() rather than select(), because the WITH clause has already been read and is
          // attached by hand.
          s->select = compound();
          s->select->with = std::move(with);
          return;
        case Kw::kInsert:
        case Kw::kReplace:
          s->with = std::move(with);
          insertStmt(s);
          return;
        case Kw::kUpdate:
          s->with = std::move(with);
          updateStmt(s);
          return;
        case Kw::kDelete:
          s->with = std::move(with);
          deleteStmt(s);
          return;
        default:
          syntaxError();
      }
    }
    case Kw::kInsert:
    case Kw::kReplace:
      insertStmt(s);
      return;
    case Kw::kUpdate:
      updateStmt(s);
      return;
    case Kw::kDelete:
      deleteStmt(s);
      return;
    case Kw::kCreate:
      createStmt(s);
      return;
    case Kw::kDrop:
      dropStmt(s);
      return;
    case Kw::kBegin:
    case Kw::kCommit:
    case Kw::kEnd:
    case Kw::kRollback:
    case Kw::kSavepoint:
    case Kw::kRelease:
      transactionStmt(s);
      return;
    case Kw::kPragma:
      pragmaStmt(s);
      return;
    case Kw::kAttach:
    case Kw::kDetach:
      attachStmt(s);
      return;
    case Kw::kAnalyze:
    case Kw::kReindex:
      s->kind = tok_.kw == Kw::kAnalyze ? StmtKind::kAnalyze : StmtKind::kReindex;
      advance();
      if (isNameToken(tok_, true)) qualifiedName(&s->db, &s->name);
      return;
    case Kw::kVacuum:
      s->kind = StmtKind::kVacuum;
      advance();
      if (isNameToken(tok_, true)) s->name = takeName();
      return;
    case Kw::kAlter:
      alterStmt(s);
      return;
    default:
      syntaxError();
  }
}

// Consumes exactly one action word. Shared by INSERT OR, UPDATE OR and ON CONFLICT.
ConflictAction Parser::conflictAction() {
  switch (tok_.kw) {
    case Kw::kRollback:
      advance();
      return ConflictAction::kRollback;
    case Kw::kAbort:
      advance();
      return ConflictAction::kAbort;
    case Kw::kFail:
      advance();
      return ConflictAction::kFail;
    case Kw::kIgnore:
      advance();
      return ConflictAction::kIgnore;
    case Kw::kReplace:
      advance();
      return ConflictAction::kReplace;
    default:
      syntaxError();
  }
}

// [ON CONFLICT action] after a constraint.
ConflictAction Parser::onConflict() {
  // Both words are checked before either is consumed, so an ON that begins something else stays
  // available.
  if (tok_.kw != Kw::kOn || peek(1).kw != Kw::kConflict) return ConflictAction::kDefault;
  advance();
  advance();
  return conflictAction();
}

// REPLACE INTO is read as INSERT OR REPLACE INTO. The source of the rows is either select, which
// also covers VALUES, or defaultValues with select left null; an empty columns list means that
// none was written.
void Parser::insertStmt(Stmt* s) {
  s->kind = StmtKind::kInsert;
  if (acceptKw(Kw::kReplace)) {
    s->onConflict = ConflictAction::kReplace;
  } else {
    expectKw(Kw::kInsert);
    if (acceptKw(Kw::kOr)) s->onConflict = conflictAction();
  }
  expectKw(Kw::kInto);
  qualifiedName(&s->db, &s->name);
  if (acceptKw(Kw::kAs)) s->alias = takeName();
  if (acceptOp('(')) {
    s->columns = nameList();
    expectOp(')');
  }
  if (tok_.kw == Kw::kDefault) {
    advance();
    expectKw(Kw::kValues);
    s->defaultValues = true;
  } else if (isSelectStart()) {
    s->select = select();
  } else {
    syntaxError();
  }
}

void Parser::updateStmt(Stmt* s) {
  s->kind = StmtKind::kUpdate;
  advance();  // UPDATE
  if (acceptKw(Kw::kOr)) s->onConflict = conflictAction();
  qualifiedName(&s->db, &s->name);
  if (acceptKw(Kw::kAs)) {
    s->alias = takeName();
  } else if (isFromAliasToken(tok_)) {
    s->alias = takeName();
  }
  std::string indexedBy;
  bool notIndexed = false;
  indexedHint(&indexedBy, &notIndexed);  // accepted; the planner chooses for itself
  expectKw(Kw::kSet);
  do {
    std::vector<std::string> cols;
    if (acceptOp('(')) {
      cols = nameList();
      expectOp(')');
    } else {
      cols.push_back(takeName());
    }
    // The first '=' is the assignment, and any later one belongs to the value: SET a = b = c
    // stores the comparison b = c in a.
    expectOp('=');
    ExprPtr value = expr();
    // One entry per assignment, not per column: SET (a, b) = (1, 2) gives a single entry with two
    // names and a row value.
    s->sets.emplace_back(std::move(cols), std::move(value));
  } while (acceptOp(','));
  if (acceptKw(Kw::kWhere)) s->where = expr();
  if (tok_.kw == Kw::kOrder) {
    advance();
    expectKw(Kw::kBy);
    s->orderBy = orderList();
  }
  limitClause(&s->limit, &s->offset);
}

void Parser::deleteStmt(Stmt* s) {
  s->kind = StmtKind::kDelete;
  advance();  // DELETE
  expectKw(Kw::kFrom);
  qualifiedName(&s->db, &s->name);
  if (acceptKw(Kw::kAs)) {
    s->alias = takeName();
  } else if (isFromAliasToken(tok_)) {
    s->alias = takeName();
  }
  std::string indexedBy;
  bool notIndexed = false;
  // Read so that the syntax is accepted; both results are dropped.
  indexedHint(&indexedBy, &notIndexed);
  if (acceptKw(Kw::kWhere)) s->where = expr();
  if (tok_.kw == Kw::kOrder) {
    advance();
    expectKw(Kw::kBy);
    s->orderBy = orderList();
  }
  limitClause(&s->limit, &s->offset);
}

void Parser::createStmt(Stmt* s) {
  advance();  // CREATE
  if (tok_.kw == Kw::kTemp || tok_.kw == Kw::kTemporary) {
    advance();
    s->temp = true;
  }
  switch (tok_.kw) {
    case Kw::kTable:
      createTable(s);
      return;
    case Kw::kView:
      createView(s);
      return;
    case Kw::kTrigger:
      createTrigger(s);
      return;
    case Kw::kUnique:
    // UNIQUE is not consumed here, since createIndex() reads it to set the flag.
    case Kw::kIndex:
      if (s->temp) syntaxError();
      createIndex(s);
      return;
    case Kw::kVirtual:
      if (s->temp) syntaxError();
      createVirtualTable(s);
      return;
    default:
      syntaxError();
  }
}

// Reads either AS SELECT, which leaves columnDefs empty, or a list of columns followed by table
// constraints, then the table options.
void Parser::createTable(Stmt* s) {
  s->kind = StmtKind::kCreateTable;
  advance();  // TABLE
  s->ifNotExists = ifNotExists();
  s->namePos = relPos(tok_);
  qualifiedName(&s->db, &s->name);
  if (acceptKw(Kw::kAs)) {
    s->select = select();
    return;
  }
  expectOp('(');
  bool inConstraints = false;
  for (;;) {
    switch (tok_.kw) {
      case Kw::kConstraint:
      case Kw::kPrimary:
      case Kw::kUnique:
      case Kw::kCheck:
      case Kw::kForeign:
        tableConstraint(s);
        inConstraints = true;
        break;
      default:
        // After the first table constraint no further column is accepted, so t(a, CHECK(a > 0), b)
        // fails at b.
        if (inConstraints) syntaxError();
        columnDef(s, &s->columnDefs);
        if (s->columnDefs.size() > kMaxColumns) fail("too many columns on " + s->name);
        break;
    }
    if (acceptOp(',')) continue;
    // Table constraints may also follow each other without a comma.
    if (inConstraints && !isOp(')')) continue;
    break;
  }
  expectOp(')');
  // Table options: WITHOUT ROWID, STRICT, separated by commas.
  for (;;) {
    if (tok_.kw == Kw::kWithout) {
      advance();
      // ROWID and STRICT are recognised by spelling, without regard to case.
      if (tok_.eof || tok_.type != TokenType::kId || !asciiEqual(text(tok_), "rowid")) {
        syntaxError();
      }
      advance();
      s->withoutRowid = true;
    } else if (!tok_.eof && tok_.type == TokenType::kId && asciiEqual(text(tok_), "strict")) {
      advance();
      s->strict = true;
    } else {
      return;
    }
    if (!acceptOp(',')) return;
    // After a comma another option has to follow, so a trailing comma is an error.
    if (tok_.kw != Kw::kWithout &&
        !(!tok_.eof && tok_.type == TokenType::kId && asciiEqual(text(tok_), "strict"))) {
      syntaxError();
    }
  }
}

// Reads a name, an optional type and any number of constraints in any order. The first token that
// begins no constraint ends the column and is left to the caller, which is how ALTER TABLE ADD can
// share this method.
void Parser::columnDef(Stmt* /*s*/, std::vector<ColumnDef>* out) {
  ColumnDef c;
  c.name = takeName();
  c.type = typeName();
  for (;;) {
    bool named = false;
    std::string constraintName;
    if (acceptKw(Kw::kConstraint)) {
      constraintName = takeName();
      named = true;
    }
    switch (tok_.kw) {
      case Kw::kPrimary:
        advance();
        expectKw(Kw::kKey);
        c.primaryKey = true;
        if (acceptKw(Kw::kDesc)) {
          c.pkDesc = true;
        } else {
          acceptKw(Kw::kAsc);
        }
        c.pkConflict = onConflict();
        if (acceptKw(Kw::kAutoincrement)) c.autoincrement = true;
        break;
      case Kw::kNot:
        advance();
        expectKw(Kw::kNull);
        c.notNull = true;
        c.notNullConflict = onConflict();
        break;
      case Kw::kNull:
        advance();
        // An explicit NULL constraint is accepted, conflict clause included, but records nothing.
        onConflict();
        break;
      case Kw::kUnique:
        advance();
        c.unique = true;
        c.uniqueConflict = onConflict();
        break;
      case Kw::kCheck:
        advance();
        expectOp('(');
        c.checks.push_back(expr());
        // checks and checkNames run in parallel, so an unnamed CHECK adds an empty name to keep
        // the indexes equal.
        c.checkNames.push_back(constraintName);
        expectOp(')');
        break;
      case Kw::kDefault:
        advance();
        defaultValue(&c);
        break;
      case Kw::kCollate:
        advance();
        c.collation = takeName();
        break;
      case Kw::kReferences:
        advance();
        c.fkTable = foreignKeyClause();
        break;
      case Kw::kGenerated:
        // GENERATED without ALWAYS is treated as the end of the column, like any other word that
        // begins no constraint.
        if (peek(1).kw != Kw::kAlways) {
          if (named) syntaxError();
          out->push_back(std::move(c));
          return;
        }
        fail("generated columns are not supported");
      case Kw::kAs:
        fail("generated columns are not supported");
      default:
        // CONSTRAINT name must be followed by a constraint; a name left hanging is an error.
        if (named) syntaxError();
        out->push_back(std::move(c));
        return;
    }
  }
}

// DEFAULT literal | signed number | (expr) | a name or keyword taken as its own text.
void Parser::defaultValue(ColumnDef* c) {
  int start = tok_.pos;
  if (tok_.eof) syntaxError();
  if (acceptOp('(')) {
    c->defaultValue = expr();
    expectOp(')');
  } else if (isOp('-') || isOp('+')) {
    bool negative = isOp('-');
    advance();
    if (tok_.eof || (tok_.type != TokenType::kInteger && tok_.type != TokenType::kFloat)) {
      syntaxError();
    }
    // The sign is folded into the literal, so DEFAULT -5 is one integer node with the value -5,
    // not a negation of 5.
    c->defaultValue = numberLiteral(tok_, negative);
    c->defaultValue->pos = relPos(tok_);
    advance();
  } else if (tok_.type == TokenType::kInteger || tok_.type == TokenType::kFloat ||
             tok_.type == TokenType::kString || tok_.type == TokenType::kBlob) {
    c->defaultValue = primary();
  } else if (tok_.type == TokenType::kId) {
    switch (tok_.kw) {
      case Kw::kNull:
      case Kw::kTrue:
      case Kw::kFalse:
      case Kw::kCurrentDate:
      case Kw::kCurrentTime:
      case Kw::kCurrentTimestamp:
        c->defaultValue = primary();
        break;
      default: {
        if (isReservedKeyword(tok_.kw)) syntaxError();
        ExprPtr e = newExpr(ExprOp::kString, relPos(tok_));
        // A bare word stands for itself as a string, spelled as written: DEFAULT abc gives 'abc'.
        // It is never a column reference.
        e->text = std::string(text(tok_));
        advance();
        c->defaultValue = std::move(e);
        break;
      }
    }
  } else if (tok_.type == TokenType::kQuotedId) {
    ExprPtr e = newExpr(ExprOp::kString, relPos(tok_));
    e->text = dequote(tok_);
    advance();
    c->defaultValue = std::move(e);
  } else {
    syntaxError();
  }
  // Keeps the source text next to the tree, with sign, quotes or parentheses: DEFAULT (1+2) gives
  // "(1+2)".
  c->defaultText = raw(start, prevEnd_);
}

// REFERENCES has been read: table [(columns)] [ON DELETE|UPDATE action | MATCH name |
// [NOT] DEFERRABLE [INITIALLY DEFERRED|IMMEDIATE]]... Returns the table name.
std::string Parser::foreignKeyClause() {
  // The parent table's name is the only thing kept. Its column list, the actions, MATCH and the
  // deferral words are checked for syntax and then dropped.
  std::string table = takeName();
  if (acceptOp('(')) {
    nameList();
    expectOp(')');
  }
  for (;;) {
    if (tok_.kw == Kw::kOn) {
      advance();
      if (!acceptKw(Kw::kDelete) && !acceptKw(Kw::kUpdate)) syntaxError();
      if (acceptKw(Kw::kSet)) {
        if (!acceptKw(Kw::kNull) && !acceptKw(Kw::kDefault)) syntaxError();
      } else if (acceptKw(Kw::kNo)) {
        expectKw(Kw::kAction);
      } else if (!acceptKw(Kw::kCascade) && !acceptKw(Kw::kRestrict)) {
        syntaxError();
      }
    } else if (tok_.kw == Kw::kMatch) {
      advance();
      takeName();
    } else if (tok_.kw == Kw::kDeferrable ||
               (tok_.kw == Kw::kNot && peek(1).kw == Kw::kDeferrable)) {
      acceptKw(Kw::kNot);
      expectKw(Kw::kDeferrable);
      if (acceptKw(Kw::kInitially)) {
        if (!acceptKw(Kw::kDeferred) && !acceptKw(Kw::kImmediate)) syntaxError();
      }
    } else {
      return table;
    }
  }
}

void Parser::tableConstraint(Stmt* s) {
  TableConstraint tc;
  if (acceptKw(Kw::kConstraint)) tc.name = takeName();
  switch (tok_.kw) {
    case Kw::kPrimary:
      advance();
      expectKw(Kw::kKey);
      tc.kind = TableConstraint::kPrimaryKey;
      expectOp('(');
      // Passing a pointer is what allows AUTOINCREMENT inside the parentheses; UNIQUE passes null,
      // so the word is a syntax error there.
      tc.columns = indexedColumns(&tc.autoincrement);
      expectOp(')');
      tc.conflict = onConflict();
      break;
    case Kw::kUnique:
      advance();
      tc.kind = TableConstraint::kUnique;
      expectOp('(');
      tc.columns = indexedColumns(nullptr);
      expectOp(')');
      tc.conflict = onConflict();
      break;
    case Kw::kCheck:
      advance();
      tc.kind = TableConstraint::kCheck;
      expectOp('(');
      tc.check = expr();
      expectOp(')');
      tc.conflict = onConflict();
      break;
    case Kw::kForeign:
      advance();
      expectKw(Kw::kKey);
      tc.kind = TableConstraint::kForeignKey;
      expectOp('(');
      // Foreign key columns are plain names, wrapped as IndexedColumn so that the constraint kinds
      // can share one list.
      for (std::string& name : nameList()) {
        IndexedColumn ic;
        ic.name = std::move(name);
        tc.columns.push_back(std::move(ic));
      }
      expectOp(')');
      expectKw(Kw::kReferences);
      tc.fkTable = foreignKeyClause();
      break;
    default:
      syntaxError();
  }
  s->constraints.push_back(std::move(tc));
}

// expr [COLLATE name] [ASC|DESC]: a plain column name goes to `name`, anything else to
// `expr`.
IndexedColumn Parser::indexedColumn() {
  IndexedColumn ic;
  ExprPtr e = expr();
  // expr() has already taken the COLLATE into the tree, so it is peeled off the top here: a
  // COLLATE nocase gives name a and collation nocase. In a || b COLLATE nocase it belongs to b,
  // the top node is the concatenation, and the whole goes to expr.
  if (e->op == ExprOp::kCollate) {
    ic.collation = e->text;
    // The operand is moved out before e is overwritten, since overwriting e frees the COLLATE node
    // that owned it.
    ExprPtr inner = std::move(e->left);
    e = std::move(inner);
  }
  if (e->op == ExprOp::kColumn && e->table.empty() && e->db.empty()) {
    ic.name = e->text;
  } else {
    ic.expr = std::move(e);
  }
  if (acceptKw(Kw::kDesc)) {
    ic.desc = true;
  } else {
    acceptKw(Kw::kAsc);
  }
  return ic;
}

std::vector<IndexedColumn> Parser::indexedColumns(bool* autoincrement) {
  std::vector<IndexedColumn> cols;
  do {
    cols.push_back(indexedColumn());
    if (autoincrement && acceptKw(Kw::kAutoincrement)) *autoincrement = true;
    if (cols.size() > kMaxColumns) fail("too many columns in index");
  } while (acceptOp(','));
  return cols;
}

void Parser::createIndex(Stmt* s) {
  s->kind = StmtKind::kCreateIndex;
  if (acceptKw(Kw::kUnique)) s->unique = true;
  expectKw(Kw::kIndex);
  s->ifNotExists = ifNotExists();
  s->namePos = relPos(tok_);
  qualifiedName(&s->db, &s->name);
  expectKw(Kw::kOn);
  s->table = takeName();
  expectOp('(');
  s->indexColumns = indexedColumns(nullptr);
  expectOp(')');
  if (acceptKw(Kw::kWhere)) s->where = expr();
}

void Parser::createView(Stmt* s) {
  s->kind = StmtKind::kCreateView;
  advance();  // VIEW
  s->ifNotExists = ifNotExists();
  s->namePos = relPos(tok_);
  qualifiedName(&s->db, &s->name);
  if (acceptOp('(')) {
    s->columns = nameList();
    expectOp(')');
  }
  expectKw(Kw::kAs);
  s->select = select();
}

// Reads the head of the trigger, then its body as a list of full statements. Parameters in the
// body count into the same nVar_ as the rest and are handed to the outer Stmt alone.
void Parser::createTrigger(Stmt* s) {
  s->kind = StmtKind::kCreateTrigger;
  advance();  // TRIGGER
  s->ifNotExists = ifNotExists();
  s->namePos = relPos(tok_);
  qualifiedName(&s->db, &s->name);
  if (acceptKw(Kw::kBefore)) {
    s->triggerTime = "BEFORE";
  } else if (acceptKw(Kw::kAfter)) {
    s->triggerTime = "AFTER";
  } else if (tok_.kw == Kw::kInstead) {
    advance();
    expectKw(Kw::kOf);
    s->triggerTime = "INSTEAD OF";
  } else {
    s->triggerTime = "BEFORE";  // the default
  }
  if (acceptKw(Kw::kDelete)) {
    s->triggerEvent = "DELETE";
  } else if (acceptKw(Kw::kInsert)) {
    s->triggerEvent = "INSERT";
  } else if (acceptKw(Kw::kUpdate)) {
    s->triggerEvent = "UPDATE";
    if (acceptKw(Kw::kOf)) s->triggerColumns = nameList();
  } else {
    syntaxError();
  }
  expectKw(Kw::kOn);
  s->table = takeName();
  if (acceptKw(Kw::kFor)) {
    expectKw(Kw::kEach);
    expectKw(Kw::kRow);
  }
  if (acceptKw(Kw::kWhen)) s->when = expr();
  expectKw(Kw::kBegin);
  do {
    switch (tok_.kw) {
      case Kw::kUpdate:
      case Kw::kInsert:
      case Kw::kReplace:
      case Kw::kDelete:
      case Kw::kSelect:
      case Kw::kValues:
      case Kw::kWith:
        break;
      default:
        syntaxError();
    }
    auto body = std::make_unique<Stmt>();
    // Each body statement has its own sql text and positions relative to it, so base_ moves to its
    // start and is put back once it is done.
    int savedBase = base_;
    int start = tok_.pos;
    base_ = start;
    statementBody(body.get());
    body->sql = raw(start, prevEnd_);
    body->fullSql = body->sql;
    base_ = savedBase;
    // The ';' is required even after the last statement, before END. The body has at least one
    // statement, because END is tested only after the first.
    if (!isSemi()) syntaxError();
    advance();
    s->body.push_back(std::move(body));
  } while (tok_.kw != Kw::kEnd);
  advance();  // END
}

void Parser::createVirtualTable(Stmt* s) {
  s->kind = StmtKind::kCreateVirtualTable;
  advance();  // VIRTUAL
  expectKw(Kw::kTable);
  s->ifNotExists = ifNotExists();
  s->namePos = relPos(tok_);
  qualifiedName(&s->db, &s->name);
  expectKw(Kw::kUsing);
  s->module = takeName();
  if (!acceptOp('(')) return;
  // Arguments are kept as raw texts, split at the commas outside nested parentheses.
  int depth = 0;
  int argStart = -1;
  bool sawComma = false;
  for (;;) {
    // A ';' ends the statement even inside the argument list, so it counts as a missing ')'.
    if (tok_.eof || isSemi()) syntaxError();
    if (isOp('(')) {
      depth++;
    } else if (isOp(')')) {
      if (depth == 0) break;
      depth--;
    } else if (isOp(',') && depth == 0) {
      // An argument runs from its first token to the end of its last, without the blanks around
      // it. m(a, b(c, d)) gives "a" and "b(c, d)", since the inner comma is at depth 1.
      s->moduleArgs.push_back(argStart < 0 ? std::string() : raw(argStart, prevEnd_));
      argStart = -1;
      sawComma = true;
      advance();
      continue;
    }
    if (argStart < 0) argStart = tok_.pos;
    advance();
  }
  if (argStart >= 0) {
    s->moduleArgs.push_back(raw(argStart, prevEnd_));
  } else if (sawComma) {
    s->moduleArgs.push_back(std::string());
  }
  advance();  // )
}

void Parser::dropStmt(Stmt* s) {
  advance();  // DROP
  switch (tok_.kw) {
    case Kw::kTable:
      s->kind = StmtKind::kDropTable;
      break;
    case Kw::kIndex:
      s->kind = StmtKind::kDropIndex;
      break;
    case Kw::kView:
      s->kind = StmtKind::kDropView;
      break;
    case Kw::kTrigger:
      s->kind = StmtKind::kDropTrigger;
      break;
    default:
      syntaxError();
  }
  advance();
  s->ifExists = ifExists();
  qualifiedName(&s->db, &s->name);
}

void Parser::transactionStmt(Stmt* s) {
  // Saved because the keyword is consumed before the switch below looks at it.
  Kw kw = tok_.kw;
  advance();
  switch (kw) {
    case Kw::kBegin:
      s->kind = StmtKind::kBegin;
      if (acceptKw(Kw::kDeferred)) {
        s->transType = TransType::kDeferred;
      } else if (acceptKw(Kw::kImmediate)) {
        s->transType = TransType::kImmediate;
      } else if (acceptKw(Kw::kExclusive)) {
        s->transType = TransType::kExclusive;
      }
      // A name after TRANSACTION is accepted and dropped.
      if (acceptKw(Kw::kTransaction) && isNameToken(tok_, false)) takeName();
      return;
    case Kw::kCommit:
    case Kw::kEnd:
      s->kind = StmtKind::kCommit;
      if (acceptKw(Kw::kTransaction) && isNameToken(tok_, false)) takeName();
      return;
    case Kw::kRollback:
      s->kind = StmtKind::kRollback;
      if (acceptKw(Kw::kTransaction) && isNameToken(tok_, false)) takeName();
      if (acceptKw(Kw::kTo)) {
        // SAVEPOINT is skipped as a noise word only when a name follows it; otherwise it is itself
        // the name, as in ROLLBACK TO savepoint. The kind stays kRollback either way, and a filled
        // savepoint marks the partial form.
        if (tok_.kw == Kw::kSavepoint && isNameToken(peek(1), true)) advance();
        s->savepoint = takeName();
      }
      return;
    case Kw::kSavepoint:
      s->kind = StmtKind::kSavepoint;
      s->savepoint = takeName();
      return;
    default:  // RELEASE
      s->kind = StmtKind::kRelease;
      if (tok_.kw == Kw::kSavepoint && isNameToken(peek(1), true)) advance();
      s->savepoint = takeName();
      return;
  }
}

// PRAGMA [db.]name [= value | (value)]. The value is a signed number (pragmaValue holds it
// folded), or a string, a quoted name, a name or any keyword (pragmaValue is then a kString
// of its text); pragmaValueText is the number as written or the dequoted text.
void Parser::pragmaStmt(Stmt* s) {
  s->kind = StmtKind::kPragma;
  advance();  // PRAGMA
  qualifiedName(&s->db, &s->name);
  bool paren = false;
  if (acceptOp('(')) {
    paren = true;
  } else if (!acceptOp('=')) {
    return;
  }
  if (tok_.eof) syntaxError();
  if (isOp('-') || isOp('+')) {
    bool negative = isOp('-');
    advance();
    if (tok_.eof || (tok_.type != TokenType::kInteger && tok_.type != TokenType::kFloat)) {
      syntaxError();
    }
    s->pragmaValue = numberLiteral(tok_, negative);
    // A leading '-' is put back in front of the digits, without blanks that may have stood
    // between; a leading '+' is not kept.
    s->pragmaValueText = (negative ? "-" : "") + std::string(text(tok_));
    advance();
  } else if (tok_.type == TokenType::kInteger || tok_.type == TokenType::kFloat) {
    s->pragmaValue = numberLiteral(tok_, false);
    s->pragmaValueText = std::string(text(tok_));
    advance();
  } else if (tok_.type == TokenType::kString || tok_.type == TokenType::kQuotedId ||
             tok_.type == TokenType::kId) {
    s->pragmaValueText = dequote(tok_);
    ExprPtr e = newExpr(ExprOp::kString, relPos(tok_));
    e->text = s->pragmaValueText;
    s->pragmaValue = std::move(e);
    advance();
  } else {
    syntaxError();
  }
  if (paren) expectOp(')');
}

void Parser::attachStmt(Stmt* s) {
  // A bare name in ATTACH / DETACH stands for its own text.
  auto nameAsText = [](ExprPtr e) {
    // The column node already holds the name in text, so changing op is enough to make it a
    // string. Names with a table or database in front are left as column references.
    if (e->op == ExprOp::kColumn && e->table.empty() && e->db.empty()) e->op = ExprOp::kString;
    return e;
  };
  if (acceptKw(Kw::kAttach)) {
    s->kind = StmtKind::kAttach;
    // DATABASE is a noise word unless AS follows directly; in ATTACH database AS x it is the file
    // expression itself.
    if (tok_.kw == Kw::kDatabase && peek(1).kw != Kw::kAs) advance();
    s->attachFile = nameAsText(expr());
    expectKw(Kw::kAs);
    s->attachName = nameAsText(expr());
    return;
  }
  advance();  // DETACH
  s->kind = StmtKind::kDetach;
  if (tok_.kw == Kw::kDatabase && isNameToken(peek(1), true)) advance();
  s->name = takeName();
}

void Parser::alterStmt(Stmt* s) {
  s->kind = StmtKind::kAlterTable;
  advance();  // ALTER
  expectKw(Kw::kTable);
  qualifiedName(&s->db, &s->name);
  // COLUMN is optional, and "column" may also be a column's name.
  auto optionalColumnWord = [this]() {
    // COLUMN is skipped only when a name comes after it. In "ALTER TABLE t DROP column" nothing
    // follows, so the column dropped is the one named column.
    if (tok_.kw == Kw::kColumn && isNameToken(peek(1), true)) advance();
  };
  if (acceptKw(Kw::kRename)) {
    // RENAME TO is tested first, as it renames the table; what is left after it is a column
    // rename.
    if (acceptKw(Kw::kTo)) {
      s->alter = Stmt::kRenameTable;
      s->newName = takeName();
      return;
    }
    optionalColumnWord();
    s->alter = Stmt::kRenameColumn;
    s->oldColumn = takeName();
    expectKw(Kw::kTo);
    s->newName = takeName();
  } else if (acceptKw(Kw::kAdd)) {
    optionalColumnWord();
    s->alter = Stmt::kAddColumn;
    columnDef(s, &s->columnDefs);
  } else if (acceptKw(Kw::kDrop)) {
    optionalColumnWord();
    s->alter = Stmt::kDropColumn;
    s->oldColumn = takeName();
  } else {
    syntaxError();
  }
}

// Runs one parse and turns its outcome into a Status. The Parser has to be created inside f,
// because its constructor already scans a token and may throw.
template <class F>
Status guarded(F&& f) {
  try {
    f();
    return Status();
  } catch (ParseFailure& failure) {
    return std::move(failure.status);
  } catch (const std::bad_alloc&) {
    return Status(OSTREL_RC_NOMEM, "out of memory");
  }
}

Status checkLength(size_t n) {
  // The limit lies below the largest int, so once this has passed, the entry points can convert
  // the length to the int offsets that tokens use.
  if (n > size_t(kMaxSqlLength)) {
    return Status(OSTREL_RC_TOOBIG, "SQL statement too long (maximum 1000000000 bytes)");
  }
  return Status();
}

}  // namespace

// Makes the parser's conversion available outside this file, so that readNumber() in
// insert_reuse.cpp gets the same double from the same digits as a full parse does.
double literalRealValue(const char* z, size_t n) {
  return parseDouble(std::string_view(z, n));
}

// Parses the first statement of a script and reports where the next one starts. A null out just
// checks the syntax, a null tail is ignored, and a negative n means the text ends at its NUL. On
// failure *out is null and *tail is 0.
Status parseStatement(const char* sql, int n, std::unique_ptr<Stmt>* out, int* tail) {
  std::unique_ptr<Stmt> discarded;
  if (out == nullptr) out = &discarded;
  out->reset();
  int ignored = 0;
  if (tail == nullptr) tail = &ignored;
  *tail = 0;
  // No text at all is treated like an empty statement: success, with *out null and *tail 0.
  if (sql == nullptr) return Status();
  // Capped at one above the limit: the value then fits an int however long the text is, and
  // checkLength() still refuses it.
  if (n < 0) n = int(std::min(std::strlen(sql), size_t(kMaxSqlLength) + 1));
  OSTREL_TRY(checkLength(size_t(n)));
  Status st = guarded([&] {
    Parser p(sql, n);
    *out = p.statement(tail);
  });
  // Callers can rely on *out being null whenever the status is an error.
  if (!st.isOk()) out->reset();
  return st;
}

// For text that must hold exactly one statement. Unlike parseStatement(), it refuses null or empty
// text, and also anything but semicolons after the statement.
Status parseSchemaSql(const char* sql, std::unique_ptr<Stmt>* out) {
  out->reset();
  if (sql == nullptr) return Status(OSTREL_RC_ERROR, "incomplete input");
  size_t n = std::strlen(sql);
  OSTREL_TRY(checkLength(n));
  Status st = guarded([&] {
    Parser p(sql, int(n));
    int tail = 0;
    *out = p.statement(&tail);
    // Thrown by hand because statement() reports an empty text as null, not as an error; guarded()
    // turns it into the returned Status.
    if (!*out) throw ParseFailure{Status(OSTREL_RC_ERROR, "incomplete input")};
    p.requireEnd();
  });
  if (!st.isOk()) out->reset();
  return st;
}

// For a lone expression outside a statement. Empty text fails as "incomplete input", since
// primary() finds no token to start with, and node positions count from the start of sql.
Status parseExpression(const char* sql, ExprPtr* out) {
  out->reset();
  if (sql == nullptr) return Status(OSTREL_RC_ERROR, "incomplete input");
  size_t n = std::strlen(sql);
  OSTREL_TRY(checkLength(n));
  Status st = guarded([&] {
    Parser p(sql, int(n));
    *out = p.expressionOnly();
  });
  if (!st.isOk()) out->reset();
  return st;
}

}  // namespace ostrel
