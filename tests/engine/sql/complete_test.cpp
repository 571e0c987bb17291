// ostrel3_complete: does the text end with a whole statement?
#include <gtest/gtest.h>

#include "ostrel3.h"

namespace {

// The expected value is compared for equality, so a row demands exactly 0 or 1 and not merely a
// nonzero result.
struct CompleteCase {
  const char* text;
  int complete;
};

// In a trigger row a semicolon finishes the text only when END stands before it and another
// semicolon stands before that END. So "BEGIN SELECT 1;" and "SELECT 1; END" both give 0, and
// "SELECT 1; END;" gives 1. The END of a CASE follows an expression, not a semicolon, which is why
// "CASE WHEN 1 THEN 2 END;" leaves the trigger open until a further "END;" arrives.
TEST(Complete, Table) {
  const CompleteCase cases[] = {
      // Nothing but blanks and comments holds no statement; ";" alone is one.
      {"", 0},
      {"   \n\t", 0},
      {"-- only a comment", 0},
      {"/* only a comment */", 0},
      {";", 1},
      {" ; ", 1},
      {";;", 1},
      // Plain statements.
      {"SELECT 1", 0},
      {"SELECT 1;", 1},
      {"SELECT 1;  \n", 1},
      {"SELECT 1; -- trailing comment", 1},
      {"SELECT 1; /* trailing */ ", 1},
      {"SELECT 1; /* unterminated", 0},
      {"SELECT 1 /* ; */", 0},
      {"SELECT 1 -- ;", 0},
      {"SELECT 1 -- x\n;", 1},
      {"SELECT 1; SELECT 2", 0},
      {"SELECT 1; SELECT 2;", 1},
      // Strings and quoted names hide semicolons.
      {"SELECT ';'", 0},
      {"SELECT ';';", 1},
      {"SELECT 'it''s;'", 0},
      {"SELECT 'open;", 0},
      {"SELECT \"a;b\"", 0},
      {"SELECT \"a;b\";", 1},
      {"SELECT [a;b]", 0},
      {"SELECT `a;b`;", 1},
      {"SELECT x';'", 0},
      // Trigger bodies.
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1;", 0},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END", 0},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;", 1},
      {"create temp trigger tr after insert on t begin select 1; end;", 1},
      {"CREATE TEMPORARY TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END ;", 1},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END; SELECT 2", 0},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END; SELECT 2;", 1},
      {"CREATE TRIGGER tr BEFORE DELETE ON t BEGIN\n  UPDATE u SET a = CASE WHEN 1 THEN 2 END;"
       "\n",
       0},
      {"CREATE TRIGGER tr BEFORE DELETE ON t BEGIN UPDATE u SET a = CASE WHEN 1 THEN 2 END; "
       "END;",
       1},
      {"CREATE TRIGGER tr BEFORE DELETE ON t BEGIN SELECT 'END;'; SELECT 'BEGIN'; END;", 1},
      {"CREATE TRIGGER tr BEFORE DELETE ON t BEGIN SELECT 'END;';", 0},
      {"CREATE TRIGGER tr BEFORE DELETE ON t BEGIN SELECT 1; -- END;\n", 0},
      {"CREATE TRIGGER tr BEFORE DELETE ON t BEGIN SELECT 1; /* x */ END /* y */ ;", 1},
      {"EXPLAIN CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1;", 0},
      {"EXPLAIN QUERY PLAN CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1;", 0},
      {"EXPLAIN CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;", 1},
      // TRIGGER elsewhere is an ordinary word; so are CREATE and END inside a statement.
      {"CREATE TABLE trigger(x);", 1},
      {"SELECT trigger FROM t;", 1},
      {"SELECT 1; CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1;", 0},
      {"CREATE \"TRIGGER\" x;", 1},
      {"BEGIN; SELECT 1; END;", 1},
  };
  for (const CompleteCase& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run shows all the failing rows. The text
    // is streamed because the rows carry no name of their own.
    EXPECT_EQ(ostrel3_complete(c.text), c.complete) << "text: " << c.text;
  }
}

// A null pointer counts as text without a statement: the answer is 0, the same as for the empty
// string in the table.
TEST(Complete, NullText) {
  EXPECT_EQ(ostrel3_complete(nullptr), 0);
}

}  // namespace
