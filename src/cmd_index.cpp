/*
 * Index command entry point: ignores its words and returns felk_not_implemented's result.
 */
#include "cmd_index.hpp"

#include "felk.hpp"

int cmd_index(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
