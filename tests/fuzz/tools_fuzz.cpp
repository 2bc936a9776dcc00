// The installed-tool record: read, an entry looked up and saved, and read back.
#include "fuzz_support.hpp"
#include "tool_install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_home();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<felk_tool_entry_t> tools;
  // Text that is not a record goes no further.
  if (felk_tool_parse_state(text, "tools.json", tools) != 0) return 0;
  if (!tools.empty()) {
    // felk_tool_find returns the first match, so the front entry is at 0 even when later entries
    // share its name.
    fuzz_require(felk_tool_find(tools, tools.front().name) == 0,
                 "the first entry is found by its name");
  }
  // Save and load use the same state path, so the load reads back exactly what was saved.
  if (felk_tool_save_state(tools) != 0) return 0;
  std::vector<felk_tool_entry_t> again;
  fuzz_require(felk_tool_load_state(again) == 0, "a saved record loads again");
  fuzz_require(again.size() == tools.size(), "a saved record reads back as it was saved");
  // All four fields must match, position by position.
  for (std::size_t i = 0; i < again.size(); ++i) {
    const auto& a = again[i];
    const auto& b = tools[i];
    fuzz_require(a.name == b.name && a.version == b.version && a.bin_path == b.bin_path &&
                     a.data_dir == b.data_dir,
                 "a saved record reads back as it was saved");
  }
  return 0;
}
