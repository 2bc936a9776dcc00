// Driver verbs of the catalogue: the index listing before any command prints it.
#include <cstdio>

#include "driver.hpp"
#include "index.hpp"
#include "semver.hpp"

namespace {

const char* arg_or_null(const driver_args& a, std::size_t i) {
  return i < a.size() ? a[i].c_str() : nullptr;
}

// index-list [type-filter [language-filter]]: loads the catalogue and prints the listing.
driver_verb index_list("index-list", "[type-filter [language-filter]]", [](const driver_args& a) {
  felk_index_state_t state;
  return felk_index_list_all(state, arg_or_null(a, 0), arg_or_null(a, 1)) == 0 ? 0 : 1;
});

}  // namespace

namespace {

// index-outdated <lock-file>: the outdated check of a lock file against the catalogue.
driver_verb index_outdated("index-outdated", "<lock-file>", [](const driver_args& a) {
  if (a.size() != 1) return 2;
  felk_lock_t lock;
  if (lock_load(a[0], lock) != 0) return 1;
  felk_index_state_t state;
  return felk_index_check_outdated(state, lock) == 0 ? 0 : 1;
});

}  // namespace

namespace {

// index-entries: loads the catalogue and prints, tab-separated, one "lib" line per entry (name,
// type, language, repository) followed by one "version" line per version (text, commit, and the
// version as felk reads it, or "-" when it is no version).
driver_verb index_entries("index-entries", "", [](const driver_args&) {
  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) return 1;
  for (const auto& index : state.indexes) {
    for (const auto& lib : index.libs) {
      std::printf("lib\t%s\t%s\t%s\t%s\n", lib.name.c_str(), lib.type.c_str(), lib.language.c_str(),
                  lib.repository.c_str());
      for (const auto& v : lib.versions) {
        semver_t parsed;
        const std::string read =
            semver_parse(v.version.str(), parsed) == 0 ? semver_format(parsed) : "-";
        std::printf("version\t%s\t%s\t%s\n", v.version.c_str(), v.commit.c_str(), read.c_str());
      }
    }
  }
  return 0;
});

}  // namespace
