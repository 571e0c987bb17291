// The row renderer against a plain model of each output mode: the layouts written piece by
// piece with the stream's own formatted writes ("%-*.*s%s", "%*s = %s\n", ...). Random
// statements (widths of every sign and size, multi-byte and long values, NULLs, separators and
// null texts of several lengths, more than 100 columns, EXPLAIN indentation, insert-mode
// types) go through the renderer in each of its ways in (a row at a time, measured and
// unterminated values, batched) and must give the model's bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "render.h"

// The renderer needs only these from the rest of the shell and the engine. The blob of every
// column is kBlob.
static const unsigned char kBlob[] = {0x00, 0x7f, 0xab, 0x10};
// The mask keeps the low 30 bits, so the result is never negative as an int.
int strlen30(const char* z) {
  return 0x3fffffff & (int)strlen(z);
}
// The statement pointer is ignored, which is what allows setup() to pass one that does not point
// to a real statement.
extern "C" const void* ostrel3_column_blob(ostrel3_statement*, int) {
  return kBlob;
}
extern "C" int ostrel3_column_bytes(ostrel3_statement*, int) {
  return (int)sizeof(kBlob);
}

namespace {

const char kDashes[] =
    "---------------------------------------------------------------------------------------------";

// Writes z as a double-quoted string with backslash escapes. Bytes outside printable ASCII become
// three octal digits each, so the two bytes c3 a9 come out as \303\251.
void model_c_string(FILE* out, const char* z) {
  fputc('"', out);
  // Read as unsigned, because a negative char would fail the range test below and then print as a
  // much longer octal number.
  for (const unsigned char* s = (const unsigned char*)z; *s; s++) {
    unsigned c = *s;
    if (c == '\\') {
      fputs("\\\\", out);
    } else if (c == '"') {
      fputs("\\\"", out);
    } else if (c == '\t') {
      fputs("\\t", out);
    } else if (c == '\n') {
      fputs("\\n", out);
    } else if (c == '\r') {
      fputs("\\r", out);
    } else if (c >= 0x20 && c <= 0x7e) {
      fputc((int)c, out);
    } else {
      fprintf(out, "\\%03o", c);
    }
  }
  fputc('"', out);
}

void model_html(FILE* out, const char* z) {
  // Column names arrive here unreplaced when they are null, and then give an empty heading cell.
  if (z == nullptr) return;
  for (; *z; z++) {
    switch (*z) {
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
        fputc(*z, out);
    }
  }
}

void model_quoted(FILE* out, const char* z) {
  fputc('\'', out);
  for (; *z; z++) {
    // A quote inside the text is doubled, so it's becomes 'it''s'.
    if (*z == '\'') fputc('\'', out);
    fputc(*z, out);
  }
  fputc('\'', out);
}

void model_csv(FILE* out, const ShellContext* p, const char* z, int bSep) {
  if (z == nullptr) {
    // The null text is written as it stands, without quotes, even when it contains the separator.
    fprintf(out, "%s", p->nullText);
  } else {
    const char* zSep = p->fieldSeparator;
    const size_t nSep = strlen(zSep);
    // An empty string starts out as needing quotes, which keeps it distinct from a NULL shown with
    // an empty null text.
    bool quote = z[0] == 0;
    for (const char* s = z; *s; s++) {
      unsigned c = (unsigned char)*s;
      // Spaces, control characters, both kinds of quote and every byte from 0x7f up force quoting,
      // so any multi-byte character does too.
      if (c <= 0x20 || c == '"' || c == '\'' || c >= 0x7f) quote = true;
      // The separator may be several characters long and is looked for at each position: with "::"
      // the value a::b is quoted, with "|" it is not. The length test matters because comparing
      // zero characters always matches, and an empty separator would then quote every value.
      if (nSep > 0 && strncmp(s, zSep, nSep) == 0) quote = true;
    }
    if (quote) {
      fputc('"', out);
      for (const char* s = z; *s; s++) {
        if (*s == '"') fputc('"', out);
        fputc(*s, out);
      }
      fputc('"', out);
    } else {
      fprintf(out, "%s", z);
    }
  }
  if (bSep) fprintf(out, "%s", p->fieldSeparator);
}

// Accepts an optional sign, digits, an optional fraction and an optional exponent, and the whole
// string must be used up. -12 and 3.5e2 pass. Inf, the empty string and a number ending in its
// decimal point do not.
bool model_is_number(const char* z) {
  if (*z == '-' || *z == '+') z++;
  if (*z < '0' || *z > '9') return false;
  while (*z >= '0' && *z <= '9') z++;
  if (*z == '.') {
    z++;
    if (*z < '0' || *z > '9') return false;
    while (*z >= '0' && *z <= '9') z++;
  }
  if (*z == 'e' || *z == 'E') {
    z++;
    if (*z == '+' || *z == '-') z++;
    if (*z < '0' || *z > '9') return false;
    while (*z >= '0' && *z <= '9') z++;
  }
  return *z == 0;
}

void model_cell(FILE* out, int w, const char* z, const char* zEnd) {
  // The sign of w picks the alignment and its size is both the padding and the cut, counted in
  // bytes. The text -12 gets seven spaces after it at width 10 and nine before it at width -12,
  // while width 3 cuts exactly10! to exa. A cut may fall inside a multi-byte character.
  if (w >= 0) {
    fprintf(out, "%-*.*s%s", w, w, z, zEnd);
  } else {
    fprintf(out, "%*.*s%s", -w, -w, z, zEnd);
  }
}

// One call of the renderer, as the layouts are described: format by format.
void model_row(ShellContext* p, FILE* out, int nArg, char** azArg, char** azCol, int* aiType) {
  auto name = [&](int i) { return azCol[i] ? azCol[i] : ""; };
  // Looks into azArg, so it may be called only once azArg is known not to be null.
  auto value = [&](int i) { return azArg[i] ? azArg[i] : p->nullText; };
  auto end = [&](int i) { return i == nArg - 1 ? "\n" : "  "; };
  switch (p->outputMode) {
    case MODE_Line: {
      // A call without values prints nothing in this mode and does not count as a row.
      if (azArg == nullptr) break;
      // Names are right-aligned to the longest one, but to at least 5 places, so a column named a
      // prints as four spaces, a and the equals sign.
      int w = 5;
      for (int i = 0; i < nArg; i++) {
        if (strlen30(name(i)) > w) w = strlen30(name(i));
      }
      // The blank line goes between records, so the first one has none before it.
      if (p->rowCount++ > 0) fprintf(out, "\n");
      for (int i = 0; i < nArg; i++) fprintf(out, "%*s = %s\n", w, name(i), value(i));
      break;
    }
    case MODE_Column:
    case MODE_Explain: {
      // The first call settles the widths for the whole statement, even when it brings no values.
      // Later rows only read shownWidths.
      if (p->rowCount++ == 0) {
        for (int i = 0; i < nArg; i++) {
          int w = i < 100 ? p->columnWidths[i] : 0;
          // Width 0 asks for a width taken from the content: the longest of 10, the name and the
          // first row's value. A 16-byte name gives 16, and in column mode longer values in later
          // rows are cut to that.
          if (w == 0) {
            w = 10;
            if (strlen30(name(i)) > w) w = strlen30(name(i));
            int n = strlen30(azArg ? value(i) : p->nullText);
            if (n > w) w = n;
          }
          // The width arrays have no slot for columns from index 100 on. Their headings use the
          // width just worked out, while their dashes and values use 10.
          if (i < 100) p->shownWidths[i] = w;
          if (p->showHeaders) model_cell(out, w, name(i), end(i));
        }
        if (p->showHeaders) {
          for (int i = 0; i < nArg; i++) {
            // The sign only means right alignment, so it is dropped for the dashes. A column wider
            // than kDashes is filled up with spaces.
            int u = i < 100 ? abs(p->shownWidths[i]) : 10;
            fprintf(out, "%-*.*s%s", u, u, kDashes, end(i));
          }
        }
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) {
        int w = i < 100 ? p->shownWidths[i] : 10;
        // Explain widens the cell for this row alone instead of cutting the value. A length is
        // always greater than a negative width, so a non-null value in a right-aligned column
        // prints at exactly its own length.
        if (p->outputMode == MODE_Explain && azArg[i] && strlen30(azArg[i]) > w) {
          w = strlen30(azArg[i]);
        }
        // Only the second column is indented, and only while a statement is set. The format prints
        // an empty string padded to the indent, that is, just the spaces.
        if (i == 1 && p->opIndents && p->currentStmt) {
          if (p->opIndentPos < p->opIndentCount) {
            fprintf(out, "%*.s", p->opIndents[p->opIndentPos], "");
          }
          // Moves on once per row even after the list has run out, so later rows simply get no
          // indent.
          p->opIndentPos++;
        }
        model_cell(out, w, value(i), end(i));
      }
      break;
    }
    case MODE_List:
    case MODE_Semi: {
      // The increment stands before the header test so that rows are counted with headers off too.
      if (p->rowCount++ == 0 && p->showHeaders) {
        for (int i = 0; i < nArg; i++) {
          fprintf(out, "%s%s", name(i), i == nArg - 1 ? "\n" : p->fieldSeparator);
        }
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) {
        fprintf(out, "%s", value(i));
        if (i < nArg - 1) {
          fprintf(out, "%s", p->fieldSeparator);
        } else {
          fprintf(out, p->outputMode == MODE_Semi ? ";\n" : "\n");
        }
      }
      break;
    }
    case MODE_Html: {
      if (p->rowCount++ == 0 && p->showHeaders) {
        fprintf(out, "<TR>");
        for (int i = 0; i < nArg; i++) {
          fprintf(out, "<TH>");
          model_html(out, azCol[i]);
          fprintf(out, "</TH>\n");
        }
        fprintf(out, "</TR>\n");
      }
      if (azArg == nullptr) break;
      fprintf(out, "<TR>");
      for (int i = 0; i < nArg; i++) {
        fprintf(out, "<TD>");
        // The null text passes through the escaping like any value, so a null text of "q" in
        // double quotes comes out with &quot; on both sides.
        model_html(out, value(i));
        fprintf(out, "</TD>\n");
      }
      fprintf(out, "</TR>\n");
      break;
    }
    case MODE_Tcl: {
      if (p->rowCount++ == 0 && p->showHeaders) {
        for (int i = 0; i < nArg; i++) {
          model_c_string(out, name(i));
          if (i < nArg - 1) fprintf(out, "%s", p->fieldSeparator);
        }
        fprintf(out, "\n");
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) {
        model_c_string(out, value(i));
        if (i < nArg - 1) fprintf(out, "%s", p->fieldSeparator);
      }
      fprintf(out, "\n");
      break;
    }
    case MODE_Csv: {
      if (p->rowCount++ == 0 && p->showHeaders) {
        // A null name becomes an empty string here and so prints as a pair of quotes. The rows
        // below pass azArg unreplaced, because model_csv must see the null to write the null text.
        for (int i = 0; i < nArg; i++) model_csv(out, p, name(i), i < nArg - 1);
        fprintf(out, "\n");
      }
      if (azArg == nullptr) break;
      for (int i = 0; i < nArg; i++) model_csv(out, p, azArg[i], i < nArg - 1);
      fprintf(out, "\n");
      break;
    }
    case MODE_Insert: {
      p->rowCount++;
      if (azArg == nullptr) break;
      fprintf(out, "INSERT INTO %s VALUES(", p->insertTable);
      for (int i = 0; i < nArg; i++) {
        const char* zSep = i > 0 ? "," : "";
        // Without types every value has type 0 and falls through to the test of whether it looks
        // like a number.
        const int t = aiType ? aiType[i] : 0;
        // Tested first because all the later branches read the value. A column typed NULL prints
        // NULL whatever its text.
        if (azArg[i] == nullptr || t == OSTREL_TYPE_NULL) {
          fprintf(out, "%sNULL", zSep);
        } else if (t == OSTREL_TYPE_TEXT) {
          fprintf(out, "%s", zSep);
          model_quoted(out, azArg[i]);
        } else if (t == OSTREL_TYPE_INTEGER || t == OSTREL_TYPE_FLOAT) {
          fprintf(out, "%s%s", zSep, azArg[i]);
        } else if (t == OSTREL_TYPE_BLOB && p->currentStmt) {
          fprintf(out, "%sX'", zSep);
          for (unsigned char b : kBlob) fprintf(out, "%02x", b);
          fprintf(out, "'");
        } else if (model_is_number(azArg[i])) {
          fprintf(out, "%s%s", zSep, azArg[i]);
        } else {
          fprintf(out, "%s", zSep);
          model_quoted(out, azArg[i]);
        }
      }
      fprintf(out, ");\n");
      break;
    }
    // Any other mode writes nothing and leaves the row count alone.
    default:
      break;
  }
}

// A memory stream and its text.
class Sink {
 public:
  Sink() : f_(open_memstream(&buf_, &len_)) {}
  ~Sink() {
    // Closing comes first because it may still write to the buffer. The buffer of a memory stream
    // belongs to the caller and is freed separately.
    fclose(f_);
    free(buf_);
  }
  FILE* stream() { return f_; }
  std::string text() {
    // buf_ and len_ are brought up to date only by a flush or a close. Taking the length from len_
    // keeps zero bytes in the output.
    fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // Both are declared before f_ so that their initial values are set before open_memstream stores
  // into them. In the other order these initialisers would overwrite what it had stored.
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

// One random statement: its settings, names, rows and types.
struct Statement {
  int mode = MODE_List;
  int headers = 0;
  std::string sep = "|";
  std::string null;
  std::vector<int> widths;
  std::vector<std::string> names;
  // The pointers lead to string literals or into the generator's long values, so a Statement must
  // not be used after its Generator is gone.
  std::vector<std::vector<const char*>> rows;  // null entries are NULL values
  std::vector<int> types;                      // empty: no types
  bool stmtSet = false;
  std::vector<int> indents;
};

class Generator {
 public:
  // The same seed gives the same run of statements, so the number in a failure message leads back
  // to the same statement. longs_ is filled only here, because rows keep pointers into its
  // strings.
  explicit Generator(unsigned seed) : rng_(seed) {
    longs_.push_back(std::string(300, 'w'));
    longs_.push_back(std::string(4090, 'x') + "\xc3\xa9" + "\t,");
    longs_.push_back(std::string(5000, '\''));
    longs_.push_back(std::string(70000, 'z') + "<\"");
  }
  // Gives 0 to n - 1, so n has to be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  const char* value() {
    static const char* const kShort[] = {"",
                                         "1",
                                         "-12",
                                         "3.5e2",
                                         "Inf",
                                         "x y",
                                         "it's",
                                         "a\"b",
                                         "<&>'",
                                         "a,b",
                                         "a::b",
                                         "::",
                                         "\t\n\r",
                                         "\x01\x7f\x1b",
                                         "h\xc3\xa9llo",
                                         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                         "\xf0\x9f\x98\x80",
                                         "\xff\x80",
                                         "exactly10!",
                                         "del\x7f",
                                         "eleven_byte",
                                         "back\\slash",
                                         "1234567890123456789"};
    const int n = (int)(sizeof(kShort) / sizeof(kShort[0]));
    // The six extra numbers are two chances of NULL and one for each of the four long values. The
    // last, n + 5, maps to index 3.
    int k = pick(n + 6);
    if (k < n) return kShort[k];
    if (k < n + 2) return nullptr;
    return longs_[(size_t)(k - n - 2)].c_str();
  }

  Statement statement() {
    static const int kModes[] = {MODE_Line,   MODE_Column, MODE_List, MODE_Semi,    MODE_Html,
                                 MODE_Insert, MODE_Tcl,    MODE_Csv,  MODE_Explain, 9};
    static const char* const kSeps[] = {"|", ",", "::", "", "\t", "1234567890123456789", " "};
    static const char* const kNulls[] = {"", "N", "NULL-TEXT-LONGER", "a,b", "\"q\""};
    static const int kWidths[] = {0, 0, 1, 3, -3, 10, -12, 93, 94, -120, 200, -5000, 5000};
    static const char* const kNames[] = {"a",   "",  "long_column_name", "x\"y<", "\xe6\x97\xa5",
                                         "n,1", "ab"};
    Statement s;
    s.mode = kModes[pick(10)];
    s.headers = pick(2);
    s.sep = kSeps[pick(7)];
    s.null = kNulls[pick(5)];
    // One statement in eight has 98 to 103 columns, on both sides of the 100 that the width arrays
    // hold. The others have 1 to 5.
    int nCol = pick(8) == 0 ? 98 + pick(6) : 1 + pick(5);
    int nWidths = pick(3) == 0 ? 0 : pick(nCol > 100 ? 100 : nCol + 2);
    for (int i = 0; i < nWidths; i++) s.widths.push_back(kWidths[pick(13)]);
    for (int i = 0; i < nCol; i++) {
      s.names.push_back(pick(4) == 0 ? std::string(kNames[pick(7)]) + std::to_string(i)
                                     : std::string(kNames[pick(7)]));
    }
    if (pick(3) == 0) s.names.push_back(std::string(150, 'N'));  // a name wider than most cells
    // Counted again because the long name may just have added a column, which needs values and a
    // type as well.
    nCol = (int)s.names.size();
    const bool typed = pick(3) != 0;
    s.stmtSet = pick(4) != 0;
    // No rows at all is a wanted case: both runs then make a single call without values, which may
    // still print headers.
    int nRows = pick(5);
    for (int r = 0; r < nRows; r++) {
      std::vector<const char*> row;
      for (int i = 0; i < nCol; i++) row.push_back(value());
      s.rows.push_back(row);
    }
    if (typed) {
      // One type per column for every row; a NULL-typed column holds NULLs, and a typed
      // number column holds numbers, as the engine would give them.
      for (int i = 0; i < nCol; i++) {
        int t = 1 + pick(5);
        s.types.push_back(t);
        for (auto& row : s.rows) {
          if (t == OSTREL_TYPE_NULL) row[(size_t)i] = nullptr;
          // The text of a blob is left empty because its bytes come from ostrel3_column_blob.
          if (t == OSTREL_TYPE_BLOB) row[(size_t)i] = "";
          if ((t == OSTREL_TYPE_INTEGER || t == OSTREL_TYPE_FLOAT) && row[(size_t)i]) {
            row[(size_t)i] = t == OSTREL_TYPE_INTEGER ? "-12" : "3.5e2";
          }
        }
      }
    }
    if (pick(2)) {
      // Gives from none to one more than the number of rows, so the indents may run out early or
      // be left over.
      int n = pick(nRows + 2);
      for (int i = 0; i < n; i++) s.indents.push_back(2 * pick(4));
    }
    return s;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> longs_;
};

// The indents are copied into the caller's vector because p keeps a pointer to its data. That
// vector must live as long as p is in use.
void setup(ShellContext& p, const Statement& s, FILE* out, std::vector<int>& indents) {
  memset(&p, 0, sizeof(p));
  p.outStream = out;
  p.outputMode = s.mode;
  p.showHeaders = s.headers;
  // A text too long for its array is cut. The model reads the separator and null text back from p,
  // so both sides work with the same cut text.
  snprintf(p.fieldSeparator, sizeof(p.fieldSeparator), "%s", s.sep.c_str());
  snprintf(p.nullText, sizeof(p.nullText), "%s", s.null.c_str());
  for (size_t i = 0; i < s.widths.size(); i++) p.columnWidths[i] = s.widths[i];
  set_table_name(&p, "t");
  // Any non-null pointer will do, since the two column functions above never look at it.
  if (s.stmtSet) p.currentStmt = reinterpret_cast<ostrel3_statement*>(&p);
  indents = s.indents;
  if (!indents.empty()) {
    p.opIndents = indents.data();
    p.opIndentCount = (int)indents.size();
  }
}

std::string run_model(const Statement& s) {
  Sink sink;
  ShellContext p;
  std::vector<int> indents;
  setup(p, s, sink.stream(), indents);
  std::vector<char*> azCol;
  for (const auto& n : s.names) azCol.push_back(const_cast<char*>(n.c_str()));
  const int nCol = (int)azCol.size();
  int* aiType = s.types.empty() ? nullptr : const_cast<int*>(s.types.data());
  // Without rows the headers still have to be checked, so one call is made with null values, as
  // run_renderer does.
  if (s.rows.empty()) model_row(&p, sink.stream(), nCol, nullptr, azCol.data(), nullptr);
  for (const auto& row : s.rows) {
    model_row(&p, sink.stream(), nCol, const_cast<char**>(row.data()), azCol.data(), aiType);
  }
  set_table_name(&p, nullptr);
  return sink.text();
}

// way: 0 a row at a time; 1 measured values, unterminated where the mode allows it; 2 the
// same inside a batch.
std::string run_renderer(const Statement& s, int way) {
  Sink sink;
  ShellContext p;
  std::vector<int> indents;
  setup(p, s, sink.stream(), indents);
  std::vector<char*> azCol;
  for (const auto& n : s.names) azCol.push_back(const_cast<char*>(n.c_str()));
  const int nCol = (int)azCol.size();
  int* aiType = s.types.empty() ? nullptr : const_cast<int*>(s.types.data());
  // A batch may be refused. The result is kept so that render_batch_end is called only for a batch
  // that was begun.
  const bool batched = way == 2 && render_batch_begin(sink.stream());
  if (s.rows.empty()) shell_callback(&p, nCol, nullptr, azCol.data(), nullptr);
  const bool unterminated = way > 0 && (s.mode == MODE_List || s.mode == MODE_Semi ||
                                        s.mode == MODE_Column || s.mode == MODE_Explain);
  for (const auto& row : s.rows) {
    if (way == 0) {
      shell_callback(&p, nCol, const_cast<char**>(row.data()), azCol.data(), aiType);
      continue;
    }
    std::vector<std::string> copies;
    // azArg keeps pointers into these strings. If the vector grew, it would move them, and short
    // strings that store their text inside the object would leave those pointers dangling.
    copies.reserve(row.size());
    std::vector<char*> azArg;
    std::vector<size_t> anLen;
    for (const char* v : row) {
      anLen.push_back(v ? strlen(v) : 0);
      if (v && unterminated) {
        // The measured length covers only the value, so a renderer that reads on to the terminator
        // prints the extra text and fails the comparison.
        copies.push_back(std::string(v) + "JUNK-AFTER-THE-VALUE");
        azArg.push_back(copies.back().data());
      } else {
        azArg.push_back(const_cast<char*>(v));
      }
    }
    shell_render_row(&p, nCol, azArg.data(), anLen.data(), azCol.data(), aiType);
  }
  // The batch is ended before the text is read and before the sink closes its stream.
  if (batched) render_batch_end();
  set_table_name(&p, nullptr);
  return sink.text();
}

TEST(RendererModel, RandomStatementsMatchTheFormattedLayouts) {
  Generator gen(20261221);
  for (int n = 0; n < 1500; n++) {
    const Statement s = gen.statement();
    const std::string want = run_model(s);
    // All three ways get the same statement and must each match the one model text. Each run sets
    // up its own context, since rendering changes the row count and the indent position.
    for (int way = 0; way < 3; way++) {
      const std::string got = run_renderer(s, way);
      if (got != want) {
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
        // Shows up to 40 bytes on each side of the difference, as whole outputs can be very long.
        // The test then stops at this first mismatch.
        ADD_FAILURE() << "statement " << n << " mode " << s.mode << " way " << way
                      << ": first difference at byte " << at << " of " << want.size() << " (got "
                      << got.size() << "): want \"" << want.substr(at > 40 ? at - 40 : 0, 80)
                      << "\" got \"" << got.substr(at > 40 ? at - 40 : 0, 80) << "\"";
        return;
      }
    }
  }
}

}  // namespace
