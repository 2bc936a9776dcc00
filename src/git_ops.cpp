#include "git_ops.hpp"

#include <cstdlib>

void git_disable_prompt() {
  // putenv keeps this very storage in the environment, so it must live for the whole run.
  static char setting[] = "GIT_TERMINAL_PROMPT=0";
  putenv(setting);
}
