#include "dep_fetch.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include "archive_cache.hpp"
#include "cmake_fetch.hpp"
#include "compat.hpp"
#include "curl_run.hpp"
#include "dep_dir.hpp"
#include "felk.hpp"
#include "git_cache.hpp"
#include "git_ops.hpp"
#include "offline.hpp"
#include "semver.hpp"
#include "submodules.hpp"
#include "tarball_fetch.hpp"
#include "text.hpp"
#include "tree_digest.hpp"

void report_not_in_cache(const felk_dep_t& dep, const std::string& revision) {
  std::fprintf(stderr, "felk: '%s' at %s is not in the cache; fetch it once with the network\n",
               escape_controls(dep.name).c_str(), escape_controls(revision).c_str());
}

namespace {

// The source's tags with their commits: as the server lists them, or offline as the cache
// holds them.
int list_tags(const std::string& source, std::vector<git_tag_commit>& tags) {
  if (!felk_offline()) return git_ops_list_tag_commits(source, tags);
  tags.clear();
  for (const auto& held : git_cache_tags(source)) tags.push_back({held.tag, held.commit});
  return 0;
}

// The tag the requirement picks among the listed ones (none when there is no version tag at
// all), with its commit; false when version tags exist and none meets the requirement.
bool pick_tag(const std::vector<git_tag_commit>& listed, const std::string& requirement,
              std::string& tag, std::string& commit) {
  std::vector<std::string> names;
  for (const auto& t : listed) names.push_back(t.tag);
  if (semver_choose_tag(names, requirement, tag) == semver_tag_choice::none_satisfies) {
    return false;
  }
  for (const auto& t : listed) {
    if (t.tag == tag) commit = t.commit;
  }
  return true;
}

// The highest version tag of the repository that meets the requirement, with the commit it
// names; none (and 0) when the repository has no version tags at all, so that its default
// branch is taken. Offline, the tags are those the cache holds.
int choose_tag(const felk_dep_t& dep, std::string& tag, std::string& commit) {
  std::vector<git_tag_commit> listed;
  if (list_tags(dep.source.str(), listed) != 0) return kExitFailure;
  if (pick_tag(listed, dep.version.str(), tag, commit)) return 0;
  if (felk_offline()) {
    report_not_in_cache(dep, dep.version.str());
    return kExitFailure;
  }
  std::fprintf(stderr, "felk: no tag of '%s' satisfies '%s'\n", escape_controls(dep.name).c_str(),
               escape_controls(dep.version).c_str());
  return kExitFailure;
}

}  // namespace

bool same_commit(const std::string& on_disk, const std::string& asked) {
  return on_disk == asked || (asked.size() >= 7 && on_disk.starts_with(asked));
}

bool lock_entry_matches(const felk_lock_entry_t& entry, const felk_dep_t& dep) {
  return lock_entry_changes(entry, dep).empty();
}

std::string lock_entry_changes(const felk_lock_entry_t& entry, const felk_dep_t& dep) {
  std::string changes;
  const auto note = [&changes](const std::string& what) {
    if (!changes.empty()) changes += ", ";
    changes += what;
  };
  if (entry.source != dep.source) note("source now " + dep.source.str());
  if (entry.branch != dep.branch) {
    note(dep.branch.empty() ? "no branch now" : "branch now " + dep.branch.str());
  }
  if (entry.version != dep.version) {
    note("requirement now " + (dep.version.empty() ? "any version" : dep.version.str()));
  }
  if (!dep.commit.empty() && !same_commit(entry.commit.str(), dep.commit.str())) {
    note("commit now " + dep.commit.str());
  }
  return changes;
}

bool lock_holds(const fetch_run& run, const felk_dep_t& dep) {
  const int i = lock_find(run.lock, dep.name.str());
  return i >= 0 && lock_entry_matches(run.lock.items[i], dep);
}

