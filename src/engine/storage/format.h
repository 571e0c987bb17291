// format.h: the on-disk constants of the database file and its rollback journal, shared by
// the code that writes them and the code that reads them. docs/file-format.md describes the
// same bytes for people; keep the two in step.
//
// All multi-byte integers in the file are big-endian, except the 64-bit page checksum in
// the trailer, which is little-endian (the byte order XXH3 is usually read in).
#pragma once

#include <cstdint>
#include <cstring>

namespace ostrel {

// ---- The file header: the first 100 bytes of page 1.
constexpr char kMagic[16] = {'O', 's', 't', 'r', 'e', 'l', '3', ' ',
                             'd', 'a', 't', 'a', 'b', 'a', 's', 'e'};
constexpr int kHdrMagic = 0;           // 16 bytes
constexpr int kHdrPageSize = 16;       // u32: 512..65536, a power of two
constexpr int kHdrWriteVersion = 20;   // u8: format version needed to write (1)
constexpr int kHdrReadVersion = 21;    // u8: format version needed to read (1)
constexpr int kHdrReserved = 22;       // u8: bytes reserved per page before the trailer
constexpr int kHdrChecksumKind = 23;   // u8: 1 = XXH3-64 of the page in an 8-byte trailer
constexpr int kHdrChangeCounter = 24;  // u32: bumped by every commit
constexpr int kHdrPageCount = 28;      // u32: pages in the database
constexpr int kHdrFreeHead = 32;       // u32: first free-list trunk page (0: none)
constexpr int kHdrFreeCount = 36;      // u32: pages on the free list
constexpr int kHdrMetaBase = 36;       // meta field i (1..15) is the u32 at 36 + 4*i
constexpr int kHdrMaxMeta = 15;
constexpr int kFileHeaderSize = 100;  // page 1's B-tree header starts here

constexpr uint8_t kFormatVersion = 1;
constexpr uint8_t kChecksumXxh3 = 1;
constexpr int kChecksumSize = 8;  // the trailer at the very end of every page
constexpr int kMinPageSize = 512;
constexpr int kMaxPageSize = 65536;
constexpr int kDefaultPageSize = 4096;
constexpr uint32_t kMaxPageCount = 0x7ffffffe;

// ---- B-tree pages. The page header sits at offset 0 (100 on page 1).
constexpr uint8_t kPageTableInterior = 0x05;
constexpr uint8_t kPageTableLeaf = 0x0d;
constexpr uint8_t kPageIndexInterior = 0x02;
constexpr uint8_t kPageIndexLeaf = 0x0a;
constexpr int kPhType = 0;          // u8
constexpr int kPhCellCount = 2;     // u16
constexpr int kPhContentStart = 4;  // u16: offset of the first cell byte
constexpr int kPhFragmented = 6;    // u16: free bytes between cells in the content area
constexpr int kPhRightChild = 8;    // u32 (interior pages only)
constexpr int kLeafHeaderSize = 8;
constexpr int kInteriorHeaderSize = 12;

// ---- Free-list trunk pages: u32 next trunk, u32 number of leaf entries, u32 leaves...
constexpr int kTrunkNext = 0;
constexpr int kTrunkCount = 4;
constexpr int kTrunkLeaves = 8;

// ---- The rollback journal "<database>-journal". A header of kJournalHeaderSize bytes,
// then records of u32 page number, the page's original bytes, u64 checksum.
constexpr char kJournalMagic[8] = {'O', 's', 't', 'J', 'r', 'n', 'l', '1'};
constexpr int kJhMagic = 0;       // 8 bytes
constexpr int kJhNonce = 8;       // u32: random per transaction, seeds the record checksums
constexpr int kJhOrigPages = 12;  // u32: database size in pages before the transaction
constexpr int kJhPageSize = 16;   // u32
constexpr int kJhChecksum = 20;   // u64: XXH3 of bytes 0..20
constexpr int kJournalHeaderSize = 512;

inline uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint32_t get16(const uint8_t* p) {
  return (uint32_t(p[0]) << 8) | p[1];
}
inline void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint64_t get64le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}
inline void put64le(uint8_t* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, 8);
}

// The page that holds the lock bytes at the default offset: never allocated.
inline uint32_t lockPageFor(int pageSize, uint32_t pendingOffset) {
  return pendingOffset / uint32_t(pageSize) + 1;
}

}  // namespace ostrel
