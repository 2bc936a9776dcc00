/*
 * Self-update command entry point: ignores its words and returns felk_not_implemented's result.
 */
#include "cmd_self_update.hpp"

#include "felk.hpp"

int cmd_self_update(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
