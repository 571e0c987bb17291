// Parser: statements into syntax trees, expressions with their precedence, errors, limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/parser.h"

namespace ostrel {
namespace {

// --- helpers ------------------------------------------------------------------------------

std::unique_ptr<Stmt> parseOk(const std::string& sql) {
  // The checks here are EXPECT because gtest allows ASSERT only in functions that return void. A
  // failed parse is therefore recorded and the calling test carries on with whatever is returned.
  std::unique_ptr<Stmt> s;
  int tail = -1;
  Status st = parseStatement(sql.data(), int(sql.size()), &s, &tail);
  EXPECT_TRUE(st.isOk()) << sql << "\n  -> " << st.message();
  // Success with a null statement is a legal result for blank text, so it is checked apart from
  // the status. Callers of this helper always pass text that holds a statement.
  if (st.isOk()) {
    EXPECT_NE(s, nullptr) << sql;
  }
  // An empty statement stands in after a failure, so that callers can read fields such as kind
  // without dereferencing null.
  if (!s) s = std::make_unique<Stmt>();
  return s;
}

// Returns the message of a failed parse, or "(ok)" for a good one, so one string comparison serves
// both outcomes. The tail is not looked at: text after the first semicolon does not affect the
// result, and "SELECT 1; garbage" gives "(ok)".
std::string parseError(const std::string& sql) {
  std::unique_ptr<Stmt> s;
  int tail = -1;
  Status st = parseStatement(sql.data(), int(sql.size()), &s, &tail);
  if (st.isOk()) return "(ok)";
  // A failed parse must leave no half-built statement behind in the output pointer.
  EXPECT_EQ(s, nullptr);
  return st.message();
}

// Names for the operators that dump prints in its generic form. Unary minus and plus get words of
// their own, so "-a" gives (neg a) while "a - b" gives (- a b). An operator missing from this
// switch prints as "?", which shows up as a mismatch against the expected text.
const char* opName(ExprOp op) {
  switch (op) {
    case ExprOp::kNeg:
      return "neg";
    case ExprOp::kPlus:
      return "pos";
    case ExprOp::kNot:
      return "not";
    case ExprOp::kBitNot:
      return "~";
    case ExprOp::kAnd:
      return "and";
    case ExprOp::kOr:
      return "or";
    case ExprOp::kEq:
      return "=";
    case ExprOp::kNe:
      return "!=";
    case ExprOp::kLt:
      return "<";
    case ExprOp::kLe:
      return "<=";
    case ExprOp::kGt:
      return ">";
    case ExprOp::kGe:
      return ">=";
    case ExprOp::kIs:
      return "is";
    case ExprOp::kIsNot:
      return "isnot";
    case ExprOp::kAdd:
      return "+";
    case ExprOp::kSub:
      return "-";
    case ExprOp::kMul:
      return "*";
    case ExprOp::kDiv:
      return "/";
    case ExprOp::kMod:
      return "%";
    case ExprOp::kConcat:
      return "||";
    case ExprOp::kBitAnd:
      return "&";
    case ExprOp::kBitOr:
      return "|";
    case ExprOp::kShl:
      return "<<";
    case ExprOp::kShr:
      return ">>";
    case ExprOp::kIsNull:
      return "isnull";
    case ExprOp::kNotNull:
      return "notnull";
    default:
      return "?";
  }
}

// A compact rendering of an expression tree: (op a b), literals as written in SQL.
std::string dump(const Expr* e) {
  // A missing child becomes visible text instead of a crash, so the comparison fails with a
  // readable tree.
  if (!e) return "<null>";
  // Joins the elements with single blanks and recurses through dump. An empty list gives an empty
  // string, so "a NOT IN ()" renders as (notin a []).
  auto list = [](const ExprList& l) {
    std::string s;
    for (size_t i = 0; i < l.size(); i++) s += (i ? " " : "") + dump(l[i].get());
    return s;
  };
  switch (e->op) {
    case ExprOp::kNull:
      return "NULL";
    case ExprOp::kInteger:
      return std::to_string(e->ival);
    // The f prefix keeps a real apart from an integer of the same value: .5e1 prints as f5, while
    // the integer prints as 5. Seventeen significant digits are enough to tell any two different
    // doubles apart.
    case ExprOp::kFloat: {
      char buf[64];
      snprintf(buf, sizeof buf, "f%.17g", e->rval);
      return buf;
    }
    // The stored text is printed without doubling its quotes again, so the output shows the
    // decoded value: 'it''s' comes out as 'it's'.
    case ExprOp::kString:
      return "'" + e->text + "'";
    case ExprOp::kBlob: {
      std::string s = "x'";
      // The loop variable is unsigned so that a byte such as 0xff reaches the %02x format as 255,
      // not as a negative int. The buffer holds two digits and the terminator.
      for (unsigned char c : e->text) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        s += b;
      }
      return s + "'";
    }
    // The number after # is the one assigned to the parameter, which makes reuse visible: both
    // uses of :a in one statement print the same number.
    case ExprOp::kVariable:
      return e->text + "#" + std::to_string(e->ival);
    // A trailing double quote marks a column whose own name was written quoted, so "q" prints as
    // q". It does not cover the qualifier: "a""b".c prints as a"b.c, where the quote inside comes
    // from the doubled one in the source.
    case ExprOp::kColumn:
      return (e->db.empty() ? "" : e->db + ".") + (e->table.empty() ? "" : e->table + ".") +
             e->text + (e->quotedId ? "\"" : "");
    case ExprOp::kStar:
      return e->table.empty() ? "*" : e->table + ".*";
    // LIKE, GLOB, REGEXP and MATCH share this node kind, and the text field says which one it is.
    // The ESCAPE operand is printed third, and only when there is one.
    case ExprOp::kLike:
      return std::string("(") + (e->notFlag ? "not" : "") + e->text + " " + dump(e->left.get()) +
             " " + dump(e->right.get()) + (e->escape ? " " + dump(e->escape.get()) : "") + ")";
    // The tested value is in left and the two bounds are in list, low one first.
    case ExprOp::kBetween:
      return std::string("(") + (e->notFlag ? "not" : "") + "between " + dump(e->left.get()) + " " +
             list(e->list) + ")";
    // The right side of IN takes one of three forms, tested in this order: a subquery, a table
    // name, a plain list. The list comes last because it may be empty, so its emptiness could not
    // select a form.
    case ExprOp::kIn: {
      std::string s = std::string("(") + (e->notFlag ? "not" : "") + "in " + dump(e->left.get());
      if (e->select) return s + " select)";
      if (!e->table.empty())
        return s + " table:" + (e->db.empty() ? "" : e->db + ".") + e->table + ")";
      return s + " [" + list(e->list) + "])";
    }
    case ExprOp::kExists:
      return "(exists)";
    case ExprOp::kSubquery:
      return "(subquery)";
    // The optional operand is in left, ELSE is in right, and list holds WHEN and THEN values
    // alternately. "CASE x WHEN 1 THEN 'a' END" gives (case x 1 'a'): since the list comes in
    // pairs, an odd number of items before "else" means that there is an operand.
    case ExprOp::kCase:
      return "(case" + (e->left ? " " + dump(e->left.get()) : std::string()) + " " + list(e->list) +
             (e->right ? " else " + dump(e->right.get()) : std::string()) + ")";
    case ExprOp::kCast:
      return "(cast " + dump(e->left.get()) + " " + e->text + ")";
    case ExprOp::kCollate:
      return "(collate " + dump(e->left.get()) + " " + e->text + ")";
    // DISTINCT and the star of count(*) are flags on the node and not arguments, so they are
    // printed ahead of the list. The function name keeps the case it was written in, as in Substr.
    case ExprOp::kFunction:
      return e->text + "(" + (e->distinct ? "distinct " : "") + (e->starFlag ? "*" : "") +
             list(e->list) + ")";
    // The number identifies the action: RAISE(IGNORE) prints 4 with an empty message, and
    // RAISE(ABORT, ...) prints 2.
    case ExprOp::kRaise:
      return "(raise " + std::to_string(e->ival) + " '" + e->text + "')";
    case ExprOp::kVector:
      return "(vec " + list(e->list) + ")";
    default:
      // Whether an operator is unary or binary is read from the right child, so a binary node that
      // lost its right side would print like a unary one and fail the comparison.
      if (e->right) {
        return std::string("(") + opName(e->op) + " " + dump(e->left.get()) + " " +
               dump(e->right.get()) + ")";
      }
      return std::string("(") + opName(e->op) + " " + dump(e->left.get()) + ")";
  }
}

// Renders a lone expression, or the error with an "error: " prefix, so that the tables below can
// expect either a tree or a failure through the same string comparison.
std::string exprOf(const std::string& text) {
  ExprPtr e;
  Status st = parseExpression(text.c_str(), &e);
  if (!st.isOk()) return "error: " + st.message();
  return dump(e.get());
}

// --- expressions --------------------------------------------------------------------------

TEST(ParserExpr, PrecedenceAndAssociativity) {
  // The nesting of the expected text shows how tightly each operator binds. In "a + b * c || d"
  // the concatenation is innermost, so || binds tighter than *, and * tighter than +. COLLATE
  // binds tighter than unary minus, while NOT is looser than = and covers the whole of "a = b".
  // Different spellings meet in one node: IS DISTINCT FROM gives isnot, and ISNULL equals IS NULL.
  // Parentheses leave no node, so ((a)) is just a.
  const std::pair<const char*, const char*> cases[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"a OR b AND c", "(or a (and b c))"},
      {"NOT a = b", "(not (= a b))"},
      {"NOT a AND b", "(and (not a) b)"},
      {"a = b < c", "(= a (< b c))"},
      {"a < b & c", "(< a (& b c))"},
      {"a & b + c", "(& a (+ b c))"},
      {"a + b * c || d", "(+ a (* b (|| c d)))"},
      {"-a || b", "(|| (neg a) b)"},
      {"- - a", "(neg (neg a))"},
      {"~a * +b", "(* (~ a) (pos b))"},
      {"-a COLLATE nocase", "(neg (collate a nocase))"},
      {"a || b COLLATE c", "(|| a (collate b c))"},
      {"a == b <> c != d", "(!= (!= (= a b) c) d)"},
      {"a << 1 >> 2 | 3", "(| (>> (<< a 1) 2) 3)"},
      {"a % b / c", "(/ (% a b) c)"},
      {"a IS b", "(is a b)"},
      {"a IS NOT b", "(isnot a b)"},
      {"a IS NULL", "(isnull a)"},
      {"a IS NOT NULL", "(notnull a)"},
      {"a IS DISTINCT FROM b", "(isnot a b)"},
      {"a IS NOT DISTINCT FROM b", "(is a b)"},
      {"a ISNULL", "(isnull a)"},
      {"a NOTNULL", "(notnull a)"},
      {"a NOT NULL", "(notnull a)"},
      {"a NOT NULL AND b", "(and (notnull a) b)"},
      {"a BETWEEN 1 AND 2", "(between a 1 2)"},
      {"a NOT BETWEEN 1 + 1 AND 2 AND c", "(and (notbetween a (+ 1 1) 2) c)"},
      {"a LIKE 'x%'", "(like a 'x%')"},
      {"a NOT LIKE 'x' ESCAPE '\\'", "(notlike a 'x' '\\')"},
      {"a GLOB 'x*' OR b REGEXP 'y'", "(or (glob a 'x*') (regexp b 'y'))"},
      {"a NOT MATCH b", "(notmatch a b)"},
      {"a IN (1, 2)", "(in a [1 2])"},
      {"a NOT IN ()", "(notin a [])"},
      {"a IN (SELECT 1)", "(in a select)"},
      {"a IN t", "(in a table:t)"},
      {"a IN main.t", "(in a table:main.t)"},
      {"NOT EXISTS (SELECT 1)", "(not (exists))"},
      {"(SELECT 1) + 1", "(+ (subquery) 1)"},
      {"(a, b) = (1, 2)", "(= (vec a b) (vec 1 2))"},
      {"((a))", "a"},
      {"CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END", "(case a 1 b 2 else 3)"},
      {"CASE x WHEN 1 THEN 'a' END", "(case x 1 'a')"},
      {"CAST(a AS VARCHAR(10))", "(cast a VARCHAR(10))"},
      {"CAST(a AS  unsigned   big int)", "(cast a unsigned big int)"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT a)", "count(distinct a)"},
      {"f()", "f()"},
      {"Substr(a, 1, 2)", "Substr(a 1 2)"},
      {"t.c + db.t.c", "(+ t.c db.t.c)"},
      {"\"q\"", "q\""},
      {"\"a\"\"b\".c", "a\"b.c"},
      {"[x y]", "x y\""},
      {"RAISE(IGNORE)", "(raise 4 '')"},
      {"RAISE(ABORT, 'no ''way''')", "(raise 2 'no 'way'')"},
      {"CURRENT_TIMESTAMP", "current_timestamp()"},
      {"current_date || current_time", "(|| current_date() current_time())"},
      {"TRUE AND false", "(and 1 0)"},
      {"a = NOT b", "(= a (not b))"},
      // Unreserved keywords as names: columns and functions.
      {"key + value + type + name + text + date",
       "(+ (+ (+ (+ (+ key value) type) name) text) date)"},
      {"replace(a, 'x', 'y')", "replace(a 'x' 'y')"},
      {"like(a, b) + glob(c, d)", "(+ like(a b) glob(c d))"},
      {"temp + rowid + left + match", "(+ (+ (+ temp rowid) left) match)"},
      {"t.key", "t.key"},
  };
  // The helper returns a std::string, so the comparison with the expected const char* is by
  // characters and not by address.
  for (const auto& [text, expected] : cases) EXPECT_EQ(exprOf(text), expected) << text;
}

