/*
 * Maps each tool-source step to one progress line on standard output, printing URLs through
 * escape_controls.
 */
#include "tool_steps.hpp"

#include <cstdio>

#include "text.hpp"

bool print_tool_step(tool_source_step step, const std::string& where, const char* ci_line) {
  switch (step) {
    case tool_source_step::index_url:
      std::printf("felk: downloading from %s\n", escape_controls(where).c_str());
      break;
    case tool_source_step::artifact_server:
      std::printf("felk: downloading from norvo (%s)...\n", escape_controls(where).c_str());
      break;
    case tool_source_step::gitlab_ci:
      // The CI step prints the caller's line as given, unescaped, and ignores `where`.
      std::printf("%s\n", ci_line);
      break;
    case tool_source_step::verifying:
      std::printf("felk: verifying SHA256...\n");
      break;
    case tool_source_step::verified:
      std::printf("felk: SHA256 OK\n");
      break;
  }
  return true;
}
