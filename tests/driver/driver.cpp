/*
 * Runs the verb named by the first argument on the rest of the arguments and returns that verb's
 * status.
 */
#include "driver.hpp"

#include <cstdio>
#include <cstring>
#include <map>

#include "felk.hpp"

namespace {

struct verb {
  std::string usage;
  driver_fn fn;
};

// A function-local static exists before the first registering constructor uses it, whichever
// file's statics start first.
std::map<std::string, verb>& verbs() {
  static std::map<std::string, verb> table;
  return table;
}

}  // namespace

driver_verb::driver_verb(const char* name, const char* usage, driver_fn fn) {
  // A second verb of the same name replaces the first.
  verbs()[name] = {usage, std::move(fn)};
}

int main(int argc, char** argv) {
  felk_init_config(argv[0]);
  // No verb, or an unknown one, prints every usage and gives status 2.
  if (argc < 2 || !verbs().count(argv[1])) {
    std::fprintf(stderr, "usage: felk_test_driver <verb> [args]\n");
    for (const auto& [name, v] : verbs())
      std::fprintf(stderr, "  %s %s\n", name.c_str(), v.usage.c_str());
    return 2;
  }
  driver_args args(argv + 2, argv + argc);
  return verbs()[argv[1]].fn(args);
}
