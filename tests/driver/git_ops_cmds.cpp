// Driver verbs of the git operations. Each verb's status is the operation's result (255 for
// -1); usage errors give 2.
#include <cstdio>

#include "cmake_fetch.hpp"
#include "driver.hpp"
#include "git_ops.hpp"

namespace {

int usage(const char* text) {
  std::fprintf(stderr, "usage: felk_test_driver %s\n", text);
  return 2;
}

driver_verb clone("git-clone", "<url> <dest>", [](const driver_args& a) {
  if (a.size() != 2) return usage("git-clone <url> <dest>");
  return git_ops_clone(a[0], a[1]);
});

driver_verb clone_branch("git-clone-branch", "<url> <branch> <dest>", [](const driver_args& a) {
  if (a.size() != 3) return usage("git-clone-branch <url> <branch> <dest>");
  return git_ops_clone_branch(a[0], a[1], a[2]);
});

driver_verb clone_commit("git-clone-commit", "<url> <dest> <revision>", [](const driver_args& a) {
  if (a.size() != 3) return usage("git-clone-commit <url> <dest> <revision>");
  return git_ops_clone_commit(a[0], a[1], a[2]);
});

driver_verb checkout("git-checkout", "<dir> <revision>", [](const driver_args& a) {
  if (a.size() != 2) return usage("git-checkout <dir> <revision>");
  return git_ops_checkout(a[0], a[1]);
});

// Prints the commit id exactly as returned, with no newline added.
driver_verb rev_parse("git-rev-parse", "<dir>", [](const driver_args& a) {
  if (a.size() != 1) return usage("git-rev-parse <dir>");
  std::string id;
  int r = git_ops_rev_parse(a[0], id);
  if (r == 0) std::fputs(id.c_str(), stdout);
  return r;
});

driver_verb origin_url("git-origin-url", "<dir>", [](const driver_args& a) {
  if (a.size() != 1) return usage("git-origin-url <dir>");
  std::string url;
  int r = git_ops_origin_url(a[0], url);
  if (r == 0) std::fputs(url.c_str(), stdout);
  return r;
});

// Without a third argument the branch is null; "" passes an empty branch.
driver_verb fetch("cmake-fetch", "<url> <dest> [branch]", [](const driver_args& a) {
  if (a.size() < 2 || a.size() > 3) return usage("cmake-fetch <url> <dest> [branch]");
  return cmake_fetch(a[0], a[1], a.size() == 3 ? a[2].c_str() : nullptr);
});

}  // namespace