TEST(ParserExpr, Literals) {
  // The edges of the 64-bit integer decide most rows. 9223372036854775808 is one above the maximum
  // and becomes a real, but directly under a minus sign it is the minimum and is folded into one
  // integer. Other negatives are not folded: -5 stays (neg 5). Hex digits are taken as a 64-bit
  // pattern, so sixteen F digits give -1.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "f9.2233720368547758e+18"},  // too big: a real
      {"-9223372036854775808", "-9223372036854775808"},    // but this one is an integer
      {"-9223372036854775809", "(neg f9.2233720368547758e+18)"},
      {"- 9223372036854775808", "-9223372036854775808"},
      {"99999999999999999999999", "f9.9999999999999992e+22"},
      {"-5", "(neg 5)"},
      {"0x10", "16"},
      {"0xFFFFFFFFFFFFFFFF", "-1"},
      {"0x8000000000000000", "-9223372036854775808"},
      {"0x00000000000000000001", "1"},  // leading zeros do not count
      {"1.5", "f1.5"},
      {".5e1", "f5"},
      {"1e400", "finf"},
      {"1e-400", "f0"},
      {"'it''s'", "'it's'"},
      {"''", "''"},
      {"X'00fF'", "x'00ff'"},
      {"x''", "x''"},
      {"NULL", "NULL"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(exprOf(text), expected) << text;
  // Seventeen digits without leading zeros do not fit in 64 bits. A decimal literal of excessive
  // size turns into a real, but hex has no such fallback and fails.
  EXPECT_EQ(exprOf("0x10000000000000000"), "error: hex literal too big: 0x10000000000000000");
}

TEST(ParserExpr, ParametersAreNumbered) {
  // A bare ? takes one more than the highest number used so far, and a new name does the same.
  // After ?5 the next ? is therefore 6. A repeated :a returns to 2, ?2 refers to that same
  // parameter, and :A gets 9 because names are case-sensitive.
  auto s = parseOk("SELECT ?, :a, ?5, ?, :a, @b, $c::d(x), ?2, :A");
  ASSERT_EQ(s->select->columns.size(), 9u);
  std::vector<std::string> got;
  for (auto& rc : s->select->columns) got.push_back(dump(rc.expr.get()));
  EXPECT_EQ(got, (std::vector<std::string>{"?#1", ":a#2", "?5#5", "?#6", ":a#2", "@b#7",
                                           "$c::d(x)#8", "?2#2", ":A#9"}));
  // This is the highest number assigned and not a count of the parameters in use: 3 and 4 appear
  // nowhere in the statement but still have slots.
  EXPECT_EQ(s->nVar, 9);
  // The name of parameter n is at index n - 1. Bare ? parameters and unused numbers have an empty
  // name, ?5 is stored with its digits, and slot 2 keeps :a even though ?2 also refers to it.
  EXPECT_EQ(s->varNames,
            (std::vector<std::string>{"", ":a", "", "", "?5", "", "@b", "$c::d(x)", ":A"}));
  EXPECT_EQ(parseError("SELECT ?0"), "variable number must be between ?1 and ?32766");
  EXPECT_EQ(parseError("SELECT ?32767"), "variable number must be between ?1 and ?32766");
  // These digits exceed a 64-bit integer, so the number has to be rejected as out of range and
  // must not wrap into a value that looks valid.
  EXPECT_EQ(parseError("SELECT ?99999999999999999999"),
            "variable number must be between ?1 and ?32766");
  // The limit itself is allowed, and one parameter is enough to raise the count to 32766.
  EXPECT_EQ(parseOk("SELECT ?32766")->nVar, 32766);
  // Many distinct names number in order; one past the limit fails.
  std::string names = "SELECT 1 IN (:v1";
  for (int i = 2; i <= 32766; i++) names += ", :v" + std::to_string(i);
  // The list already uses all 32766 numbers. Adding :v7 still works because the name is known and
  // needs no new number, whereas the bare ? two checks below would need 32767.
  auto many = parseOk(names + ", :v7)");
  EXPECT_EQ(many->nVar, 32766);
  EXPECT_EQ(many->varNames[32765], ":v32766");
  EXPECT_EQ(parseError(names + ", ?)"), "too many SQL variables");
  // Parameters of a trigger body count for the whole statement.
  auto t = parseOk("CREATE TRIGGER tr AFTER INSERT ON t WHEN ?1 BEGIN SELECT :x; END");
  // The WHEN clause takes number 1, and :x inside the body continues from there with 2, so both
  // parts share one numbering.
  EXPECT_EQ(t->nVar, 2);
}

TEST(ParserExpr, PositionsAreOffsetsIntoTheStatementText) {
  // The two leading blanks and the EXPLAIN word are not part of sql, so offset 0 is the S of
  // SELECT. Positions counted from the raw input would be larger by the length of that prefix.
  auto s = parseOk("  EXPLAIN SELECT a, b + c FROM t WHERE x = 1");
  EXPECT_EQ(s->sql, "SELECT a, b + c FROM t WHERE x = 1");
  const Select& sel = *s->select;
  EXPECT_EQ(sel.pos, 0);
  // "SELECT " is seven characters long, which puts a at 7; the comma and a blank then put b at 10.
  EXPECT_EQ(sel.columns[0].expr->pos, 7);
  EXPECT_EQ(sel.columns[1].expr->pos, 10);  // a binary node starts at its left
  EXPECT_EQ(sel.columns[1].expr->right->pos, 14);
  EXPECT_EQ(sel.from[0].pos, 21);
  // WHERE starts at 23, x is at 29 and the equals sign at 31, so the right operand is at 33.
  EXPECT_EQ(sel.where->right->pos, 33);
}

// --- SELECT -------------------------------------------------------------------------------

TEST(ParserSelect, ResultColumnsSpansAndAliases) {
  // The span is the source text of a column without its alias, with inner spacing kept as in "a  +
  // b". An alias may follow AS or stand bare, and may be an identifier, a string, a quoted name or
  // an unreserved keyword such as value.
  auto s = parseOk(
      "SELECT *, t.*, a  +  b, c AS x, d y, e 'z', f \"w\", count( * ) , key value, "
      "\"t\".* FROM t");
  const auto& cols = s->select->columns;
  // This has to stop the test on failure, because the loop below indexes cols by the size of want.
  ASSERT_EQ(cols.size(), 10u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"*", ""},  {"t.*", ""}, {"a  +  b", ""},    {"c", "x"},       {"d", "y"},
      {"e", "z"}, {"f", "w"},  {"count( * )", ""}, {"key", "value"}, {"\"t\".*", ""}};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(cols[i].span, want[i].first) << i;
    EXPECT_EQ(cols[i].alias, want[i].second) << i;
  }
  EXPECT_EQ(cols[0].expr->op, ExprOp::kStar);
  EXPECT_EQ(cols[1].expr->op, ExprOp::kStar);
  EXPECT_EQ(cols[1].expr->table, "t");
  // The table name is stored without its quotes, while the span of the same column keeps them.
  EXPECT_EQ(cols[9].expr->table, "t");
}

