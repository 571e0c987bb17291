/*
** output.cpp: output redirection (.output, .once) and the engine's log and trace streams
** (.log, .trace).
**
** A file or pipe opened here belongs to the field that holds it and is closed when that
** field is switched; standard output and standard error are never closed.
*/
#include <csignal>
#include <cstring>

#include "meta.h"
#include "render.h"

FILE* output_file_open(const char* zFile) {
  FILE* f;
  if (strcmp(zFile, "stdout") == 0) {
    f = stdout;
  } else if (strcmp(zFile, "stderr") == 0) {
    f = stderr;
  } else if (strcmp(zFile, "off") == 0) {
    f = nullptr;
  } else {
    f = fopen(zFile, "wb");
    if (f == nullptr) fprintf(stderr, "Error: cannot open \"%s\"\n", zFile);
  }
  return f;
}

void output_file_close(FILE* f) {
  render_stream_forget();
  if (f && f != stdout && f != stderr) fclose(f);
}

void output_reset(ShellContext* p) {
  render_stream_forget();
  if (p->outputName[0] == '|') {
    if (p->outStream && p->outStream != stdout && p->outStream != stderr) pclose(p->outStream);
  } else {
    output_file_close(p->outStream);
  }
  p->outputName[0] = 0;
  p->outStream = stdout;
}

void shellLog(void* pArg, int iErrCode, const char* zMsg) {
  ShellContext* p = (ShellContext*)pArg;
  if (p == nullptr || p->logStream == nullptr) return;
  render_batch_flush(); /* rows gathered so far come before the message */
  fprintf(p->logStream, "(%d) %s\n", iErrCode, zMsg ? zMsg : "");
  fflush(p->logStream);
}

void sql_trace_callback(void* pArg, const char* z) {
  FILE* f = (FILE*)pArg;
  render_batch_flush(); /* rows gathered so far come before the statement's text */
  if (f) fprintf(f, "%s\n", z ? z : "");
}

static void ignore_sigpipe(int) {}

int meta_output(ShellContext* p, int nArg, char** azArg, int*) {
  int n = strlen30(azArg[0]);
  int isOnce = n >= 2 && strncmp(azArg[0], "once", n) == 0;
  const char* zFile = nArg >= 2 ? azArg[1] : "stdout";
  if (nArg > 2) {
    fprintf(stderr, "Usage: .%s FILE\n", azArg[0]);
    return 1;
  }
  if (isOnce) {
    if (nArg < 2) {
      fprintf(stderr, "Usage: .once FILE\n");
      return 1;
    }
    p->onceCount = 2;
  } else {
    p->onceCount = 0;
  }
  output_reset(p);
  if (zFile[0] == '|') {
    /* Results written to outStream become the command's standard input. A command that
    ** stops reading early must not kill the shell: with a handler in place a write into the
    ** closed pipe fails (and is ignored) instead of raising SIGPIPE. The handler, unlike an
    ** ignored signal, is not inherited by the commands the shell starts. */
    signal(SIGPIPE, ignore_sigpipe);
    fflush(stdout);
    p->outStream = popen(zFile + 1, "w");
    if (p->outStream == nullptr) {
      fprintf(stderr, "Error: cannot open pipe \"%s\"\n", zFile + 1);
      p->outStream = stdout;
      return 1;
    }
    ostrel3_snprintf(sizeof(p->outputName), p->outputName, "%s", zFile);
  } else {
    p->outStream = output_file_open(zFile);
    if (p->outStream == nullptr) {
      if (strcmp(zFile, "off") != 0) fprintf(stderr, "Error: cannot write to \"%s\"\n", zFile);
      p->outStream = stdout;
      return 1;
    }
    ostrel3_snprintf(sizeof(p->outputName), p->outputName, "%s", zFile);
  }
  return 0;
}

int meta_log(ShellContext* p, int nArg, char** azArg, int*) {
  if (nArg != 2) {
    fprintf(stderr, "Usage: .log FILENAME\n");
    return 1;
  }
  output_file_close(p->logStream);
  p->logStream = output_file_open(azArg[1]);
  return 0;
}

int meta_trace(ShellContext* p, int nArg, char** azArg, int*) {
  open_db(p, 0);
  if (nArg != 2) {
    fprintf(stderr, "Usage: .trace FILE|off\n");
    return 1;
  }
  output_file_close(p->traceStream);
  p->traceStream = output_file_open(azArg[1]);
  if (p->traceStream == nullptr) {
    ostrel3_trace(p->conn, nullptr, nullptr);
  } else {
    ostrel3_trace(p->conn, sql_trace_callback, p->traceStream);
  }
  return 0;
}
