// complete.cpp: ostrel3_complete, the test the shell uses to decide that the text gathered
// so far ends with a whole statement.
//
// A small state machine over the tokens: a ';' ends a statement unless it lies inside a
// string, a quoted name or a comment (the tokenizer already keeps those whole), or inside
// the BEGIN ... END body of a CREATE [TEMP] TRIGGER, whose statements end in ';' too. The
// body ends at a ';' that follows "END" that itself follows a ';': "CASE ... END" inside
// a body statement is never preceded by a ';' and so never ends the body.
//
// The text is complete when the last ';' ended a statement and only blanks and finished
// comments follow it. A text of blanks and comments alone holds no statement and is not
// complete; ";" alone is. An unterminated string or quoted name is an illegal token that
// runs to the end, and an unterminated block comment, keep the text incomplete.
#include <cstring>

#include "ostrel3.h"
#include "sql/tokenize.h"

namespace ostrel {
namespace {

enum State : uint8_t {
  kStart,           // nothing but blanks and comments so far
  kNormal,          // inside an ordinary statement
  kExplain,         // after EXPLAIN [QUERY PLAN] at the start of a statement
  kCreate,          // after [EXPLAIN] CREATE [TEMP]
  kTrigger,         // inside CREATE TRIGGER, before its closing END
  kTriggerSemi,     // inside a trigger body, just after a ';'
  kTriggerSemiEnd,  // inside a trigger body, after "; END"
  kDone,            // after the ';' that ended a statement
  kStateCount
};

enum TokenClass : uint8_t {
  kSemiTok,
  kBlankTok,  // blanks and finished comments
  kOtherTok,
  kExplainTok,
  kCreateTok,
  kTempTok,  // TEMP, TEMPORARY
  kTriggerTok,
  kEndTok,
  kQueryPlanTok,  // QUERY, PLAN
  kClassCount
};

// kNext[state][token class]
constexpr State kNext[kStateCount][kClassCount] = {
    //           semi  blank  other  explain create temp trigger end queryplan
    /* Start */ {kDone, kStart, kNormal, kExplain, kCreate, kNormal, kNormal, kNormal, kNormal},
    /* Normal */ {kDone, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal},
    /* Explain */
    {kDone, kExplain, kNormal, kNormal, kCreate, kNormal, kNormal, kNormal, kExplain},
    /* Create */ {kDone, kCreate, kNormal, kNormal, kNormal, kCreate, kTrigger, kNormal, kNormal},
    /* Trigger */
    {kTriggerSemi, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger},
    /* TriggerSemi */
    {kTriggerSemi, kTriggerSemi, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kTriggerSemiEnd,
     kTrigger},
    /* TriggerSemiEnd */
    {kDone, kTriggerSemiEnd, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger},
    /* Done */ {kDone, kDone, kNormal, kExplain, kCreate, kNormal, kNormal, kNormal, kNormal},
};

TokenClass classify(const unsigned char* z, int len, TokenType type) {
  switch (type) {
    case TokenType::kSemi:
      return kSemiTok;
    case TokenType::kSpace:
      return kBlankTok;
    case TokenType::kComment:
      // An unfinished block comment is still being typed.
      if (z[0] == '/' && (len < 4 || z[len - 2] != '*' || z[len - 1] != '/')) return kOtherTok;
      return kBlankTok;
    case TokenType::kId:
      switch (keywordCode(reinterpret_cast<const char*>(z), size_t(len))) {
        case Kw::kExplain:
          return kExplainTok;
        case Kw::kCreate:
          return kCreateTok;
        case Kw::kTemp:
        case Kw::kTemporary:
          return kTempTok;
        case Kw::kTrigger:
          return kTriggerTok;
        case Kw::kEnd:
          return kEndTok;
        case Kw::kQuery:
        case Kw::kPlan:
          return kQueryPlanTok;
        default:
          return kOtherTok;
      }
    default:
      return kOtherTok;
  }
}

}  // namespace
}  // namespace ostrel

extern "C" int ostrel3_complete(const char* zSql) {
  using namespace ostrel;
  if (zSql == nullptr) return 0;
  const unsigned char* z = reinterpret_cast<const unsigned char*>(zSql);
  State state = kStart;
  while (*z != 0) {
    TokenType type;
    int len = getToken(z, &type);
    // Inside a statement (or a trigger body) only a ';' moves the state: the words and
    // comments in between need no look-up.
    if ((state == kNormal || state == kTrigger) && type != TokenType::kSemi) {
      z += len;
      continue;
    }
    state = kNext[state][classify(z, len, type)];
    z += len;
  }
  return state == kDone ? 1 : 0;
}
