/*
 * The add command ignores its arguments and returns felk_not_implemented()'s status.
 */
#include "cmd_add.hpp"

#include "felk.hpp"

int cmd_add(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
