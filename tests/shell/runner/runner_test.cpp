// Unit tests of the statement runner, EXPLAIN indentation, the statistics report and the
// run-time line, over a fake engine: a statement here is a hand-made listing (address, opcode,
// p1, p2 per row) or a list of result rows, the counters answer from tables the test fills,
// and the clock is a layer whose time the test sets. Shapes the real engine seldom or never
// produces (jumps below row 0, a Goto with p1 set to a plain row, 250 rows, a value text
// missing for lack of memory, a row callback that stops) show the bounds of the code.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "exec.h"
#include "render.h"

struct ListingRow {
  int addr;
  const char* op;
  int p1;
  int p2;
};

// One result value of a data statement.
struct ostrel3_value {
  int type;
  const char* text;  // what the text readers give (may be null)
  ostrel3_int64 i;
  char digits[24];  // the text of an integer, made when it is read
};

struct ostrel3_statement {
  std::string sql;
  std::vector<ListingRow> rows;                  // a listing, or
  std::vector<std::vector<ostrel3_value>> data;  // result rows, when isListing is false
  bool isListing = true;
  int endRc = OSTREL_RC_DONE;  // what the step after the last row gives
  int finalizeRc = OSTREL_RC_OK;
  bool finalized = false;
  int next = 0;    // the row the next step delivers
  int cur = -1;    // the row the column readers see
  int resets = 0;  // calls of ostrel3_reset
  std::map<int, int> stmtStatus;
  std::map<int, int> stmtStatusReset;  // the reset argument of the last query per code
  int size() const { return isListing ? (int)rows.size() : (int)data.size(); }
};

namespace {
// What ostrel3_prepare_v2 hands out, in order: its result, the statement (or null) and how
// many bytes of the text it consumes.
struct Prepared {
  int rc;
  ostrel3_statement* st;
  int consumed;
};
std::vector<Prepared> gPrepared;
size_t gPrepareCalls = 0;
std::vector<std::string> gPreparedTexts;
const char* gErrMsg = "fake error";

// Rows that reached the renderer: the values joined by "|" ("-" for a null), each with its
// type digit, and the statement current at the time.
std::vector<std::string> gRows;
std::vector<ostrel3_statement*> gRowStmts;
bool gStopEveryRow = false;  // the row callback asks to stop at every row

int recordRow(ShellContext* p, int nArg, char** azArg, const size_t* anLen, int* aiType) {
  std::string row;
  for (int i = 0; i < nArg; i++) {
    if (i) row += "|";
    if (azArg[i] == nullptr) {
      row += "-";
    } else {
      row += anLen ? std::string(azArg[i], anLen[i]) : std::string(azArg[i]);
    }
    if (aiType) row += ":" + std::to_string(aiType[i]);
  }
  gRows.push_back(row);
  gRowStmts.push_back(p->currentStmt);
  return gStopEveryRow ? 1 : 0;
}
}  // namespace

// The rest of the shell that the runner refers to.
int enableTimer = 0;
int strlen30(const char* z) {
  return 0x3fffffff & (int)strlen(z);
}
int shell_callback(void* p, int nArg, char** azArg, char**, int* aiType) {
  return recordRow((ShellContext*)p, nArg, azArg, nullptr, aiType);
}
int shell_render_row(ShellContext* p, int nArg, char** azArg, const size_t* anLen, char**,
                     int* aiType) {
  return recordRow(p, nArg, azArg, anLen, aiType);
}
bool render_stream_batchable(FILE*) {
  return false;
}
bool render_batch_begin(FILE*) {
  return false;
}
void render_batch_end() {}

namespace {
// Counter answers: absent codes leave the outputs untouched.
struct Counter {
  int cur;
  int hi;
};
std::map<int, Counter> gStatus;
std::map<int, Counter> gDbStatus;
std::map<int, int> gStatusReset;    // reset argument of the last query per code
std::map<int, int> gDbStatusReset;  // likewise for the connection counters
int gReallocCalls = 0;
int gFailReallocAt = -1;  // the realloc call (counting from 0) that fails, or -1

ostrel3_int64 gClockMs = 0;
double gClockDays = 0.0;
int clockMs(ostrel3_vfs*, ostrel3_int64* p) {
  *p = gClockMs;
  return 0;
}
int clockDays(ostrel3_vfs*, double* p) {
  *p = gClockDays;
  return 0;
}
ostrel3_vfs gVfs;
}  // namespace

