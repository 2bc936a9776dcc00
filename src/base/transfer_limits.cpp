/*
 * Reads the stall limit from the environment once per process and falls back to the default, with
 * a warning, when the value is bad. Also formats the error shown when a transfer stalls.
 */
#include "transfer_limits.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "report.hpp"
#include "text.hpp"

namespace {

long stall_seconds_from(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  // Rejects trailing characters, a leading sign or space (which strtol accepts) and values outside
  // 1 to kStallSecondsMax, so "30s", "+5" and "0" all give 0.
  if (*end != '\0' || text[0] < '0' || text[0] > '9' || n < 1 || n > kStallSecondsMax) return 0;
  return n;
}

}  // namespace

long transfer_stall_seconds() {
  // Read once: a worker forked later keeps the value, and a bad setting is reported once.
  static const long seconds = [] {
    const char* text = std::getenv(kStallSetting);
    if (const long n = stall_seconds_from(text)) return n;
    if (text && *text) {
      std::fprintf(stderr,
                   "felk: warning: %s needs a whole number of seconds from 1 to %ld, not '%s'; "
                   "using %ld\n",
                   kStallSetting, kStallSecondsMax, escape_controls(text).c_str(),
                   kStallSecondsDefault);
    }
    return kStallSecondsDefault;
  }();
  return seconds;
}

void transfer_report_stall(std::string_view url) {
  report_errorf("no data from '%s' for %ld seconds; %s sets how long felk waits",
                escape_controls(url).c_str(), transfer_stall_seconds(), kStallSetting);
}
