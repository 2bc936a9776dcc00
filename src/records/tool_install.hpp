// Installed tools: the platform this program runs on, the directories tools live in, the
// record of installed tools ("tools.json") and the probe that asks a program for its version.
#pragma once

#include <cstddef>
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
felk_platform_t felk_platform_detect();
// The key under which an index lists a tool's artifact for the platform.
const char* felk_platform_str(felk_platform_t platform);
const char* felk_platform_exe_suffix();

// "/usr/local/bin" for the superuser, else "~/.local/bin".
std::string felk_tool_bin_dir();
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
// Loads the record; a missing file is an empty list, a corrupted one is warned about and read
// as empty (the next save replaces it). Returns 0.
int felk_tool_load_state(std::vector<felk_tool_entry_t>& tools);
// Writes the whole list, replacing the file in one step. Returns 0 or -1 after a message.
int felk_tool_save_state(const std::vector<felk_tool_entry_t>& tools);
// The index of the first entry with exactly this name, or -1.
int felk_tool_find(const std::vector<felk_tool_entry_t>& tools, std::string_view name);
// Removes the first entry of that name and saves; an absent name leaves the file untouched.
int felk_tool_remove_state(std::string_view name);

// Runs "<program> --version" and copies the first version number of its first output line
// (digits and dots from the first digit on). Returns 0, or -1 with out untouched.
int felk_tool_detect_version(const std::string& program, std::string& out);

// Set by "install --force": no warning about other copies of a tool on the search path.
extern bool g_felk_force_install;

// How far putting a new executable in place got.
enum class felk_place_result {
  placed,         // the new file is at the destination, mode 0755; no backup is left
  backup_failed,  // the existing file could not be moved aside; nothing changed
  place_failed,   // the new file could not be put in place; the old one is back under its name
};

// Puts the source file at the destination without ever leaving it broken: an existing file is
// first moved to the backup path, the source is renamed (or, across file systems, copied and
// removed) into place, and the backup is removed on success or moved back on failure. Prints
// nothing: each caller names its own failure.
felk_place_result felk_place_executable(const std::string& source, const std::string& destination,
                                        const std::string& backup);

// Installs the file as the tool's executable in the bin directory, warns (unless forced) when
// another copy of the tool comes first on the search path, and records the tool with the
// version. Returns 0, or -1 after a message; a failure to write the record is reported but does
// not fail the installation.
int felk_tool_install(const std::string& source, const std::string& name,
                      const std::string& version);

// The first path of the tool that `which` reports outside the bin directory, if any.
std::optional<std::string> felk_check_tool_conflict(const std::string& name);
