// The one place diagnostics are printed: every error and warning of a command goes to standard
// error, one line each, after "felk: " or "felk: warning: ". Modules below the commands return
// what went wrong; the command hands the text to these.
#pragma once

#include <string>

// "felk: <text>\n" on standard error.
void report_error(const std::string& text);
// "felk: warning: <text>\n" on standard error.
void report_warning(const std::string& text);

// The same with a printf format and its arguments.
[[gnu::format(printf, 1, 2)]] void report_errorf(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void report_warningf(const char* format, ...);
