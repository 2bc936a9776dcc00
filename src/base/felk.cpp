/*
 * Holds the process-wide state and host helpers of the tool: version and compiler text, directory
 * creation, project-root search, atomic file and JSON writes, temporary files, and settings read
 * from the environment with build-time defaults. felk_self_path falls back on the argv0 that
 * felk_init_config stored in g_felk, so that call comes first. Atomic writes go through a sibling
 * temporary file that is renamed over the target, so a reader sees either the old content or the
 * new.
 */
#include "felk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "compat.hpp"
#include "json_helpers.hpp"
#include "report.hpp"

#ifndef FELK_DEFAULT_GITLAB_URL
#define FELK_DEFAULT_GITLAB_URL ""
#endif
#ifndef FELK_DEFAULT_GITLAB_FALLBACK_TOKEN
#define FELK_DEFAULT_GITLAB_FALLBACK_TOKEN ""
#endif
#ifndef FELK_DEFAULT_NORVO_REPOSITORY_URL
#define FELK_DEFAULT_NORVO_REPOSITORY_URL ""
#endif
#ifndef FELK_DEFAULT_REPOSITORY_URL
#define FELK_DEFAULT_REPOSITORY_URL ""
#endif
#ifndef FELK_BUILD_DEFAULT_INDEX_URL
#define FELK_BUILD_DEFAULT_INDEX_URL ""
#endif

// Two levels, so that a macro argument such as __GNUC__ is expanded to its number before # turns
// it into text.
#define FELK_STR2(x) #x
#define FELK_STR(x) FELK_STR2(x)

felk_state_t g_felk;

void felk_init_config(const char* argv0) {
  g_felk.argv0 = argv0;
}

const char* felk_version() {
  return "2026.1.28.62.37.84";
}

const char* felk_toolchain() {
#if defined(__clang__)
  return "clang " FELK_STR(__clang_major__) "." FELK_STR(__clang_minor__) "." FELK_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " FELK_STR(__GNUC__) "." FELK_STR(__GNUC_MINOR__) "." FELK_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown compiler";
#endif
}

// Makes each prefix ending before a '/' in turn and ignores their failures, since an existing
// directory also fails. Only the final check decides the result. For "a/b/c" it makes "a", "a/b",
// then "a/b/c". The loop starts at 1, so the leading '/' of an absolute path is never cut to an
// empty name.
int felk_mkdir_p(const std::string& path) {
  std::string p = path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    p[i] = '\0';
    mkdir(p.c_str(), 0755);
    p[i] = '/';
  }
  mkdir(p.c_str(), 0755);
  return bk_is_dir(p) ? 0 : -1;
}

int felk_find_project_root(std::string& out) {
  std::error_code error;
  std::string dir = std::filesystem::current_path(error).string();
  if (error) return -1;
  bk_normalize_path(dir);
  for (;;) {
    if (bk_is_regular_file(dir + "/felk.json")) {
      out = dir;
      return 0;
    }
    // Climbs one component at a time: "/x/y" is tried, then "/x". The root directory itself is
    // never tried.
    std::size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return -1;
    dir.resize(slash);
  }
}

std::string felk_tool_data_dir() {
  return std::string(bk_home_dir()) + "/.local/share/felk";
}

// Tries the system's answer first, then argv0 as a path, then argv0 searched on PATH. A PATH hit
// that cannot be resolved is kept as found.
int felk_self_path(std::string& out) {
  if (bk_self_path(out) == 0) return 0;
  const char* argv0 = g_felk.argv0;
  if (!argv0 || !*argv0) return -1;
  if (auto resolved = real_path(argv0)) {
    out = *resolved;
    return 0;
  }
  const auto found = bk_find_on_path(argv0);
  if (!found) return -1;
  out = real_path(*found).value_or(*found);
  return 0;
}

// Loops because write may take only part of the data; an interrupted write is retried.
bool felk_write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// A new file gets the usual mode for the user's umask; a replaced file keeps its own.
mode_t mode_for(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  // The umask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // mode is 0644.
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

int felk_write_file_atomic(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target, so the rename stays on one filesystem and replaces
  // the file in one step.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return -1;
  bool ok = felk_write_all(fd, data) && fchmod(fd, mode_for(path)) == 0 && fsync(fd) == 0;
  // errno of the first failure is kept through close and unlink, so the caller sees why the write
  // failed.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

int felk_create_temp_file(std::string& out) {
  const std::string dir = felk_tool_data_dir() + "/felk_tmp";
  felk_mkdir_p(dir);
  std::string path = dir + "/felk.XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    report_errorf("could not create temp file in '%s'", dir.c_str());
    return -1;
  }
  // Only the name is kept. The file stays on disk until the caller removes it.
  close(fd);
  out = path;
  return 0;
}

void felk_temp_file::remove() {
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

int felk_save_json(const std::string& path, const cJSON* root) {
  auto printed = json_print_file_text(root);
  if (!printed) return -1;
  if (felk_write_file_atomic(path, *printed) != 0) {
    report_errorf("cannot write '%s'", path.c_str());
    return -1;
  }
  return 0;
}

namespace {
std::string setting(const char* variable, const char* build_default) {
  const char* value = std::getenv(variable);
  // A variable set to an empty value counts as unset.
  if (value && *value) return value;
  return build_default;
}
}  // namespace

std::string felk_setting_gitlab_base_url() {
  return setting("FELK_GITLAB_URL", FELK_DEFAULT_GITLAB_URL);
}
std::string felk_setting_gitlab_readonly_fallback_token() {
  return setting("FELK_GITLAB_FALLBACK_TOKEN", FELK_DEFAULT_GITLAB_FALLBACK_TOKEN);
}
std::string felk_setting_norvo_repository_url() {
  return setting("FELK_NORVO_REPOSITORY_URL", FELK_DEFAULT_NORVO_REPOSITORY_URL);
}
std::string felk_setting_felk_repository_url() {
  return setting("FELK_REPOSITORY_URL", FELK_DEFAULT_REPOSITORY_URL);
}
std::string felk_setting_default_index_url() {
  return setting("FELK_DEFAULT_INDEX_URL", FELK_BUILD_DEFAULT_INDEX_URL);
}
std::string felk_starter_index_dir() {
  std::string exe;
  if (felk_self_path(exe) != 0) return {};
  const std::size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return {};
  std::string dir;
  // The index is looked for beside the executable: /opt/felk/bin/felk gives
  // /opt/felk/share/felk/index. An empty result means it could not be located.
  if (bk_make_abs(exe.substr(0, slash), "../share/felk/index", dir) != 0) return {};
  return dir;
}

const char* felk_norvo_default_url() {
  return "http://localhost:8080";
}
