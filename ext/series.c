/* series.c: a loadable extension with the virtual-table module "series", which generates
** integers.
**
**   CREATE VIRTUAL TABLE s USING series(START, STOP [, STEP]);
**   SELECT value FROM s;                       -- START, START+STEP, ... up to STOP
**   SELECT value FROM series(1, 10, 2);        -- the same as a table-valued function
**   SELECT value FROM s WHERE start = 5;       -- constraints on the hidden columns win
**
** The table is series(value, start HIDDEN, stop HIDDEN, step HIDDEN). START, STOP and STEP
** come from equality constraints on the hidden columns when the query has them, else from
** the arguments of CREATE VIRTUAL TABLE, else 0, 4294967295 and 1. A negative STEP counts
** down from START to STOP; a STEP of 0 counts as 1. The rowid is the position, from 1.
** Nothing is stored: the module keeps no state outside the table and cursor objects.
**
** The extension uses only the routine table handed to its entry point; it does not link
** against the engine library.
*/
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ostrel3.h"

static const ostrel3_api_routines* api = 0;

#define SERIES_COLUMN_VALUE 0
#define SERIES_COLUMN_START 1
#define SERIES_COLUMN_STOP 2
#define SERIES_COLUMN_STEP 3

typedef struct SeriesTable {
  ostrel3_vtab base; /* first: the engine sees this part */
  ostrel3_int64 start, stop, step;
} SeriesTable;

typedef struct SeriesCursor {
  ostrel3_vtab_cursor base; /* first */
  ostrel3_int64 start, stop, step;
  ostrel3_int64 value;
  ostrel3_int64 rowid;
  int eof;
} SeriesCursor;

/* Reads an integer argument of CREATE VIRTUAL TABLE; returns 0 when it is none. */
static int readArg(const char* z, ostrel3_int64* out) {
  char* end = 0;
  long long v;
  while (*z == ' ' || *z == '\t') z++;
  if (*z == 0) return 0;
  errno = 0;
  v = strtoll(z, &end, 10);
  if (errno != 0 || end == z) return 0;
  while (*end == ' ' || *end == '\t') end++;
  if (*end != 0) return 0;
  *out = (ostrel3_int64)v;
  return 1;
}

static int seriesConnect(ostrel3_conn* db, void* pAux, int argc, const char* const* argv,
                         ostrel3_vtab** ppVtab, char** pzErr) {
  SeriesTable* t;
  ostrel3_int64 vals[3] = {0, 4294967295LL, 1};
  int i, rc;
  (void)pAux;
  *ppVtab = 0;
  if (argc > 6) {
    *pzErr = api->mprintf("series: at most three arguments: start, stop, step");
    return OSTREL_RC_ERROR;
  }
  for (i = 3; i < argc; i++) {
    if (!readArg(argv[i], &vals[i - 3])) {
      *pzErr = api->mprintf("series: argument %d is not an integer: %s", i - 2, argv[i]);
      return OSTREL_RC_ERROR;
    }
  }
  rc = api->declare_vtab(db, "CREATE TABLE x(value, start HIDDEN, stop HIDDEN, step HIDDEN)");
  if (rc != OSTREL_RC_OK) return rc;
  t = (SeriesTable*)api->malloc((int)sizeof(*t));
  if (t == 0) return OSTREL_RC_NOMEM;
  memset(t, 0, sizeof(*t));
  t->start = vals[0];
  t->stop = vals[1];
  t->step = vals[2];
  *ppVtab = &t->base;
  return OSTREL_RC_OK;
}

static int seriesDisconnect(ostrel3_vtab* pVtab) {
  api->free(pVtab);
  return OSTREL_RC_OK;
}

/* idxNum bits: 1 start, 2 stop, 4 step given by an equality constraint; the arguments come
** in that order. */
static int seriesBestIndex(ostrel3_vtab* pVtab, ostrel3_index_info* info) {
  int which[3] = {-1, -1, -1};
  int i, n = 0, idxNum = 0;
  (void)pVtab;
  for (i = 0; i < info->nConstraint; i++) {
    const struct ostrel3_index_constraint* c = &info->aConstraint[i];
    int k = c->iColumn - SERIES_COLUMN_START;
    if (!c->usable || c->op != OSTREL_INDEX_CONSTRAINT_EQ || k < 0 || k > 2) continue;
    if (which[k] < 0) which[k] = i;
  }
  for (i = 0; i < 3; i++) {
    if (which[i] < 0) continue;
    idxNum |= 1 << i;
    info->aConstraintUsage[which[i]].argvIndex = ++n;
    info->aConstraintUsage[which[i]].omit = 1;
  }
  info->idxNum = idxNum;
  /* Rows come in ascending value order for a positive step. */
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == SERIES_COLUMN_VALUE &&
      !info->aOrderBy[0].desc && !(idxNum & 4)) {
    SeriesTable* t = (SeriesTable*)pVtab;
    if (t->step >= 0) info->orderByConsumed = 1;
  }
  info->estimatedCost = (idxNum & 3) == 3 ? 1000.0 : 1000000.0;
  info->estimatedRows = (idxNum & 3) == 3 ? 1000 : 1000000;
  return OSTREL_RC_OK;
}

