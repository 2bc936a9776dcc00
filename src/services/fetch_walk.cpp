#include "fetch_walk.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "compat.hpp"
#include "dep_dir.hpp"
#include "dep_fetch.hpp"
#include "early_clones.hpp"
#include "felk.hpp"
#include "git_ops.hpp"
#include "lock.hpp"
#include "offline.hpp"
#include "project_paths.hpp"
#include "semver.hpp"
#include "text.hpp"

namespace {

constexpr std::size_t kMaxWords = 32;

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < s.size() && words.size() < kMaxWords) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    std::size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) words.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

bool context_matches(const std::string& list, const std::string& dep_context) {
  if (list.empty() || dep_context.empty()) return true;
  for (auto wanted : words_of(list)) {
    for (auto offered : words_of(dep_context)) {
      if (wanted == offered) return true;
    }
  }
  return false;
}

bool endpoint_uses(const felk_endpoint_t* endpoint, const std::string& name) {
  if (!endpoint || endpoint->deps.empty()) return true;
  for (const auto& d : endpoint->deps) {
    if (d == name) return true;
  }
  return false;
}

bool wanted(const fetch_request& request, const felk_dep_t& dep) {
  return (!request.filter || dep.name == request.filter) &&
         context_matches(request.contexts, dep.context.str()) &&
         endpoint_uses(request.endpoint, dep.name.str());
}

bool whole_tree(const fetch_request& request) {
  return !request.filter && request.contexts.empty() && !request.endpoint;
}

bool met_before(const fetch_run& run, const std::string& name) {
  for (const auto& n : run.tree) {
    if (n == name) return true;
  }
  return false;
}

// A package claimed again within one run keeps the entry of its first claim: the lock keeps
// describing the one actually on disk.
void note_second_claim(const fetch_run& run, const felk_dep_t& dep) {
  const int i = lock_find(run.lock, dep.name.str());
  if (i < 0 || run.lock.items[i].source.empty() || run.lock.items[i].source == dep.source) return;
  std::fprintf(stderr,
               "felk: warning: '%s' is asked for from '%s' but the package in place came from "
               "'%s'; keeping the package in place\n",
               escape_controls(dep.name).c_str(), escape_controls(dep.source).c_str(),
               escape_controls(run.lock.items[i].source).c_str());
}

// A working copy already in place is left alone (it may hold the user's edits), but the lock
// records what it holds: its checked-out commit and the source it came from.
int record_working_copy(fetch_run& run, const felk_dep_t& dep, const std::string& dir) {
  std::string commit, origin;
  const bool known = git_ops_rev_parse(dir, commit) == 0;
  if (git_ops_origin_url(dir, origin) != 0) origin = dep.source.str();
  const std::string shown = escape_controls(dir);
  if (origin != dep.source) {
    std::fprintf(stderr,
                 "felk: warning: '%s' in %s came from '%s', felk.json asks for '%s'; remove %s "
                 "and run 'felk fetch' to change it\n",
                 escape_controls(dep.name).c_str(), shown.c_str(), escape_controls(origin).c_str(),
                 escape_controls(dep.source).c_str(), shown.c_str());
  }
  if (known && !dep.commit.empty() && !same_commit(commit, dep.commit.str())) {
    std::fprintf(stderr,
                 "felk: warning: '%s' in %s is at %s, felk.json asks for %s; remove %s and run "
                 "'felk fetch' to change it\n",
                 escape_controls(dep.name).c_str(), shown.c_str(), commit.c_str(),
                 escape_controls(dep.commit).c_str(), shown.c_str());
  }
  const int i = lock_find(run.lock, dep.name.str());
  const std::string tag = i >= 0 && known && run.lock.items[i].commit == commit &&
                                  run.lock.items[i].branch == dep.branch
                              ? run.lock.items[i].tag.str()
                              : std::string();
  if (lock_update(run.lock, dep.name.c_str(), origin.c_str(), dep.branch.c_str(),
                  dep.version.c_str(), known ? commit.c_str() : nullptr, nullptr, nullptr) != 0) {
    return kExitFailure;
  }
  run.lock.items[lock_find(run.lock, dep.name.str())].tag = tag;
  return 0;
}