extern "C" {
const char* ostrel3_errmsg(ostrel3_conn*) {
  return gErrMsg;
}
int ostrel3_prepare_v2(ostrel3_conn*, const char* zSql, int, ostrel3_statement** pp,
                       const char** pzTail) {
  *pp = nullptr;
  if (gPrepareCalls >= gPrepared.size()) {
    ADD_FAILURE() << "an unexpected prepare of " << zSql;
    return OSTREL_RC_ERROR;
  }
  const Prepared& r = gPrepared[gPrepareCalls++];
  if (size_t(r.consumed) > strlen(zSql)) {
    ADD_FAILURE() << "a scripted statement longer than the text left: " << zSql;
    return OSTREL_RC_ERROR;
  }
  gPreparedTexts.push_back(zSql);
  *pp = r.st;
  if (pzTail) *pzTail = zSql + r.consumed;
  return r.rc;
}
int ostrel3_step(ostrel3_statement* s) {
  if (s->next >= s->size()) {
    s->cur = -1;
    return s->isListing ? OSTREL_RC_DONE : s->endRc;
  }
  s->cur = s->next++;
  return OSTREL_RC_ROW;
}
int ostrel3_reset(ostrel3_statement* s) {
  s->next = 0;
  s->cur = -1;
  s->resets++;
  return OSTREL_RC_OK;
}
int ostrel3_finalize(ostrel3_statement* s) {
  if (s == nullptr) return OSTREL_RC_OK;
  EXPECT_FALSE(s->finalized) << s->sql;
  s->finalized = true;
  return s->finalizeRc;
}
const char* ostrel3_sql(ostrel3_statement* s) {
  return s->sql.c_str();
}
int ostrel3_column_count(ostrel3_statement* s) {
  return s->isListing ? 4 : (s->data.empty() ? 0 : (int)s->data[0].size());
}
const char* ostrel3_column_name(ostrel3_statement*, int) {
  return "";
}
const unsigned char* ostrel3_column_text(ostrel3_statement* s, int i) {
  EXPECT_EQ(i, 1) << "only the opcode is read as text";
  return (const unsigned char*)s->rows.at(s->cur).op;
}
int ostrel3_column_int(ostrel3_statement* s, int i) {
  const ListingRow& r = s->rows.at(s->cur);
  switch (i) {
    case 0:
      return r.addr;
    case 2:
      return r.p1;
    case 3:
      return r.p2;
  }
  ADD_FAILURE() << "column " << i << " read as an integer";
  return 0;
}
ostrel3_value* ostrel3_column_value(ostrel3_statement* s, int i) {
  return &s->data.at(s->cur).at(i);
}
int ostrel3_value_type(ostrel3_value* v) {
  return v->type;
}
const unsigned char* ostrel3_value_text(ostrel3_value* v) {
  if (v->type == OSTREL_TYPE_INTEGER && v->text == nullptr) {
    snprintf(v->digits, sizeof(v->digits), "%lld", (long long)v->i);
    return (const unsigned char*)v->digits;
  }
  return (const unsigned char*)v->text;
}
const void* ostrel3_value_blob(ostrel3_value* v) {
  return v->text;
}
int ostrel3_value_bytes(ostrel3_value* v) {
  return v->text ? (int)strlen(v->text) : 0;
}
ostrel3_int64 ostrel3_value_int64(ostrel3_value* v) {
  return v->i;
}
void* ostrel3_malloc(int n) {
  return n > 0 ? malloc((size_t)n) : nullptr;
}
void* ostrel3_realloc(void* p, int n) {
  if (gReallocCalls++ == gFailReallocAt) return nullptr;
  return realloc(p, (size_t)n);
}
void ostrel3_free(void* p) {
  free(p);
}
char* ostrel3_mprintf(const char*, ...) {
  return nullptr;
}
int ostrel3_strnicmp(const char* a, const char* b, int n) {
  return strncasecmp(a, b, (size_t)n);
}
int ostrel3_test_control(int, ...) {
  return 0;
}
int ostrel3_status(int op, int* pCur, int* pHi, int reset) {
  gStatusReset[op] = reset;
  auto it = gStatus.find(op);
  if (it != gStatus.end()) {
    *pCur = it->second.cur;
    *pHi = it->second.hi;
  }
  return OSTREL_RC_OK;
}
int ostrel3_db_status(ostrel3_conn*, int op, int* pCur, int* pHi, int reset) {
  gDbStatusReset[op] = reset;
  auto it = gDbStatus.find(op);
  if (it != gDbStatus.end()) {
    *pCur = it->second.cur;
    *pHi = it->second.hi;
  }
  return OSTREL_RC_OK;
}
int ostrel3_stmt_status(ostrel3_statement* s, int op, int reset) {
  s->stmtStatusReset[op] = reset;
  return s->stmtStatus.count(op) ? s->stmtStatus[op] : 0;
}
ostrel3_vfs* ostrel3_vfs_find(const char* zName) {
  EXPECT_EQ(zName, nullptr) << "the clock comes from the default layer";
  return &gVfs;
}
}  // extern "C"

