/*
** meta.cpp: meta-command dispatch, the argument parsers and the branches for flags, help,
** version and display settings.
**
** A command is selected by walking one constant table in order: the first row whose name
** starts with the command word (and whose minimum length and extra condition hold) wins, so
** the order of the rows decides what each abbreviation means.
*/
#include "meta.h"

#include <cstdlib>
#include <cstring>

#include "clone.h"
#include "dump.h"
#include "exec.h"
#include "import.h"
#include "render.h"

/* ---------------------------------------------------------------------------------------
** Argument parsers.
*/

static inline int isMetaSpace(unsigned char c) {
  // The set is the six ASCII blanks, fixed here so that word splitting does not depend on the
  // locale as isspace() would.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static inline int isOctalDigit(char c) {
  return c >= '0' && c <= '7';
}

void resolve_backslashes(char* z) {
  int i;
  int j;
  char c;
  for (i = j = 0; (c = z[i]) != 0; i++, j++) {
    if (c == '\\') {
      c = z[++i];
      if (c == 0) break; /* a trailing backslash is dropped */
      if (c == 'n') {
        c = '\n';
      } else if (c == 't') {
        c = '\t';
      } else if (c == 'r') {
        c = '\r';
      } else if (isOctalDigit(c)) {
        // Takes one to three octal digits. For \101, v goes 1, then 1*8+0 = 8, then 8*8+1 = 65,
        // which is the letter A. The lookahead at z[i + 1] is sound because z[i] is a digit, so
        // the next byte is at worst the terminator.
        int v = c - '0';
        if (isOctalDigit(z[i + 1])) {
          i++;
          v = (v << 3) + z[i] - '0';
          if (isOctalDigit(z[i + 1])) {
            i++;
            v = (v << 3) + z[i] - '0';
          }
        }
        // Three digits can exceed a byte: \777 is 511 and the mask keeps 255. A result of 0 does
        // not stop the loop, which tests the byte read and not the one written, but readers of the
        // word will see it end there.
        c = (char)(v & 0xff);
      }
    }
    z[j] = c;
  }
  // If j equals i nothing was shortened and the old terminator is still in place. Otherwise the
  // text moved left and needs a new one; this also covers the break on a trailing backslash, where
  // i has advanced and j has not.
  if (j < i) z[j] = 0;
}

// The -1 for anything else, the terminator included, is what ends the digit loops in integerValue
// and booleanValue.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an optional sign, then decimal or 0x digits, then an optional size suffix. "-2KiB" gives
// 2, then 2048, then -2048. Nothing is reported as an error: empty text gives 0, and a tail that
// is no suffix is ignored, so "12abc" gives 12.
ostrel3_int64 integerValue(const char* zArg) {
  static const struct {
    const char* zSuffix;
    ostrel3_uint64 iMult;
  } sizeSuffixes[] = {
      {"KiB", 1024}, {"MiB", 1024 * 1024}, {"GiB", 1024 * 1024 * 1024},
      {"KB", 1000},  {"MB", 1000000},      {"GB", 1000000000},
      {"K", 1000},   {"M", 1000000},       {"G", 1000000000},
  };
  /* Unsigned arithmetic: overflow wraps around instead of being undefined. */
  ostrel3_uint64 v = 0;
  int isNeg = 0;
  if (zArg[0] == '-') {
    isNeg = 1;
    zArg++;
  } else if (zArg[0] == '+') {
    zArg++;
  }
  // Just the lowercase prefix selects hexadecimal. A suffix may still follow: the K in "0x10K" is
  // no hex digit, so the loop stops at 16 and the table makes it 16000.
  if (zArg[0] == '0' && zArg[1] == 'x') {
    int x;
    zArg += 2;
    while ((x = hexDigitValue(zArg[0])) >= 0) {
      v = (v << 4) + (ostrel3_uint64)x;
      zArg++;
    }
  } else {
    while (zArg[0] >= '0' && zArg[0] <= '9') {
      v = v * 10 + (ostrel3_uint64)(zArg[0] - '0');
      zArg++;
    }
  }
  for (const auto& s : sizeSuffixes) {
    // The whole remaining text has to equal a suffix, so "K" cannot match the front of "KB" or
    // "KiB" and the order of the rows has no effect on the result.
    if (ostrel3_stricmp(zArg, s.zSuffix) == 0) {
      v *= s.iMult;
      break;
    }
  }
  // Negating last, while still unsigned, lets the smallest 64-bit value through: for
  // -9223372036854775808, v is 2^63, 0 - v is 2^63 again, and the cast turns that bit pattern into
  // the negative number without a signed overflow.
  if (isNeg) v = 0 - v;
  return (ostrel3_int64)v;
}

