#include "cmd_fetch.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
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
#include "job_pool.hpp"
#include "lock.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_lock.hpp"
#include "semver.hpp"
#include "tarball_fetch.hpp"
#include "text.hpp"

// Names after the first one are ignored; a word that begins with "-" and is no option is refused.
const command_decl fetch_command{
    .words = "fetch",
    .usage = {"fetch [<name>] [--context <context>]... [--endpoint <endpoint>] [-j <n>]"},
    .rows = {{"<name>", "fetch only that dependency (and its own dependencies)"}},
    .options = {{.names = {"--context"},
                 .value = "<context>",
                 .help = "only dependencies of that context (may be repeated)"},
                {.names = {"--endpoint"},
                 .value = "<endpoint>",
                 .help = "only the dependencies that endpoint uses"},
                {.names = {"-j", "--jobs"},
                 .value = "<n>",
                 .help = "clones run at once (default 8, or FELK_JOBS); the output and\n"
                         "the lock file are the same for every <n>"}},
    .column = 24,
};

namespace {

constexpr std::size_t kContextListMax = 255;
constexpr std::size_t kMaxWords = 32;
constexpr unsigned long kDefaultJobs = 8;
constexpr unsigned long kMaxJobs = 256;
const char* const kLockFile = "felk.lock.json";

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

struct fetch_options {
  const char* filter = nullptr;
  std::string contexts;
  const char* endpoint = nullptr;
  const char* jobs = nullptr;
};

// A whole number of clones at once, from 1 to kMaxJobs.
std::optional<std::size_t> jobs_from_text(const char* text) {
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || n < 1 || n > kMaxJobs) return std::nullopt;
  return n;
}

int refuse_jobs(const char* text) {
  std::fprintf(stderr, "felk: fetch: --jobs needs a number from 1 to %lu, not '%s'\n", kMaxJobs,
               text);
  return kExitUsage;
}

// How many clones run at once: -j/--jobs, else FELK_JOBS (empty counts as unset), else the
// default.
int jobs_wanted(const fetch_options& o, std::size_t& jobs) {
  const char* setting = std::getenv("FELK_JOBS");
  const char* text = o.jobs ? o.jobs : (setting && *setting ? setting : nullptr);
  if (!text) return 0;
  const auto n = jobs_from_text(text);
  if (n) {
    jobs = *n;
    return 0;
  }
  if (o.jobs) return refuse_jobs(text);
  std::fprintf(stderr, "felk: FELK_JOBS needs a number from 1 to %lu, not '%s'\n", kMaxJobs, text);
  return kExitUsage;
}

// "-j4" and "--jobs=4" spell the option and its value in one word.
const char* jobs_in_one_word(std::string_view word) {
  if (word.starts_with("--jobs=")) return word.data() + 7;
  if (word.size() > 2 && word.starts_with("-j")) return word.data() + 2;
  return nullptr;
}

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
                  {{"--endpoint"}, true, cli_store(o.endpoint)},
                  {{"-j", "--jobs"}, true, cli_store(o.jobs)}},
      .other =
          [&o](const char* word) {
            if (const char* jobs = jobs_in_one_word(word)) {
              o.jobs = jobs;
              return 0;
            }
            if (const int status = cli_refuse_option_as_name("fetch", word); status != 0) {
              return status;
            }
            if (!o.filter) o.filter = word;
            return 0;
          },
      .missing_value =
          [](const char* word) {
            if (std::string_view(word) == "-j" || std::string_view(word) == "--jobs") {
              return refuse_jobs("");
            }
            return cli_refuse_option_as_name("fetch", word);
          },
  };
  return cli_read(argc, argv, 1, fetch_command, table);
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

// The commit a working copy has checked out, when it can be read.
std::optional<std::string> checked_out_commit(const std::string& dir) {
  std::string commit;
  if (git_ops_rev_parse(dir, commit) != 0) return std::nullopt;
  return commit;
}

// Clones the dependency into `dir` (its staging directory) at the pinned revision, the tag its
// requirement chooses, its branch or the default branch, printing what it does, and tells the
// commit checked out. It touches nothing of the run, so a worker can do it ahead of the walk.
int clone_dependency(const felk_dep_t& dep, const std::string& dir, const std::string& pin,
                     const std::string& final_dir, std::optional<std::string>& commit) {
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
  commit = checked_out_commit(dir);
  if (commit) std::printf("felk:   commit %s\n", commit->c_str());
  return 0;
}