namespace {

ShellContext freshContext(FILE* out) {
  ShellContext p;
  memset(&p, 0, sizeof(p));
  p.outStream = out;
  p.outputMode = MODE_Explain;
  return p;
}

// The indentation computed for a listing, one entry per row (empty: no indentation).
std::vector<int> indentsOf(const std::string& sql, const std::vector<ListingRow>& rows,
                           ostrel3_statement* pOut = nullptr) {
  ostrel3_statement st;
  st.sql = sql;
  st.rows = rows;
  ShellContext p = freshContext(stdout);
  explain_data_prepare(&p, &st);
  std::vector<int> got;
  if (p.opIndents) got.assign(p.opIndents, p.opIndents + p.opIndentCount);
  EXPECT_EQ(p.opIndentPos, 0);
  explain_data_delete(&p);
  EXPECT_EQ(p.opIndents, nullptr);
  EXPECT_EQ(p.opIndentCount, 0);
  if (pOut) *pOut = st;
  return got;
}

TEST(ExplainIndent, LoopShapes) {
  struct Case {
    const char* name;
    std::vector<ListingRow> rows;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"Next closing a loop indents its target and body",
       {{0, "Init", 0, 7},
        {1, "OpenRead", 0, 2},
        {2, "Rewind", 0, 6},
        {3, "Column", 0, 0},
        {4, "ResultRow", 1, 1},
        {5, "Next", 0, 3},
        {6, "Halt", 0, 0},
        {7, "Goto", 0, 1}},
       {0, 0, 0, 2, 2, 0, 0, 0}},
      {"a loop inside a loop indents the inner body by 4",
       {{0, "Rewind", 0, 7},
        {1, "Rewind", 1, 6},
        {2, "Column", 0, 0},
        {3, "Column", 1, 0},
        {4, "ResultRow", 1, 2},
        {5, "Next", 1, 2},
        {6, "Next", 0, 1},
        {7, "Halt", 0, 0}},
       {0, 2, 4, 4, 4, 2, 0, 0}},
      {"every opcode of the Next list closes a loop",
       {{0, "X", 0, 0},
        {1, "Prev", 0, 0},
        {2, "VPrev", 0, 1},
        {3, "VNext", 0, 2},
        {4, "SorterNext", 0, 3},
        {5, "NextIfOpen", 0, 4},
        {6, "PrevIfOpen", 0, 5}},
       {2, 2, 2, 2, 2, 2, 0}},
      {"a Goto back to a Yield indents the rows after it, not the Yield",
       {{0, "Init", 0, 10},
        {1, "InitCoroutine", 1, 3},
        {2, "EndCoroutine", 1, 0},
        {3, "Noop", 0, 0},
        {4, "Yield", 1, 9},
        {5, "Copy", 0, 0},
        {6, "Copy", 0, 0},
        {7, "MakeRecord", 0, 0},
        {8, "Insert", 0, 0},
        {9, "Goto", 0, 4},
        {10, "Halt", 0, 0}},
       {0, 0, 0, 0, 0, 2, 2, 2, 2, 0, 0}},
      {"every opcode of the Yield list opens a Goto loop",
       {{0, "SeekLT", 0, 0},
        {1, "A", 0, 0},
        {2, "Goto", 0, 0},
        {3, "SeekGT", 0, 0},
        {4, "A", 0, 0},
        {5, "Goto", 0, 3},
        {6, "RowSetRead", 0, 0},
        {7, "A", 0, 0},
        {8, "Goto", 0, 6},
        {9, "Rewind", 0, 0},
        {10, "A", 0, 0},
        {11, "Goto", 0, 9}},
       {0, 2, 0, 0, 2, 0, 0, 2, 0, 0, 2, 0}},
      {"a Goto back to a plain row with p1 zero changes nothing",
       {{0, "Null", 0, 0}, {1, "Column", 0, 0}, {2, "Column", 0, 0}, {3, "Goto", 0, 0}},
       {0, 0, 0, 0}},
      {"a Goto back to a plain row with p1 set indents the rows after the target",
       {{0, "Null", 0, 0}, {1, "Column", 0, 0}, {2, "Column", 0, 0}, {3, "Goto", 1, 0}},
       {0, 2, 2, 0}},
      {"a Goto to itself indents nothing",
       {{0, "Yield", 0, 0}, {1, "Goto", 1, 1}, {2, "Halt", 0, 0}},
       {0, 0, 0}},
      {"forward jumps change nothing",
       {{0, "Next", 0, 3},
        {1, "Goto", 1, 3},
        {2, "Yield", 0, 0},
        {3, "Goto", 0, 4},
        {4, "Halt", 0, 0}},
       {0, 0, 0, 0, 0}},
      {"opcode names are compared exactly",
       {{0, "A", 0, 0},
        {1, "next", 0, 0},
        {2, "NEXT", 0, 0},
        {3, "Nexts", 0, 0},
        {4, "goto", 1, 0}},
       {0, 0, 0, 0, 0}},
      {"addresses not starting at 0 are turned into row numbers",
       {{10, "Rewind", 0, 14}, {11, "Column", 0, 0}, {12, "Next", 0, 11}, {13, "Goto", 1, 10}},
       {0, 4, 2, 0}},
      {"a target below row 0 indents from row 0 only",
       {{0, "A", 0, 0}, {1, "B", 0, 0}, {2, "Next", 0, -5}, {3, "Goto", 1, -5}},
       {2, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(indentsOf("EXPLAIN SELECT 1", c.rows), c.want) << c.name;
  }
}

TEST(ExplainIndent, OnlyTextsBeginningWithExplain) {
  const std::vector<ListingRow> rows = {
      {0, "Rewind", 0, 3}, {1, "Column", 0, 0}, {2, "Next", 0, 1}};
  const std::vector<int> indented = {0, 2, 0};
  struct Case {
    const char* sql;
    bool indented;
  };
  const Case cases[] = {
      {"EXPLAIN SELECT 1", true},
      {"explain select 1", true},
      {"ExPlAiN QUERY PLAN SELECT 1", true},
      {" \t\n\f\r EXPLAIN SELECT 1", true},
      {"\vEXPLAIN SELECT 1", false},
      {"/* c */ EXPLAIN SELECT 1", false},
      {"-- c\nEXPLAIN SELECT 1", false},
      {"SELECT 'EXPLAIN'", false},
      {"EXPLAI", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ostrel3_statement st;
    std::vector<int> got = indentsOf(c.sql, rows, &st);
    EXPECT_EQ(got, c.indented ? indented : std::vector<int>{}) << c.sql;
    // An EXPLAIN is stepped through once and reset for display; anything else is not touched.
    EXPECT_EQ(st.resets, c.indented ? 1 : 0) << c.sql;
    EXPECT_EQ(st.next, 0) << c.sql;
  }
}

TEST(ExplainIndent, LongListingGrowsByHundredsAndIndentsEveryRow) {
  // 250 rows: one loop from row 1 to row 248 (its Next), so every row but the first two and
  // last one sits inside it, and an inner loop over rows 100..219.
  std::vector<ListingRow> rows;
  for (int i = 0; i < 250; i++) rows.push_back({i, "Column", 0, 0});
  rows[220] = {220, "Next", 0, 100};
  rows[248] = {248, "Next", 0, 1};
  gReallocCalls = 0;
  std::vector<int> got = indentsOf("EXPLAIN SELECT 1", rows);
  ASSERT_EQ(got.size(), 250u);
  for (int i = 0; i < 250; i++) {
    int want = (i >= 1 && i < 248 ? 2 : 0) + (i >= 100 && i < 220 ? 2 : 0);
    EXPECT_EQ(got[i], want) << "row " << i;
  }
  // Two arrays grown three times each: to 100, 200 and 300 entries.
  EXPECT_EQ(gReallocCalls, 6);
}

TEST(ExplainIndent, RunningOutOfMemoryDropsTheIndentation) {
  std::vector<ListingRow> rows;
  for (int i = 0; i < 150; i++) rows.push_back({i, "Column", 0, 0});
  rows[149] = {149, "Next", 0, 0};
  for (int failAt : {0, 1, 2, 3}) {
    gReallocCalls = 0;
    gFailReallocAt = failAt;
    ostrel3_statement st;
    EXPECT_EQ(indentsOf("EXPLAIN SELECT 1", rows, &st), std::vector<int>{}) << failAt;
    EXPECT_EQ(st.next, 0) << "the statement is reset for display after a failure " << failAt;
  }
  gFailReallocAt = -1;
}

TEST(ExplainIndent, DeleteIsHarmlessWithoutIndentation) {
  ShellContext p = freshContext(stdout);
  explain_data_delete(&p);
  explain_data_delete(&p);
  EXPECT_EQ(p.opIndents, nullptr);
  EXPECT_EQ(p.opIndentCount, 0);
  EXPECT_EQ(p.opIndentPos, 0);
}

// The statistics report written to a memory stream.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    gStatus.clear();
    gDbStatus.clear();
    gStatusReset.clear();
    gDbStatusReset.clear();
    p_ = freshContext(nullptr);
  }
  std::string report(ostrel3_conn* h, ostrel3_statement* s, int reset) {
    char* buf = nullptr;
    size_t len = 0;
    p_.outStream = open_memstream(&buf, &len);
    p_.currentStmt = s;
    EXPECT_EQ(display_stats(h, &p_, reset), 0);
    fclose(p_.outStream);
    p_.outStream = nullptr;
    std::string out(buf, len);
    free(buf);
    return out;
  }
  ShellContext p_;
};

ostrel3_conn* const kConn = reinterpret_cast<ostrel3_conn*>(0x1);

TEST_F(Stats, EveryLineWithItsCounter) {
  // Each counter gets values of its own, so that a line reading the wrong code or the wrong
  // half shows up.
  gStatus = {{0, {100, 101}}, {9, {900, 901}}, {2, {200, 201}}, {4, {400, 401}},
             {5, {500, 501}}, {7, {700, 701}}, {8, {800, 801}}};
  gDbStatus = {{0, {10, 11}}, {4, {40, 41}}, {5, {50, 51}}, {6, {60, 61}}, {1, {12, 13}},
               {7, {70, 71}}, {8, {80, 81}}, {9, {90, 91}}, {2, {20, 21}}, {3, {30, 31}}};
  ostrel3_statement st;
  st.stmtStatus = {{1, 1001}, {2, 1002}, {3, 1003}, {4, 1004}};
  EXPECT_EQ(report(kConn, &st, 0),
            "Memory Used:                         100 (max 101) bytes\n"
            "Number of Outstanding Allocations:   900 (max 901)\n"
            "Number of Pcache Overflow Bytes:     200 (max 201) bytes\n"
            "Number of Scratch Overflow Bytes:    400 (max 401) bytes\n"
            "Largest Allocation:                  501 bytes\n"
            "Largest Pcache Allocation:           701 bytes\n"
            "Largest Scratch Allocation:          801 bytes\n"
            "Lookaside Slots Used:                10 (max 11)\n"
            "Successful lookaside attempts:       41\n"
            "Lookaside failures due to size:      51\n"
            "Lookaside failures due to OOM:       61\n"
            "Pager Heap Usage:                    12 bytes\n"
            "Page cache hits:                     70\n"
            "Page cache misses:                   80\n"
            "Page cache writes:                   90\n"
            "Schema Heap Usage:                   20 bytes\n"
            "Statement Heap/Lookaside Usage:      30 bytes\n"
            "Fullscan Steps:                      1001\n"
            "Sort Operations:                     1002\n"
            "Autoindex Inserts:                   1003\n"
            "Virtual Machine Steps:               1004\n");
}

TEST_F(Stats, UntouchedOutputsShowMinusOneOrTheLookasideLine) {
  // Nothing answers but the lookaside line: its values carry into the three lines after it,
  // every other untouched output prints as -1.
  gDbStatus = {{0, {3, 8}}};
  ostrel3_statement st;
  const std::string out = report(kConn, &st, 0);
  EXPECT_EQ(out,
            "Memory Used:                         -1 (max -1) bytes\n"
            "Number of Outstanding Allocations:   -1 (max -1)\n"
            "Number of Pcache Overflow Bytes:     -1 (max -1) bytes\n"
            "Number of Scratch Overflow Bytes:    -1 (max -1) bytes\n"
            "Largest Allocation:                  -1 bytes\n"
            "Largest Pcache Allocation:           -1 bytes\n"
            "Largest Scratch Allocation:          -1 bytes\n"
            "Lookaside Slots Used:                3 (max 8)\n"
            "Successful lookaside attempts:       8\n"
            "Lookaside failures due to size:      8\n"
            "Lookaside failures due to OOM:       8\n"
            "Pager Heap Usage:                    -1 bytes\n"
            "Page cache hits:                     -1\n"
            "Page cache misses:                   -1\n"
            "Page cache writes:                   -1\n"
            "Schema Heap Usage:                   -1 bytes\n"
            "Statement Heap/Lookaside Usage:      -1 bytes\n"
            "Fullscan Steps:                      0\n"
            "Sort Operations:                     0\n"
            "Autoindex Inserts:                   0\n"
            "Virtual Machine Steps:               0\n");
}

TEST_F(Stats, ResetFlagReachesEveryQueryButThePageCacheOnesAlwaysReset) {
  for (int reset : {0, 1}) {
    ostrel3_statement st;
    report(kConn, &st, reset);
    for (int op : {0, 9, 2, 4, 5, 7, 8}) EXPECT_EQ(gStatusReset.at(op), reset) << "status " << op;
    for (int op : {0, 4, 5, 6, 1, 2, 3}) {
      EXPECT_EQ(gDbStatusReset.at(op), reset) << "db_status " << op;
    }
    for (int op : {7, 8, 9}) EXPECT_EQ(gDbStatusReset.at(op), 1) << "db_status " << op;
    for (int op : {1, 2, 3, 4}) {
      EXPECT_EQ(st.stmtStatusReset.at(op), reset) << "stmt_status " << op;
    }
  }
}

TEST_F(Stats, LinesDependOnConnectionAndStatement) {
  auto lines = [](const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  };
  ostrel3_statement st;
  EXPECT_EQ(lines(report(kConn, &st, 0)), 21);
  const std::string noStmt = report(kConn, nullptr, 0);
  EXPECT_EQ(lines(noStmt), 17);
  EXPECT_NE(noStmt.find("Statement Heap/Lookaside Usage:"), std::string::npos);
  const std::string noConn = report(nullptr, &st, 0);
  EXPECT_EQ(lines(noConn), 7);
  EXPECT_NE(noConn.find("Largest Scratch Allocation:"), std::string::npos);
  EXPECT_EQ(lines(report(nullptr, nullptr, 0)), 7);
  // Without a context or its stream nothing is written and nothing breaks.
  EXPECT_EQ(display_stats(kConn, nullptr, 0), 0);
  p_.outStream = nullptr;
  p_.currentStmt = &st;
  EXPECT_EQ(display_stats(kConn, &p_, 0), 0);
}

// The run-time line: what endTimer writes to standard output.
std::string timed(void (*between)()) {
  testing::internal::CaptureStdout();
  beginTimer();
  between();
  endTimer();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(Timer, RealTimeFromTheLayersMillisecondClock) {
  memset(&gVfs, 0, sizeof(gVfs));
  gVfs.iVersion = 1;
  gVfs.xCurrentTimeInt64 = clockMs;
  gVfs.xCurrentTime = clockDays;
  enableTimer = 1;
  gClockMs = 212000000000000LL;
  std::string out = timed([] { gClockMs += 2000; });
  // "real" with exactly three decimals, user and sys with six.
  EXPECT_TRUE(std::regex_match(
      out, std::regex("Run Time: real 2\\.000 user [0-9]+\\.[0-9]{6} sys [0-9]+\\.[0-9]{6}\n")))
      << out;
  out = timed([] { gClockMs += 1234567; });
  EXPECT_EQ(out.substr(0, 25), "Run Time: real 1234.567 u") << out;
  enableTimer = 0;
}

TEST(Timer, JulianDayClockWithoutTheMillisecondOne) {
  for (int version : {0, 1}) {
    memset(&gVfs, 0, sizeof(gVfs));
    gVfs.iVersion = version;
    gVfs.xCurrentTimeInt64 = version == 0 ? clockMs : nullptr;  // version 0: not to be used
    gVfs.xCurrentTime = clockDays;
    enableTimer = 1;
    gClockMs = 0;
    gClockDays = 2461000.5;
    // Half a day and a bit later: 43200000 ms plus 0.75 ms, which the truncation drops.
    std::string out = timed([] { gClockDays += (43200000.0 + 0.75) / 86400000.0; });
    EXPECT_EQ(out.substr(0, 26), "Run Time: real 43200.000 u") << version << ": " << out;
    enableTimer = 0;
  }
}

TEST(Timer, NothingWhileTheTimerIsOffOrTurnedOffBetween) {
  memset(&gVfs, 0, sizeof(gVfs));
  gVfs.iVersion = 1;
  gVfs.xCurrentTimeInt64 = clockMs;
  enableTimer = 0;
  EXPECT_EQ(timed([] {}), "");
  enableTimer = 1;
  EXPECT_EQ(timed([] { enableTimer = 0; }), "");
  enableTimer = 0;
}

// shell_exec over prepared fake statements: the order of statements, where each text resumes,
// failures of compilation, of stepping and of memory, and a row callback that stops.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    gPrepared.clear();
    gPrepareCalls = 0;
    gPreparedTexts.clear();
    gRows.clear();
    gRowStmts.clear();
    gStopEveryRow = false;
    gErrMsg = "fake error";
    TearDown();  // the cases that loop start afresh for each entry
    out_ = open_memstream(&buf_, &len_);
    p_ = freshContext(out_);
    p_.outputMode = MODE_List;
  }
  void TearDown() override {
    if (out_) fclose(out_);
    free(buf_);
    out_ = nullptr;
    buf_ = nullptr;
    len_ = 0;
  }
  // A data statement with the given SQL text and rows.
  static ostrel3_statement* data(std::string sql, std::vector<std::vector<ostrel3_value>> rows) {
    auto* st = new ostrel3_statement;
    st->sql = std::move(sql);
    st->isListing = false;
    st->data = std::move(rows);
    owned().emplace_back(st);
    return st;
  }
  static std::vector<std::unique_ptr<ostrel3_statement>>& owned() {
    static std::vector<std::unique_ptr<ostrel3_statement>> v;
    return v;
  }
  int run(const char* sql, ShellRowCallback cb = shell_callback) {
    char* zErr = reinterpret_cast<char*>(1);
    int rc = shell_exec(kConn, sql, cb, &p_, &zErr);
    err_ = zErr ? zErr : "(none)";
    ostrel3_free(zErr);
    EXPECT_EQ(p_.currentStmt, nullptr) << "no statement is current after the run";
    return rc;
  }
  std::string output() {
    fflush(out_);
    return std::string(buf_, len_);
  }
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* out_ = nullptr;
  ShellContext p_;
  std::string err_;
};

