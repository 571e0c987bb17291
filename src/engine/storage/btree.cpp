// B-trees over the pager: table trees (rowid keys, records in the leaves) and index trees
// (record keys), both kept as B+trees: every entry lives in a leaf, interior pages hold
// child pointers with dividers. Contract in btree.h; the bytes in docs/file-format.md.
//
// Dividers: an interior cell (child C, divider K) bounds its subtree: every key in C is
// <= K, and every key under the next pointer is > K. Table dividers are rowids; index
// dividers are copies of keys (with their own overflow chains).
//
// Cell size: no cell (with its pointer) exceeds half of a page's content area, so any
// overfull page splits into two that fit.
#include "storage/btree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#if defined(__x86_64__) && defined(__GNUC__)
#define OSTREL_CHECK_AVX2 1
#include <immintrin.h>
#endif

#include "os/os.h"
#include "storage/format.h"
#include "storage/pager.h"
#include "util/varint.h"

namespace ostrel {

constexpr int kMaxDepth = 40;
constexpr int kProbeWindow = 4;  // cells on each side of a missed rowid guess fetched at once
constexpr uint32_t kMaxPayload = 0x7fffff00u;

struct CursorCore;

// Cell-size limits for one usable page size.
struct Limits {
  int usable;
  int maxLocalTable, maxLocalIndex, minLocal;
  explicit Limits(int u) {
    usable = u;
    maxLocalTable = (u - kInteriorHeaderSize) / 2 - 24;
    maxLocalIndex = (u - 12) * 64 / 255 - 23;
    minLocal = (u - 12) * 32 / 255 - 23;
  }
  uint32_t local(uint32_t nPayload, bool table) const {
    uint32_t mx = uint32_t(table ? maxLocalTable : maxLocalIndex);
    if (nPayload <= mx) return nPayload;
    uint32_t s = uint32_t(minLocal) + (nPayload - uint32_t(minLocal)) % uint32_t(usable - 4);
    return s <= mx ? s : uint32_t(minLocal);
  }
};

struct BtShared {
  Pager* pager = nullptr;
  Limits lim{4096 - 8};
  int limUsable = -1;  // the usable size lim was computed for
  std::vector<CursorCore*> cursors;
  std::vector<uint8_t> cellBuf;    // building one cell
  std::vector<uint8_t> ovflBuf;    // assembling a payload for dividers
  uint64_t gen = 1;                // bumped by every change to any tree: parsed entries go stale
  std::vector<CursorCore*> spare;  // closed cursors kept for the next open
  // The right edge of a tree (root to rightmost leaf, pages pinned), left behind by a write
  // cursor that closed on the tree's last entry, so that the next append to that tree (a
  // statement that opens a new cursor per run) starts at the leaf instead of the root. A
  // path stays only while nothing but appends through the cursor that picks it up changes
  // its tree: every other write to that tree, and every transaction boundary, savepoint
  // rollback and tree-level change, lets it go.
  struct EdgePath {
    uint32_t root = 0;  // 0: slot empty
    int depth = -1;
    Page* pg[kMaxDepth];
  };
  static constexpr int kEdgeSlots = 4;
  EdgePath edges[kEdgeSlots];
  int edgeNext = 0;  // slot reused next when every slot is taken
  int nEdges = 0;    // slots in use
};

// What the parent levels tell about a page's rowids: all are > lo (when hasLo) and <= hi
// (when hasHi). Dense rowids fill the range, so it predicts where a rowid sits.
struct Bounds {
  bool hasLo = false, hasHi = false;
  int64_t lo = 0, hi = 0;
};

struct CursorCore {
  enum State : uint8_t { kInvalid, kValid, kEof, kSaved, kFault };
  BtShared* sh = nullptr;
  Pager* pager = nullptr;
  uint32_t root = 0;
  bool write = false;
  bool index = false;
  const KeyInfo* ki = nullptr;
  State state = kInvalid;
  int depth = -1;  // top of the stack
  Page* pg[kMaxDepth];
  int ix[kMaxDepth];
  // Saved position (state kSaved): the key, and after a restore which way next/prev skip.
  int64_t savedRowid = 0;
  std::vector<uint8_t> savedKey;
  int skip = 0;  // +1: next() stays once (already on the following entry); -1: prev() stays
  std::vector<uint8_t> buf;  // payload assembled from overflow pages
  Status fault;
  // The entry under the cursor, parsed once per position: valid while cPgno is the leaf
  // on top of the stack, cIx its index there and cGen the tree generation (0: none).
  uint32_t cPgno = 0;
  int cIx = 0;
  uint64_t cGen = 0;
  int64_t cRowid = 0;
  const uint8_t* cPayload = nullptr;
  uint32_t cNPayload = 0;
  bool cLocal = false;  // the whole payload lies in the cell
  // The largest payload that lies whole in a cell, under the limits the last full parse
  // used (0: none known yet, so that a step parses nothing as local before that).
  uint32_t cMaxLocal = 0;
  int leafCellSize = 0;  // average cell size of the last leaf a table seek reached
  // A scan's next leaf, fetched into the processor's cache a line per step: its bytes (a
  // hint only: the page is not pinned, and prefetching never faults) and the lines left.
  uintptr_t pfData = 0;
  int pfLeft = 0;
  // The rowid range the parents gave the leaf bPgno in the last descent (tables), valid
  // while the generation is bGen: a seek inside it needs no other level.
  uint32_t bPgno = 0;
  uint64_t bGen = 0;
  Bounds leafBounds;
};

struct Btree::Impl : BtShared {};
struct BtCursor::Impl : CursorCore {};

namespace {

Status corrupt(uint32_t pgno, const std::string& what) {
  return Status(OSTREL_RC_CORRUPT_PAGE, "page " + std::to_string(pgno) + ": " + what);
}

inline int hdrOf(uint32_t pgno) {
  return pgno == 1 ? kFileHeaderSize : 0;
}

// A page of the cursor's path that the free list handed out again while still in use (a
// damaged free list or overflow chain names a live tree page) lost its checked mark when it
// was reused: it no longer holds the tree's cells, and writing cells into it would go by a
// header that is not one.
inline Status stillTreePage(const Page* p) {
  if (p->checked) [[likely]]
    return Status::ok();
  return corrupt(p->pgno, "tree page reused while in use");
}

// Bytes of the varint for v, and writing it (room for kMaxVarintLen bytes at q; returns
// the end): values below 2^21 (cell sizes, dense rowids) take a short path.
__attribute__((always_inline)) inline int varintSize(uint64_t v) {
  if (v < (uint64_t(1) << 7)) return 1;
  if (v < (uint64_t(1) << 14)) return 2;
  if (v < (uint64_t(1) << 21)) return 3;
  return varintLen(v);
}
__attribute__((always_inline)) inline uint8_t* writeVarint(uint8_t* q, uint64_t v) {
  if (v < (uint64_t(1) << 7)) {
    q[0] = uint8_t(v);
    return q + 1;
  }
  if (v < (uint64_t(1) << 14)) {
    q[0] = uint8_t(0x80 | (v >> 7));
    q[1] = uint8_t(v & 0x7f);
    return q + 2;
  }
  if (v < (uint64_t(1) << 21)) {
    q[0] = uint8_t(0x80 | (v >> 14));
    q[1] = uint8_t(0x80 | ((v >> 7) & 0x7f));
    q[2] = uint8_t(v & 0x7f);
    return q + 3;
  }
  return q + putVarint(q, v);
}

// Reads a varint inside a checked page (it is known to end in the page). Cell sizes and
// rowids below 2^21 take one to three bytes and are decoded inline.
__attribute__((always_inline)) inline const uint8_t* readVarint(const uint8_t* q, uint64_t* v) {
  const uint32_t b0 = q[0];
  if (b0 < 0x80) [[likely]] {
    *v = b0;
    return q + 1;
  }
  const uint32_t b1 = q[1];
  if (b1 < 0x80) {
    *v = ((b0 & 0x7f) << 7) | b1;
    return q + 2;
  }
  const uint32_t b2 = q[2];
  if (b2 < 0x80) {
    *v = ((b0 & 0x7f) << 14) | ((b1 & 0x7f) << 7) | b2;
    return q + 3;
  }
  return q + getVarint(q, kMaxVarintLen, v);
}
inline bool isLeafType(uint8_t t) {
  return t == kPageTableLeaf || t == kPageIndexLeaf;
}
inline bool isTableType(uint8_t t) {
  return t == kPageTableLeaf || t == kPageTableInterior;
}
inline int hdrSizeOf(uint8_t t) {
  return isLeafType(t) ? kLeafHeaderSize : kInteriorHeaderSize;
}

// A parsed B-tree page header. Cheap to make: a handful of byte reads.
struct Node {
  Page* p;
  uint8_t* d;
  int hdr;
  uint8_t type;
  bool leaf;
  bool table;
  int nCell;
  int ptrs;  // offset of the cell pointer array
  __attribute__((always_inline)) explicit Node(Page* pg) {
    p = pg;
    d = pg->data();
    hdr = hdrOf(pg->pgno);
    type = d[hdr + kPhType];
    leaf = isLeafType(type);
    table = isTableType(type);
    nCell = int(get16(d + hdr + kPhCellCount));
    ptrs = hdr + hdrSizeOf(type);
  }
  uint8_t* cell(int i) const { return d + get16(d + ptrs + 2 * i); }
  int cellOff(int i) const { return int(get16(d + ptrs + 2 * i)); }
  uint32_t rightChild() const { return get32(d + hdr + kPhRightChild); }
  uint32_t child(int i) const { return i < nCell ? get32(cell(i)) : rightChild(); }
  int contentStart() const { return int(get16(d + hdr + kPhContentStart)); }
  int frag() const { return int(get16(d + hdr + kPhFragmented)); }
};

struct CellInfo {
  int64_t rowid = 0;      // table cells
  uint32_t nPayload = 0;  // leaf and index cells
  const uint8_t* payload = nullptr;
  uint32_t nLocal = 0;
  uint32_t ovfl = 0;   // first overflow page, 0 when none
  uint32_t child = 0;  // interior cells
  int size = 0;        // bytes of the cell
};

// Parses the cell at c (avail bytes to the end of the content area). Returns false when
// the cell does not fit or is malformed.
bool parseCell(const uint8_t* c, int avail, uint8_t type, const Limits& lim, CellInfo* ci) {
  int pos = 0;
  if (!isLeafType(type)) {
    if (avail < 4) return false;
    ci->child = get32(c);
    pos = 4;
  }
  if (type == kPageTableInterior) {
    uint64_t v;
    int n = getVarint(c + pos, uint64_t(avail - pos), &v);
    if (!n) return false;
    ci->rowid = int64_t(v);
    ci->size = pos + n;
    ci->nPayload = 0;
    ci->ovfl = 0;
    return true;
  }
  uint64_t np;
  int n = getVarint(c + pos, uint64_t(avail - pos), &np);
  if (!n || np > kMaxPayload) return false;
  pos += n;
  if (type == kPageTableLeaf) {
    uint64_t r;
    n = getVarint(c + pos, uint64_t(avail - pos), &r);
    if (!n) return false;
    ci->rowid = int64_t(r);
    pos += n;
  }
  ci->nPayload = uint32_t(np);
  ci->nLocal = lim.local(ci->nPayload, type == kPageTableLeaf);
  ci->payload = c + pos;
  pos += int(ci->nLocal);
  if (ci->nLocal < ci->nPayload) {
    if (pos + 4 > avail) return false;
    ci->ovfl = get32(c + pos);
    // A row that goes on past the cell names its first overflow page; 0 is no page (a
    // reader would otherwise take the whole row for the bytes in the cell).
    if (ci->ovfl == 0) return false;
    pos += 4;
  } else {
    ci->ovfl = 0;
  }
  if (pos > avail) return false;
  ci->size = pos;
  return true;
}

#ifdef OSTREL_CHECK_AVX2
const bool kCheckAvx2 = __builtin_cpu_supports("avx2");

// The index-cell measure of the page check, eight cells at a time: each cell's offset in
// [cs, u), a key size byte (at keyOff) of at most lim, the cell ending in the usable area.
// Stops before the first group holding a cell that is not so, which the caller measures
// one by one; returns where it stopped and adds the accepted cells' sizes to *total. The
// size bytes are gathered only for offsets inside the usable area; four bytes from there
// (and keyOff after it) end in the checksum trailer at worst.
template <int keyOff>
__attribute__((__target__("avx2"))) int indexCellsAvx2(const uint8_t* d, const uint8_t* ptr, int i,
                                                       int nCell, int cs, int u, int lim,
                                                       int* total) {
  const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m256i below = _mm256_set1_epi32(cs - 1);
  const __m256i usable = _mm256_set1_epi32(u);
  const __m256i limit = _mm256_set1_epi32(lim + 1);
  const __m256i end = _mm256_set1_epi32(u - keyOff);
  const __m256i lowByte = _mm256_set1_epi32(0xff);
  __m256i sizes = _mm256_setzero_si256();
  const int from = i;
  for (; i + 8 <= nCell; i += 8) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ptr + 2 * i));
    const __m256i off = _mm256_cvtepu16_epi32(_mm_shuffle_epi8(raw, swap));
    const __m256i inside =
        _mm256_and_si256(_mm256_cmpgt_epi32(off, below), _mm256_cmpgt_epi32(usable, off));
    const __m256i word = _mm256_mask_i32gather_epi32(
        _mm256_setzero_si256(), reinterpret_cast<const int*>(d + keyOff), off, inside, 1);
    const __m256i k = _mm256_and_si256(word, lowByte);
    __m256i ok = _mm256_and_si256(inside, _mm256_cmpgt_epi32(limit, k));
    ok = _mm256_and_si256(ok, _mm256_cmpgt_epi32(end, _mm256_add_epi32(off, k)));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(ok)) != 0xff) break;
    sizes = _mm256_add_epi32(sizes, k);
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sizes), _mm256_extracti128_si256(sizes, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  *total += _mm_cvtsi128_si32(s) + (keyOff + 1) * (i - from);
  return i;
}
#endif