// The result is not limited to 0 and 1: a plain number comes back as itself, so "2" gives 2, and
// callers that compare with 1 will notice. Text that is neither a number nor one of the four words
// counts as no, after a message.
int booleanValue(const char* zArg) {
  int i;
  if (zArg[0] == '0' && zArg[1] == 'x') {
    for (i = 2; hexDigitValue(zArg[i]) >= 0; i++) {
    }
  } else {
    for (i = 0; zArg[i] >= '0' && zArg[i] <= '9'; i++) {
    }
  }
  // The text counts as a number when digits reach its very end. A sign or a suffix fails this
  // test, so "-1" and "1K" go on to the word comparisons. With i at 0 the text is empty or starts
  // with another character, and integerValue would turn that into a silent 0.
  if (i > 0 && zArg[i] == 0) return (int)(integerValue(zArg) & 0xffffffff);
  if (ostrel3_stricmp(zArg, "on") == 0 || ostrel3_stricmp(zArg, "yes") == 0) return 1;
  if (ostrel3_stricmp(zArg, "off") == 0 || ostrel3_stricmp(zArg, "no") == 0) return 0;
  fprintf(stderr, "ERROR: Not a boolean value: \"%s\". Assuming \"no\".\n", zArg);
  return 0;
}

/* ---------------------------------------------------------------------------------------
** Help text.
*/

const char zHelp[] =
    ".backup ?DB? FILE      Backup DB (default \"main\") to FILE\n"
    ".bail on|off           Stop after hitting an error.  Default OFF\n"
    ".clone NEWDB           Clone data into NEWDB from the existing database\n"
    ".databases             List names and files of attached databases\n"
    ".dump ?TABLE? ...      Dump the database in an SQL text format\n"
    "                         If TABLE specified, only dump tables matching\n"
    "                         LIKE pattern TABLE.\n"
    ".echo on|off           Turn command echo on or off\n"
    ".exit                  Exit this program\n"
    ".explain ?on|off?      Turn output mode suitable for EXPLAIN on or off.\n"
    "                         With no args, it turns EXPLAIN on.\n"
    ".headers on|off        Turn display of headers on or off\n"
    ".help                  Show this message\n"
    ".import FILE TABLE     Import data from FILE into TABLE\n"
    ".indices ?TABLE?       Show names of all indices\n"
    "                         If TABLE specified, only show indices for tables\n"
    "                         matching LIKE pattern TABLE.\n"
    ".load FILE ?ENTRY?     Load an extension library\n"
    ".log FILE|off          Turn logging on or off.  FILE can be stderr/stdout\n"
    ".mode MODE ?TABLE?     Set output mode where MODE is one of:\n"
    "                         csv      Comma-separated values\n"
    "                         column   Left-aligned columns.  (See .width)\n"
    "                         html     HTML <table> code\n"
    "                         insert   SQL insert statements for TABLE\n"
    "                         line     One value per line\n"
    "                         list     Values delimited by .separator string\n"
    "                         tabs     Tab-separated values\n"
    "                         tcl      TCL list elements\n"
    ".nullvalue STRING      Use STRING in place of NULL values\n"
    ".once FILENAME         Output for the next SQL command only to FILENAME\n"
    ".open ?FILENAME?       Close existing database and reopen FILENAME\n"
    ".output ?FILENAME?     Send output to FILENAME or stdout\n"
    ".print STRING...       Print literal STRING\n"
    ".prompt MAIN CONTINUE  Replace the standard prompts\n"
    ".quit                  Exit this program\n"
    ".read FILENAME         Execute SQL in FILENAME\n"
    ".restore ?DB? FILE     Restore content of DB (default \"main\") from FILE\n"
    ".save FILE             Write in-memory database into FILE\n"
    ".schema ?TABLE?        Show the CREATE statements\n"
    "                         If TABLE specified, only show tables matching\n"
    "                         LIKE pattern TABLE.\n"
    ".separator STRING      Change separator used by output mode and .import\n"
    ".shell CMD ARGS...     Run CMD ARGS... in a system shell\n"
    ".show                  Show the current values for various settings\n"
    ".stats on|off          Turn stats on or off\n"
    ".system CMD ARGS...    Run CMD ARGS... in a system shell\n"
    ".tables ?TABLE?        List names of tables\n"
    "                         If TABLE specified, only list tables matching\n"
    "                         LIKE pattern TABLE.\n"
    ".timeout MS            Try opening locked tables for MS milliseconds\n"
    ".timer on|off          Turn SQL timer on or off\n"
    ".trace FILE|off        Output each SQL statement as it is run\n"
    ".vfsname ?AUX?         Print the name of the VFS stack\n"
    ".width NUM1 NUM2 ...   Set column widths for \"column\" mode\n"
    "                         Negative values right-justify\n";

