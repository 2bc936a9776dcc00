/*
 * Works out which platform the program runs on and the name of that platform, where tool binaries
 * are installed, and the JSON record of installed tools. The record is loaded whole into a vector
 * of entries, searched by name, changed in memory and saved whole again, so removing a tool means
 * load, find, erase, then save. Version detection runs a program with --version and keeps the
 * first run of digits and dots on the first line of its output.
 */
#include "tool_install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "compat.hpp"
#include "felk.hpp"
#include "json_helpers.hpp"

// The arch code matters for only two os codes. For os 1, any arch other than 1 gives linux_x86_64.
// For os 3, any arch other than 2 gives macos_x86_64. Any os code not listed gives unknown.
felk_platform_t felk_platform_for(int os, int arch) {
  switch (os) {
    case 0:
      return felk_platform_t::windows_x86_64;
    case 1:
      return arch == 1 ? felk_platform_t::linux_aarch64 : felk_platform_t::linux_x86_64;
    case 2:
      return felk_platform_t::freebsd_amd64;
    case 3:
      return arch == 2 ? felk_platform_t::macos_arm64 : felk_platform_t::macos_x86_64;
    default:
      return felk_platform_t::unknown;
  }
}

felk_platform_t felk_platform_detect() {
  const int os = bk_os();
  // bk_arch() is asked only where felk_platform_for reads it. The other os codes pass 0, which
  // their cases ignore.
  const bool arch_matters = os == 1 || os == 3;
  return felk_platform_for(os, arch_matters ? bk_arch() : 0);
}

const char* felk_platform_str(felk_platform_t platform) {
  switch (platform) {
    case felk_platform_t::linux_x86_64:
      return "linux-x86_64";
    case felk_platform_t::linux_aarch64:
      return "linux-aarch64";
    case felk_platform_t::freebsd_amd64:
      return "freebsd-amd64";
    case felk_platform_t::windows_x86_64:
      return "windows-x86_64";
    case felk_platform_t::macos_x86_64:
      return "macos-x86_64";
    case felk_platform_t::macos_arm64:
      return "macos-arm64";
    default:
      return "unknown";
  }
}

const char* felk_platform_exe_suffix() {
  return bk_exe_suffix();
}

std::string felk_tool_bin_dir() {
  // A process whose effective user id is 0 installs for the whole system. Every other user
  // installs under their home directory.
  if (geteuid() == 0) return "/usr/local/bin";
  return std::string(bk_home_dir()) + "/.local/bin";
}

std::string felk_tool_state_path() {
  return felk_tool_data_dir() + "/tools.json";
}

namespace {

// A field that is absent falls back to the empty default passed here, so an entry is built even
// from a bare object.
felk_tool_entry_t entry_from_json(const cJSON* object) {
  felk_tool_entry_t entry;
  entry.name = json_get_string(object, "name", "");
  entry.version = json_get_string(object, "version", "");
  entry.bin_path = json_get_string(object, "bin_path", "");
  entry.data_dir = json_get_string(object, "data_dir", "");
  return entry;
}

// Writes {"version": 1, "tools": [...]} with the same four keys that entry_from_json reads back.
json_ptr tools_to_json(const std::vector<felk_tool_entry_t>& tools) {
  json_ptr root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "version", 1);
  cJSON* array = cJSON_AddArrayToObject(root.get(), "tools");
  for (const auto& t : tools) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "name", t.name.c_str());
    cJSON_AddStringToObject(item, "version", t.version.c_str());
    cJSON_AddStringToObject(item, "bin_path", t.bin_path.c_str());
    cJSON_AddStringToObject(item, "data_dir", t.data_dir.c_str());
    cJSON_AddItemToArray(array, item);
  }
  return root;
}

}  // namespace

// Every path returns 0. A missing file, text that does not parse (after a warning) and a record
// with no "tools" array all leave tools empty, and items of the array that are not objects are
// skipped. The clear at the start means no earlier entries survive a failed read.
int felk_tool_load_state(std::vector<felk_tool_entry_t>& tools) {
  tools.clear();
  const std::string path = felk_tool_state_path();
  if (!bk_exists(path)) return 0;
  json_ptr root = json_load(path);
  if (!root) {
    std::fprintf(stderr, "felk: warning: '%s' is corrupted, starting fresh\n", path.c_str());
    return 0;
  }
  const cJSON* array = cJSON_GetObjectItem(root.get(), "tools");
  if (!cJSON_IsArray(array)) return 0;
  for (const cJSON* item = array->child; item; item = item->next) {
    if (cJSON_IsObject(item)) tools.push_back(entry_from_json(item));
  }
  return 0;
}

int felk_tool_save_state(const std::vector<felk_tool_entry_t>& tools) {
  const std::string path = felk_tool_state_path();
  // The directory is made first because the first save may find none. Only the save's status is
  // returned.
  felk_mkdir_p(felk_tool_data_dir());
  return felk_save_json(path, tools_to_json(tools).get());
}

// Returns the index of the first entry with that name, so with duplicates the earliest one wins,
// or -1 when there is none.
int felk_tool_find(const std::vector<felk_tool_entry_t>& tools, std::string_view name) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int felk_tool_remove_state(std::string_view name) {
  std::vector<felk_tool_entry_t> tools;
  if (felk_tool_load_state(tools) != 0) return -1;
  const int index = felk_tool_find(tools, name);
  // A name that is absent gives 0 and writes nothing.
  if (index < 0) return 0;
  tools.erase(tools.begin() + index);
  return felk_tool_save_state(tools);
}

// Example: "tool version 2.41.0-rc1\nmore" keeps the first line, starts at '2' and stops at '-',
// so out becomes "2.41.0". The result is -1, with out unchanged, when the program fails or its
// first line has no digit.
int felk_tool_detect_version(const std::string& program, std::string& out) {
  // All of the output is read: closing the pipe early would end a program that prints more than
  // one line with a broken pipe, and that would read as a failure.
  std::string printed;
  if (bk_run_child({program, "--version"}, {.out = &printed}) != 0) return -1;
  const std::string_view line = std::string_view(printed).substr(0, printed.find('\n'));
  const std::size_t start = line.find_first_of("0123456789");
  if (start == std::string_view::npos) return -1;
  const std::size_t end = line.find_first_not_of("0123456789.", start);
  // When nothing but digits and dots follows the start, npos takes the rest of the line.
  out.assign(line.substr(start, end == std::string_view::npos ? end : end - start));
  return 0;
}