ostrel3_value I(ostrel3_int64 v) {
  return {OSTREL_TYPE_INTEGER, nullptr, v, {}};
}
ostrel3_value T(const char* z) {
  return {OSTREL_TYPE_TEXT, z, 0, {}};
}

// The generic path: rows handed to a callback other than the shell's own renderer.
int otherCallback(void* p, int nArg, char** azArg, char** azCol, int* aiType) {
  (void)azCol;
  return recordRow((ShellContext*)p, nArg, azArg, nullptr, aiType);
}

TEST_F(Runner, StatementsRunInOrderFromEachTail) {
  const char* sql = "SELECT 1;\t\v\f\r\n -- c\nSELECT 'a', 2;  \n  ";
  ostrel3_statement* s1 = data("SELECT 1;", {{I(1)}});
  ostrel3_statement* s2 = data("SELECT 'a', 2;", {{T("a"), I(2)}, {T("b"), I(-3)}});
  // The first statement ends after its ";"; the white space after it is skipped by the
  // runner, the comment is a text without a statement, and the white space after the last
  // statement ends the text.
  gPrepared = {{OSTREL_RC_OK, s1, 9}, {OSTREL_RC_OK, nullptr, 5}, {OSTREL_RC_OK, s2, 14}};
  p_.echoInput = 1;
  p_.rowCount = 7;
  EXPECT_EQ(run(sql), OSTREL_RC_OK);
  EXPECT_EQ(err_, "(none)");
  ASSERT_EQ(gPreparedTexts.size(), 3u);
  EXPECT_EQ(gPreparedTexts[1], "-- c\nSELECT 'a', 2;  \n  ");
  EXPECT_EQ(gPreparedTexts[2], "SELECT 'a', 2;  \n  ");
  EXPECT_EQ(gRows, (std::vector<std::string>{"1:1", "a:3|2:1", "b:3|-3:1"}));
  EXPECT_EQ(gRowStmts, (std::vector<ostrel3_statement*>{s1, s2, s2}));
  EXPECT_TRUE(s1->finalized && s2->finalized);
  EXPECT_EQ(output(), "SELECT 1;\nSELECT 'a', 2;\n");
  // The row count starts again for each statement: the renderer saw 0 before each first row.
  EXPECT_EQ(p_.rowCount, 0);
}

