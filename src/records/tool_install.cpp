/*
 * Maps system and processor codes to a platform, places tools in a bin directory, and keeps the
 * tools.json record of installed tools. It also probes a program by running it with --version, and
 * replaces executables by staging a copy and renaming it over the old one. felk_tool_install ties
 * these together: it locks the record and loads it, then warns about another copy on the search
 * path. Next it replaces the executable with felk_tool_runs as the check, and finally updates and
 * saves the entry. The record lock is held by a local object for the whole call.
 */
#include "tool_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compat.hpp"
#include "felk.hpp"
#include "interrupt.hpp"
#include "json_helpers.hpp"
#include "report.hpp"

// The arch code is read only for os codes 1 and 3. With os 1, arch 1 gives linux_aarch64 and any
// other arch gives linux_x86_64. With os 3, arch 2 gives macos_arm64. Unlisted os codes give
// unknown.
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
  // Other systems pass arch 0, since their platform does not depend on it.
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
  // The effective uid decides: 0 gets the system directory, everyone else gets one under their
  // home directory.
  if (geteuid() == 0) return "/usr/local/bin";
  return std::string(bk_home_dir()) + "/.local/bin";
}

std::string felk_tool_destination(std::string_view name) {
  return felk_tool_bin_dir() + "/" + std::string(name) + felk_platform_exe_suffix();
}

std::string felk_tool_state_path() {
  return felk_tool_data_dir() + "/tools.json";
}

namespace {

// Each field falls back to "" when the object does not supply it.
felk_tool_entry_t entry_from_json(const cJSON* object) {
  felk_tool_entry_t entry;
  entry.name = json_get_string(object, "name", "");
  entry.version = json_get_string(object, "version", "");
  entry.bin_path = json_get_string(object, "bin_path", "");
  entry.data_dir = json_get_string(object, "data_dir", "");
  return entry;
}

// Writes format version 1 with all four fields of every entry, in list order.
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
  // A document without a "tools" array is an empty list, not an error. Items that are not objects
  // are skipped.
  if (!cJSON_IsArray(array)) return 0;
  for (const cJSON* item = array->child; item; item = item->next) {
    if (cJSON_IsObject(item)) tools.push_back(entry_from_json(item));
  }
  return 0;
}

int felk_tool_load_state(std::vector<felk_tool_entry_t>& tools) {
  tools.clear();
  const std::string path = felk_tool_state_path();
  // A missing record is an empty list, so a first install needs no file.
  if (!bk_exists(path)) return 0;
  const auto text = json_read_file(path);
  if (!text || felk_tool_parse_state(*text, path, tools) != 0) {
    report_errorf("the tool record '%s' cannot be read; repair or remove it", path.c_str());
    return -1;
  }
  return 0;
}

int felk_tool_save_state(const std::vector<felk_tool_entry_t>& tools) {
  const std::string path = felk_tool_state_path();
  // The directory's creation result is not checked; felk_save_json's return is what the caller
  // gets.
  felk_mkdir_p(felk_tool_data_dir());
  return felk_save_json(path, tools_to_json(tools).get());
}

