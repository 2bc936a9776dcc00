/*
 * Handles 'add', which edits the project manifest in one of three forms chosen by the first word:
 * an endpoint, a board or a dependency. Each form reads its words through cli_read with its
 * command_decl, takes the project lock, loads the manifest, changes it through a pkg_manifest call
 * and saves it. A dependency given by --path or --git is recorded as written. Otherwise the
 * indexes are loaded, exactly one matching library must be found, and its repository is recorded
 * with the resolved version and commit. Bad words give kExitUsage and every other failure gives
 * kExitFailure.
 */
#include "cmd_add.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "felk.hpp"
#include "index.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_lock.hpp"
#include "report.hpp"
#include "semver.hpp"
#include "text.hpp"

namespace {

// Help and option declaration for 'add endpoint'; its first usage form is also copied into
// add_command's usage list.
const command_decl add_endpoint_command{
    .words = "add endpoint",
    .usage = {"add endpoint --name <n> --top <entity> --target <board> [--app <dir>] [--sw <dir>]"},
    .options = {{.names = {"--name"}, .value = "<n>", .help = "the endpoint's name"},
                {.names = {"--top"}, .value = "<entity>", .help = "its top-level entity"},
                {.names = {"--target"}, .value = "<board>", .help = "the board it is built for"},
                {.names = {"--app"}, .value = "<dir>", .help = "its application directory"},
                {.names = {"--sw"}, .value = "<dir>", .help = "its software directory"}},
    .column = 18,
};

const command_decl add_board_command{
    .words = "add board",
    .usage = {"add board <name> [--file <path>]"},
    .rows = {{"<name>", "the board's name"}},
    .options = {{.names = {"--file"},
                 .value = "<path>",
                 .help = "its board file (default: targets/<name>.json)"}},
    .column = 15,
};

}  // namespace

// Lists the dependency form first, then the subcommands' forms taken from their own declarations,
// so the three stay in step. It is defined after them in this file because it reads their usage
// during static initialisation.
const command_decl add_command{
    .words = "add",
    .usage = {"add <name> [--path <dir> | --git <url> | --from-index <index>]\n"
              "[--version <requirement>] [--pre]",
              add_endpoint_command.usage[0], add_board_command.usage[0]},
    .options = {{.names = {"--path", "--git"},
                 .value = "<source>",
                 .help = "the dependency's source; without one, the indexes are asked"},
                {.names = {"--from-index"},
                 .value = "<index>",
                 .help = "look the name up in that index only"},
                {.names = {"--version"},
                 .value = "<requirement>",
                 .help = "e.g. \"^1.2\", \"~4.4\", \">=1.0, <2.0\""},
                {.names = {"--pre"}, .help = "pre-release versions may be chosen"}},
    .column = 25,
    .subcommands = {&add_endpoint_command, &add_board_command},
};

