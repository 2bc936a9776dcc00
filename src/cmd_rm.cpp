#include "cmd_rm.hpp"

#include "felk.hpp"

int cmd_rm(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
