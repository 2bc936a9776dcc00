/*
 * Updates the named dependencies one at a time. For each one, newest_for finds the newest commit
 * its felk.json entry admits: from the index when the entry pins a commit and an index entry of
 * the same repository lists versions, from a branch head when a branch or no requirement is given,
 * and otherwise from the highest satisfying version tag. A differing pinned commit is rewritten in
 * the manifest in memory, the package is fetched again unless the lock already records that commit
 * with its directory present, and felk.json is saved only after that succeeds.
 */
#include "dep_update.hpp"

#include <cstdio>
#include <optional>

#include "compat.hpp"
#include "dep_fetch.hpp"
#include "felk.hpp"
#include "fetch_walk.hpp"
#include "git_ops.hpp"
#include "index.hpp"
#include "lock.hpp"
#include "project_paths.hpp"
#include "report.hpp"
#include "semver.hpp"
#include "text.hpp"

namespace {

// The newest commit the entry admits, and the version it is (or its first 12 characters).
struct newest {
  std::string commit;
  std::string shown;
};

// An add from an index pins a commit: the index's versions are then what the entry admits.
const felk_lib_t* index_entry_of(felk_index_state_t& catalogue, const felk_dep_t& dep) {
  // Only a dependency pinned to a commit is looked up. The catalogue is loaded on first need and
  // kept in the state dep_update shares across names.
  if (dep.commit.empty()) return nullptr;
  if (!catalogue.loaded && felk_index_load_all(catalogue) != 0) return nullptr;
  std::vector<const felk_lib_t*> matches;
  if (felk_index_find_lib(catalogue, dep.name.c_str(), nullptr, matches) != 0) return nullptr;
  for (const felk_lib_t* lib : matches) {
    // The first match whose repository is the dependency's own source and that lists versions is
    // used.
    if (lib->repository == dep.source && !lib->versions.empty()) return lib;
  }
  return nullptr;
}

std::optional<newest> newest_of_index(const felk_lib_t& lib, const felk_dep_t& dep) {
  newest found;
  // A resolution that gives no commit is reported as unsatisfied too, since the commit is what
  // gets pinned.
  if (felk_index_resolve_best_version(lib, dep.version.c_str(), false, &found.shown,
                                      &found.commit) != 0 ||
      found.commit.empty()) {
    report_errorf("no version of '%s' in the index satisfies '%s'",
                  escape_controls(dep.name).c_str(), escape_controls(dep.version).c_str());
    return std::nullopt;
  }
  return found;
}

std::optional<newest> newest_head(const felk_dep_t& dep) {
  newest found;
  if (git_ops_remote_head(dep.source.str(), dep.branch.str(), found.commit) != 0) {
    return std::nullopt;
  }
  // A head has no version text, so the commit's first 12 characters stand for it in messages.
  found.shown = found.commit.substr(0, 12);
  return found;
}

// The highest version tag meeting the requirement; the default branch's head when the
// repository has no version tags.
std::optional<newest> newest_tag(const felk_dep_t& dep) {
  std::vector<git_tag_commit> tags;
  if (git_ops_list_tag_commits(dep.source.str(), tags) != 0) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& t : tags) names.push_back(t.tag);
  std::string chosen;
  switch (semver_choose_tag(names, dep.version.str(), chosen)) {
    case semver_tag_choice::no_version_tag:
      // The branch is always empty here, because newest_for sends branch dependencies to
      // newest_head directly, so this is the default branch's head.
      return newest_head(dep);
    case semver_tag_choice::none_satisfies:
      report_errorf("no tag of '%s' satisfies '%s'", escape_controls(dep.name).c_str(),
                    escape_controls(dep.version).c_str());
      return std::nullopt;
    case semver_tag_choice::chosen:
      break;
  }
  for (const auto& t : tags) {
    if (t.tag == chosen) return newest{t.commit, t.tag};
  }
  return std::nullopt;
}

