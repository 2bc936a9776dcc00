/*
 * Info command entry point: ignores its words and returns felk_not_implemented's result.
 */
#include "cmd_info.hpp"

#include "felk.hpp"

int cmd_info(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
