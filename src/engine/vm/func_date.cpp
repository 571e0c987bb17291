// func_date.cpp: date and time functions.
//
// A moment is held as whole milliseconds since the Julian-day epoch (noon UTC, 24 November
// 4714 BC in the proleptic Gregorian calendar), the same unit the file-system layer's clock
// gives. The calendar fields are derived from it on demand and folded back into it after a
// modifier changes them. Only years 0000 to 9999 are representable: anything outside gives
// NULL, as does any text that does not read as a time value or a modifier.
#include "vm/func_date.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "vm/func.h"

#pragma weak ostrel3_vfs_find

namespace ostrel {

namespace {

// Midnight sits at half a day in this unit because Julian days turn over at noon. Code that needs
// calendar days therefore adds 43200000 ms before dividing by this or taking the remainder.
constexpr int64_t kMsPerDay = 86400000;
// 1970-01-01 00:00:00 in milliseconds since the Julian-day epoch.
constexpr int64_t kUnixEpochMs = 210866760000000;
// 0000-01-01 00:00:00: the first representable moment.
constexpr int64_t kMinMs = 148699540800000;
// 9999-12-31 23:59:59.999: the last representable moment.
constexpr int64_t kMaxMs = 464269060799999;

// Carries one moment in up to two forms: ms, and the calendar and clock fields. The valid flags
// say which form is current. Code that changes the fields must drop validMs, and code that changes
// ms must drop the field flags, which setMs does; otherwise the compute functions return early and
// leave a stale form in place. With no flag set it reads as 2000-01-01 00:00:00.
struct DateTime {
  int64_t ms = 0;  // milliseconds since the Julian-day epoch
  int Y = 2000, M = 1, D = 1;
  int h = 0, m = 0;
  double s = 0;
  int tz = 0;  // minutes east of UTC given in the text
  bool validMs = false;
  bool validYMD = false;
  // When this is unset, computeMs takes the time of day as midnight and ignores tz.
  bool validHMS = false;
  bool rawNumber = false;  // a plain number not yet given a meaning by a modifier
  // Kept beside ms because 'unixepoch' must reread the original number as seconds after setNumber
  // has already taken it for a day number.
  double raw = 0;
  bool useSubsec = false;
  // Makes the result NULL if still set when readArgs ends. Among the modifiers only 'unixepoch',
  // directly or through 'auto', clears it.
  bool error = false;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads exactly n digits at z into *v, checking [lo, hi].
bool digits(const char*& z, int n, int lo, int hi, int* v) {
  int x = 0;
  for (int i = 0; i < n; i++) {
    // The terminating NUL is not a digit, so short text stops the scan at its end. On failure
    // neither z nor *v has changed.
    if (!isDigit(z[i])) return false;
    x = x * 10 + (z[i] - '0');
  }
  if (x < lo || x > hi) return false;
  z += n;
  *v = x;
  return true;
}

void clearYMDHMS(DateTime* p) {
  p->validYMD = false;
  p->validHMS = false;
}

// Folds the fields into ms with the usual Gregorian-to-Julian-day arithmetic. A missing date
// counts as 2000-01-01. A year outside -4713 to 9999 sets error and leaves validMs false, so
// callers that go on to use ms check error first.
void computeMs(DateTime* p) {
  if (p->validMs) return;
  int Y = p->Y, M = p->M, D = p->D;
  if (!p->validYMD) {
    Y = 2000;
    M = 1;
    D = 1;
  }
  if (Y < -4713 || Y > 9999) {
    p->error = true;
    return;
  }
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year. For 1970-01-01, Y is 1969 and M is 13, so B is -13, X1 is 2441696
  // and X2 is 428. The day number is 2442112 - 1524.5 = 2440587.5, which is kUnixEpochMs in days.
  if (M <= 2) {
    Y--;
    M += 12;
  }
  int A = Y / 100;
  int B = 2 - A + A / 4;
  int64_t X1 = 36525 * int64_t(Y + 4716) / 100;
  int64_t X2 = 306001 * int64_t(M + 1) / 10000;
  p->ms = int64_t((double(X1 + X2 + D + B) - 1524.5) * double(kMsPerDay));
  if (p->validHMS) {
    p->ms += int64_t(p->h) * 3600000 + int64_t(p->m) * 60000 + std::llround(p->s * 1000);
    // East of UTC is positive, so the offset is subtracted: 2024-01-01 01:00+05:30 is 19:30 UTC on
    // 2023-12-31. Zeroing tz keeps a later fold from subtracting it twice, and clearing the field
    // flags makes the UTC date and time come from ms.
    if (p->tz != 0) {
      // The fields were those of another zone: derive them again from the UTC moment.
      p->ms -= int64_t(p->tz) * 60000;
      p->tz = 0;
      clearYMDHMS(p);
    }
  }
  p->validMs = true;
}

bool validMoment(const DateTime& p) {
  return p.ms >= kMinMs && p.ms <= kMaxMs;
}

// Inverse of the date part of computeMs. With neither form valid the value was a bare time, which
// falls on 2000-01-01. A moment outside the representable range sets error instead of giving
// fields.
void computeYMD(DateTime* p) {
  if (p->validYMD) return;
  if (!p->validMs) {
    p->Y = 2000;
    p->M = 1;
    p->D = 1;
  } else if (!validMoment(*p)) {
    p->error = true;
    return;
  } else {
    // Adding half a day makes Z change at midnight. For the Unix epoch Z is 2440588, A ends as
    // 2440601, B is 2442125, C is 6685, D is 2441696 and E is 14. That gives day 429 - 428 = 1,
    // month 14 - 13 = 1 and year 6685 - 4715 = 1970.
    int64_t Z = (p->ms + 43200000) / kMsPerDay;
    int64_t A = int64_t((double(Z) - 1867216.25) / 36524.25);
    A = Z + 1 + A - (A / 4);
    int64_t B = A + 1524;
    int64_t C = int64_t((double(B) - 122.1) / 365.25);
    int64_t D = (36525 * (C & 32767)) / 100;
    int64_t E = int64_t(double(B - D) / 30.6001);
    int64_t X1 = int64_t(30.6001 * double(E));
    p->D = int(B - D - X1);
    p->M = int(E < 14 ? E - 1 : E - 13);
    p->Y = int(p->M > 2 ? C - 4716 : C - 4715);
  }
  p->validYMD = true;
}

void computeHMS(DateTime* p) {
  if (p->validHMS) return;
  computeMs(p);
  int64_t dayMs = (p->ms + 43200000) % kMsPerDay;
  // The C++ remainder takes the sign of the dividend, so a moment before the epoch would otherwise
  // give a negative time of day.
  if (dayMs < 0) dayMs += kMsPerDay;
  p->s = double(dayMs % 60000) / 1000.0;
  int64_t minutes = dayMs / 60000;
  p->m = int(minutes % 60);
  p->h = int(minutes / 60);
  p->validHMS = true;
}

// computeMs has to run first: it may apply a time zone and discard the parsed fields, and the
// other two then derive the UTC ones. Callers check error afterwards.
void computeAll(DateTime* p) {
  computeMs(p);
  computeYMD(p);
  computeHMS(p);
}

// [+-]HH:MM or Z after a time; blanks around it allowed.
bool parseTimezone(const char*& z, DateTime* p) {
  while (isSpace(*z)) z++;
  p->tz = 0;
  if (*z == 'Z' || *z == 'z') {
    z++;
  } else if (*z == '+' || *z == '-') {
    int sign = *z == '-' ? -1 : 1;
    z++;
    int hh = 0, mm = 0;
    if (!digits(z, 2, 0, 14, &hh) || *z != ':') return false;
    z++;
    if (!digits(z, 2, 0, 59, &mm)) return false;
    // The sign covers hours and minutes alike, so -03:30 gives -210.
    p->tz = sign * (hh * 60 + mm);
  }
  while (isSpace(*z)) z++;
  return *z == 0;
}

// HH:MM[:SS[.SSS...]] at z; the rest must be a time zone or nothing.
bool parseHMS(const char* z, DateTime* p) {
  int hh = 0, mm = 0, ss = 0;
  double frac = 0;
  if (!digits(z, 2, 0, 24, &hh) || *z != ':') return false;
  z++;
  if (!digits(z, 2, 0, 59, &mm)) return false;
  if (*z == ':') {
    z++;
    if (!digits(z, 2, 0, 59, &ss)) return false;
    if (*z == '.' && isDigit(z[1])) {
      z++;
      double scale = 1.0;
      while (isDigit(*z)) {
        scale *= 10.0;
        frac += (*z - '0') / scale;
        z++;
      }
    }
  }
  // Marks the fields as the current form, so the next computeMs folds them in. validYMD is left
  // alone: for a bare time it stays false and the default date applies.
  p->validMs = false;
  p->rawNumber = false;
  p->validHMS = true;
  p->h = hh;
  p->m = mm;
  p->s = ss + frac;
  return parseTimezone(z, p);
}

// YYYY-MM-DD, optionally followed by blanks or 'T' and a time.
bool parseYMD(const char* z, DateTime* p) {
  bool neg = false;
  if (*z == '-') {
    neg = true;
    z++;
  }
  int Y = 0, M = 0, D = 0;
  if (!digits(z, 4, 0, 9999, &Y) || *z != '-') return false;
  z++;
  if (!digits(z, 2, 1, 12, &M) || *z != '-') return false;
  z++;
  if (!digits(z, 2, 1, 31, &D)) return false;
  while (isSpace(*z) || *z == 'T') z++;
  // parseHMS must consume the rest of the text, zone included, so trailing junk makes the whole
  // value fail.
  if (*z != 0) {
    if (!parseHMS(z, p)) return false;
  } else {
    p->validHMS = false;
  }
  p->validMs = false;
  p->validYMD = true;
  p->rawNumber = false;
  p->Y = neg ? -Y : Y;
  p->M = M;
  p->D = D;
  return true;
}

int64_t nowMs() {
  // Builds of the function layer alone (its unit tests) have no file-system layers: the C
  // library's clock stands in.
  ostrel3_vfs* vfs = &ostrel3_vfs_find != nullptr ? ostrel3_vfs_find(nullptr) : nullptr;
  if (vfs != nullptr) {
    ostrel3_int64 t = 0;
    if (vfs->iVersion >= 1 && vfs->xCurrentTimeInt64 != nullptr &&
        vfs->xCurrentTimeInt64(vfs, &t) == OSTREL_RC_OK) {
      return t;
    }
    // Second choice when the integer clock is missing or reports failure: a Julian day number as a
    // double, cut to whole milliseconds.
    double jd = 0;
    if (vfs->xCurrentTime != nullptr && vfs->xCurrentTime(vfs, &jd) == OSTREL_RC_OK) {
      return int64_t(jd * double(kMsPerDay));
    }
  }
  // This clock counts whole seconds, so the result has no millisecond part.
  return kUnixEpochMs + int64_t(std::time(nullptr)) * 1000;
}

// Makes ms the only current form, so the fields are derived again when next needed. It also drops
// rawNumber, so a moment that has been moved can no longer be reread as Unix seconds.
void setMs(DateTime* p, int64_t ms) {
  p->ms = ms;
  p->validMs = true;
  clearYMDHMS(p);
  p->rawNumber = false;
}

void setNumber(DateTime* p, double r) {
  p->rawNumber = true;
  p->raw = r;
  // Read as a Julian day number until a modifier says otherwise.
  if (r >= 0.0 && r < 5373484.5) {
    setMs(p, std::llround(r * double(kMsPerDay)));
    // setMs has just cleared this flag, and 'unixepoch', 'julianday' and 'auto' require it.
    p->rawNumber = true;
  } else {
    p->validMs = false;
    clearYMDHMS(p);
    p->error = true;  // only 'unixepoch' or 'auto' can still make sense of it
  }
}

// Whether z is a plain decimal number (with optional sign, fraction and exponent).
bool parseNumber(const char* z, double* out) {
  while (isSpace(*z)) z++;
  const char* start = z;
  if (*z == '+' || *z == '-') z++;
  bool any = false;
  while (isDigit(*z)) {
    z++;
    any = true;
  }
  if (*z == '.') {
    z++;
    while (isDigit(*z)) {
      z++;
      any = true;
    }
  }
  // At least one digit is needed, so a lone sign or point is refused.
  if (!any) return false;
  if (*z == 'e' || *z == 'E') {
    const char* e = z + 1;
    if (*e == '+' || *e == '-') e++;
    if (!isDigit(*e)) return false;
    while (isDigit(*e)) e++;
    z = e;
  }
  while (isSpace(*z)) z++;
  if (*z != 0) return false;
  *out = std::strtod(start, nullptr);
  // An exponent too large for a double, as in 1e999, turns into infinity and is refused here.
  return std::isfinite(*out);
}

bool parseTimeValue(const char* z, DateTime* p) {
  while (isSpace(*z)) z++;
  // Each parser gets its own copy of the pointer, so a failed attempt does not move z for the next
  // one. Dates and times go first because they are the stricter forms; plain numbers are tried
  // last.
  if (parseYMD(z, p)) return true;
  if (parseHMS(z, p)) return true;
  std::string word(z);
  while (!word.empty() && isSpace(word.back())) word.pop_back();
  if (ostrel3_stricmp(word.c_str(), "now") == 0) {
    setMs(p, nowMs());
    return true;
  }
  double r = 0;
  if (parseNumber(z, &r)) {
    setNumber(p, r);
    return true;
  }
  return false;
}

// The offset of local time from UTC at moment ms (UTC), in milliseconds.
bool localOffset(int64_t ms, int64_t* offset) {
  int64_t secs = (ms - kUnixEpochMs) / 1000;
  // Outside what the C library can convert, the offset of a nearby year stands in.
  if (secs < 0) secs = 0;
  if (secs > int64_t(2145916800)) secs = 2145916800;
  time_t t = time_t(secs);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return false;
  struct tm utc;
  if (gmtime_r(&t, &utc) == nullptr) return false;
  // The difference of the two broken-down times, without timegm.
  auto daysFrom = [](const struct tm& x) {
    int64_t y = x.tm_year + 1900;
    return y * 365 + y / 4 - y / 100 + y / 400 + x.tm_yday;
  };
  int64_t diff = (daysFrom(local) - daysFrom(utc)) * 86400 +
                 int64_t(local.tm_hour - utc.tm_hour) * 3600 +
                 int64_t(local.tm_min - utc.tm_min) * 60 + (local.tm_sec - utc.tm_sec);
  *offset = diff * 1000;
  return true;
}

std::string lowerWord(const char* z) {
  std::string s;
  for (; *z; z++) s += char((*z >= 'A' && *z <= 'Z') ? *z + 32 : *z);
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  size_t b = 0;
  while (b < s.size() && isSpace(s[b])) b++;
  return s.substr(b);
}

// Applies one modifier to *p and returns false when the result must be NULL. The branches up to
// 'subsec' may see a number still marked as an error; those after it need a usable moment. On
// false, *p may be partly changed, so it must not be used further.
bool applyModifier(const char* zMod, DateTime* p) {
  std::string mod = lowerWord(zMod);
  if (mod == "unixepoch") {
    if (!p->rawNumber) return false;
    double ms = p->raw * 1000.0;
    // Written as a negated range test so that NaN is refused too, before llround sees it.
    if (!(ms >= double(-kUnixEpochMs) && ms <= double(kMaxMs - kUnixEpochMs))) return false;
    setMs(p, kUnixEpochMs + std::llround(ms));
    p->error = false;
    return true;
  }
  if (mod == "julianday") {
    return p->rawNumber && !p->error;
  }
  if (mod == "auto") {
    if (!p->rawNumber) return false;
    // Numbers that fit as a Julian day stay one, so 2460000 is a day number, while 1700000000 is
    // too large for that and is read as Unix seconds.
    if (!p->error) return true;  // already a Julian day number in range
    return applyModifier("unixepoch", p);
  }
  if (mod == "subsec" || mod == "subsecond") {
    // Leaves rawNumber and error alone, so 'subsec' may stand before 'unixepoch'.
    p->useSubsec = true;
    return true;
  }
  if (p->error) return false;
  // From here on the number counts as a Julian day for good: 'unixepoch' after '+1 day' gives
  // NULL.
  p->rawNumber = false;
  if (mod == "localtime" || mod == "utc") {
    computeMs(p);
    if (p->error) return false;
    int64_t off = 0;
    if (mod == "localtime") {
      if (!localOffset(p->ms, &off)) return false;
      // The shifted ms now describes local wall-clock time, so fields derived from it later read
      // as local.
      setMs(p, p->ms + off);
    } else {
      // The local time's offset is that of the UTC moment it names; one refinement
      // settles moments near a change of offset.
      if (!localOffset(p->ms, &off)) return false;
      int64_t guess = p->ms - off;
      if (!localOffset(guess, &off)) return false;
      setMs(p, p->ms - off);
    }
    return true;
  }
  if (mod.rfind("start of ", 0) == 0) {
    std::string what = mod.substr(9);
    computeYMD(p);
    if (p->error) return false;
    if (what == "month") {
      p->D = 1;
    } else if (what == "year") {
      p->M = 1;
      p->D = 1;
    } else if (what != "day") {
      return false;
    }
    // Midnight is written into the fields and validMs dropped, so the next computeMs builds the
    // moment from the changed date.
    p->validHMS = true;
    p->h = p->m = 0;
    p->s = 0;
    p->tz = 0;
    p->validMs = false;
    return true;
  }
  if (mod.rfind("weekday ", 0) == 0) {
    double n = 0;
    if (!parseNumber(mod.c_str() + 8, &n) || n < 0 || n >= 7 || n != std::floor(n)) {
      return false;
    }
    computeAll(p);
    if (p->error) return false;
    // The extra day and a half makes day 0 of each group of seven a Sunday that starts at
    // midnight. For Thursday 1970-01-01 wd is 4, so 'weekday 0' adds (0 - 4 + 7) % 7 = 3 days and
    // lands on Sunday the 4th. A date already on the wanted weekday stays put, and the time of day
    // is kept.
    int64_t day = (p->ms + 129600000) / kMsPerDay;
    int64_t wd = day % 7;
    int64_t add = (int64_t(n) - wd + 7) % 7;
    setMs(p, p->ms + add * kMsPerDay);
    return true;
  }
  // [+-]HH:MM[:SS[.SSS]]: a time offset.
  const char* z = mod.c_str();
  if ((*z == '+' || *z == '-') && isDigit(z[1]) && isDigit(z[2]) && z[3] == ':') {
    int sign = *z == '-' ? -1 : 1;
    DateTime t;
    // The offset is read as a clock time into a scratch value, so its hours stop at 24 and its
    // minutes at 59. A non-zero zone after it is refused.
    if (!parseHMS(z + 1, &t) || t.tz != 0) return false;
    computeMs(p);
    if (p->error) return false;
    int64_t off = int64_t(t.h) * 3600000 + int64_t(t.m) * 60000 + std::llround(t.s * 1000);
    setMs(p, p->ms + sign * off);
    return true;
  }
  // NNN unit
  size_t i = 0;
  while (i < mod.size() && !isSpace(mod[i])) i++;
  // The number runs up to the first blank, so '+1.5 days' splits into +1.5 and days, while
  // '10days' leaves no valid number and fails.
  std::string num = mod.substr(0, i);
  while (i < mod.size() && isSpace(mod[i])) i++;
  std::string unit = mod.substr(i);
  double n = 0;
  if (num.empty() || !parseNumber(num.c_str(), &n)) return false;
  if (!unit.empty() && unit.back() == 's') unit.pop_back();
  // Keeps the product with the largest fixed unit, a day, at or below 8.64e17 ms, which fits in 64
  // bits.
  if (std::fabs(n) > 1e10) return false;
  computeMs(p);
  if (p->error) return false;
  double perUnit = 0;
  if (unit == "day") {
    perUnit = double(kMsPerDay);
  } else if (unit == "hour") {
    perUnit = 3600000.0;
  } else if (unit == "minute") {
    perUnit = 60000.0;
  } else if (unit == "second") {
    perUnit = 1000.0;
  } else if (unit == "month" || unit == "year") {
    computeAll(p);
    if (p->error) return false;
    // Whole months and years move the calendar fields, and the fraction is added as a share of 30
    // or 365 days. '+1.5 months' is one calendar month and then 15 days.
    double whole = std::trunc(n);
    double frac = n - whole;
    if (unit == "month") {
      // Months are counted from year 0 so that a carry crosses years: 2023-01 minus one month is
      // 24275, which is year 2022 with remainder 11, December. The other branch of the division
      // rounds down for negative totals and keeps the month within 1 to 12.
      int64_t total = int64_t(p->Y) * 12 + (p->M - 1) + int64_t(whole);
      int64_t Y = total >= 0 ? total / 12 : (total - 11) / 12;
      p->Y = int(Y);
      p->M = int(total - Y * 12) + 1;
    } else {
      p->Y += int(whole);
    }
    if (p->Y < -4713 || p->Y > 9999) return false;
    p->validMs = false;
    computeMs(p);
    if (p->error) return false;
    // The day may not exist in the new month. 2023-01-31 plus a month is folded as 31 February,
    // which comes to 3 March, and dropping the fields makes them read that way.
    clearYMDHMS(p);
    if (frac != 0) {
      setMs(p, p->ms + std::llround(frac * (unit == "month" ? 30.0 : 365.0) * double(kMsPerDay)));
    }
    return validMoment(*p);
  } else {
    return false;
  }
  setMs(p, p->ms + std::llround(n * perUnit));
  return validMoment(*p);
}

// Reads the time value and modifiers of argv into *p; false when the result is NULL.
bool readArgs(int argc, ostrel3_value** argv, DateTime* p) {
  if (argc == 0) {
    setMs(p, nowMs());
    computeAll(p);
    return !p->error;
  }
  int t = ostrel3_value_type(argv[0]);
  if (t == OSTREL_TYPE_NULL) return false;
  if (t == OSTREL_TYPE_INTEGER || t == OSTREL_TYPE_FLOAT) {
    setNumber(p, ostrel3_value_double(argv[0]));
  } else {
    const unsigned char* z = ostrel3_value_text(argv[0]);
    if (z == nullptr || !parseTimeValue(reinterpret_cast<const char*>(z), p)) return false;
  }
  // Modifiers act from left to right, each on the result of the one before, so their order
  // matters.
  for (int i = 1; i < argc; i++) {
    const unsigned char* z = ostrel3_value_text(argv[i]);
    if (z == nullptr || !applyModifier(reinterpret_cast<const char*>(z), p)) return false;
  }
  // Catches a number too large for a Julian day that no modifier gave a meaning.
  if (p->error) return false;
  computeAll(p);
  // Some modifiers do not check the range themselves, so the final moment is checked here.
  return !p->error && validMoment(*p);
}

void resultText(ostrel3_context* ctx, const std::string& s) {
  ostrel3_result_text(ctx, s.data(), int(s.size()), OSTREL_TRANSIENT);
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text would have had, so it is capped at the 63
  // characters that fit in buf.
  return std::string(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

std::string dateText(const DateTime& p) {
  if (p.Y < 0) return fmt("-%04d-%02d-%02d", -p.Y, p.M, p.D);
  return fmt("%04d-%02d-%02d", p.Y, p.M, p.D);
}

std::string timeText(const DateTime& p) {
  if (p.useSubsec) {
    int ms = int(std::llround(p.s * 1000));
    return fmt("%02d:%02d:%02d.%03d", p.h, p.m, ms / 1000, ms % 1000);
  }
  // The fraction is cut, not rounded, so 59.9 seconds prints as 59.
  return fmt("%02d:%02d:%02d", p.h, p.m, int(p.s));
}

// Compares midnight of the date with midnight of 1 January, so the difference is a whole number of
// days. 2024-03-01 is 60 days in and gives 61.
int dayOfYear(const DateTime& p) {
  DateTime jan1;
  jan1.Y = p.Y;
  jan1.M = 1;
  jan1.D = 1;
  jan1.validYMD = true;
  computeMs(&jan1);
  DateTime day = p;
  day.validMs = false;
  day.validHMS = false;
  computeMs(&day);
  return int((day.ms - jan1.ms) / kMsPerDay) + 1;
}

// Reads only ms, so p must have been through computeMs, as readArgs ensures.
int weekday(const DateTime& p) {
  return int(((p.ms + 129600000) / kMsPerDay) % 7);  // 0 = Sunday
}

}  // namespace

void dateFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  DateTime p;
  if (readArgs(argc, argv, &p)) resultText(ctx, dateText(p));
}

void timeFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  DateTime p;
  if (readArgs(argc, argv, &p)) resultText(ctx, timeText(p));
}

void datetimeFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  DateTime p;
  if (readArgs(argc, argv, &p)) resultText(ctx, dateText(p) + " " + timeText(p));
}

void juliandayFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  DateTime p;
  if (readArgs(argc, argv, &p)) ostrel3_result_double(ctx, double(p.ms) / double(kMsPerDay));
}

void unixepochFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  DateTime p;
  if (!readArgs(argc, argv, &p)) return;
  int64_t ms = p.ms - kUnixEpochMs;
  if (p.useSubsec) {
    ostrel3_result_double(ctx, double(ms) / 1000.0);
  } else {
    // Rounds down before 1970 as well, where plain division would round towards zero: -1500 ms
    // gives -(2499 / 1000) = -2.
    ostrel3_result_int64(ctx, ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  }
}

void strftimeFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  if (argc < 1) return;
  const unsigned char* zf = ostrel3_value_text(argv[0]);
  if (zf == nullptr) return;
  DateTime p;
  // The format is skipped, so with no further arguments readArgs sees none and takes the current
  // time.
  if (!readArgs(argc - 1, argv + 1, &p)) return;
  std::string out;
  for (const char* z = reinterpret_cast<const char*>(zf); *z; z++) {
    if (*z != '%') {
      out += *z;
      continue;
    }
    z++;
    switch (*z) {
      case 'd':
        out += fmt("%02d", p.D);
        break;
      case 'e':
        out += fmt("%2d", p.D);
        break;
      case 'f': {
        int ms = int(std::llround(p.s * 1000));
        out += fmt("%02d.%03d", ms / 1000, ms % 1000);
        break;
      }
      case 'F':
        out += dateText(p);
        break;
      case 'H':
        out += fmt("%02d", p.h);
        break;
      case 'k':
        out += fmt("%2d", p.h);
        break;
      case 'I':
        // Midnight and noon both show as 12, and hour 13 shows as 01.
        out += fmt("%02d", p.h % 12 == 0 ? 12 : p.h % 12);
        break;
      case 'l':
        out += fmt("%2d", p.h % 12 == 0 ? 12 : p.h % 12);
        break;
      case 'p':
        out += p.h < 12 ? "AM" : "PM";
        break;
      case 'P':
        out += p.h < 12 ? "am" : "pm";
        break;
      case 'j':
        out += fmt("%03d", dayOfYear(p));
        break;
      case 'J': {
        char buf[64];
        ostrel3_snprintf(int(sizeof buf), buf, "%.16g", double(p.ms) / double(kMsPerDay));
        out += buf;
        break;
      }
      case 'm':
        out += fmt("%02d", p.M);
        break;
      case 'M':
        out += fmt("%02d", p.m);
        break;
      case 'R':
        out += fmt("%02d:%02d", p.h, p.m);
        break;
      case 's': {
        int64_t ms = p.ms - kUnixEpochMs;
        out += std::to_string(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
        break;
      }
      case 'S':
        out += fmt("%02d", int(p.s));
        break;
      case 'T':
        out += fmt("%02d:%02d:%02d", p.h, p.m, int(p.s));
        break;
      case 'u': {
        int wd = weekday(p);
        out += std::to_string(wd == 0 ? 7 : wd);
        break;
      }
      case 'w':
        out += std::to_string(weekday(p));
        break;
      case 'W': {
        // Week of the year, weeks starting on Monday; days before the first Monday are
        // week 00.
        int yday = dayOfYear(p) - 1;
        int wdMon = (weekday(p) + 6) % 7;  // 0 = Monday
        // For Sunday 2023-01-01, yday is 0 and wdMon is 6, giving 1 / 7 = 0. The next day gives (1
        // + 7 - 0) / 7 = 1.
        out += fmt("%02d", (yday + 7 - wdMon) / 7);
        break;
      }
      case 'Y':
        out += p.Y < 0 ? fmt("-%04d", -p.Y) : fmt("%04d", p.Y);
        break;
      case '%':
        out += '%';
        break;
      default:
        return;  // an unknown conversion: NULL
    }
    if (*z == 0) break;
  }
  resultText(ctx, out);
}

void currentDateFunc(ostrel3_context* ctx, int, ostrel3_value**) {
  // A zero count makes readArgs take the clock without touching argv, so the null pointer is not
  // read.
  dateFunc(ctx, 0, nullptr);
}

void currentTimeFunc(ostrel3_context* ctx, int, ostrel3_value**) {
  timeFunc(ctx, 0, nullptr);
}

void currentTimestampFunc(ostrel3_context* ctx, int, ostrel3_value**) {
  datetimeFunc(ctx, 0, nullptr);
}

}  // namespace ostrel
