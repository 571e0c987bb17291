/*
** render.cpp: the row renderer and the value writers.
**
** The renderer runs once per result row, so it allocates nothing: each row is put together
** in a buffer on the stack and handed to the stream in one write, and the formatted layouts of
** the modes are reproduced with plain copies where a printf format would only cost time.
*/
#include "render.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

/* Which bytes force a CSV field into quotes: control bytes and the blank, the two quote
** characters, and every byte from 0x7F up. */
struct CsvQuoteTable {
  char flag[256];
  constexpr CsvQuoteTable() : flag() {
    for (int c = 0; c < 256; c++) flag[c] = (c <= 0x20 || c == '"' || c == '\'' || c >= 0x7f);
  }
};
static constexpr CsvQuoteTable needCsvQuoteTable;
static constexpr const char* needCsvQuote = needCsvQuoteTable.flag;

static const char zDashes[] =
    "---------------------------------------------------------------------------------------------";
static_assert(sizeof(zDashes) == 94, "93 dashes");

namespace {

/* The shell writes its streams from one thread only, so the stream's lock can be skipped
** where the C library offers a write without it. */
inline void write_bytes(const char* z, size_t n, FILE* out) {
#if defined(__GLIBC__)
  fwrite_unlocked(z, 1, n, out);
#else
  fwrite(z, 1, n, out);
#endif
}

/* The block that rows of one statement are gathered in while a batch is open (see
** render_batch_begin): handed to the stream when it fills and when the batch ends. */
struct RowBatch {
  static constexpr size_t kSize = 1 << 16;
  FILE* out = nullptr;
  size_t used = 0;
  char buf[kSize];
};
RowBatch gBatch;

void batch_flush() {
  if (gBatch.used > 0) write_bytes(gBatch.buf, gBatch.used, gBatch.out);
  gBatch.used = 0;
}

/* Gathers the bytes of one row (or one value) and hands them to the stream in one write,
** instead of one stdio call for every piece of the row. Outside a batch the bytes are
** gathered on the stack and written when the writer goes out of scope; inside a batch on the
** same stream they join the batch's block and stay there for the rows that follow. A piece
** that does not fit goes out after what was gathered before it, so the bytes reach the stream
** in order. */
class RowBuffer {
 public:
  explicit RowBuffer(FILE* out) : out_(out) {
    if (out != nullptr && gBatch.out == out) {
      buf_ = gBatch.buf;
      size_ = RowBatch::kSize;
      used_ = gBatch.used;
      batched_ = true;
    }
  }
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;
  ~RowBuffer() {
    if (batched_) {
      gBatch.used = used_;
    } else {
      flush();
    }
  }

  void put(const char* z, size_t n) {
    if (n > size_ - used_) {
      flush();
      if (n > size_) {
        write_bytes(z, n, out_);
        return;
      }
    }
    memcpy(buf_ + used_, z, n);
    used_ += n;
  }
  void put(const char* z) { put(z, strlen(z)); }
  void put(char c) {
    if (used_ == size_) flush();
    buf_[used_++] = c;
  }
  void spaces(long long n) {
    while (n > 0) {
      if (used_ == size_) flush();
      size_t k = size_ - used_;
      if ((long long)k > n) k = (size_t)n;
      memset(buf_ + used_, ' ', k);
      used_ += k;
      n -= (long long)k;
    }
  }
  /* Room for n more bytes, which the caller fills at once; null when they do not fit in
  ** what is left of the buffer even after it is emptied. */
  char* reserve(size_t n) {
    if (n > size_ - used_) {
      if (n > size_) return nullptr;
      flush();
    }
    char* dst = buf_ + used_;
    used_ += n;
    return dst;
  }
  void flush() {
    if (used_ > 0) write_bytes(buf_, used_, out_);
    used_ = 0;
  }

