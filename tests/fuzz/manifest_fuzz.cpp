// A manifest as a fetched package ships it: read, edited as add and rm edit it, saved, and read
// back.
#include "fuzz_support.hpp"
#include "pkg_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  felk_manifest_t m;
  // Inputs that do not parse go no further. Only manifests that parse are edited.
  if (pkg_manifest_parse(text, "felk.json", m) != 0) return 0;
  // The result is not checked: the lookup only has to run without a fault.
  pkg_manifest_find_endpoint(m, "main");
  pkg_manifest_add_dep(m, "fuzz-dep", "https://git.invalid/dep.git", "main", nullptr, "^1.0");
  // When the manifest had no dependencies, the front one is the dependency just added, so this
  // removes it again.
  if (!m.deps.empty()) pkg_manifest_remove_dep(m, m.deps.front().name.c_str());
  pkg_manifest_add_endpoint(m, "fuzz-ep", "app", nullptr, "top", "board");
  if (!m.endpoints.empty()) pkg_manifest_remove_endpoint(m, m.endpoints.front().name.c_str());
  pkg_manifest_add_board(m, "fuzz-board", "targets/fuzz-board.json");
  if (!m.targets.empty()) pkg_manifest_remove_board(m, m.targets.front().name.c_str());

  const std::string saved = fuzz_home() + "/saved.json";
  // A failed save ends the run without a finding.
  if (pkg_manifest_save(saved, m) != 0) return 0;
  felk_manifest_t again;
  fuzz_require(pkg_manifest_load(saved, again) == 0, "a saved manifest loads again");
  // Only the name and the counts are compared, not the contents of each entry.
  fuzz_require(again.name == m.name && again.deps.size() == m.deps.size() &&
                   again.endpoints.size() == m.endpoints.size() &&
                   again.targets.size() == m.targets.size(),
               "a saved manifest reads back as it was saved");
  return 0;
}
