#include "submodules.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "compat.hpp"
#include "git_cache.hpp"
#include "git_ops.hpp"
#include "offline.hpp"
#include "text.hpp"

namespace {

// A submodule the cache could not give: its place in the package and its commit (empty when the
// package's submodules could not be listed at all).
struct missing_submodule {
  std::string path;
  std::string commit;
};

// A submodule's name or path comes from the package: it may only lead downwards.
bool leads_downwards(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (std::string_view part : bk_split_nonempty(relative, '/')) {
    if (part == "." || part == ".." || part.find('\\') != std::string_view::npos) return false;
    for (const char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
  }
  return relative.find("//") == std::string_view::npos && relative.back() != '/';
}

// True when every directory from `root` down to root/relative is a real directory, none a
// symbolic link: the checkout left the submodule's place as an empty directory.
bool real_dirs_down(const std::string& root, std::string_view relative) {
  std::string path = root;
  for (std::string_view part : bk_split_nonempty(relative, '/')) {
    path += '/';
    path += part;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Makes the submodules of the working tree `worktree` (git dir `git_dir`) from the cache, and
// theirs below them; collects what the cache does not hold. `shown` is the working tree's place
// in the package.
void make_from_cache(const std::string& worktree, const std::string& git_dir,
                     const std::string& shown, std::vector<missing_submodule>& missing) {
  if (!bk_exists(worktree + "/.gitmodules")) return;
  std::vector<git_submodule> submodules;
  if (git_ops_init_submodules(worktree, submodules) != 0) {
    missing.push_back({shown, {}});
    return;
  }
  for (const git_submodule& sub : submodules) {
    const std::string place = shown.empty() ? sub.path : shown + "/" + sub.path;
    if (!leads_downwards(sub.name) || !leads_downwards(sub.path) ||
        !real_dirs_down(worktree, sub.path)) {
      missing.push_back({place, sub.commit});
      continue;
    }
    const std::string sub_git_dir = git_dir + "/modules/" + sub.name;
    const std::string sub_worktree = worktree + "/" + sub.path;
    if (git_cache_make_submodule(sub.url, sub.commit, sub_git_dir, sub_worktree) != 0) {
      missing.push_back({place, sub.commit});
      continue;
    }
    make_from_cache(sub_worktree, sub_git_dir, place, missing);
  }
}

// Keeps every submodule below the git dir in the cache, nested ones included.
void deposit_all(const std::string& git_dir) {
  std::vector<git_submodule> submodules;
  if (git_ops_registered_submodules(git_dir, submodules) != 0) return;
  for (const git_submodule& sub : submodules) {
    const std::string sub_git_dir = git_dir + "/modules/" + sub.name;
    if (!leads_downwards(sub.name) || !bk_is_real_dir(sub_git_dir)) continue;
    git_cache_deposit_submodule(sub.url, sub_git_dir);
    deposit_all(sub_git_dir);
  }
}

void report_missing(const std::string& package, const missing_submodule& sub) {
  if (sub.commit.empty()) {
    std::fprintf(stderr,
                 "felk: the submodules of '%s' could not be made from the cache; fetch it once "
                 "with the network\n",
                 escape_controls(package).c_str());
    return;
  }
  std::fprintf(stderr,
               "felk: the submodule '%s' of '%s' at %s is not in the cache; fetch it once with "
               "the network\n",
               escape_controls(sub.path).c_str(), escape_controls(package).c_str(),
               sub.commit.c_str());
}

}  // namespace

int submodules_fetch(const std::string& dir, const std::string& package) {
  if (!bk_exists(dir + "/.gitmodules")) return 0;
  std::vector<missing_submodule> missing;
  make_from_cache(dir, dir + "/.git", {}, missing);
  if (missing.empty()) return 0;
  if (felk_offline()) {
    for (const missing_submodule& sub : missing) report_missing(package, sub);
    return -1;
  }
  // git fetches only what is not there yet: a submodule made from the cache at its commit is
  // left as it is, and its own submodules are fetched below it.
  if (git_ops_update_submodules(dir, package) != 0) return -1;
  deposit_all(dir + "/.git");
  return 0;
}