 private:
  static constexpr size_t kLocalSize = 4096;
  FILE* out_;
  char* buf_ = local_;
  size_t size_ = kLocalSize;
  size_t used_ = 0;
  bool batched_ = false;
  char local_[kLocalSize];
};

/* Rows longer than this are written piece by piece. */
constexpr size_t kRowLimit = 4096;

/* memcpy for the short pieces rows are made of, without a library call for each. */
inline void copy_small(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      memcpy(dst, src, n);
      return;
    }
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

/* A cell of column and explain mode, as "%-*.*s%s" (w >= 0) or "%*.*s%s" (-w, w < 0):
** the text cut to |w| bytes and padded with blanks to |w|, left- or right-aligned. */
void put_cell(RowBuffer& out, const char* z, size_t nz, int w, const char* zEnd, size_t nEnd) {
  long long width = w < 0 ? -(long long)w : (long long)w;
  size_t n = nz < (size_t)width ? nz : (size_t)width;
  size_t pad = (size_t)width - n;
  if (char* dst = out.reserve((size_t)width + nEnd)) {
    /* The usual cell: laid out in place in the row buffer. */
    if (w < 0) {
      memset(dst, ' ', pad);
      copy_small(dst + pad, z, n);
    } else {
      copy_small(dst, z, n);
      memset(dst + n, ' ', pad);
    }
    copy_small(dst + width, zEnd, nEnd);
    return;
  }
  if (w < 0) out.spaces((long long)pad);
  out.put(z, n);
  if (w >= 0) out.spaces((long long)pad);
  out.put(zEnd, nEnd);
}

/* A row of list or semi mode whose value lengths are known, laid out in place with one
** reservation for the whole row. False (nothing written) when the row does not fit in the
** buffer, for the caller to write piece by piece. */
bool put_list_row(RowBuffer& out, int nArg, char** azArg, const size_t* anLen, const char* zNull,
                  size_t nNull, const char* zSep, size_t nSep, int semi) {
  size_t total = (size_t)(nArg - 1) * nSep + (semi ? 2 : 1);
  for (int i = 0; i < nArg; i++) {
    total += azArg[i] ? anLen[i] : nNull;
    if (total > kRowLimit) return false;
  }
  char* dst = out.reserve(total);
  if (dst == nullptr) return false;
  for (int i = 0; i < nArg; i++) {
    if (azArg[i]) {
      copy_small(dst, azArg[i], anLen[i]);
      dst += anLen[i];
    } else {
      copy_small(dst, zNull, nNull);
      dst += nNull;
    }
    if (i < nArg - 1) {
      copy_small(dst, zSep, nSep);
      dst += nSep;
    }
  }
  if (semi) *dst++ = ';';
  *dst = '\n';
  return true;
}

void put_hex_blob(RowBuffer& out, const unsigned char* z, int nBlob) {
  static const char zHex[] = "0123456789abcdef";
  out.put("X'", 2);
  for (int i = 0; i < nBlob; i++) {
    char pair[2] = {zHex[z[i] >> 4], zHex[z[i] & 0xf]};
    out.put(pair, 2);
  }
  out.put('\'');
}

/* A REAL value as an SQL literal: its text, except that the text of an infinity ("Inf",
** "-Inf") is no literal and is written as a number too large to be finite, which reads back
** as the same infinity. */
void put_float_literal(RowBuffer& out, const char* z) {
  const char* zDigits = z[0] == '-' ? z + 1 : z;
  if (strcmp(zDigits, "Inf") == 0) {
    if (zDigits != z) out.put('-');
    out.put("9.0e+999", 8);
  } else {
    out.put(z);
  }
}

void put_quoted_string(RowBuffer& out, const char* z) {
  out.put('\'');
  while (*z) {
    const char* q = strchr(z, '\'');
    if (q == nullptr) {
      out.put(z);
      break;
    }
    out.put(z, (size_t)(q - z));
    out.put("''", 2);
    z = q + 1;
  }
  out.put('\'');
}

void put_c_string(RowBuffer& out, const char* z) {
  out.put('"');
  const char* zRun = z;
  unsigned char c;
  for (;; z++) {
    c = (unsigned char)*z;
    /* Printable bytes other than the two that need a backslash are copied in runs. */
    if (c >= 0x20 && c <= 0x7e && c != '\\' && c != '"') continue;
    out.put(zRun, (size_t)(z - zRun));
    zRun = z + 1;
    if (c == 0) break;
    char esc[4] = {'\\', 0, 0, 0};
    size_t nEsc = 2;
    if (c == '\\' || c == '"') {
      esc[1] = (char)c;
    } else if (c == '\t') {
      esc[1] = 't';
    } else if (c == '\n') {
      esc[1] = 'n';
    } else if (c == '\r') {
      esc[1] = 'r';
    } else {
      esc[1] = (char)('0' + (c >> 6));
      esc[2] = (char)('0' + ((c >> 3) & 7));
      esc[3] = (char)('0' + (c & 7));
      nEsc = 4;
    }
    out.put(esc, nEsc);
  }
  out.put('"');
}

void put_html_string(RowBuffer& out, const char* z) {
  if (z == nullptr) return;
  while (*z) {
    size_t i = 0;
    while (z[i] && z[i] != '<' && z[i] != '&' && z[i] != '>' && z[i] != '"' && z[i] != '\'') {
      i++;
    }
    if (i > 0) out.put(z, i);
    switch (z[i]) {
      case '<':
        out.put("&lt;", 4);
        break;
      case '&':
        out.put("&amp;", 5);
        break;
      case '>':
        out.put("&gt;", 4);
        break;
      case '"':
        out.put("&quot;", 6);
        break;
      case '\'':
        out.put("&#39;", 5);
        break;
      default:
        return;
    }
    z += i + 1;
  }
}

void put_csv(RowBuffer& out, const ShellContext* p, const char* z, int bSep, size_t nSep) {
  if (z == nullptr) {
    out.put(p->nullText);
  } else {
    const char* zSep = p->fieldSeparator;
    int needQuote = z[0] == 0;
    size_t n = 0;
    for (; z[n]; n++) {
      if (needCsvQuote[(unsigned char)z[n]]) {
        needQuote = 1;
      } else if (nSep > 0 && z[n] == zSep[0] && (nSep == 1 || strncmp(&z[n], zSep, nSep) == 0)) {
        needQuote = 1;
      }
      if (needQuote) break;
    }
    if (needQuote) {
      out.put('"');
      const char* zRun = z;
      for (const char* q; (q = strchr(zRun, '"')) != nullptr; zRun = q + 1) {
        out.put(zRun, (size_t)(q - zRun) + 1);
        out.put('"');
      }
      out.put(zRun);
      out.put('"');
    } else {
      out.put(z, n);
    }
  }
  if (bSep) out.put(p->fieldSeparator, nSep);
}

}  // namespace

