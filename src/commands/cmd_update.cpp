/*
 * Updates either project dependencies or installed tools. cmd_update first asks dependencies_named
 * whether every word names a dependency of ./felk.json, or is a lone --deps; if so, it takes the
 * lock and runs dep_update. Otherwise the words are read as flags and a tool name. --norvo
 * replaces the artifact server's executable, and --felk or the tool 'felk' reruns self-update.
 * --all or a tool name go through update_tool, which compares the installed version with the
 * newest indexed one, fetches the platform's artifact and installs it. update_all counts every
 * outcome and fails when any tool failed.
 */
#include "cmd_update.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd_self_update.hpp"
#include "compat.hpp"
#include "dep_update.hpp"
#include "felk.hpp"
#include "index.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_lock.hpp"
#include "project_paths.hpp"
#include "report.hpp"
#include "semver.hpp"
#include "text.hpp"
#include "tool_install.hpp"
#include "tool_source.hpp"
#include "tool_steps.hpp"

// A word that is no option names the tool (the last one counts).
const command_decl update_command{
    .words = "update",
    .usage = {"update <tool> | --all | --norvo | --felk | --brask",
              "update <dependency>... | --deps"},
    .rows = {{"<dependency>",
              "a dependency of ./felk.json: moved to the newest version it admits"}},
    .options = {{.names = {"--deps"}, .help = "every dependency of ./felk.json"},
                {.names = {"--all"}, .help = "every installed tool"},
                {.names = {"--norvo"}, .help = "the artifact server's executable"},
                {.names = {"--felk"}, .help = "felk itself (as 'felk self-update')"},
                {.names = {"--brask"}, .help = "the build tool brask (not available yet)"}},
    .column = 8,
};

namespace {

// When several flags are set, cmd_update checks --deps, --norvo, --brask, --felk, then --all, then
// a tool name, and runs only the first.
struct update_options {
  bool deps = false;
  bool all = false;
  bool norvo = false;
  bool brask = false;
  bool felk = false;
  const char* tool = nullptr;  // the last name given
};

// Prints only the tool forms of the command.
int usage() {
  std::fprintf(stderr, "Usage: felk update <tool>  or  felk update --all\n");
  std::fprintf(stderr, "       felk update --norvo\n");
  return kExitUsage;
}

// update's lines for the steps of the tool-source chain.
bool report_tool_step(tool_source_step step, const std::string& where) {
  return print_tool_step(step, where, "felk: downloading from GitLab CI...");
}

// The order of the enumerators matters: update_all uses their values 0 to 2 as indexes into its
// counts array.
enum class tool_outcome { updated, up_to_date, failed };

tool_outcome update_tool(felk_index_state_t& state, const char* name, const char* installed) {
  const std::string shown = escape_controls(name);
  std::vector<const felk_lib_t*> matches;
  // A failed lookup and an empty match list are reported alike, with suggestions drawn from the
  // indexes' tool names.
  if (felk_index_find_lib(state, name, nullptr, matches) != 0 || matches.empty()) {
    report_errorf("'%s' not found in any index%s", shown.c_str(),
                  did_you_mean(name, felk_index_entry_names(state, "tool")).c_str());
    return tool_outcome::failed;
  }
  const felk_lib_t* lib = felk_index_first_of_type(matches, "tool");
  if (!lib) {
    report_errorf("'%s' is not a tool in the index", shown.c_str());
    return tool_outcome::failed;
  }
  std::string newest;
  if (felk_index_resolve_best_version(*lib, nullptr, 1, &newest, nullptr) != 0) {
    report_errorf("no matching version found for '%s'", shown.c_str());
    return tool_outcome::failed;
  }
  const std::string shown_newest = escape_controls(newest);
  // A null installed version prints as '(unknown)' and never counts as up to date.
  const std::string installed_text = installed ? installed : "(unknown)";
  const std::string shown_installed = escape_controls(installed_text);
  // An empty or null installed version always updates. Installed '1.4.0' against newest '1.3.9' is
  // up to date, since not lower is enough.
  if (installed && *installed && semver_text_not_lower(installed, newest)) {
    std::printf("felk: %s is up-to-date (v%s)\n", shown.c_str(), shown_installed.c_str());
    return tool_outcome::up_to_date;
  }
  std::printf("felk: updating %s v%s -> v%s\n", shown.c_str(), shown_installed.c_str(),
              shown_newest.c_str());
  const felk_platform_t platform_code = felk_platform_detect();
  if (platform_code == felk_platform_t::unknown) {
    report_error("unknown platform");
    return tool_outcome::failed;
  }
  const std::string platform = felk_platform_str(platform_code);
  // A null artifact is passed on here when the platform has none, unlike install, which stops
  // first.
  const tool_source_request source =
      tool_source_request_for(name, platform, felk_index_find_artifact(*lib, newest, platform),
                              lib->repository.str(), felk_tool_ci_jobs);
  tool_download download;
  const tool_fetch_result fetched = tool_source_fetch(source, report_tool_step, download);
  // not_delivered gets one extra line before the digest text that every fetch error prints.
  if (fetched.error == tool_fetch_error::not_delivered) {
    report_errorf("could not download %s v%s", shown.c_str(), shown_newest.c_str());
  }
  if (fetched.error != tool_fetch_error::none) {
    std::fputs(tool_fetch_digest_text(fetched).c_str(), stderr);
    return tool_outcome::failed;
  }
  if (felk_tool_install(download.path(), name, newest) != 0) return tool_outcome::failed;
  std::printf("felk: updated %s to v%s\n", shown.c_str(), shown_newest.c_str());
  return tool_outcome::updated;
}

}  // namespace