int felk_tool_find(const std::vector<felk_tool_entry_t>& tools, std::string_view name) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The record's lock: every change of tools.json is a load, change and save under it.
int lock_record(bk_file_lock& lock) {
  const std::string dir = felk_tool_data_dir();
  felk_mkdir_p(dir);
  const std::string path = dir + "/tools.lock";
  // The callback captures path by reference, which is valid because acquire returns before path
  // goes out of scope.
  if (lock.acquire(path, [&path](long holder) {
        report_errorf("waiting for the tool record (held by process %ld via '%s')", holder,
                      path.c_str());
      }) != 0) {
    report_errorf("cannot lock '%s'", path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// Keeps the first output line, or all the output when it has no newline. The version is the run of
// digits and dots starting at the line's first digit: "tool 2.10.3-rc1 (x)" gives "2.10.3". A line
// without digits leaves the version empty.
felk_version_probe felk_tool_probe_version(const std::string& program) {
  // All of the output is read: closing the pipe early would end a program that prints more than
  // one line with a broken pipe, and that would read as a failure.
  // What it says on standard error is not shown: a candidate that cannot run is outside input.
  std::string printed, complaints;
  felk_version_probe probe;
  probe.status = bk_run_child({program, "--version"}, {.out = &printed, .err = &complaints});
  probe.line = printed.substr(0, printed.find('\n'));
  const std::string_view line = probe.line;
  const std::size_t start = line.find_first_of("0123456789");
  if (start != std::string_view::npos) {
    const std::size_t end = line.find_first_not_of("0123456789.", start);
    probe.version.assign(line.substr(start, end == std::string_view::npos ? end : end - start));
  }
  return probe;
}

int felk_tool_detect_version(const std::string& program, std::string& out) {
  felk_version_probe probe = felk_tool_probe_version(program);
  if (probe.status != 0 || probe.version.empty()) return -1;
  out = std::move(probe.version);
  return 0;
}

// Beyond an exact match, the announced text must be the probed version followed by '-' or '+', and
// must appear in the line followed by its end or a space. With version "2.1", "2.1-rc1" is named
// by "tool 2.1-rc1" but not by "tool 2.1-rc10".
bool felk_version_probe::names(const std::string& announced) const {
  if (version.empty() || announced.empty()) return false;
  if (version == announced) return true;
  // The probe keeps digits and dots; a suffix such as "-rc1" has to stand in the line itself.
  if (!announced.starts_with(version) ||
      std::string_view("-+").find(announced[version.size()]) == std::string_view::npos) {
    return false;
  }
  const std::size_t at = line.find(announced);
  if (at == std::string::npos) return false;
  const std::size_t end = at + announced.size();
  return end == line.size() || std::isspace(static_cast<unsigned char>(line[end]));
}

std::optional<std::string> felk_version_probe::refusal() const {
  if (status == 0) return std::nullopt;
  // Status -1 stands for an end by a signal; any other nonzero status is shown as the number
  // itself.
  if (status == -1) return std::string("was ended by a signal when asked for its --version");
  return "does not run: its --version ended with status " + std::to_string(status);
}

std::optional<std::string> felk_tool_runs(const std::string& staged) {
  return felk_tool_probe_version(staged).refusal();
}

bool g_felk_force_install = false;

namespace {

// "/x" gives "/", and a bare name gives ".".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies the source into the open file, flushes it to disk and gives it mode 0755.
bool fill_staged(const std::string& source, int out) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::vector<char> block(65536);
  bool ok = true;
  for (;;) {
    // EINTR retries the read, a zero read is the end of the file, and any other error fails the
    // copy.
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
  // Short-circuit: mode and sync are attempted only after a complete copy.
  return ok && fchmod(out, 0755) == 0 && fsync(out) == 0;
}

// The rename itself is made durable: a crash after it never brings the old executable back.
void sync_directory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

felk_replace_failure felk_replace_executable(const std::string& source,
                                             const std::string& destination,
                                             const felk_executable_check& check, std::string& why) {
  const std::string dir = directory_of(destination);
  // The staged file is hidden beside the destination, in the same directory, so the rename
  // replaces it in one step. mkstemp fills in the XXXXXX.
  std::string staged = dir + "/." + base_name(destination) + ".new.XXXXXX";
  int fd;
  std::optional<removed_on_interrupt> staged_guard;
  {
    // Signals wait until the new file is registered, so no interruption can leave it behind.
    interrupts_held held;
    fd = mkstemp(staged.data());
    if (fd >= 0) staged_guard.emplace(staged);
  }
  if (fd < 0) {
    why = "cannot create a file in '" + dir + "': " + std::strerror(errno);
    return felk_replace_failure::stage;
  }
  const bool filled = fill_staged(source, fd);
  // close can change errno. The message uses the copy's errno when the copy failed, and close's
  // errno otherwise.
  const int saved = errno;
  if (close(fd) != 0 || !filled) {
    why = "cannot write '" + staged + "': " + std::strerror(filled ? errno : saved);
    unlink(staged.c_str());
    return felk_replace_failure::stage;
  }
  if (check) {
    // The check runs the staged file itself, so what is tested is exactly what gets renamed into
    // place.
    if (auto refused = check(staged)) {
      why = *refused;
      unlink(staged.c_str());
      return felk_replace_failure::check;
    }
  }
  if (std::rename(staged.c_str(), destination.c_str()) != 0) {
    why = "cannot rename '" + staged + "' to '" + destination + "': " + std::strerror(errno);
    unlink(staged.c_str());
    return felk_replace_failure::rename;
  }
  sync_directory(dir);
  // The source is removed only after a successful replacement; the unlink result is not checked.
  unlink(source.c_str());
  return felk_replace_failure::none;
}

// The path of the tool that the search path reaches first, when it lies outside the bin
// directory.
static std::optional<std::string> felk_check_tool_conflict(const std::string& name) {
  const auto found = bk_find_on_path(name);
  // A copy found inside the bin directory is this installation's own and is not reported. A copy
  // found elsewhere is reported, its path cut to 1023 characters.
  if (!found || found->starts_with(felk_tool_bin_dir() + "/")) return std::nullopt;
  return found->substr(0, 1023);
}

namespace {

void set_entry(std::vector<felk_tool_entry_t>& tools, const std::string& name,
               const std::string& version, const std::string& bin_path) {
  // Updates the first entry with this name, or appends a new one. data_dir is always rebuilt from
  // the data directory and the name.
  int index = felk_tool_find(tools, name);
  if (index < 0) {
    tools.emplace_back().name = name;
    index = static_cast<int>(tools.size()) - 1;
  }
  felk_tool_entry_t& entry = tools[static_cast<std::size_t>(index)];
  entry.version = version;
  entry.bin_path = bin_path;
  entry.data_dir = felk_tool_data_dir() + "/tools/" + name;
}

}  // namespace

int felk_tool_install(const std::string& source, const std::string& name,
                      const std::string& version) {
  bk_file_lock lock;
  std::vector<felk_tool_entry_t> tools;
  // The record is loaded only after the lock is taken, so it includes every installation saved
  // before. A record that cannot be read stops everything before a file is touched.
  if (lock_record(lock) != 0 || felk_tool_load_state(tools) != 0) return -1;
  const std::string bin = felk_tool_bin_dir();
  const std::string destination = felk_tool_destination(name);
  felk_mkdir_p(bin);
  // The conflict warning goes to standard output and never stops the installation.
  if (!g_felk_force_install) {
    if (const auto other = felk_check_tool_conflict(name)) {
      std::printf("felk: warning: '%s' is also installed at %s\n", name.c_str(),
                  escape_controls(*other).c_str());
      std::printf("  Use --force to suppress this warning.\n");
    }
  }
  std::string why;
  // A failed check reports its own reason. Stage and rename failures get a generic message, and
  // their `why` is not shown.
  switch (felk_replace_executable(source, destination, felk_tool_runs, why)) {
    case felk_replace_failure::none:
      break;
    case felk_replace_failure::check:
      report_errorf("not installed: the new executable %s", escape_controls(why).c_str());
      return -1;
    default:
      report_errorf("failed to install binary to '%s'", destination.c_str());
      return -1;
  }
  // The entry changes only after the executable is in place. The save's result is not checked.
  set_entry(tools, name, version, destination);
  felk_tool_save_state(tools);
  return 0;
}
