#include "tool_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "compat.hpp"
#include "felk.hpp"
#include "json_helpers.hpp"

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
  if (geteuid() == 0) return "/usr/local/bin";
  return std::string(bk_home_dir()) + "/.local/bin";
}

std::string felk_tool_state_path() {
  return felk_tool_data_dir() + "/tools.json";
}

namespace {

felk_tool_entry_t entry_from_json(const cJSON* object) {
  felk_tool_entry_t entry;
  entry.name = json_get_string(object, "name", "");
  entry.version = json_get_string(object, "version", "");
  entry.bin_path = json_get_string(object, "bin_path", "");
  entry.data_dir = json_get_string(object, "data_dir", "");
  return entry;
}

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

int felk_tool_parse_state(const std::string& text, const std::string& name,
                          std::vector<felk_tool_entry_t>& tools) {
  tools.clear();
  json_ptr root = json_parse_text(text, name);
  if (!root) return -1;
  const cJSON* array = cJSON_GetObjectItem(root.get(), "tools");
  if (!cJSON_IsArray(array)) return 0;
  for (const cJSON* item = array->child; item; item = item->next) {
    if (cJSON_IsObject(item)) tools.push_back(entry_from_json(item));
  }
  return 0;
}

int felk_tool_load_state(std::vector<felk_tool_entry_t>& tools) {
  tools.clear();
  const std::string path = felk_tool_state_path();
  if (!bk_exists(path)) return 0;
  const auto text = json_read_file(path);
  if (!text || felk_tool_parse_state(*text, path, tools) != 0) {
    std::fprintf(stderr, "felk: warning: '%s' is corrupted, starting fresh\n", path.c_str());
  }
  return 0;
}

int felk_tool_save_state(const std::vector<felk_tool_entry_t>& tools) {
  const std::string path = felk_tool_state_path();
  felk_mkdir_p(felk_tool_data_dir());
  return felk_save_json(path, tools_to_json(tools).get());
}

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
  if (index < 0) return 0;
  tools.erase(tools.begin() + index);
  return felk_tool_save_state(tools);
}

int felk_tool_detect_version(const std::string& program, std::string& out) {
  // All of the output is read: closing the pipe early would end a program that prints more than
  // one line with a broken pipe, and that would read as a failure.
  std::string printed;
  if (bk_run_child({program, "--version"}, {.out = &printed}) != 0) return -1;
  const std::string_view line = std::string_view(printed).substr(0, printed.find('\n'));
  const std::size_t start = line.find_first_of("0123456789");
  if (start == std::string_view::npos) return -1;
  const std::size_t end = line.find_first_not_of("0123456789.", start);
  out.assign(line.substr(start, end == std::string_view::npos ? end : end - start));
  return 0;
}

bool g_felk_force_install = false;

namespace {

// Copies the whole file; a partial destination is removed on failure.
bool copy_file(const std::string& source, const std::string& destination) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    close(in);
    return false;
  }
  std::vector<char> block(65536);
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!felk_write_all(out, std::string_view(block.data(), static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(destination.c_str());
  return ok;
}

bool move_or_copy(const std::string& source, const std::string& destination) {
  if (std::rename(source.c_str(), destination.c_str()) == 0) return true;
  if (errno != EXDEV || !copy_file(source, destination)) return false;
  unlink(source.c_str());
  return true;
}

}  // namespace

felk_place_result felk_place_executable(const std::string& source, const std::string& destination,
                                        const std::string& backup) {
  struct stat st;
  const bool had_old = lstat(destination.c_str(), &st) == 0;
  if (had_old && std::rename(destination.c_str(), backup.c_str()) != 0) {
    return felk_place_result::backup_failed;
  }
  if (!move_or_copy(source, destination)) {
    if (had_old) std::rename(backup.c_str(), destination.c_str());
    return felk_place_result::place_failed;
  }
  chmod(destination.c_str(), 0755);
  if (had_old) unlink(backup.c_str());
  return felk_place_result::placed;
}

std::optional<std::string> felk_check_tool_conflict(const std::string& name) {
  std::string printed;
  bk_run_child({"which", name}, {.out = &printed});
  const std::string own = felk_tool_bin_dir() + "/";
  std::size_t start = 0;
  while (start < printed.size()) {
    std::size_t end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    std::string_view line(printed.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.starts_with(own)) continue;
    return std::string(line.substr(0, 1023));
  }
  return std::nullopt;
}

namespace {

void record_tool(const std::string& name, const std::string& version, const std::string& bin_path) {
  std::vector<felk_tool_entry_t> tools;
  felk_tool_load_state(tools);
  int index = felk_tool_find(tools, name);
  if (index < 0) {
    tools.emplace_back().name = name;
    index = static_cast<int>(tools.size()) - 1;
  }
  felk_tool_entry_t& entry = tools[static_cast<std::size_t>(index)];
  entry.version = version;
  entry.bin_path = bin_path;
  entry.data_dir = felk_tool_data_dir() + "/tools/" + name;
  felk_tool_save_state(tools);
}

}  // namespace

int felk_tool_install(const std::string& source, const std::string& name,
                      const std::string& version) {
  const std::string bin = felk_tool_bin_dir();
  const std::string destination = bin + "/" + name + felk_platform_exe_suffix();
  felk_mkdir_p(bin);
  if (!g_felk_force_install) {
    if (const auto other = felk_check_tool_conflict(name)) {
      std::printf("felk: warning: '%s' is also installed at %s\n", name.c_str(),
                  escape_controls(*other).c_str());
      std::printf("  Use --force to suppress this warning.\n");
    }
  }
  const std::string backup = bin + "/" + name + ".backup." + std::to_string(getpid());
  switch (felk_place_executable(source, destination, backup)) {
    case felk_place_result::backup_failed:
      std::fprintf(stderr, "felk: failed to backup existing '%s'\n", destination.c_str());
      return -1;
    case felk_place_result::place_failed:
      std::fprintf(stderr, "felk: failed to install binary to '%s'\n", destination.c_str());
      return -1;
    case felk_place_result::placed:
      break;
  }
  record_tool(name, version, destination);
  return 0;
}