TEST_F(Runner, CompileFailureStopsTheTextWithTheEngineMessage) {
  ostrel3_statement* s1 = data("SELECT 1;", {{I(1)}});
  gPrepared = {{OSTREL_RC_OK, s1, 9}, {OSTREL_RC_ERROR, nullptr, 0}};
  gErrMsg = "near \"SELEC\": syntax error";
  p_.echoInput = 1;
  EXPECT_EQ(run("SELECT 1; SELEC 2; SELECT 3;"), OSTREL_RC_ERROR);
  EXPECT_EQ(err_, "near \"SELEC\": syntax error");
  EXPECT_EQ(gPrepareCalls, 2u) << "the statement after the failure is not compiled";
  EXPECT_EQ(gRows, std::vector<std::string>{"1:1"});
  EXPECT_EQ(output(), "SELECT 1;\n");
}

TEST_F(Runner, StepFailureKeepsEarlierRowsAndComesFromTheFinalize) {
  ostrel3_statement* s1 = data("SELECT x;", {{I(1)}, {I(2)}});
  s1->endRc = OSTREL_RC_ERROR;
  s1->finalizeRc = OSTREL_RC_ERROR;
  gPrepared = {{OSTREL_RC_OK, s1, 9}};
  gErrMsg = "integer overflow";
  EXPECT_EQ(run("SELECT x; SELECT 3;"), OSTREL_RC_ERROR);
  EXPECT_EQ(err_, "integer overflow");
  EXPECT_EQ(gRows, (std::vector<std::string>{"1:1", "2:1"}));
  EXPECT_EQ(gPrepareCalls, 1u);
}

