/*
 * Runs "fetch". It reads options into fetch_options, settles the job count from -j, FELK_JOBS or
 * the default, and turns on offline mode before anything loads. Next it loads felk.json, pkg.json
 * or lib.json and checks the endpoint and the dependency name against it. Only then does it take
 * the project lock and hand a fetch_request to fetch_walk. The exit status is 0 only when
 * fetch_walk reports no failure.
 */
#include "cmd_fetch.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "felk.hpp"
#include "fetch_walk.hpp"
#include "offline.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_lock.hpp"

// Names after the first one are ignored; a word that begins with "-" and is no option is refused.
const command_decl fetch_command{
    .words = "fetch",
    .usage = {"fetch [<name>] [--context <context>]... [--endpoint <endpoint>] [-j <n>]\n"
              "[--strict] [--locked] [--offline]"},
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
                         "the lock file are the same for every <n>"},
                {.names = {"--strict"},
                 .help = "a package in place that another package's requirement does\n"
                         "not accept fails the fetch instead of a warning"},
                {.names = {"--locked"},
                 .help = "fetch exactly the commits felk.lock.json records and leave it\n"
                         "unchanged; a lock that does not describe felk.json's tree fails\n"
                         "the fetch before anything is fetched"},
                {.names = {"--offline"},
                 .help = "touch no network: every package comes from the cache\n"
                         "(also FELK_OFFLINE=1)"}},
    .column = 24,
};

namespace {

// Upper bound, in characters, on the space-separated context list that append_context builds.
constexpr std::size_t kContextListMax = 255;
constexpr unsigned long kDefaultJobs = 8;
constexpr unsigned long kMaxJobs = 256;

struct fetch_options {
  // The first dependency name seen. Later names are ignored.
  const char* filter = nullptr;
  std::string contexts;
  const char* endpoint = nullptr;
  // Raw text of the jobs value, checked only later by jobs_wanted.
  const char* jobs = nullptr;
  bool strict = false;
  bool locked = false;
  bool offline = false;
};

// A whole number of clones at once, from 1 to kMaxJobs.
std::optional<std::size_t> jobs_from_text(const char* text) {
  // Requiring a leading digit rejects empty text, signs and leading spaces, which strtoul would
  // otherwise accept: "-1" and " 4" fail here.
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  // Trailing characters and out-of-range values are refused: "4x", "0" and "300" all fail. An
  // overflowing value becomes ULONG_MAX, which is also above kMaxJobs.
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
  // The option takes precedence over the environment. With neither set, jobs keeps the caller's
  // default of 8.
  const char* text = o.jobs ? o.jobs : (setting && *setting ? setting : nullptr);
  if (!text) return 0;
  const auto n = jobs_from_text(text);
  if (n) {
    jobs = *n;
    return 0;
  }
  // A bad option value and a bad FELK_JOBS get different messages but the same kExitUsage status.
  if (o.jobs) return refuse_jobs(text);
  std::fprintf(stderr, "felk: FELK_JOBS needs a number from 1 to %lu, not '%s'\n", kMaxJobs, text);
  return kExitUsage;
}

// "-j4" and "--jobs=4" spell the option and its value in one word.
const char* jobs_in_one_word(std::string_view word) {
  // "--jobs=4" yields "4", the text past its 7 characters, and "--jobs=" yields empty text, which
  // jobs_from_text rejects. A bare "-j" is left to the option table, since the size must be above
  // 2.
  if (word.starts_with("--jobs=")) return word.data() + 7;
  if (word.size() > 2 && word.starts_with("-j")) return word.data() + 2;
  return nullptr;
}

void append_context(std::string& list, std::string_view value) {
  // The separator is skipped once the list is full, and only what still fits is appended. Example:
  // a 250-character list gets a space (251), then 255 - 251 = 4 characters of the value.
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
                  {{"-j", "--jobs"}, true, cli_store(o.jobs)},
                  {{"--strict"}, false, cli_set(o.strict)},
                  {{"--locked"}, false, cli_set(o.locked)},
                  {{"--offline"}, false, cli_set(o.offline)}},
      .other =
          [&o](const char* word) {
            // One-word forms such as "-j4" are caught before the name check, which would otherwise
            // refuse them for starting with "-".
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
            // A trailing -j or --jobs with no value reports the allowed range with empty text. Any
            // other option missing its value goes through the option-as-name refusal.
            if (std::string_view(word) == "-j" || std::string_view(word) == "--jobs") {
              return refuse_jobs("");
            }
            return cli_refuse_option_as_name("fetch", word);
          },
  };
  return cli_read(argc, argv, 1, fetch_command, table);
}

bool names_a_dependency(const felk_manifest_t& manifest, const char* name) {
  // Exact name match against the manifest's direct dependencies.
  for (const auto& dep : manifest.deps) {
    if (dep.name == name) return true;
  }
  return false;
}

}  // namespace

int cmd_fetch(int argc, char** argv) {
  fetch_options o;
  if (const int status = read_options(argc, argv, o); status != 0) return status;
  std::size_t jobs = kDefaultJobs;
  if (const int status = jobs_wanted(o, jobs); status != 0) return status;
  if (o.offline) felk_set_offline();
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
  // The lock is taken only after all input checks have passed.
  if (project_lock_take() != 0) return kExitFailure;
  fetch_request request;
  request.filter = o.filter;
  request.contexts = o.contexts;
  request.endpoint = endpoint;
  request.jobs = jobs;
  request.strict = o.strict;
  request.locked = o.locked;
  const fetch_result result = fetch_walk(manifest, request);
  // An unsaved lock gets its own message, but the exit status is still failure.
  if (result.failure == fetch_failure::lock_not_saved) std::printf("felk: lock_save failed\n");
  return result.failure == fetch_failure::none ? 0 : kExitFailure;
}
