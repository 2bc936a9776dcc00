// A lock file, which a user may have merged or edited: read, updated as fetch updates it,
// saved, and read back unchanged.
#include "fuzz_support.hpp"
#include "lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  felk_lock_t lock;
  // A lock that is no JSON is read as an empty one, as fetch reads it when it only looks.
  lock_parse(text, "felk.lock.json", lock);
  if (!lock.items.empty()) {
    const std::string first = lock.items.front().name.str();
    fuzz_require(lock_find(lock, first) == 0, "the first entry is found by its name");
    lock_update_dep(lock, first.c_str(), "https://git.invalid/x.git", nullptr, "^1", "abc123");
  }
  lock_update(lock, "fuzz-new", "https://git.invalid/n.git", "dev", nullptr, "1.2.0", "tarball",
              nullptr);

  const std::string saved = fuzz_home() + "/saved.lock.json";
  if (lock_save(saved, lock) != 0) return 0;
  felk_lock_t again;
  lock_init(again);
  fuzz_require(lock_load(saved, again) == 0, "a saved lock loads again");
  fuzz_require(again.items == lock.items, "a saved lock reads back as it was saved");
  return 0;
}
