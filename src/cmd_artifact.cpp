/*
 * The artifact command ignores its arguments and returns felk_not_implemented()'s status.
 */
#include "cmd_artifact.hpp"

#include "felk.hpp"

int cmd_artifact(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