// A directory that is no working copy (an unpacked tarball, or one the user put there) keeps
// the revision recorded when it was put in place.
int record_other_directory(fetch_run& run, const felk_dep_t& dep) {
  const int i = lock_find(run.lock, dep.name.str());
  const felk_lock_entry_t before = i >= 0 ? run.lock.items[i] : felk_lock_entry_t{};
  const std::string recorded = i >= 0 ? before.commit.str() : dep.commit.str();
  if (lock_update_dep(run.lock, dep.name.c_str(), dep.source.c_str(), dep.branch.c_str(),
                      dep.version.c_str(), or_null(recorded)) != 0) {
    return kExitFailure;
  }
  felk_lock_entry_t& now = run.lock.items[lock_find(run.lock, dep.name.str())];
  now.method = before.method;
  now.resolved = before.resolved;
  now.tag = before.tag;
  now.tree = before.tree;
  return 0;
}

// A working copy the user put in place (the lock has no entry for it) stays as it is. It gets
// an entry only when it is what felk.json asks for: a lock entry is written only with a
// requirement its commit meets.
int adopt_working_copy(fetch_run& run, const felk_dep_t& dep, const std::string& dir) {
  std::string commit, origin;
  const bool known = git_ops_rev_parse(dir, commit) == 0;
  if (git_ops_origin_url(dir, origin) != 0) origin = dep.source.str();
  const std::string name = escape_controls(dep.name), shown = escape_controls(dir);
  if (origin != dep.source) {
    std::fprintf(stderr,
                 "felk: warning: '%s' in %s came from '%s', felk.json asks for '%s'; remove %s "
                 "and run 'felk fetch' to change it\n",
                 name.c_str(), shown.c_str(), escape_controls(origin).c_str(),
                 escape_controls(dep.source).c_str(), shown.c_str());
    return 0;
  }
  if (known && !dep.commit.empty() && !same_commit(commit, dep.commit.str())) {
    std::fprintf(stderr,
                 "felk: warning: '%s' in %s is at %s, felk.json asks for %s; remove %s and run "
                 "'felk fetch' to change it\n",
                 name.c_str(), shown.c_str(), commit.c_str(), escape_controls(dep.commit).c_str(),
                 shown.c_str());
    return 0;
  }
  // Without a pin or a branch, the requirement chooses among version tags, when there are any.
  if (known && dep.commit.empty() && dep.branch.empty() && !dep.version.empty() &&
      has_version_tags(run, dep.source.str())) {
    const auto version = version_of_commit(run, dep.source.str(), commit);
    if (!version || !version_meets(*version, dep.version.str())) {
      std::fprintf(stderr,
                   "felk: warning: '%s' in %s is at %s, which does not satisfy %s; remove %s and "
                   "run 'felk fetch' to change it\n",
                   name.c_str(), shown.c_str(),
                   escape_controls(version.value_or(commit.substr(0, 12))).c_str(),
                   escape_controls(dep.version).c_str(), shown.c_str());
      return 0;
    }
  }
  return lock_update(run.lock, dep.name.c_str(), origin.c_str(), dep.branch.c_str(),
                     dep.version.c_str(), known ? commit.c_str() : nullptr, nullptr, nullptr);
}

std::string claimant(const std::string* owner) {
  return owner ? single_quoted(escape_controls(*owner)) : std::string("the project");
}

// The version of the package in place, as far as it is known: the lock entry of its first claim
// records its commit (or, after a tarball, its version).
std::optional<std::string> version_in_place(fetch_run& run, const std::string& name) {
  const int i = lock_find(run.lock, name);
  if (i < 0) return std::nullopt;
  const felk_lock_entry_t& entry = run.lock.items[i];
  if (entry.method == "tarball") return entry.unpacked_version();
  return version_of_commit(run, entry.source.str(), entry.commit.str());
}

