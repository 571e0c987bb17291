// insert_reuse.cpp: the kept programs of one-row literal INSERTs (see insert_reuse.h).
#include "sql/insert_reuse.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <limits>

#include "api/connection.h"
#include "sql/catalog.h"
#include "sql/tokenize.h"
#include "storage/btree.h"

namespace ostrel {

struct InsertReuse {
  Program prog;  // as compiled, before any run; the Init text is replaced on each use
  uint64_t epoch = 0;
  uint32_t disabledOptimizations = 0;  // the connection's setting it was compiled under
  size_t opsCapacity = 0;              // room the compiled program had for instructions
  int nValue = 0;
  SimpleInsert::Kind kinds[SimpleInsert::kMaxValues];
};

namespace {

// Moves on with every full compile and every schema reload, in any connection: a kept
// program is used only while it has not moved since the program was made.
std::atomic<uint64_t> gEpoch{1};
std::atomic<uint64_t> gUses{0};

// The parser's limit on the length of a statement's text.
constexpr int kMaxSqlLength = 1000000000;

// The first instruction that loads a value: Init, then OpenWrite of the table.
constexpr size_t kFirstLoad = 2;

struct Scanner {
  const unsigned char* z;
  int n;
  int pos = 0;
  // The next token other than blanks and comments; false at the end of the text.
  bool next(TokenType* type, int* start, int* len) {
    for (;;) {
      if (pos >= n || z[pos] == 0) return false;
      // Blanks and one-byte punctuation read here as the tokenizer reads them; the rest goes
      // through the tokenizer.
      unsigned char c = z[pos];
      if (isSqlSpace(c)) {
        pos++;
        continue;
      }
      if (c == '(' || c == ')' || c == ',' || c == ';') {
        *type = c == ';' ? TokenType::kSemi : TokenType::kOperator;
        *start = pos++;
        *len = 1;
        return true;
      }
      TokenType t;
      int l = scanToken(z + pos, size_t(n - pos), &t);
      int s = pos;
      pos += l;
      if (t == TokenType::kSpace || t == TokenType::kComment) continue;
      *type = t;
      *start = s;
      *len = l;
      return true;
    }
  }
};

// Whether the token is the keyword spelled (in upper case) by word.
bool isWordToken(const unsigned char* z, TokenType type, int start, int len, const char* word) {
  if (type != TokenType::kId) return false;
  for (int i = 0; i < len; i++) {
    unsigned char c = z[start + i];
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if (word[i] == 0 || c != static_cast<unsigned char>(word[i])) return false;
  }
  return word[len] == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool isOperatorToken(const unsigned char* z, TokenType type, int start, int len, char c) {
  return type == TokenType::kOperator && len == 1 && z[start] == c;
}

// Reads a number token (negated when it follows a '-') the way the parser and the code
// generator read it: the value and the instruction that loads it. False for hexadecimal.
bool readNumber(const char* t, TokenType type, int len, bool negative, SimpleInsert::Literal* out) {
  if (type == TokenType::kFloat) {
    out->kind = SimpleInsert::kReal;
    out->r = literalRealValue(t, size_t(len));
    if (negative) out->r = -out->r;
    return true;
  }
  if (len > 1 && (t[1] == 'x' || t[1] == 'X')) return false;
  uint64_t u = 0;
  bool overflow = false;
  for (int i = 0; i < len; i++) {
    uint64_t d = uint64_t(t[i] - '0');
    if (d > 9) return false;
    if (u > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
      break;
    }
    u = u * 10 + d;
  }
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (!overflow && u <= kMax) {
    out->i = negative ? -int64_t(u) : int64_t(u);
  } else if (!overflow && negative && u == kMax + 1) {
    out->i = std::numeric_limits<int64_t>::min();
  } else {
    out->kind = SimpleInsert::kReal;  // too big for 64 bits: a real number
    out->r = literalRealValue(t, size_t(len));
    if (negative) out->r = -out->r;
    return true;
  }
  out->kind =
      out->i >= INT_MIN && out->i <= INT_MAX ? SimpleInsert::kSmallInt : SimpleInsert::kBigInt;
  return true;
}

// Reads a literal token the way the parser does; false for anything that is not a plain
// literal (hexadecimal numbers, parameters, TRUE/FALSE, '+', names...).
bool readLiteral(Scanner* sc, TokenType type, int start, int len, SimpleInsert::Literal* out) {
  const unsigned char* z = sc->z;
  const char* t = reinterpret_cast<const char*>(z) + start;
  switch (type) {
    case TokenType::kString:
      out->kind = SimpleInsert::kText;
      out->pos = start;
      out->len = len;
      return true;
    case TokenType::kBlob:
      out->kind = SimpleInsert::kBlobValue;
      out->pos = start;
      out->len = len;
      return true;
    case TokenType::kFloat:
    case TokenType::kInteger:
      return readNumber(t, type, len, false, out);
    case TokenType::kOperator:
      // A negative number: '-' and a number token.
      if (len != 1 || t[0] != '-' || !sc->next(&type, &start, &len)) return false;
      if (type != TokenType::kInteger && type != TokenType::kFloat) return false;
      return readNumber(reinterpret_cast<const char*>(z) + start, type, len, true, out);
    case TokenType::kId:
      if (!isWordToken(z, type, start, len, "NULL")) return false;
      out->kind = SimpleInsert::kNull;
      return true;
    default:
      return false;
  }
}

// A blob literal's bytes (X'0A0B').
void blobInto(const char* v, int len, std::string* out) {
  out->clear();
  for (int i = 2; i + 1 < len - 1; i += 2) {
    out->push_back(char(hexDigit(v[i]) * 16 + hexDigit(v[i + 1])));
  }
}

// A string literal's value: the text between the quotes, doubled quotes made single.
void dequoteInto(const char* v, int len, std::string* out) {
  out->clear();
  char q = v[0];
  for (int i = 1; i + 1 < len; i++) {
    out->push_back(v[i]);
    if (v[i] == q) i++;
  }
}

// Whether instruction in loads literal lit exactly as code generation does.
bool loadsLiteral(const Instr& in, const SimpleInsert::Literal& lit, const char* sql,
                  std::string* scratch) {
  if (!in.comment.empty() || in.p5 != 0 || in.p3 != 0 || in.coll != nullptr) return false;
  switch (lit.kind) {
    case SimpleInsert::kNull:
      return in.op == Op::kNull && in.p1 == 0 && in.p4.kind == P4::kNone;
    case SimpleInsert::kSmallInt:
      return in.op == Op::kInteger && in.p1 == lit.i && in.p4.kind == P4::kNone;
    case SimpleInsert::kBigInt:
      return in.op == Op::kInt64 && in.p1 == 0 && in.p4.kind == P4::kInt64 && in.p4.i == lit.i;
    case SimpleInsert::kReal:
      return in.op == Op::kReal && in.p1 == 0 && in.p4.kind == P4::kReal &&
             std::memcmp(&in.p4.r, &lit.r, sizeof(double)) == 0;
    case SimpleInsert::kText:
      dequoteInto(sql + lit.pos, lit.len, scratch);
      return in.op == Op::kString8 && in.p4.kind == P4::kText && in.p4.text == *scratch &&
             in.p1 == int(scratch->size());
    case SimpleInsert::kBlobValue:
      blobInto(sql + lit.pos, lit.len, scratch);
      return in.op == Op::kBlob && in.p4.kind == P4::kText && in.p4.text == *scratch &&
             in.p1 == int(scratch->size());
  }
  return false;
}

// The instructions that may follow the value loads in a kept program: the rowid, NOT NULL
// checks, the record and its write, and the set-up block. Nothing here refers to functions,
// collations, indexes or other catalog objects.
bool reusableTail(const Instr& in) {
  switch (in.op) {
    case Op::kNewRowid:
    case Op::kNotNull:
    case Op::kIsNull:
    case Op::kMustBeInt:
    case Op::kGoto:
    case Op::kNotExists:
    case Op::kHalt:
    case Op::kHaltIfNull:
    case Op::kSCopy:
    case Op::kNull:
    case Op::kAffinity:
    case Op::kMakeRecord:
    case Op::kInsert:
    case Op::kTransaction:
    case Op::kNoop:
      break;
    default:
      return false;
  }
  return in.p4.kind == P4::kNone || in.p4.kind == P4::kText;
}

// The table of the statement when it is one a kept program may serve.
Table* plainTable(ostrel3_conn* db, const SimpleInsert& s, const char* sql) {
  std::string name;
  if (!s.nameQuoted) {
    name.assign(sql + s.nameStart, size_t(s.nameLen));
  } else if (sql[s.nameStart] == '[') {
    name.assign(sql + s.nameStart + 1, size_t(s.nameLen - 2));
  } else {
    dequoteInto(sql + s.nameStart, s.nameLen, &name);
  }
  int iDb = -1;
  Table* t = findTable(db, std::string(), name, &iDb);
  if (t == nullptr || t->isView || t->isVirtual || t->withoutRowid || t->root == kSchemaRoot ||
      t->root == 0 || t->autoincrement || !t->indexes.empty() || !t->checkTexts.empty() ||
      !t->checks.empty() || int(t->columns.size()) != s.nValue || iDb != t->iDb)
    return nullptr;
  return t;
}

bool cookiesMatch(ostrel3_conn* db, const Program& prog) {
  if (prog.schemaCookies.size() != db->dbs.size()) return false;
  for (size_t i = 0; i < db->dbs.size(); i++) {
    uint32_t c = db->dbs[i].schema ? db->dbs[i].schema->cookie : 0;
    if (prog.schemaCookies[i] != c) return false;
    if (db->dbs[i].schema && !db->dbs[i].schema->damage.empty()) return false;
  }
  return true;
}

// copyProgram names every field of Instr, P4 and Program: a new field must be added there.
static_assert(sizeof(void*) != 8 ||
                  (sizeof(Instr) == 176 && sizeof(P4) == 112 && sizeof(Program) == 200),
              "Instr, P4 or Program changed: update copyProgram");

// A copy of a kept program, with room for as many instructions as the compiled one had.
// The texts of the value loads (addresses [skipFrom, skipTo)) are left empty: they are
// replaced.
std::unique_ptr<Program> copyProgram(const Program& from, size_t capacity, size_t skipFrom,
                                     size_t skipTo) {
  auto p = std::make_unique<Program>();
  p->ops.reserve(std::max(capacity, from.ops.size()));
  for (size_t a = 0; a < from.ops.size(); a++) {
    const Instr& src = from.ops[a];
    if (a < skipFrom || a >= skipTo) {
      p->ops.push_back(src);
      continue;
    }
    Instr& in = p->ops.emplace_back();
    in.op = src.op;
    in.p1 = src.p1;
    in.p2 = src.p2;
    in.p3 = src.p3;
    in.p5 = src.p5;
    in.coll = src.coll;
    in.p4.kind = src.p4.kind;
    in.p4.i = src.p4.i;
    in.p4.r = src.p4.r;
    in.p4.func = src.p4.func;
    in.p4.coll = src.p4.coll;
    in.p4.ptr = src.p4.ptr;
    if (src.p4.keyInfo) in.p4.keyInfo = src.p4.keyInfo;
    if (src.p4.value) in.p4.value = src.p4.value;
    if (!src.comment.empty()) in.comment = src.comment;
  }
  p->nMem = from.nMem;
  p->nCursor = from.nCursor;
  p->nAcc = from.nAcc;
  p->columnNames = from.columnNames;
  p->columnDecltypes = from.columnDecltypes;
  p->nVar = from.nVar;
  p->varNames = from.varNames;
  p->readOnly = from.readOnly;
  p->explain = from.explain;
  p->plan = from.plan;
  p->schemaCookies = from.schemaCookies;
  p->keepAlive = from.keepAlive;
  return p;
}

void keepFor(Table* t, ostrel3_conn* db, const SimpleInsert& s, const char* sql,
             const Program& prog) {
  if (prog.explain != 0 || prog.nVar != 0 || !prog.varNames.empty() || prog.nAcc != 0 ||
      !prog.keepAlive.empty() || !prog.plan.empty() || !prog.columnNames.empty() ||
      !cookiesMatch(db, prog))
    return;
  const std::vector<Instr>& ops = prog.ops;
  if (ops.size() < kFirstLoad + size_t(s.nValue) || ops[0].op != Op::kInit ||
      ops[0].p4.kind != P4::kText || ops[1].op != Op::kOpenWrite || ops[1].p2 != int(t->root) ||
      ops[1].p3 != t->iDb || ops[1].p4.kind != P4::kInt || !ops[1].comment.empty())
    return;
  std::string scratch;
  for (int v = 0; v < s.nValue; v++) {
    if (!loadsLiteral(ops[kFirstLoad + size_t(v)], s.values[v], sql, &scratch)) return;
  }
  for (size_t a = kFirstLoad + size_t(s.nValue); a < ops.size(); a++) {
    if (!reusableTail(ops[a])) return;
  }
  auto kept = std::make_shared<InsertReuse>();
  kept->prog = prog;
  kept->opsCapacity = prog.ops.capacity();
  kept->prog.ops[0].p4.text.clear();
  kept->prog.ops[0].p4.text.shrink_to_fit();
  kept->nValue = s.nValue;
  for (int v = 0; v < s.nValue; v++) kept->kinds[v] = s.values[v].kind;
  kept->epoch = gEpoch.load(std::memory_order_relaxed);
  kept->disabledOptimizations = db->disabledOptimizations;
  t->keptInsert = std::move(kept);
}

bool reuseFor(ostrel3_conn* db, const SimpleInsert& s, const char* sql,
              std::unique_ptr<Program>* prog, int* tail) {
  Table* t = plainTable(db, s, sql);
  if (t == nullptr || !t->keptInsert) return false;
  const InsertReuse& kept = *t->keptInsert;
  if (kept.epoch != gEpoch.load(std::memory_order_relaxed) || kept.nValue != s.nValue ||
      kept.disabledOptimizations != db->disabledOptimizations || !cookiesMatch(db, kept.prog))
    return false;
  for (int v = 0; v < s.nValue; v++) {
    if (kept.kinds[v] != s.values[v].kind) return false;
  }
  auto p = copyProgram(kept.prog, kept.opsCapacity, kFirstLoad, kFirstLoad + size_t(s.nValue));
  // Texts are built as a full compile builds them, so that they hold the same storage (the
  // statement's memory figure counts it).
  p->ops[0].p4.text = std::string(sql + s.start, size_t(s.end - s.start));
  std::string scratch;
  for (int v = 0; v < s.nValue; v++) {
    const SimpleInsert::Literal& lit = s.values[v];
    Instr& in = p->ops[kFirstLoad + size_t(v)];
    switch (lit.kind) {
      case SimpleInsert::kNull:
        break;
      case SimpleInsert::kSmallInt:
        in.p1 = int(lit.i);
        break;
      case SimpleInsert::kBigInt:
        in.p4.i = lit.i;
        break;
      case SimpleInsert::kReal:
        in.p4.r = lit.r;
        break;
      case SimpleInsert::kText:
      case SimpleInsert::kBlobValue: {
        if (lit.kind == SimpleInsert::kText) {
          dequoteInto(sql + lit.pos, lit.len, &scratch);
        } else {
          blobInto(sql + lit.pos, lit.len, &scratch);
        }
        in.p4.text = std::string(scratch);
        in.p1 = int(in.p4.text.size());
        break;
      }
    }
  }
  *prog = std::move(p);
  *tail = s.tail;
  gUses.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

bool scanSimpleInsert(const char* sql, int n, SimpleInsert* out) {
  if (n <= 0 || n > kMaxSqlLength) return false;  // the parser's own limit decides
  Scanner sc{reinterpret_cast<const unsigned char*>(sql), n};
  const unsigned char* z = sc.z;
  TokenType type;
  int start, len;
  if (!sc.next(&type, &start, &len) || !isWordToken(z, type, start, len, "INSERT")) return false;
  out->start = start;
  if (!sc.next(&type, &start, &len) || !isWordToken(z, type, start, len, "INTO")) return false;
  // The table: a plain name that is no keyword, or a quoted one.
  if (!sc.next(&type, &start, &len)) return false;
  if (type == TokenType::kId) {
    if (keywordCode(reinterpret_cast<const char*>(z) + start, size_t(len)) != Kw::kNone)
      return false;
  } else if (type != TokenType::kQuotedId) {
    return false;
  }
  out->nameStart = start;
  out->nameLen = len;
  out->nameQuoted = type == TokenType::kQuotedId;
  if (!sc.next(&type, &start, &len) || !isWordToken(z, type, start, len, "VALUES")) return false;
  if (!sc.next(&type, &start, &len) || !isOperatorToken(z, type, start, len, '(')) return false;
  out->nValue = 0;
  for (;;) {
    if (out->nValue == SimpleInsert::kMaxValues || !sc.next(&type, &start, &len) ||
        !readLiteral(&sc, type, start, len, &out->values[out->nValue]))
      return false;
    out->nValue++;
    if (!sc.next(&type, &start, &len)) return false;
    if (isOperatorToken(z, type, start, len, ')')) break;
    if (!isOperatorToken(z, type, start, len, ',')) return false;
  }
  out->end = start + len;
  if (!sc.next(&type, &start, &len)) {
    out->tail = sc.pos;  // the end of the text (or its NUL)
    return true;
  }
  if (type != TokenType::kSemi) return false;
  out->tail = start + 1;
  return true;
}

void invalidateKeptPrograms() {
  gEpoch.fetch_add(1, std::memory_order_relaxed);
}

void keepInsertProgram(ostrel3_conn* db, const SimpleInsert& s, const char* sql,
                       const Program& prog) {
  Table* t = nullptr;
  try {
    t = plainTable(db, s, sql);
    if (t == nullptr) return;
    t->keptInsert.reset();
    keepFor(t, db, s, sql, prog);
  } catch (...) {
    // Keeping is optional: without memory for it the next statement compiles in full.
    if (t != nullptr) t->keptInsert.reset();
  }
}

bool reuseInsertProgram(ostrel3_conn* db, const SimpleInsert& s, const char* sql,
                        std::unique_ptr<Program>* prog, int* tail) {
  try {
    return reuseFor(db, s, sql, prog, tail);
  } catch (...) {
    return false;  // the full compile reports what it runs into
  }
}

uint64_t keptInsertUses() {
  return gUses.load(std::memory_order_relaxed);
}

}  // namespace ostrel
