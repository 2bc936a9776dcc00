// An index's catalogue, read entry by entry as its text streams in, then asked every question
// the commands ask of it.
#include <cstdio>

#include "fuzz_support.hpp"
#include "index.hpp"
#include "index_sources.hpp"
#include "lock.hpp"

namespace {

void ask_about(felk_index_state_t& state, const felk_lib_t& lib, felk_lock_t& lock) {
  std::vector<const felk_lib_t*> matches;
  felk_index_find_lib(state, lib.name.c_str(), nullptr, matches);
  felk_index_find_lib(state, lib.name.c_str(), "fuzz", matches);
  fuzz_require(felk_index_first_entry(state, lib.name) != nullptr, "an entry is found by name");
  for (const char* requirement : {"", "^1.0", "~0.2", ">=1.0.0.1-rc1", "<2 >0", "=1.2.3.4"}) {
    for (const bool pre : {false, true}) {
      std::string version, commit;
      felk_index_resolve_best_version(lib, requirement, pre, &version, &commit);
    }
  }
  if (!lib.versions.empty()) {
    lock_update(lock, lib.name.c_str(), lib.repository.c_str(), nullptr, nullptr,
                lib.versions.front().version.c_str(), nullptr, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  felk_index_t index;
  index.source.name = "fuzz";
  index.source.url = "./fuzz-index";
  if (felk_index_parse_json(text, "index.json", index) != 0) return 0;
  // The catalogue of that one index, loaded, so that no question reads sources.json.
  felk_index_state_t state;
  state.indexes.push_back(std::move(index));
  state.loaded = true;
  felk_lock_t lock;
  lock_init(lock);
  for (const auto& lib : state.indexes.front().libs) ask_about(state, lib, lock);
  felk_index_list_all(state, nullptr, nullptr);
  felk_index_list_all(state, "tool", "c");
  felk_index_search_and_print(state, "uart", true);
  felk_index_check_outdated(state, lock);
  return 0;
}