// A later claim of a package whose requirement the version in place does not meet is named;
// with --strict it fails.
int check_later_claim(fetch_run& run, const felk_dep_t& dep, const std::string* owner) {
  if (dep.version.empty()) return 0;
  const auto first = run.first_claims.find(dep.name.str());
  // The package in place was chosen under the first claim's requirement: the same text is met.
  if (first == run.first_claims.end() || first->second.requirement == dep.version) return 0;
  const auto version = version_in_place(run, dep.name.str());
  if (!version || version_meets(*version, dep.version.str())) return 0;
  const std::string& wanted = first->second.requirement;
  std::fprintf(stderr, "felk: %s'%s' %s (%s from %s) does not satisfy %s from %s\n",
               run.strict ? "" : "warning: ", escape_controls(dep.name).c_str(),
               escape_controls(*version).c_str(),
               wanted.empty() ? "any version" : escape_controls(wanted).c_str(),
               first->second.owner.c_str(), escape_controls(dep.version).c_str(),
               claimant(owner).c_str());
  return run.strict ? kExitFailure : 0;
}

int record_present(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                   const std::string* owner, bool first_claim) {
  std::printf("felk:   already fetched\n");
  if (!first_claim) {
    note_second_claim(run, dep);
    return check_later_claim(run, dep, owner);
  }
  if (!bk_exists(dir + "/.git")) return record_other_directory(run, dep);
  if (lock_find(run.lock, dep.name.str()) < 0) return adopt_working_copy(run, dep, dir);
  return record_working_copy(run, dep, dir);
}

// A package in place that is no working copy keeps the entry that describes it.
void keep_entry_of_other_directory(const felk_dep_t& dep, const std::string& dir,
                                   const felk_lock_entry_t& recorded) {
  std::printf("felk:   already fetched\n");
  const std::string shown = escape_controls(dir);
  std::fprintf(stderr,
               "felk: warning: '%s' in %s is not a git working copy and felk.json changed (%s); "
               "the lock keeps what is in place; remove %s and run 'felk fetch' to replace it\n",
               escape_controls(dep.name).c_str(), shown.c_str(),
               escape_controls(lock_entry_changes(recorded, dep)).c_str(), shown.c_str());
}

// Only a clean working copy at the lock's commit is replaced: nothing of the user's goes.
bool holds_nothing_of_the_user(const std::string& dir, const felk_lock_entry_t& recorded) {
  const auto head = checked_out_commit(dir);
  return head && !recorded.commit.empty() && same_commit(*head, recorded.commit.str()) &&
         git_ops_is_clean(dir);
}

// The lock records the commit the clone in `dir` checked out, and the tag it stands for.
int record_clone(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                 const std::optional<std::string>& commit) {
  const int i = lock_find(run.lock, dep.name.str());
  const felk_lock_entry_t before = i >= 0 ? run.lock.items[i] : felk_lock_entry_t{};
  if (lock_update_dep(run.lock, dep.name.c_str(), dep.source.c_str(), dep.branch.c_str(),
                      dep.version.c_str(), commit ? commit->c_str() : nullptr) != 0) {
    return kExitFailure;
  }
  record_tag(run, dep, dir, before);
  return 0;
}

int fetch_recursive(fetch_run& run, const felk_dep_t& dep, const std::string* owner,
                    const job_pool::rank& rank);

// A requirement felk cannot read would fetch some arbitrary version: it stops the fetch.
bool requirement_is_readable(const felk_dep_t& dep, const std::string& manifest_path) {
  const std::string problem = semver_requirement_problem(dep.version.str());
  if (problem.empty()) return true;
  std::fprintf(stderr, "felk: dependency '%s' in %s has an invalid version requirement '%s': %s\n",
               escape_controls(dep.name).c_str(), escape_controls(manifest_path).c_str(),
               escape_controls(dep.version).c_str(), escape_controls(problem).c_str());
  return false;
}

