/*
 * Installs one tool from the configured indexes for the running platform. cmd_install reads the
 * arguments into an install_request and loads every index. install then finds the tool entry and
 * resolves the version: the exact one given after '@', else the highest. It picks the artifact of
 * the detected platform, fetches it through the tool-source chain with report_step printing
 * progress, and hands the downloaded file to felk_tool_install. --force reaches the installer only
 * through g_felk_force_install, set while the arguments are read.
 */
#include "cmd_install.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "felk.hpp"
#include "index.hpp"
#include "options.hpp"
#include "report.hpp"
#include "text.hpp"
#include "tool_install.hpp"
#include "tool_source.hpp"
#include "tool_steps.hpp"

// "--force" counts only in first place; the words after the tool are ignored.
const command_decl install_command{
    .words = "install",
    .usage = {"install [--force] <tool>[@<version>]"},
    .options = {{.names = {"--force"},
                 .help = "install even where another program of that name is found on PATH"}},
    .column = 8,
    .other_words = cli_other_words::ignored,
};

namespace {

// The tool name and optional version split from '<tool>@<version>', held in fixed-size texts.
struct install_request {
  text<128> name;
  text<64> version;  // empty: the highest version
};

// "--force" counts only in first place: later it is a word like any other. The first word that
// is not that option names the tool; the words after it are not read.
int read_arguments(int argc, char** argv, install_request& request) {
  bool force = false;
  const char* tool = nullptr;
  // Keeps only the first non-option word as the tool; every later word returns 0 and is dropped.
  const cli_action word = [&](const char* w) {
    if (!tool) tool = w;
    return 0;
  };
  const cli_table table{
      .options = {{.names = {"--force"},
                   .apply =
                       [&](const char* w) {
                         // A second '--force', or one after the tool name, is handled as a plain
                         // word. For example, 'install x --force' names tool x and leaves force
                         // false.
                         if (tool || force) return word(w);
                         force = true;
                         return 0;
                       }}},
      .other = word,
  };
  if (const int status = cli_read(argc, argv, 1, install_command, table); status != 0) {
    return status;
  }
  // The flag is published before the missing-tool check, so it is set even when the run ends in a
  // usage message.
  g_felk_force_install = force;
  if (!tool) {
    std::fprintf(stderr, "Usage: felk install [--force] <tool>[@<version>]\n");
    return kExitUsage;
  }
  if (const int status = cli_refuse_option_as_name("install", tool); status != 0) return status;
  const std::string_view argument = tool;
  const std::size_t at_sign = argument.find('@');
  request.name = argument.substr(0, at_sign);
  if (at_sign != std::string_view::npos) request.version = argument.substr(at_sign + 1);
  return 0;
}

// install's lines for the steps of the tool-source chain.
bool report_step(tool_source_step step, const std::string& where) {
  return print_tool_step(step, where, "felk: resolving artifact via GitLab API...");
}

int install(felk_index_state_t& state, const install_request& request) {
  const std::string name = request.name.str();
  // The name comes from the command line, so every message shows it through escape_controls.
  const std::string shown = escape_controls(name);
  std::vector<const felk_lib_t*> matches;
  if (felk_index_find_lib(state, name.c_str(), nullptr, matches) != 0 || matches.empty()) {
    report_errorf("tool '%s' not found in any index%s", shown.c_str(),
                  did_you_mean(name, felk_index_entry_names(state, "tool")).c_str());
    return kExitFailure;
  }
  // A name can match entries of several types across indexes; the first match of type 'tool' is
  // used.
  const felk_lib_t* lib = felk_index_first_of_type(matches, "tool");
  if (!lib) {
    report_errorf("'%s' is not a tool (no tool entries found)", shown.c_str());
    return kExitFailure;
  }
  std::string version;
  if (!request.version.empty()) {
    // A version given after '@' becomes the requirement '=<version>', so only that exact version
    // can resolve.
    const std::string requirement = "=" + request.version.str();
    if (felk_index_resolve_best_version(*lib, requirement.c_str(), 1, &version, nullptr) != 0) {
      report_errorf("version '%s' not found for tool '%s'",
                    escape_controls(request.version).c_str(), shown.c_str());
      return kExitFailure;
    }
  } else if (felk_index_resolve_best_version(*lib, nullptr, 1, &version, nullptr) != 0) {
    report_errorf("no matching version found for tool '%s'", shown.c_str());
    return kExitFailure;
  }
  const std::string shown_version = escape_controls(version);
  std::printf("felk: installing %s v%s\n", shown.c_str(), shown_version.c_str());

  // Platform detection follows version resolution, so an unknown tool or version is reported even
  // on an unknown platform.
  const felk_platform_t platform_code = felk_platform_detect();
  if (platform_code == felk_platform_t::unknown) {
    report_error("unknown platform -- cannot install");
    return kExitFailure;
  }
  const std::string platform = felk_platform_str(platform_code);
  const felk_artifact_t* artifact = felk_index_find_artifact(*lib, version, platform);
  if (!artifact) {
    report_errorf("no artifact for platform '%s' in %s v%s", platform.c_str(), shown.c_str(),
                  shown_version.c_str());
    return kExitFailure;
  }

  // Unlike update, install stops earlier when the platform has no artifact, so the request here
  // always carries one.
  const tool_source_request source =
      tool_source_request_for(name, platform, artifact, lib->repository.str(), felk_tool_ci_jobs);
  tool_download download;
  // On any fetch error its digest text goes to stderr and nothing is installed.
  const tool_fetch_result fetched = tool_source_fetch(source, report_step, download);
  if (fetched.error != tool_fetch_error::none) {
    std::fputs(tool_fetch_digest_text(fetched).c_str(), stderr);
    return kExitFailure;
  }
  // No message is added here when felk_tool_install fails; only the exit status changes.
  if (felk_tool_install(download.path(), name, version) != 0) return kExitFailure;
  std::printf("felk: installed %s v%s\n", shown.c_str(), shown_version.c_str());
  std::printf("felk: installed as %s\n", escape_controls(felk_tool_destination(name)).c_str());
  return kExitSuccess;
}

}  // namespace

int cmd_install(int argc, char** argv) {
  install_request request;
  if (const int status = read_arguments(argc, argv, request); status != 0) return status;
  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) {
    report_error("no indexes configured (use 'felk index add')");
    return kExitFailure;
  }
  return install(state, request);
}
