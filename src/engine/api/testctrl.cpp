// testctrl.cpp: ostrel3_test_control, the hooks that tests (and the shell's .testctrl) use
// to reach inside the engine.
#include <bit>
#include <cstdarg>

#include "api/connection.h"
#include "api/statement.h"
#include "os/os.h"
#include "storage/btree.h"
#include "util/random.h"
#include "vm/program.h"
#include "vm/vm.h"

extern "C" int ostrel3_test_control(int op, ...) {
  va_list ap;
  va_start(ap, op);
  int rc = 0;
  switch (op) {
    case OSTREL_TESTCTRL_PRNG_SAVE:
      ostrel::prngSave();
      break;
    case OSTREL_TESTCTRL_PRNG_RESTORE:
      ostrel::prngRestore();
      break;
    case OSTREL_TESTCTRL_PRNG_RESET:
      ostrel::prngReset();
      break;
    case OSTREL_TESTCTRL_PENDING_BYTE: {
      unsigned int offset = va_arg(ap, unsigned int);
      rc = int(ostrel::setPendingByte(offset));
      break;
    }
    case OSTREL_TESTCTRL_ASSERT:
      (void)va_arg(ap, int);
#ifdef NDEBUG
      rc = 0;
#else
      rc = 1;
#endif
      break;
    case OSTREL_TESTCTRL_ALWAYS:
      rc = va_arg(ap, int);
      break;
    case OSTREL_TESTCTRL_RESERVE: {
      ostrel3_conn* db = va_arg(ap, ostrel3_conn*);
      int n = va_arg(ap, int);
      if (db && !db->dbs.empty() && db->dbs[0].bt) {
        // Takes effect only while the file holds no page yet; otherwise nothing changes.
        (void)db->dbs[0].bt->setReservedBytes(n);
      }
      rc = 0;
      break;
    }
    case OSTREL_TESTCTRL_OPTIMIZATIONS: {
      ostrel3_conn* db = va_arg(ap, ostrel3_conn*);
      int mask = va_arg(ap, int);
      if (db) db->disabledOptimizations = uint32_t(mask);
      rc = 0;
      break;
    }
    case OSTREL_TESTCTRL_EXPLAIN_STMT: {
      ostrel3_statement* p = va_arg(ap, ostrel3_statement*);
      const char** out = va_arg(ap, const char**);
      // The rendering is a debugging aid: builds with internal assertions hand it out,
      // release builds leave the pointer null (the shell's explain mode then shows only
      // the listing itself).
#ifndef NDEBUG
      if (p && out) {
        try {
          p->programText = ostrel::programToText(p->vm->program());
          *out = p->programText.c_str();
        } catch (...) {
          // Without memory for the text the pointer stays as it was (null).
        }
      }
#else
      (void)p;
      (void)out;
#endif
      rc = 0;
      break;
    }
    case OSTREL_TESTCTRL_BYTEORDER:
      rc = std::endian::native == std::endian::little ? 1 : 0;
      break;
    default:
      rc = 0;
      break;
  }
  va_end(ap);
  return rc;
}