// The file the project's manifest was read from.
std::string project_manifest_path() {
  for (const char* file : {project_paths::manifest, "pkg.json"}) {
    if (bk_is_regular_file(file)) return file;
  }
  return "lib.json";
}

int fetch_sub_dependencies(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                           const job_pool::rank& rank) {
  // Each package's own dependencies are visited once a run, which also ends cycles.
  if (!run.walked.insert(real_path(dir).value_or(dir)).second) return 0;
  const std::string path = package_manifest(dir);
  if (path.empty()) return 0;
  felk_manifest_t sub;
  if (pkg_manifest_load(path, sub) != 0 || sub.deps.empty()) return 0;
  std::printf("felk:   '%s' has %d sub-dependencies\n", escape_controls(dep.name).c_str(),
              static_cast<int>(sub.deps.size()));
  for (const auto& d : sub.deps) {
    if (!dependency_is_safe(d, dep.name.str()) || !requirement_is_readable(d, path)) {
      return kExitFailure;
    }
  }
  if (run.ahead) run.ahead->plan_dependencies(sub, dir, rank);
  for (std::size_t j = 0; j < sub.deps.size(); ++j) {
    job_pool::rank below = rank;
    below.push_back(j);
    if (fetch_recursive(run, sub.deps[j], &dep.name.str(), below) != 0) return kExitFailure;
  }
  return 0;
}

void sweep_leftovers_once(fetch_run& run, const std::string& dir) {
  const std::string parent = dep_dir_parent(dir);
  if (run.swept.insert(parent).second) dep_dir_sweep_leftovers(parent);
}

// Shows what the early clone printed, as the walk's own clone would have, and puts it in place.
int place_early_clone(fetch_run& run, const felk_dep_t& dep, early_clone& early) {
  if (run.ahead->finish(early) != 0) return kExitFailure;
  if (record_clone(run, dep, early.staging.path(), checked_out_commit(early.staging.path())) != 0 ||
      early.staging.place() != 0) {
    return kExitFailure;
  }
  run.ahead->placed(early.dir);
  return 0;
}

// The package as the walk fetches it, by tarball or else by git, in a new staging directory
// beside its place; its lock entry is recorded once it is there.
int fetch_into_staging(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                       const std::string& pin, dep_staging& staging) {
  if (staging.create(dir) != 0) return kExitFailure;
  const tarball_outcome by_tarball = try_tarball(run, dep, staging.path());
  if (by_tarball == tarball_outcome::failed) return kExitFailure;
  if (by_tarball == tarball_outcome::unpacked) return 0;
  std::optional<std::string> commit;
  if (clone_dependency(dep, staging.path(), pin, dir, commit) != 0 ||
      record_clone(run, dep, staging.path(), commit) != 0) {
    return kExitFailure;
  }
  return 0;
}

// Fetches into a staging directory beside the dependency's place and renames it into place.
int fetch_into_place(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                     const std::string& pin) {
  std::printf("felk:   fetching...\n");
  if (early_clone* early = run.ahead ? run.ahead->take(dep, dir, pin) : nullptr) {
    return place_early_clone(run, dep, *early);
  }
  dep_staging staging;
  if (fetch_into_staging(run, dep, dir, pin, staging) != 0) return kExitFailure;
  return staging.place();
}

