/*
 * Writes build/app.json for the project. cmd_configure loads the project manifest, checks the
 * optional endpoint against it, takes the project lock, creates the build directory and passes the
 * endpoint (or null for the default) to gen_app_json.
 */
#include "cmd_configure.hpp"

#include <cstdio>

#include "felk.hpp"
#include "gen_app_json.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_lock.hpp"
#include "report.hpp"

// The endpoint is taken as it stands, also when it begins with "-".
const command_decl configure_command{
    .words = "configure",
    .usage = {"configure [<endpoint>]"},
    .epilogue = "  writes build/app.json for the endpoint (default: the first one)\n",
};

int cmd_configure(int argc, char** argv) {
  // At most one word is accepted, and argv[1] is used as the endpoint with no option check.
  if (argc > 2) return cli_unexpected(argv[2]);
  felk_manifest_t manifest;
  if (pkg_manifest_load_project(manifest) != 0) return kExitFailure;
  const char* endpoint = argc >= 2 ? argv[1] : nullptr;
  if (endpoint && !pkg_manifest_find_endpoint(manifest, endpoint)) {
    report_errorf("endpoint '%s' not found in manifest", endpoint);
    return kExitFailure;
  }
  // The lock is taken only after the manifest and endpoint have been checked, so bad input returns
  // without locking.
  if (project_lock_take() != 0) return kExitFailure;
  if (felk_mkdir_p("build") != 0) {
    report_errorf("cannot write '%s'", "build");
    report_error("failed to generate build/app.json");
    return kExitFailure;
  }
  if (gen_app_json("build/app.json", manifest, "build", endpoint) != 0) {
    report_error("failed to generate build/app.json");
    return kExitFailure;
  }
  if (endpoint) {
    std::printf("felk: generated build/app.json (endpoint: %s)\n", endpoint);
  } else {
    std::printf("felk: generated build/app.json\n");
  }
  return 0;
}
