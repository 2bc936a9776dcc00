// Portable host utilities shared with the sibling build tool: paths, directories, child
// programs and platform identity.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using bk_argv = std::vector<std::string>;

// Paths and directories.
std::string& bk_normalize_path(std::string& path);
// Joins and normalises the path and resolves it where it exists. Returns 0, or -1 when the
// joined path is longer than 4095 characters.
int bk_make_abs(std::string_view base, std::string_view rel, std::string& out);
// The path with every symbolic link, "." and ".." resolved, when it exists; else nothing.
std::optional<std::string> real_path(const std::string& path);
const char* bk_home_dir();
std::string bk_xdg_config_home();
std::string bk_xdg_cache_home();
int bk_self_path(std::string& out);
int bk_file_replace(const std::string& dst, const std::string& src);
int bk_rmrf(const std::string& dir);
int bk_rmrf_if_exists(const std::string& path);
bool bk_is_dir(const std::string& path);
// A directory itself, not a symbolic link to one.
bool bk_is_real_dir(const std::string& path);
bool bk_is_regular_file(const std::string& path);
bool bk_exists(const std::string& path);

// Appends the whole content of a file to out. Returns false when it cannot be opened.
bool bk_read_file(const std::string& path, std::string& out);

// The pieces of a list such as PATH between separators, empty pieces left out.
std::vector<std::string_view> bk_split_nonempty(std::string_view text, char separator);

// An exclusive advisory lock (flock) on a file, held until release, the object's end or the
// process's end. Its descriptor is closed on exec, so no child program keeps the lock alive.
class bk_file_lock {
 public:
  bk_file_lock() = default;
  bk_file_lock(const bk_file_lock&) = delete;
  bk_file_lock& operator=(const bk_file_lock&) = delete;
  ~bk_file_lock() { release(); }

  // Locks the file (created when missing), waiting while another process holds it: `waiting`
  // is called once before the wait with the process id the holder wrote into the file (0 when
  // unknown). The new holder writes its own id there. Returns 0, or -1 with errno telling why.
  int acquire(const std::string& path, const std::function<void(long holder)>& waiting);
  void release();

 private:
  int fd_ = -1;
};

// In a process just forked (a worker): closes its copies of the descriptors of every lock the
// process that forked it holds, without releasing anything, so the locks stay with the run
// that took them and end with it, however the worker ends.
void bk_file_locks_leave_to_parent();

// Child programs. An argument vector's element 0 is the program, searched for on PATH.

// What a child is given and what is taken from it; a stream left unset is shared with this
// process.
struct bk_child_io {
  const std::string* input = nullptr;  // written to the child's standard input, then closed
  std::string* out = nullptr;          // receives everything the child writes to standard output
  std::string* err = nullptr;          // receives everything the child writes to standard error
  // With err: the child's standard error also reaches this process's own as it comes.
  bool err_shown = false;
  // With out: once out holds more than this many bytes the child is killed and the rest of its
  // output is not read (0: no limit). out then holds out_limit + 1 bytes or more.
  std::size_t out_limit = 0;
};

// Runs the program without a shell and waits for it: the one way this program runs a child.
// On Linux the child is killed when the process that started it ends, so nothing it started
// outlives a run that was killed.
// Returns the child's exit code; 127 when the program cannot be started; -1 when a signal ended
// the child or no child (or pipe) could be made.
int bk_run_child(const bk_argv& argv, const bk_child_io& io);
int bk_run_argv(const bk_argv& argv);
// The process id of the child bk_run_child is running, or 0; safe to call in a signal handler.
int bk_running_child();
FILE* bk_popen_argv(const bk_argv& argv, const char* mode);
int bk_pclose(FILE* stream);
FILE* bk_popen(const std::string& line, const char* mode);
// The first regular file named `name` that this user may run, in the directories of PATH in
// their order (no shell, no child program); nothing for a name holding "/".
std::optional<std::string> bk_find_on_path(std::string_view name);
int bk_cmd_available(std::string_view name);
int bk_unsetenv(const char* name);

// Platform identity of the build.
int bk_os();
int bk_arch();
const char* bk_exe_suffix();
