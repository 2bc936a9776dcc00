// Fetching one dependency: the state a whole tree shares while it is fetched, the pinned
// revision, the indexed tarball, the tag a requirement chooses and the clone itself.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config.hpp"
#include "git_ops.hpp"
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
  bool strict = false;            // a claim the package in place does not satisfy fails
  std::set<std::string> afresh;   // packages the lock pins nothing for (see fetch_request)
  bool locked = false;            // the lock is not changed: only what it records is fetched

  // The first claim of each package: the tree is flat, so it is the one on disk.
  struct claim {
    std::string requirement;
    std::string owner;  // "the project", or the package's name in quotes
  };
  std::map<std::string, claim> first_claims;
  std::map<std::string, std::vector<git_tag_commit>> tag_listings;  // by source, once a run
};

// True when a commit id on disk is the one asked for (given whole, or by its first 7 or more
// characters).
bool same_commit(const std::string& on_disk, const std::string& asked);

// True while the lock entry describes what felk.json asks for: the same source, branch and
// requirement, and the pinned commit when felk.json pins one.
bool lock_entry_matches(const felk_lock_entry_t& entry, const felk_dep_t& dep);

// What felk.json asks for that the lock entry does not record ("requirement now ^2"), or an
// empty text when they match.
std::string lock_entry_changes(const felk_lock_entry_t& entry, const felk_dep_t& dep);

// The version a commit of the source is: the highest tag naming it that reads as a version,
// else the version an index entry of that repository gives it; none when neither tells.
std::optional<std::string> version_of_commit(fetch_run& run, const std::string& source,
                                             const std::string& commit);
// The version for messages: the version when known, else the commit's first 12 characters.
std::string version_shown(fetch_run& run, const std::string& source, const std::string& commit,
                          const std::string& method);
// The same for what a lock entry records: a tarball's version, else its commit's.
std::string version_shown(fetch_run& run, const felk_lock_entry_t& entry);
// True when the repository has any tag that reads as a version (its tags then choose what a
// requirement gets); false also when the tags cannot be listed.
bool has_version_tags(fetch_run& run, const std::string& source);
// True when the version text meets the requirement (an empty requirement is any version).
bool version_meets(const std::string& version, const std::string& requirement);

// True when the lock has an entry for the dependency that describes what felk.json asks for.
bool lock_holds(const fetch_run& run, const felk_dep_t& dep);

// The revision a fetch of the dependency is pinned to: felk.json's commit, else the lock's
// while the lock entry still describes what felk.json asks for; empty when there is none.
std::string pinned_revision(const fetch_run& run, const felk_dep_t& dep);

// The indexed tarball of the best version meeting the requirement, when there is one. Only an
// index entry whose repository is the dependency's own source may supply it, and only while
// neither a commit nor a branch pins the dependency.
struct tarball_choice {
  std::string version;
  std::string url;
  std::string sha256;
};
bool choose_tarball(fetch_run& run, const felk_dep_t& dep, tarball_choice& choice);

enum class tarball_outcome {
  unpacked,  // unpacked into the directory and recorded in the lock
  use_git,   // no tarball, or it failed: the directory is empty again for git
  failed,
};
tarball_outcome try_tarball(fetch_run& run, const felk_dep_t& dep, const std::string& dir);

// Says that the cache does not hold the dependency at that revision (an offline run cannot
// fetch it).
void report_not_in_cache(const felk_dep_t& dep, const std::string& revision);

// Offline: true when the cache holds what the dependency would be fetched at (the archive its
// index entry offers, or its git revision); otherwise `shown` names the revision it lacks.
bool cache_serves(fetch_run& run, const felk_dep_t& dep, std::string& shown);

// Clones the dependency into `dir` (its staging directory) at the pinned revision, the tag its
// requirement chooses, its branch or the default branch, printing what it does, and tells the
// commit checked out. It touches nothing of the run, so a worker can do it ahead of the walk.
int clone_dependency(const felk_dep_t& dep, const std::string& dir, const std::string& pin,
                     const std::string& final_dir, std::optional<std::string>& commit);

// Records in the lock entry of a fresh git working copy at `dir` the tag its requirement resolved
// to: the one the clone brought, or the one `before` (the entry the lock held until now)
// recorded for the same commit, which the working copy is then given, so that git describes it
// by that tag.
void record_tag(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                const felk_lock_entry_t& before);

// The commit a working copy has checked out, when it can be read.
std::optional<std::string> checked_out_commit(const std::string& dir);

// The manifest a package brings (felk.json, else pkg.json), or an empty path when it has none.
std::string package_manifest(const std::string& dir);

// What an interrupted fetch of an earlier version left: a repository without any commit.
bool interrupted_clone(const std::string& dir);