TEST_F(Runner, MissingValueTextIsOutOfMemoryWhateverTheFinalizeSays) {
  // A FLOAT value without text, for the shell's renderer and for any other callback; and a
  // TEXT value without text for another callback. The row is not delivered, the finalize
  // still happens, and the result stays NOMEM although the finalize reports success.
  struct Case {
    ostrel3_value bad;
    ShellRowCallback cb;
  };
  const Case cases[] = {
      {{OSTREL_TYPE_FLOAT, nullptr, 0, {}}, shell_callback},
      {{OSTREL_TYPE_FLOAT, nullptr, 0, {}}, otherCallback},
      {{OSTREL_TYPE_TEXT, nullptr, 0, {}}, otherCallback},
      {{OSTREL_TYPE_BLOB, nullptr, 0, {}}, shell_callback},
  };
  for (const Case& c : cases) {
    SetUp();
    ostrel3_statement* s1 = data("SELECT f;", {{I(1), T("ok")}, {I(2), c.bad}});
    gPrepared = {{OSTREL_RC_OK, s1, 9}};
    gErrMsg = "out of memory";
    EXPECT_EQ(run("SELECT f; SELECT 2;", c.cb), OSTREL_RC_NOMEM) << c.bad.type;
    EXPECT_EQ(err_, "out of memory");
    EXPECT_EQ(gRows, (std::vector<std::string>{"1:1|ok:3"})) << c.bad.type;
    EXPECT_TRUE(s1->finalized);
    EXPECT_EQ(gPrepareCalls, 1u);
    TearDown();
  }
}

