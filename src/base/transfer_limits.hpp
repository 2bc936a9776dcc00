// How long felk waits on a server that sends nothing, and how much of an answer it keeps in
// memory. Every curl and git child that talks to a server gets these limits, so no command waits
// forever on a server that accepts a connection and never answers.
#pragma once

#include <cstddef>
#include <string_view>

// The environment variable that sets the stall limit in seconds.
inline constexpr const char* kStallSetting = "FELK_STALL_SECONDS";
inline constexpr long kStallSecondsDefault = 120;
inline constexpr long kStallSecondsMax = 86400;

// A server's answer read into memory (not a download to a file) is refused past this size.
inline constexpr std::size_t kAnswerBytesMax = 64u << 20;

// Seconds a connection may take to open, and seconds a transfer may move less than one byte a
// second, before it is given up: FELK_STALL_SECONDS when it holds a whole number from 1 to
// kStallSecondsMax, else the default (with a warning when the setting is not such a number).
// A slow transfer that keeps moving is never cut.
long transfer_stall_seconds();

// "felk: no data from '<url>' for N seconds; FELK_STALL_SECONDS sets how long felk waits".
void transfer_report_stall(std::string_view url);
