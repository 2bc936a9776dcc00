#include "cmd_fetch.hpp"

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmake_fetch.hpp"
#include "compat.hpp"
#include "config.hpp"
#include "curl_run.hpp"
#include "dep_dir.hpp"
#include "felk.hpp"
#include "git_ops.hpp"
#include "index.hpp"
#include "lock.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_lock.hpp"
#include "semver.hpp"
#include "tarball_fetch.hpp"
#include "text.hpp"

namespace {

constexpr std::size_t kContextListMax = 255;
constexpr std::size_t kMaxWords = 32;
const char* const kLockFile = "felk.lock.json";

// What the whole tree shares while it is fetched.
struct fetch_run {
  felk_lock_t lock;
  felk_index_state_t catalogue;
  felk_config_t config;
  std::string deps_root;          // felk_deps/, fully resolved
  std::set<std::string> walked;   // packages whose own dependencies have been visited
  std::set<std::string> swept;    // directories already cleared of staging leftovers
  std::vector<std::string> tree;  // names of the packages met so far, in walk order
};

struct fetch_options {
  const char* filter = nullptr;
  std::string contexts;
  const char* endpoint = nullptr;
};

void append_context(std::string& list, std::string_view value) {
  if (!list.empty() && list.size() < kContextListMax) list.push_back(' ');
  list.append(value.substr(0, kContextListMax - list.size()));
}

// Any other word is the dependency name; the first one counts. A word that begins with "-"
// (an unknown option, or one without its value) is no name.
int read_options(int argc, char** argv, fetch_options& o) {
  const cli_table table{
      .options = {{{"--context"},
                   true,
                   [&o](const char* value) {
                     append_context(o.contexts, value);
                     return 0;
                   }},
                  {{"--endpoint"}, true, cli_store(o.endpoint)}},
      .other =
          [&o](const char* word) {
            if (const int status = cli_refuse_option_as_name("fetch", word); status != 0) {
              return status;
            }
            if (!o.filter) o.filter = word;
            return 0;
          },
  };
  return cli_read(argc, argv, 1, table);
}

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

// A commit recorded in the lock pins the dependency only while the lock entry still describes
// what felk.json asks for; after the source or the requirement changed it is resolved afresh.
std::string pinned_revision(const fetch_run& run, const felk_dep_t& dep) {
  if (!dep.commit.empty()) return dep.commit.str();
  const int i = lock_find(run.lock, dep.name.str());
  if (i < 0) return {};
  const felk_lock_entry_t& entry = run.lock.items[i];
  if (entry.source != dep.source || entry.version != dep.version) return {};
  return entry.commit.str();
}

bool met_before(const fetch_run& run, const std::string& name) {
  for (const auto& n : run.tree) {
    if (n == name) return true;
  }
  return false;
}

void set_method(felk_lock_t& lock, const std::string& name, const std::string& method) {
  const int i = lock_find(lock, name);
  if (i >= 0) lock.items[i].method = method;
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

bool same_commit(const std::string& on_disk, const std::string& asked) {
  return on_disk == asked || (asked.size() >= 7 && on_disk.starts_with(asked));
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
  return lock_update(run.lock, dep.name.c_str(), origin.c_str(), dep.branch.c_str(),
                     dep.version.c_str(), known ? commit.c_str() : nullptr, nullptr, nullptr);
}

// A directory that is no working copy (an unpacked tarball, or one the user put there) keeps
// the revision recorded when it was put in place.
int record_other_directory(fetch_run& run, const felk_dep_t& dep) {
  const int i = lock_find(run.lock, dep.name.str());
  const std::string method = i >= 0 ? run.lock.items[i].method.str() : std::string();
  const std::string recorded = i >= 0 ? run.lock.items[i].commit.str() : dep.commit.str();
  if (lock_update_dep(run.lock, dep.name.c_str(), dep.source.c_str(), dep.branch.c_str(),
                      dep.version.c_str(), or_null(recorded)) != 0) {
    return kExitFailure;
  }
  if (!method.empty()) set_method(run.lock, dep.name.str(), method);
  return 0;
}

int record_present(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                   bool first_claim) {
  std::printf("felk:   already fetched\n");
  if (!first_claim) {
    note_second_claim(run, dep);
    return 0;
  }
  if (bk_exists(dir + "/.git")) return record_working_copy(run, dep, dir);
  return record_other_directory(run, dep);
}

// The indexed tarball of the best version meeting the requirement, when there is one.
struct tarball_choice {
  std::string version;
  std::string url;
  std::string sha256;
};

bool choose_tarball(fetch_run& run, const felk_dep_t& dep, tarball_choice& choice) {
  if (run.catalogue.indexes.empty() || run.config.url.empty()) return false;
  std::vector<const felk_lib_t*> matches;
  if (felk_index_find_lib(run.catalogue, dep.name.c_str(), nullptr, matches) != 0 ||
      matches.empty()) {
    return false;
  }
  const felk_lib_t* entry = matches.front();
  if (entry->versions.empty()) return false;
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

// 1 when the tarball was unpacked, 0 when git has to do it, -1 on failure.
int try_tarball(fetch_run& run, const felk_dep_t& dep, const std::string& dir) {
  tarball_choice choice;
  if (!choose_tarball(run, dep, choice)) return 0;
  std::printf("felk:   fetching %s v%s via tarball...\n", escape_controls(dep.name).c_str(),
              escape_controls(choice.version).c_str());
  // The server's token goes to the server alone, whatever address an index names.
  const std::string token =
      curl_same_origin(choice.url, run.config.url.str()) ? run.config.token.str() : std::string();
  if (tarball_fetch_and_extract(choice.url, token, choice.sha256, dir) != 0) {
    std::printf("felk:   tarball fetch failed, falling back to git clone\n");
    return 0;
  }
  if (lock_update_dep(run.lock, dep.name.c_str(), dep.source.c_str(), dep.branch.c_str(),
                      dep.version.c_str(), choice.version.c_str()) != 0) {
    return kExitFailure;
  }
  set_method(run.lock, dep.name.str(), "tarball");
  return kExitUsage;
}

// The highest version tag of the repository that meets the requirement; none (and 0) when the
// repository has no version tags at all, so that its default branch is taken.
int choose_tag(const felk_dep_t& dep, std::string& tag) {
  std::vector<std::string> tags;
  if (git_ops_list_tags(dep.source.str(), tags) != 0) return kExitFailure;
  if (semver_choose_tag(tags, dep.version.str(), tag) != semver_tag_choice::none_satisfies) {
    return 0;
  }
  std::fprintf(stderr, "felk: no tag of '%s' satisfies '%s'\n", escape_controls(dep.name).c_str(),
               escape_controls(dep.version).c_str());
  return kExitFailure;
}

int fetch_with_git(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                   const std::string& pin, const std::string& final_dir) {
  int cloned;
  std::string tag;
  if (pin.empty() && dep.branch.empty() && !dep.version.empty() && choose_tag(dep, tag) != 0) {
    return kExitFailure;
  }
  if (!pin.empty()) {
    std::printf("felk:   pinned at %s\n", escape_controls(pin).c_str());
    cloned = git_ops_clone_commit(dep.source.str(), dir, pin, final_dir);
  } else if (!tag.empty()) {
    std::printf("felk:   tag %s\n", escape_controls(tag).c_str());
    cloned = git_ops_clone_branch(dep.source.str(), tag, dir);
  } else {
    cloned = cmake_fetch(dep.source.str(), dir, or_null(dep.branch.str()));
  }
  if (cloned != 0) return kExitFailure;
  if (git_ops_update_submodules(dir, dep.name.str()) != 0) return kExitFailure;
  std::string commit;
  const bool known = git_ops_rev_parse(dir, commit) == 0;
  if (known) std::printf("felk:   commit %s\n", commit.c_str());
  return lock_update_dep(run.lock, dep.name.c_str(), dep.source.c_str(), dep.branch.c_str(),
                         dep.version.c_str(), known ? commit.c_str() : nullptr);
}

bool has_parent_component(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

// A fetched package's manifest comes from outside: its dependency names become directory names
// and its target directories places to write, so neither may lead out of the project.
bool dependency_is_safe(const felk_dep_t& dep, const std::string& owner) {
  const std::string_view name = dep.name;
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos) {
    std::fprintf(stderr, "felk: dependency of '%s' has an unsafe name '%s'\n",
                 escape_controls(owner).c_str(), escape_controls(dep.name).c_str());
    return false;
  }
  const std::string_view target = dep.target_dir;
  if (!target.empty() && (target[0] == '/' || target[0] == '\\' || has_parent_component(target))) {
    std::fprintf(stderr, "felk: dependency '%s' of '%s' has an unsafe target_dir '%s'\n",
                 escape_controls(dep.name).c_str(), escape_controls(owner).c_str(),
                 escape_controls(dep.target_dir).c_str());
    return false;
  }
  return true;
}

int fetch_recursive(fetch_run& run, const felk_dep_t& dep, const std::string* owner);

int fetch_sub_dependencies(fetch_run& run, const felk_dep_t& dep, const std::string& dir) {
  // Each package's own dependencies are visited once a run, which also ends cycles.
  if (!run.walked.insert(real_path(dir).value_or(dir)).second) return 0;
  std::string path = dir + "/felk.json";
  if (!bk_exists(path)) {
    path = dir + "/pkg.json";
    if (!bk_exists(path)) return 0;
  }
  felk_manifest_t sub;
  if (pkg_manifest_load(path, sub) != 0 || sub.deps.empty()) return 0;
  std::printf("felk:   '%s' has %d sub-dependencies\n", escape_controls(dep.name).c_str(),
              static_cast<int>(sub.deps.size()));
  for (const auto& d : sub.deps) {
    if (!dependency_is_safe(d, dep.name.str())) return kExitFailure;
  }
  for (const auto& d : sub.deps) {
    if (fetch_recursive(run, d, &dep.name.str()) != 0) return kExitFailure;
  }
  return 0;
}

// A dependency named by a fetched package goes nowhere but inside felk_deps/, however the
// links that earlier packages brought along would lead it.
bool stays_inside_deps(const fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                       const std::string& owner) {
  if (dep_dir_resolves_inside(dir, run.deps_root)) return true;
  std::fprintf(stderr, "felk: dependency '%s' of '%s' has an unsafe target_dir '%s'\n",
               escape_controls(dep.name).c_str(), escape_controls(owner).c_str(),
               escape_controls(dir).c_str());
  return false;
}

// What an interrupted fetch of an earlier version left: a repository without any commit.
bool interrupted_clone(const std::string& dir) {
  return dep_dir_holds_only_git(dir) && !git_ops_has_commit(dir);
}

void sweep_leftovers_once(fetch_run& run, const std::string& dir) {
  const std::string parent = dep_dir_parent(dir);
  if (run.swept.insert(parent).second) dep_dir_sweep_leftovers(parent);
}

// Fetches into a staging directory beside the dependency's place and renames it into place.
int fetch_into_place(fetch_run& run, const felk_dep_t& dep, const std::string& dir,
                     const std::string& pin) {
  std::printf("felk:   fetching...\n");
  dep_staging staging;
  if (staging.create(dir) != 0) return kExitFailure;
  const int by_tarball = try_tarball(run, dep, staging.path());
  if (by_tarball < 0) return kExitFailure;
  if (by_tarball == 0 && fetch_with_git(run, dep, staging.path(), pin, dir) != 0)
    return kExitFailure;
  return staging.place();
}

int fetch_recursive(fetch_run& run, const felk_dep_t& dep, const std::string* owner) {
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
  if (owner && !stays_inside_deps(run, dep, dir, *owner)) return kExitFailure;
  const bool first_claim = !met_before(run, dep.name.str());
  if (first_claim) run.tree.push_back(dep.name.str());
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
        if (record_present(run, dep, dir, first_claim) != 0) return kExitFailure;
        return fetch_sub_dependencies(run, dep, dir);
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
  return fetch_sub_dependencies(run, dep, dir);
}

void load_catalogue_for_tarballs(fetch_run& run) {
  felk_config_file_load(run.config);
  if (!run.config.configured || run.config.url.empty() || run.config.token.empty()) return;
  if (felk_index_load_all(run.catalogue) != 0) {
    std::fprintf(stderr, "felk: warning: could not load indexes for tarball resolution\n");
  }
}

bool names_a_dependency(const felk_manifest_t& manifest, const char* name) {
  for (const auto& dep : manifest.deps) {
    if (dep.name == name) return true;
  }
  return false;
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
    std::printf("felk: '%s' is no longer needed; felk_deps/%s left in place\n", name.c_str(),
                name.c_str());
  }
  run.lock = std::move(kept);
}

}  // namespace

int cmd_fetch(int argc, char** argv) {
  fetch_options o;
  if (const int status = read_options(argc, argv, o); status != 0) return status;
  felk_manifest_t manifest;
  if (pkg_manifest_load_project(manifest, "felk: no felk.json, pkg.json or lib.json found\n",
                                project_files::or_library) != 0) {
    return kExitFailure;
  }
  const felk_endpoint_t* endpoint = nullptr;
  if (o.endpoint) {
    endpoint = pkg_manifest_find_endpoint(manifest, o.endpoint);
    if (!endpoint) {
      std::fprintf(stderr, "felk: endpoint '%s' not found\n", o.endpoint);
      return kExitFailure;
    }
  }
  if (o.filter && !names_a_dependency(manifest, o.filter)) {
    std::fprintf(stderr, "felk: no dependency named '%s'\n", o.filter);
    return kExitFailure;
  }
  if (project_lock_take() != 0) return kExitFailure;
  fetch_run run;
  if (lock_load_for_update(kLockFile, run.lock) != 0) return kExitFailure;
  felk_mkdir_p("felk_deps");
  run.deps_root = real_path("felk_deps").value_or("felk_deps");
  load_catalogue_for_tarballs(run);

  for (const auto& dep : manifest.deps) {
    if (o.filter && dep.name != o.filter) continue;
    if (!context_matches(o.contexts, dep.context.str())) continue;
    if (!endpoint_uses(endpoint, dep.name.str())) continue;
    if (fetch_recursive(run, dep, nullptr) != 0) return kExitFailure;
  }
  if (!o.filter && o.contexts.empty() && !endpoint) keep_only_the_tree(run);
  if (lock_save(kLockFile, run.lock) != 0) {
    std::printf("felk: lock_save failed\n");
    return kExitFailure;
  }
  return 0;
}