// Brings one tool to the newest version of the indexes, unless the installed version (null when
// not known) is not lower. Returns 0 when it was updated or already up to date, else -1.
static int update_single_tool(felk_index_state_t& state, const char* name, const char* installed) {
  // Both updated and up_to_date map to 0.
  return update_tool(state, name, installed) == tool_outcome::failed ? -1 : 0;
}

namespace {

int update_all(felk_index_state_t& state) {
  std::vector<felk_tool_entry_t> tools;
  if (felk_tool_load_state(tools) != 0) return kExitFailure;
  if (tools.empty()) {
    std::printf("felk: no tools installed\n");
    return kExitSuccess;
  }
  // One counter per tool_outcome, indexed by the enumerator's value.
  int counts[3] = {0, 0, 0};
  for (const auto& tool : tools) {
    std::printf("\n");
    // Every recorded tool is tried even after a failure, with its recorded version deciding
    // whether it is up to date.
    ++counts[static_cast<int>(update_tool(state, tool.name.c_str(), tool.version.c_str()))];
  }
  const int failed = counts[static_cast<int>(tool_outcome::failed)];
  std::printf("\nfelk: %d updated, %d up to date, %d failed\n",
              counts[static_cast<int>(tool_outcome::updated)],
              counts[static_cast<int>(tool_outcome::up_to_date)], failed);
  // The run fails when at least one tool failed, however many others were updated.
  return failed ? kExitFailure : kExitSuccess;
}

// update --norvo's lines for the steps of the tool-source chain. The CI source needs the
// repository setting.
bool report_norvo_step(tool_source_step step, const std::string& where) {
  // Returning false stops the CI step when no norvo repository is set. Steps other than the two
  // named ones print nothing and go on.
  switch (step) {
    case tool_source_step::artifact_server:
      std::printf("felk: downloading norvo from norvo (%s)...\n", escape_controls(where).c_str());
      return true;
    case tool_source_step::gitlab_ci:
      std::printf("felk: resolving norvo artifact via GitLab API...\n");
      if (!where.empty()) return true;
      report_error("no repository configured for norvo (set FELK_NORVO_REPOSITORY_URL)");
      return false;
    default:
      return true;
  }
}

// The artifact server's executable is not an index tool: it is not recorded, and no digest
// describes it, but it replaces the old one only once it runs.
int update_norvo() {
  std::printf("felk: updating norvo...\n");
  const felk_platform_t platform = felk_platform_detect();
  if (platform == felk_platform_t::unknown) {
    report_error("unknown platform");
    return kExitFailure;
  }
  const tool_source_request source =
      tool_source_request_for("norvo", felk_platform_str(platform), nullptr,
                              felk_setting_norvo_repository_url(), felk_norvo_ci_jobs);
  tool_download download;
  // Unlike update_tool, no digest text is printed on a fetch error.
  if (tool_source_fetch(source, report_norvo_step, download).error != tool_fetch_error::none) {
    return kExitFailure;
  }
  const std::string destination = felk_tool_destination("norvo");
  // The bin directory is made before the replace so the destination's directory exists; its status
  // is not checked.
  felk_mkdir_p(felk_tool_bin_dir());
  std::string why;
  // felk_tool_runs is the check the new file must pass before it is renamed over the old one.
  switch (felk_replace_executable(download.path(), destination, felk_tool_runs, why)) {
    case felk_replace_failure::none:
      break;
    case felk_replace_failure::check:
      report_errorf("norvo not installed: the new executable %s", escape_controls(why).c_str());
      return kExitFailure;
    default:
      report_errorf("could not install norvo to '%s'", destination.c_str());
      return kExitFailure;
  }
  std::printf("felk: norvo installed to %s\n", destination.c_str());
  std::printf("felk: verifying norvo...\n");
  std::string version;
  // Version detection runs on the installed file, and its failure does not fail the update.
  if (felk_tool_detect_version(destination, version) == 0) {
    std::printf("felk: norvo version %s\n", escape_controls(version).c_str());
  } else {
    std::printf("felk: norvo installed (version detection unavailable)\n");
  }
  return kExitSuccess;
}

int update_felk() {
  // Writable arrays because cmd_self_update takes char**. The word 'felk' in argv[1] is one
  // self-update ignores.
  char command[] = "self-update";
  char felk[] = "felk";
  char* argv[] = {command, felk, nullptr};
  return cmd_self_update(2, argv);
}

}  // namespace