TEST(ParserSelect, Clauses) {
  // One statement that uses all the clauses in their required order, so each field can be checked
  // for picking up its own part and nothing from its neighbour.
  auto s = parseOk(
      "SELECT DISTINCT a FROM t WHERE a > 1 GROUP BY a, b HAVING count(*) > 2 "
      "ORDER BY a DESC, b COLLATE nocase ASC NULLS LAST, c NULLS FIRST LIMIT 10 OFFSET 5");
  const Select& sel = *s->select;
  EXPECT_TRUE(sel.distinct);
  EXPECT_EQ(dump(sel.where.get()), "(> a 1)");
  ASSERT_EQ(sel.groupBy.size(), 2u);
  EXPECT_EQ(dump(sel.having.get()), "(> count(*) 2)");
  ASSERT_EQ(sel.orderBy.size(), 3u);
  EXPECT_TRUE(sel.orderBy[0].desc);
  // In ORDER BY the collation is part of the expression tree. Indexed columns differ: they keep it
  // in a separate collation field, as the DDL tests below show.
  EXPECT_EQ(dump(sel.orderBy[1].expr.get()), "(collate b nocase)");
  EXPECT_FALSE(sel.orderBy[1].desc);
  // The value 2 stands for NULLS LAST and 1 for NULLS FIRST. The setting does not depend on the
  // direction: this term is ascending.
  EXPECT_EQ(sel.orderBy[1].nulls, 2);
  EXPECT_EQ(sel.orderBy[2].nulls, 1);
  EXPECT_EQ(dump(sel.limit.get()), "10");
  EXPECT_EQ(dump(sel.offset.get()), "5");

  // With a comma the first number is the offset, the reverse of the LIMIT ... OFFSET spelling.
  // Both forms must fill the same fields: limit 10 and offset 5.
  auto s2 = parseOk("SELECT a FROM t LIMIT 5, 10");  // offset first
  EXPECT_EQ(dump(s2->select->limit.get()), "10");
  EXPECT_EQ(dump(s2->select->offset.get()), "5");
  // ALL is accepted as the spelled-out default and leaves no trace apart from distinct being
  // false.
  EXPECT_FALSE(parseOk("SELECT ALL a FROM t")->select->distinct);
}

TEST(ParserSelect, FromClauseJoins) {
  // Each item holds the kind of join that connects it to what stands on its left, so the chain
  // stays a flat list of eleven entries. A comma counts as an inner join, OUTER adds nothing, and
  // NATURAL combined with LEFT has a value of its own.
  auto s = parseOk(
      "SELECT * FROM main.a AS x, b y JOIN c ON x.i = c.i LEFT OUTER JOIN d USING (i, j) "
      "NATURAL JOIN e NATURAL LEFT JOIN f CROSS JOIN g INNER JOIN h INDEXED BY hi "
      "LEFT JOIN k NOT INDEXED RIGHT JOIN l FULL OUTER JOIN m");
  const auto& f = s->select->from;
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[0].db, "main");
  EXPECT_EQ(f[0].name, "a");
  EXPECT_EQ(f[0].alias, "x");
  EXPECT_EQ(f[1].alias, "y");
  EXPECT_EQ(f[1].join, JoinType::kInner);
  EXPECT_EQ(f[2].join, JoinType::kInner);
  EXPECT_EQ(dump(f[2].on.get()), "(= x.i c.i)");
  EXPECT_EQ(f[3].join, JoinType::kLeft);
  // USING columns are kept as names, whereas ON above is kept as an expression tree.
  EXPECT_EQ(f[3].usingCols, (std::vector<std::string>{"i", "j"}));
  EXPECT_EQ(f[4].join, JoinType::kNatural);
  EXPECT_EQ(f[5].join, JoinType::kNaturalLeft);
  EXPECT_EQ(f[6].join, JoinType::kCross);
  EXPECT_EQ(f[7].join, JoinType::kInner);
  EXPECT_EQ(f[7].indexedBy, "hi");
  EXPECT_EQ(f[8].join, JoinType::kLeft);
  EXPECT_TRUE(f[8].notIndexed);
  // The word NOT after k must begin NOT INDEXED and not be taken as a bare alias.
  EXPECT_EQ(f[8].alias, "");
  EXPECT_EQ(f[9].join, JoinType::kRight);
  EXPECT_EQ(f[10].join, JoinType::kFull);
  EXPECT_EQ(f[10].name, "m");
}

TEST(ParserSelect, SubqueriesFunctionsAndParenthesisedJoins) {
  // Six kinds of source: two subqueries, of which one has no alias, two table functions, a
  // parenthesised join and a parenthesised single table.
  auto s = parseOk(
      "SELECT * FROM (SELECT 1) AS s, (SELECT 2), generate_series(1, 10) g, json_each('[]'),"
      " (a JOIN b), (c)");
  const auto& f = s->select->from;
  ASSERT_EQ(f.size(), 6u);
  ASSERT_NE(f[0].subquery, nullptr);
  EXPECT_EQ(f[0].alias, "s");
  ASSERT_NE(f[1].subquery, nullptr);
  EXPECT_EQ(f[1].alias, "");
  EXPECT_TRUE(f[2].isFunction);
  EXPECT_EQ(f[2].funcArgs.size(), 2u);
  EXPECT_EQ(f[2].alias, "g");
  EXPECT_TRUE(f[3].isFunction);
  // A join in parentheses is wrapped in a subquery whose own from list holds the two tables. The
  // assertion guards the dereference on the next line.
  ASSERT_NE(f[4].subquery, nullptr);
  EXPECT_EQ(f[4].subquery->from.size(), 2u);
  // Parentheses around a single table are dropped, leaving an ordinary named source.
  EXPECT_EQ(f[5].name, "c");
}

TEST(ParserSelect, CompoundsChainThroughPrior) {
  // The head of the chain is the last term written, and prior leads back to the first. Each op
  // tells how a term combines with its prior: SELECT 5 holds kExcept, VALUES (4) holds kIntersect,
  // and SELECT 1 at the end has nothing before it and holds kNone. The operators group strictly
  // from left to right, with no precedence among them.
  auto s = parseOk(
      "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 INTERSECT VALUES (4) EXCEPT "
      "SELECT 5 ORDER BY 1 LIMIT 2");
  const Select* c = s->select.get();
  const CompoundOp ops[] = {CompoundOp::kExcept, CompoundOp::kIntersect, CompoundOp::kUnionAll,
                            CompoundOp::kUnion, CompoundOp::kNone};
  for (CompoundOp op : ops) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->op, op);
    // ORDER BY and LIMIT at the end belong to the whole compound, so they are stored on the head
    // and must not appear on an inner term.
    if (c != s->select.get()) {
      EXPECT_TRUE(c->orderBy.empty());
      EXPECT_EQ(c->limit, nullptr);
    }
    c = c->prior.get();
  }
  // Five terms were walked, so the prior of SELECT 1 has to be null; a leftover term would be
  // caught here.
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(s->select->orderBy.size(), 1u);
  EXPECT_TRUE(s->select->prior->isValues);
  // An ORDER BY before a set operator is refused instead of being applied to that one term.
  EXPECT_EQ(parseError("SELECT 1 ORDER BY 1 UNION SELECT 2"),
            "ORDER BY clause should come after UNION not before");
}

