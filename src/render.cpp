/*
** render.cpp: the row renderer and the value writers.
**
** The renderer runs once per result row, so it allocates nothing and writes through the
** stream's own buffer; the formatted layouts of the modes are reproduced with direct writes
** where a printf format would only cost time.
*/
#include "render.h"

#include <climits>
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

static inline void put_text(FILE* out, const char* z) {
  fputs(z, out);
}

static void put_spaces(FILE* out, long long n) {
  static const char zSpaces[] = "                                                                ";
  const long long chunk = (long long)sizeof(zSpaces) - 1;
  while (n > 0) {
    long long k = n < chunk ? n : chunk;
    fwrite(zSpaces, 1, (size_t)k, out);
    n -= k;
  }
}

/* A cell of column and explain mode, as "%-*.*s%s" (w >= 0) or "%*.*s%s" (-w, w < 0):
** the text cut to |w| bytes and padded with blanks to |w|, left- or right-aligned. */
static void put_cell(FILE* out, const char* z, int w, const char* zEnd) {
  long long width = w < 0 ? -(long long)w : (long long)w;
  long long n = 0;
  while (n < width && z[n]) n++;
  if (w < 0) put_spaces(out, width - n);
  fwrite(z, 1, (size_t)n, out);
  if (w >= 0) put_spaces(out, width - n);
  put_text(out, zEnd);
}

/* ---------------------------------------------------------------------------------------
** Value writers.
*/

void output_hex_blob(FILE* out, const void* pBlob, int nBlob) {
  static const char zHex[] = "0123456789abcdef";
  const unsigned char* z = (const unsigned char*)pBlob;
  putc('X', out);
  putc('\'', out);
  for (int i = 0; i < nBlob; i++) {
    putc(zHex[z[i] >> 4], out);
    putc(zHex[z[i] & 0xf], out);
  }
  putc('\'', out);
}

void output_quoted_string(FILE* out, const char* z) {
  putc('\'', out);
  while (*z) {
    const char* q = strchr(z, '\'');
    if (q == nullptr) {
      put_text(out, z);
      break;
    }
    fwrite(z, 1, (size_t)(q - z), out);
    fputs("''", out);
    z = q + 1;
  }
  putc('\'', out);
}

void output_c_string(FILE* out, const char* z) {
  putc('"', out);
  unsigned char c;
  while ((c = (unsigned char)*(z++)) != 0) {
    if (c == '\\') {
      putc('\\', out);
      putc('\\', out);
    } else if (c == '"') {
      putc('\\', out);
      putc('"', out);
    } else if (c == '\t') {
      putc('\\', out);
      putc('t', out);
    } else if (c == '\n') {
      putc('\\', out);
      putc('n', out);
    } else if (c == '\r') {
      putc('\\', out);
      putc('r', out);
    } else if (c >= 0x20 && c <= 0x7e) {
      putc(c, out);
    } else {
      fprintf(out, "\\%03o", c);
    }
  }
  putc('"', out);
}

void output_html_string(FILE* out, const char* z) {
  if (z == nullptr) return;
  while (*z) {
    int i = 0;
    while (z[i] && z[i] != '<' && z[i] != '&' && z[i] != '>' && z[i] != '"' && z[i] != '\'') {
      i++;
    }
    if (i > 0) fwrite(z, 1, (size_t)i, out);
    switch (z[i]) {
      case '<':
        fputs("&lt;", out);
        break;
      case '&':
        fputs("&amp;", out);
        break;
      case '>':
        fputs("&gt;", out);
        break;
      case '"':
        fputs("&quot;", out);
        break;
      case '\'':
        fputs("&#39;", out);
        break;
      default:
        return;
    }
    z += i + 1;
  }
}

