/*
 * Install command entry point: ignores its words and returns felk_not_implemented's result.
 */
#include "cmd_install.hpp"

#include "felk.hpp"

int cmd_install(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