TEST(ParserSelect, ValuesAndWith) {
  auto v = parseOk("VALUES (1, 'a'), (2, 'b'), (3, NULL)");
  ASSERT_TRUE(v->select->isValues);
  EXPECT_EQ(v->select->valuesRows.size(), 3u);
  // The first row sets the width for the rest: the second row has one term where two are needed.
  EXPECT_EQ(parseError("VALUES (1, 2), (3)"), "all VALUES must have the same number of terms");

  auto w = parseOk(
      "WITH RECURSIVE c(x, y) AS (SELECT 1, 2 UNION ALL SELECT x + 1, y FROM c WHERE x < 9), "
      "d AS MATERIALIZED (SELECT 3), e AS NOT MATERIALIZED (VALUES (4)) SELECT * FROM c");
  // For a SELECT the WITH clause hangs on the Select node. For an INSERT it hangs on the
  // statement, as checked further down.
  ASSERT_NE(w->select->with, nullptr);
  const WithClause& with = *w->select->with;
  EXPECT_TRUE(with.recursive);
  ASSERT_EQ(with.ctes.size(), 3u);
  EXPECT_EQ(with.ctes[0].name, "c");
  EXPECT_EQ(with.ctes[0].columns, (std::vector<std::string>{"x", "y"}));
  // The recursive term is written last, so it is the head of the chain and carries the UNION ALL.
  EXPECT_EQ(with.ctes[0].select->op, CompoundOp::kUnionAll);
  // The hint is a small number: 1 for MATERIALIZED and 2 for NOT MATERIALIZED.
  EXPECT_EQ(with.ctes[1].materialized, 1);
  EXPECT_EQ(with.ctes[2].materialized, 2);

  auto wi = parseOk("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x");
  EXPECT_EQ(wi->kind, StmtKind::kInsert);
  ASSERT_NE(wi->with, nullptr);
  EXPECT_EQ(wi->with->ctes[0].name, "x");
  EXPECT_EQ(parseOk("WITH x AS (SELECT 1) DELETE FROM t")->kind, StmtKind::kDelete);
  EXPECT_EQ(parseOk("WITH x AS (SELECT 1) UPDATE t SET a = 1")->kind, StmtKind::kUpdate);
  // A subquery carries its own WITH.
  auto sub = parseOk("SELECT (WITH q AS (SELECT 5) SELECT * FROM q)");
  // The clause has to be found on the inner Select and not on the outer statement, since its names
  // belong to the subquery alone.
  EXPECT_NE(sub->select->columns[0].expr->select->with, nullptr);
}

// --- data changes -------------------------------------------------------------------------

TEST(ParserDml, Insert) {
  // The column list mixes a plain name, a quoted one that loses its quotes, and the unreserved
  // keyword key. The rows to insert are held as a VALUES select.
  auto a = parseOk("INSERT INTO main.t AS x (a, \"b\", key) VALUES (1, 2, 3), (4, 5, 6)");
  EXPECT_EQ(a->kind, StmtKind::kInsert);
  EXPECT_EQ(a->db, "main");
  EXPECT_EQ(a->name, "t");
  EXPECT_EQ(a->alias, "x");
  EXPECT_EQ(a->columns, (std::vector<std::string>{"a", "b", "key"}));
  ASSERT_NE(a->select, nullptr);
  EXPECT_EQ(a->select->valuesRows.size(), 2u);
  // No OR clause gives kDefault, which stays distinct from an explicit OR ABORT.
  EXPECT_EQ(a->onConflict, ConflictAction::kDefault);

  // REPLACE INTO is a short form: it gives an insert with the same action as INSERT OR REPLACE.
  EXPECT_EQ(parseOk("REPLACE INTO t VALUES (1)")->onConflict, ConflictAction::kReplace);
  const std::pair<const char*, ConflictAction> ors[] = {{"ROLLBACK", ConflictAction::kRollback},
                                                        {"ABORT", ConflictAction::kAbort},
                                                        {"FAIL", ConflictAction::kFail},
                                                        {"IGNORE", ConflictAction::kIgnore},
                                                        {"REPLACE", ConflictAction::kReplace}};
  for (const auto& [word, action] : ors) {
    EXPECT_EQ(parseOk(std::string("INSERT OR ") + word + " INTO t VALUES (1)")->onConflict, action);
  }
  auto d = parseOk("INSERT INTO t DEFAULT VALUES");
  // DEFAULT VALUES supplies no rows, so the flag is set and select stays null. Code that reads an
  // insert has to test for this before following select.
  EXPECT_TRUE(d->defaultValues);
  EXPECT_EQ(d->select, nullptr);
  auto sel = parseOk("INSERT INTO t(a) SELECT b FROM u WHERE b > 0");
  ASSERT_NE(sel->select, nullptr);
  // Rows from VALUES and from a query both arrive through select, and isValues is what tells them
  // apart.
  EXPECT_FALSE(sel->select->isValues);
  // Running out of text and meeting a wrong word give different messages. Here the statement could
  // still be continued, whereas in the next line the word t stands where INTO is required.
  EXPECT_EQ(parseError("INSERT INTO t"), "incomplete input");
  EXPECT_EQ(parseError("INSERT t VALUES(1)"), "near \"t\": syntax error");
}