TEST_F(Runner, NullValuesAndInsertModeBlobs) {
  for (int mode : {MODE_List, MODE_Insert, MODE_Line, MODE_Csv}) {
    SetUp();
    p_.outputMode = mode;
    ostrel3_statement* s1 =
        data("SELECT n, b;",
             {{{OSTREL_TYPE_NULL, nullptr, 0, {}}, {OSTREL_TYPE_BLOB, "\x01\x02", 0, {}}}});
    gPrepared = {{OSTREL_RC_OK, s1, 12}};
    EXPECT_EQ(run("SELECT n, b;"), OSTREL_RC_OK);
    // In insert mode the renderer reads the blob itself: it gets an empty text.
    EXPECT_EQ(gRows, std::vector<std::string>{mode == MODE_Insert ? "-:5|:4" : "-:5|\x01\x02:4"})
        << mode;
    TearDown();
  }
}

TEST_F(Runner, CallbackThatStopsEndsTheRowsButNotTheText) {
  for (ShellRowCallback cb : {shell_callback, otherCallback}) {
    SetUp();
    ostrel3_statement* s1 = data("SELECT x;", {{I(1)}, {I(2)}, {I(3)}});
    ostrel3_statement* s2 = data("SELECT y;", {{I(9)}});
    gPrepared = {{OSTREL_RC_OK, s1, 9}, {OSTREL_RC_OK, s2, 9}};
    gStopEveryRow = true;
    EXPECT_EQ(run("SELECT x; SELECT y;", cb), OSTREL_RC_OK);
    EXPECT_EQ(err_, "(none)");
    // The stopped statement is finalized and the next one runs (its row asks to stop too).
    EXPECT_EQ(gRows, (std::vector<std::string>{"1:1", "9:1"}));
    EXPECT_EQ(s1->next, 1) << "no step after the stop";
    EXPECT_TRUE(s1->finalized && s2->finalized);
    TearDown();
  }
}

