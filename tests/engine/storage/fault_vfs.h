// A fault-injecting file-system layer for tests, registered as "fault" and wrapping
// "unix" (its files name themselves "fault/unix").
//
// It counts every read, write, sync, truncate and lock, can fail the Nth of a kind (once,
// or from then on), and can simulate power loss: it remembers what each file held at its
// last sync, and crash() turns every file back into that image plus a random part of the
// writes made since (torn at 512-byte sectors). After crash() starts, the layer is "dead":
// every operation fails without touching the disk, so the abandoned connection can be
// destroyed without writing anything. Syncs are recorded, not passed to the disk.
//
// Threads: tests drive it from one thread.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel3.h"

namespace ostrel::testing {

enum class FaultKind { kRead = 0, kWrite, kSync, kTruncate, kLock, kCount };

struct FaultVfs {
  // Registers the layer (once) and returns it.
  static ostrel3_vfs* install();
  // Clears counters, armed faults, the dead flag and the power-loss records.
  static void reset();
  // Fails the nth operation of the kind from now on (1 = the next one); persistent: every
  // later one too. With kWrite and diskFull, the failure is OSTREL_RC_FULL.
  static void failAt(FaultKind k, int64_t nth, bool persistent = false, bool diskFull = false);
  static int64_t count(FaultKind k);
  static bool fired();  // an armed fault went off
  // Rewrites the tracked files as a power loss would leave them (synced bytes kept, later
  // writes kept, lost or torn at random, seeded) and makes every later operation fail.
  static void crash(uint64_t seed);
  // Power goes off just before the nth operation of the kind: crash(seed) runs then, and
  // the operation and everything after it fail. Needs trackPowerLoss(true).
  static void crashAt(FaultKind k, int64_t nth, uint64_t seed);
  // Track files for power loss from now on (off by default: tracking reads whole files).
  static void trackPowerLoss(bool on);
};

}  // namespace ostrel::testing
