// Where a fetched dependency is put. Nothing is written through a file, a symbolic link or a
// special file found at a dependency's place; a dependency is built in a dot-named staging
// directory beside its place and renamed into it only when complete, so an interrupted run
// never leaves a half-filled directory that a later run would take for a fetched package.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "interrupt.hpp"
#include "pkg_manifest.hpp"

enum class dep_dir_state {
  absent,      // nothing there: the dependency may be put there
  directory,   // a real directory (not a link to one): a package already in place
  in_the_way,  // a file, a symbolic link or a special file: nothing may be written there
};

dep_dir_state dep_dir_inspect(const std::string& dir);

// True when the path, after following every symbolic link of its existing part, lies strictly
// inside the directory `root` (itself fully resolved).
bool dep_dir_resolves_inside(const std::string& path, const std::string& root);

// True when the directory holds nothing but ".git".
bool dep_dir_holds_only_git(const std::string& dir);

// Removes, from the directory, the staging directories of felk runs that have ended.
void dep_dir_sweep_leftovers(const std::string& parent);

// The parent directory of a path ("." for a bare name).
std::string dep_dir_parent(const std::string& path);

// The path rules for what a fetched package's manifest names. Its dependency names become
// directory names and its target directories places to write, so neither may lead out of the
// project.
bool has_parent_component(std::string_view path);
bool name_is_safe(std::string_view name);
bool target_is_safe(std::string_view target);
// Both rules for one dependency of the package `owner`; false after a message naming it.
bool dependency_is_safe(const felk_dep_t& dep, const std::string& owner);
// True when `dir`, the place of a dependency that the package `owner` names, resolves inside
// `deps_root` (felk_deps/, fully resolved), however the links that earlier packages brought
// along would lead it; false after a message naming it.
bool stays_inside_deps(const felk_dep_t& dep, const std::string& dir, const std::string& owner,
                       const std::string& deps_root);

// A new, empty staging directory for one dependency. Unless placed, it is removed with
// everything in it when the object goes, or when SIGINT or SIGTERM ends the run.
class dep_staging {
 public:
  dep_staging() = default;
  ~dep_staging();
  dep_staging(const dep_staging&) = delete;
  dep_staging& operator=(const dep_staging&) = delete;

  // Makes the staging directory in the target's parent (made when missing). 0, or -1 after a
  // message (without one when `report` is false).
  int create(const std::string& target, bool report = true);
  const std::string& path() const { return path_; }
  // Renames the staging directory to the target, which must still be absent. 0, or -1 after a
  // message (the staging directory is then removed).
  int place();
  // Puts the staging directory where the directory at the target is, which goes: it is first
  // renamed aside under a staging name, so an interrupted run leaves either package in place,
  // or none and a leftover that a later run sweeps away. 0, or -1 after a message (the package
  // in place then stays).
  int replace();

 private:
  std::string path_;
  std::string target_;
  std::unique_ptr<removed_on_interrupt> on_interrupt_;
};
