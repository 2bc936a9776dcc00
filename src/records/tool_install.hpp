// Installed tools: the platform this program runs on, the directories tools live in, the
// record of installed tools ("tools.json") and the probe that asks a program for its version.
// A function prints nothing unless it says so.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "felk.hpp"
#include "text.hpp"

// Every int is a valid value: codes outside the table read as unknown.
enum class felk_platform_t : int {
  unknown = 0,
  linux_x86_64 = 1,
  linux_aarch64 = 2,
  freebsd_amd64 = 3,
  windows_x86_64 = 4,
  macos_x86_64 = 5,
  macos_arm64 = 6,
};

// The platform of a system and processor code pair as bk_os() and bk_arch() give them.
felk_platform_t felk_platform_for(int os, int arch);
// The platform this program runs on (unknown when no code of the table fits).
felk_platform_t felk_platform_detect();
// The key under which an index lists a tool's artifact for the platform.
const char* felk_platform_str(felk_platform_t platform);
// The file name ending of executables on this platform: ".exe" on Windows, else empty.
const char* felk_platform_exe_suffix();

// "/usr/local/bin" for the superuser, else "~/.local/bin".
std::string felk_tool_bin_dir();
// Where the tool's executable goes: "<bin directory>/<name><executable suffix>".
std::string felk_tool_destination(std::string_view name);
// "tools.json" in the tool data directory.
std::string felk_tool_state_path();

struct felk_tool_entry_t {
  text<128> name;
  text<64> version;
  text<1024> bin_path;
  text<1024> data_dir;
};

// The entries of a tools.json text; `name` stands for the file in the messages. Returns 0, or -1
// (with the list empty) after the JSON reader's messages when the text is no JSON.
int felk_tool_parse_state(const std::string& text, const std::string& name,
                          std::vector<felk_tool_entry_t>& tools);
// Loads the record; a missing file is an empty list. A file that cannot be read as a record is
// an error naming it: nothing that would drop the other tools' entries. Returns 0, or -1 after
// the message on standard error.
int felk_tool_load_state(std::vector<felk_tool_entry_t>& tools);
// Writes the whole list, replacing the file in one step. Returns 0 or -1 after a message.
int felk_tool_save_state(const std::vector<felk_tool_entry_t>& tools);
// The index of the first entry with exactly this name, or -1.
int felk_tool_find(const std::vector<felk_tool_entry_t>& tools, std::string_view name);

// Runs "<program> --version" and copies the first version number of its first output line
// (digits and dots from the first digit on). Returns 0, or -1 with out untouched.
int felk_tool_detect_version(const std::string& program, std::string& out);

// What "<program> --version" did: its exit status (127: it could not be started, -1: a signal
// ended it) and the version its first line names (empty when none).
struct felk_version_probe {
  int status = -1;
  std::string version;
  std::string line;  // the first line it printed

  // Whether the first line names exactly this version (a pre-release or build suffix included).
  bool names(const std::string& announced) const;
  // Nothing when it ran with status 0, else why it does not count as running.
  std::optional<std::string> refusal() const;
};
// Runs "<program> --version" without a shell and reads its first line.
felk_version_probe felk_tool_probe_version(const std::string& program);

// Set by "install --force": no warning about other copies of a tool on the search path.
extern bool g_felk_force_install;

// Decides whether a staged executable may replace the old one: nothing when it may, else why
// not (a text that completes "the new executable ...").
using felk_executable_check = std::function<std::optional<std::string>(const std::string& staged)>;

// The one way an executable is replaced. The source is copied into a new file beside the
// destination, flushed to disk and given mode 0755; the check runs that very file; only then is
// it renamed over the destination, so at every moment the destination is the old executable or
// the new one, whole. The staged file is removed on failure and on SIGINT/SIGTERM; the source is
// removed on success. Returns what failed (none: replaced), with `why` telling how; prints
// nothing.
enum class felk_replace_failure { none, stage, check, rename };
felk_replace_failure felk_replace_executable(const std::string& source,
                                             const std::string& destination,
                                             const felk_executable_check& check, std::string& why);

// The check of every installed tool: "<staged> --version" runs and ends with status 0. Nothing
// when it does, else why not.
std::optional<std::string> felk_tool_runs(const std::string& staged);

// Installs the file as the tool's executable in the bin directory, warns (unless forced) when
// another copy of the tool comes first on the search path, and records the tool with the
// version. The record is read, changed and written under its lock, which is held from before
// the executable is placed, so concurrent installations keep every entry; a record that cannot
// be read stops the installation before anything is placed. Returns 0, or -1 after a message.
int felk_tool_install(const std::string& source, const std::string& name,
                      const std::string& version);
