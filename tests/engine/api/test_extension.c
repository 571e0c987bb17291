/* test_extension.c: an extension used by the load_extension tests. */
#include <string.h>

#include "ostrel3.h"

static const ostrel3_api_routines* api;

/* half(x): x / 2 as a float. */
static void halfFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  (void)argc;
  api->result_double(ctx, api->value_double(argv[0]) / 2.0);
}

/* The default entry point: registers half(). */
int ostrel3_extension_init(ostrel3_conn* db, char** pzErrMsg, const ostrel3_api_routines* p) {
  (void)pzErrMsg;
  api = p;
  return p->create_function(db, "half", 1, OSTREL_UTF8, 0, halfFunc, 0, 0);
}

/* An entry point that refuses, with a message of its own. */
int failing_init(ostrel3_conn* db, char** pzErrMsg, const ostrel3_api_routines* p) {
  (void)db;
  *pzErrMsg = p->mprintf("extension says no (%d)", 42);
  return OSTREL_RC_ERROR;
}