void output_csv(ShellContext* p, const char* z, int bSep) {
  FILE* out = p->outStream;
  if (z == nullptr) {
    put_text(out, p->nullText);
  } else {
    const char* zSep = p->fieldSeparator;
    int nSep = strlen30(zSep);
    int needQuote = z[0] == 0;
    for (int i = 0; z[i] && !needQuote; i++) {
      if (needCsvQuote[(unsigned char)z[i]]) {
        needQuote = 1;
      } else if (nSep > 0 && z[i] == zSep[0] && (nSep == 1 || strncmp(&z[i], zSep, nSep) == 0)) {
        needQuote = 1;
      }
    }
    if (needQuote) {
      putc('"', out);
      for (int i = 0; z[i]; i++) {
        if (z[i] == '"') putc('"', out);
        putc(z[i], out);
      }
      putc('"', out);
    } else {
      put_text(out, z);
    }
  }
  if (bSep) put_text(out, p->fieldSeparator);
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
** Row renderer.
*/

static void render_columns(ShellContext* p, int nArg, char** azArg, char** azCol) {
  FILE* out = p->outStream;
  if (p->rowCount++ == 0) {
    for (int i = 0; i < nArg; i++) {
      int w = i < SHELL_MAX_WIDTHS ? p->columnWidths[i] : 0;
      if (w == 0) {
        const char* zName = azCol[i] ? azCol[i] : "";
        w = strlen30(zName);
        if (w < 10) w = 10;
        int n = strlen30(azArg && azArg[i] ? azArg[i] : p->nullText);
        if (w < n) w = n;
      }
      if (i < SHELL_MAX_WIDTHS) p->shownWidths[i] = w;
      if (p->showHeaders) put_cell(out, azCol[i] ? azCol[i] : "", w, i == nArg - 1 ? "\n" : "  ");
    }
    if (p->showHeaders) {
      for (int i = 0; i < nArg; i++) {
        int w = i < SHELL_MAX_WIDTHS ? p->shownWidths[i] : 10;
        if (w < 0) w = w == INT_MIN ? INT_MAX : -w;
        put_cell(out, zDashes, w, i == nArg - 1 ? "\n" : "  ");
      }
    }
  }
  if (azArg == nullptr) return;
  for (int i = 0; i < nArg; i++) {
    int w = i < SHELL_MAX_WIDTHS ? p->shownWidths[i] : 10;
    if (p->outputMode == MODE_Explain && azArg[i] && strlen30(azArg[i]) > w) {
      w = strlen30(azArg[i]);
    }
    if (i == 1 && p->opIndents && p->currentStmt) {
      if (p->opIndentPos < p->opIndentCount) put_spaces(out, p->opIndents[p->opIndentPos]);
      p->opIndentPos++;
    }
    put_cell(out, azArg[i] ? azArg[i] : p->nullText, w, i == nArg - 1 ? "\n" : "  ");
  }
}

int shell_callback(void* pArg, int nArg, char** azArg, char** azCol, int* aiType) {
  ShellContext* p = (ShellContext*)pArg;
  FILE* out = p->outStream;

  switch (p->outputMode) {
    case MODE_Line: {
      if (azArg == nullptr) break;
      int w = 5;
      for (int i = 0; i < nArg; i++) {
        int len = strlen30(azCol[i] ? azCol[i] : "");
        if (len > w) w = len;
      }
      if (p->rowCount++ > 0) putc('\n', out);
      for (int i = 0; i < nArg; i++) {
        const char* zName = azCol[i] ? azCol[i] : "";
        put_spaces(out, (long long)w - strlen30(zName));
        put_text(out, zName);
        fputs(" = ", out);
        put_text(out, azArg[i] ? azArg[i] : p->nullText);
        putc('\n', out);
      }
      break;
    }
    case MODE_Explain:
    case MODE_Column:
      render_columns(p, nArg, azArg, azCol);
      break;
    case MODE_Semi:
    case MODE_List: {
      if (p->rowCount++ == 0 && p->showHeaders) {
        for (int i = 0; i < nArg; i++) {
          put_text(out, azCol[i] ? azCol[i] : "");
          put_text(out, i == nArg - 1 ? "\n" : p->fieldSeparator);
        }
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) {
        put_text(out, azArg[i] ? azArg[i] : p->nullText);
        if (i < nArg - 1) {
          put_text(out, p->fieldSeparator);
        } else if (p->outputMode == MODE_Semi) {
          fputs(";\n", out);
        } else {
          putc('\n', out);
        }
      }
      break;
    }
    case MODE_Html: {
      if (p->rowCount++ == 0 && p->showHeaders) {
        fputs("<TR>", out);
        for (int i = 0; i < nArg; i++) {
          fputs("<TH>", out);
          output_html_string(out, azCol[i]);
          fputs("</TH>\n", out);
        }
        fputs("</TR>\n", out);
      }
      if (azArg == nullptr) break;
      fputs("<TR>", out);
      for (int i = 0; i < nArg; i++) {
        fputs("<TD>", out);
        output_html_string(out, azArg[i] ? azArg[i] : p->nullText);
        fputs("</TD>\n", out);
      }
      fputs("</TR>\n", out);
      break;
    }
    case MODE_Tcl: {
      if (p->rowCount++ == 0 && p->showHeaders) {
        for (int i = 0; i < nArg; i++) {
          output_c_string(out, azCol[i] ? azCol[i] : "");
          if (i < nArg - 1) put_text(out, p->fieldSeparator);
        }
        putc('\n', out);
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) {
        output_c_string(out, azArg[i] ? azArg[i] : p->nullText);
        if (i < nArg - 1) put_text(out, p->fieldSeparator);
      }
      putc('\n', out);
      break;
    }
    case MODE_Csv: {
      if (p->rowCount++ == 0 && p->showHeaders) {
        for (int i = 0; i < nArg; i++) {
          output_csv(p, azCol[i] ? azCol[i] : "", i < nArg - 1);
        }
        putc('\n', out);
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) output_csv(p, azArg[i], i < nArg - 1);
      putc('\n', out);
      break;
    }
    case MODE_Insert: {
      p->rowCount++;
      if (azArg == nullptr) break;
      fprintf(out, "INSERT INTO %s VALUES(", p->insertTable ? p->insertTable : "");
      for (int i = 0; i < nArg; i++) {
        const char* zSep = i > 0 ? "," : "";
        put_text(out, zSep);
        if (azArg[i] == nullptr || (aiType && aiType[i] == OSTREL_TYPE_NULL)) {
          fputs("NULL", out);
        } else if (aiType && aiType[i] == OSTREL_TYPE_TEXT) {
          output_quoted_string(out, azArg[i]);
        } else if (aiType && (aiType[i] == OSTREL_TYPE_INTEGER || aiType[i] == OSTREL_TYPE_FLOAT)) {
          put_text(out, azArg[i]);
        } else if (aiType && aiType[i] == OSTREL_TYPE_BLOB && p->currentStmt) {
          const void* pBlob = ostrel3_column_blob(p->currentStmt, i);
          int nBlob = ostrel3_column_bytes(p->currentStmt, i);
          output_hex_blob(out, pBlob, pBlob ? nBlob : 0);
        } else if (isNumber(azArg[i])) {
          put_text(out, azArg[i]);
        } else {
          output_quoted_string(out, azArg[i]);
        }
      }
      fputs(");\n", out);
      break;
    }
    default:
      break;
  }
  return 0;
}
