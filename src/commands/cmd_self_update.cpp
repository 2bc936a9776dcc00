#include "cmd_self_update.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "compat.hpp"
#include "felk.hpp"
#include "index.hpp"
#include "options.hpp"
#include "report.hpp"
#include "semver.hpp"
#include "text.hpp"
#include "tool_install.hpp"
#include "tool_source.hpp"
#include "tool_steps.hpp"

// Every other word is ignored ("update --felk" passes the word "felk").
const command_decl self_update_command{
    .words = "self-update",
    .usage = {"self-update [--check]"},
    .options = {{.names = {"--check"}, .help = "only tell whether a newer felk is available"}},
    .column = 8,
    .other_words = cli_other_words::ignored,
};

namespace {

// The CI jobs that build felk itself, and where the executable lies in their artifacts.
constexpr felk_ci_job kSelfCiJobs[] = {
    {"linux-x86_64", "linux", "build/felk"},
    {"windows-x86_64", "windows", "build/felk.exe"},
    {"freebsd-amd64", "freebsd", "build/felk"},
};

struct self_update_run {
  bool check = false;
  std::string self;     // the running executable
  std::string current;  // its version
  std::string platform;
  std::string announced;  // the version the index announces; empty when none does
};

// self-update's lines for the steps of the tool-source chain (all on standard output). The CI
// source needs the repository setting.
bool report_step(tool_source_step step, const std::string& where) {
  if (step == tool_source_step::gitlab_ci && where.empty()) {
    std::printf("felk: resolving artifact via GitLab API...\n");
    std::printf("felk: no repository configured for felk (set FELK_REPOSITORY_URL)\n");
    return false;
  }
  return print_tool_step(step, where, "felk: resolving artifact via GitLab API...");
}

// A new felk must run, and report the announced version when there is one.
std::optional<std::string> check_new_felk(const std::string& staged, const std::string& announced,
                                          bool from_server) {
  const felk_version_probe probe = felk_tool_probe_version(staged);
  if (auto refused = probe.refusal()) return refused;
  if (!probe.version.empty()) {
    std::printf("felk: downloaded version: %s\n", escape_controls(probe.version).c_str());
  }
  if (!announced.empty() && !probe.names(announced)) {
    return "reports version '" + probe.version + "', not the announced " + announced;
  }
  if (!from_server) std::printf("felk: installing update...\n");
  return std::nullopt;
}

// Replaces the running executable with the new file through felk_replace_executable: the new
// file must pass the check (by default: its --version runs) before it is renamed over the old
// one, which stays whole until then. On success the new file is gone. Returns 0 or -1 after a
// message.
static int felk_self_replace(const std::string& self, const std::string& replacement,
                             const felk_executable_check& check) {
  std::string path = text<1024>(self).str();
  bk_normalize_path(path);
  const felk_executable_check announced = [&](const std::string& staged) {
    auto refused = check ? check(staged) : felk_tool_runs(staged);
    if (!refused) std::printf("felk: replacing %s\n", path.c_str());
    return refused;
  };
  std::string why;
  switch (felk_replace_executable(replacement, path, announced, why)) {
    case felk_replace_failure::none:
      return 0;
    case felk_replace_failure::check:
      report_errorf("update refused: the new executable %s", escape_controls(why).c_str());
      return -1;
    default:
      report_error("failed to install new binary");
      report_error(escape_controls(why));
      return -1;
  }
}

int replace_self(const self_update_run& run, tool_download& download, bool from_server) {
  const felk_executable_check check = [&](const std::string& staged) {
    return check_new_felk(staged, run.announced, from_server);
  };
  if (felk_self_replace(run.self, download.path(), check) != 0) return kExitFailure;
  std::printf("felk: updated successfully\n");
  std::printf("felk: please restart to use the new version\n");
  return kExitSuccess;
}

// The newest felk of the trusted index: "up to date" ends the run there, a newer version is
// announced with its artifact's URL and digest. Nothing when the index offers no felk.
std::optional<int> consult_index(self_update_run& run, tool_source_request& source) {
  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) return std::nullopt;
  const tool_source_felk_entry felk = tool_source_trusted_felk(state, run.current);
  for (const auto& [index, version] : felk.ignored) {
    report_warningf(
        "ignoring felk v%s offered by index '%s': felk comes only from "
        "index '%s'",
        escape_controls(version).c_str(), escape_controls(index).c_str(),
        escape_controls(felk.trusted_index).c_str());
  }
  const felk_lib_t* lib = felk.entry;
  std::string newest;
  if (!lib || felk_index_resolve_best_version(*lib, nullptr, 1, &newest, nullptr) != 0) {
    return std::nullopt;
  }
  const std::string shown_current = escape_controls(run.current);
  if (semver_text_not_lower(run.current, newest)) {
    std::printf("felk: up to date (v%s)\n", shown_current.c_str());
    return kExitSuccess;
  }
  const felk_artifact_t* artifact = felk_index_find_artifact(*lib, newest, run.platform);
  if (!artifact || artifact->url.empty()) return std::nullopt;
  run.announced = newest;
  source.url = artifact->url.str();
  source.sha256 = artifact->sha256.str();
  const std::string shown_newest = escape_controls(newest);
  if (run.check) {
    std::printf("felk: update available: v%s -> v%s\n", shown_current.c_str(),
                shown_newest.c_str());
    std::printf("felk: use 'felk self-update' to update\n");
    return kExitSuccess;
  }
  std::printf("felk: updating v%s -> v%s\n", shown_current.c_str(), shown_newest.c_str());
  return std::nullopt;
}