// A commit recorded in the lock pins the dependency only while the lock entry still describes
// what felk.json asks for; after any of it changed it is resolved afresh.
std::string pinned_revision(const fetch_run& run, const felk_dep_t& dep) {
  if (!dep.commit.empty()) return dep.commit.str();
  const int i = lock_find(run.lock, dep.name.str());
  if (i < 0 || run.afresh.count(dep.name.str()) || !lock_entry_matches(run.lock.items[i], dep)) {
    return {};
  }
  return run.lock.items[i].git_commit();
}

namespace {

const std::vector<git_tag_commit>& tags_of(fetch_run& run, const std::string& source) {
  const auto known = run.tag_listings.find(source);
  if (known != run.tag_listings.end()) return known->second;
  std::vector<git_tag_commit> tags;
  if (list_tags(source, tags) != 0) tags.clear();
  return run.tag_listings.emplace(source, std::move(tags)).first->second;
}

std::optional<std::string> indexed_version(const fetch_run& run, const std::string& source,
                                           const std::string& commit) {
  for (const auto& index : run.catalogue.indexes) {
    for (const auto& lib : index.libs) {
      if (lib.repository != source) continue;
      for (const auto& v : lib.versions) {
        if (!v.commit.empty() && same_commit(commit, v.commit.str())) return v.version.str();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> version_of_commit(fetch_run& run, const std::string& source,
                                             const std::string& commit) {
  if (commit.empty()) return std::nullopt;
  const std::string* best_tag = nullptr;
  semver_t best;
  for (const auto& t : tags_of(run, source)) {
    semver_t v;
    if (t.commit != commit || semver_parse_tag(t.tag, v) != 0) continue;
    if (!best_tag || semver_compare(v, best) > 0) {
      best_tag = &t.tag;
      best = v;
    }
  }
  if (best_tag) return *best_tag;
  return indexed_version(run, source, commit);
}

std::string version_shown(fetch_run& run, const std::string& source, const std::string& commit,
                          const std::string& method) {
  if (method == "tarball") return commit;
  if (auto version = version_of_commit(run, source, commit)) return *version;
  return commit.empty() ? std::string("an unknown commit") : commit.substr(0, 12);
}

std::string version_shown(fetch_run& run, const felk_lock_entry_t& entry) {
  if (entry.method == "tarball") return entry.unpacked_version();
  return version_shown(run, entry.source.str(), entry.commit.str(), entry.method.str());
}

bool has_version_tags(fetch_run& run, const std::string& source) {
  for (const auto& t : tags_of(run, source)) {
    semver_t ignored;
    if (semver_parse_tag(t.tag, ignored) == 0) return true;
  }
  return false;
}

bool version_meets(const std::string& version, const std::string& requirement) {
  semver_t v;
  if (semver_parse_tag(version, v) != 0 && semver_parse(version, v) != 0) return false;
  semver_constraints_t wanted;
  semver_parse_constraints(requirement, wanted);
  return semver_satisfies(v, wanted) == 1;
}

namespace {

// The index entry of that name whose repository is the dependency's source: an entry of
// another repository that happens to carry the name supplies nothing.
const felk_lib_t* indexed_entry_of(fetch_run& run, const felk_dep_t& dep) {
  std::vector<const felk_lib_t*> matches;
  if (felk_index_find_lib(run.catalogue, dep.name.c_str(), nullptr, matches) != 0) return nullptr;
  for (const felk_lib_t* lib : matches) {
    if (lib->repository == dep.source) return lib;
  }
  return nullptr;
}

// The failed tarball's remains go, so that git finds the directory as the staging left it.
tarball_outcome fall_back_to_git(const std::string& dir) {
  std::printf("felk:   tarball fetch failed, falling back to git clone\n");
  if (bk_rmrf(dir) != 0 || felk_mkdir_p(dir) != 0) {
    std::fprintf(stderr, "felk: cannot empty '%s'\n", escape_controls(dir).c_str());
    return tarball_outcome::failed;
  }
  return tarball_outcome::use_git;
}

// The tree digest of the unpacked archive; false after a message when it holds no file.
bool unpacked_tree(const felk_dep_t& dep, const std::string& dir, std::string& tree) {
  std::size_t files = 0;
  if (tree_digest(dir, tree, files) != 0) {
    std::fprintf(stderr, "felk: cannot read the unpacked files of '%s'\n",
                 escape_controls(dep.name).c_str());
    return false;
  }
  if (files == 0) {
    std::fprintf(stderr, "felk: the archive of '%s' holds no files below one top-level folder\n",
                 escape_controls(dep.name).c_str());
    return false;
  }
  return true;
}

}  // namespace

bool choose_tarball(fetch_run& run, const felk_dep_t& dep, tarball_choice& choice) {
  if (run.catalogue.indexes.empty() || run.config.url.empty()) return false;
  if (!dep.branch.empty() || !pinned_revision(run, dep).empty()) return false;
  const felk_lib_t* entry = indexed_entry_of(run, dep);
  if (!entry || entry->versions.empty()) return false;
  if (felk_index_resolve_best_version(*entry, dep.version.c_str(), true, &choice.version,
                                      nullptr) != 0) {
    return false;
  }
  for (const auto& v : entry->versions) {
    if (v.version != choice.version) continue;
    if (v.tarball_url.empty()) return false;
    choice.url = v.tarball_url.str();
    choice.sha256 = v.tarball_sha256.str();
    return true;
  }
  return false;
}

tarball_outcome try_tarball(fetch_run& run, const felk_dep_t& dep, const std::string& dir) {
  tarball_choice choice;
  if (!choose_tarball(run, dep, choice)) return tarball_outcome::use_git;
  // Offline, only an archive already in the package cache can stand in for the clone.
  if (felk_offline() && !archive_cache_holds(choice.sha256)) return tarball_outcome::use_git;
  std::printf("felk:   fetching %s v%s via tarball...\n", escape_controls(dep.name).c_str(),
              escape_controls(choice.version).c_str());
  // Nothing unchecked is unpacked: without a digest the archive is refused like a wrong one.
  if (choice.sha256.empty()) {
    std::fprintf(stderr, "felk: tarball refused: the index gives no SHA-256 digest\n");
    return fall_back_to_git(dir);
  }
  // The server's token goes to the server alone, whatever address an index names.
  const std::string token =
      curl_same_origin(choice.url, run.config.url.str()) ? run.config.token.str() : std::string();
  std::string tree;
  if (tarball_fetch_and_extract(choice.url, token, choice.sha256, dir) != 0 ||
      !unpacked_tree(dep, dir, tree)) {
    return fall_back_to_git(dir);
  }
  if (lock_update(run.lock, dep.name.c_str(), dep.source.c_str(), dep.branch.c_str(),
                  dep.version.c_str(), nullptr, "tarball", nullptr) != 0) {
    return tarball_outcome::failed;
  }
  felk_lock_entry_t& entry = run.lock.items[lock_find(run.lock, dep.name.str())];
  entry.resolved = choice.version;
  entry.tree = tree;
  return tarball_outcome::unpacked;
}

namespace {

std::vector<std::string> tags_at_head(const std::string& dir) {
  std::string listing, ignored;
  if (bk_run_child({"git", "-C", dir, "tag", "--points-at", "HEAD"},
                   {.out = &listing, .err = &ignored}) != 0) {
    return {};
  }
  std::vector<std::string> tags;
  for (std::string_view tag : bk_split_nonempty(listing, '\n')) tags.emplace_back(tag);
  return tags;
}

// The highest version tag meeting the requirement, or empty.
std::string best_tag(const std::vector<std::string>& tags, const std::string& requirement) {
  std::string best;
  semver_t best_version;
  for (const auto& tag : tags) {
    semver_t v;
    if (semver_parse_tag(tag, v) != 0 || !version_meets(tag, requirement)) continue;
    if (best.empty() || semver_compare(v, best_version) > 0) {
      best = tag;
      best_version = v;
    }
  }
  return best;
}

}  // namespace

void record_tag(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                const felk_lock_entry_t& before) {
  const int i = lock_find(run.lock, dep.name.str());
  if (i < 0 || !dep.branch.empty()) return;
  felk_lock_entry_t& entry = run.lock.items[i];
  const std::string commit = entry.commit.str();
  const bool kept = !before.tag.empty() && !commit.empty() && before.commit == commit;
  if (commit.empty() || (!kept && (dep.version.empty() || !dep.commit.empty()))) return;
  const std::vector<std::string> tags = tags_at_head(dir);
  if (!kept) {
    entry.tag = best_tag(tags, dep.version.str());
    return;
  }
  entry.tag = before.tag;
  // A clone of the pinned commit alone brings no tag: the working copy gets the recorded one.
  const std::string tag = before.tag.str();
  if (std::find(tags.begin(), tags.end(), tag) == tags.end() && !tag.starts_with("-")) {
    std::string ignored;
    bk_run_child({"git", "-C", dir, "tag", tag, commit}, {.out = &ignored, .err = &ignored});
  }
}

std::optional<std::string> checked_out_commit(const std::string& dir) {
  std::string commit;
  if (git_ops_rev_parse(dir, commit) != 0) return std::nullopt;
  return commit;
}

namespace {

// What the server names now for a branch, when the cache may already hold it; empty when the
// cache has never seen the source (then it is cloned straight away) or the server does not say.
std::string branch_head_now(const felk_dep_t& dep, git_cache_revision& want) {
  if (!git_cache_knows(dep.source.str())) return {};
  std::string commit, branch;
  if (git_ops_peek_branch(dep.source.str(), want.name, commit, branch) != 0) return {};
  if (want.what == git_cache_revision::kind::default_branch &&
      branch != git_cache_default_branch(dep.source.str())) {
    return {};
  }
  return commit;
}

// The commit the cache holds for the revision when it is what the server names now (always
// for a commit; offline, whatever the cache last saw); empty otherwise.
std::string usable_from_cache(const felk_dep_t& dep, git_cache_revision& want,
                              const std::string& server_says) {
  // A branch that names a tag the cache holds is that tag: a tag does not move.
  if (want.what == git_cache_revision::kind::branch) {
    const git_cache_revision as_tag{git_cache_revision::kind::tag, want.name};
    if (!git_cache_commit_of(dep.source.str(), as_tag).empty()) want = as_tag;
  }
  const std::string held = git_cache_commit_of(dep.source.str(), want);
  if (want.what == git_cache_revision::kind::tag && server_says.empty()) return held;
  if (held.empty() || felk_offline() || want.what == git_cache_revision::kind::commit) return held;
  if (want.what == git_cache_revision::kind::tag) return held == server_says ? held : std::string();
  return held == branch_head_now(dep, want) ? held : std::string();
}

std::string revision_shown(const felk_dep_t& dep, const git_cache_revision& want) {
  if (want.what != git_cache_revision::kind::default_branch) return want.name;
  return dep.version.empty() ? std::string("its default branch") : dep.version.str();
}

int clone_from_network(const felk_dep_t& dep, const git_cache_revision& want,
                       const std::string& dir, const std::string& final_dir) {
  switch (want.what) {
    case git_cache_revision::kind::commit:
      return git_ops_clone_commit(dep.source.str(), dir, want.name, final_dir);
    case git_cache_revision::kind::tag:
      return git_ops_clone_branch(dep.source.str(), want.name, dir);
    case git_cache_revision::kind::branch:
    case git_cache_revision::kind::default_branch:
      break;
  }
  return cmake_fetch(dep.source.str(), dir, or_null(dep.branch.str()));
}

// The working copy from the cache when it holds the revision, else from the network (and then
// into the cache for the next project); offline, only from the cache.
int make_working_copy(const felk_dep_t& dep, git_cache_revision want,
                      const std::string& server_says, const std::string& dir,
                      const std::string& final_dir, std::optional<std::string>& commit) {
  const std::string held = usable_from_cache(dep, want, server_says);
  bk_rmrf_if_exists(dir);
  if (!held.empty() && git_cache_make_working_copy(dep.source.str(), want, held, dir) == 0) {
    commit = held;
    return 0;
  }
  if (felk_offline()) {
    report_not_in_cache(dep, revision_shown(dep, want));
    return -1;
  }
  if (clone_from_network(dep, want, dir, final_dir) != 0) return -1;
  commit = checked_out_commit(dir);
  if (commit) git_cache_deposit(dep.source.str(), want, *commit, dir);
  return 0;
}

// What the working copy is made at: the pinned commit, the branch, the tag the requirement
// picks (with its commit in `tag_commit`), else the default branch. `pick` chooses the tag and
// is false when none meets the requirement.
bool revision_wanted(const felk_dep_t& dep, const std::string& pin,
                     const std::function<bool(std::string&, std::string&)>& pick,
                     git_cache_revision& want, std::string& tag_commit) {
  want = {git_cache_revision::kind::default_branch, {}};
  if (!pin.empty()) {
    want = {git_cache_revision::kind::commit, pin};
  } else if (!dep.branch.empty()) {
    want = {git_cache_revision::kind::branch, dep.branch.str()};
  } else if (!dep.version.empty()) {
    std::string tag;
    if (!pick(tag, tag_commit)) return false;
    if (!tag.empty()) want = {git_cache_revision::kind::tag, tag};
  }
  return true;
}

}  // namespace

bool cache_serves(fetch_run& run, const felk_dep_t& dep, std::string& shown) {
  tarball_choice choice;
  if (choose_tarball(run, dep, choice) && archive_cache_holds(choice.sha256)) return true;
  const auto pick_held_tag = [&dep](std::string& tag, std::string& commit) {
    std::vector<git_tag_commit> listed;
    list_tags(dep.source.str(), listed);
    return pick_tag(listed, dep.version.str(), tag, commit);
  };
  git_cache_revision want;
  std::string tag_commit;
  if (!revision_wanted(dep, pinned_revision(run, dep), pick_held_tag, want, tag_commit)) {
    shown = dep.version.str();
    return false;
  }
  if (!usable_from_cache(dep, want, tag_commit).empty()) return true;
  shown = revision_shown(dep, want);
  return false;
}

int clone_dependency(const felk_dep_t& dep, const std::string& dir, const std::string& pin,
                     const std::string& final_dir, std::optional<std::string>& commit) {
  const auto choose = [&dep](std::string& tag, std::string& commit) {
    return choose_tag(dep, tag, commit) == 0;
  };
  git_cache_revision want;
  std::string server_says;
  if (!revision_wanted(dep, pin, choose, want, server_says)) return kExitFailure;
  if (want.what == git_cache_revision::kind::commit) {
    std::printf("felk:   pinned at %s\n", escape_controls(pin).c_str());
  } else if (want.what == git_cache_revision::kind::tag) {
    std::printf("felk:   tag %s\n", escape_controls(want.name).c_str());
  }
  if (make_working_copy(dep, want, server_says, dir, final_dir, commit) != 0) return kExitFailure;
  if (submodules_fetch(dir, dep.name.str()) != 0) return kExitFailure;
  if (commit) std::printf("felk:   commit %s\n", commit->c_str());
  return 0;
}

std::string package_manifest(const std::string& dir) {
  for (const char* file : {"/felk.json", "/pkg.json"}) {
    if (std::string path = dir + file; bk_exists(path)) return path;
  }
  return {};
}

bool interrupted_clone(const std::string& dir) {
  return dep_dir_holds_only_git(dir) && !git_ops_has_commit(dir);
}
