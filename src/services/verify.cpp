/*
 * Checks each locked package where it lies. verify_packages first asks proven_clean which git
 * packages sit at their recorded commit and are shown clean by their own index, using one
 * trees_of_commits call for all of them. Every other package goes to a job pool of eight. There,
 * verify_package finds the directory, then either compares a tree digest (method "tarball") or
 * checks the .git working copy's HEAD and git status. Results are collected in lock order and
 * counted into verify_result.
 */
#include "verify.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <string_view>

#include "clean_check.hpp"
#include "compat.hpp"
#include "git_ops.hpp"
#include "job_pool.hpp"
#include "text.hpp"
#include "tree_digest.hpp"

namespace {

// The place of the package: where felk.json puts it, else where a fetch puts what the tree
// pulls in.
std::string package_dir(const felk_lock_entry_t& entry, const felk_manifest_t& project) {
  // The first dependency in the manifest with the same name decides the directory; with none, the
  // package is looked for under felk_deps.
  for (const auto& dep : project.deps) {
    if (dep.name == entry.name) return pkg_manifest_dep_dir(dep);
  }
  return "felk_deps/" + entry.name.str();
}

// The changes git reports, as "path (what)" items, at most a few of them.
std::string changes_in(const std::string& dir, bool& readable) {
  std::string listing, ignored;
  // git's error text is captured and dropped; only the exit status decides whether the listing can
  // be used.
  readable = bk_run_child({"git", "-C", dir, "status", "--porcelain", "--untracked-files=normal"},
                          {.out = &listing, .err = &ignored}) == 0;
  const std::vector<std::string_view> lines = bk_split_nonempty(listing, '\n');
  constexpr std::size_t kShown = 5;
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) {
    const std::string_view line = lines[i];
    // Porcelain lines are "XY path": two status letters, a space, then the path from index 3, so a
    // line shorter than four characters holds no path and is skipped.
    if (line.size() < 4) continue;
    const std::string_view code = line.substr(0, 2);
    const char* what = code == "??"                               ? "untracked"
                       : code.find('A') != std::string_view::npos ? "added"
                       : code.find('D') != std::string_view::npos ? "removed"
                       : code.find('R') != std::string_view::npos ? "renamed"
                                                                  : "modified";
    if (!text.empty()) text += ", ";
    text += escape_controls(line.substr(3)) + " (" + what + ")";
  }
  // Skipped short lines still count here: with 8 lines, 5 are considered and ", and 3 more" is
  // appended.
  if (lines.size() > kShown) text += ", and " + std::to_string(lines.size() - kShown) + " more";
  return text;
}

bool verify_git_package(const felk_lock_entry_t& entry, const std::string& dir,
                        const std::string& name, const std::string& shown) {
  if (!bk_exists(dir + "/.git")) {
    std::fprintf(stderr, "felk: '%s': %s is not a git working copy\n", name.c_str(), shown.c_str());
    return false;
  }
  const std::string recorded = entry.git_commit();
  std::string head;
  if (git_ops_rev_parse(dir, head) != 0) {
    std::fprintf(stderr, "felk: '%s': no commit is checked out in %s\n", name.c_str(),
                 shown.c_str());
    return false;
  }
  // A lock entry with no commit fails here even when a commit is checked out.
  if (recorded.empty() || head != recorded) {
    std::fprintf(stderr, "felk: '%s': %s is at %s, the lock records %s\n", name.c_str(),
                 shown.c_str(), head.c_str(),
                 recorded.empty() ? "no commit" : escape_controls(recorded).c_str());
    return false;
  }
  bool readable = false;
  const std::string changes = changes_in(dir, readable);
  if (!readable) {
    std::fprintf(stderr, "felk: '%s': git cannot tell whether %s has changes\n", name.c_str(),
                 shown.c_str());
    return false;
  }
  if (!changes.empty()) {
    std::fprintf(stderr, "felk: '%s': %s has changes: %s\n", name.c_str(), shown.c_str(),
                 changes.c_str());
    return false;
  }
  return true;
}

