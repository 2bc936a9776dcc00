/*
 * Guards the places where fetched dependencies land and moves packages in through staging
 * directories. Path checks (dep_dir_inspect, dep_dir_resolves_inside, the name and target rules)
 * decide whether a place may be written. dep_staging makes a uniquely named sibling directory,
 * registers it for removal on interrupt, and renames it into the target with place, or swaps it
 * with the package already there with replace. The staging name carries the process id, which
 * dep_dir_sweep_leftovers reads back to delete the directories of ended runs.
 */
#include "dep_dir.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

#include "compat.hpp"
#include "felk.hpp"
#include "text.hpp"

namespace {

// Staging directories are named ".<name>.felk-staging-<pid>-<n>": the process id tells a
// leftover of an ended run from the directory of a run still going (in another project that
// shares the parent directory).
const char* const kStagingMark = ".felk-staging-";

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process that made a staging directory of this name, or 0 when the name is not one.
long staging_owner(std::string_view name) {
  if (name.empty() || name.front() != '.') return 0;
  const std::size_t mark = name.rfind(kStagingMark);
  if (mark == std::string_view::npos) return 0;
  const std::string digits(name.substr(mark + std::strlen(kStagingMark)));
  char* end = nullptr;
  const long pid = std::strtol(digits.c_str(), &end, 10);
  // For ".pkg.felk-staging-4321-7" the text after the mark is "4321-7". strtol stops at the '-',
  // giving 4321. A name whose digits are not followed by '-', or a number that is not positive,
  // yields 0.
  return (end && *end == '-' && pid > 0) ? pid : 0;
}

bool process_ended(long pid) {
  // Only ESRCH proves the process is gone. EPERM means it exists under another user, so its
  // directory is kept.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

dep_dir_state dep_dir_inspect(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    // lstat does not follow links, so a symbolic link at the place, even one to a directory, is
    // in_the_way. Any error other than ENOENT is treated the same way.
    return errno == ENOENT ? dep_dir_state::absent : dep_dir_state::in_the_way;
  }
  return S_ISDIR(st.st_mode) ? dep_dir_state::directory : dep_dir_state::in_the_way;
}

std::string dep_dir_parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // With trailing slashes gone, "a/b/" gives "a", "/x" gives "/" and a bare "x" gives ".".
  const std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

bool dep_dir_resolves_inside(const std::string& path, const std::string& root) {
  // Climb to the part of the path that exists; what lies below it is made by felk itself.
  std::string existing = path;
  std::deque<std::string> missing;
  struct stat st;
  while (lstat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const std::string parent = dep_dir_parent(existing);
    if (parent == existing) return false;
    missing.push_front(base_name(existing));
    existing = parent;
  }
  auto resolved = real_path(existing);
  if (!resolved) return false;
  for (const auto& part : missing) {
    if (part.empty() || part == ".") continue;
    // A ".." in the part that does not exist yet cannot be resolved against the filesystem, so it
    // is refused outright.
    if (part == "..") return false;
    resolved->append("/").append(part);
  }
  // The resolved path must start with root followed by a slash. This rejects root itself, and also
  // a sibling such as "/deps2" when root is "/deps".
  return resolved->size() > root.size() && resolved->compare(0, root.size(), root) == 0 &&
         (*resolved)[root.size()] == '/';
}

bool dep_dir_holds_only_git(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool git = false, other = false;
  while (struct dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    (name == ".git" ? git : other) = true;
  }
  closedir(d);
  return git && !other;
}

void dep_dir_sweep_leftovers(const std::string& parent) {
  DIR* d = opendir(parent.c_str());
  if (!d) return;
  std::vector<std::string> ended;
  while (struct dirent* entry = readdir(d)) {
    const long owner = staging_owner(entry->d_name);
    // A directory whose owner is this process, or whose owner still runs, is left alone. Names are
    // collected first and removed only after the scan is closed.
    if (owner > 0 && owner != getpid() && process_ended(owner)) ended.push_back(entry->d_name);
  }
  closedir(d);
  for (const auto& name : ended) {
    const std::string path = parent + "/" + name;
    if (bk_is_real_dir(path)) bk_rmrf(path);
  }
}

bool has_parent_component(std::string_view path) {
  std::size_t pos = 0;
  // Splits on both '/' and '\\' and tests each piece, so "a/../b" is caught while "a..b" is not.
  // The loop runs while pos <= size, so the last piece is tested too.
  while (pos <= path.size()) {
    std::size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

bool name_is_safe(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

bool target_is_safe(std::string_view target) {
  return target.empty() || (target[0] != '/' && target[0] != '\\' && !has_parent_component(target));
}

bool dependency_is_safe(const felk_dep_t& dep, const std::string& owner) {
  if (!name_is_safe(dep.name)) {
    std::fprintf(stderr, "felk: dependency of '%s' has an unsafe name '%s'\n",
                 escape_controls(owner).c_str(), escape_controls(dep.name).c_str());
    return false;
  }
  if (!target_is_safe(dep.target_dir)) {
    std::fprintf(stderr, "felk: dependency '%s' of '%s' has an unsafe target_dir '%s'\n",
                 escape_controls(dep.name).c_str(), escape_controls(owner).c_str(),
                 escape_controls(dep.target_dir).c_str());
    return false;
  }
  return true;
}

bool stays_inside_deps(const felk_dep_t& dep, const std::string& dir, const std::string& owner,
                       const std::string& deps_root) {
  if (dep_dir_resolves_inside(dir, deps_root)) return true;
  std::fprintf(stderr, "felk: dependency '%s' of '%s' has an unsafe target_dir '%s'\n",
               escape_controls(dep.name).c_str(), escape_controls(owner).c_str(),
               escape_controls(dir).c_str());
  return false;
}

dep_staging::~dep_staging() {
  if (!path_.empty()) bk_rmrf_if_exists(path_);
}

namespace {

std::string staging_name(const std::string& target) {
  // One counter serves every staging name this process makes, so create and replace never reuse a
  // name within a run.
  static unsigned counter = 0;
  return dep_dir_parent(target) + "/." + base_name(target) + kStagingMark +
         std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

int dep_staging::create(const std::string& target, bool report) {
  const std::string parent = dep_dir_parent(target);
  if (felk_mkdir_p(parent) != 0) {
    if (report) std::fprintf(stderr, "felk: cannot create '%s'\n", escape_controls(parent).c_str());
    return -1;
  }
  // A name already taken (EEXIST) moves on to the next counter value; any other mkdir error stops
  // at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = staging_name(target);
    // Made and registered at once: an interrupt right after the directory is made removes it.
    interrupts_held held;
    if (mkdir(candidate.c_str(), 0777) == 0) {
      path_ = candidate;
      target_ = target;
      on_interrupt_ =
          std::make_unique<removed_on_interrupt>(candidate, removed_on_interrupt::kind::tree);
      return 0;
    }
    if (errno != EEXIST) break;
  }
  if (report) {
    std::fprintf(stderr, "felk: cannot create a staging directory beside '%s': %s\n",
                 escape_controls(target).c_str(), std::strerror(errno));
  }
  return -1;
}

int dep_staging::place() {
  // The project lock keeps other felk runs away; this only guards against the tree itself.
  if (dep_dir_inspect(target_) != dep_dir_state::absent ||
      std::rename(path_.c_str(), target_.c_str()) != 0) {
    std::fprintf(stderr, "felk: cannot move the fetched package into '%s'\n",
                 escape_controls(target_).c_str());
    return -1;
  }
  // Clearing path_ and dropping the interrupt registration hand the directory over to its target.
  // After this, neither the destructor nor a signal removes the placed package.
  path_.clear();
  on_interrupt_.reset();
  return 0;
}

int dep_staging::replace() {
  const std::string retired = staging_name(target_);
  if (dep_dir_inspect(target_) != dep_dir_state::directory ||
      std::rename(target_.c_str(), retired.c_str()) != 0) {
    std::fprintf(stderr, "felk: cannot move the package in '%s' aside\n",
                 escape_controls(target_).c_str());
    return -1;
  }
  if (std::rename(path_.c_str(), target_.c_str()) != 0) {
    // If the second rename fails, the retired package is renamed back so the target keeps its old
    // contents.
    std::rename(retired.c_str(), target_.c_str());
    std::fprintf(stderr, "felk: cannot move the fetched package into '%s'\n",
                 escape_controls(target_).c_str());
    return -1;
  }
  path_.clear();
  on_interrupt_.reset();
  bk_rmrf(retired);
  return 0;
}