// The package in place was fetched for what felk.json asked before; what it asks now is
// fetched into a staging directory that then takes the old package's place.
int replace_package(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                    const felk_lock_entry_t& recorded) {
  if (!holds_nothing_of_the_user(dir, recorded)) {
    std::fprintf(stderr,
                 "felk: %s has local changes; move them away or remove the directory, then "
                 "fetch again\n",
                 escape_controls(dir).c_str());
    return kExitFailure;
  }
  std::printf("felk:   fetching...\n");
  dep_staging staging;
  if (fetch_into_staging(run, dep, dir, pinned_revision(run, dep), staging) != 0 ||
      staging.replace() != 0) {
    return kExitFailure;
  }
  const felk_lock_entry_t& now = run.lock.items[lock_find(run.lock, dep.name.str())];
  const std::string before = version_shown(run, recorded);
  const std::string after = version_shown(run, now);
  const std::string changes = lock_entry_changes(recorded, dep);
  std::printf("felk: '%s' %s -> %s", escape_controls(dep.name).c_str(),
              escape_controls(before).c_str(), escape_controls(after).c_str());
  // An update asked for the newest version: what changed in felk.json is that version.
  if (!run.afresh.count(dep.name.str()) && !changes.empty()) {
    std::printf(" (%s)", escape_controls(changes).c_str());
  }
  std::printf("\n");
  return 0;
}

// A package in place whose lock entry no longer describes what felk.json asks for: 1 when it
// was dealt with (replaced, or kept with a warning), 0 when it is an ordinary package in place,
// -1 on failure.
int renew_package(fetch_run& run, const felk_dep_t& dep, const std::string& dir) {
  const int i = lock_find(run.lock, dep.name.str());
  if (i < 0 || (lock_entry_matches(run.lock.items[i], dep) && !run.afresh.count(dep.name.str()))) {
    return 0;
  }
  const felk_lock_entry_t recorded = run.lock.items[i];
  const bool working_copy = bk_exists(dir + "/.git");
  if (!working_copy && lock_entry_matches(recorded, dep)) return 0;
  if (!working_copy) {
    keep_entry_of_other_directory(dep, dir, recorded);
    return 1;
  }
  return replace_package(run, dep, dir, recorded) == 0 ? 1 : kExitFailure;
}

void hint_unlocked_fetch() {
  std::fprintf(stderr, "felk: run 'felk fetch' without --locked to update the lock\n");
}

// True when the lock describes the dependency; otherwise says what it lacks.
bool lock_describes(const fetch_run& run, const felk_dep_t& dep) {
  const std::string name = escape_controls(dep.name);
  const int i = lock_find(run.lock, dep.name.str());
  if (i < 0) {
    std::fprintf(stderr, "felk: '%s' has no entry in %s\n", name.c_str(), project_paths::lock);
    return false;
  }
  const std::string changes = lock_entry_changes(run.lock.items[i], dep);
  if (changes.empty()) return true;
  std::fprintf(stderr, "felk: '%s' in %s does not match felk.json (%s)\n", name.c_str(),
               project_paths::lock, escape_controls(changes).c_str());
  return false;
}

// Names the lock entries of packages the tree no longer needs; true when there are none.
bool lock_has_only(const fetch_run& run, const std::vector<std::string>& tree) {
  bool only = true;
  for (const auto& entry : run.lock.items) {
    if (std::find(tree.begin(), tree.end(), entry.name.str()) != tree.end()) continue;
    std::fprintf(stderr, "felk: '%s' in %s is no longer needed\n",
                 escape_controls(entry.name).c_str(), project_paths::lock);
    only = false;
  }
  return only;
}

// The tree as far as it can be read without fetching anything: the project's dependencies and
// those of the packages already in place.
struct tree_on_disk {
  std::vector<std::string> names;    // first claims, in walk order
  std::vector<felk_dep_t> to_fetch;  // the packages not in place yet
  bool complete = true;              // false when a package still to be fetched hides its own
  bool described = true;             // a locked run's lock describes every package met
};

