/*
 * The build command ignores its arguments and returns felk_not_implemented()'s status.
 */
#include "cmd_build.hpp"

#include "felk.hpp"

int cmd_build(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
