#include "cmd_fetch.hpp"

#include "felk.hpp"

int cmd_fetch(int /*argc*/, char** /*argv*/) {
  return felk_not_implemented();
}