/* ---------------------------------------------------------------------------------------
** Simple commands.
*/

/* The five flag commands: exactly one argument. */
static int set_flag(int* pFlag, int nArg, char** azArg, const char* zUsage) {
  // nArg counts the command word too, so 2 means one argument. On a wrong count the flag keeps its
  // old value.
  if (nArg != 2) {
    fprintf(stderr, "%s", zUsage);
    return 1;
  }
  *pFlag = booleanValue(azArg[1]);
  return 0;
}

// This flag and the timer's are globals, not fields of the record, which is why those two handlers
// leave the context unnamed.
static int meta_bail(ShellContext*, int nArg, char** azArg, int*) {
  return set_flag(&bail_on_error, nArg, azArg, "Usage: .bail on|off\n");
}
static int meta_echo(ShellContext* p, int nArg, char** azArg, int*) {
  return set_flag(&p->echoInput, nArg, azArg, "Usage: .echo on|off\n");
}
static int meta_eqp(ShellContext* p, int nArg, char** azArg, int*) {
  return set_flag(&p->autoQueryPlan, nArg, azArg, "Usage: .eqp on|off\n");
}
static int meta_stats(ShellContext* p, int nArg, char** azArg, int*) {
  return set_flag(&p->showStats, nArg, azArg, "Usage: .stats on|off\n");
}
static int meta_timer(ShellContext*, int nArg, char** azArg, int*) {
  return set_flag(&enableTimer, nArg, azArg, "Usage: .timer on|off\n");
}

static int meta_exit(ShellContext*, int nArg, char** azArg, int*) {
  if (nArg >= 2) {
    int rc = (int)integerValue(azArg[1]);
    // A nonzero code ends the process right here, so nothing after the handler call in
    // do_meta_command runs. A code of 0, or none, takes the ordinary way out through the return
    // value 2.
    if (rc) exit(rc);
  }
  return 2;
}

static int meta_quit(ShellContext*, int, char**, int*) {
  return 2;
}

static int meta_help(ShellContext* p, int, char**, int*) {
  fprintf(p->outStream, "%s", zHelp);
  return 0;
}

static int meta_version(ShellContext* p, int, char**, int*) {
  fprintf(p->outStream, "Ostrel %s %s\n", ostrel3_libversion(), ostrel3_sourceid());
  return 0;
}

/* ---------------------------------------------------------------------------------------
** Display settings.
*/