static int seriesOpen(ostrel3_vtab* pVtab, ostrel3_vtab_cursor** ppCursor) {
  SeriesCursor* c = (SeriesCursor*)api->malloc((int)sizeof(*c));
  (void)pVtab;
  if (c == 0) return OSTREL_RC_NOMEM;
  memset(c, 0, sizeof(*c));
  c->eof = 1;
  *ppCursor = &c->base;
  return OSTREL_RC_OK;
}

static int seriesClose(ostrel3_vtab_cursor* cur) {
  api->free(cur);
  return OSTREL_RC_OK;
}

static int seriesPastEnd(const SeriesCursor* c) {
  return c->step > 0 ? c->value > c->stop : c->value < c->stop;
}

static int seriesFilter(ostrel3_vtab_cursor* cur, int idxNum, const char* idxStr, int argc,
                        ostrel3_value** argv) {
  SeriesCursor* c = (SeriesCursor*)cur;
  SeriesTable* t = (SeriesTable*)cur->pVtab;
  ostrel3_int64 vals[3];
  int i, k = 0;
  (void)idxStr;
  vals[0] = t->start;
  vals[1] = t->stop;
  vals[2] = t->step;
  for (i = 0; i < 3; i++) {
    if (!(idxNum & (1 << i))) continue;
    if (k >= argc) break;
    /* A NULL bound matches no row, as a comparison with NULL would. */
    if (api->value_type(argv[k]) == OSTREL_TYPE_NULL) {
      c->eof = 1;
      return OSTREL_RC_OK;
    }
    vals[i] = api->value_int64(argv[k]);
    k++;
  }
  c->start = vals[0];
  c->stop = vals[1];
  c->step = vals[2] == 0 ? 1 : vals[2];
  c->value = c->start;
  c->rowid = 1;
  c->eof = seriesPastEnd(c);
  return OSTREL_RC_OK;
}

static int seriesNext(ostrel3_vtab_cursor* cur) {
  SeriesCursor* c = (SeriesCursor*)cur;
  ostrel3_int64 next;
  if (c->eof) return OSTREL_RC_OK;
  /* Stop rather than wrap around at the ends of the integer range. */
  if (__builtin_add_overflow(c->value, c->step, &next)) {
    c->eof = 1;
    return OSTREL_RC_OK;
  }
  c->value = next;
  c->rowid++;
  c->eof = seriesPastEnd(c);
  return OSTREL_RC_OK;
}

static int seriesEof(ostrel3_vtab_cursor* cur) {
  return ((SeriesCursor*)cur)->eof;
}

static int seriesColumn(ostrel3_vtab_cursor* cur, ostrel3_context* ctx, int i) {
  SeriesCursor* c = (SeriesCursor*)cur;
  ostrel3_int64 v;
  switch (i) {
    case SERIES_COLUMN_START:
      v = c->start;
      break;
    case SERIES_COLUMN_STOP:
      v = c->stop;
      break;
    case SERIES_COLUMN_STEP:
      v = c->step;
      break;
    default:
      v = c->value;
      break;
  }
  api->result_int64(ctx, v);
  return OSTREL_RC_OK;
}

static int seriesRowid(ostrel3_vtab_cursor* cur, ostrel3_int64* pRowid) {
  *pRowid = ((SeriesCursor*)cur)->rowid;
  return OSTREL_RC_OK;
}

static const ostrel3_module seriesModule = {
    0,                /* iVersion */
    seriesConnect,    /* xCreate: nothing to set up beyond connecting */
    seriesConnect,    /* xConnect */
    seriesBestIndex,  /* xBestIndex */
    seriesDisconnect, /* xDisconnect */
    seriesDisconnect, /* xDestroy: nothing stored */
    seriesOpen,       /* xOpen */
    seriesClose,      /* xClose */
    seriesFilter,     /* xFilter */
    seriesNext,       /* xNext */
    seriesEof,        /* xEof */
    seriesColumn,     /* xColumn */
    seriesRowid,      /* xRowid */
    0,                /* xUpdate: read-only */
};

__attribute__((visibility("default"))) int ostrel3_extension_init(
    ostrel3_conn* db, char** pzErrMsg, const ostrel3_api_routines* pApi) {
  (void)pzErrMsg;
  api = pApi;
  return api->create_module(db, "series", &seriesModule, 0);
}
