/*
 * The clone command ignores its arguments and returns felk_not_implemented()'s status.
 */
#include "cmd_clone.hpp"

#include "felk.hpp"

int cmd_clone(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