static int meta_explain(ShellContext* p, int nArg, char** azArg, int*) {
  // With no argument the mode is switched on. The test below is for exactly 1, so every other
  // number takes the same path as "off".
  int val = nArg >= 2 ? booleanValue(azArg[1]) : 1;
  if (val == 1) {
    // Settings are saved on the first switch only. A second ".explain on" would otherwise save the
    // explain layout over the user's own, and "off" could no longer bring that back.
    if (!p->savedDisplay.valid) {
      p->savedDisplay.valid = 1;
      p->savedDisplay.outputMode = p->outputMode;
      p->savedDisplay.showHeaders = p->showHeaders;
      memcpy(p->savedDisplay.columnWidths, p->columnWidths, sizeof(p->columnWidths));
    }
    p->outputMode = MODE_Explain;
    p->showHeaders = 1;
    // The eight explain widths fill just the front of the array, so it is cleared first; otherwise
    // widths set by .width would survive for later columns. A width of 0 makes the renderer derive
    // one from the heading and the first row.
    memset(p->columnWidths, 0, sizeof(p->columnWidths));
    static const int aExplainWidths[8] = {4, 13, 4, 4, 4, 13, 2, 13};
    memcpy(p->columnWidths, aExplainWidths, sizeof(aExplainWidths));
  } else if (p->savedDisplay.valid) {
    // "off" without an earlier "on" changes nothing. After an "on", the saved values replace
    // whatever .mode, .headers or .width set in the meantime. The valid flag is also what .show
    // reports as the explain state.
    p->savedDisplay.valid = 0;
    p->outputMode = p->savedDisplay.outputMode;
    p->showHeaders = p->savedDisplay.showHeaders;
    memcpy(p->columnWidths, p->savedDisplay.columnWidths, sizeof(p->columnWidths));
  }
  return 0;
}

static int meta_headers(ShellContext* p, int nArg, char** azArg, int*) {
  return set_flag(&p->showHeaders, nArg, azArg, "Usage: .headers on|off\n");
}

// Mode names may be abbreviated, and the order of the tests settles ties: "c" means column rather
// than csv, and "t" means tcl rather than tabs. Line and list differ first at the third letter, so
// they ask for at least three: "lin" and "lis" work, while "li" is an error.
static int meta_mode(ShellContext* p, int nArg, char** azArg, int*) {
  const char* zMode = nArg >= 2 ? azArg[1] : "";
  int n2 = strlen30(zMode);
  // Comparing the first character also rejects an empty name. strncmp with a length of 0 reports
  // equality, so a missing argument would otherwise pass as column.
  int c2 = zMode[0];
  if (c2 == 'l' && n2 > 2 && strncmp(zMode, "lines", n2) == 0) {
    p->outputMode = MODE_Line;
  } else if (c2 == 'c' && strncmp(zMode, "columns", n2) == 0) {
    p->outputMode = MODE_Column;
  } else if (c2 == 'l' && n2 > 2 && strncmp(zMode, "list", n2) == 0) {
    p->outputMode = MODE_List;
  } else if (c2 == 'h' && strncmp(zMode, "html", n2) == 0) {
    p->outputMode = MODE_Html;
  } else if (c2 == 't' && strncmp(zMode, "tcl", n2) == 0) {
    p->outputMode = MODE_Tcl;
    // The tcl, csv and tabs modes also replace the field separator. The others leave it alone, so
    // ".mode csv" followed by ".mode list" goes on separating with commas.
    ostrel3_snprintf(sizeof(p->fieldSeparator), p->fieldSeparator, " ");
  } else if (c2 == 'c' && strncmp(zMode, "csv", n2) == 0) {
    p->outputMode = MODE_Csv;
    ostrel3_snprintf(sizeof(p->fieldSeparator), p->fieldSeparator, ",");
  } else if (c2 == 't' && strncmp(zMode, "tabs", n2) == 0) {
    // Tabs is not a mode of its own but list mode with a tab as separator, so a later .separator
    // changes it like any list output.
    p->outputMode = MODE_List;
    ostrel3_snprintf(sizeof(p->fieldSeparator), p->fieldSeparator, "\t");
  } else if (c2 == 'i' && strncmp(zMode, "insert", n2) == 0) {
    p->outputMode = MODE_Insert;
    // set_table_name makes its own copy, quoted where needed. That matters because azArg points
    // into the command line, which does not outlive this call.
    set_table_name(p, nArg >= 3 ? azArg[2] : "table");
  } else {
    fprintf(stderr, "Error: mode should be one of: column csv html insert line list tabs tcl\n");
    return 1;
  }
  return 0;
}

