/*
 * Implements the verify command: loads the project manifest, requires the lock file to exist,
 * loads the lock and hands both to verify_packages. It then either reports how many packages
 * differ and fails, or reports how many were verified and succeeds.
 */
#include "cmd_verify.hpp"

#include <cstdio>

#include "compat.hpp"
#include "felk.hpp"
#include "lock.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_paths.hpp"
#include "verify.hpp"

const command_decl verify_command{
    .words = "verify",
    .usage = {"verify"},
    .epilogue =
        "  checks felk_deps/ against felk.lock.json: every package present, a git package at\n"
        "  its recorded commit with no changes, an unpacked archive with its recorded files\n",
};

int cmd_verify(int argc, char** argv) {
  // argv[0] is the command word, so any second element is an unexpected argument.
  if (argc > 1) return cli_unexpected(argv[1]);
  felk_manifest_t manifest;
  if (pkg_manifest_load_project(manifest) != 0) return kExitFailure;
  // A lock that cannot be read must not verify as one without packages.
  if (!bk_exists(project_paths::lock)) {
    std::fprintf(stderr, "felk: no %s here; run 'felk fetch' first\n", project_paths::lock);
    return kExitFailure;
  }
  felk_lock_t lock;
  if (lock_load_for_update(project_paths::lock, lock) != 0) return kExitFailure;
  const verify_result result = verify_packages(lock, manifest);
  // Any difference fails the run; for example, 2 differing of 5 prints "2 of 5 packages differ
  // from the lock".
  if (result.differing > 0) {
    std::fprintf(stderr, "felk: %zu of %zu %s from the lock\n", result.differing, result.packages,
                 result.packages == 1 ? "package differs" : "packages differ");
    return kExitFailure;
  }
  std::printf("felk: %zu %s verified\n", result.packages,
              result.packages == 1 ? "package" : "packages");
  return 0;
}
