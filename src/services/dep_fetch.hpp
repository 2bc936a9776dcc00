// Fetching one dependency: the state a whole tree shares while it is fetched, the pinned
// revision, the indexed tarball, the tag a requirement chooses and the clone itself.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config.hpp"
#include "index.hpp"
#include "lock.hpp"
#include "pkg_manifest.hpp"

class clones_ahead;

// What the whole tree shares while it is fetched.
struct fetch_run {
  felk_lock_t lock;
  felk_index_state_t catalogue;
  felk_config_t config;
  std::string deps_root;          // felk_deps/, fully resolved
  std::set<std::string> walked;   // packages whose own dependencies have been visited
  std::set<std::string> swept;    // directories already cleared of staging leftovers
  std::vector<std::string> tree;  // names of the packages met so far, in walk order
  clones_ahead* ahead = nullptr;  // clones running ahead of the walk; none with one job
};

// The revision a fetch of the dependency is pinned to: felk.json's commit, else the lock's
// while the lock entry still describes what felk.json asks for; empty when there is none.
std::string pinned_revision(const fetch_run& run, const felk_dep_t& dep);

// The indexed tarball of the best version meeting the requirement, when there is one.
struct tarball_choice {
  std::string version;
  std::string url;
  std::string sha256;
};
bool choose_tarball(fetch_run& run, const felk_dep_t& dep, tarball_choice& choice);

// 1 when the tarball was unpacked into `dir` and recorded in the lock, 0 when git has to do
// it, -1 on failure.
int try_tarball(fetch_run& run, const felk_dep_t& dep, const std::string& dir);

// Clones the dependency into `dir` (its staging directory) at the pinned revision, the tag its
// requirement chooses, its branch or the default branch, printing what it does, and tells the
// commit checked out. It touches nothing of the run, so a worker can do it ahead of the walk.
int clone_dependency(const felk_dep_t& dep, const std::string& dir, const std::string& pin,
                     const std::string& final_dir, std::optional<std::string>& commit);

// The commit a working copy has checked out, when it can be read.
std::optional<std::string> checked_out_commit(const std::string& dir);

// The manifest a package brings (felk.json, else pkg.json), or an empty path when it has none.
std::string package_manifest(const std::string& dir);

// What an interrupted fetch of an earlier version left: a repository without any commit.
bool interrupted_clone(const std::string& dir);
