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

// File controls of our own (beside OSTREL_FCNTL_VFSNAME), answered by both built-in layers
// and passed through by wrappers:
//   kFcntlLockState (int*): receives the file's lock level (OSTREL_LOCK_*).
constexpr int kFcntlLockState = 1001;

}  // namespace ostrel