static int meta_nullvalue(ShellContext* p, int nArg, char** azArg, int*) {
  if (nArg != 2) {
    fprintf(stderr, "Usage: .nullvalue STRING\n");
    return 1;
  }
  // The user's text is an argument and never the format, so a percent sign in it stays literal.
  // The precision cuts longer text to what the field holds besides its terminator, without a
  // message.
  ostrel3_snprintf(sizeof(p->nullText), p->nullText, "%.*s", (int)sizeof(p->nullText) - 1,
                   azArg[1]);
  return 0;
}

static int meta_separator(ShellContext* p, int nArg, char** azArg, int*) {
  if (nArg != 2) {
    fprintf(stderr, "Usage: .separator STRING\n");
    return 1;
  }
  // Escapes were already decoded when the line was split, so an unquoted \t arrives here as a
  // single tab byte, whereas '\t' in single quotes arrives as two characters.
  ostrel3_snprintf(sizeof(p->fieldSeparator), p->fieldSeparator, "%.*s",
                   (int)sizeof(p->fieldSeparator) - 1, azArg[1]);
  return 0;
}

static int meta_print(ShellContext* p, int nArg, char** azArg, int*) {
  for (int i = 1; i < nArg; i++) {
    // Words are joined by one blank whatever spacing the line had; text whose spacing matters has
    // to be quoted.
    if (i > 1) fprintf(p->outStream, " ");
    fprintf(p->outStream, "%s", azArg[i]);
  }
  fprintf(p->outStream, "\n");
  return 0;
}

static int meta_prompt(ShellContext*, int nArg, char** azArg, int*) {
  // strncpy fills the unused rest with zeros but never touches the last byte of the array, so that
  // byte must already be the terminator. A prompt that is not given keeps its current text.
  if (nArg >= 2) strncpy(mainPrompt, azArg[1], sizeof(mainPrompt) - 1);
  if (nArg >= 3) strncpy(continuePrompt, azArg[2], sizeof(continuePrompt) - 1);
  return 0;
}

static int meta_show(ShellContext* p, int nArg, char**, int*) {
  if (nArg != 1) {
    fprintf(stderr, "Usage: .show\n");
    return 1;
  }
  FILE* out = p->outStream;
  fprintf(out, "%9.9s: %s\n", "echo", p->echoInput ? "on" : "off");
  fprintf(out, "%9.9s: %s\n", "eqp", p->autoQueryPlan ? "on" : "off");
  fprintf(out, "%9.9s: %s\n", "explain", p->savedDisplay.valid ? "on" : "off");
  fprintf(out, "%9.9s: %s\n", "headers", p->showHeaders ? "on" : "off");
  int mode = p->outputMode;
  // The range check guards the index into modeDescr and relies on MODE_Explain being the highest
  // mode; a mode added after it would be shown as empty.
  fprintf(out, "%9.9s: %s\n", "mode", mode >= 0 && mode <= MODE_Explain ? modeDescr[mode] : "");
  fprintf(out, "%9.9s: ", "nullvalue");
  // Written as a quoted C string so that tabs, newlines and blanks can be seen; the separator
  // below is treated the same way.
  output_c_string(out, p->nullText);
  fprintf(out, "\n");
  // output_reset empties the name, so an empty one means that output goes to standard output.
  fprintf(out, "%9.9s: %s\n", "output", p->outputName[0] ? p->outputName : "stdout");
  fprintf(out, "%9.9s: ", "separator");
  output_c_string(out, p->fieldSeparator);
  fprintf(out, "\n");
  fprintf(out, "%9.9s: %s\n", "stats", p->showStats ? "on" : "off");
  fprintf(out, "%9.9s: ", "width");
  // The list ends at the first zero, which is the automatic width: after ".width 5 0 7" just the 5
  // is shown, although the 7 is still stored and used.
  for (int i = 0; i < SHELL_MAX_WIDTHS && p->columnWidths[i] != 0; i++) {
    fprintf(out, "%d ", p->columnWidths[i]);
  }
  fprintf(out, "\n");
  return 0;
}