// The lock records the commit the clone checked out.
int record_clone(fetch_run& run, const felk_dep_t& dep, const std::optional<std::string>& commit) {
  return lock_update_dep(run.lock, dep.name.c_str(), dep.source.c_str(), dep.branch.c_str(),
                         dep.version.c_str(), commit ? commit->c_str() : nullptr);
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

bool name_is_safe(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

bool target_is_safe(std::string_view target) {
  return target.empty() || (target[0] != '/' && target[0] != '\\' && !has_parent_component(target));
}

// A fetched package's manifest comes from outside: its dependency names become directory names
// and its target directories places to write, so neither may lead out of the project.
bool dependency_is_safe(const felk_dep_t& dep, const std::string& owner) {
  if (!name_is_safe(dep.name)) {
    std::fprintf(stderr, "felk: dependency of '%s' has an unsafe name '%s'\n",
                 escape_controls(owner).c_str(), escape_controls(dep.name).c_str());
    return false;
  }
  if (!target_is_safe(dep.target_dir)) {
    std::fprintf(stderr, "felk: dependency '%s' of '%s' has an unsafe target_dir '%s'\n",
                 escape_controls(dep.name).c_str(), escape_controls(owner).c_str(),
                 escape_controls(dep.target_dir).c_str());
    return false;
  }
  return true;
}

// The manifest a package brings (felk.json, else pkg.json), or an empty path when it has none.
std::string package_manifest(const std::string& dir) {
  for (const char* file : {"/felk.json", "/pkg.json"}) {
    if (std::string path = dir + file; bk_exists(path)) return path;
  }
  return {};
}

// What an interrupted fetch of an earlier version left: a repository without any commit.
bool interrupted_clone(const std::string& dir) {
  return dep_dir_holds_only_git(dir) && !git_ops_has_commit(dir);
}

// A clone started before the walk reaches its dependency, into a staging directory of its own.
struct early_clone {
  felk_dep_t dep;
  std::string dir;  // the dependency's place
  std::string pin;
  job_pool::rank rank;
  dep_staging staging;
  job_pool::job_id job = 0;

  // The very clone the walk would make of this dependency.
  bool serves(const felk_dep_t& wanted, const std::string& wanted_pin) const {
    return dep.name == wanted.name && dep.source == wanted.source && dep.branch == wanted.branch &&
           dep.version == wanted.version && pin == wanted_pin;
  }
};

// The clones the walk will need, started side by side ahead of it: the project's dependencies
// at once, a package's own dependencies as soon as its manifest can be read. The walk keeps
// every decision: it takes an early clone only when it is exactly the clone it would make (the
// same source, branch, requirement, pinned revision and place), and every other one is
// discarded. Ranks are the walk's paths through the tree, so the clone the walk needs next is
// the next to start.
class clones_ahead {
 public:
  clones_ahead(fetch_run& run, std::size_t jobs) : run_(run), pool_(jobs) {}

  // An absent dependency gets an early clone; a package in place has its own dependencies
  // planned. Dependencies of packages are planned only when they stay inside felk_deps/.
  void plan(const felk_dep_t& dep, const job_pool::rank& rank, bool of_package) {
    if (dep.name == "ieee" || dep.name == "std" || dep.source.empty()) return;
    const std::string dir = pkg_manifest_dep_dir(dep);
    if (of_package && !dep_dir_resolves_inside(dir, run_.deps_root)) return;
    switch (dep_dir_inspect(dir)) {
      case dep_dir_state::absent:
        start(dep, dir, rank);
        return;
      case dep_dir_state::directory:
        if (!interrupted_clone(dir)) follow(dir, dir, rank);
        return;
      case dep_dir_state::in_the_way:
        return;
    }
  }

  // Plans the dependencies of the package at `place`, whose manifest has been read.
  void plan_dependencies(const felk_manifest_t& manifest, const std::string& place,
                         const job_pool::rank& rank) {
    if (!planned_.insert(place).second) return;
    for (const auto& d : manifest.deps) {
      if (!name_is_safe(d.name) || !target_is_safe(d.target_dir)) return;
    }
    for (std::size_t j = 0; j < manifest.deps.size(); ++j) {
      job_pool::rank below = rank;
      below.push_back(j);
      plan(manifest.deps[j], below, true);
    }
  }

  // Starts queued clones and plans behind those that ended; with `wait`, waits a little.
  void keep_going(bool wait) {
    pool_.pump(wait);
    for (const job_pool::job_id id : pool_.take_ended()) {
      if (const early_clone* early = clone_of_job(id)) {
        follow(early->staging.path(), early->dir, early->rank);
      }
    }
  }

  // The early clone of the dependency when it serves the walk; one that does not is discarded.
  early_clone* take(const felk_dep_t& dep, const std::string& dir, const std::string& pin) {
    const auto it = by_dir_.find(dir);
    if (it == by_dir_.end()) return nullptr;
    if (it->second->serves(dep, pin)) return it->second.get();
    discard(it);
    return nullptr;
  }

  // Waits for the clone and shows what it printed; its status.
  int finish(const early_clone& early) { return pool_.finish(early.job); }

  // Forgets a clone that has been moved into place (the place is copied: it is the clone's own).
  void placed(std::string dir) { by_dir_.erase(dir); }

 private:
  using clone_map = std::map<std::string, std::unique_ptr<early_clone>>;

  fetch_run& run_;
  clone_map by_dir_;
  std::set<std::string> planned_;  // places whose dependencies have been planned
  job_pool pool_;                  // last: every worker stops before its staging directory goes

  void start(const felk_dep_t& dep, const std::string& dir, const job_pool::rank& rank) {
    tarball_choice ignored;
    if (choose_tarball(run_, dep, ignored)) return;  // the walk tries the tarball first
    // A directory the walk would make only when it gets there is not made ahead of it.
    if (!bk_is_dir(dep_dir_parent(dir))) return;
    if (const auto it = by_dir_.find(dir); it != by_dir_.end()) {
      // The claim that comes first in walk order is the one the walk will make.
      if (!(rank < it->second->rank) || pool_.started(it->second->job)) return;
      discard(it);
    }
    auto early = std::make_unique<early_clone>();
    early->dep = dep;
    early->dir = dir;
    early->pin = pinned_revision(run_, dep);
    early->rank = rank;
    if (early->staging.create(dir, false) != 0) return;
    const early_clone& e = *early;
    early->job = pool_.add(rank, [&e] {
      std::optional<std::string> commit;
      return clone_dependency(e.dep, e.staging.path(), e.pin, e.dir, commit);
    });
    by_dir_.emplace(dir, std::move(early));
  }

  void follow(const std::string& package_dir, const std::string& place,
              const job_pool::rank& rank) {
    if (planned_.count(place)) return;
    const std::string path = package_manifest(package_dir);
    felk_manifest_t manifest;
    if (path.empty() || pkg_manifest_load(path, manifest, false) != 0) return;
    plan_dependencies(manifest, place, rank);
  }

  // The early clone a job works for; none once it has been placed or discarded.
  const early_clone* clone_of_job(job_pool::job_id id) const {
    for (const auto& [dir, early] : by_dir_) {
      if (early->job == id) return early.get();
    }
    return nullptr;
  }

  void discard(clone_map::iterator it) {
    pool_.cancel(it->second->job);
    by_dir_.erase(it);
  }
};

int fetch_recursive(fetch_run& run, const felk_dep_t& dep, const std::string* owner,
                    const job_pool::rank& rank);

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
    if (!dependency_is_safe(d, dep.name.str())) return kExitFailure;
  }
  if (run.ahead) run.ahead->plan_dependencies(sub, dir, rank);
  for (std::size_t j = 0; j < sub.deps.size(); ++j) {
    job_pool::rank below = rank;
    below.push_back(j);
    if (fetch_recursive(run, sub.deps[j], &dep.name.str(), below) != 0) return kExitFailure;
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

void sweep_leftovers_once(fetch_run& run, const std::string& dir) {
  const std::string parent = dep_dir_parent(dir);
  if (run.swept.insert(parent).second) dep_dir_sweep_leftovers(parent);
}

// Shows what the early clone printed, as the walk's own clone would have, and puts it in place.
int place_early_clone(fetch_run& run, const felk_dep_t& dep, early_clone& early) {
  if (run.ahead->finish(early) != 0) return kExitFailure;
  if (record_clone(run, dep, checked_out_commit(early.staging.path())) != 0 ||
      early.staging.place() != 0) {
    return kExitFailure;
  }
  run.ahead->placed(early.dir);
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
  if (staging.create(dir) != 0) return kExitFailure;
  const int by_tarball = try_tarball(run, dep, staging.path());
  if (by_tarball < 0) return kExitFailure;
  std::optional<std::string> commit;
  if (by_tarball == 0 && (clone_dependency(dep, staging.path(), pin, dir, commit) != 0 ||
                          record_clone(run, dep, commit) != 0)) {
    return kExitFailure;
  }
  return staging.place();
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
  std::size_t jobs = kDefaultJobs;
  if (const int status = jobs_wanted(o, jobs); status != 0) return status;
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
    std::fprintf(stderr, "felk: no dependency named '%s'%s\n", o.filter,
                 did_you_mean(o.filter, pkg_manifest_dep_names(manifest)).c_str());
    return kExitFailure;
  }
  if (project_lock_take() != 0) return kExitFailure;
  fetch_run run;
  if (lock_load_for_update(kLockFile, run.lock) != 0) return kExitFailure;
  felk_mkdir_p("felk_deps");
  run.deps_root = real_path("felk_deps").value_or("felk_deps");
  load_catalogue_for_tarballs(run);

  const auto wanted = [&](const felk_dep_t& dep) {
    return (!o.filter || dep.name == o.filter) && context_matches(o.contexts, dep.context.str()) &&
           endpoint_uses(endpoint, dep.name.str());
  };
  // With one job, every child runs in the walk's own order and nothing runs ahead.
  std::optional<clones_ahead> ahead;
  if (jobs > 1) {
    run.ahead = &ahead.emplace(run, jobs);
    for (std::size_t i = 0; i < manifest.deps.size(); ++i) {
      if (wanted(manifest.deps[i])) ahead->plan(manifest.deps[i], {i}, false);
    }
  }
  for (std::size_t i = 0; i < manifest.deps.size(); ++i) {
    if (!wanted(manifest.deps[i])) continue;
    if (fetch_recursive(run, manifest.deps[i], nullptr, {i}) != 0) return kExitFailure;
  }
  if (!o.filter && o.contexts.empty() && !endpoint) keep_only_the_tree(run);
  if (lock_save(kLockFile, run.lock) != 0) {
    std::printf("felk: lock_save failed\n");
    return kExitFailure;
  }
  return 0;
}
