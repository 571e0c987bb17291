// random.h: the engine's pseudo-random generator, behind random(), randomblob(),
// ostrel3_randomness and the test controls PRNG_SAVE, PRNG_RESTORE and PRNG_RESET.
//
// One process-wide generator, guarded by a mutex (any thread may draw from it). On first
// use it seeds itself from the default file-system layer's xRandomness when a layer is
// registered, else from the clock and the process id. Not for cryptography.
//
// Reset puts the generator into a fixed state: after every reset the same sequence follows,
// which makes runs that use random() reproducible. Save copies the state aside; restore
// puts the saved copy back (a restore with nothing saved resets).
#pragma once

#include <cstdint>

namespace ostrel {

// n random bytes into p (n <= 0: nothing).
void randomBytes(void* p, int n);
// A random 64-bit integer over the whole range.
int64_t randomInt64();

void prngSave();
void prngRestore();
void prngReset();

}  // namespace ostrel