TEST(ParserDml, UpdateAndDelete) {
  // Each SET entry pairs a list of column names with a single expression. "(b, c) = (2, 3)"
  // therefore stays one entry with two names and a vector on the right, and is not split into two
  // assignments.
  auto u = parseOk(
      "UPDATE OR IGNORE t AS x SET a = 1, (b, c) = (2, 3), key = key + 1 WHERE id = ? "
      "ORDER BY id LIMIT 3");
  EXPECT_EQ(u->kind, StmtKind::kUpdate);
  EXPECT_EQ(u->onConflict, ConflictAction::kIgnore);
  EXPECT_EQ(u->alias, "x");
  ASSERT_EQ(u->sets.size(), 3u);
  EXPECT_EQ(u->sets[0].first, (std::vector<std::string>{"a"}));
  EXPECT_EQ(u->sets[1].first, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(dump(u->sets[1].second.get()), "(vec 2 3)");
  EXPECT_EQ(dump(u->sets[2].second.get()), "(+ key 1)");
  EXPECT_EQ(dump(u->where.get()), "(= id ?#1)");
  EXPECT_EQ(u->orderBy.size(), 1u);
  EXPECT_EQ(dump(u->limit.get()), "3");

  auto d = parseOk("DELETE FROM aux.t WHERE a IN (1, 2)");
  EXPECT_EQ(d->kind, StmtKind::kDelete);
  EXPECT_EQ(d->db, "aux");
  EXPECT_EQ(d->name, "t");
  EXPECT_EQ(dump(d->where.get()), "(in a [1 2])");
  // Without a WHERE clause the pointer is null, so users of the tree must test it before reading
  // the condition.
  EXPECT_EQ(parseOk("DELETE FROM t")->where, nullptr);
  // UPDATE with a FROM clause is not part of the accepted grammar, and the error names the word
  // itself.
  EXPECT_EQ(parseError("UPDATE t SET a = 1 FROM u"), "near \"FROM\": syntax error");
}

// --- schema -------------------------------------------------------------------------------

TEST(ParserDdl, CreateTableColumns) {
  // The table has twenty columns: seven that exercise types and column constraints, nine with
  // awkward names, and four with special default literals. The indexes used below follow that
  // order.
  auto s = parseOk(
      "CREATE TEMP TABLE IF NOT EXISTS t (\n"
      "  id INTEGER PRIMARY KEY DESC ON CONFLICT REPLACE AUTOINCREMENT,\n"
      "  name  varchar ( 10 )  NOT NULL ON CONFLICT FAIL COLLATE nocase,\n"
      "  price DECIMAL(10, -2) DEFAULT -1.5 CHECK (price > 0),\n"
      "  note unsigned big int DEFAULT 'n/a' UNIQUE,\n"
      "  made DEFAULT CURRENT_TIMESTAMP,\n"
      "  flag DEFAULT (1 + 2) NULL,\n"
      "  kind DEFAULT abc CONSTRAINT fk REFERENCES other(id) ON DELETE CASCADE "
      "ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED,\n"
      "  key, value, type, text, date, replace, match, temp, \"quoted col\",\n"
      "  big DEFAULT -9223372036854775808, t2 DEFAULT TRUE, h DEFAULT 0x10, b DEFAULT x'ab'\n"
      ")");
  EXPECT_EQ(s->kind, StmtKind::kCreateTable);
  EXPECT_TRUE(s->temp);
  EXPECT_TRUE(s->ifNotExists);
  EXPECT_EQ(s->name, "t");
  const auto& c = s->columnDefs;
  ASSERT_EQ(c.size(), 20u);
  EXPECT_EQ(c[0].type, "INTEGER");
  EXPECT_TRUE(c[0].primaryKey);
  EXPECT_TRUE(c[0].pkDesc);
  EXPECT_EQ(c[0].pkConflict, ConflictAction::kReplace);
  EXPECT_TRUE(c[0].autoincrement);
  // The type is the source text between the name and the first constraint. Its inner blanks are
  // kept, and those around it are dropped.
  EXPECT_EQ(c[1].type, "varchar ( 10 )");
  EXPECT_TRUE(c[1].notNull);
  EXPECT_EQ(c[1].notNullConflict, ConflictAction::kFail);
  EXPECT_EQ(c[1].collation, "nocase");
  EXPECT_EQ(c[2].type, "DECIMAL(10, -2)");
  // A signed number in DEFAULT is folded into one literal, unlike in a general expression, where
  // -5 stays (neg 5). The text field beside it keeps the spelling from the source.
  EXPECT_EQ(dump(c[2].defaultValue.get()), "f-1.5");
  EXPECT_EQ(c[2].defaultText, "-1.5");
  ASSERT_EQ(c[2].checks.size(), 1u);
  EXPECT_EQ(c[3].type, "unsigned big int");
  EXPECT_EQ(dump(c[3].defaultValue.get()), "'n/a'");
  EXPECT_EQ(c[3].defaultText, "'n/a'");
  EXPECT_TRUE(c[3].unique);
  // DEFAULT directly after the name must be read as a constraint and not as a type, which leaves
  // the type empty.
  EXPECT_EQ(c[4].type, "");
  EXPECT_EQ(dump(c[4].defaultValue.get()), "current_timestamp()");
  EXPECT_EQ(c[4].defaultText, "CURRENT_TIMESTAMP");
  EXPECT_EQ(dump(c[5].defaultValue.get()), "(+ 1 2)");
  // The parentheses leave no node in the tree but are kept in the text.
  EXPECT_EQ(c[5].defaultText, "(1 + 2)");
  // A bare NULL constraint is accepted and has no effect on the NOT NULL flag.
  EXPECT_FALSE(c[5].notNull);
  // An unquoted word as a default is read as a string and not as a column reference.
  EXPECT_EQ(dump(c[6].defaultValue.get()), "'abc'");
  EXPECT_EQ(c[6].fkTable, "other");
  const char* names[] = {"key",     "value", "type", "text",      "date",
                         "replace", "match", "temp", "quoted col"};
  // The nine names begin at index 7, after id to kind. Each has to become a column name with an
  // empty type although eight of them are also SQL words.
  for (size_t i = 0; i < 9; i++) {
    EXPECT_EQ(c[7 + i].name, names[i]);
    EXPECT_EQ(c[7 + i].type, "");
  }
  // The sign and the digits have to be joined before the range check, since the digits alone
  // exceed the integer maximum.
  EXPECT_EQ(dump(c[16].defaultValue.get()), "-9223372036854775808");
  EXPECT_EQ(dump(c[17].defaultValue.get()), "1");
  EXPECT_EQ(dump(c[18].defaultValue.get()), "16");
  EXPECT_EQ(dump(c[19].defaultValue.get()), "x'ab'");
}

TEST(ParserDdl, CreateTableConstraintsAndOptions) {
  // A comma between table constraints is optional: UNIQUE, CHECK and FOREIGN KEY are separated
  // here by blanks alone and still count as separate entries, four with the primary key.
  auto s = parseOk(
      "CREATE TABLE main.t(a, b, c,"
      " CONSTRAINT pk PRIMARY KEY (a COLLATE nocase DESC, b) ON CONFLICT ABORT,"
      " UNIQUE (c) CHECK (a <> b)"
      " FOREIGN KEY (b, c) REFERENCES u (x, y) ON DELETE NO ACTION MATCH full"
      ") WITHOUT ROWID, STRICT");
  EXPECT_EQ(s->db, "main");
  ASSERT_EQ(s->constraints.size(), 4u);
  const TableConstraint& pk = s->constraints[0];
  EXPECT_EQ(pk.kind, TableConstraint::kPrimaryKey);
  EXPECT_EQ(pk.name, "pk");
  ASSERT_EQ(pk.columns.size(), 2u);
  EXPECT_EQ(pk.columns[0].name, "a");
  // The collation of a key column goes into its own field, so the name remains plain.
  EXPECT_EQ(pk.columns[0].collation, "nocase");
  EXPECT_TRUE(pk.columns[0].desc);
  EXPECT_EQ(pk.conflict, ConflictAction::kAbort);
  EXPECT_EQ(s->constraints[1].kind, TableConstraint::kUnique);
  EXPECT_EQ(s->constraints[2].kind, TableConstraint::kCheck);
  // <> and != produce the same operator, which prints as !=.
  EXPECT_EQ(dump(s->constraints[2].check.get()), "(!= a b)");
  const TableConstraint& fk = s->constraints[3];
  EXPECT_EQ(fk.kind, TableConstraint::kForeignKey);
  EXPECT_EQ(fk.fkTable, "u");
  // These are the columns of the table being created, (b, c), and not x and y from the referenced
  // table.
  ASSERT_EQ(fk.columns.size(), 2u);
  EXPECT_EQ(fk.columns[1].name, "c");
  EXPECT_TRUE(s->withoutRowid);
  EXPECT_TRUE(s->strict);

  auto as = parseOk("CREATE TABLE t2 AS SELECT * FROM t");
  EXPECT_EQ(as->kind, StmtKind::kCreateTable);
  ASSERT_NE(as->select, nullptr);
  // A table made from a query has no column definitions of its own; the select is the sole source
  // of its columns.
  EXPECT_TRUE(as->columnDefs.empty());

  // Once a table constraint has been read, no further column may follow, so b is the word that
  // gets reported.
  EXPECT_EQ(parseError("CREATE TABLE t(a, PRIMARY KEY(a), b)"), "near \"b\": syntax error");
  // The comma promises another option, so ending there is incomplete input and not a finished
  // statement.
  EXPECT_EQ(parseError("CREATE TABLE t(a) WITHOUT ROWID,"), "incomplete input");
  EXPECT_EQ(parseError("CREATE TABLE t(a) WITHOUT x"), "near \"x\": syntax error");
  // The short AS form and the full GENERATED ALWAYS form must both reach the specific message and
  // not a general syntax error.
  EXPECT_EQ(parseError("CREATE TABLE t(a AS (1))"), "generated columns are not supported");
  EXPECT_EQ(parseError("CREATE TABLE t(a INT GENERATED ALWAYS AS (1) STORED)"),
            "generated columns are not supported");
  EXPECT_EQ(parseError("CREATE TABLE t()"), "near \")\": syntax error");
  // A name introduced by CONSTRAINT needs a constraint after it; the closing parenthesis is not
  // one.
  EXPECT_EQ(parseError("CREATE TABLE t(a CONSTRAINT c)"), "near \")\": syntax error");
  EXPECT_EQ(parseError("CREATE TABLE t(a DEFAULT NOT NULL)"), "near \"NOT\": syntax error");
  // After a sign DEFAULT takes a number, so the bare word that would be valid without the minus is
  // refused here.
  EXPECT_EQ(parseError("CREATE TABLE t(a DEFAULT -x)"), "near \"x\": syntax error");
}

// namePos points at the object's name (or its qualifier) in `sql`, whatever the spacing
// and case of the words before it.
TEST(ParserDdl, NamePosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"create   temp table  lw (x)", "lw (x)"},
      {"CREATE TABLE IF NOT EXISTS main.t(a)", "main.t(a)"},
      {"create virtual table v using m", "v using m"},
      {"CREATE UNIQUE INDEX i ON t(a)", "i ON t(a)"},
      {"CREATE VIEW \"v w\" AS SELECT 1", "\"v w\" AS SELECT 1"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
       "tr AFTER INSERT ON t BEGIN "
       "SELECT 1; END"},
  };
  for (const auto& [sql, rest] : cases) {
    auto s = parseOk(sql);
    // The check must end the test: a negative position converted to size_t would be huge, and
    // substr would throw.
    ASSERT_GE(s->namePos, 0) << sql;
    EXPECT_EQ(s->sql.substr(size_t(s->namePos)), rest) << sql;
  }
}

