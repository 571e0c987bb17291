/*
** testctrl.cpp: .testctrl, which calls the engine's test hooks by name or number, and
** .breakpoint, a place for a debugger to stop.
*/
#include <cstdlib>
#include <cstring>

#include "meta.h"

static int breakpointCount = 0;

/* Does nothing but count, so that a debugger can stop here. */
void test_breakpoint(void) {
  breakpointCount++;
}

int meta_breakpoint(ShellContext*, int, char**, int*) {
  test_breakpoint();
  return 0;
}

namespace {
enum TestctrlKind { kNoArg, kUnsignedArg, kBoolArg, kConnIntArg, kUnsupported };

// Pairs a name that can be typed with its engine code; how many arguments the code takes is
// decided separately in kind_of.
struct TestctrlOption {
  const char* zCtrlName;
  int ctrlCode;
};

// No name here is a prefix of another, so a name typed in full matches one entry. A new hook needs
// a case in kind_of too, or it resolves but is reported as not implemented, as bitvec_test is.
const TestctrlOption testctrlOptions[] = {
    {"prng_save", OSTREL_TESTCTRL_PRNG_SAVE},
    {"prng_restore", OSTREL_TESTCTRL_PRNG_RESTORE},
    {"prng_reset", OSTREL_TESTCTRL_PRNG_RESET},
    {"bitvec_test", OSTREL_TESTCTRL_BITVEC_TEST},
    {"fault_install", OSTREL_TESTCTRL_FAULT_INSTALL},
    {"benign_malloc_hooks", OSTREL_TESTCTRL_BENIGN_MALLOC_HOOKS},
    {"pending_byte", OSTREL_TESTCTRL_PENDING_BYTE},
    {"assert", OSTREL_TESTCTRL_ASSERT},
    {"always", OSTREL_TESTCTRL_ALWAYS},
    {"reserve", OSTREL_TESTCTRL_RESERVE},
    {"optimizations", OSTREL_TESTCTRL_OPTIMIZATIONS},
    {"iskeyword", OSTREL_TESTCTRL_ISKEYWORD},
    {"scratchmalloc", OSTREL_TESTCTRL_SCRATCHMALLOC},
    {"byteorder", OSTREL_TESTCTRL_BYTEORDER},
};

// Groups codes by the argument list their call needs. The default also catches in-range numbers
// that have no case here.
TestctrlKind kind_of(int code) {
  switch (code) {
    case OSTREL_TESTCTRL_PRNG_SAVE:
    case OSTREL_TESTCTRL_PRNG_RESTORE:
    case OSTREL_TESTCTRL_PRNG_RESET:
    case OSTREL_TESTCTRL_BYTEORDER:
      return kNoArg;
    case OSTREL_TESTCTRL_PENDING_BYTE:
      return kUnsignedArg;
    case OSTREL_TESTCTRL_ASSERT:
    case OSTREL_TESTCTRL_ALWAYS:
      return kBoolArg;
    case OSTREL_TESTCTRL_RESERVE:
    case OSTREL_TESTCTRL_OPTIMIZATIONS:
      return kConnIntArg;
    default:
      return kUnsupported;
  }
}
}  // namespace

// Resolves azArg[1] to a code, then makes the call shaped for its kind. The caller must supply
// azArg[1], since it is read before nArg is tested. The result is 0 even after an error message.
int meta_testctrl(ShellContext* p, int nArg, char** azArg, int*) {
  int testctrl = -1;
  open_db(p, 0);
  int n = strlen30(azArg[1]);
  for (const TestctrlOption& o : testctrlOptions) {
    // Comparing only the typed length accepts unique prefixes: "prng_s" finds prng_save, while
    // "prng_re" fits both prng_restore and prng_reset and is ambiguous.
    if (strncmp(azArg[1], o.zCtrlName, n) == 0) {
      if (testctrl < 0) {
        testctrl = o.ctrlCode;
      } else {
        fprintf(stderr, "ambiguous option name: \"%s\"\n", azArg[1]);
        testctrl = -1;
        break;
      }
    }
  }
  // Reached after an ambiguous name as well, so the range check below may print a second message.
  if (testctrl < 0) testctrl = (int)integerValue(azArg[1]);
  if (testctrl < OSTREL_TESTCTRL_FIRST || testctrl > OSTREL_TESTCTRL_LAST) {
    fprintf(stderr, "Error: invalid testctrl option: %s\n", azArg[1]);
    return 0;
  }
  int rc = 0;
  int called = 0;
  switch (kind_of(testctrl)) {
    case kNoArg:
      if (nArg == 2) {
        rc = ostrel3_test_control(testctrl);
        called = 1;
      } else {
        fprintf(stderr, "Error: testctrl %s takes no options\n", azArg[1]);
      }
      break;
    case kUnsignedArg:
      if (nArg == 3) {
        // The hook takes variable arguments, so each variable's type must match what the engine
        // reads for that code.
        unsigned int opt = (unsigned int)integerValue(azArg[2]);
        rc = ostrel3_test_control(testctrl, opt);
        called = 1;
      } else {
        fprintf(stderr, "Error: testctrl %s takes a single unsigned int option\n", azArg[1]);
      }
      break;
    case kBoolArg:
      if (nArg == 3) {
        int opt = booleanValue(azArg[2]);
        rc = ostrel3_test_control(testctrl, opt);
        called = 1;
      } else {
        fprintf(stderr, "Error: testctrl %s takes a single int option\n", azArg[1]);
      }
      break;
    case kConnIntArg:
      if (nArg == 3) {
        // Base 0 accepts C notation: "0x10" gives 16 and "010" gives 8.
        int opt = (int)strtol(azArg[2], nullptr, 0);
        rc = ostrel3_test_control(testctrl, p->conn, opt);
        called = 1;
      } else {
        fprintf(stderr, "Error: testctrl %s takes a single int option\n", azArg[1]);
      }
      break;
    case kUnsupported:
      fprintf(stderr, "Error: CLI support for testctrl %s not implemented\n", azArg[1]);
      break;
  }
  // A hook may return 0, so called, not rc, tells whether one ran. A result of -1 prints as "-1
  // (0xffffffff)".
  if (called) fprintf(p->outStream, "%d (0x%08x)\n", rc, (unsigned int)rc);
  return 0;
}
