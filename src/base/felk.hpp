// The program's own small utilities: version strings, program state, directories, atomic file
// writes and settings.
#pragma once

#include <string>
#include <string_view>

struct cJSON;

// A command's result, which main returns as the process's exit status (-1 ends it with 255).
// Only command results: a function that answers anything else has its own values.
enum felk_exit_status : int {
  kExitSuccess = 0,
  kExitUsage = 1,  // nothing was done
  kExitFailure = -1,
};

struct felk_state_t {
  const char* argv0 = nullptr;
};
extern felk_state_t g_felk;

void felk_init_config(const char* argv0);
const char* felk_version();
const char* felk_toolchain();

// Creates the directory and its missing parents (mode 0755). Returns 0 when the directory
// exists afterwards, else -1 (without a message: the caller names what it needed).
int felk_mkdir_p(const std::string& path);
int felk_find_project_root(std::string& out);
// The program's own data directory, "~/.local/share/felk": the installed-tool record and the
// temporary directory live there.
std::string felk_tool_data_dir();
int felk_self_path(std::string& out);

// Writes the data to a temporary file in the same directory, flushes it to disk and renames it
// over the path, so the old file stays whole when anything fails. Returns 0, or -1 with errno
// telling why; prints nothing.
int felk_write_file_atomic(const std::string& path, std::string_view data);

// Writes a JSON tree in the layout of every file felk writes, atomically. Returns 0, or -1
// after "felk: cannot write" (silently when the tree cannot be printed).
int felk_save_json(const std::string& path, const cJSON* root);

// Writes all of the data to the descriptor, retrying short and interrupted writes.
bool felk_write_all(int fd, std::string_view data);

// Creates a new empty file, readable and writable by its owner only, in the program's
// temporary directory "felk_tmp" under the tool data directory, and gives its path. The caller
// removes it. Returns 0, or -1 after a message.
int felk_create_temp_file(std::string& out);

// A file of felk_create_temp_file that is removed (if still there) when its holder goes.
class felk_temp_file {
 public:
  felk_temp_file() = default;
  felk_temp_file(const felk_temp_file&) = delete;
  felk_temp_file& operator=(const felk_temp_file&) = delete;
  ~felk_temp_file() { remove(); }

  // Returns 0, or -1 after the message of felk_create_temp_file.
  int create() { return felk_create_temp_file(path_); }
  void remove();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Settings without built-in values: the environment variable of the same name, else the
// build's default (empty unless the build gave one).
std::string felk_setting_gitlab_base_url();
std::string felk_setting_gitlab_readonly_fallback_token();
std::string felk_setting_norvo_repository_url();
std::string felk_setting_felk_repository_url();
std::string felk_setting_default_index_url();
// The starter index shipped with felk: "<directory of the running executable>/../share/felk/index",
// which holds both in the source tree (for build-*/felk) and in an installed prefix. Empty when
// the executable cannot be found; the directory itself may be missing.
std::string felk_starter_index_dir();
const char* felk_norvo_default_url();
