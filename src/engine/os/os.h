// os.h: the file-system layers inside the engine: the registry of layers, the "unix" layer
// (POSIX files and byte-range locks) and the "memory" layer (files that live in the heap).
//
// The public face of a layer is ostrel3_vfs / ostrel3_file in ostrel3.h; this header adds
// what the engine itself needs from the os layer: the two built-in layers, the offset of the
// lock bytes (which test control moves) and a few file controls of our own.
//
// Locking (unix): a connection's lock level on a database file is one of NONE, SHARED,
// RESERVED, PENDING, EXCLUSIVE. They are POSIX byte-range locks on a range that begins at
// the lock-byte offset (default 0x40000000): the pending byte, the reserved byte after it,
// then kSharedRangeSize bytes of the shared range. POSIX locks belong to the process, so the
// layer keeps one lock table per file (device and inode) for the whole process: two
// connections of one process see each other's locks, and closing one descriptor releases
// no lock that another connection of the process still holds (the descriptor is kept open
// until the last lock on the file is gone).
//
// Threads: the registry, the lock table and the lock-byte offset are safe to use from any
// thread. One ostrel3_file is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel3.h"

namespace ostrel {

// Default offset of the lock bytes: 1 GiB. The page that contains it is never used by the
// file format, so no page's bytes ever carry a lock.
constexpr uint32_t kDefaultPendingByte = 0x40000000u;
constexpr int kSharedRangeSize = 510;

// The current lock-byte offset.
uint32_t pendingByte();
// Moves the lock bytes to offset and returns the old offset. Affects locks taken from then
// on; callers move it only while no file is locked (the test-control hook).
uint32_t setPendingByte(uint32_t offset);

// The built-in layers; both are registered on first use of the registry, "unix" as the
// default. The pointers stay valid for the life of the process.
ostrel3_vfs* unixVfs();
ostrel3_vfs* memoryVfs();

// Asks the kernel to back [addr, addr+len) with huge pages where it grants them (a hint:
// nothing happens where it does not). addr and len are multiples of 2 MiB.
void osAdviseHugePages(void* addr, size_t len);

// File controls of our own (beside OSTREL_FCNTL_VFSNAME), answered by both built-in layers
// and passed through by wrappers:
//   kFcntlLockState (int*): receives the file's lock level (OSTREL_LOCK_*).
//   kFcntlMmapSize (int64_t*): read up to that many bytes of the file through a read-only
//     map from now on (0: no map; clamped to kMaxMmapSize). Layers without maps ignore it.
//   kFcntlMmapRefresh (unused): the file's size may have changed (the caller holds a lock
//     that keeps writers out): learn it and extend or cut the mapped part to match.
//     Reads never touch the map past the size learned last or a truncation of our own.
constexpr int kFcntlLockState = 1001;
constexpr int kFcntlMmapSize = 1002;
constexpr int kFcntlMmapRefresh = 1003;
constexpr int64_t kMaxMmapSize = int64_t(1) << 40;

}  // namespace ostrel