std::optional<newest> newest_for(felk_index_state_t& catalogue, const felk_dep_t& dep) {
  if (const felk_lib_t* lib = index_entry_of(catalogue, dep)) return newest_of_index(*lib, dep);
  // The order matters: a pinned add found in the index wins even with a branch. Otherwise a
  // branch, or an empty requirement, means a head, and only a requirement without a branch reaches
  // the tags.
  if (!dep.branch.empty() || dep.version.empty()) return newest_head(dep);
  return newest_tag(dep);
}

// The commit of the package in place, as the lock records it; empty when there is none.
std::string commit_in_place(const felk_dep_t& dep) {
  felk_lock_t lock;
  // The lock is read from disk each time, so a fetch made by an earlier name in the same update is
  // seen.
  if (lock_load(project_paths::lock, lock) != 0) return {};
  const int i = lock_find(lock, dep.name.str());
  // A lock entry counts only while the package's directory still exists.
  if (i < 0 || !bk_is_dir(pkg_manifest_dep_dir(dep))) return {};
  return lock.items[i].commit.str();
}

void report_newest(const felk_dep_t& dep, const newest& found) {
  const std::string name = escape_controls(dep.name), shown = escape_controls(found.shown);
  if (!dep.branch.empty()) {
    std::printf("felk: '%s' %s is the head of branch '%s'\n", name.c_str(), shown.c_str(),
                escape_controls(dep.branch).c_str());
  } else if (dep.version.empty()) {
    std::printf("felk: '%s' %s is the head of the default branch\n", name.c_str(), shown.c_str());
  } else {
    std::printf("felk: '%s' %s is the newest satisfying '%s'\n", name.c_str(), shown.c_str(),
                escape_controls(dep.version).c_str());
  }
}

const felk_dep_t* find_dep(const felk_manifest_t& m, const std::string& name) {
  for (const auto& d : m.deps) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

int update_one(felk_manifest_t& m, felk_index_state_t& catalogue, const std::string& name) {
  // The entry is copied, so the rewrite of the pin in m below leaves this copy as it was.
  const felk_dep_t dep = *find_dep(m, name);
  const auto found = newest_for(catalogue, dep);
  if (!found) return kExitFailure;
  // same_commit lets a short pin match the full id, so a pin that already names the newest commit
  // is not rewritten.
  const bool repin = !dep.commit.empty() && !same_commit(found->commit, dep.commit.str());
  if (repin && pkg_manifest_set_dep_commit(m, name, found->commit.c_str()) != 0) {
    return kExitFailure;
  }
  const std::string in_place = commit_in_place(dep);
  // When the newest commit is already in place, only the finding is printed. Otherwise fetch_walk
  // fetches just this dependency, marked afresh so the lock's pin for it is not used.
  if (!in_place.empty() && same_commit(found->commit, in_place)) {
    report_newest(dep, *found);
  } else {
    fetch_request request;
    request.filter = dep.name.c_str();
    request.afresh.insert(name);
    if (fetch_walk(m, request).failure != fetch_failure::none) return kExitFailure;
  }
  // felk.json moves on only once the package it now pins is in place.
  if (repin && pkg_manifest_save(pkg_manifest_path(), m) != 0) return kExitFailure;
  return 0;
}

}  // namespace

bool dep_update_is_dependency(const felk_manifest_t& m, const std::string& name) {
  return find_dep(m, name) != nullptr;
}

std::vector<std::string> dep_update_every_name(const felk_manifest_t& m) {
  std::vector<std::string> names;
  for (const auto& d : m.deps) {
    // Dependencies without a source are left out, as are ieee and std, which clones_ahead::plan
    // also skips.
    if (!d.source.empty() && d.name != "ieee" && d.name != "std") names.push_back(d.name.str());
  }
  return names;
}

int dep_update(felk_manifest_t& m, const std::vector<std::string>& names) {
  felk_index_state_t catalogue;
  for (const auto& name : names) {
    // This stops at the first failure, and earlier names stay updated.
    if (update_one(m, catalogue, name) != 0) return kExitFailure;
  }
  return 0;
}