namespace {

// Fixed text, kept apart from add_command's usage, printed when 'add' has no further word.
void print_usage() {
  std::fprintf(stderr,
               "felk: usage: add <name> [--path <dir> | --git <url> | --from-index <name>] "
               "[--version <ver>] [--pre]\n");
  std::fprintf(stderr, "       add endpoint --name <n> --app <dir> --top <e> --target <t>\n");
  std::fprintf(stderr, "       add board <name> [--file <path>]\n");
}

int save(const felk_manifest_t& m) {
  return pkg_manifest_save(pkg_manifest_path(), m);
}

// The project lock is held from reading the manifest to saving it, so no other run's edit is
// lost.
int load_locked(felk_manifest_t& m, const char* missing = kNoManifestHere) {
  // If the lock fails, the function returns before the manifest is read; missing is the message
  // used when no manifest is found.
  if (project_lock_take() != 0) return kExitFailure;
  return pkg_manifest_load_project(m, missing);
}

int add_endpoint(int argc, char** argv) {
  const char* name = nullptr;
  const char* app = nullptr;
  const char* sw = nullptr;
  const char* top = nullptr;
  const char* target = nullptr;
  // Each option takes a value, which is stored into its pointer; words outside the table go to
  // cli_unexpected.
  const cli_table table{
      .options = {{{"--name"}, true, cli_store(name)},
                  {{"--app"}, true, cli_store(app)},
                  {{"--sw"}, true, cli_store(sw)},
                  {{"--top"}, true, cli_store(top)},
                  {{"--target"}, true, cli_store(target)}},
      .other = cli_unexpected,
  };
  // Reading starts at index 2, past the command word and 'endpoint'.
  if (const int status = cli_read(argc, argv, 2, add_endpoint_command, table); status != 0) {
    return status;
  }
  if (name) {
    // A name that cli_refuse_option_as_name takes for an option stops the command with its status.
    if (const int status = cli_refuse_option_as_name("add", name); status != 0) return status;
  }
  // --app and --sw may stay null and are passed on as such.
  if (!name || !top || !target) {
    report_error("--name, --top and --target are required for endpoint");
    return kExitUsage;
  }
  felk_manifest_t m;
  if (load_locked(m) != 0) return kExitFailure;
  if (pkg_manifest_add_endpoint(m, name, app, sw, top, target) != 0) return kExitFailure;
  if (save(m) != 0) return kExitFailure;
  std::printf("felk: added endpoint '%s' (top=%s, target=%s)\n", name, top, target);
  return 0;
}

int add_board(int argc, char** argv) {
  // 'add board' with no name is refused: the name is required before any option.
  if (argc < 3) {
    report_error("usage: add board <name> [--file <path>]");
    return kExitUsage;
  }
  const char* name = argv[2];
  if (const int status = cli_refuse_option_as_name("add", name); status != 0) return status;
  const char* file = nullptr;
  const cli_table table{.options = {{{"--file"}, true, cli_store(file)}}, .other = cli_unexpected};
  // Options start at index 3, after the board name.
  if (const int status = cli_read(argc, argv, 3, add_board_command, table); status != 0) {
    return status;
  }
  felk_manifest_t m;
  if (load_locked(m) != 0) return kExitFailure;
  // Without --file the path is derived from the name: board 'arty' gives 'targets/arty.json'.
  const std::string path = file ? std::string(file) : "targets/" + std::string(name) + ".json";
  if (pkg_manifest_add_board(m, name, path.c_str()) != 0) return kExitFailure;
  if (save(m) != 0) return kExitFailure;
  std::printf("felk: added board '%s' -> %s\n", name, path.c_str());
  return 0;
}

// One dependency request, filled from the command line, whose pointers refer into argv. --path and
// --git share the source field, so which one was given is not kept.
struct dep_request {
  const char* name = nullptr;
  const char* source = nullptr;
  const char* requirement = nullptr;
  const char* index_filter = nullptr;
  bool allow_prerelease = false;
};

// A requirement felk would read as something else than what was written is refused before
// anything is recorded.
int refuse_unreadable_requirement(const char* requirement) {
  // No --version means no requirement, which is accepted. An empty problem text means the
  // requirement is readable; the user's text is printed with control characters escaped.
  if (!requirement) return 0;
  const std::string problem = semver_requirement_problem(requirement);
  if (problem.empty()) return 0;
  report_errorf("invalid version requirement '%s': %s; write e.g. ^1.2, ~1.2.3, >=1.0,<2.0",
                escape_controls(requirement).c_str(), escape_controls(problem).c_str());
  return kExitUsage;
}

// 0 with the request filled, or the usage status after the message.
int read_dep_options(int argc, char** argv, dep_request& req) {
  // The dependency name is argv[1]; options are read from index 2.
  req.name = argv[1];
  if (const int status = cli_refuse_option_as_name("add", req.name); status != 0) return status;
  const cli_table table{
      .options = {{{"--path", "--git"}, true, cli_store(req.source)},
                  {{"--version"}, true, cli_store(req.requirement)},
                  {{"--from-index"}, true, cli_store(req.index_filter)},
                  {{"--pre"}, false, cli_set(req.allow_prerelease)}},
      .other = cli_unexpected,
  };
  if (const int status = cli_read(argc, argv, 2, add_command, table); status != 0) return status;
  return refuse_unreadable_requirement(req.requirement);
}

int load_manifest_for_dep(felk_manifest_t& m) {
  // Same lock and load as the other forms, with a message that names both manifest files.
  return load_locked(m, "felk: no felk.json or pkg.json found\n");
}

// Records the dependency in the project's manifest and says so.
int add_dep_to_manifest(const char* name, const char* source, const char* commit,
                        const char* version) {
  felk_manifest_t m;
  if (load_manifest_for_dep(m) != 0) return kExitFailure;
  if (pkg_manifest_add_dep(m, name, source, nullptr, commit, version) != 0) return kExitFailure;
  if (save(m) != 0) return kExitFailure;
  std::printf("felk: added '%s'\n", name);
  return 0;
}

int add_dep_from_source(const dep_request& req) {
  // The source text is recorded verbatim, with the requirement as the version and no commit; no
  // index is consulted.
  return add_dep_to_manifest(req.name, req.source, nullptr, req.requirement);
}

// The closest index names when no index has that name.
std::string index_hint(const felk_index_state_t& state, std::string_view index) {
  std::vector<std::string> names;
  for (const auto& i : state.indexes) {
    // An index of exactly that name exists, so no hint is added; otherwise did_you_mean suggests
    // from all index names.
    if (i.source.name == index) return {};
    names.push_back(i.source.name.str());
  }
  return did_you_mean(index, names);
}

// The one match, or null after the messages for no match or several.
const felk_lib_t* single_match(const dep_request& req, const felk_index_state_t& state,
                               const std::vector<const felk_lib_t*>& matches) {
  // With no match, the message names the filter index when one was given, plus a hint for a
  // mistyped index name.
  if (matches.empty()) {
    if (req.index_filter) {
      report_errorf("'%s' not found in index '%s'%s", req.name, req.index_filter,
                    index_hint(state, req.index_filter).c_str());
    } else {
      report_errorf("'%s' not found in any configured index", req.name);
    }
    std::fprintf(stderr, "  (use --git/--path to specify the source directly)\n");
    return nullptr;
  }
  // Several indexes carry the name, for example 'uart' in two indexes. Each is listed on standard
  // output and null is returned, so the user must pass --from-index.
  if (matches.size() > 1) {
    std::printf("'%s' found in multiple indexes:\n", req.name);
    for (const felk_lib_t* match : matches) {
      // Index texts come from outside: printed with their control characters escaped.
      std::printf("  %s  (index: %s)  %s\n", escape_controls(match->name).c_str(),
                  escape_controls(match->index_name).c_str(),
                  escape_controls(match->description).c_str());
    }
    report_error("error: ambiguous, use --from-index <name> to choose");
    return nullptr;
  }
  return matches[0];
}

// Picks the version to record; both texts stay empty when the index has no versions.
int choose_version(const dep_request& req, const felk_lib_t& match, std::string& version,
                   std::string& commit) {
  // An index entry without versions is accepted; the caller then records the user's requirement,
  // or null.
  if (match.versions.empty()) {
    std::printf("felk: resolved '%s' from index '%s' (no version info)\n", req.name,
                escape_controls(match.index_name).c_str());
    return 0;
  }
  // A null requirement is passed on as given and is shown as '*' in the error message.
  if (felk_index_resolve_best_version(match, req.requirement, req.allow_prerelease, &version,
                                      &commit) != 0) {
    report_errorf("no version matching '%s' for '%s' in index '%s'",
                  req.requirement ? req.requirement : "*", req.name,
                  escape_controls(match.index_name).c_str());
    return kExitFailure;
  }
  std::printf("felk: resolved '%s' v%s from index '%s'\n", req.name,
              escape_controls(version).c_str(), escape_controls(match.index_name).c_str());
  return 0;
}

int add_resolved(const dep_request& req, felk_index_state_t& state) {
  std::vector<const felk_lib_t*> matches;
  if (felk_index_find_lib(state, req.name, req.index_filter, matches) != 0) return kExitFailure;
  const felk_lib_t* match = single_match(req, state, matches);
  if (!match) return kExitFailure;
  std::string version, commit;
  if (choose_version(req, *match, version, commit) != 0) return kExitFailure;
  // A resolved version such as '1.4.2' is recorded; when the index had none, the requirement text
  // such as '^1.2' is kept instead.
  const char* recorded_version = version.empty() ? req.requirement : version.c_str();
  return add_dep_to_manifest(req.name, match->repository.c_str(), or_null(commit),
                             recorded_version);
}

// Indexes are loaded only here, when no --path or --git was given; a load failure suggests adding
// an index or giving a source.
int add_from_indexes(const dep_request& req) {
  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) {
    report_error("could not load indexes");
    std::fprintf(stderr, "  (use 'felk index add <name> --url <url>' or specify --git/--path)\n");
    return kExitFailure;
  }
  return add_resolved(req, state);
}

int add_dependency(int argc, char** argv) {
  dep_request req;
  if (int usage = read_dep_options(argc, argv, req); usage != 0) return usage;
  // With a source, --from-index and --pre have no effect.
  if (req.source) return add_dep_from_source(req);
  return add_from_indexes(req);
}

}  // namespace

int cmd_add(int argc, char** argv) {
  if (argc < 2) {
    print_usage();
    return kExitUsage;
  }
  const std::string_view form = argv[1];
  // Only 'endpoint' and 'board' choose the other forms; any other first word is a dependency name.
  if (form == "endpoint") return add_endpoint(argc, argv);
  if (form == "board") return add_board(argc, argv);
  return add_dependency(argc, argv);
}
