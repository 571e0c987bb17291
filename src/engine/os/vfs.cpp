// The process-wide registry of file-system layers, and the services that go through the
// default layer (sleep).
#include <atomic>
#include <cstring>
#include <mutex>

#include "os/os.h"

namespace ostrel {
namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

// Head of the list is the default layer. Guarded by registryMutex().
ostrel3_vfs* gHead = nullptr;
bool gBuiltinsAdded = false;

std::atomic<uint32_t> gPendingByte{kDefaultPendingByte};

void unlinkLocked(ostrel3_vfs* v) {
  if (gHead == v) {
    gHead = v->pNext;
  } else {
    for (ostrel3_vfs* p = gHead; p; p = p->pNext) {
      if (p->pNext == v) {
        p->pNext = v->pNext;
        break;
      }
    }
  }
  v->pNext = nullptr;
}

void registerLocked(ostrel3_vfs* v, bool makeDflt) {
  unlinkLocked(v);
  if (makeDflt || !gHead) {
    v->pNext = gHead;
    gHead = v;
  } else {
    v->pNext = gHead->pNext;
    gHead->pNext = v;
  }
}

// The built-in layers join the registry the first time anyone looks at it.
void ensureBuiltinsLocked() {
  if (gBuiltinsAdded) return;
  gBuiltinsAdded = true;
  registerLocked(memoryVfs(), false);
  registerLocked(unixVfs(), true);
}

}  // namespace

uint32_t pendingByte() {
  return gPendingByte.load(std::memory_order_relaxed);
}

uint32_t setPendingByte(uint32_t offset) {
  return gPendingByte.exchange(offset);
}

}  // namespace ostrel

using namespace ostrel;

extern "C" ostrel3_vfs* ostrel3_vfs_find(const char* zVfsName) {
  std::lock_guard<std::mutex> g(registryMutex());
  ensureBuiltinsLocked();
  if (!zVfsName) return gHead;
  for (ostrel3_vfs* p = gHead; p; p = p->pNext) {
    if (p->zName && std::strcmp(p->zName, zVfsName) == 0) return p;
  }
  return nullptr;
}

extern "C" int ostrel3_vfs_register(ostrel3_vfs* v, int makeDflt) {
  if (!v) return OSTREL_RC_MISUSE;
  std::lock_guard<std::mutex> g(registryMutex());
  ensureBuiltinsLocked();
  registerLocked(v, makeDflt != 0);
  return OSTREL_RC_OK;
}

extern "C" int ostrel3_vfs_unregister(ostrel3_vfs* v) {
  if (!v) return OSTREL_RC_MISUSE;
  std::lock_guard<std::mutex> g(registryMutex());
  ensureBuiltinsLocked();
  unlinkLocked(v);
  return OSTREL_RC_OK;
}

extern "C" int ostrel3_sleep(int ms) {
  if (ms < 0) ms = 0;
  ostrel3_vfs* v = ostrel3_vfs_find(nullptr);
  if (!v || !v->xSleep) return 0;
  int64_t us = int64_t(ms) * 1000;
  if (us > 0x7fffffff) us = 0x7fffffff;
  return v->xSleep(v, int(us)) / 1000;
}
