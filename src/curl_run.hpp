// Runs curl, keeping a secret request header (a bearer or access token) off its command line:
// any local user can read the arguments of another user's processes. The header reaches curl
// through a file that only the owner can read, passed as "-H @<file>" and removed as soon as
// curl has finished. The request on the wire is the same.
#pragma once

#include <cstddef>
#include <string>

#include "compat.hpp"

// No element of the argument vector is secret.
inline constexpr std::size_t kCurlNoSecret = static_cast<std::size_t>(-1);
// The result when curl could not be started: no header file, or no pipe or child to read from.
inline constexpr int kCurlNotStarted = -2;

// argv is the whole command, "curl" first. secret_at, unless kCurlNoSecret, is the index of a
// header text (the argument after a "-H") that must not appear on the command line. When
// output is given, curl's standard output is captured into it; otherwise it goes to ours.
// Returns curl's exit code as bk_run_argv gives it (127 when it cannot be executed, -1 when a
// signal ended it or no child could be forked to run it), or kCurlNotStarted.
int curl_run(bk_argv argv, std::size_t secret_at = kCurlNoSecret, std::string* output = nullptr);