TEST(ParserDdl, IndexViewTriggerVirtual) {
  // The three index columns cover a collation, a descending order and an expression.
  auto i = parseOk(
      "CREATE UNIQUE INDEX IF NOT EXISTS aux.i ON t (a COLLATE nocase, b DESC, lower(c)) "
      "WHERE a > 0");
  EXPECT_EQ(i->kind, StmtKind::kCreateIndex);
  EXPECT_TRUE(i->unique);
  EXPECT_TRUE(i->ifNotExists);
  EXPECT_EQ(i->db, "aux");
  EXPECT_EQ(i->name, "i");
  EXPECT_EQ(i->table, "t");
  ASSERT_EQ(i->indexColumns.size(), 3u);
  EXPECT_EQ(i->indexColumns[0].collation, "nocase");
  EXPECT_TRUE(i->indexColumns[1].desc);
  // An indexed expression has an empty name and its tree in expr, so an empty name is what marks
  // it.
  EXPECT_EQ(i->indexColumns[2].name, "");
  EXPECT_EQ(dump(i->indexColumns[2].expr.get()), "lower(c)");
  EXPECT_EQ(dump(i->where.get()), "(> a 0)");

  auto v = parseOk("CREATE TEMPORARY VIEW IF NOT EXISTS v(x, y) AS SELECT 1, 2");
  EXPECT_EQ(v->kind, StmtKind::kCreateView);
  EXPECT_TRUE(v->temp);
  EXPECT_EQ(v->columns, (std::vector<std::string>{"x", "y"}));
  ASSERT_NE(v->select, nullptr);

  // The CASE in the first body statement has an END of its own, which must not close the trigger.
  // The four statements also differ in the spacing around their semicolons.
  auto t = parseOk(
      "CREATE TRIGGER IF NOT EXISTS tr INSTEAD OF UPDATE OF a, b ON v FOR EACH ROW "
      "WHEN new.a > 0 BEGIN\n"
      "  INSERT INTO log VALUES (new.a, CASE WHEN old.b THEN 1 END);\n"
      "  UPDATE t SET a = new.a WHERE rowid = old.rowid ;\n"
      "  DELETE FROM u; SELECT RAISE(FAIL, 'no');\n"
      "END");
  EXPECT_EQ(t->kind, StmtKind::kCreateTrigger);
  EXPECT_EQ(t->triggerTime, "INSTEAD OF");
  EXPECT_EQ(t->triggerEvent, "UPDATE");
  EXPECT_EQ(t->triggerColumns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->table, "v");
  EXPECT_EQ(dump(t->when.get()), "(> new.a 0)");
  ASSERT_EQ(t->body.size(), 4u);
  EXPECT_EQ(t->body[0]->kind, StmtKind::kInsert);
  // Each body statement keeps its own text, without its semicolon or the blanks around it. The
  // next UPDATE has a blank before its semicolon to show this.
  EXPECT_EQ(t->body[0]->sql, "INSERT INTO log VALUES (new.a, CASE WHEN old.b THEN 1 END)");
  EXPECT_EQ(t->body[1]->kind, StmtKind::kUpdate);
  EXPECT_EQ(t->body[1]->sql, "UPDATE t SET a = new.a WHERE rowid = old.rowid");
  // The condition starts at its left operand: "UPDATE t SET a = new.a " is 23 characters, and
  // "WHERE " brings rowid to 29.
  EXPECT_EQ(t->body[1]->where->pos, 29);  // relative to the body statement's own text
  EXPECT_EQ(t->body[2]->kind, StmtKind::kDelete);
  EXPECT_EQ(t->body[3]->kind, StmtKind::kSelect);
  // Without a time word the trigger is recorded as BEFORE.
  EXPECT_EQ(parseOk("CREATE TRIGGER x DELETE ON t BEGIN SELECT 1; END")->triggerTime, "BEFORE");
  EXPECT_EQ(parseOk("CREATE TEMP TRIGGER x AFTER INSERT ON t BEGIN SELECT 1; END")->temp, true);
  // A body needs at least one statement, each one must end with a semicolon, and schema changes
  // such as DROP are not accepted in it. These three errors name the word where the rule is
  // broken; a body that just stops is incomplete input.
  EXPECT_EQ(parseError("CREATE TRIGGER x AFTER INSERT ON t BEGIN END"),
            "near \"END\": syntax error");
  EXPECT_EQ(parseError("CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1 END"),
            "near \"END\": syntax error");
  EXPECT_EQ(parseError("CREATE TRIGGER x AFTER INSERT ON t BEGIN DROP TABLE t; END"),
            "near \"DROP\": syntax error");
  EXPECT_EQ(parseError("CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1;"), "incomplete input");

  auto vt = parseOk("CREATE VIRTUAL TABLE IF NOT EXISTS v USING fts(a, b  int , f(x, y), 'z,w')");
  EXPECT_EQ(vt->kind, StmtKind::kCreateVirtualTable);
  EXPECT_EQ(vt->module, "fts");
  // Module arguments are kept as raw text and not parsed. They are split at commas outside
  // parentheses and quotes, so f(x, y) and 'z,w' each stay whole. Blanks at the ends are trimmed,
  // and those inside are kept.
  EXPECT_EQ(vt->moduleArgs, (std::vector<std::string>{"a", "b  int", "f(x, y)", "'z,w'"}));
  EXPECT_TRUE(parseOk("CREATE VIRTUAL TABLE v USING m")->moduleArgs.empty());
  EXPECT_TRUE(parseOk("CREATE VIRTUAL TABLE v USING m()")->moduleArgs.empty());
  // A trailing comma produces an empty second argument, whereas an empty pair of parentheses gives
  // no argument at all.
  EXPECT_EQ(parseOk("CREATE VIRTUAL TABLE v USING m(a,)")->moduleArgs,
            (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(parseError("CREATE VIRTUAL TABLE v USING m(a"), "incomplete input");
}

TEST(ParserDdl, DropAndAlter) {
  // The four forms differ only in the object word, so the shared loop checks that the kind follows
  // from it and that the other fields are filled alike.
  const std::pair<const char*, StmtKind> drops[] = {
      {"DROP TABLE IF EXISTS main.t", StmtKind::kDropTable},
      {"DROP INDEX IF EXISTS main.t", StmtKind::kDropIndex},
      {"DROP VIEW IF EXISTS main.t", StmtKind::kDropView},
      {"DROP TRIGGER IF EXISTS main.t", StmtKind::kDropTrigger},
  };
  for (const auto& [sql, kind] : drops) {
    auto s = parseOk(sql);
    EXPECT_EQ(s->kind, kind) << sql;
    EXPECT_TRUE(s->ifExists);
    EXPECT_EQ(s->db, "main");
    EXPECT_EQ(s->name, "t");
  }
  EXPECT_FALSE(parseOk("DROP TABLE t")->ifExists);

  auto r = parseOk("ALTER TABLE main.t RENAME TO u");
  EXPECT_EQ(r->kind, StmtKind::kAlterTable);
  EXPECT_EQ(r->alter, Stmt::kRenameTable);
  EXPECT_EQ(r->db, "main");
  EXPECT_EQ(r->name, "t");
  EXPECT_EQ(r->newName, "u");
  auto rc = parseOk("ALTER TABLE t RENAME COLUMN a TO b");
  EXPECT_EQ(rc->alter, Stmt::kRenameColumn);
  EXPECT_EQ(rc->oldColumn, "a");
  EXPECT_EQ(rc->newName, "b");
  // The word COLUMN may be left out, so an identifier straight after RENAME is the old column,
  // while TO leads to the table form.
  EXPECT_EQ(parseOk("ALTER TABLE t RENAME a TO b")->oldColumn, "a");
  auto add = parseOk("ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'x' NOT NULL");
  EXPECT_EQ(add->alter, Stmt::kAddColumn);
  // ADD reuses the column list of CREATE TABLE with a single entry, so types and constraints go
  // through the same fields.
  ASSERT_EQ(add->columnDefs.size(), 1u);
  EXPECT_EQ(add->columnDefs[0].name, "c");
  EXPECT_EQ(add->columnDefs[0].type, "TEXT");
  EXPECT_EQ(parseOk("ALTER TABLE t ADD c")->columnDefs[0].name, "c");
  auto drop = parseOk("ALTER TABLE t DROP COLUMN c");
  EXPECT_EQ(drop->alter, Stmt::kDropColumn);
  EXPECT_EQ(drop->oldColumn, "c");
  // With no name after it, the word column is itself the name and not the optional keyword.
  EXPECT_EQ(parseOk("ALTER TABLE t DROP column")->oldColumn, "column");
}

// --- other statements ---------------------------------------------------------------------

TEST(ParserOther, TransactionsPragmaAttach) {
  // A plain BEGIN has the same type as an explicit DEFERRED, and the word TRANSACTION has no
  // influence on it.
  const std::pair<const char*, TransType> begins[] = {
      {"BEGIN", TransType::kDeferred},
      {"BEGIN DEFERRED TRANSACTION", TransType::kDeferred},
      {"BEGIN IMMEDIATE", TransType::kImmediate},
      {"begin exclusive transaction", TransType::kExclusive},
  };
  for (const auto& [sql, type] : begins) {
    auto s = parseOk(sql);
    EXPECT_EQ(s->kind, StmtKind::kBegin) << sql;
    EXPECT_EQ(s->transType, type) << sql;
  }
  EXPECT_EQ(parseOk("COMMIT")->kind, StmtKind::kCommit);
  EXPECT_EQ(parseOk("END TRANSACTION")->kind, StmtKind::kCommit);
  auto rb = parseOk("ROLLBACK");
  EXPECT_EQ(rb->kind, StmtKind::kRollback);
  // An empty savepoint name is what separates a full rollback from ROLLBACK TO.
  EXPECT_EQ(rb->savepoint, "");
  EXPECT_EQ(parseOk("ROLLBACK TRANSACTION TO SAVEPOINT sp")->savepoint, "sp");
  EXPECT_EQ(parseOk("ROLLBACK TO sp")->savepoint, "sp");
  auto sp = parseOk("SAVEPOINT dump");
  EXPECT_EQ(sp->kind, StmtKind::kSavepoint);
  EXPECT_EQ(sp->savepoint, "dump");
  auto rel = parseOk("RELEASE SAVEPOINT dump");
  EXPECT_EQ(rel->kind, StmtKind::kRelease);
  EXPECT_EQ(rel->savepoint, "dump");
  EXPECT_EQ(parseOk("RELEASE dump")->savepoint, "dump");

  struct PragmaCase {
    const char* sql;
    const char* db;
    const char* name;
    const char* value;  // dump of pragmaValue, "" for none
    const char* text;
  };
  // Words and quoted names alike become string literals, including keywords such as ON, FULL and
  // delete. Signed numbers are folded, and a plus sign disappears from both results: "+1.5" gives
  // f1.5 and the text 1.5.
  const PragmaCase pragmas[] = {
      {"PRAGMA database_list", "", "database_list", "", ""},
      {"PRAGMA foreign_keys=OFF", "", "foreign_keys", "'OFF'", "OFF"},
      {"PRAGMA writable_schema=ON", "", "writable_schema", "'ON'", "ON"},
      {"PRAGMA main.cache_size = -2000", "main", "cache_size", "-2000", "-2000"},
      {"PRAGMA page_size(4096)", "", "page_size", "4096", "4096"},
      {"PRAGMA table_info(\"t\")", "", "table_info", "'t'", "t"},
      {"PRAGMA table_info('a''b')", "", "table_info", "'a'b'", "a'b"},
      {"PRAGMA journal_mode = delete", "", "journal_mode", "'delete'", "delete"},
      {"PRAGMA synchronous = FULL", "", "synchronous", "'FULL'", "FULL"},
      {"PRAGMA x = yes", "", "x", "'yes'", "yes"},
      {"PRAGMA x = +1.5", "", "x", "f1.5", "1.5"},
  };
  for (const PragmaCase& c : pragmas) {
    auto s = parseOk(c.sql);
    EXPECT_EQ(s->kind, StmtKind::kPragma) << c.sql;
    EXPECT_EQ(s->db, c.db) << c.sql;
    EXPECT_EQ(s->name, c.name) << c.sql;
    EXPECT_EQ(s->pragmaValue ? dump(s->pragmaValue.get()) : "", c.value) << c.sql;
    EXPECT_EQ(s->pragmaValueText, c.text) << c.sql;
  }
  EXPECT_EQ(parseError("PRAGMA x = "), "incomplete input");
  EXPECT_EQ(parseError("PRAGMA x(1"), "incomplete input");

  auto at = parseOk("ATTACH DATABASE 'file.db' AS aux");
  EXPECT_EQ(at->kind, StmtKind::kAttach);
  EXPECT_EQ(dump(at->attachFile.get()), "'file.db'");
  // A bare name after AS becomes a string literal, so ATTACH ... AS aux and AS 'aux' give the same
  // kind of tree.
  EXPECT_EQ(dump(at->attachName.get()), "'aux'");
  auto at2 = parseOk("ATTACH :f || '.db' AS 'x'");
  // The file may be a whole expression, and a parameter in it is numbered as elsewhere.
  EXPECT_EQ(dump(at2->attachFile.get()), "(|| :f#1 '.db')");
  auto de = parseOk("DETACH DATABASE aux");
  EXPECT_EQ(de->kind, StmtKind::kDetach);
  EXPECT_EQ(de->name, "aux");
  EXPECT_EQ(parseOk("DETACH aux")->name, "aux");

  auto an = parseOk("ANALYZE ostrel_master");
  EXPECT_EQ(an->kind, StmtKind::kAnalyze);
  EXPECT_EQ(an->name, "ostrel_master");
  EXPECT_EQ(parseOk("ANALYZE")->name, "");
  EXPECT_EQ(parseOk("ANALYZE main.t")->db, "main");
  EXPECT_EQ(parseOk("VACUUM")->kind, StmtKind::kVacuum);
  // VACUUM puts the schema in name, while ANALYZE main.t above puts it in db.
  EXPECT_EQ(parseOk("VACUUM main")->name, "main");
  EXPECT_EQ(parseOk("REINDEX")->kind, StmtKind::kReindex);
  EXPECT_EQ(parseOk("REINDEX t")->name, "t");
}

TEST(ParserOther, ExplainAndStatementText) {
  auto e = parseOk("  EXPLAIN  SELECT 1 ;  ");
  EXPECT_EQ(e->explain, 1);
  // sql begins after the EXPLAIN prefix and fullSql includes it. Both stop at the last token of
  // the statement, without the semicolon and the blanks.
  EXPECT_EQ(e->sql, "SELECT 1");
  EXPECT_EQ(e->fullSql, "EXPLAIN  SELECT 1");
  auto q = parseOk("explain query plan select * from t -- note");
  EXPECT_EQ(q->explain, 2);
  EXPECT_EQ(q->sql, "select * from t");
  EXPECT_EQ(q->fullSql, "explain query plan select * from t");
  auto p = parseOk("/* lead */ SELECT 1 /* inner */ + 2");
  EXPECT_EQ(p->explain, 0);
  // Comments before and after a statement are cut from its text, but one between its tokens stays
  // because the text is a single slice of the source.
  EXPECT_EQ(p->sql, "SELECT 1 /* inner */ + 2");
  // "query" alone after EXPLAIN is no QUERY PLAN.
  EXPECT_EQ(parseError("EXPLAIN QUERY SELECT 1"), "near \"QUERY\": syntax error");
}

// One statement at a time from a script; the tail points past the ';'.
TEST(ParserOther, TailsThroughAScript) {
  const std::string script = " ;; SELECT 1; -- c\n INSERT INTO t VALUES(';') ;\n ; /* end */ ";
  std::vector<std::string> texts;
  size_t at = 0;
  // Three calls are enough for this script. The bound and the check for a positive tail keep a
  // parser that fails to advance from looping forever.
  for (int guard = 0; guard < 10; guard++) {
    std::unique_ptr<Stmt> s;
    int tail = -1;
    Status st = parseStatement(script.data() + at, int(script.size() - at), &s, &tail);
    ASSERT_TRUE(st.isOk()) << st.message();
    ASSERT_GT(tail, 0);
    // The tail is added before the null test, since the last call finds no statement but still
    // consumes the remaining semicolon and comment. Without that the final comparison with the
    // script size would fail.
    at += size_t(tail);
    if (!s) break;
    texts.push_back(s->sql);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"SELECT 1", "INSERT INTO t VALUES(';')"}));
  EXPECT_EQ(at, script.size());

  // The length bounds the text: what lies past it is never read.
  const char buf[] = "SELECT 1; garbage 'unterminated";
  std::unique_ptr<Stmt> s;
  int tail = 0;
  // Eight bytes end just before the semicolon, so the statement closes at the end of the text and
  // the tail is 8. With the full length the semicolon is consumed as well and the tail becomes 9,
  // and the unterminated string behind it causes no error.
  ASSERT_TRUE(parseStatement(buf, 8, &s, &tail).isOk());
  EXPECT_EQ(s->sql, "SELECT 1");
  EXPECT_EQ(tail, 8);
  ASSERT_TRUE(parseStatement(buf, int(strlen(buf)), &s, &tail).isOk());
  EXPECT_EQ(tail, 9);
  // Only blanks, comments and semicolons: no statement.
  ASSERT_TRUE(parseStatement(" ; -- x", 7, &s, &tail).isOk());
  // s still held the statement from the call above, so this also shows that the output is reset
  // when nothing is found.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(tail, 7);
}

