// Driver verbs of tool installation.
#include "driver.hpp"
#include "tool_install.hpp"

namespace {

driver_verb tool_install("tool-install", "<source> <name> <version>", [](const driver_args& a) {
  if (a.size() != 3) return 2;
  return felk_tool_install(a[0], a[1], a[2]) == 0 ? 0 : 1;
});

}  // namespace