/* ---------------------------------------------------------------------------------------
** Value writers.
*/

void output_hex_blob(FILE* out, const void* pBlob, int nBlob) {
  RowBuffer buf(out);
  put_hex_blob(buf, (const unsigned char*)pBlob, nBlob);
}

void output_quoted_string(FILE* out, const char* z) {
  RowBuffer buf(out);
  put_quoted_string(buf, z);
}

void output_c_string(FILE* out, const char* z) {
  RowBuffer buf(out);
  put_c_string(buf, z);
}

void output_html_string(FILE* out, const char* z) {
  RowBuffer buf(out);
  put_html_string(buf, z);
}

void output_csv(ShellContext* p, const char* z, int bSep) {
  RowBuffer buf(p->outStream);
  put_csv(buf, p, z, bSep, strlen(p->fieldSeparator));
}

static inline int isDigit(char c) {
  return c >= '0' && c <= '9';
}

int isNumber(const char* z) {
  if (*z == '-' || *z == '+') z++;
  if (!isDigit(*z)) return 0;
  z++;
  while (isDigit(*z)) z++;
  if (*z == '.') {
    z++;
    if (!isDigit(*z)) return 0;
    while (isDigit(*z)) z++;
  }
  if (*z == 'e' || *z == 'E') {
    z++;
    if (*z == '+' || *z == '-') z++;
    if (!isDigit(*z)) return 0;
    while (isDigit(*z)) z++;
  }
  return *z == 0;
}

static inline int isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void set_table_name(ShellContext* p, const char* zName) {
  free(p->insertTable);
  p->insertTable = nullptr;
  if (zName == nullptr) return;
  int needQuote = !isLetter(zName[0]) && zName[0] != '_';
  int n = 0;
  for (int i = 0; zName[i]; i++) {
    if (!isLetter(zName[i]) && !isDigit(zName[i]) && zName[i] != '_') {
      needQuote = 1;
      if (zName[i] == '\'') n++;
    }
  }
  n += strlen30(zName);
  if (needQuote) n += 2;
  char* z = (char*)malloc(n + 1);
  if (z == nullptr) {
    fprintf(stderr, "Error: out of memory\n");
    exit(1);
  }
  p->insertTable = z;
  n = 0;
  if (needQuote) z[n++] = '\'';
  for (int i = 0; zName[i]; i++) {
    z[n++] = zName[i];
    if (needQuote && zName[i] == '\'') z[n++] = '\'';
  }
  if (needQuote) z[n++] = '\'';
  z[n] = 0;
}

/* ---------------------------------------------------------------------------------------
** Row batching.
*/

/* Whether the last stream asked about is a terminal, remembered until the output is switched:
** the question costs a system call, and a script may run many statements. */
static FILE* gTtyCheckedStream = nullptr;
static bool gTtyCheckedBatchable = false;

bool render_stream_batchable(FILE* out) {
  if (out == nullptr || out == stderr) return false;
  if (out != gTtyCheckedStream) {
    int fd = fileno(out);
    gTtyCheckedBatchable = fd >= 0 && !isatty(fd);
    gTtyCheckedStream = out;
  }
  return gTtyCheckedBatchable;
}

