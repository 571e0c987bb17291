// random.cpp: the engine's pseudo-random generator (see random.h): xoshiro256** over a
// 256-bit state.
#include "util/random.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "ostrel3.h"

// The file-system layers live in the os layer; a build of the lower layers alone (the
// util tests) has none, and then the generator seeds from the clock.
#pragma weak ostrel3_vfs_find

namespace ostrel {

namespace {

struct State {
  uint64_t s[4];
};

std::mutex gMutex;
State gState;                        // guarded by gMutex
State gSaved;                        // guarded by gMutex
bool gSeeded = false;                // guarded by gMutex
bool gHaveSaved = false;             // guarded by gMutex
thread_local bool tSeeding = false;  // this thread is inside the layer's xRandomness

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void fillState(State& st, const uint8_t* seed, size_t n) {
  uint64_t x = 0x6a09e667f3bcc908ULL;
  for (size_t i = 0; i < n; ++i) x = (x ^ seed[i]) * 0x100000001b3ULL;
  for (auto& w : st.s) w = splitmix(x);
  if (!(st.s[0] | st.s[1] | st.s[2] | st.s[3])) st.s[0] = 1;  // never the all-zero state
}

inline uint64_t rotl(uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

uint64_t nextWord(State& st) {
  uint64_t* s = st.s;
  uint64_t result = rotl(s[1] * 5, 7) * 9;
  uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

// Gathers seed bytes outside the mutex: the layer may itself use the engine.
void gatherSeed(uint8_t* seed, size_t n) {
  std::memset(seed, 0, n);
  bool fromLayer = false;
  if (&ostrel3_vfs_find != nullptr && !tSeeding) {
    tSeeding = true;
    ostrel3_vfs* vfs = ostrel3_vfs_find(nullptr);
    if (vfs && vfs->xRandomness) {
      fromLayer = vfs->xRandomness(vfs, int(n), reinterpret_cast<char*>(seed)) > 0;
    }
    tSeeding = false;
  }
  if (!fromLayer) {
    uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t w = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    uint64_t pid = uint64_t(getpid());
    std::memcpy(seed, &t, 8);
    std::memcpy(seed + 8, &w, 8);
    std::memcpy(seed + 16, &pid, 8);
  }
}

void ensureSeeded(std::unique_lock<std::mutex>& lock) {
  if (gSeeded) return;
  lock.unlock();
  uint8_t seed[32];
  gatherSeed(seed, sizeof seed);
  lock.lock();
  if (!gSeeded) {
    fillState(gState, seed, sizeof seed);
    gSeeded = true;
  }
}

void resetLocked() {
  static const uint8_t kFixed[1] = {0};
  fillState(gState, kFixed, 0);
  gSeeded = true;
}

}  // namespace

void randomBytes(void* p, int n) {
  if (n <= 0 || !p) return;
  std::unique_lock<std::mutex> lock(gMutex);
  ensureSeeded(lock);
  uint8_t* out = static_cast<uint8_t*>(p);
  while (n > 0) {
    uint64_t w = nextWord(gState);
    int k = n < 8 ? n : 8;
    std::memcpy(out, &w, size_t(k));
    out += k;
    n -= k;
  }
}

int64_t randomInt64() {
  std::unique_lock<std::mutex> lock(gMutex);
  ensureSeeded(lock);
  return int64_t(nextWord(gState));
}

void prngSave() {
  std::unique_lock<std::mutex> lock(gMutex);
  ensureSeeded(lock);
  gSaved = gState;
  gHaveSaved = true;
}

void prngRestore() {
  std::unique_lock<std::mutex> lock(gMutex);
  if (gHaveSaved) {
    gState = gSaved;
    gSeeded = true;
  } else {
    resetLocked();
  }
}

void prngReset() {
  std::unique_lock<std::mutex> lock(gMutex);
  resetLocked();
}

}  // namespace ostrel

extern "C" void ostrel3_randomness(int n, void* p) {
  if (n <= 0) {
    ostrel::prngReset();
    return;
  }
  ostrel::randomBytes(p, n);
}
