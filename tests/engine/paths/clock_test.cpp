// The date functions read the current moment from the default file-system layer's clock.
#include <gtest/gtest.h>

#include <string>

#include "ostrel3.h"

namespace {

// Pins the clock behind the SQL date functions and compares their output with one known instant. A
// copy of the default layer gets its time callback replaced and becomes the new default, so the
// connection opened after that reads the fixed time. The SQL runs through a helper that returns
// the first column of the first row as text, or "no row" when the step gives none.
std::string one(ostrel3_conn* db, const char* sql) {
  ostrel3_statement* st = nullptr;
  if (ostrel3_prepare_v2(db, sql, -1, &st, nullptr) != OSTREL_RC_OK) return "prepare failed";
  std::string out = "no row";
  if (ostrel3_step(st) == OSTREL_RC_ROW) {
    const unsigned char* z = ostrel3_column_text(st, 0);
    out = z ? reinterpret_cast<const char*>(z) : "NULL";
  }
  ostrel3_finalize(st);
  return out;
}

// 2021-03-04 05:06:07.890 UTC in milliseconds since the Julian-day epoch.
constexpr ostrel3_int64 kFixedMs = 210866760000000LL + 1614834367890LL;

int fixedTime(ostrel3_vfs*, ostrel3_int64* out) {
  *out = kFixedMs;
  return OSTREL_RC_OK;
}

TEST(DateClock, CurrentTimeComesFromTheDefaultLayer) {
  ostrel3_initialize();
  ostrel3_vfs* base = ostrel3_vfs_find(nullptr);
  ASSERT_NE(base, nullptr);
  static ostrel3_vfs fixed;
  // Starting from a copy keeps the base layer's file access, so the clock is what differs.
  fixed = *base;
  fixed.zName = "fixed-clock";
  fixed.iVersion = 1;
  fixed.xCurrentTimeInt64 = fixedTime;
  fixed.pNext = nullptr;
  ASSERT_EQ(ostrel3_vfs_register(&fixed, 1), OSTREL_RC_OK);
  ostrel3_conn* db = nullptr;
  ASSERT_EQ(ostrel3_open(":memory:", &db), OSTREL_RC_OK);
  EXPECT_EQ(one(db, "SELECT current_timestamp"), "2021-03-04 05:06:07");
  EXPECT_EQ(one(db, "SELECT current_date || ' ' || current_time"), "2021-03-04 05:06:07");
  EXPECT_EQ(one(db, "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now')"), "2021-03-04 05:06:07.890");
  // The modifiers apply left to right: 2021-03-04 becomes 2021-03-01, and one day less is
  // 2021-02-28.
  EXPECT_EQ(one(db, "SELECT date('now', 'start of month', '-1 day')"), "2021-02-28");
  EXPECT_EQ(one(db, "SELECT unixepoch()"), "1614834367");
  ASSERT_EQ(one(db, "CREATE TABLE e(id, at DEFAULT CURRENT_TIMESTAMP)"), "no row");
  ASSERT_EQ(one(db, "INSERT INTO e(id) VALUES(1)"), "no row");
  EXPECT_EQ(one(db, "SELECT at FROM e"), "2021-03-04 05:06:07");
  ostrel3_close(db);
  // The base layer becomes the default again before the copy is taken out.
  ASSERT_EQ(ostrel3_vfs_register(base, 1), OSTREL_RC_OK);
  ostrel3_vfs_unregister(&fixed);
}

}  // namespace