TEST(ParserOther, SchemaTextsAndExpressions) {
  std::unique_ptr<Stmt> s;
  ASSERT_TRUE(parseSchemaSql("CREATE TABLE t(a, b)", &s).isOk());
  EXPECT_EQ(s->columnDefs.size(), 2u);
  // The whole text has to be one statement here: a second one after the semicolon is an error,
  // whereas parseStatement would leave it to the tail.
  EXPECT_EQ(parseSchemaSql("CREATE TABLE t(a); DROP TABLE t", &s).message(),
            "near \"DROP\": syntax error");
  EXPECT_EQ(s, nullptr);
  // Empty text is an error here, while parseStatement accepts blank text and returns a null
  // statement.
  EXPECT_EQ(parseSchemaSql("", &s).message(), "incomplete input");
  ExprPtr e;
  EXPECT_EQ(parseExpression("1 2", &e).message(), "near \"2\": syntax error");
  EXPECT_EQ(parseExpression("", &e).message(), "incomplete input");
}

// --- errors -------------------------------------------------------------------------------

TEST(ParserErrors, Messages) {
  // Three families of messages: input that ends too early, a valid token in the wrong place, and
  // characters that form no token. In "SELECT 'x' 'y' 'z'" the second string is taken as an alias,
  // so the third one is reported. A bad number is quoted whole, as 12abc, and not cut at the first
  // letter.
  const std::pair<const char*, const char*> cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT", "incomplete input"},
      {"SELECT 1 +", "incomplete input"},
      {"SELECT (1", "incomplete input"},
      {"SELECT (1;", "near \";\": syntax error"},
      {"SELECT 1 2", "near \"2\": syntax error"},
      {"SELECT 1 SELECT 2", "near \"SELECT\": syntax error"},
      {"SELECT FROM t", "near \"FROM\": syntax error"},
      {"SELECT * FROM", "incomplete input"},
      {"SELECT * FROM t WHERE", "incomplete input"},
      {"SELECT 'abc", "unrecognized token: \"'abc\""},
      {"SELECT #", "unrecognized token: \"#\""},
      {"SELECT 12abc", "unrecognized token: \"12abc\""},
      {"SELECT X'ABC'", "unrecognized token: \"X'ABC'\""},
      {"SELECT x'zz'", "unrecognized token: \"x'zz'\""},
      {"SELECT \"open", "unrecognized token: \"\"open\""},
      {"SELECT !1", "unrecognized token: \"!\""},
      {"SELECT a FROM t WHERE a = = 1", "near \"=\": syntax error"},
      {"SELECT 'x' 'y' 'z'", "near \"'z'\": syntax error"},
      {"SELECT CASE END", "near \"END\": syntax error"},
      {"SELECT CASE 1 END", "near \"END\": syntax error"},
      {"SELECT CAST(1 AS)", "near \")\": syntax error"},
      {"SELECT count(*) OVER (PARTITION BY a)", "window functions are not supported"},
      {"SELECT count(*) FILTER (WHERE a)", "FILTER clauses are not supported"},
      {"SELECT a FROM t WINDOW w AS (ORDER BY a)", "window functions are not supported"},
      {"SELECT * FROM t NATURAL RIGHT JOIN u", "near \"RIGHT\": syntax error"},
      {"SELECT * FROM t LEFT u", "near \"u\": syntax error"},
      {"DROP t", "near \"t\": syntax error"},
      {"CREATE t", "near \"t\": syntax error"},
      {"CREATE TEMP INDEX i ON t(a)", "near \"INDEX\": syntax error"},
      {"frobnicate the database", "near \"frobnicate\": syntax error"},
      {"SELECT 1; garbage", "(ok)"},  // only the first statement is parsed
      {"SELECT 1 garbage", "(ok)"},   // a bare alias
      {"SELECT 1 AS", "incomplete input"},
      {"SELECT 1 AS FROM", "near \"FROM\": syntax error"},
      {"INSERT INTO t VALUES(1) RETURNING *", "near \"RETURNING\": syntax error"},
      {"SELECT t.* + 1 FROM t", "near \"+\": syntax error"},
      {"(SELECT 1)", "near \"(\": syntax error"},
      {"SELECT * FROM t WHERE a IN f(1)", "near \"(\": syntax error"},
  };
  for (const auto& [sql, msg] : cases) EXPECT_EQ(parseError(sql), msg) << sql;
  std::unique_ptr<Stmt> s;
  int tail;
  // Besides its message, a syntax error carries the general error code.
  EXPECT_EQ(parseStatement("SELEC", 5, &s, &tail).code(), OSTREL_RC_ERROR);
}

