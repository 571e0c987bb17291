// printf.h: the engine's text formatter, behind ostrel3_mprintf / ostrel3_snprintf and the
// SQL functions printf() and format().
//
// Conversions: %d %i %u %x %X %o %c %s %f %F %e %E %g %G %p %%, flags - + space 0 #, width
// and precision (digits or *; a negative * width means left-aligned, a negative * precision
// none), length modifiers h hh l ll (and z j t as long), and the engine's own:
//   %q  the text with every single quote doubled;
//   %Q  like %q inside single quotes, or NULL (unquoted) for a null pointer;
//   %w  the text with every double quote doubled;
//   %z  like %s, then the argument is freed with ostrel3_free.
// Widths and precisions count bytes. A null pointer for %s, %q, %w or %z writes nothing.
// Infinities print as Inf / -Inf, not-a-number as NaN. An unknown conversion is copied out
// as written. Output longer than kMaxValueLength fails (null / false), like out of memory.
//
// Thread-safe; nothing here keeps state between calls.
#pragma once

#include <cstdarg>
#include <string>

#include "util/value.h"

namespace ostrel {

// Formats into a std::string (for the engine's own messages). Returns "" if memory fails.
std::string strPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strVPrintf(const char* fmt, va_list ap);

// Formats with SQL values as the arguments, as printf()/format() do: integers convert with
// asInt64, floats with asDouble, texts with asText (NULL gives the empty text, and NULL for
// %Q); missing arguments read as NULL. Length modifiers are accepted and ignored (every
// integer is 64 bits). On success returns an ostrel3_malloc'd NUL-terminated text and sets
// *outLen; returns null on NOMEM or when the text would exceed kMaxValueLength (*tooBig
// says which).
char* formatValues(const char* fmt, Value** args, int nArg, int* outLen, bool* tooBig);

}  // namespace ostrel