void render_stream_forget(void) {
  gTtyCheckedStream = nullptr;
}

bool render_batch_begin(FILE* out) {
  if (gBatch.out != nullptr || out == nullptr) return false;
  gBatch.out = out;
  gBatch.used = 0;
  return true;
}

void render_batch_flush(void) {
  if (gBatch.out != nullptr) batch_flush();
}

void render_batch_end(void) {
  if (gBatch.out == nullptr) return;
  batch_flush();
  gBatch.out = nullptr;
}

/* ---------------------------------------------------------------------------------------
** Row renderer.
*/

/* strlen for the separator and the null text, a few bytes long, without a library call. */
static inline size_t short_len(const char* z) {
  size_t n = 0;
  while (z[n]) n++;
  return n;
}

/* The length of value i of a row: from anLen when the caller measured the values already. */
static inline size_t value_len(char** azArg, const size_t* anLen, int i) {
  return anLen ? anLen[i] : strlen(azArg[i]);
}

static void render_columns(ShellContext* p, RowBuffer& out, int nArg, char** azArg,
                           const size_t* anLen, char** azCol) {
  if (p->rowCount++ == 0) {
    for (int i = 0; i < nArg; i++) {
      int w = i < SHELL_MAX_WIDTHS ? p->columnWidths[i] : 0;
      if (w == 0) {
        const char* zName = azCol[i] ? azCol[i] : "";
        w = strlen30(zName);
        if (w < 10) w = 10;
        int n = azArg && azArg[i] ? (int)(value_len(azArg, anLen, i) & 0x3fffffff)
                                  : strlen30(p->nullText);
        if (w < n) w = n;
      }
      if (i < SHELL_MAX_WIDTHS) p->shownWidths[i] = w;
      if (p->showHeaders) {
        const int last = i == nArg - 1;
        const char* zName = azCol[i] ? azCol[i] : "";
        put_cell(out, zName, strlen(zName), w, last ? "\n" : "  ", last ? 1 : 2);
      }
    }
    if (p->showHeaders) {
      for (int i = 0; i < nArg; i++) {
        int w = i < SHELL_MAX_WIDTHS ? p->shownWidths[i] : 10;
        if (w < 0) w = w == INT_MIN ? INT_MAX : -w;
        const int last = i == nArg - 1;
        put_cell(out, zDashes, sizeof(zDashes) - 1, w, last ? "\n" : "  ", last ? 1 : 2);
      }
    }
  }
  if (azArg == nullptr) return;
  const int explain = p->outputMode == MODE_Explain;
  for (int i = 0; i < nArg; i++) {
    int w = i < SHELL_MAX_WIDTHS ? p->shownWidths[i] : 10;
    const char* z = azArg[i] ? azArg[i] : p->nullText;
    const size_t nz = azArg[i] ? value_len(azArg, anLen, i) : short_len(p->nullText);
    if (explain && azArg[i]) {
      int n = (int)(nz & 0x3fffffff); /* as strlen30 measures it */
      if (n > w) w = n;
    }
    if (i == 1 && p->opIndents && p->currentStmt) {
      if (p->opIndentPos < p->opIndentCount) out.spaces(p->opIndents[p->opIndentPos]);
      p->opIndentPos++;
    }
    const int last = i == nArg - 1;
    put_cell(out, z, nz, w, last ? "\n" : "  ", last ? 1 : 2);
  }
}

int shell_callback(void* pArg, int nArg, char** azArg, char** azCol, int* aiType) {
  return shell_render_row((ShellContext*)pArg, nArg, azArg, nullptr, azCol, aiType);
}

