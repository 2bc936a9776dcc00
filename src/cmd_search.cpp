/*
 * Search command entry point: ignores its words and returns felk_not_implemented's result.
 */
#include "cmd_search.hpp"

#include "felk.hpp"

int cmd_search(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
