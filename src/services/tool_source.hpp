// Where a prebuilt executable comes from, for install, update and self-update alike: one chain
// of sources in one order, one digest rule, and the download kept safe until it is placed.
//
// The chain, first source that applies:
//   1. the index entry's URL for this platform, when the entry gives one (with the artifact
//      server's token only when the URL is on that server); then it is the only source;
//   2. otherwise the artifact server's latest build of the name for the platform, when a server
//      is configured;
//   3. otherwise (or when the server does not deliver) the newest successful CI build of the
//      repository's "develop" branch, in the platform's job.
// The digest rule: a digest the index gives is checked against the file from the index URL or
// the artifact server; a mismatch fails (no other source is tried). A CI build is the branch's
// latest, which no published digest describes: it is taken unchecked. Whatever the source, the
// candidate then has to run (see felk_replace_executable) before it replaces anything.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ci_artifact.hpp"
#include "felk.hpp"
#include "index.hpp"
#include "interrupt.hpp"

// What the chain is about to do; the caller prints its own line for it.
enum class tool_source_step {
  index_url,        // about to download the index URL (`where`: the URL)
  artifact_server,  // about to ask the artifact server (`where`: the URL)
  gitlab_ci,        // about to ask GitLab CI (`where`: the repository, maybe empty)
  verifying,        // about to check the digest
  verified,         // the digest matched
};

// Called before each step; returning false from a source step skips that source (the caller
// has said why).
using tool_source_report = std::function<bool(tool_source_step, const std::string& where)>;

struct tool_source_request {
  std::string name;  // the artifact's name on the artifact server
  std::string platform;
  std::string url;                      // the index entry's URL for the platform, or empty
  std::string sha256;                   // the index entry's digest for the platform, or empty
  std::string repository;               // whose CI builds it; empty: no CI source
  const felk_ci_job* ci_job = nullptr;  // the platform's CI job; null: no CI source
  std::string ci_path;                  // the executable's path in the job's artifacts
};

// The CI jobs that build the indexes' tools for each platform, and where the executable lies in
// their artifacts ("%s": the tool's name). install and update use the same table.
inline constexpr felk_ci_job felk_tool_ci_jobs[] = {
    {"freebsd-amd64", "freebsd", "build/%s"}, {"windows-x86_64", "windows", "build/%s.exe"},
    {"linux-x86_64", "linux", "build/%s"},    {"linux-aarch64", "linux-aarch64", "build/%s"},
    {"macos-x86_64", "macos", "build/%s"},    {"macos-arm64", "macos-arm64", "build/%s"},
};

// The CI jobs that build the artifact server's executable, and where it lies in their artifacts.
inline constexpr felk_ci_job felk_norvo_ci_jobs[] = {
    {"linux-x86_64", "linux", "build/norvo"},         {"linux-aarch64", "linux-arm", "build/norvo"},
    {"windows-x86_64", "windows", "build/norvo.exe"}, {"freebsd-amd64", "freebsd", "build/norvo"},
    {"macos-x86_64", "macos", "build/norvo"},         {"macos-arm64", "macos-arm", "build/norvo"},
};

// Builds the request from an index entry's artifact (which may be null) and the CI table of the
// program; the CI path's "%s" is the name.
tool_source_request tool_source_request_for(const std::string& name, const std::string& platform,
                                            const felk_artifact_t* artifact,
                                            const std::string& repository,
                                            std::span<const felk_ci_job> ci_table);

// A downloaded candidate in the temporary directory, removed when the object goes and when
// SIGINT or SIGTERM ends the run.
class tool_download {
 public:
  int create();
  const std::string& path() const { return file_.path(); }

 private:
  felk_temp_file file_;
  std::optional<removed_on_interrupt> guard_;
};

enum class tool_fetch_error {
  none,
  no_temporary_file,
  not_delivered,  // every source that applies was tried and failed, or none applies
  digest_not_computed,
  digest_mismatch,
};

struct tool_fetch_result {
  tool_fetch_error error = tool_fetch_error::none;
  tool_source_step source = tool_source_step::index_url;  // which source delivered
  std::string expected_digest;
  std::string actual_digest;
};

// Runs the chain into `download`. The download functions print their own failures.
tool_fetch_result tool_source_fetch(const tool_source_request& request,
                                    const tool_source_report& report, tool_download& download);

// The lines that explain a digest failure, for standard error; empty for other results.
std::string tool_fetch_digest_text(const tool_fetch_result& result);

// The artifact server this user works with, when one is configured (URL and token).
struct tool_artifact_server {
  std::string url;
  std::string token;
};
std::optional<tool_artifact_server> tool_source_artifact_server();

// Asks the artifact server for the newest version of the name it holds for the platform.
// Nothing when the question fails (after a message) or the server holds none.
std::optional<std::string> tool_source_server_latest_version(const tool_artifact_server& server,
                                                             const std::string& name,
                                                             const std::string& platform,
                                                             bool& failed);

// The entry of the tool "felk" that may supply felk itself: the one of the index named in
// config.json as "felk_index", else of the default source "official". `ignored` lists each other
// index that offers a felk newer than `current`, with that version.
struct tool_source_felk_entry {
  const felk_lib_t* entry = nullptr;
  std::string trusted_index;
  std::vector<std::pair<std::string, std::string>> ignored;  // index name, version
};
tool_source_felk_entry tool_source_trusted_felk(const felk_index_state_t& state,
                                                const std::string& current);