int shell_render_row(ShellContext* p, int nArg, char** azArg, const size_t* anLen, char** azCol,
                     int* aiType) {
  RowBuffer out(p->outStream);

  switch (p->outputMode) {
    case MODE_Line: {
      if (azArg == nullptr) break;
      int w = 5;
      for (int i = 0; i < nArg; i++) {
        int len = strlen30(azCol[i] ? azCol[i] : "");
        if (len > w) w = len;
      }
      if (p->rowCount++ > 0) out.put('\n');
      for (int i = 0; i < nArg; i++) {
        const char* zName = azCol[i] ? azCol[i] : "";
        size_t nName = strlen(zName);
        out.spaces((long long)w - strlen30(zName));
        out.put(zName, nName);
        out.put(" = ", 3);
        out.put(azArg[i] ? azArg[i] : p->nullText);
        out.put('\n');
      }
      break;
    }
    case MODE_Explain:
    case MODE_Column:
      render_columns(p, out, nArg, azArg, anLen, azCol);
      break;
    case MODE_Semi:
    case MODE_List: {
      const char* zSep = p->fieldSeparator;
      const size_t nSep = short_len(zSep);
      if (p->rowCount++ == 0 && p->showHeaders) {
        for (int i = 0; i < nArg; i++) {
          out.put(azCol[i] ? azCol[i] : "");
          if (i == nArg - 1) {
            out.put('\n');
          } else {
            out.put(zSep, nSep);
          }
        }
      }
      if (azArg == nullptr) break;
      const size_t nNull = short_len(p->nullText);
      const int semi = p->outputMode == MODE_Semi;
      if (anLen != nullptr &&
          put_list_row(out, nArg, azArg, anLen, p->nullText, nNull, zSep, nSep, semi)) {
        break;
      }
      for (int i = 0; i < nArg; i++) {
        if (azArg[i]) {
          out.put(azArg[i], value_len(azArg, anLen, i));
        } else {
          out.put(p->nullText, nNull);
        }
        if (i < nArg - 1) {
          out.put(zSep, nSep);
        } else if (p->outputMode == MODE_Semi) {
          out.put(";\n", 2);
        } else {
          out.put('\n');
        }
      }
      break;
    }
    case MODE_Html: {
      if (p->rowCount++ == 0 && p->showHeaders) {
        out.put("<TR>", 4);
        for (int i = 0; i < nArg; i++) {
          out.put("<TH>", 4);
          put_html_string(out, azCol[i]);
          out.put("</TH>\n", 6);
        }
        out.put("</TR>\n", 6);
      }
      if (azArg == nullptr) break;
      out.put("<TR>", 4);
      for (int i = 0; i < nArg; i++) {
        out.put("<TD>", 4);
        put_html_string(out, azArg[i] ? azArg[i] : p->nullText);
        out.put("</TD>\n", 6);
      }
      out.put("</TR>\n", 6);
      break;
    }
    case MODE_Tcl: {
      const char* zSep = p->fieldSeparator;
      const size_t nSep = strlen(zSep);
      if (p->rowCount++ == 0 && p->showHeaders) {
        for (int i = 0; i < nArg; i++) {
          put_c_string(out, azCol[i] ? azCol[i] : "");
          if (i < nArg - 1) out.put(zSep, nSep);
        }
        out.put('\n');
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) {
        put_c_string(out, azArg[i] ? azArg[i] : p->nullText);
        if (i < nArg - 1) out.put(zSep, nSep);
      }
      out.put('\n');
      break;
    }
    case MODE_Csv: {
      const size_t nSep = strlen(p->fieldSeparator);
      if (p->rowCount++ == 0 && p->showHeaders) {
        for (int i = 0; i < nArg; i++) {
          put_csv(out, p, azCol[i] ? azCol[i] : "", i < nArg - 1, nSep);
        }
        out.put('\n');
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) put_csv(out, p, azArg[i], i < nArg - 1, nSep);
      out.put('\n');
      break;
    }
    case MODE_Insert: {
      p->rowCount++;
      if (azArg == nullptr) break;
      out.put("INSERT INTO ", 12);
      if (p->insertTable) out.put(p->insertTable);
      out.put(" VALUES(", 8);
      for (int i = 0; i < nArg; i++) {
        if (i > 0) out.put(',');
        if (azArg[i] == nullptr || (aiType && aiType[i] == OSTREL_TYPE_NULL)) {
          out.put("NULL", 4);
        } else if (aiType && aiType[i] == OSTREL_TYPE_TEXT) {
          put_quoted_string(out, azArg[i]);
        } else if (aiType && aiType[i] == OSTREL_TYPE_INTEGER) {
          out.put(azArg[i]);
        } else if (aiType && aiType[i] == OSTREL_TYPE_FLOAT) {
          put_float_literal(out, azArg[i]);
        } else if (aiType && aiType[i] == OSTREL_TYPE_BLOB && p->currentStmt) {
          const void* pBlob = ostrel3_column_blob(p->currentStmt, i);
          int nBlob = ostrel3_column_bytes(p->currentStmt, i);
          put_hex_blob(out, (const unsigned char*)pBlob, pBlob ? nBlob : 0);
        } else if (isNumber(azArg[i])) {
          out.put(azArg[i]);
        } else {
          put_quoted_string(out, azArg[i]);
        }
      }
      out.put(");\n", 3);
      break;
    }
    default:
      break;
  }
  return 0;
}
