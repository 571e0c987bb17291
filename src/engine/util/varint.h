// varint.h: the variable-length integers of the file format (record headers, cells).
//
// A varint is 1 to 9 bytes, big-endian, 7 bits per byte with the high bit meaning "more
// bytes follow"; a 9th byte, when reached, gives 8 full bits. So 0..127 take one byte and
// every 64-bit value fits in 9.
//
// Header-only and allocation-free: these run per cell and per column. The checked reader
// never looks past the bytes it is given (the input may come from a damaged file).
#pragma once

#include <cstdint>

namespace ostrel {

constexpr int kMaxVarintLen = 9;

// Number of bytes putVarint writes for v.
inline int varintLen(uint64_t v) {
  if (v >> 56) return 9;
  int n = 1;
  while (v >>= 7) ++n;
  return n;
}

// Writes v at p (room for kMaxVarintLen bytes needed); returns the bytes written.
inline int putVarint(uint8_t* p, uint64_t v) {
  if (v <= 0x7f) {
    p[0] = uint8_t(v);
    return 1;
  }
  if (v >> 56) {
    // 8 groups of 7 bits after the 8 low bits that the 9th byte holds whole.
    p[8] = uint8_t(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      p[i] = uint8_t((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  uint8_t tmp[kMaxVarintLen];
  int n = 0;
  do {
    tmp[n++] = uint8_t((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v);
  tmp[0] &= 0x7f;  // the last byte (least significant group) ends the varint
  for (int i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
  return n;
}

// Reads a varint from p[0..avail). Returns the bytes consumed (1..9), or 0 when the bytes
// end before the varint does.
inline int getVarint(const uint8_t* p, uint64_t avail, uint64_t* v) {
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) {
    if (uint64_t(i) >= avail) return 0;
    x = (x << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      *v = x;
      return i + 1;
    }
  }
  if (avail < 9) return 0;
  *v = (x << 8) | p[8];
  return 9;
}

// Reads a 32-bit quantity stored as a varint; values above UINT32_MAX read as UINT32_MAX
// (callers treat that as out of range). Returns the bytes consumed or 0 as above.
inline int getVarint32(const uint8_t* p, uint64_t avail, uint32_t* v) {
  if (avail > 0 && p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  uint64_t x;
  int n = getVarint(p, avail, &x);
  if (n) *v = x > 0xffffffffu ? 0xffffffffu : uint32_t(x);
  return n;
}

}  // namespace ostrel
