// Driver verbs of the program's own utilities.
#include <cstdio>

#include "driver.hpp"
#include "felk.hpp"

namespace {

driver_verb self_path("self-path", "", [](const driver_args&) {
  std::string path;
  if (felk_self_path(path) != 0) return 1;
  std::printf("%s\n", path.c_str());
  return 0;
});

}  // namespace
