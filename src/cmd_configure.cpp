/*
 * The configure command ignores its arguments and returns felk_not_implemented()'s status.
 */
#include "cmd_configure.hpp"

#include "felk.hpp"

int cmd_configure(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