void survey_tree(const fetch_run& run, const felk_dep_t& dep, bool of_package, tree_on_disk& tree) {
  if (dep.name == "ieee" || dep.name == "std" || dep.source.empty()) return;
  if (std::find(tree.names.begin(), tree.names.end(), dep.name.str()) != tree.names.end()) return;
  tree.names.push_back(dep.name.str());
  if (run.locked && !lock_describes(run, dep)) tree.described = false;
  const std::string dir = pkg_manifest_dep_dir(dep);
  if (of_package && !dep_dir_resolves_inside(dir, run.deps_root)) return;
  if (dep_dir_inspect(dir) != dep_dir_state::directory || interrupted_clone(dir)) {
    tree.complete = false;
    tree.to_fetch.push_back(dep);
    return;
  }
  const std::string path = package_manifest(dir);
  felk_manifest_t sub;
  if (path.empty() || pkg_manifest_load(path, sub, false) != 0) return;
  for (const auto& d : sub.deps) survey_tree(run, d, true, tree);
}

// A locked run starts only when the lock describes every package it can see and, once the whole
// tree is known, holds nothing more.
bool lock_describes_tree(const fetch_run& run, const felk_manifest_t& manifest,
                         const fetch_request& request) {
  tree_on_disk tree;
  for (const auto& dep : manifest.deps) {
    if (wanted(request, dep)) survey_tree(run, dep, false, tree);
  }
  const bool only = !whole_tree(request) || !tree.complete || lock_has_only(run, tree.names);
  if (tree.described && only) return true;
  hint_unlocked_fetch();
  return false;
}

// An offline run starts only when the cache holds every package it can see still to be
// fetched; each one it lacks is named.
bool cache_serves_tree(fetch_run& run, const felk_manifest_t& manifest,
                       const fetch_request& request) {
  tree_on_disk tree;
  for (const auto& dep : manifest.deps) {
    if (wanted(request, dep)) survey_tree(run, dep, false, tree);
  }
  bool served = true;
  for (const felk_dep_t& dep : tree.to_fetch) {
    std::string shown;
    if (cache_serves(run, dep, shown)) continue;
    report_not_in_cache(dep, shown);
    served = false;
  }
  return served;
}

int fetch_recursive(fetch_run& run, const felk_dep_t& dep, const std::string* owner,
                    const job_pool::rank& rank) {
  if (run.ahead) run.ahead->keep_going(false);
  const std::string dir = pkg_manifest_dep_dir(dep);
  // Names of sub-dependencies come from fetched manifests.
  std::printf("felk: '%s'...\n", escape_controls(dep.name).c_str());
  if (dep.name == "ieee" || dep.name == "std") {
    std::printf("felk:   standard library, skipping\n");
    return 0;
  }
  if (dep.source.empty()) {
    std::printf("felk:   no source URL, skipping\n");
    return 0;
  }
  if (owner && !stays_inside_deps(dep, dir, *owner, run.deps_root)) return kExitFailure;
  const bool first_claim = !met_before(run, dep.name.str());
  if (first_claim) {
    run.tree.push_back(dep.name.str());
    run.first_claims[dep.name.str()] = {dep.version.str(), claimant(owner)};
    // A package found only now, inside one just fetched, is checked before it is fetched.
    if (run.locked && !lock_describes(run, dep)) {
      hint_unlocked_fetch();
      return kExitFailure;
    }
  }
  const std::string pin = pinned_revision(run, dep);
  sweep_leftovers_once(run, dir);
  switch (dep_dir_inspect(dir)) {
    case dep_dir_state::in_the_way:
      std::fprintf(stderr,
                   "felk: dependency '%s': '%s' is not a directory; nothing is written there\n",
                   escape_controls(dep.name).c_str(), escape_controls(dir).c_str());
      return kExitFailure;
    case dep_dir_state::directory:
      if (!interrupted_clone(dir)) {
        const int renewed = first_claim ? renew_package(run, dep, dir) : 0;
        if (renewed < 0 ||
            (renewed == 0 && record_present(run, dep, dir, owner, first_claim) != 0)) {
          return kExitFailure;
        }
        return fetch_sub_dependencies(run, dep, dir, rank);
      }
      std::printf("felk:   removing an interrupted fetch\n");
      if (bk_rmrf(dir) != 0) {
        std::fprintf(stderr, "felk: cannot remove '%s'\n", escape_controls(dir).c_str());
        return kExitFailure;
      }
      break;
    case dep_dir_state::absent:
      break;
  }
  if (fetch_into_place(run, dep, dir, pin) != 0) return kExitFailure;
  return fetch_sub_dependencies(run, dep, dir, rank);
}

