/*
 * List command entry point: ignores its words and returns felk_not_implemented's result.
 */
#include "cmd_list.hpp"

#include "felk.hpp"

int cmd_list(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