bool verify_unpacked_package(const felk_lock_entry_t& entry, const std::string& dir,
                             const std::string& name, const std::string& shown) {
  // An unpacked package with no recorded tree cannot be compared, so it fails rather than passing.
  if (entry.tree.empty()) {
    std::fprintf(stderr,
                 "felk: '%s': the lock records no tree for %s; fetch it again to record one\n",
                 name.c_str(), shown.c_str());
    return false;
  }
  std::string digest;
  std::size_t files = 0;
  if (tree_digest(dir, digest, files) != 0) {
    std::fprintf(stderr, "felk: '%s': the files in %s cannot be read\n", name.c_str(),
                 shown.c_str());
    return false;
  }
  if (digest != entry.tree) {
    std::fprintf(stderr, "felk: '%s': the files in %s differ from the lock's tree\n", name.c_str(),
                 shown.c_str());
    return false;
  }
  return true;
}

bool verify_package(const felk_lock_entry_t& entry, const felk_manifest_t& project) {
  const std::string dir = package_dir(entry, project);
  const std::string name = escape_controls(entry.name), shown = escape_controls(dir);
  if (!bk_is_real_dir(dir)) {
    std::fprintf(stderr, "felk: '%s': %s is missing\n", name.c_str(), shown.c_str());
    return false;
  }
  if (entry.method == "tarball") return verify_unpacked_package(entry, dir, name, shown);
  return verify_git_package(entry, dir, name, shown);
}

// The git packages at their recorded commit that their own index proves clean, by lock
// position: they need no git child. One git child reads the tree of every recorded commit.
std::vector<bool> proven_clean(const felk_lock_t& lock, const felk_manifest_t& project) {
  std::vector<bool> clean(lock.items.size(), false);
  std::vector<std::size_t> candidates;
  std::vector<std::string> git_dirs, commits;
  for (std::size_t i = 0; i < lock.items.size(); ++i) {
    const felk_lock_entry_t& entry = lock.items[i];
    const std::string dir = package_dir(entry, project);
    std::string head;
    const std::string recorded = entry.git_commit();
    // Only a 40-character commit that HEAD already equals can be proven clean; anything else stays
    // false and gets the full check in verify_packages, so false here never means a difference.
    if (entry.method == "tarball" || recorded.size() != 40 || !bk_is_real_dir(dir + "/.git") ||
        git_ops_rev_parse(dir, head) != 0 || head != recorded) {
      continue;
    }
    const std::optional<std::string> absolute = real_path(dir);
    if (!absolute) continue;
    candidates.push_back(i);
    git_dirs.push_back(*absolute + "/.git");
    commits.push_back(recorded);
  }
  const std::map<std::string, std::string> trees = trees_of_commits(git_dirs, commits);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const auto tree = trees.find(commits[k]);
    // Dropping the last five characters removes "/.git", giving back the absolute package
    // directory.
    const std::string dir = git_dirs[k].substr(0, git_dirs[k].size() - 5);
    // A commit missing from the returned map leaves the package to the full check.
    clean[candidates[k]] = tree != trees.end() && index_proves_clean(dir, tree->second);
  }
  return clean;
}

}  // namespace

verify_result verify_packages(const felk_lock_t& lock, const felk_manifest_t& project) {
  const std::vector<bool> clean = proven_clean(lock, project);
  // Asking git about each remaining working copy is what takes the time: those packages are
  // checked side by side, and their lines still come in the lock's order.
  constexpr std::size_t kSideBySide = 8;
  job_pool pool(kSideBySide);
  std::vector<std::optional<job_pool::job_id>> checks;
  for (std::size_t i = 0; i < lock.items.size(); ++i) {
    const felk_lock_entry_t& entry = lock.items[i];
    // A proven-clean package gets an empty id, so it still counts among packages but can never
    // count as differing.
    if (clean[i]) {
      checks.emplace_back();
      continue;
    }
    checks.push_back(pool.add({i}, [&entry, &project] {
      // stdout is flushed before the check and stderr after it, so what the check printed has left
      // the buffers when the job ends.
      std::fflush(stdout);
      const int status = verify_package(entry, project) ? 0 : 1;
      std::fflush(stderr);
      return status;
    }));
  }
  verify_result result;
  for (const auto& id : checks) {
    ++result.packages;
    // finish is called in lock order for each job, and a nonzero status counts one differing
    // package.
    if (id && pool.finish(*id) != 0) ++result.differing;
  }
  return result;
}
