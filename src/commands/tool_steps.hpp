// The progress lines install, update and self-update print for the steps of the tool-source
// chain, on standard output.
#pragma once

#include <string>

#include "tool_source.hpp"

// Prints the line of the step: "downloading from <url>", "downloading from norvo (<url>)...",
// `ci_line` for the CI source, and the digest check's two lines. Always true (no source is
// skipped).
bool print_tool_step(tool_source_step step, const std::string& where, const char* ci_line);