int freeSpace(const Node& n) {
  return n.contentStart() - (n.ptrs + 2 * n.nCell) + n.frag();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Page-level operations.
namespace {

class Tree {
 public:
  explicit Tree(BtShared* sh) : sh_(sh), pager_(sh->pager), lim_(limitsFor(sh)) {}

  Pager* pager() const { return pager_; }
  const Limits& lim() const { return lim_; }

  // Checks a page's structure once after it is loaded.
  Status checkPage(Page* p, bool wantTable) {
    if (p->checked) {
      uint8_t t = p->data()[hdrOf(p->pgno)];
      if (isTableType(t) != wantTable) return corrupt(p->pgno, "wrong page kind for the tree");
      return Status::ok();
    }
    Node n(p);
    int u = lim_.usable;
    if (n.type != kPageTableLeaf && n.type != kPageTableInterior && n.type != kPageIndexLeaf &&
        n.type != kPageIndexInterior) {
      return corrupt(p->pgno, "invalid page type " + std::to_string(n.type));
    }
    if (n.table != wantTable) return corrupt(p->pgno, "wrong page kind for the tree");
    int cs = n.contentStart();
    if (n.ptrs + 2 * n.nCell > cs || cs > u || n.frag() > u) {
      return corrupt(p->pgno, "cell count or content area out of range");
    }
    if (!n.leaf && n.rightChild() == 0) return corrupt(p->pgno, "missing right child");
    int total = 0;
    for (int i = 0; i < n.nCell; ++i) {
      // The common cells of the page's kind in one tight pass; the first cell it does not
      // accept is checked (and reported) below, then the pass resumes after it.
      i = quickCells(n, cs, i, &total);
      if (i >= n.nCell) break;
      int off = n.cellOff(i);
      if (off < cs || off >= u) return corrupt(p->pgno, "cell offset out of range");
      const uint8_t* q = n.d + off;
      if (n.type == kPageTableLeaf && q[0] < 0x80 && int(q[0]) <= lim_.maxLocalTable) {
        // The common row cell: a one-byte payload size, the rowid, the payload in the cell.
        // The rowid's length (its value is not needed here), or 0 when the page ends
        // before it does, as getVarint would tell.
        const uint8_t* r = q + 1;
        const int avail = u - off - 1;
        int m = 0;
        while (m < 8 && m < avail && r[m] >= 0x80) ++m;
        m = m < 8 ? (m < avail ? m + 1 : 0) : (avail >= 9 ? 9 : 0);
        int size = 1 + m + q[0];
        if (m == 0 || size > u - off) {
          return corrupt(p->pgno, "cell " + std::to_string(i) + " extends past the page");
        }
        total += size;
        continue;
      }
      // The other common cells, measured as parseCell would: a rowid divider, and index
      // keys (leaf and divider) held whole in the cell behind a one-byte size.
      if (n.type == kPageTableInterior) {
        uint64_t rowid;
        int m = u - off > 4 ? getVarint(q + 4, uint64_t(u - off - 4), &rowid) : 0;
        if (m == 0) return corrupt(p->pgno, "cell " + std::to_string(i) + " extends past the page");
        total += 4 + m;
        continue;
      }
      const int keyOff = n.type == kPageIndexInterior ? 4 : 0;
      if (!n.table && u - off > keyOff && q[keyOff] < 0x80 &&
          int(q[keyOff]) <= lim_.maxLocalIndex) {
        int size = keyOff + 1 + q[keyOff];
        if (size > u - off) {
          return corrupt(p->pgno, "cell " + std::to_string(i) + " extends past the page");
        }
        total += size;
        continue;
      }
      CellInfo ci;
      if (!parseCell(q, u - off, n.type, lim_, &ci)) {
        return corrupt(p->pgno, "cell " + std::to_string(i) + " extends past the page");
      }
      total += ci.size;
    }
    if (total + n.frag() > u - cs) return corrupt(p->pgno, "cells overlap");
    p->checked = true;
    return Status::ok();
  }

  // Measures cells from..nCell-1 of n while each is one of its kind's common forms and lies
  // in the page, adding their sizes to *total; returns the first cell it did not accept
  // (nCell when none). It accepts only cells that the full check below accepts with the
  // same size, and leaves every other one to it, so that a damaged cell gets the same
  // verdict and message either way.
  int quickCells(const Node& n, int cs, int from, int* total) const {
    const int u = lim_.usable;
    const uint8_t* d = n.d;
    const uint8_t* ptr = d + n.ptrs;
    const int nCell = n.nCell;
    const uint32_t span = uint32_t(u - cs);  // offsets in [cs, u)
    int sum = *total;
    int i = from;
    switch (n.type) {
      case kPageTableLeaf: {
        // A payload size below 128 (held whole: the smallest usable size keeps more than
        // that in the cell), the rowid, the payload. The rowid's length comes from one
        // 8-byte load: with the checksum trailer behind the usable area, those bytes lie
        // in the page for any offset below the usable size; a rowid that runs past the
        // usable area makes the cell too long, and the full check reports it.
        const int maxLocal = lim_.maxLocalTable;
        for (; i < nCell; ++i) {
          const int off = int(get16(ptr + 2 * i));
          if (uint32_t(off - cs) >= span) break;
          const uint8_t* q = d + off;
          const int b0 = q[0];
          if (b0 >= 0x80 || b0 > maxLocal) break;
          uint64_t w;
          std::memcpy(&w, q + 1, 8);
          const uint64_t ends = ~w & 0x8080808080808080ull;  // bytes that end the varint
          const int m = ends ? (__builtin_ctzll(ends) >> 3) + 1 : 9;
          const int size = 1 + m + b0;
          if (size > u - off) break;
          sum += size;
        }
        break;
      }
      case kPageTableInterior: {
        // A child number, then the rowid (its 8-byte load ends in the trailer at worst).
        for (; i < nCell; ++i) {
          const int off = int(get16(ptr + 2 * i));
          if (uint32_t(off - cs) >= span || u - off <= 4) break;
          uint64_t w;
          std::memcpy(&w, d + off + 4, 8);
          const uint64_t ends = ~w & 0x8080808080808080ull;
          const int m = ends ? (__builtin_ctzll(ends) >> 3) + 1 : 9;
          if (4 + m > u - off) break;
          sum += 4 + m;
        }
        break;
      }
      case kPageIndexLeaf:
      case kPageIndexInterior: {
        // A one-byte key size and the key held whole, after the child number on interior
        // pages.
        const int keyOff = n.type == kPageIndexInterior ? 4 : 0;
        const int maxLocal = lim_.maxLocalIndex;
#ifdef OSTREL_CHECK_AVX2
        if (kCheckAvx2) {
          const int lim = std::min(maxLocal, 0x7f);
          i = keyOff ? indexCellsAvx2<4>(d, ptr, i, nCell, cs, u, lim, &sum)
                     : indexCellsAvx2<0>(d, ptr, i, nCell, cs, u, lim, &sum);
        }
#endif
        for (; i < nCell; ++i) {
          const int off = int(get16(ptr + 2 * i));
          if (uint32_t(off - cs) >= span || u - off <= keyOff) break;
          const int k = d[off + keyOff];
          if (k >= 0x80 || k > maxLocal) break;
          const int size = keyOff + 1 + k;
          if (size > u - off) break;
          sum += size;
        }
        break;
      }
      default:
        break;
    }
    *total = sum;
    return i;
  }

  Status getChecked(uint32_t pgno, bool table, Page** out) {
    if (pgno < 1 || pgno > pager_->dbSize()) {
      return corrupt(pgno, "page number out of range (database has " +
                               std::to_string(pager_->dbSize()) + " pages)");
    }
    Page* p;
    OSTREL_TRY(pager_->get(pgno, &p));
    Status st = checkPage(p, table);
    if (!st.isOk()) {
      pager_->unref(p);
      return st;
    }
    *out = p;
    return Status::ok();
  }

  // Parses cell i of a checked page (never fails on a checked page).
  void cellInfo(const Node& n, int i, CellInfo* ci) const {
    int off = n.cellOff(i);
    parseCell(n.d + off, lim_.usable - off, n.type, lim_, ci);
  }
  int cellSize(const Node& n, int i) const {
    CellInfo ci;
    cellInfo(n, i, &ci);
    return ci.size;
  }

  void initPage(Page* p, uint8_t type) {
    int hdr = hdrOf(p->pgno);
    std::memset(p->data() + hdr, 0, size_t(lim_.usable - hdr));
    p->data()[hdr + kPhType] = type;
    put16(p->data() + hdr + kPhContentStart, uint32_t(lim_.usable));
    p->checked = true;
  }

  // Rewrites the page with the given cells (each a pointer and a size), all of which must
  // live outside the page.
  void rebuild(Page* p, uint8_t type, const std::vector<std::pair<const uint8_t*, int>>& cells,
               size_t from, size_t to, uint32_t rightChild) {
    initPage(p, type);
    Node n(p);
    int cs = lim_.usable;
    for (size_t i = from; i < to; ++i) {
      cs -= cells[i].second;
      std::memcpy(n.d + cs, cells[i].first, size_t(cells[i].second));
      put16(n.d + n.ptrs + 2 * int(i - from), uint32_t(cs));
    }
    put16(n.d + n.hdr + kPhCellCount, uint32_t(to - from));
    put16(n.d + n.hdr + kPhContentStart, uint32_t(cs));
    if (!isLeafType(type)) put32(n.d + n.hdr + kPhRightChild, rightChild);
  }

  void defragment(Page* p) {
    Node n(p);
    std::vector<uint8_t> copy(n.d, n.d + lim_.usable);
    int cs = lim_.usable;
    for (int i = 0; i < n.nCell; ++i) {
      int off = n.cellOff(i);
      CellInfo ci;
      parseCell(copy.data() + off, lim_.usable - off, n.type, lim_, &ci);
      cs -= ci.size;
      std::memcpy(n.d + cs, copy.data() + off, size_t(ci.size));
      put16(n.d + n.ptrs + 2 * i, uint32_t(cs));
    }
    put16(n.d + n.hdr + kPhContentStart, uint32_t(cs));
    put16(n.d + n.hdr + kPhFragmented, 0);
  }

  // Inserts a cell at index i; the caller checked that it fits (freeSpace >= size + 2).
  void insertCell(Page* p, int i, const uint8_t* cell, int size) {
    Node n(p);
    int ptrEnd = n.ptrs + 2 * n.nCell;
    if (n.contentStart() - ptrEnd < size + 2) defragment(p);
    int cs = int(get16(n.d + n.hdr + kPhContentStart)) - size;
    std::memcpy(n.d + cs, cell, size_t(size));
    uint8_t* ptr = n.d + n.ptrs + 2 * i;
    std::memmove(ptr + 2, ptr, size_t(2 * (n.nCell - i)));
    put16(ptr, uint32_t(cs));
    put16(n.d + n.hdr + kPhCellCount, uint32_t(n.nCell + 1));
    put16(n.d + n.hdr + kPhContentStart, uint32_t(cs));
  }

  void dropCell(Page* p, int i) {
    Node n(p);
    int off = n.cellOff(i);
    int size = cellSize(n, i);
    uint8_t* ptr = n.d + n.ptrs + 2 * i;
    std::memmove(ptr, ptr + 2, size_t(2 * (n.nCell - i - 1)));
    int nc = n.nCell - 1;
    put16(n.d + n.hdr + kPhCellCount, uint32_t(nc));
    if (nc == 0) {
      put16(n.d + n.hdr + kPhContentStart, uint32_t(lim_.usable));
      put16(n.d + n.hdr + kPhFragmented, 0);
    } else if (off == n.contentStart()) {
      put16(n.d + n.hdr + kPhContentStart, uint32_t(off + size));
    } else {
      put16(n.d + n.hdr + kPhFragmented, uint32_t(n.frag() + size));
    }
  }

  // ---- Free pages.
  Status page1(Page** out) {
    return pager_->get(1, out);
  }

  Status allocatePage(Page** out) {
    Page* p1;
    OSTREL_TRY(page1(&p1));
    struct Unpin {
      Pager* pg;
      Page* p;
      ~Unpin() { pg->unref(p); }
    } u1{pager_, p1};
    uint32_t head = get32(p1->data() + kHdrFreeHead);
    uint32_t count = get32(p1->data() + kHdrFreeCount);
    if (head != 0) {
      if (head < 2 || head > pager_->dbSize()) return corrupt(1, "free-list head out of range");
      Page* t;
      OSTREL_TRY(pager_->get(head, &t));
      struct Unpin2 {
        Pager* pg;
        Page* p;
        ~Unpin2() { pg->unref(p); }
      } u2{pager_, t};
      uint32_t n = get32(t->data() + kTrunkCount);
      uint32_t next = get32(t->data() + kTrunkNext);
      if (n > uint32_t((lim_.usable - kTrunkLeaves) / 4))
        return corrupt(head, "free-list trunk count out of range");
      if (next > pager_->dbSize()) return corrupt(head, "free-list next trunk out of range");
      OSTREL_TRY(pager_->makeWritable(p1));
      uint32_t pgno;
      if (n > 0) {
        pgno = get32(t->data() + kTrunkLeaves + 4 * (n - 1));
        if (pgno < 2 || pgno > pager_->dbSize() || pgno == head)
          return corrupt(head, "free-list leaf out of range");
        OSTREL_TRY(pager_->makeWritable(t));
        put32(t->data() + kTrunkCount, n - 1);
      } else {
        pgno = head;
        put32(p1->data() + kHdrFreeHead, next);
      }
      put32(p1->data() + kHdrFreeCount, count > 0 ? count - 1 : 0);
      return pager_->getNew(pgno, out);
    }
    uint32_t pgno = pager_->dbSize() + 1;
    if (pgno == pager_->lockPage()) {
      // Skip the page holding the lock bytes; it stays a hole in the file.
      Page* lp;
      OSTREL_TRY(pager_->getNew(pgno, &lp));
      pager_->unref(lp);
      ++pgno;
    }
    if (pgno > kMaxPageCount) return Status(OSTREL_RC_FULL, "database or disk is full");
    return pager_->getNew(pgno, out);
  }

  Status freePage(uint32_t pgno) {
    if (pgno < 2 || pgno > pager_->dbSize()) return corrupt(pgno, "freeing a page out of range");
    Page* p1;
    OSTREL_TRY(page1(&p1));
    struct Unpin {
      Pager* pg;
      Page* p;
      ~Unpin() { pg->unref(p); }
    } u1{pager_, p1};
    OSTREL_TRY(pager_->makeWritable(p1));
    uint32_t head = get32(p1->data() + kHdrFreeHead);
    uint32_t count = get32(p1->data() + kHdrFreeCount);
    if (head != 0) {
      if (head < 2 || head > pager_->dbSize()) return corrupt(1, "free-list head out of range");
      Page* t;
      OSTREL_TRY(pager_->get(head, &t));
      uint32_t n = get32(t->data() + kTrunkCount);
      uint32_t mx = uint32_t((lim_.usable - kTrunkLeaves) / 4);
      if (n > mx) {
        pager_->unref(t);
        return corrupt(head, "free-list trunk count out of range");
      }
      if (n < mx) {
        Status st = pager_->makeWritable(t);
        // Reading the trunk may have made room by writing the dirty pages out, page 1 among
        // them even while pinned: it is made writable again before it changes, or the
        // change would sit in a clean page and be lost when that page leaves the cache.
        if (st.isOk()) st = pager_->makeWritable(p1);
        if (st.isOk()) {
          put32(t->data() + kTrunkLeaves + 4 * n, pgno);
          put32(t->data() + kTrunkCount, n + 1);
          put32(p1->data() + kHdrFreeCount, count + 1);
        }
        pager_->unref(t);
        // A cached copy of the freed page keeps its bytes; nothing reads them again.
        return st;
      }
      pager_->unref(t);
    }
    Page* nt;
    OSTREL_TRY(pager_->getNew(pgno, &nt));
    Status st = pager_->makeWritable(p1);  // getNew may have written page 1 out (see above)
    if (!st.isOk()) {
      pager_->unref(nt);
      return st;
    }
    put32(nt->data() + kTrunkNext, head);
    put32(nt->data() + kTrunkCount, 0);
    nt->checked = false;
    pager_->unref(nt);
    put32(p1->data() + kHdrFreeHead, pgno);
    put32(p1->data() + kHdrFreeCount, count + 1);
    return Status::ok();
  }

  // ---- Overflow chains.
  Status freeOverflow(const CellInfo& ci) {
    if (!ci.ovfl) return Status::ok();
    uint32_t per = uint32_t(lim_.usable - 4);
    uint32_t n = (ci.nPayload - ci.nLocal + per - 1) / per;
    uint32_t pg = ci.ovfl;
    for (uint32_t i = 0; i < n; ++i) {
      if (pg < 2 || pg > pager_->dbSize()) return corrupt(pg, "overflow page out of range");
      Page* p;
      OSTREL_TRY(pager_->get(pg, &p));
      uint32_t next = get32(p->data());
      // A page checked as a tree page is no overflow page: the chain is damaged.
      bool tree = p->checked;
      pager_->unref(p);
      if (tree) return corrupt(pg, "overflow chain reaches a tree page");
      OSTREL_TRY(freePage(pg));
      pg = next;
    }
    return Status::ok();
  }

  // Copies the payload's bytes beyond the local part into dst.
  Status readOverflow(uint32_t first, uint8_t* dst, uint32_t n) {
    uint32_t per = uint32_t(lim_.usable - 4);
    uint32_t pg = first;
    uint32_t left = n;
    uint32_t limit = pager_->dbSize();
    while (left > 0) {
      if (pg < 2 || pg > limit) return corrupt(pg, "overflow page out of range");
      Page* p;
      OSTREL_TRY(pager_->get(pg, &p));
      uint32_t k = left < per ? left : per;
      std::memcpy(dst, p->data() + 4, k);
      dst += k;
      left -= k;
      uint32_t next = get32(p->data());
      pager_->unref(p);
      if (left > 0 && next == pg) return corrupt(pg, "overflow chain loops");
      pg = next;
    }
    return Status::ok();
  }

  // The whole payload of a cell: in place when it has no overflow, else assembled in buf.
  Status fullPayload(const CellInfo& ci, std::vector<uint8_t>& buf, const uint8_t** out) {
    if (!ci.ovfl) {
      *out = ci.payload;
      return Status::ok();
    }
    uint32_t per = uint32_t(lim_.usable - 4);
    uint64_t need = (uint64_t(ci.nPayload - ci.nLocal) + per - 1) / per;
    if (need > pager_->dbSize()) return corrupt(ci.ovfl, "payload larger than the database");
    buf.resize(ci.nPayload);
    std::memcpy(buf.data(), ci.payload, ci.nLocal);
    OSTREL_TRY(readOverflow(ci.ovfl, buf.data() + ci.nLocal, ci.nPayload - ci.nLocal));
    *out = buf.data();
    return Status::ok();
  }

  // Builds a cell into out: header fields, the local part, and overflow pages for the rest.
  // With cellSize, out keeps its length (a reused buffer is not shrunk and zero-filled
  // again per cell) and the cell's size goes to *cellSize.
  Status buildCell(uint8_t type, uint32_t child, int64_t rowid, const uint8_t* data, uint32_t size,
                   std::vector<uint8_t>& out, int* cellSize = nullptr) {
    if (type == kPageTableLeaf && size <= uint32_t(lim_.maxLocalTable)) {
      // The common row: sizes, rowid and the record, all in the cell.
      size_t need = size_t(kMaxVarintLen) * 2 + size;
      if (out.size() < need) out.resize(need);
      uint8_t* c = out.data();
      int pos = putVarint(c, size);
      pos += putVarint(c + pos, uint64_t(rowid));
      if (size) std::memcpy(c + pos, data, size);
      pos += int(size);
      if (cellSize)
        *cellSize = pos;
      else
        out.resize(size_t(pos));
      return Status::ok();
    }
    if (size > kMaxPayload) return Status(OSTREL_RC_TOOBIG, "string or blob too big");
    uint32_t localMax = type == kPageTableInterior ? 0 : lim_.local(size, type == kPageTableLeaf);
    // Sized exactly (no zero-filling of a large buffer per cell): header, local part, link.
    size_t need = size_t(kMaxVarintLen) * 2 + 8 + localMax;
    if (out.size() < need) out.resize(need);
    uint8_t* c = out.data();
    int pos = 0;
    if (!isLeafType(type)) {
      put32(c, child);
      pos = 4;
    }
    if (type == kPageTableInterior) {
      pos += putVarint(c + pos, uint64_t(rowid));
      if (cellSize)
        *cellSize = pos;
      else
        out.resize(size_t(pos));
      return Status::ok();
    }
    pos += putVarint(c + pos, size);
    if (type == kPageTableLeaf) pos += putVarint(c + pos, uint64_t(rowid));
    uint32_t local = lim_.local(size, type == kPageTableLeaf);
    std::memcpy(c + pos, data, local);
    pos += int(local);
    if (local < size) {
      // Chain the rest through overflow pages, first to last.
      uint32_t per = uint32_t(lim_.usable - 4);
      const uint8_t* src = data + local;
      uint32_t left = size - local;
      Page* prev = nullptr;
      uint32_t first = 0;
      while (left > 0) {
        Page* op;
        Status st = allocatePage(&op);
        if (!st.isOk()) {
          if (prev) pager_->unref(prev);
          return st;
        }
        op->checked = false;
        if (prev) {
          put32(prev->data(), op->pgno);
          pager_->unref(prev);
        } else {
          first = op->pgno;
        }
        uint32_t k = left < per ? left : per;
        std::memcpy(op->data() + 4, src, k);
        put32(op->data(), 0);
        src += k;
        left -= k;
        prev = op;
      }
      if (prev) pager_->unref(prev);
      put32(c + pos, first);
      pos += 4;
    }
    if (cellSize)
      *cellSize = pos;
    else
      out.resize(size_t(pos));
    return Status::ok();
  }

 private:
  static const Limits& limitsFor(BtShared* sh) {
    int u = sh->pager->usableSize();
    if (sh->limUsable != u) {
      sh->lim = Limits(u);
      sh->limUsable = u;
    }
    return sh->lim;
  }
  BtShared* sh_;
  Pager* pager_;
  const Limits& lim_;
};

}  // namespace

namespace {
// Parses leaf cell i of a leaf whose page data is d (cell pointers from offset ptrs) into
// the cursor's cached entry, for a cursor whose parsed entry lies in the same leaf and
// generation.
__attribute__((always_inline)) inline void parseNextCell(CursorCore* c, const uint8_t* d, int ptrs,
                                                         int i) {
  const uint8_t* q = d + get16(d + ptrs + 2 * i);
  uint64_t v;
  q = readVarint(q, &v);
  const uint32_t np = uint32_t(v);
  if (!c->index) {
    q = readVarint(q, &v);
    c->cRowid = int64_t(v);
  }
  c->cPayload = q;
  c->cNPayload = np;
  c->cLocal = np <= c->cMaxLocal;
  c->cIx = i;
}

// Parses leaf cell i of the checked leaf p into the cursor's cached entry (the cell lies
// inside the page).
__attribute__((always_inline)) inline void parseLeafCell(CursorCore* c, const Page* p, int i) {
  const uint32_t pgno = p->pgno;
  parseNextCell(c, p->data(), (pgno == 1 ? kFileHeaderSize : 0) + kLeafHeaderSize, i);
  c->cPgno = pgno;
  c->cGen = c->sh->gen;
}

// Parses the leaf cell under a valid cursor into its cached entry. The largest payload a
// cell holds whole is taken from the limits of the current page size.
__attribute__((noinline)) void fillCell(CursorCore* c) {
  const Limits& lim = c->sh->lim;
  c->cMaxLocal = c->sh->limUsable == c->pager->usableSize()
                     ? uint32_t(c->index ? lim.maxLocalIndex : lim.maxLocalTable)
                     : 0;
  parseLeafCell(c, c->pg[c->depth], c->ix[c->depth]);
}

// The cached entry of a valid cursor, parsed now if it is stale.
__attribute__((always_inline)) inline void currentCell(CursorCore* c) {
  if (c->cPgno != c->pg[c->depth]->pgno || c->cIx != c->ix[c->depth] || c->cGen != c->sh->gen)
    fillCell(c);
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Cursor machinery.
namespace {

void releaseStack(CursorCore* c) {
  for (int i = 0; i <= c->depth; ++i) c->pager->unref(c->pg[i]);
  c->depth = -1;
  c->cPgno = 0;
}

void dropEdge(BtShared* sh, BtShared::EdgePath& e) {
  for (int i = 0; i <= e.depth; ++i) sh->pager->unref(e.pg[i]);
  e.depth = -1;
  e.root = 0;
  --sh->nEdges;
}

void dropAllEdges(BtShared* sh) {
  if (sh->nEdges == 0) return;
  for (auto& e : sh->edges)
    if (e.root != 0) dropEdge(sh, e);
}

// Every change that is not an append through a cursor: parsed entries and kept edges go.
void bumpGen(BtShared* sh) {
  ++sh->gen;
  dropAllEdges(sh);
}

inline BtShared::EdgePath* findEdge(BtShared* sh, uint32_t root) {
  if (root == 0) return nullptr;  // the mark of an empty slot
  for (auto& e : sh->edges)
    if (e.root == root) return &e;
  return nullptr;
}

// A write cursor that closes on the last entry of its tree leaves its stack (a sound
// root-to-leaf path along the right edge) for the next append to the tree.
void keepEdge(CursorCore* c) {
  BtShared* sh = c->sh;
  BtShared::EdgePath* e = findEdge(sh, c->root);
  if (!e) {
    for (auto& s : sh->edges)
      if (s.root == 0) {
        e = &s;
        break;
      }
  }
  if (!e) {
    e = &sh->edges[sh->edgeNext];
    sh->edgeNext = (sh->edgeNext + 1) % BtShared::kEdgeSlots;
  }
  if (e->root != 0) dropEdge(sh, *e);
  for (int i = 0; i <= c->depth; ++i) e->pg[i] = c->pg[i];
  ++sh->nEdges;
  e->depth = c->depth;
  e->root = c->root;
  c->depth = -1;
  c->cPgno = 0;
}

// Hands the kept edge of the cursor's tree to the cursor when it has no position of its
// own (checked once more page by page: the root first, every interior page pointing at the
// next through its right child, a leaf with entries at the end); otherwise lets it go.
void takeEdge(CursorCore* c) {
  BtShared* sh = c->sh;
  BtShared::EdgePath* e = findEdge(sh, c->root);
  if (!e) return;
  bool ok = c->depth < 0 && c->state == CursorCore::kInvalid && e->depth >= 0 &&
            e->pg[0]->pgno == c->root;
  for (int l = 0; ok && l <= e->depth; ++l) {
    Page* p = e->pg[l];
    const uint8_t* d = p->data() + hdrOf(p->pgno);
    const uint8_t type = d[kPhType];
    const int nCell = int(get16(d + kPhCellCount));
    const bool last = l == e->depth;
    ok = p->checked && isLeafType(type) == last && isTableType(type) != c->index &&
         (last ? nCell > 0 : get32(d + kPhRightChild) == e->pg[l + 1]->pgno);
    c->pg[l] = p;
    c->ix[l] = last ? nCell - 1 : nCell;
  }
  if (!ok) {
    dropEdge(sh, *e);
    return;
  }
  c->depth = e->depth;
  c->state = CursorCore::kValid;
  c->skip = 0;
  c->cPgno = 0;
  c->bPgno = 0;
  e->depth = -1;
  e->root = 0;
  --sh->nEdges;
}

Status setFault(CursorCore* c, Status st) {
  releaseStack(c);
  c->state = CursorCore::kFault;
  c->fault = st;
  return st;
}

[[gnu::noinline]] Status pushPageSlow(CursorCore* c, Tree& t, uint32_t pgno, int startIx) {
  if (c->depth + 1 >= kMaxDepth) return corrupt(pgno, "tree too deep (a cycle among pages?)");
  if (c->depth >= 0 && (pgno < 2 || pgno == c->root))
    return corrupt(c->pg[c->depth]->pgno, "child page out of range");
  Page* p;
  OSTREL_TRY(t.getChecked(pgno, !c->index, &p));
  c->pg[++c->depth] = p;
  c->ix[c->depth] = startIx;
  return Status::ok();
}

// Pushes page pgno (checked) on the cursor's stack. The common case, a cached page that
// was checked before and whose number is plainly in range, is kept short; anything else
// takes the full path with its error reports.
inline Status pushPage(CursorCore* c, Tree& t, uint32_t pgno, int startIx) {
  if (c->depth >= 0 && c->depth + 1 < kMaxDepth && pgno >= 2 && pgno != c->root &&
      pgno <= c->pager->dbSize()) [[likely]] {
    Page* p;
    OSTREL_TRY(c->pager->get(pgno, &p));
    if (p->checked && isTableType(p->data()[hdrOf(pgno)]) != c->index) [[likely]] {
      c->pg[++c->depth] = p;
      c->ix[c->depth] = startIx;
      return Status::ok();
    }
    c->pager->unref(p);
  }
  return pushPageSlow(c, t, pgno, startIx);
}

Status moveToRoot(CursorCore* c, Tree& t) {
  releaseStack(c);
  return pushPage(c, t, c->root, 0);
}

// Descends from the top of the stack to its leftmost (or rightmost) leaf.
Status descendEdge(CursorCore* c, Tree& t, bool right) {
  for (;;) {
    Node n(c->pg[c->depth]);
    if (n.leaf) {
      c->ix[c->depth] = right ? n.nCell - 1 : 0;
      return Status::ok();
    }
    int i = right ? n.nCell : 0;
    c->ix[c->depth] = i;
    OSTREL_TRY(pushPage(c, t, n.child(i), 0));
  }
}

// A scan that enters a leaf asks the processor to fetch the leaf after it (when it is a
// sibling under the same parent and cached), so that its cells are at hand when the scan
// gets there.
void prefetchNextLeaf(CursorCore* c, bool forward) {
  c->pfLeft = 0;
  if (c->depth < 1) return;
  Node par(c->pg[c->depth - 1]);
  int pi = c->ix[c->depth - 1] + (forward ? 1 : -1);
  if (pi < 0 || pi > par.nCell) return;
  const uint8_t* d = c->pager->cachedData(par.child(pi));
  if (!d) return;
  // The header line now; the rest a line per step of the scan (see stepInLeaf), from the
  // end of the page where the first cells of a page filled in key order lie.
  __builtin_prefetch(d);
  c->pfData = reinterpret_cast<uintptr_t>(d);
  c->pfLeft = c->pager->pageSize() / 64;
}

// From a leaf position past its end (or before its start), finds the next (previous)
// entry by climbing and descending again. Empty leaves are passed over.
Status stepLeaf(CursorCore* c, Tree& t, bool forward, bool* eof) {
  for (;;) {
    Node leaf(c->pg[c->depth]);
    int i = c->ix[c->depth];
    if (i >= 0 && i < leaf.nCell) {
      *eof = false;
      return Status::ok();
    }
    // Climb to an ancestor with another child in the wanted direction.
    for (;;) {
      if (c->depth == 0) {
        releaseStack(c);
        c->state = CursorCore::kEof;
        *eof = true;
        return Status::ok();
      }
      c->pager->unref(c->pg[c->depth]);
      --c->depth;
      Node par(c->pg[c->depth]);
      int pi = c->ix[c->depth] + (forward ? 1 : -1);
      if (pi >= 0 && pi <= par.nCell) {
        c->ix[c->depth] = pi;
        OSTREL_TRY(pushPage(c, t, par.child(pi), 0));
        OSTREL_TRY(descendEdge(c, t, !forward));
        prefetchNextLeaf(c, forward);
        break;
      }
    }
  }
}

Status saveCursor(CursorCore* c) {
  if (c->state != CursorCore::kValid) return Status::ok();
  Tree t(c->sh);
  Node n(c->pg[c->depth]);
  CellInfo ci;
  t.cellInfo(n, c->ix[c->depth], &ci);
  if (c->index) {
    const uint8_t* pl;
    Status st = t.fullPayload(ci, c->buf, &pl);
    if (!st.isOk()) return setFault(c, st);
    c->savedKey.assign(pl, pl + ci.nPayload);
  } else {
    c->savedRowid = ci.rowid;
  }
  releaseStack(c);
  c->state = CursorCore::kSaved;
  c->skip = 0;
  return Status::ok();
}

// Saves every other cursor on the same tree before it changes shape.
inline Status saveOthers(CursorCore* self) {
  if (self->sh->cursors.size() == 1) return Status::ok();  // only this one
  for (CursorCore* c : self->sh->cursors) {
    if (c != self && c->root == self->root && c->state == CursorCore::kValid)
      OSTREL_TRY(saveCursor(c));
  }
  return Status::ok();
}

// Compares the cell's key with the search target: <0 cell sorts before it, 0 equal, >0
// after. Table targets are rowids; index targets are either unpacked values or a record.
struct Target {
  int64_t rowid = 0;
  const Value* vals = nullptr;
  int nVals = 0;
  const uint8_t* rec = nullptr;
  uint32_t nRec = 0;
};

Status compareCell(CursorCore* c, Tree& t, const Node& n, int i, const Target& tg, int* out) {
  CellInfo ci;
  t.cellInfo(n, i, &ci);
  if (!c->index) {
    *out = ci.rowid < tg.rowid ? -1 : (ci.rowid > tg.rowid ? 1 : 0);
    return Status::ok();
  }
  const uint8_t* pl;
  OSTREL_TRY(t.fullPayload(ci, c->buf, &pl));
  bool bad = false;
  if (tg.rec) {
    *out = compareRecords(pl, ci.nPayload, tg.rec, tg.nRec, *c->ki, &bad);
  } else {
    *out = compareRecordToKey(pl, ci.nPayload, tg.vals, tg.nVals, *c->ki, &bad);
  }
  if (bad) return corrupt(n.p->pgno, "malformed key in cell " + std::to_string(i));
  return Status::ok();
}

// The rowid of cell i of a checked table page (leaf or interior). Two dependent loads: the
// cell pointer, then the cell.
__attribute__((always_inline)) inline int64_t keyAt(const Node& n, int i) {
  const uint8_t* cell = n.cell(i);
  uint64_t v;
  if (n.leaf) {
    const uint8_t* q = cell;
    while (*q & 0x80) ++q;  // payload size varint (checked page: terminated in page)
    readVarint(q + 1, &v);
  } else {
    readVarint(cell + 4, &v);
  }
  return int64_t(v);
}

// First index in [0, nCell) whose rowid is >= target (strict: > target). *eq: that entry's
// rowid equals the target. Rowids in a page are usually spread evenly, so an interpolated
// guess and a gallop around it find the place in a few probes. The guess comes from the
// bounds the parent gave when it has them (no probe at all), else from the page's first
// and last rowids. With kid (interior pages), *kid becomes the bounds of the child at the
// result: b narrowed by the keys beside it, most of which the search has read already.
template <bool strict>
__attribute__((always_inline)) inline int rowidLowerBoundT(const Node& n, int64_t target,
                                                           const Bounds& b, bool* eq, Bounds* kid) {
  const int nCell = n.nCell;
  auto before = [&](int64_t r) { return strict ? r <= target : r < target; };
  int lo = 0, hi = nCell;
  // Keys at lo - 1 and at hi, once a probe has read them (kept for the child's bounds).
  int64_t kLo = 0, kHi = 0;
  int res;
  if (nCell > 8) {
    int64_t k0, k1;
    bool known = b.hasLo && b.hasHi && b.hi > b.lo;
    if (known) {
      k0 = b.lo + 1;
      k1 = b.hi;
    } else {
      k0 = keyAt(n, 0);
      k1 = keyAt(n, nCell - 1);
    }
    int g;
    if (target <= k0) {
      g = 0;
    } else if (target >= k1) {
      g = nCell - 1;
    } else {
      // k0 < target < k1 here. Spans that fit in 32 bits (all dense pages) divide in 64.
      uint64_t span = uint64_t(k1) - uint64_t(k0);
      uint64_t off = uint64_t(target) - uint64_t(k0);
      if (span <= 0xffffffffu) {
        g = int(off * uint64_t(nCell - 1) / span);
      } else {
        g = int((unsigned __int128)off * unsigned(nCell - 1) / span);
      }
      if (g < 0) g = 0;
      if (g > nCell - 1) g = nCell - 1;
    }
    int64_t kg = keyAt(n, g);
    if (kg == target) {
      res = g;
      goto equal;
    }
    // The answer is usually a few cells away: in a leaf their cells (scattered over the
    // page by inserts in random order) start on their way together rather than probe by
    // probe. (Interior pages are few and stay in the processor's cache.)
    if (n.leaf) {
      for (int q = std::max(0, g - kProbeWindow), e = std::min(nCell, g + kProbeWindow + 1); q < e;
           ++q)
        __builtin_prefetch(n.cell(q));
    }
    if (before(kg)) {
      lo = g + 1;
      kLo = kg;
      for (int step = 1; lo < hi; step *= 2) {
        int q = lo + step - 1;
        if (q >= hi) break;
        const int64_t kq = keyAt(n, q);
        if (kq == target) {
          res = q;
          goto equal;
        }
        if (before(kq)) {
          lo = q + 1;
          kLo = kq;
        } else {
          hi = q;
          kHi = kq;
          break;
        }
      }
    } else {
      hi = g;
      kHi = kg;
      for (int step = 1; lo < hi; step *= 2) {
        int q = hi - step;
        if (q < lo) break;
        const int64_t kq = keyAt(n, q);
        if (kq == target) {
          res = q;
          goto equal;
        }
        if (before(kq)) {
          lo = q + 1;
          kLo = kq;
          break;
        }
        hi = q;
        kHi = kq;
      }
    }
  }
  while (lo < hi) {
    int mid = (lo + hi) >> 1;
    const int64_t km = keyAt(n, mid);
    if (km == target) {
      res = mid;
      goto equal;
    }
    if (before(km)) {
      lo = mid + 1;
      kLo = km;
    } else {
      hi = mid;
      kHi = km;
    }
  }
  // Not present: lo == hi is the answer; keys at lo - 1 and lo were read if they exist.
  *eq = false;
  if (kid) {
    *kid = b;
    if (lo > 0) {
      kid->lo = kLo;
      kid->hasLo = true;
    }
    if (lo < nCell) {
      kid->hi = kHi;
      kid->hasHi = true;
    }
  }
  return lo;
equal:
  // Rowids are unique: the lower bound is the equal entry itself, the strict one the next.
  *eq = !strict;
  {
    const int i = strict ? res + 1 : res;
    if (kid) {
      *kid = b;
      if (i > 0) {
        kid->lo = i - 1 == res ? target : keyAt(n, i - 1);
        kid->hasLo = true;
      }
      if (i < nCell) {
        kid->hi = i == res ? target : keyAt(n, i);
        kid->hasHi = true;
      }
    }
    return i;
  }
}

__attribute__((always_inline)) inline int rowidLowerBound(const Node& n, int64_t target,
                                                          bool strict, const Bounds& b, bool* eq,
                                                          Bounds* kid = nullptr) {
  return strict ? rowidLowerBoundT<true>(n, target, b, eq, kid)
                : rowidLowerBoundT<false>(n, target, b, eq, kid);
}

// The key of index cell i when it lies whole in the cell (no overflow), behind a payload
// size of one or two bytes: *key and *size, and true. A checked page holds every such cell
// inside it.
__attribute__((always_inline)) inline bool localIndexKey(const Node& n, int i, uint32_t maxLocal,
                                                         const uint8_t** key, uint32_t* size) {
  const uint8_t* q = n.cell(i) + (n.leaf ? 0 : 4);
  uint32_t np = q[0];
  if (np < 0x80) {
    ++q;
  } else if (q[1] < 0x80) {
    np = ((np & 0x7f) << 7) | q[1];
    q += 2;
  } else {
    return false;
  }
  if (np > maxLocal) return false;
  *key = q;
  *size = np;
  return true;
}

// First index in [0, nCell) whose cell compares >= 0 (strict: > 0) against the target.
// kc (index trees, unpacked targets): the target's comparer; keys held whole in their cells
// are compared in place, without parsing the cell or assembling its payload.
Status lowerBound(CursorCore* c, Tree& t, const Node& n, const Target& tg, bool strict, int* out,
                  int* cmpAt, const KeyComparer* kc = nullptr) {
  int lo = 0, hi = n.nCell;
  *cmpAt = 1;
  if (!c->index) {
    bool eq;
    *out = rowidLowerBound(n, tg.rowid, strict, Bounds(), &eq);
    *cmpAt = eq ? 0 : 1;
    return Status::ok();
  }
  int lastCmp = 1;
  if (kc) {
    const uint32_t maxLocal = uint32_t(t.lim().maxLocalIndex);
    // Cell i against the target. A key held whole in its cell is compared in place; any
    // other cell, and a key that turns out malformed (for the error report), the full way.
    auto quickProbe = [&](int i, int* r) __attribute__((always_inline))->bool {
      const uint8_t* key;
      uint32_t size;
      if (!localIndexKey(n, i, maxLocal, &key, &size)) return false;
      bool bad = false;
      *r = kc->compare(key, size, &bad);
      return !bad;
    };
#define OSTREL_PROBE(i, r)                                             \
  do {                                                                 \
    if (!quickProbe(i, r)) OSTREL_TRY(compareCell(c, t, n, i, tg, r)); \
  } while (0)
    int64_t target;
    if (n.nCell > 8 && kc->leadInt(&target)) {
      // Integer keys are often spread evenly over a page (ids, counters): a guess from the
      // first and last keys, and a gallop from there, take fewer probes than halving.
      const uint8_t* key;
      uint32_t size;
      int64_t k0, k1;
      if (localIndexKey(n, 0, maxLocal, &key, &size) &&
          KeyComparer::recordLeadInt(key, size, &k0) &&
          localIndexKey(n, n.nCell - 1, maxLocal, &key, &size) &&
          KeyComparer::recordLeadInt(key, size, &k1)) {
        int g;
        if (target <= k0) {
          g = 0;
        } else if (target >= k1) {
          g = n.nCell - 1;
        } else {
          const uint64_t span = uint64_t(k1) - uint64_t(k0);
          const uint64_t off = uint64_t(target) - uint64_t(k0);
          g = span <= 0xffffffffu ? int(off * uint64_t(n.nCell - 1) / span)
                                  : int((unsigned __int128)off * unsigned(n.nCell - 1) / span);
          if (g > n.nCell - 1) g = n.nCell - 1;
        }
        // The answer is usually a few cells away: in a leaf their cells start on their way
        // from memory together rather than probe by probe.
        if (n.leaf) {
          for (int q = std::max(0, g - kProbeWindow), e = std::min(n.nCell, g + kProbeWindow + 1);
               q < e; ++q)
            __builtin_prefetch(n.cell(q));
        }
        int r;
        OSTREL_PROBE(g, &r);
        if (strict ? r <= 0 : r < 0) {
          lo = g + 1;
          for (int step = 1;; step *= 2) {
            const int q = lo + step - 1;
            if (q >= hi) break;
            OSTREL_PROBE(q, &r);
            if (strict ? r <= 0 : r < 0) {
              lo = q + 1;
            } else {
              hi = q;
              lastCmp = r;
              break;
            }
          }
        } else {
          hi = g;
          lastCmp = r;
          for (int step = 1;; step *= 2) {
            const int q = hi - step;
            if (q < lo) break;
            OSTREL_PROBE(q, &r);
            if (strict ? r <= 0 : r < 0) {
              lo = q + 1;
              break;
            }
            hi = q;
            lastCmp = r;
          }
        }
      }
    }
    while (lo < hi) {
      int mid = (lo + hi) >> 1;
      int r;
      OSTREL_PROBE(mid, &r);
      if (strict ? r <= 0 : r < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
        lastCmp = r;
      }
    }
#undef OSTREL_PROBE
    *out = lo;
    *cmpAt = lo < n.nCell ? lastCmp : 1;
    return Status::ok();
  }
  while (lo < hi) {
    int mid = (lo + hi) >> 1;
    int r;
    OSTREL_TRY(compareCell(c, t, n, mid, tg, &r));
    bool goRight = strict ? r <= 0 : r < 0;
    if (goRight) {
      lo = mid + 1;
    } else {
      hi = mid;
      lastCmp = r;
    }
  }
  *out = lo;
  *cmpAt = lo < n.nCell ? lastCmp : 1;
  return Status::ok();
}

// Makes pgno the page at level `level` of the stack (the child of level - 1): when the
// stack already holds it there (the path of the previous seek), it stays pinned as it is;
// otherwise the levels from there down are let go and the page is pushed.
inline Status enterChild(CursorCore* c, Tree& t, int level, uint32_t pgno) {
  if (c->depth >= level && c->pg[level]->pgno == pgno) return Status::ok();
  while (c->depth >= level) c->pager->unref(c->pg[c->depth--]);
  c->cPgno = 0;
  return pushPage(c, t, pgno, 0);
}

// Descends to the leaf where the target belongs; leaves ix at the lower bound in it.
// *found: the entry at ix equals the target. Pages of the previous path that lie on the new
// one stay pinned (no cache lookups for them). tryLeaf (a cursor whose stack is a sound
// root-to-leaf path): a rowid inside the current leaf's range is found there without
// visiting the levels above.
Status descendTo(CursorCore* c, Tree& t, const Target& tg, bool strict, bool* found,
                 bool tryLeaf = false) {
  c->cPgno = 0;
  if (c->depth < 0 || c->pg[0]->pgno != c->root) {
    OSTREL_TRY(moveToRoot(c, t));
  } else if (!c->index && tryLeaf && c->state == CursorCore::kValid &&
             c->bPgno == c->pg[c->depth]->pgno && c->bGen == c->sh->gen) {
    // The leaf holds every rowid in (lo, hi] that the tree holds; at its edges the
    // neighbour may be the answer (strict seeks, or a missing rowid), so only the inside
    // of the range is settled here.
    const Bounds& lb = c->leafBounds;
    if ((lb.hasLo && tg.rowid > lb.lo) && (lb.hasHi && tg.rowid < lb.hi)) {
      Node leaf(c->pg[c->depth]);
      bool eq;
      int i = rowidLowerBound(leaf, tg.rowid, strict, lb, &eq);
      if (i < leaf.nCell) {
        c->ix[c->depth] = i;
        *found = eq;
        return Status::ok();
      }
    }
  }
  KeyComparer kc;
  const bool fastKey = c->index && tg.vals && !tg.rec;
  if (fastKey) kc.init(tg.vals, tg.nVals, *c->ki);
  Bounds b;
  for (int level = 0;; ++level) {
    Node n(c->pg[level]);
    int i = 0;
    if (!c->index) {
      bool eq;
      Bounds kid;
      i = rowidLowerBound(n, tg.rowid, strict, b, &eq, n.leaf ? nullptr : &kid);
      c->ix[level] = i;
      if (n.leaf) {
        *found = eq;
        while (c->depth > level) c->pager->unref(c->pg[c->depth--]);
        c->bPgno = n.p->pgno;
        c->bGen = c->sh->gen;
        c->leafBounds = b;
        if (n.nCell > 0) c->leafCellSize = (t.lim().usable - n.contentStart()) / n.nCell;
        return Status::ok();
      }
      uint32_t child = n.child(i);
      // Child i holds the rowids in (key(i-1), key(i)]; the right child those above.
      b = kid;
      // The child's header, and the cell pointer that dense rowids predict, start on their
      // way from memory now, in parallel rather than one after the other.
      // So does the cell itself where a leaf filled in key order keeps it (cells of the
      // size the last leaf had, laid out from the end of the page).
      if (const uint8_t* cd = c->pager->cachedData(child)) {
        __builtin_prefetch(cd);
        if (b.hasLo && b.hasHi && tg.rowid > b.lo) {
          uint64_t guess = uint64_t(tg.rowid) - uint64_t(b.lo) - 1;
          const int usable = t.lim().usable;
          if (guess < uint64_t(usable / 2)) {
            __builtin_prefetch(cd + kLeafHeaderSize + 2 * guess);
            const int64_t off = int64_t(usable) - int64_t(guess + 1) * c->leafCellSize;
            if (off > 0) __builtin_prefetch(cd + off);
          }
        }
      }
      OSTREL_TRY(enterChild(c, t, level + 1, child));
      continue;
    } else {
      int cmp = 1;
      OSTREL_TRY(lowerBound(c, t, n, tg, strict, &i, &cmp, fastKey ? &kc : nullptr));
      c->ix[level] = i;
      if (n.leaf) {
        *found = i < n.nCell && cmp == 0;
        while (c->depth > level) c->pager->unref(c->pg[c->depth--]);
        return Status::ok();
      }
    }
    OSTREL_TRY(enterChild(c, t, level + 1, n.child(i)));
  }
}

// Public seek: positions on the target, or beside it. res as in btree.h.
Status seekTarget(CursorCore* c, const Target& tg, bool biasRight, int* res) {
  Tree t(c->sh);
  c->skip = 0;
  c->pfLeft = 0;
  if (c->pager->dbSize() < c->root) {
    releaseStack(c);
    c->state = CursorCore::kEof;
    *res = 1;
    return Status::ok();
  }
  bool found;
  Status st = descendTo(c, t, tg, biasRight, &found, true);
  if (!st.isOk()) return setFault(c, st);
  c->state = CursorCore::kValid;
  Node leaf(c->pg[c->depth]);
  int i = c->ix[c->depth];
  if (!biasRight) {
    if (found) {
      // The entry is about to be read: parse it while its cell is at hand.
      c->cMaxLocal = uint32_t(c->index ? t.lim().maxLocalIndex : t.lim().maxLocalTable);
      parseLeafCell(c, leaf.p, i);
      *res = 0;
      return Status::ok();
    }
    if (i < leaf.nCell) {
      *res = 1;
      return Status::ok();
    }
    // Every entry here sorts before the target: the next one (if any) is the smallest above.
    bool eof;
    st = stepLeaf(c, t, true, &eof);
    if (!st.isOk()) return setFault(c, st);
    if (!eof) {
      int r;
      st = compareCell(c, t, Node(c->pg[c->depth]), c->ix[c->depth], tg, &r);
      if (!st.isOk()) return setFault(c, st);
      *res = r == 0 ? 0 : 1;
      return Status::ok();
    }
    // None above: the last entry, if any, is the largest below.
    st = moveToRoot(c, t);
    if (st.isOk()) st = descendEdge(c, t, true);
    if (st.isOk()) {
      c->state = CursorCore::kValid;
      bool e2;
      st = stepLeaf(c, t, false, &e2);
      if (st.isOk() && e2) {
        *res = 1;
        return Status::ok();
      }
    }
    if (!st.isOk()) return setFault(c, st);
    *res = -1;
    return Status::ok();
  }
  // biasRight: the last entry <= target is just before the strict lower bound.
  c->ix[c->depth] = i - 1;
  bool eof;
  st = stepLeaf(c, t, false, &eof);
  if (!st.isOk()) return setFault(c, st);
  if (!eof) {
    int r;
    st = compareCell(c, t, Node(c->pg[c->depth]), c->ix[c->depth], tg, &r);
    if (!st.isOk()) return setFault(c, st);
    *res = r == 0 ? 0 : -1;
    return Status::ok();
  }
  // Nothing at or below: the first entry is the smallest above.
  c->state = CursorCore::kValid;
  st = moveToRoot(c, t);
  if (st.isOk()) st = descendEdge(c, t, false);
  if (st.isOk()) st = stepLeaf(c, t, true, &eof);
  if (!st.isOk()) return setFault(c, st);
  *res = 1;
  return Status::ok();
}

// Brings a saved cursor back onto its key (or beside it, if the key is gone).
Status restoreCursor(CursorCore* c) {
  if (c->state != CursorCore::kSaved) return Status::ok();
  Target tg;
  if (c->index) {
    tg.rec = c->savedKey.data();
    tg.nRec = uint32_t(c->savedKey.size());
  } else {
    tg.rowid = c->savedRowid;
  }
  int res;
  c->state = CursorCore::kInvalid;
  OSTREL_TRY(seekTarget(c, tg, false, &res));
  if (c->state == CursorCore::kValid) c->skip = res > 0 ? 1 : (res < 0 ? -1 : 0);
  return Status::ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Btree.

Status Btree::open(ostrel3_vfs* vfs, const char* path, int flags, std::unique_ptr<Btree>* out) {
  std::unique_ptr<Btree> bt(new (std::nothrow) Btree());
  if (!bt) return Status(OSTREL_RC_NOMEM, "out of memory");
  bt->impl_.reset(new (std::nothrow) Impl());
  if (!bt->impl_) return Status(OSTREL_RC_NOMEM, "out of memory");
  OSTREL_TRY(Pager::open(vfs, path, flags, &bt->pager_));
  bt->impl_->pager = bt->pager_.get();
  try {
    bt->impl_->spare.reserve(8);
  } catch (...) {
    // No pool then: closed cursors are freed.
  }
  *out = std::move(bt);
  return Status::ok();
}

Btree::~Btree() {
  if (impl_) {
    for (CursorCore* c : impl_->cursors) {
      releaseStack(c);
      c->state = CursorCore::kInvalid;
      c->sh = nullptr;
    }
    for (CursorCore* c : impl_->spare) delete static_cast<BtCursor::Impl*>(c);
    impl_->spare.clear();
    dropAllEdges(impl_.get());
  }
  if (pager_) {
    pager_->rollback();
  }
}

void Btree::setBusyHandler(int (*busy)(void*, int), void* arg) {
  pager_->setBusyHandler(busy, arg);
}

Status Btree::beginRead() {
  bumpGen(impl_.get());
  return pager_->beginRead();
}

Status Btree::beginWrite(LockMode mode) {
  bumpGen(impl_.get());
  OSTREL_TRY(pager_->beginWrite(mode == LockMode::kExclusive));
  if (pager_->dbSize() == 0) {
    // A new database: page 1 with the header and the empty schema table.
    Page* p1;
    OSTREL_TRY(pager_->getNew(1, &p1));
    pager_->initHeader(p1->data());
    put32(p1->data() + kHdrMetaBase + 4 * kMetaSchemaFormat, 1);
    Tree t(impl_.get());
    t.initPage(p1, kPageTableLeaf);
    pager_->unref(p1);
  }
  return Status::ok();
}

Status Btree::commit() {
  bumpGen(impl_.get());
  // A statement still reading across the commit goes on from where it stood: its cursors
  // keep their keys and find them again in the read transaction that follows (a cursor
  // whose key cannot be saved holds the failure for its next step).
  for (CursorCore* c : impl_->cursors) {
    if (c->state == CursorCore::kValid) (void)saveCursor(c);
    if (c->state != CursorCore::kSaved && c->state != CursorCore::kFault) {
      releaseStack(c);
      c->state = CursorCore::kInvalid;
    }
  }
  return pager_->commit();
}

Status Btree::rollback() {
  bumpGen(impl_.get());
  for (CursorCore* c : impl_->cursors) {
    releaseStack(c);
    c->state = CursorCore::kInvalid;
  }
  return pager_->rollback();
}

bool Btree::inReadTrans() const {
  return pager_->inRead();
}
bool Btree::inWriteTrans() const {
  return pager_->inWrite();
}

Status Btree::openSavepoint(int* level) {
  return pager_->openSavepoint(level);
}
Status Btree::releaseSavepoint(int level) {
  return pager_->releaseSavepoint(level);
}
Status Btree::rollbackToSavepoint(int level) {
  bumpGen(impl_.get());
  for (CursorCore* c : impl_->cursors) {
    Status st = saveCursor(c);
    if (!st.isOk()) {
      releaseStack(c);
      c->state = CursorCore::kInvalid;
    }
  }
  return pager_->rollbackToSavepoint(level);
}

Status Btree::createTree(bool isIndex, uint32_t* root) {
  if (!pager_->inWrite()) return Status(OSTREL_RC_MISUSE, "not in a write transaction");
  bumpGen(impl_.get());
  Tree t(impl_.get());
  Page* p;
  OSTREL_TRY(t.allocatePage(&p));
  t.initPage(p, isIndex ? kPageIndexLeaf : kPageTableLeaf);
  *root = p->pgno;
  pager_->unref(p);
  return Status::ok();
}

namespace {

// Frees every page below (and, with freeRoot, including) pgno. Counts leaf entries.
Status freeSubtree(Tree& t, uint32_t pgno, bool table, bool freeRoot, int depth,
                   std::unordered_set<uint32_t>& seen, int64_t* nRows) {
  if (depth >= kMaxDepth) return corrupt(pgno, "tree too deep (a cycle among pages?)");
  if (!seen.insert(pgno).second) return corrupt(pgno, "page used twice in one tree");
  Page* p;
  OSTREL_TRY(t.getChecked(pgno, table, &p));
  Node n(p);
  std::vector<uint32_t> kids;
  std::vector<CellInfo> ovfl;
  for (int i = 0; i < n.nCell; ++i) {
    CellInfo ci;
    t.cellInfo(n, i, &ci);
    if (ci.ovfl) ovfl.push_back(ci);
    if (!n.leaf) kids.push_back(ci.child);
  }
  if (!n.leaf) kids.push_back(n.rightChild());
  if (n.leaf && nRows) *nRows += n.nCell;
  t.pager()->unref(p);
  for (auto& ci : ovfl) OSTREL_TRY(t.freeOverflow(ci));
  for (uint32_t k : kids) OSTREL_TRY(freeSubtree(t, k, table, true, depth + 1, seen, nRows));
  if (freeRoot) OSTREL_TRY(t.freePage(pgno));
  return Status::ok();
}

Status rootKind(Tree& t, uint32_t root, bool* table) {
  if (root < 1 || root > t.pager()->dbSize()) return corrupt(root, "no such tree");
  Page* p;
  OSTREL_TRY(t.pager()->get(root, &p));
  uint8_t type = p->data()[hdrOf(root)];
  t.pager()->unref(p);
  if (type != kPageTableLeaf && type != kPageTableInterior && type != kPageIndexLeaf &&
      type != kPageIndexInterior) {
    return corrupt(root, "invalid page type " + std::to_string(type));
  }
  *table = isTableType(type);
  return Status::ok();
}

}  // namespace

Status Btree::dropTree(uint32_t root) {
  if (!pager_->inWrite()) return Status(OSTREL_RC_MISUSE, "not in a write transaction");
  bumpGen(impl_.get());
  for (CursorCore* c : impl_->cursors) {
    if (c->root == root) {
      releaseStack(c);
      c->state = CursorCore::kInvalid;
    }
  }
  Tree t(impl_.get());
  bool table;
  OSTREL_TRY(rootKind(t, root, &table));
  std::unordered_set<uint32_t> seen;
  if (root == kSchemaRoot) {
    int64_t n = 0;
    return clearTree(root, &n);
  }
  return freeSubtree(t, root, table, true, 0, seen, nullptr);
}

Status Btree::clearTree(uint32_t root, int64_t* nRowsDeleted) {
  if (!pager_->inWrite()) return Status(OSTREL_RC_MISUSE, "not in a write transaction");
  bumpGen(impl_.get());
  for (CursorCore* c : impl_->cursors) {
    if (c->root == root) {
      releaseStack(c);
      c->state = CursorCore::kInvalid;
    }
  }
  Tree t(impl_.get());
  bool table;
  OSTREL_TRY(rootKind(t, root, &table));
  std::unordered_set<uint32_t> seen;
  int64_t n = 0;
  OSTREL_TRY(freeSubtree(t, root, table, false, 0, seen, &n));
  Page* p;
  OSTREL_TRY(pager_->get(root, &p));
  Status st = pager_->makeWritable(p);
  if (st.isOk()) t.initPage(p, table ? kPageTableLeaf : kPageIndexLeaf);
  pager_->unref(p);
  if (nRowsDeleted) *nRowsDeleted = n;
  return st;
}

Status Btree::getMeta(int field, uint32_t* value) {
  if (field < 1 || field > kHdrMaxMeta) return Status(OSTREL_RC_RANGE, "no such meta field");
  *value = 0;
  if (!pager_->inRead()) return Status(OSTREL_RC_MISUSE, "no transaction");
  if (pager_->dbSize() == 0) return Status::ok();
  Page* p;
  OSTREL_TRY(pager_->get(1, &p));
  *value = get32(p->data() + kHdrMetaBase + 4 * field);
  pager_->unref(p);
  return Status::ok();
}

Status Btree::setMeta(int field, uint32_t value) {
  if (field < 1 || field > kHdrMaxMeta) return Status(OSTREL_RC_RANGE, "no such meta field");
  if (!pager_->inWrite()) return Status(OSTREL_RC_MISUSE, "not in a write transaction");
  bumpGen(impl_.get());
  Page* p;
  OSTREL_TRY(pager_->get(1, &p));
  Status st = pager_->makeWritable(p);
  if (st.isOk()) put32(p->data() + kHdrMetaBase + 4 * field, value);
  pager_->unref(p);
  return st;
}

int Btree::pageSize() const {
  return pager_->pageSize();
}
Status Btree::setPageSize(int size) {
  return pager_->setPageSize(size);
}
int Btree::reservedBytes() const {
  return pager_->reservedBytes();
}
Status Btree::setReservedBytes(int n) {
  return pager_->setReservedBytes(n);
}

Status Btree::pageCount(uint32_t* n) {
  bool started = !pager_->inRead();
  if (started) OSTREL_TRY(pager_->beginRead());
  *n = pager_->dbSize();
  if (started) pager_->endRead();
  return Status::ok();
}

Status Btree::freelistCount(uint32_t* n) {
  bool started = !pager_->inRead();
  if (started) OSTREL_TRY(pager_->beginRead());
  *n = 0;
  Status st;
  if (pager_->dbSize() > 0) {
    Page* p;
    st = pager_->get(1, &p);
    if (st.isOk()) {
      *n = get32(p->data() + kHdrFreeCount);
      pager_->unref(p);
    }
  }
  if (started) pager_->endRead();
  return st;
}

void Btree::setCacheSize(int pages) {
  pager_->setCacheSize(pages);
}
int Btree::cacheSize() const {
  return pager_->cacheSize();
}
Status Btree::setJournalMode(JournalMode m) {
  return pager_->setJournalMode(m);
}
JournalMode Btree::journalMode() const {
  return pager_->journalMode();
}
void Btree::setSyncMode(SyncMode m) {
  pager_->setSyncMode(m);
}
SyncMode Btree::syncMode() const {
  return pager_->syncMode();
}
void Btree::setMmapSize(int64_t bytes) {
  pager_->setMmapSize(bytes);
}
int64_t Btree::mmapSize() const {
  return pager_->mmapSize();
}

const std::string& Btree::path() const {
  return pager_->path();
}
const char* Btree::vfsName() const {
  return pager_->vfsName().c_str();
}
ostrel3_file* Btree::file() {
  return pager_->file();
}
BtreeStats Btree::stats() const {
  return pager_->stats();
}
void Btree::resetStats() {
  pager_->resetStats();
}
bool Btree::isMemory() const {
  return pager_->isMemory();
}
bool Btree::readOnly() const {
  return pager_->readOnly();
}
uint32_t Btree::changeCounter() const {
  return pager_->changeCounter();
}

// ---------------------------------------------------------------------------------------
// BtCursor.

Status BtCursor::open(Btree* bt, uint32_t root, bool write, const KeyInfo* keyInfo,
                      std::unique_ptr<BtCursor>* out) {
  if (!bt->pager_->inRead()) return Status(OSTREL_RC_MISUSE, "cursor needs a transaction");
  if (write && !bt->pager_->inWrite())
    return Status(OSTREL_RC_MISUSE, "write cursor needs a write transaction");
  std::unique_ptr<BtCursor> c;
  if (*out && (*out)->impl_ && !(*out)->impl_->sh) {
    // Closed by close(), or left behind by its Btree: the object and its buffers serve.
    c = std::move(*out);
  } else {
    c.reset(new (std::nothrow) BtCursor());
    if (!c) return Status(OSTREL_RC_NOMEM, "out of memory");
  }
  auto& spare = bt->impl_->spare;
  if (c->impl_) {
    // Reopened in place: its own buffers serve.
  } else if (!spare.empty()) {
    // A cursor closed earlier on this Btree: its buffers keep their capacity.
    c->impl_.reset(static_cast<Impl*>(spare.back()));
    spare.pop_back();
  } else {
    c->impl_.reset(new (std::nothrow) Impl());
    if (!c->impl_) return Status(OSTREL_RC_NOMEM, "out of memory");
  }
  Impl* m = c->impl_.get();
  m->depth = -1;
  m->savedRowid = 0;
  m->savedKey.clear();
  m->skip = 0;
  m->fault = Status();
  m->cPgno = 0;
  m->bPgno = 0;
  m->bGen = 0;
  m->pfLeft = 0;
  m->sh = bt->impl_.get();
  m->pager = bt->pager_.get();
  m->root = root;
  m->write = write;
  m->index = keyInfo != nullptr;
  m->ki = keyInfo;
  m->state = CursorCore::kInvalid;
  bt->impl_->cursors.push_back(m);
  *out = std::move(c);
  return Status::ok();
}

namespace {
bool atLastEntry(CursorCore* c);
}  // namespace

void BtCursor::close() {
  CursorCore* c = impl_.get();
  if (!c || !c->sh) return;
  if (c->write && c->pager->inWrite() && atLastEntry(c)) keepEdge(c);
  releaseStack(c);
  auto& v = c->sh->cursors;
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
  c->state = CursorCore::kInvalid;
  c->sh = nullptr;
}

BtCursor::~BtCursor() {
  CursorCore* c = impl_.get();
  if (!c || !c->sh) return;
  if (c->write && c->pager->inWrite() && atLastEntry(c)) keepEdge(c);
  releaseStack(c);
  auto& v = c->sh->cursors;
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
  // Statements open and close cursors per run: keep a few for the next open.
  constexpr size_t kMaxSpare = 8;
  if (c->sh->spare.size() < kMaxSpare && c->sh->spare.capacity() > c->sh->spare.size()) {
    c->state = CursorCore::kInvalid;
    c->sh->spare.push_back(impl_.release());
  }
}

bool BtCursor::isIndex() const {
  return impl_->index;
}
uint32_t BtCursor::root() const {
  return impl_->root;
}
bool BtCursor::eof() const {
  return impl_->state != CursorCore::kValid && impl_->state != CursorCore::kSaved;
}

namespace {
[[gnu::cold, gnu::noinline]] Status misuse(const char* what) {
  return Status(OSTREL_RC_MISUSE, what);
}

inline Status usable(CursorCore* c) {
  if (!c->sh) [[unlikely]]
    return misuse("cursor outlived its database");
  if (!c->pager->inRead()) [[unlikely]]
    return misuse("cursor used outside a transaction");
  return Status::ok();
}

Status edge(CursorCore* c, bool last, bool* eof) {
  OSTREL_TRY(usable(c));
  c->skip = 0;
  if (c->pager->dbSize() < c->root) {
    releaseStack(c);
    c->state = CursorCore::kEof;
    *eof = true;
    return Status::ok();
  }
  Tree t(c->sh);
  Status st = moveToRoot(c, t);
  if (st.isOk()) st = descendEdge(c, t, last);
  if (!st.isOk()) return setFault(c, st);
  c->state = CursorCore::kValid;
  st = stepLeaf(c, t, !last, eof);
  if (!st.isOk()) return setFault(c, st);
  return Status::ok();
}

// Every step that stepInLeaf does not take: leaving the leaf, a saved or faulted cursor,
// a pending skip.
[[gnu::noinline]] Status step(CursorCore* c, bool forward, bool* eof) {
  if (c->state == CursorCore::kValid && c->skip == 0) {
    // A valid cursor is inside a transaction (commit and rollback invalidate every cursor).
    int& i = c->ix[c->depth];
    const int n = int(get16(c->pg[c->depth]->data() + hdrOf(c->pg[c->depth]->pgno) + kPhCellCount));
    i += forward ? 1 : -1;
    if (i >= 0 && i < n) {
      *eof = false;
      return Status::ok();
    }
    Tree t(c->sh);
    Status st = stepLeaf(c, t, forward, eof);
    if (!st.isOk()) return setFault(c, st);
    return Status::ok();
  }
  OSTREL_TRY(usable(c));
  if (c->state == CursorCore::kFault) return c->fault;
  if (c->state == CursorCore::kSaved) OSTREL_TRY(restoreCursor(c));
  if (c->state != CursorCore::kValid) {
    *eof = true;
    return Status::ok();
  }
  if (c->skip == (forward ? 1 : -1)) {
    c->skip = 0;
    *eof = false;
    return Status::ok();
  }
  c->skip = 0;
  int& i = c->ix[c->depth];
  if (forward) {
    ++i;
    if (i < int(get16(c->pg[c->depth]->data() + hdrOf(c->pg[c->depth]->pgno) + kPhCellCount))) {
      *eof = false;
      return Status::ok();
    }
  } else {
    --i;
    if (i >= 0) {
      *eof = false;
      return Status::ok();
    }
  }
  Tree t(c->sh);
  Status st = stepLeaf(c, t, forward, eof);
  if (!st.isOk()) return setFault(c, st);
  return Status::ok();
}
}  // namespace

Status BtCursor::first(bool* eof) {
  return edge(impl_.get(), false, eof);
}
Status BtCursor::last(bool* eof) {
  return edge(impl_.get(), true, eof);
}
namespace {
// The common step: to the next (previous) entry of the same leaf, parsing it at once when
// the cursor's entry was parsed (a scan that reads its rows). Returns false, with nothing
// changed, when the step leaves the leaf or the cursor is not simply on an entry.
__attribute__((always_inline)) inline bool stepInLeaf(CursorCore* c, bool forward) {
  if (c->state != CursorCore::kValid || c->skip != 0) [[unlikely]]
    return false;
  Page* p = c->pg[c->depth];
  const uint8_t* d = p->data();
  const int ptrs = (p->pgno == 1 ? kFileHeaderSize : 0) + kLeafHeaderSize;
  int& ix = c->ix[c->depth];
  const int i = ix;
  const bool parsed = c->cIx == i && c->cPgno == p->pgno && c->cGen == c->sh->gen;
  int j;
  if (forward) {
    const int n = int(get16(d + ptrs - kLeafHeaderSize + kPhCellCount));
    j = i + 1;
    if (j >= n) [[unlikely]]
      return false;
  } else {
    j = i - 1;
    if (j < 0) [[unlikely]]
      return false;
  }
  ix = j;
  if (c->pfLeft > 0) {
    --c->pfLeft;
    __builtin_prefetch(reinterpret_cast<const void*>(c->pfData + 64 * uintptr_t(c->pfLeft)));
  }
  if (parsed) parseNextCell(c, d, ptrs, j);
  return true;
}
}  // namespace

Status BtCursor::next(bool* eof) {
  CursorCore* c = impl_.get();
  if (stepInLeaf(c, true)) [[likely]] {
    *eof = false;
    return Status();
  }
  return step(c, true, eof);
}
Status BtCursor::prev(bool* eof) {
  CursorCore* c = impl_.get();
  if (stepInLeaf(c, false)) [[likely]] {
    *eof = false;
    return Status();
  }
  return step(c, false, eof);
}

Status BtCursor::seekRowid(int64_t rowid, int* res) {
  CursorCore* c = impl_.get();
  OSTREL_TRY(usable(c));
  if (c->index) return Status(OSTREL_RC_MISUSE, "rowid seek on an index");
  Target tg;
  tg.rowid = rowid;
  return seekTarget(c, tg, false, res);
}

Status BtCursor::seekKey(const Value* key, int nKey, bool biasRight, int* res) {
  CursorCore* c = impl_.get();
  OSTREL_TRY(usable(c));
  if (!c->index) return Status(OSTREL_RC_MISUSE, "key seek on a table");
  Target tg;
  tg.vals = key;
  tg.nVals = nKey;
  return seekTarget(c, tg, biasRight, res);
}

namespace {
// True when the cursor is on an entry whose parsed form is current.
__attribute__((always_inline)) inline bool parsedHere(const CursorCore* c) {
  return c->state == CursorCore::kValid && c->cIx == c->ix[c->depth] &&
         c->cPgno == c->pg[c->depth]->pgno && c->cGen == c->sh->gen;
}

[[gnu::noinline]] int64_t rowidSlow(CursorCore* c) {
  if (c->state == CursorCore::kSaved) {
    restoreCursor(c);
  }
  if (c->state != CursorCore::kValid || c->index) return 0;
  currentCell(c);
  return c->cRowid;
}

[[gnu::noinline]] Status payloadSlow(CursorCore* c, const uint8_t** data, uint32_t* size) {
  if (c->state == CursorCore::kValid) {
    // Rows that fit in the page are handed out in place from the parsed cell.
    currentCell(c);
    if (c->cLocal) {
      *data = c->cPayload;
      *size = c->cNPayload;
      return Status::ok();
    }
  }
  OSTREL_TRY(usable(c));
  if (c->state == CursorCore::kFault) return c->fault;
  if (c->state == CursorCore::kSaved) OSTREL_TRY(restoreCursor(c));
  if (c->state != CursorCore::kValid) return Status(OSTREL_RC_MISUSE, "cursor not on an entry");
  Tree t(c->sh);
  Node n(c->pg[c->depth]);
  CellInfo ci;
  t.cellInfo(n, c->ix[c->depth], &ci);
  *size = ci.nPayload;
  if (!ci.ovfl) {
    *data = ci.payload;
    return Status::ok();
  }
  Status st = t.fullPayload(ci, c->buf, data);
  if (!st.isOk()) return st;  // the cursor stays where it is; the row is unreadable
  return Status::ok();
}
}  // namespace

int64_t BtCursor::rowid() const {
  const CursorCore* c = impl_.get();
  if (parsedHere(c) && !c->index) [[likely]]
    return c->cRowid;
  return rowidSlow(impl_.get());
}

uint32_t BtCursor::payloadSize() const {
  CursorCore* c = impl_.get();
  if (c->state == CursorCore::kSaved) restoreCursor(c);
  if (c->state != CursorCore::kValid) return 0;
  currentCell(c);
  return c->cNPayload;
}

Status BtCursor::payload(const uint8_t** data, uint32_t* size) {
  CursorCore* c = impl_.get();
  if (parsedHere(c) && c->cLocal) [[likely]] {
    // Rows that fit in the page are handed out in place from the parsed cell.
    *data = c->cPayload;
    *size = c->cNPayload;
    return Status();
  }
  return payloadSlow(c, data, size);
}

int BtCursor::leafPayloads(const uint8_t** data, uint32_t* size, int max) {
  CursorCore* c = impl_.get();
  if (c->state != CursorCore::kValid || c->skip != 0 || max <= 0) return 0;
  currentCell(c);
  if (!c->cLocal) return 0;
  data[0] = c->cPayload;
  size[0] = c->cNPayload;
  Page* p = c->pg[c->depth];
  const uint8_t* d = p->data();
  const int ptrs = (p->pgno == 1 ? kFileHeaderSize : 0) + kLeafHeaderSize;
  const int n = int(get16(d + ptrs - kLeafHeaderSize + kPhCellCount));
  const uint32_t maxLocal = c->cMaxLocal;
  const bool index = c->index;
  int i = c->ix[c->depth];
  int k = 1;
  // The cells of a checked leaf lie inside the page, as stepInLeaf relies on too.
  while (k < max && i + 1 < n) {
    const uint8_t* q = d + get16(d + ptrs + 2 * (i + 1));
    uint64_t v;
    q = readVarint(q, &v);
    if (v > maxLocal) break;
    if (!index) {
      // Past the rowid, which the run does not need: a varint's last byte is the first
      // below 0x80, or its ninth.
      int m = 0;
      while (m < 8 && q[m] >= 0x80) ++m;
      q += m + 1;
    }
    data[k] = q;
    size[k] = uint32_t(v);
    ++k;
    ++i;
    if (c->pfLeft > 0) {
      --c->pfLeft;
      __builtin_prefetch(reinterpret_cast<const void*>(c->pfData + 64 * uintptr_t(c->pfLeft)));
    }
  }
  if (i != c->ix[c->depth]) {
    c->ix[c->depth] = i;
    parseNextCell(c, d, ptrs, i);
  }
  return k;
}

Status BtCursor::count(int64_t* n) {
  CursorCore* c = impl_.get();
  OSTREL_TRY(usable(c));
  *n = 0;
  if (c->pager->dbSize() < c->root) return Status::ok();
  // Walk the interior levels; only leaf headers are read for their counts.
  struct Walker {
    Tree& t;
    bool table;
    int64_t total = 0;
    Status walk(uint32_t pgno, int depth) {
      if (depth >= kMaxDepth) return corrupt(pgno, "tree too deep (a cycle among pages?)");
      Page* p;
      OSTREL_TRY(t.getChecked(pgno, table, &p));
      Node nd(p);
      if (nd.leaf) {
        total += nd.nCell;
        t.pager()->unref(p);
        return Status::ok();
      }
      Status st;
      for (int i = 0; i <= nd.nCell && st.isOk(); ++i) st = walk(nd.child(i), depth + 1);
      t.pager()->unref(p);
      return st;
    }
  };
  Tree t(c->sh);
  Walker w{t, !c->index};
  OSTREL_TRY(w.walk(c->root, 0));
  *n = w.total;
  return Status::ok();
}

// ---------------------------------------------------------------------------------------
// Insert, delete and balancing.
namespace {

using CellList = std::vector<std::pair<const uint8_t*, int>>;

// True when every interior level of the path points at its rightmost child (up to level).
bool onRightEdge(CursorCore* c, int level) {
  for (int l = 0; l < level; ++l) {
    const Page* p = c->pg[l];
    if (c->ix[l] != int(get16(p->data() + hdrOf(p->pgno) + kPhCellCount))) return false;
  }
  return true;
}

// Copies the cells of a page (from a copy of its bytes) into a list.
// The page is checked, so every cell lies inside it; the common table cells (a row held
// whole in the cell, an interior rowid divider) are measured without a full parse.
void gatherCells(Tree& t, const Node& n, const uint8_t* copy, CellList& out) {
  out.reserve(out.size() + size_t(n.nCell) + 1);
  const uint32_t maxLocal = uint32_t(t.lim().maxLocalTable);
  for (int k = 0; k < n.nCell; ++k) {
    int off = n.cellOff(k);
    const uint8_t* q = copy + off;
    uint64_t v;
    if (n.type == kPageTableLeaf && q[0] < 0x80 && q[0] <= maxLocal) {
      out.emplace_back(q, int(readVarint(q + 1, &v) - q) + q[0]);
    } else if (n.type == kPageTableInterior) {
      out.emplace_back(q, int(readVarint(q + 4, &v) - q));
    } else {
      CellInfo ci;
      parseCell(q, t.lim().usable - off, n.type, t.lim(), &ci);
      out.emplace_back(q, ci.size);
    }
  }
}

// Chooses where a list of cells splits in two so that both halves fit in cap bytes and are
// as even as possible. Leaves: [0,k) and [k,len). Interior (promote): [0,k), k goes up,
// (k,len). Returns -1 when no split fits (cannot happen with bounded cell sizes).
int chooseSplit(const CellList& cells, int cap, bool promote) {
  int len = int(cells.size());
  std::vector<int> pre(size_t(len) + 1, 0);
  for (int k = 0; k < len; ++k) pre[size_t(k) + 1] = pre[size_t(k)] + cells[size_t(k)].second + 2;
  int total = pre[size_t(len)];
  int best = -1, bestDiff = 1 << 30;
  int lo = 1, hi = promote ? len - 2 : len - 1;
  for (int k = lo; k <= hi; ++k) {
    int left = pre[size_t(k)];
    int right = promote ? total - pre[size_t(k) + 1] : total - left;
    if (left > cap || right > cap) continue;
    int diff = left > right ? left - right : right - left;
    if (diff < bestDiff) {
      bestDiff = diff;
      best = k;
    }
  }
  return best;
}

bool fits(const CellList& cells, size_t from, size_t to, int cap) {
  int s = 0;
  for (size_t i = from; i < to; ++i) s += cells[i].second + 2;
  return s <= cap;
}

Status insertAt(CursorCore* c, Tree& t, int level, int i, const uint8_t* cell, int size,
                bool* split);

// A divider for the boundary after leaf cell `last`: the rowid (tables) or a copy of the
// key (indexes), pointing at child.
Status makeLeafDivider(Tree& t, uint8_t leafType, const uint8_t* cellBytes, int avail,
                       uint32_t child, std::vector<uint8_t>& out) {
  CellInfo ci;
  if (!parseCell(cellBytes, avail, leafType, t.lim(), &ci)) return corrupt(child, "malformed cell");
  if (leafType == kPageTableLeaf) {
    return t.buildCell(kPageTableInterior, child, ci.rowid, nullptr, 0, out);
  }
  std::vector<uint8_t> buf;
  const uint8_t* pl;
  OSTREL_TRY(t.fullPayload(ci, buf, &pl));
  std::vector<uint8_t> key(pl, pl + ci.nPayload);
  return t.buildCell(kPageIndexInterior, child, 0, key.data(), uint32_t(key.size()), out);
}

// Splits the page at `level` while inserting the cell at index i.
Status splitPage(CursorCore* c, Tree& t, int level, int i, const uint8_t* cellIn, int sizeIn) {
  Pager* pager = t.pager();
  const int usable = t.lim().usable;
  std::vector<uint8_t> newCell(cellIn, cellIn + sizeIn);
  if (level == 0) {
    // The root keeps its page number: its content moves to a new child, and the root
    // becomes an interior page with that one child.
    if (c->depth + 1 >= kMaxDepth) return corrupt(c->root, "tree too deep");
    Page* root = c->pg[0];
    OSTREL_TRY(pager->makeWritable(root));
    Page* child;
    OSTREL_TRY(t.allocatePage(&child));
    Node rn(root);
    std::vector<uint8_t> copy(root->data(), root->data() + usable);
    CellList cells;
    gatherCells(t, rn, copy.data(), cells);
    t.rebuild(child, rn.type, cells, 0, cells.size(), rn.leaf ? 0 : rn.rightChild());
    uint8_t itype = rn.table ? kPageTableInterior : kPageIndexInterior;
    t.initPage(root, itype);
    put32(root->data() + hdrOf(root->pgno) + kPhRightChild, child->pgno);
    for (int l = c->depth; l >= 1; --l) {
      c->pg[l + 1] = c->pg[l];
      c->ix[l + 1] = c->ix[l];
    }
    c->pg[1] = child;
    c->ix[1] = c->ix[0];
    c->ix[0] = 0;
    ++c->depth;
    level = 1;
  }
  Page* p = c->pg[level];
  OSTREL_TRY(pager->makeWritable(p));
  Node n(p);
  const uint8_t type = n.type;
  const bool leaf = n.leaf;
  if (leaf && i == n.nCell && n.nCell > 0 && onRightEdge(c, level)) {
    // Appending past the last key of the rightmost leaf (bulk loads in key order): the
    // full page stays as it is and the new cell starts a new rightmost leaf.
    Page* r;
    OSTREL_TRY(t.allocatePage(&r));
    t.initPage(r, type);
    t.insertCell(r, 0, newCell.data(), int(newCell.size()));
    uint32_t rpg = r->pgno;
    pager->unref(r);
    std::vector<uint8_t> div;
    int lastOff = n.cellOff(n.nCell - 1);
    OSTREL_TRY(makeLeafDivider(t, type, n.d + lastOff, usable - lastOff, p->pgno, div));
    Page* par = c->pg[level - 1];
    OSTREL_TRY(pager->makeWritable(par));
    Node pn(par);
    int pi = c->ix[level - 1];
    if (pi == pn.nCell)
      put32(pn.d + pn.hdr + kPhRightChild, rpg);
    else
      put32(pn.cell(pi), rpg);
    bool split2 = false;
    return insertAt(c, t, level - 1, pi, div.data(), int(div.size()), &split2);
  }
  const uint32_t oldRight = leaf ? 0 : n.rightChild();
  std::vector<uint8_t> copy(p->data(), p->data() + usable);
  CellList cells;
  gatherCells(t, n, copy.data(), cells);
  cells.insert(cells.begin() + i, {newCell.data(), int(newCell.size())});
  const int cap = usable - hdrSizeOf(type);
  const int len = int(cells.size());
  int k = -1;
  // Appending at the right edge (bulk loads in key order): leave the old page full and
  // start a new one, instead of splitting 50/50.
  if (i == n.nCell && onRightEdge(c, level)) {
    if (leaf) {
      if (fits(cells, 0, size_t(len - 1), cap)) k = len - 1;
    } else if (len >= 3 && fits(cells, 0, size_t(len - 2), cap)) {
      k = len - 2;
    }
  }
  if (k < 0) k = chooseSplit(cells, cap, !leaf);
  if (k < 0) return corrupt(p->pgno, "cannot split page");
  Page* r;
  OSTREL_TRY(t.allocatePage(&r));
  std::vector<uint8_t> div;
  Status st;
  if (leaf) {
    t.rebuild(p, type, cells, 0, size_t(k), 0);
    t.rebuild(r, type, cells, size_t(k), cells.size(), 0);
    st = makeLeafDivider(t, type, cells[size_t(k) - 1].first, cells[size_t(k) - 1].second, p->pgno,
                         div);
  } else {
    uint32_t leftRight = get32(cells[size_t(k)].first);
    div.assign(cells[size_t(k)].first, cells[size_t(k)].first + cells[size_t(k)].second);
    put32(div.data(), p->pgno);
    t.rebuild(p, type, cells, 0, size_t(k), leftRight);
    t.rebuild(r, type, cells, size_t(k) + 1, cells.size(), oldRight);
  }
  uint32_t rpg = r->pgno;
  pager->unref(r);
  OSTREL_TRY(st);
  Page* par = c->pg[level - 1];
  OSTREL_TRY(pager->makeWritable(par));
  Node pn(par);
  int pi = c->ix[level - 1];
  if (pi == pn.nCell)
    put32(pn.d + pn.hdr + kPhRightChild, rpg);
  else
    put32(pn.cell(pi), rpg);
  bool split2 = false;
  return insertAt(c, t, level - 1, pi, div.data(), int(div.size()), &split2);
}

Status insertAt(CursorCore* c, Tree& t, int level, int i, const uint8_t* cell, int size,
                bool* split) {
  Page* p = c->pg[level];
  OSTREL_TRY(stillTreePage(p));
  OSTREL_TRY(t.pager()->makeWritable(p));
  Node n(p);
  if (freeSpace(n) >= size + 2) {
    t.insertCell(p, i, cell, size);
    return Status::ok();
  }
  *split = true;
  return splitPage(c, t, level, i, cell, size);
}

int contentBytes(const Node& n, int usable) {
  return (usable - n.contentStart() - n.frag()) + 2 * n.nCell;
}

// An interior root with no dividers and one child takes over that child's content.
Status collapseRoot(CursorCore* c, Tree& t) {
  Pager* pager = t.pager();
  const int usable = t.lim().usable;
  for (;;) {
    Page* root = c->pg[0];
    Node rn(root);
    if (rn.leaf || rn.nCell > 0) return Status::ok();
    Page* ch;
    OSTREL_TRY(t.getChecked(rn.rightChild(), rn.table, &ch));
    Node cn(ch);
    int cap = usable - rn.hdr - hdrSizeOf(cn.type);
    if (contentBytes(cn, usable) > cap) {
      pager->unref(ch);
      return Status::ok();
    }
    Status st = pager->makeWritable(root);
    if (st.isOk()) {
      std::vector<uint8_t> copy(ch->data(), ch->data() + usable);
      CellList cells;
      gatherCells(t, cn, copy.data(), cells);
      t.rebuild(root, cn.type, cells, 0, cells.size(), cn.leaf ? 0 : cn.rightChild());
    }
    uint32_t chpg = ch->pgno;
    pager->unref(ch);
    OSTREL_TRY(st);
    OSTREL_TRY(t.freePage(chpg));
  }
}

// After a delete at `level`: a page under a third full merges with a sibling, or takes
// cells from it.
Status balanceAfterDelete(CursorCore* c, Tree& t, int level) {
  Pager* pager = t.pager();
  const int usable = t.lim().usable;
  for (;;) {
    if (level == 0) return collapseRoot(c, t);
    Page* p = c->pg[level];
    Node n(p);
    if (n.nCell > 0 && contentBytes(n, usable) >= (usable - n.hdr) / 3) return Status::ok();
    Page* par = c->pg[level - 1];
    Node pn(par);
    int pi = c->ix[level - 1];
    if (pn.nCell == 0) {
      --level;
      continue;
    }
    int k;
    Page *L, *R, *sib;
    if (pi < pn.nCell) {
      k = pi;
      L = p;
      OSTREL_TRY(t.getChecked(pn.child(pi + 1), n.table, &sib));
      R = sib;
    } else {
      k = pi - 1;
      R = p;
      OSTREL_TRY(t.getChecked(pn.child(pi - 1), n.table, &sib));
      L = sib;
    }
    struct Unpin {
      Pager* pg;
      Page* p;
      ~Unpin() { pg->unref(p); }
    } unpinSib{pager, sib};
    Node ln(L), rn(R);
    if (ln.type != rn.type) return corrupt(sib->pgno, "sibling pages of different kinds");
    if (sib->pgno == p->pgno) return corrupt(sib->pgno, "page is its own sibling");
    OSTREL_TRY(pager->makeWritable(L));
    OSTREL_TRY(pager->makeWritable(R));
    OSTREL_TRY(pager->makeWritable(par));
    const uint8_t type = ln.type;
    const bool leaf = ln.leaf;
    std::vector<uint8_t> lcopy(L->data(), L->data() + usable), rcopy(R->data(), R->data() + usable);
    CellInfo dci;
    t.cellInfo(pn, k, &dci);
    std::vector<uint8_t> dcell(pn.cell(k), pn.cell(k) + dci.size);
    CellList cells;
    gatherCells(t, ln, lcopy.data(), cells);
    if (!leaf) {
      put32(dcell.data(), ln.rightChild());
      cells.emplace_back(dcell.data(), int(dcell.size()));
    }
    gatherCells(t, rn, rcopy.data(), cells);
    const uint32_t rRight = leaf ? 0 : rn.rightChild();
    const int cap = usable - hdrSizeOf(type);
    if (fits(cells, 0, cells.size(), cap)) {
      t.rebuild(R, type, cells, 0, cells.size(), rRight);
      if (leaf && !ln.table) OSTREL_TRY(t.freeOverflow(dci));
      t.dropCell(par, k);
      OSTREL_TRY(t.freePage(L->pgno));
      --level;
      continue;
    }
    int m = chooseSplit(cells, cap, !leaf);
    if (m < 0) return Status::ok();  // leave the pages as they are: still a valid tree
    std::vector<uint8_t> div;
    if (leaf) {
      t.rebuild(L, type, cells, 0, size_t(m), 0);
      t.rebuild(R, type, cells, size_t(m), cells.size(), 0);
      // The old divider was a copy (index trees); the new one is made from L's last key.
      if (!ln.table) OSTREL_TRY(t.freeOverflow(dci));
      int lastOff = Node(L).cellOff(m - 1);
      OSTREL_TRY(makeLeafDivider(t, type, L->data() + lastOff, usable - lastOff, L->pgno, div));
    } else {
      uint32_t leftRight = get32(cells[size_t(m)].first);
      div.assign(cells[size_t(m)].first, cells[size_t(m)].first + cells[size_t(m)].second);
      put32(div.data(), L->pgno);
      t.rebuild(L, type, cells, 0, size_t(m), leftRight);
      t.rebuild(R, type, cells, size_t(m) + 1, cells.size(), rRight);
    }
    t.dropCell(par, k);
    bool split = false;
    return insertAt(c, t, level - 1, k, div.data(), int(div.size()), &split);
  }
}

bool atLastEntry(CursorCore* c) {
  if (c->state != CursorCore::kValid || c->skip != 0) return false;
  Node leaf(c->pg[c->depth]);
  return c->ix[c->depth] == leaf.nCell - 1 && onRightEdge(c, c->depth);
}

int64_t leafRowid(const Node& n, int i) {
  const uint8_t* q = n.cell(i);
  while (*q & 0x80) ++q;
  uint64_t v;
  readVarint(q + 1, &v);
  return int64_t(v);
}

[[gnu::noinline]] Status notWritable(CursorCore* c) {
  OSTREL_TRY(usable(c));
  if (!c->write) return misuse("cursor is read-only");
  if (!c->pager->inWrite()) return misuse("not in a write transaction");
  if (c->state == CursorCore::kFault) return c->fault;
  return corrupt(c->root, "no such tree");
}

// Checks that the cursor may write now. Every write makes parsed entries stale.
// An append (appendHint) by a cursor without a position of its own starts from the edge
// its tree kept, if any; any other write lets that edge go.
inline Status writable(CursorCore* c, bool append) {
  if (!c->sh || !c->write || !c->pager->inWrite() || c->state == CursorCore::kFault ||
      c->pager->dbSize() < c->root) [[unlikely]]
    return notWritable(c);
  ++c->sh->gen;
  if (c->sh->nEdges == 0) return Status::ok();
  if (append) {
    takeEdge(c);
  } else if (BtShared::EdgePath* e = findEdge(c->sh, c->root)) {
    dropEdge(c->sh, *e);
  }
  return Status::ok();
}

// Shared tail of insert and insertKey: the cursor's leaf and ix are the insertion point.
Status insertCellHere(CursorCore* c, Tree& t, uint8_t leafType, int64_t rowid, const uint8_t* data,
                      uint32_t size, bool replace, const Target& tg, bool lastWrite = false) {
  std::vector<uint8_t>& cell = c->sh->cellBuf;
  Page* leaf = c->pg[c->depth];
  int i = c->ix[c->depth];
  if (leafType == kPageTableLeaf && !replace && size <= uint32_t(t.lim().maxLocalTable)) {
    // The common row, held whole in the cell, is written straight into the gap between
    // the cell pointers and the cells when it fits there (no copy through a buffer). The
    // record must not lie in this page: the gap may be where it is.
    Node n(leaf);
    const uint64_t urowid = uint64_t(rowid);
    const int cellSize = varintSize(size) + varintSize(urowid) + int(size);
    const int ptrEnd = n.ptrs + 2 * n.nCell;
    const int cs = n.contentStart() - cellSize;
    const uintptr_t at = reinterpret_cast<uintptr_t>(data), pg = reinterpret_cast<uintptr_t>(n.d);
    const bool inPage = at >= pg && at - pg < uintptr_t(c->pager->pageSize());
    if (cs >= ptrEnd + 2 && !inPage) {
      // Only the cell count and content start, the pointers from i on and the cell's
      // place in the gap change: a statement savepoint keeps just those bytes, or none
      // for the last write of a statement (nothing can fail between here and its end).
      static_assert(kPhContentStart == kPhCellCount + 2);
      const PageRange changed[3] = {
          {uint32_t(n.hdr + kPhCellCount), 4},
          {uint32_t(n.ptrs + 2 * i), uint32_t(ptrEnd + 2 - (n.ptrs + 2 * i))},
          {uint32_t(cs), uint32_t(cellSize)}};
      OSTREL_TRY(c->pager->makeWritablePart(leaf, changed, lastWrite ? 0 : 3));
      uint8_t* q = n.d + cs;
      q = writeVarint(q, size);
      q = writeVarint(q, urowid);
      if (size) std::memcpy(q, data, size);
      uint8_t* ptr = n.d + n.ptrs + 2 * i;
      std::memmove(ptr + 2, ptr, size_t(2 * (n.nCell - i)));
      put16(ptr, uint32_t(cs));
      put16(n.d + n.hdr + kPhCellCount, uint32_t(n.nCell + 1));
      put16(n.d + n.hdr + kPhContentStart, uint32_t(cs));
      c->state = CursorCore::kValid;
      c->skip = 0;
      return Status::ok();
    }
  }
  OSTREL_TRY(c->pager->makeWritable(leaf));
  if (replace) {
    CellInfo old;
    t.cellInfo(Node(leaf), i, &old);
    OSTREL_TRY(t.freeOverflow(old));
    OSTREL_TRY(stillTreePage(leaf));
    t.dropCell(leaf, i);
  }
  int cellSize = 0;
  OSTREL_TRY(t.buildCell(leafType, 0, rowid, data, size, cell, &cellSize));
  bool split = false;
  OSTREL_TRY(insertAt(c, t, c->depth, i, cell.data(), cellSize, &split));
  if (split) {
    bool found;
    OSTREL_TRY(descendTo(c, t, tg, false, &found));
  }
  c->state = CursorCore::kValid;
  c->skip = 0;
  return Status::ok();
}

}  // namespace

Status BtCursor::insert(int64_t rowid, const uint8_t* data, uint32_t size, bool appendHint,
                        bool lastWrite) {
  CursorCore* c = impl_.get();
  OSTREL_TRY(writable(c, appendHint));
  if (c->index) return Status(OSTREL_RC_MISUSE, "rowid insert into an index");
  OSTREL_TRY(saveOthers(c));
  if (c->state == CursorCore::kSaved) {
    releaseStack(c);
    c->state = CursorCore::kInvalid;
  }
  Tree t(c->sh);
  Target tg;
  tg.rowid = rowid;
  bool positioned = false, replace = false;
  if (appendHint) {
    if (!atLastEntry(c)) {
      bool eof;
      OSTREL_TRY(edge(c, true, &eof));
    }
    if (atLastEntry(c)) {
      Node leaf(c->pg[c->depth]);
      if (leafRowid(leaf, c->ix[c->depth]) < rowid) {
        c->ix[c->depth] = leaf.nCell;
        positioned = true;
      }
    }
  }
  if (!positioned) {
    Status st = descendTo(c, t, tg, false, &replace, true);
    if (!st.isOk()) return setFault(c, std::move(st));
  }
  c->state = CursorCore::kValid;
  Status st = insertCellHere(c, t, kPageTableLeaf, rowid, data, size, replace, tg, lastWrite);
  if (!st.isOk()) return setFault(c, std::move(st));
  return Status::ok();
}

namespace {
// The order of two index keys when their leading columns alone settle it: both small
// integers, both blobs, or both text under BINARY, with the common one-byte header
// fields. Returns false when the columns are equal or the case is another (the full
// comparison decides then).
inline bool leadingColumnOrder(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb,
                               const KeyInfo& ki, int* out) {
  if (na < 2 || nb < 2 || a[0] >= 0x80 || b[0] >= 0x80 || a[1] >= 0x80 || b[1] >= 0x80 ||
      a[0] < 2 || b[0] < 2 || a[0] > na || b[0] > nb)
    return false;
  const uint32_t ta = a[1], tb = b[1];
  const uint8_t* pa = a + a[0];
  const uint8_t* pb = b + b[0];
  const uint32_t availA = na - a[0], availB = nb - b[0];
  int c = 0;
  if (ta >= 12 && tb >= 12 && (ta & 1) == (tb & 1)) {
    if (ta & 1) {
      const Collation* coll = ki.coll.empty() ? nullptr : ki.coll[0];
      if (coll && coll != collationBinary()) return false;
    }
    const uint32_t la = (ta - 12) / 2, lb = (tb - 12) / 2;
    if (la > availA || lb > availB) return false;
    const uint32_t m = la < lb ? la : lb;
    c = m ? std::memcmp(pa, pb, m) : 0;
    if (c == 0) c = la < lb ? -1 : (la > lb ? 1 : 0);
  } else if (ta >= 1 && ta <= 6 && tb >= 1 && tb <= 6) {
    static const uint8_t kLen[] = {0, 1, 2, 3, 4, 6, 8};
    const int la = kLen[ta], lb = kLen[tb];
    if (uint32_t(la) > availA || uint32_t(lb) > availB) return false;
    auto value = [](const uint8_t* p, int len) {
      uint64_t u = 0;
      for (int k = 0; k < len; ++k) u = (u << 8) | p[k];
      if (len < 8 && (u >> (len * 8 - 1))) u |= ~uint64_t(0) << (len * 8);
      return int64_t(u);
    };
    const int64_t va = value(pa, la), vb = value(pb, lb);
    c = va < vb ? -1 : (va > vb ? 1 : 0);
  } else {
    return false;
  }
  if (c == 0) return false;
  *out = (!ki.desc.empty() && ki.desc[0]) ? -c : c;
  return true;
}
}  // namespace

Status BtCursor::insertKey(const uint8_t* key, uint32_t size, bool appendHint) {
  CursorCore* c = impl_.get();
  OSTREL_TRY(writable(c, appendHint));
  if (!c->index) return Status(OSTREL_RC_MISUSE, "key insert into a table");
  OSTREL_TRY(saveOthers(c));
  if (c->state == CursorCore::kSaved) {
    releaseStack(c);
    c->state = CursorCore::kInvalid;
  }
  Tree t(c->sh);
  Target tg;
  tg.rec = key;
  tg.nRec = size;
  bool positioned = false, replace = false;
  if (appendHint) {
    bool atEnd = atLastEntry(c);
    if (!atEnd) {
      bool eof;
      OSTREL_TRY(edge(c, true, &eof));
      atEnd = atLastEntry(c);
    }
    if (atEnd) {
      int r;
      const Node ln(c->pg[c->depth]);
      const int li = c->ix[c->depth];
      uint64_t np;
      const uint8_t* pl = readVarint(ln.cell(li), &np);
      if (np <= uint64_t(t.lim().maxLocalIndex)) {
        // The last key lies whole in its cell (a checked page: inside the page).
        if (!leadingColumnOrder(pl, uint32_t(np), key, size, *c->ki, &r)) {
          bool bad = false;
          r = compareRecords(pl, uint32_t(np), key, size, *c->ki, &bad);
          if (bad) {
            return setFault(c, corrupt(ln.p->pgno, "malformed key in cell " + std::to_string(li)));
          }
        }
      } else if (Status cs = compareCell(c, t, ln, li, tg, &r); !cs.isOk()) {
        return setFault(c, std::move(cs));
      }
      if (r < 0) {
        c->ix[c->depth] = ln.nCell;
        positioned = true;
      }
    }
  }
  if (positioned && size <= uint32_t(t.lim().maxLocalIndex)) {
    // An append of a key held whole in its cell (index builds in key order): when the
    // rightmost leaf has room for it in the gap between its cell pointers and its cells,
    // the cell is written there directly, with no cell buffer and no page-level insert.
    // A full leaf takes the general path below, which starts the next leaf as before. The
    // key must not lie in this page: the gap may be where it is.
    Page* leaf = c->pg[c->depth];
    if (Status ws = c->pager->makeWritable(leaf); !ws.isOk()) return setFault(c, std::move(ws));
    Node n(leaf);
    const int cellSize = varintSize(size) + int(size);
    const int ptrEnd = n.ptrs + 2 * n.nCell;
    const int cs = n.contentStart() - cellSize;
    const uintptr_t at = reinterpret_cast<uintptr_t>(key), pg = reinterpret_cast<uintptr_t>(n.d);
    const bool inPage = at >= pg && at - pg < uintptr_t(c->pager->pageSize());
    if (cs >= ptrEnd + 2 && !inPage) {
      uint8_t* q = writeVarint(n.d + cs, size);
      std::memcpy(q, key, size);
      put16(n.d + ptrEnd, uint32_t(cs));
      put16(n.d + n.hdr + kPhCellCount, uint32_t(n.nCell + 1));
      put16(n.d + n.hdr + kPhContentStart, uint32_t(cs));
      c->state = CursorCore::kValid;
      c->skip = 0;
      return Status::ok();
    }
  }
  if (!positioned) {
    Status st = descendTo(c, t, tg, false, &replace, true);
    if (!st.isOk()) return setFault(c, st);
  }
  c->state = CursorCore::kValid;
  // The caller's key bytes must survive the cell build (they may live in c->buf).
  std::vector<uint8_t> own;
  if (key >= c->buf.data() && key < c->buf.data() + c->buf.size()) {
    own.assign(key, key + size);
    key = own.data();
    tg.rec = key;
  }
  Status st = insertCellHere(c, t, kPageIndexLeaf, 0, key, size, replace, tg);
  if (!st.isOk()) return setFault(c, st);
  return Status::ok();
}

Status BtCursor::deleteCurrent() {
  CursorCore* c = impl_.get();
  OSTREL_TRY(writable(c, false));
  if (c->state == CursorCore::kSaved) OSTREL_TRY(restoreCursor(c));
  if (c->state != CursorCore::kValid || c->skip != 0) {
    return Status(OSTREL_RC_MISUSE, "cursor not on an entry");
  }
  OSTREL_TRY(saveOthers(c));
  Tree t(c->sh);
  Page* leaf = c->pg[c->depth];
  int i = c->ix[c->depth];
  CellInfo ci;
  t.cellInfo(Node(leaf), i, &ci);
  Status st;
  if (c->index) {
    const uint8_t* pl;
    st = t.fullPayload(ci, c->buf, &pl);
    if (!st.isOk()) return setFault(c, st);
    c->savedKey.assign(pl, pl + ci.nPayload);
  } else {
    c->savedRowid = ci.rowid;
  }
  st = c->pager->makeWritable(leaf);
  if (st.isOk()) st = t.freeOverflow(ci);
  if (st.isOk()) st = stillTreePage(leaf);
  if (st.isOk()) {
    t.dropCell(leaf, i);
    st = balanceAfterDelete(c, t, c->depth);
  }
  if (!st.isOk()) return setFault(c, st);
  releaseStack(c);
  c->state = CursorCore::kSaved;
  c->skip = 0;
  return Status::ok();
}

// ---------------------------------------------------------------------------------------
// Integrity check.
namespace {

struct Checker {
  Tree& t;
  uint32_t nPages;
  int maxErrors;
  std::vector<std::string>* errors;
  std::vector<uint8_t> used;  // 0 unused, 1 tree/overflow/trunk, 2 free leaf
  bool full() const { return int(errors->size()) >= maxErrors; }
  void err(const std::string& m) {
    if (!full()) errors->push_back(m);
  }
  void errSt(const Status& st) { err(st.message()); }
  bool mark(uint32_t pg, uint8_t how, const char* what) {
    if (pg < 1 || pg > nPages) {
      err("page " + std::to_string(pg) + ": " + what + " page number out of range");
      return false;
    }
    if (used[pg]) {
      err("page " + std::to_string(pg) + ": used twice (" + what + ")");
      return false;
    }
    used[pg] = how;
    return true;
  }

  void checkOverflow(const CellInfo& ci, uint32_t owner) {
    uint32_t per = uint32_t(t.lim().usable - 4);
    uint32_t n = (ci.nPayload - ci.nLocal + per - 1) / per;
    uint32_t pg = ci.ovfl;
    for (uint32_t k = 0; k < n && !full(); ++k) {
      if (!mark(pg, 1, "overflow")) {
        err("page " + std::to_string(owner) + ": broken overflow chain");
        return;
      }
      Page* p;
      Status st = t.pager()->get(pg, &p);
      if (!st.isOk()) {
        errSt(st);
        return;
      }
      uint32_t next = get32(p->data());
      t.pager()->unref(p);
      if (k + 1 == n && next != 0) err("page " + std::to_string(pg) + ": overflow chain too long");
      pg = next;
    }
  }

  // Walks a tree; table keys must lie in (lo, hi] where given.
  void walk(uint32_t pg, bool table, int depth, bool hasLo, int64_t lo, bool hasHi, int64_t hi,
            int* leafDepth) {
    if (full()) return;
    if (depth >= kMaxDepth) {
      err("page " + std::to_string(pg) + ": tree too deep");
      return;
    }
    if (!mark(pg, 1, "tree")) return;
    Page* p;
    Status st = t.getChecked(pg, table, &p);
    if (!st.isOk()) {
      errSt(st);
      return;
    }
    Node n(p);
    if (n.leaf) {
      if (*leafDepth < 0)
        *leafDepth = depth;
      else if (*leafDepth != depth)
        err("page " + std::to_string(pg) + ": leaves at different depths");
    }
    std::vector<CellInfo> cells(size_t(n.nCell));
    for (int i = 0; i < n.nCell; ++i) t.cellInfo(n, i, &cells[size_t(i)]);
    uint32_t right = n.leaf ? 0 : n.rightChild();
    bool leaf = n.leaf;
    t.pager()->unref(p);
    int64_t prev = lo;
    bool hasPrev = hasLo;
    for (int i = 0; i < int(cells.size()) && !full(); ++i) {
      const CellInfo& ci = cells[size_t(i)];
      if (table) {
        if ((hasPrev && ci.rowid <= prev) || (hasHi && ci.rowid > hi)) {
          err("page " + std::to_string(pg) + ": keys out of order at cell " + std::to_string(i));
        }
      }
      if (ci.ovfl) checkOverflow(ci, pg);
      if (!leaf) walk(ci.child, table, depth + 1, hasPrev, prev, true, ci.rowid, leafDepth);
      if (table) {
        prev = ci.rowid;
        hasPrev = true;
      }
    }
    if (!leaf && !full()) walk(right, table, depth + 1, hasPrev, prev, hasHi, hi, leafDepth);
  }

  void freeList(uint32_t head, uint32_t count) {
    uint32_t found = 0;
    uint32_t trunk = head;
    uint32_t maxLeaves = uint32_t((t.lim().usable - kTrunkLeaves) / 4);
    while (trunk && !full()) {
      if (!mark(trunk, 1, "free-list trunk")) return;
      Page* p;
      Status st = t.pager()->get(trunk, &p);
      if (!st.isOk()) {
        errSt(st);
        return;
      }
      uint32_t next = get32(p->data() + kTrunkNext);
      uint32_t n = get32(p->data() + kTrunkCount);
      if (n > maxLeaves) {
        err("page " + std::to_string(trunk) + ": free-list trunk count out of range");
        n = 0;
      }
      std::vector<uint32_t> leaves(n);
      for (uint32_t k = 0; k < n; ++k) leaves[k] = get32(p->data() + kTrunkLeaves + 4 * k);
      t.pager()->unref(p);
      found += 1 + n;
      for (uint32_t lf : leaves) mark(lf, 2, "free-list leaf");
      trunk = next;
    }
    if (found != count && !full()) {
      err("free list holds " + std::to_string(found) + " pages, header says " +
          std::to_string(count));
    }
  }
};

}  // namespace

Status Btree::integrityCheck(const std::vector<uint32_t>& roots, int maxErrors,
                             std::vector<std::string>* errors) {
  bool started = !pager_->inRead();
  if (started) OSTREL_TRY(pager_->beginRead());
  Tree t(impl_.get());
  Checker ck{t, pager_->dbSize(), maxErrors, errors, {}};
  ck.used.assign(size_t(ck.nPages) + 1, 0);
  if (ck.nPages > 0) {
    uint32_t lp = pager_->lockPage();
    if (lp <= ck.nPages) ck.used[lp] = 1;
    Page* p1;
    Status st = pager_->get(1, &p1);
    if (!st.isOk()) {
      ck.errSt(st);
    } else {
      uint32_t head = get32(p1->data() + kHdrFreeHead);
      uint32_t count = get32(p1->data() + kHdrFreeCount);
      pager_->unref(p1);
      ck.freeList(head, count);
      std::vector<uint32_t> all{kSchemaRoot};
      for (uint32_t r : roots)
        if (std::find(all.begin(), all.end(), r) == all.end()) all.push_back(r);
      for (uint32_t r : all) {
        if (ck.full()) break;
        if (r < 1 || r > ck.nPages) {
          ck.err("tree root " + std::to_string(r) + " out of range");
          continue;
        }
        bool table = true;
        Status ks = rootKind(t, r, &table);
        if (!ks.isOk()) {
          ck.errSt(ks);
          ck.used[r] = 1;
          continue;
        }
        int leafDepth = -1;
        ck.walk(r, table, 0, false, 0, false, 0, &leafDepth);
      }
      for (uint32_t pg = 1; pg <= ck.nPages && !ck.full(); ++pg) {
        if (!ck.used[pg])
          ck.err("page " + std::to_string(pg) + ": not used by any tree or the free list");
      }
    }
  }
  if (started) pager_->endRead();
  return Status::ok();
}

}  // namespace ostrel