static int meta_width(ShellContext* p, int nArg, char** azArg, int*) {
  for (int j = 1; j < nArg && j < SHELL_MAX_WIDTHS; j++) {
    p->columnWidths[j - 1] = (int)integerValue(azArg[j]);
  }
  return 0;
}

/* ---------------------------------------------------------------------------------------
** Dispatch.
*/

struct MetaCommand {
  const char* zName;  /* full name; the command word must be a prefix of it */
  const char* zName2; /* a second accepted name, or null */
  // The minimum applies to zName2 as well. A word that is too short does not fail at once; the
  // search moves on to later rows.
  int nMin;           /* shortest accepted command word */
  int nArgMin;        /* fewest words on the line (0: no condition) */
  MetaHandler xHandler;
};

// Minimum lengths let a short word fall through to a later row: "p" and "pr" skip print and mean
// prompt, "pri" means print, "d" means dump and "t" means trace. With no minimum the earlier row
// wins: "ex" is exit and "exp" is explain. A new row can therefore change what existing
// abbreviations mean.
static const MetaCommand aMetaCommands[] = {
    {"backup", "save", 3, 0, meta_backup},
    {"bail", nullptr, 3, 0, meta_bail},
    {"breakpoint", nullptr, 3, 0, meta_breakpoint},
    {"clone", nullptr, 0, 0, meta_clone},
    {"databases", nullptr, 2, 0, meta_databases},
    {"dump", nullptr, 0, 0, meta_dump},
    {"echo", nullptr, 0, 0, meta_echo},
    {"eqp", nullptr, 0, 0, meta_eqp},
    {"exit", nullptr, 0, 0, meta_exit},
    {"explain", nullptr, 0, 0, meta_explain},
    {"headers", nullptr, 0, 0, meta_headers},
    {"help", nullptr, 0, 0, meta_help},
    {"import", nullptr, 0, 0, meta_import},
    {"indices", nullptr, 0, 0, meta_indices},
    {"load", nullptr, 0, 0, meta_load},
    {"log", nullptr, 0, 0, meta_log},
    {"mode", nullptr, 0, 0, meta_mode},
    {"nullvalue", nullptr, 0, 0, meta_nullvalue},
    {"open", nullptr, 2, 0, meta_open},
    {"output", "once", 0, 0, meta_output},
    {"print", nullptr, 3, 0, meta_print},
    {"prompt", nullptr, 0, 0, meta_prompt},
    {"quit", nullptr, 0, 0, meta_quit},
    {"read", nullptr, 3, 0, meta_read},
    {"restore", nullptr, 3, 0, meta_restore},
    {"schema", nullptr, 0, 0, meta_schema},
    {"separator", nullptr, 0, 0, meta_separator},
    {"shell", "system", 0, 0, meta_system},
    {"show", nullptr, 0, 0, meta_show},
    {"stats", nullptr, 0, 0, meta_stats},
    {"tables", nullptr, 2, 0, meta_tables},
    {"testctrl", nullptr, 8, 2, meta_testctrl},
    {"timeout", nullptr, 5, 0, meta_timeout},
    {"timer", nullptr, 5, 0, meta_timer},
    {"trace", nullptr, 0, 0, meta_trace},
    {"version", nullptr, 0, 0, meta_version},
    {"vfsname", nullptr, 0, 0, meta_vfsname},
    {"width", nullptr, 0, 0, meta_width},
};
static_assert(sizeof(aMetaCommands) / sizeof(aMetaCommands[0]) == 38, "one row per command");