namespace {

// The dependencies an update names: every one of the project's with --deps, else the words
// given when each is a dependency of ./felk.json; none when the update is about tools.
std::optional<std::vector<std::string>> dependencies_named(int argc, char** argv) {
  felk_manifest_t m;
  // There is no dependency route without arguments, without a regular ./felk.json, or when it does
  // not load; the words are then read as tool options.
  if (argc < 2 || !bk_is_regular_file(project_paths::manifest) ||
      pkg_manifest_load(project_paths::manifest, m, false) != 0) {
    return std::nullopt;
  }
  // --deps takes this route only as the sole word; '--deps x' falls through to option reading.
  if (argc == 2 && std::string_view(argv[1]) == "--deps") return dep_update_every_name(m);
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    // One word that is not a dependency sends the whole command to the tool route, where
    // cli_operand keeps the last non-option word as the tool.
    if (!dep_update_is_dependency(m, argv[i])) return std::nullopt;
    names.emplace_back(argv[i]);
  }
  return names;
}

int update_dependencies(const std::vector<std::string>& names) {
  // The lock is taken before the manifest is read again, so dep_update edits the copy read under
  // the lock.
  if (project_lock_take() != 0) return kExitFailure;
  felk_manifest_t m;
  if (pkg_manifest_load_project(m) != 0) return kExitFailure;
  return dep_update(m, names) == 0 ? kExitSuccess : kExitFailure;
}

// --deps with another flag or a tool is a usage error. Alone, a failed project load reports the
// missing project, and a load that succeeds still ends in usage.
int dependencies_outside_a_project(const update_options& o) {
  if (o.tool || o.all || o.norvo || o.felk || o.brask) return usage();
  felk_manifest_t m;
  return pkg_manifest_load_project(m) != 0 ? kExitFailure : usage();
}

}  // namespace

int cmd_update(int argc, char** argv) {
  // Dependency words win over tool names: 'update x' updates dependency x whenever ./felk.json has
  // one, even if a tool x is installed.
  if (const auto names = dependencies_named(argc, argv)) return update_dependencies(*names);
  if (argc < 2) return usage();
  update_options o;
  const cli_table table{
      .options =
          {
              {.names = {"--deps"}, .apply = cli_set(o.deps)},
              {.names = {"--all"}, .apply = cli_set(o.all)},
              {.names = {"--norvo"}, .apply = cli_set(o.norvo)},
              {.names = {"--felk"}, .apply = cli_set(o.felk)},
              {.names = {"--brask"}, .apply = cli_set(o.brask)},
          },
      .other = cli_operand(o.tool),
  };
  if (const int status = cli_read(argc, argv, 1, update_command, table); status != 0) {
    return status;
  }

  // Here --deps found no project it could read (or came with other words).
  if (o.deps) return dependencies_outside_a_project(o);
  if (o.norvo) return update_norvo();
  if (o.brask) {
    report_error("--brask not yet implemented");
    return kExitFailure;
  }
  // A tool named 'felk' also runs self-update, unless --all is given.
  if (o.felk || (!o.all && o.tool && std::string_view(o.tool) == "felk")) return update_felk();
  if (!o.tool && !o.all) return usage();

  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) {
    report_error("no indexes configured");
    return kExitFailure;
  }
  if (o.all) return update_all(state);
  // The installed version is passed as null, so a named tool is always fetched and reinstalled,
  // even when it is already the newest.
  return update_single_tool(state, o.tool, nullptr) == 0 ? kExitSuccess : kExitFailure;
}
