// The user's list of index sources: read, each source placed in the cache, saved, and read back.
#include "fuzz_support.hpp"
#include "index_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_home();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<felk_source_t> sources;
  if (felk_sources_parse(text, "sources.json", sources) != 0) return 0;
  for (const auto& source : sources) {
    const std::string dir = index_cache_dir_for(source);
    // Only sources that are not local and that get a cache directory are checked.
    if (!felk_source_is_local(source) && !dir.empty()) {
      fuzz_require(felk_source_name_is_safe(source.name), "only a safe name is a cache directory");
      // rfind at position 0 is a prefix test. With the cache at "/c", "/c/x" passes, while
      // "/c-x/y" fails because the prefix includes the slash.
      fuzz_require(dir.rfind(index_cache_dir() + "/", 0) == 0, "a clone stays inside the cache");
    }
  }
  // A failed save ends the run without a finding.
  if (felk_sources_save(sources) != 0) return 0;
  std::vector<felk_source_t> again;
  fuzz_require(felk_sources_load(again) == 0, "saved sources load again");
  fuzz_require(again.size() == sources.size(), "saved sources read back as they were saved");
  // Entries are compared by position, so the order must also survive the save.
  for (std::size_t i = 0; i < again.size(); ++i) {
    fuzz_require(again[i].name == sources[i].name && again[i].url == sources[i].url,
                 "saved sources read back as they were saved");
  }
  return 0;
}