/* 1 when the command word (n bytes, n >= 1) is a prefix of zName. */
static int is_prefix(const char* zWord, int n, const char* zName) {
  // A word longer than the name fails as well, because strncmp then meets the name's terminator:
  // "helpx" does not match help. The null test comes first since most rows have no second name.
  return zName != nullptr && zWord[0] == zName[0] && strncmp(zWord, zName, n) == 0;
}

// Splits the line, finds the row, runs its handler and then does the .once bookkeeping. The scan
// begins at index 1 to step over the leading dot, so the line must hold at least that one
// character.
int do_meta_command(char* zLine, ShellContext* p) {
  // Splitting stops after this many words; the rest of a longer line is dropped without a message.
  enum { kMaxArgs = 50 };
  char* azArg[kMaxArgs];
  int nArg = 0;
  int h = 1;

  /* Split the line into words. */
  while (zLine[h] && nArg < kMaxArgs) {
    while (isMetaSpace((unsigned char)zLine[h])) h++;
    // Trailing blanks end here; without this test they would add an empty last word and upset the
    // handlers' argument counts.
    if (zLine[h] == 0) break;
    if (zLine[h] == '\'' || zLine[h] == '"') {
      char delim = zLine[h++];
      // A quote is special only at the start of a word, and the closing one ends the word even
      // without a blank: 'a'b gives the two words a and b, while a'b stays one word with the quote
      // in it.
      azArg[nArg++] = &zLine[h];
      while (zLine[h] && zLine[h] != delim) {
        // Steps over an escaped character so that \" does not close the word. The test for the
        // terminator keeps h from jumping past the end of the line when a backslash comes last.
        if (zLine[h] == '\\' && delim == '"' && zLine[h + 1] != 0) h++;
        h++;
      }
      // A missing closing quote is accepted: the word then runs to the end of the line, whose own
      // terminator ends it.
      if (zLine[h] == delim) zLine[h++] = 0;
      // Decoding must wait until the word has its terminator, or it would run on into the rest of
      // the line. It cannot disturb the scan, since h is already beyond the word. Single-quoted
      // words are left as typed.
      if (delim == '"') resolve_backslashes(azArg[nArg - 1]);
    } else {
      azArg[nArg++] = &zLine[h];
      while (zLine[h] && !isMetaSpace((unsigned char)zLine[h])) h++;
      if (zLine[h]) zLine[h++] = 0;
      resolve_backslashes(azArg[nArg - 1]);
    }
  }
  // A line with no words returns before the countdown below, so a lone dot does not use up a
  // pending .once.
  if (nArg == 0) return 0;

  int n = strlen30(azArg[0]);
  const MetaCommand* pCmd = nullptr;
  // The first word can be empty when it is written as a pair of quotes. is_prefix needs at least
  // one byte, so such a word goes straight to the unknown-command message.
  if (n > 0) {
    for (const MetaCommand& c : aMetaCommands) {
      if (n < c.nMin || nArg < c.nArgMin) continue;
      if (is_prefix(azArg[0], n, c.zName) || is_prefix(azArg[0], n, c.zName2)) {
        pCmd = &c;
        break;
      }
    }
  }
  int rc;
  if (pCmd == nullptr) {
    /* A word that names no command still counts a pending .once down. */
    fprintf(stderr,
            "Error: unknown command or invalid arguments:  \"%s\". Enter \".help\" for help\n",
            azArg[0]);
    rc = 1;
  } else {
    int endAtOnce = 0;
    rc = pCmd->xHandler(p, nArg, azArg, &endAtOnce);
    // Returning here leaves onceCount and the current output target just as the handler left them.
    if (endAtOnce) return rc;
  }

  /* The common end of every command: count a pending .once down. */
  if (p->onceCount) {
    // meta_output sets the count to 2 because .once passes through here itself, taking it to 1. A
    // following .print still writes to the chosen file, then brings the count to 0, and
    // output_reset closes the file.
    p->onceCount--;
    if (p->onceCount == 0) output_reset(p);
  }
  return rc;
}
