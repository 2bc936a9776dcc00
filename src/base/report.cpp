/*
 * Formats diagnostics and writes each one to standard error after the prefix "felk: " or "felk:
 * warning: ". The printf-style variants first measure the formatted text, then fill a string of
 * that length. They then hand it to the same one-line writer.
 */
#include "report.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// One write, so that lines of workers side by side stay whole.
void print_line(const char* prefix, const char* format, va_list arguments) {
  va_list again;
  // vsnprintf uses up a va_list, so the sizing pass works on a copy and leaves `arguments` intact
  // for the writing pass.
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  // A negative length, meaning a formatting error, gives empty text, so only the prefix and
  // newline are printed.
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The size passed counts the terminating NUL, which goes into the slot std::string keeps after
  // its last character.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
}

}  // namespace

void report_error(const std::string& text) {
  std::fprintf(stderr, "felk: %s\n", text.c_str());
}

void report_warning(const std::string& text) {
  std::fprintf(stderr, "felk: warning: %s\n", text.c_str());
}

void report_errorf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_line("felk: ", format, arguments);
  va_end(arguments);
}

void report_warningf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_line("felk: warning: ", format, arguments);
  va_end(arguments);
}
