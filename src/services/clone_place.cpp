/*
 * Clones a repository into a uniquely named staging directory beside the target and renames it
 * into place only once the clone has finished. The staging path is registered for removal on
 * interrupt before cloning starts. When replacing, the existing target is renamed aside first, the
 * clone is renamed in, and the old copy is deleted only after that succeeds; if the second rename
 * fails, the old copy is renamed back. A separate check asks git, without optional locks, whether
 * an existing directory could be replaced without losing anything.
 */
#include "clone_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "compat.hpp"
#include "git_ops.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

// git's standard output for a question about the directory, or nothing when git fails. The
// question writes nothing there (git status would otherwise refresh the index file).
std::optional<std::string> ask_git(const std::string& dir, bk_argv question) {
  bk_argv argv = {"git", "--no-optional-locks", "-C", dir};
  argv.insert(argv.end(), question.begin(), question.end());
  std::string out, ignored;
  if (bk_run_child(argv, {.out = &out, .err = &ignored}) != 0) return std::nullopt;
  return out;
}

bool is_own_top_level(const std::string& dir) {
  const auto top = ask_git(dir, {"rev-parse", "--show-toplevel"});
  const auto real = real_path(dir);
  // git prints the top level followed by a newline, so it is compared with the resolved path plus
  // "\n"; a subdirectory of some other working copy fails this check.
  return top && real && *top == *real + "\n";
}

bool origin_is_one_of(const std::string& dir, const std::vector<std::string>& urls) {
  std::string origin;
  if (git_ops_origin_url(dir, origin) != 0) return false;
  for (const auto& url : urls) {
    if (origin == url) return true;
  }
  return false;
}

// One name beside the target that nothing else uses: ".<name>.felk-<what>-<pid>-<n>".
std::string beside(const std::string& target, const char* what) {
  // Static, so each call within the process numbers a new name; the pid keeps concurrent processes
  // apart, and the loop skips any name already taken.
  static unsigned counter = 0;
  const std::size_t slash = target.find_last_of('/');
  // For example, "libs/foo" gives "libs/.foo.felk-clone-123-1", and "foo" gives
  // "./.foo.felk-clone-123-1".
  const std::string parent = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (;;) {
    std::string candidate = parent + "/." + name + ".felk-" + what + "-" +
                            std::to_string(getpid()) + "-" + std::to_string(++counter);
    if (!clone_target_taken(candidate)) return candidate;
  }
}

// Swaps the new clone in for what is at the target; what was there is removed only once the
// clone stands in its place.
int put_in_place(const std::string& staging, const std::string& target, bool replace) {
  const std::string shown = escape_controls(target);
  std::string aside;
  {
    interrupts_held held;
    if (replace && clone_target_taken(target)) {
      aside = beside(target, "replaced");
      if (std::rename(target.c_str(), aside.c_str()) != 0) {
        report_errorf("cannot move '%s' aside: %s", shown.c_str(), std::strerror(errno));
        return -1;
      }
    }
    // Without replace, rename succeeds over an existing target only when it is an empty directory,
    // so anything else found there is kept.
    if (std::rename(staging.c_str(), target.c_str()) != 0) {
      report_errorf("cannot put the clone in place at '%s': %s", shown.c_str(),
                    std::strerror(errno));
      // Puts the old copy back at the target.
      if (!aside.empty()) std::rename(aside.c_str(), target.c_str());
      return -1;
    }
  }
  if (aside.empty()) return 0;
  if (bk_is_real_dir(aside)) {
    removed_on_interrupt on_interrupt(aside, removed_on_interrupt::kind::tree);
    bk_rmrf(aside);
  } else {
    unlink(aside.c_str());
  }
  return 0;
}

}  // namespace

bool clone_name_is_plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool clone_target_taken(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool clone_target_is_clean_copy(const std::string& dir, const std::vector<std::string>& urls) {
  if (!bk_is_real_dir(dir) || !is_own_top_level(dir) || !origin_is_one_of(dir, urls)) {
    return false;
  }
  const auto changes =
      ask_git(dir, {"status", "--porcelain", "--ignored", "--untracked-files=all"});
  if (!changes || !changes->empty()) return false;
  // Prints any commit reachable from a ref or reflog but from no remote-tracking branch, so any
  // output means local work.
  const auto local_only =
      ask_git(dir, {"rev-list", "--max-count=1", "--all", "--reflog", "--not", "--remotes"});
  return local_only && local_only->empty();
}

int clone_into_place(const std::string& url, const std::string& target, bool replace) {
  const std::string staging = beside(target, "clone");
  removed_on_interrupt on_interrupt(staging, removed_on_interrupt::kind::tree);
  if (git_ops_clone(url, staging) != 0) {
    bk_rmrf_if_exists(staging);
    return -1;
  }
  const int placed = put_in_place(staging, target, replace);
  // After a successful swap the staging path no longer exists; after a failed one this removes the
  // clone.
  bk_rmrf_if_exists(staging);
  return placed;
}
