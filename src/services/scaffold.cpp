/*
 * Sets up a new project: the directory layout, a first felk.json, a .gitignore and a git
 * repository, plus the helpers that find an existing manifest and derive the project's name from
 * the text given to init. scaffold_project builds the manifest in memory, makes the directories,
 * then saves the manifest; only a failed save makes it return -1. The ignore list and git init
 * come after the save, and their failures do not fail the scaffold.
 */
#include "scaffold.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "compat.hpp"
#include "felk.hpp"
#include "pkg_manifest.hpp"
#include "report.hpp"

namespace {

// The project type picks the build files: "vhdl" gets only brask, "c" only cmake, "hybrid" both,
// and any other type neither.
felk_manifest_t first_manifest(const std::string& name, const std::string& type) {
  felk_manifest_t m;
  m.name = name;
  m.version = "0.1.0";
  m.type = type;
  m.has_brask = type == "vhdl" || type == "hybrid";
  m.has_cmake = type == "c" || type == "hybrid";
  return m;
}

// Every type gets src, endpoints, targets and felk_deps; only "hybrid" also gets hw and sw.
void make_layout(const std::string& dir, const std::string& type) {
  felk_mkdir_p(dir);
  for (const char* sub : {"src", "endpoints", "targets", "felk_deps"})
    felk_mkdir_p(dir + "/" + sub);
  if (type == "hybrid") {
    felk_mkdir_p(dir + "/hw");
    felk_mkdir_p(dir + "/sw");
  }
}

// A lone "/" is kept, because the loop stops at one character: "a//" becomes "a", "/" stays "/".
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A path with a trailing slash would give an empty component, so callers strip slashes first;
// "a/b" gives "b", "b" gives "b".
std::string last_component(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty when the working directory cannot be read or the path cannot be made absolute, which makes
// scaffold_project_name fall back to the text it was given.
std::string directory_name(const std::string& dir) {
  std::error_code error;
  const std::string cwd = std::filesystem::current_path(error).string();
  std::string absolute;
  if (error || bk_make_abs(cwd, dir, absolute) != 0) return {};
  return last_component(without_trailing_slashes(absolute));
}

}  // namespace

std::string scaffold_existing_manifest(const std::string& dir) {
  // felk.json is checked first, so it is the one named when both exist; a directory with either
  // name does not count.
  for (const char* file : {"felk.json", "pkg.json"}) {
    const std::string path = dir + "/" + file;
    if (bk_exists(path) && !bk_is_dir(path)) return file;
  }
  return {};
}

std::string scaffold_project_name(const std::string& dir) {
  const std::string name = without_trailing_slashes(dir);
  const std::string last = last_component(name);
  // The whole stripped text is the name, not only its last component: "a/b/" gives "a/b".
  if (last != "." && last != "..") return name;
  const std::string own = directory_name(dir);
  return own.empty() ? name : own;
}

static int scaffold_gitignore(const std::string& dir) {
  static const char kLines[] = "build/\nfelk_deps/\n*.o\n*.a\n*.so\n.DS_Store\n";
  return felk_write_file_atomic(dir + "/.gitignore", kLines) == 0 ? 0 : -1;
}

static int scaffold_git_init(const std::string& dir) {
  // "--" keeps a directory named like one of git's options ("--bare") a directory.
  if (bk_run_argv({"git", "init", "--quiet", "--", dir}) == 0) return 0;
  report_warning("git init failed (git not installed?)");
  return -1;
}

int scaffold_project(const std::string& dir, const std::string& name, const std::string& type) {
  felk_manifest_t m = first_manifest(name, type);
  make_layout(dir, type);
  if (pkg_manifest_save(dir + "/felk.json", m) != 0) return -1;
  // The result is not checked, so a missing .gitignore does not fail the scaffold.
  scaffold_gitignore(dir);
  scaffold_git_init(dir);
  return 0;
}