int no_ci_job(const self_update_run& run) {
  std::printf("felk: error: no CI job mapping for platform '%s'\n", run.platform.c_str());
  return kExitFailure;
}

// --check without an index announcement: the artifact server is asked, else the CI source is
// named when it is configured.
int check_other_sources(const self_update_run& run, const tool_source_request& source) {
  if (const auto server = tool_source_artifact_server()) {
    bool failed = false;
    const auto latest = tool_source_server_latest_version(*server, "felk", run.platform, failed);
    if (failed) {
      report_error("could not ask norvo for the latest felk");
      return kExitFailure;
    }
    if (latest && !semver_text_not_lower(run.current, *latest)) {
      std::printf("felk: update available via norvo: v%s -> v%s\n",
                  escape_controls(run.current).c_str(), escape_controls(*latest).c_str());
      std::printf("felk: use 'felk self-update' to update\n");
    } else {
      std::printf("felk: up to date (v%s)\n", escape_controls(run.current).c_str());
    }
    return kExitSuccess;
  }
  if (!source.ci_job) return no_ci_job(run);
  if (!source.repository.empty() && !felk_setting_gitlab_base_url().empty()) {
    std::printf("felk: updates available via GitLab CI\n");
    std::printf("felk: use 'felk self-update' to update\n");
    return kExitSuccess;
  }
  report_error(
      "no update source configured (an index 'official' listing felk, an artifact "
      "server in config.json, or FELK_REPOSITORY_URL with FELK_GITLAB_URL)");
  return kExitFailure;
}

int fetch_and_replace(const self_update_run& run, const tool_source_request& source) {
  tool_download download;
  const tool_fetch_result fetched = tool_source_fetch(source, report_step, download);
  switch (fetched.error) {
    case tool_fetch_error::none:
      return replace_self(run, download, fetched.source == tool_source_step::artifact_server);
    case tool_fetch_error::not_delivered:
      if (!source.url.empty()) return kExitFailure;
      if (!source.ci_job) return no_ci_job(run);
      std::printf("felk: error: could not download from GitLab CI\n");
      std::printf("felk: check that GITLAB_TOKEN is set and has 'api' scope\n");
      return kExitFailure;
    default:
      std::fputs(tool_fetch_digest_text(fetched).c_str(), stderr);
      return kExitFailure;
  }
}

}  // namespace

int cmd_self_update(int argc, char** argv) {
  self_update_run run;
  const cli_table table{
      .options = {{.names = {"--check"}, .apply = cli_set(run.check)}},
  };
  if (const int status = cli_read(argc, argv, 1, self_update_command, table); status != 0) {
    return status;
  }

  if (felk_self_path(run.self) != 0) {
    std::printf("felk: error: could not determine current executable path\n");
    return kExitFailure;
  }
  if (felk_tool_detect_version(run.self, run.current) == 0) {
    std::printf("felk: current:  %s\n", escape_controls(run.current).c_str());
  } else {
    run.current = felk_version();
    std::printf("felk: current:  %s (from build)\n", run.current.c_str());
  }
  const felk_platform_t platform = felk_platform_detect();
  if (platform == felk_platform_t::unknown) {
    std::printf("felk: error: unknown platform\n");
    return kExitFailure;
  }
  run.platform = felk_platform_str(platform);
  tool_source_request source = tool_source_request_for(
      "felk", run.platform, nullptr, felk_setting_felk_repository_url(), kSelfCiJobs);

  if (const auto status = consult_index(run, source)) return *status;
  if (run.check) return check_other_sources(run, source);
  return fetch_and_replace(run, source);
}