void load_catalogue_for_tarballs(fetch_run& run) {
  felk_config_file_load(run.config);
  if (!run.config.configured || run.config.url.empty() || run.config.token.empty()) return;
  if (felk_index_load_all(run.catalogue) != 0) {
    std::fprintf(stderr, "felk: warning: could not load indexes for tarball resolution\n");
  }
}

// After a fetch of the whole tree the lock holds exactly the packages of the tree, in walk
// order; a package no longer needed leaves the lock but stays on disk.
void keep_only_the_tree(fetch_run& run) {
  felk_lock_t kept;
  for (const auto& name : run.tree) {
    const int i = lock_find(run.lock, name);
    if (i >= 0) kept.items.push_back(run.lock.items[i]);
  }
  for (const auto& entry : run.lock.items) {
    if (lock_find(kept, entry.name.str()) >= 0) continue;
    const std::string name = escape_controls(entry.name);
    std::printf("felk: '%s' is no longer needed; %s/%s left in place\n", name.c_str(),
                project_paths::deps, name.c_str());
  }
  run.lock = std::move(kept);
}

}  // namespace

fetch_result fetch_walk(const felk_manifest_t& manifest, const fetch_request& request) {
  for (const auto& dep : manifest.deps) {
    if (wanted(request, dep) && !requirement_is_readable(dep, project_manifest_path())) {
      return {fetch_failure::dependency, dep.name.str()};
    }
  }
  fetch_run run;
  run.strict = request.strict;
  run.afresh = request.afresh;
  run.locked = request.locked;
  if (lock_load_for_update(project_paths::lock, run.lock) != 0) {
    return {fetch_failure::lock_unreadable, {}};
  }
  run.deps_root = real_path(project_paths::deps).value_or(project_paths::deps);
  if (run.locked && !lock_describes_tree(run, manifest, request)) {
    return {fetch_failure::lock_differs, {}};
  }
  felk_mkdir_p(project_paths::deps);
  run.deps_root = real_path(project_paths::deps).value_or(project_paths::deps);
  load_catalogue_for_tarballs(run);
  if (felk_offline() && !cache_serves_tree(run, manifest, request)) {
    return {fetch_failure::dependency, {}};
  }

  // With one job, every child runs in the walk's own order and nothing runs ahead.
  std::optional<clones_ahead> ahead;
  if (request.jobs > 1) {
    run.ahead = &ahead.emplace(run, request.jobs);
    for (std::size_t i = 0; i < manifest.deps.size(); ++i) {
      if (wanted(request, manifest.deps[i])) ahead->plan(manifest.deps[i], {i}, false);
    }
  }
  for (std::size_t i = 0; i < manifest.deps.size(); ++i) {
    const felk_dep_t& dep = manifest.deps[i];
    if (!wanted(request, dep)) continue;
    if (fetch_recursive(run, dep, nullptr, {i}) != 0) {
      return {fetch_failure::dependency, dep.name.str()};
    }
  }
  if (run.locked) {
    if (whole_tree(request) && !lock_has_only(run, run.tree)) {
      hint_unlocked_fetch();
      return {fetch_failure::lock_differs, {}};
    }
    return {};
  }
  if (whole_tree(request)) keep_only_the_tree(run);
  if (lock_save(project_paths::lock, run.lock) != 0) return {fetch_failure::lock_not_saved, {}};
  return {};
}