// --- limits -------------------------------------------------------------------------------

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(ParserLimits, ExpressionDepth) {
  const std::string kTooDeep = "Expression tree is too large (maximum depth 1000)";
  // Parentheses nest the parser, not the tree.
  EXPECT_EQ(parseError("SELECT " + repeat("(", 900) + "1" + repeat(")", 900)), "(ok)");
  // Parentheses add no level to the tree, but they are counted while parsing and fail with the
  // same message once they nest too deeply.
  EXPECT_EQ(parseError("SELECT " + repeat("(", 5000) + "1" + repeat(")", 5000)), kTooDeep);
  // Left-deep chains grow the tree without nesting the parser.
  EXPECT_EQ(parseError("SELECT 1" + repeat(" + 1", 998)), "(ok)");
  // The first literal is one level and each addition adds one more, so 998 additions reach 999 and
  // pass, while 1000 additions reach 1001 and exceed the limit.
  EXPECT_EQ(parseError("SELECT 1" + repeat(" + 1", 1000)), kTooDeep);
  EXPECT_EQ(parseError("SELECT a" + repeat(" AND a", 100000)), kTooDeep);
  EXPECT_EQ(parseError("SELECT " + repeat("- ", 100000) + "1"), kTooDeep);
  EXPECT_EQ(parseError("SELECT " + repeat("NOT ", 100000) + "1"), kTooDeep);
  // The parentheses are never closed, yet the expected message is about depth and not about
  // incomplete input. The limit therefore has to act while descending, long before the end of the
  // text, which also keeps the recursion from using up the stack.
  EXPECT_EQ(parseError("SELECT " + repeat("f(", 100000) + "1"), kTooDeep);
  EXPECT_EQ(parseError("SELECT " + repeat("CASE WHEN 1 THEN ", 100000) + "1"), kTooDeep);
  EXPECT_EQ(parseError("SELECT " + repeat("(SELECT ", 100000) + "1"), kTooDeep);
  EXPECT_EQ(parseError(repeat("SELECT * FROM (", 100000) + "1"), kTooDeep);
  EXPECT_EQ(parseError("SELECT * FROM " + repeat("(", 100000) + "t"), kTooDeep);
  // COLLATE and ISNULL follow their operand, so each repetition wraps the tree built so far
  // without nesting the parser. The depth has to be checked on the finished node too.
  EXPECT_EQ(parseError("SELECT 1" + repeat(" COLLATE x", 2000)), kTooDeep);
  EXPECT_EQ(parseError("SELECT 1" + repeat(" ISNULL", 2000)), kTooDeep);
  // Wide is fine: long lists are not deep.
  EXPECT_EQ(parseError("SELECT 1 IN (" + repeat("1, ", 100000) + "1)"), "(ok)");
}

TEST(ParserLimits, ColumnsAndCompounds) {
  // 1999 repetitions and a last 1 make exactly 2000 columns, the highest accepted number. One more
  // fails, and the same bound holds for a VALUES row.
  std::string cols = repeat("1, ", 1999) + "1";
  EXPECT_EQ(parseError("SELECT " + cols), "(ok)");
  EXPECT_EQ(parseError("SELECT 1, " + cols), "too many columns in result set");
  EXPECT_EQ(parseError("VALUES (1, " + cols + ")"), "too many columns in result set");
  std::string defs;
  // Builds c0 to c1999, again 2000 entries, so that adding x goes one past the limit for a table.
  for (int i = 0; i < 2000; i++) defs += (i ? ", c" : "c") + std::to_string(i);
  EXPECT_EQ(parseError("CREATE TABLE t(" + defs + ")"), "(ok)");
  EXPECT_EQ(parseError("CREATE TABLE t(" + defs + ", x)"), "too many columns on t");
  // The first SELECT is a term too, so 499 unions make 500 terms and pass, and 500 unions make 501
  // and fail.
  EXPECT_EQ(parseError("SELECT 1" + repeat(" UNION SELECT 1", 499)), "(ok)");
  EXPECT_EQ(parseError("SELECT 1" + repeat(" UNION SELECT 1", 500)),
            "too many terms in compound SELECT");
}

// --- the statements the shell itself runs -------------------------------------------------

TEST(ParserShellTexts, AllParse) {
  // Some texts lean on loose spacing, such as a string directly followed by ORDER or a parenthesis
  // directly followed by VALUES. Others use words like type as both column and alias.
  const char* texts[] = {
      "PRAGMA database_list; ",
      "SELECT name FROM ostrel_master WHERE type IN ('table','view')   AND name NOT LIKE "
      "'ostrel_%'   AND name LIKE ?1 UNION ALL SELECT 'temp.' || name FROM ostrel_temp_master "
      "WHERE type IN ('table','view')   AND name NOT LIKE 'ostrel_%'   AND name LIKE ?1 UNION "
      "ALL SELECT 'aux.' || name FROM \"aux\".ostrel_master WHERE type IN ('table','view')   "
      "AND name NOT LIKE 'ostrel_%'   AND name LIKE ?1",
      "SELECT name FROM ostrel_master WHERE type='index' AND name NOT LIKE 'ostrel_%' UNION "
      "ALL SELECT name FROM ostrel_temp_master WHERE type='index' ORDER BY 1",
      "SELECT name FROM ostrel_master WHERE type='index' AND tbl_name LIKE shellstatic() UNION "
      "ALL SELECT name FROM ostrel_temp_master WHERE type='index' AND tbl_name LIKE "
      "shellstatic() ORDER BY 1",
      "SELECT sql FROM   (SELECT sql sql, type type, tbl_name tbl_name, name name, rowid x     "
      "FROM ostrel_master UNION ALL   SELECT sql, type, tbl_name, name, rowid FROM "
      "ostrel_temp_master) WHERE lower(tbl_name) LIKE shellstatic()  AND type!='meta' AND sql "
      "NOTNULL ORDER BY rowid",
      "SELECT sql FROM   (SELECT sql sql, type type, tbl_name tbl_name, name name, rowid x     "
      "FROM ostrel_master UNION ALL   SELECT sql, type, tbl_name, name, rowid FROM "
      "ostrel_temp_master) WHERE type!='meta' AND sql NOTNULL AND name NOT LIKE "
      "'ostrel_%'ORDER BY rowid",
      "PRAGMA foreign_keys=OFF;",
      "BEGIN TRANSACTION;",
      "ANALYZE ostrel_master;",
      "PRAGMA writable_schema=ON;",
      "PRAGMA writable_schema=OFF;",
      "DELETE FROM ostrel_sequence;",
      "COMMIT;",
      "ROLLBACK; -- due to errors",
      "INSERT INTO ostrel_master(type,name,tbl_name,rootpage,sql)VALUES('table','v','v',0,'"
      "CREATE VIRTUAL TABLE v USING m(a)');",
      "INSERT INTO \"t\" VALUES(1,2.5,'x''y',X'00ff',NULL);",
      "SAVEPOINT dump; PRAGMA writable_schema=ON",
      "SELECT name, type, sql FROM ostrel_master WHERE sql NOT NULL AND type=='table' AND "
      "name!='ostrel_sequence'",
      "SELECT name, type, sql FROM ostrel_master WHERE name=='ostrel_sequence'",
      "SELECT sql FROM ostrel_master WHERE sql NOT NULL AND type IN ('index','trigger','view')",
      "SELECT name, type, sql FROM ostrel_master WHERE tbl_name LIKE shellstatic() AND "
      "type=='table'  AND sql NOT NULL",
      "SELECT sql FROM ostrel_master WHERE sql NOT NULL  AND type IN ('index','trigger','view') "
      " AND tbl_name LIKE shellstatic()",
      "SELECT sql FROM ostrel_master WHERE sql NOT NULL ORDER BY rowid DESC",
      "PRAGMA table_info(\"t\");",
      "SELECT 'INSERT INTO ' || '\"t\"' || ' VALUES(' || quote(\"a\"), quote(\"b\") || ')' "
      "FROM  \"t\"",
      "SELECT 'INSERT INTO ' || '\"t\"' || ' VALUES(' || quote(\"a\"), quote(\"b\") || ')' "
      "FROM  \"t\" ORDER BY rowid DESC",
      "RELEASE dump;",
      "SELECT * FROM t",
      "CREATE TABLE t(\n  \"a\" TEXT,\n  \"b\" TEXT\n)",
      "INSERT INTO \"t\" VALUES(?,?,?)",
      "BEGIN",
      "COMMIT",
      "BEGIN EXCLUSIVE;",
      "SELECT name, sql FROM ostrel_master WHERE type='table'",
      "SELECT name, sql FROM ostrel_master WHERE type!='table' ORDER BY rowid DESC",
      "SELECT * FROM \"t\" ORDER BY rowid DESC;",
      "INSERT OR IGNORE INTO \"t\" VALUES(?,?);",
      "CREATE TABLE ostrel_master (\n  type text,\n  name text,\n  tbl_name text,\n  rootpage "
      "integer,\n  sql text\n)",
      "CREATE TEMP TABLE ostrel_temp_master (\n  type text,\n  name text,\n  tbl_name text,\n  "
      "rootpage integer,\n  sql text\n)",
  };
  for (const char* sql : texts) EXPECT_EQ(parseError(sql), "(ok)") << sql;
}

}  // namespace
}  // namespace ostrel