TEST_F(Runner, StatisticsFollowEveryStatementWhileItIsCurrent) {
  ostrel3_statement* s1 = data("CREATE TABLE t(a);", {});
  ostrel3_statement* s2 = data("SELECT 1;", {{I(1)}});
  s1->stmtStatus = {{4, 11}};
  s2->stmtStatus = {{4, 22}};
  gPrepared = {{OSTREL_RC_OK, s1, 18}, {OSTREL_RC_OK, s2, 9}};
  p_.showStats = 1;
  EXPECT_EQ(run("CREATE TABLE t(a); SELECT 1;"), OSTREL_RC_OK);
  const std::string out = output();
  // Two reports, each with the statement counters of its own statement.
  const std::string vm = "Virtual Machine Steps:               ";
  size_t first = out.find(vm + "11\n");
  size_t second = out.find(vm + "22\n");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_EQ(out.find("Memory Used:"), 0u) << "the first report starts the output";
}

TEST_F(Runner, EmptyTextsRunNothing) {
  for (const char* sql : {"", ";", " -- only a comment"}) {
    SetUp();
    if (sql[0]) gPrepared = {{OSTREL_RC_OK, nullptr, (int)strlen(sql)}};
    EXPECT_EQ(run(sql), OSTREL_RC_OK) << sql;
    EXPECT_EQ(err_, "(none)");
    EXPECT_TRUE(gRows.empty());
    EXPECT_EQ(output(), "");
    TearDown();
  }
}

}  // namespace
