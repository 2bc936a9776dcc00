// Driver verbs of the catalogue: the index listing before any command prints it.
#include <cstdio>

#include "driver.hpp"
#include "index.hpp"

namespace {

const char* arg_or_null(const driver_args& a, std::size_t i) {
  return i < a.size() ? a[i].c_str() : nullptr;
}

// index-list [type-filter [language-filter]]: loads the catalogue and prints the listing.
driver_verb index_list("index-list", "[type-filter [language-filter]]", [](const driver_args& a) {
  felk_index_state_t state;
  const int result = felk_index_list_all(state, arg_or_null(a, 0), arg_or_null(a, 1));
  felk_index_state_free(state);
  return result == 0 ? 0 : 1;
});

}  // namespace

namespace {

// index-outdated <lock-file>: the outdated check of a lock file against the catalogue.
driver_verb index_outdated("index-outdated", "<lock-file>", [](const driver_args& a) {
  if (a.size() != 1) return 2;
  felk_lock_t lock;
  if (lock_load(a[0], lock) != 0) return 1;
  felk_index_state_t state;
  const int result = felk_index_check_outdated(state, lock);
  felk_index_state_free(state);
  return result == 0 ? 0 : 1;
});

}  // namespace
