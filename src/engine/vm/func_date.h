// func_date.h: the date and time SQL functions, registered in the built-in table.
//
// date(), time(), datetime(), julianday(), unixepoch() and strftime(format, ...) take a time
// value and modifiers; current_date, current_time and current_timestamp take none and give
// the current date, time or both. Times are UTC unless the 'localtime' modifier asks
// otherwise; the current time comes from the default file-system layer's clock. A time
// value or modifier that does not read right gives NULL, never an error.
#pragma once

#include "ostrel3.h"

namespace ostrel {

void dateFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);
void timeFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);
void datetimeFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);
void juliandayFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);
void unixepochFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);
void strftimeFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);
void currentDateFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);
void currentTimeFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);
void currentTimestampFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);

}  // namespace ostrel
