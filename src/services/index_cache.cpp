#include "index_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "compat.hpp"
#include "felk.hpp"
#include "git_ops.hpp"
#include "offline.hpp"
#include "report.hpp"

namespace {

constexpr long kIndexMaxAgeSeconds = 3600;

bool index_is_stale(const std::string& index_file) {
  struct stat st;
  if (stat(index_file.c_str(), &st) != 0) return false;
  return static_cast<long>(std::time(nullptr) - st.st_mtime) > kIndexMaxAgeSeconds;
}

// Beside the cache, so that no source name can meet them: each remote index's lock
// "<name>.lock", the clone "<name>.clone" that becomes its directory only once complete, and
// "<name>.old", the directory it replaces.
std::string index_updates_dir() {
  return std::string(bk_home_dir()) + "/.local/felk/index-updates";
}

std::string update_path(const felk_source_t& source, const char* suffix) {
  return index_updates_dir() + "/" + source.name.str() + suffix;
}

// Removes whatever is at the path; a symbolic link is removed itself, never followed.
void remove_entry(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    bk_rmrf(path);
  } else {
    unlink(path.c_str());
  }
}

// One run at a time clones or pulls an index; a run that finds it busy says so and waits.
int lock_index(const felk_source_t& source, bk_file_lock& lock) {
  felk_mkdir_p(index_updates_dir());
  const std::string path = update_path(source, ".lock");
  const int locked = lock.acquire(path, [&](long holder) {
    std::fprintf(stderr, "felk: waiting for another felk updating index '%s'", source.name.c_str());
    if (holder > 0) std::fprintf(stderr, " (pid %ld)", holder);
    std::fprintf(stderr, "...\n");
  });
  if (locked != 0) {
    report_errorf("cannot lock index '%s' ('%s': %s)", source.name.c_str(), path.c_str(),
                  std::strerror(errno));
  }
  return locked;
}

// Puts the complete clone in the place of whatever the cache held for the index.
int move_into_place(const felk_source_t& source, const std::string& clone, const std::string& dir) {
  const std::string old = update_path(source, ".old");
  remove_entry(old);
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && std::rename(dir.c_str(), old.c_str()) != 0) return -1;
  remove_entry(old);
  return std::rename(clone.c_str(), dir.c_str()) == 0 ? 0 : -1;
}

// Clones into a fresh directory and renames it into place, so an interrupted clone never
// leaves a cache directory that looks like an index.
int clone_index(const felk_source_t& source, const std::string& dir) {
  git_disable_prompt();
  std::printf("felk: fetching index '%s'...\n", source.name.c_str());
  const std::string clone = update_path(source, ".clone");
  remove_entry(clone);
  felk_mkdir_p(index_cache_dir());
  // "--" keeps a URL that begins with '-' from being read as one of git's options.
  bk_argv argv = {"clone", "--depth", "1", "--quiet", "--", source.url.str(), clone};
  if (git_ops_run_remote(argv, source.url.str()) != 0) {
    remove_entry(clone);
    report_errorf("failed to clone index '%s' from '%s'", source.name.c_str(), source.url.c_str());
    return -1;
  }
  if (move_into_place(source, clone, dir) != 0) {
    report_errorf("cannot move the clone of index '%s' to '%s' (%s)", source.name.c_str(),
                  dir.c_str(), std::strerror(errno));
    remove_entry(clone);
    return -1;
  }
  return 0;
}

// Pulls the clone; after a successful pull index.json is marked fresh, so the hourly rule
// pulls once an hour even when the index did not change.
int pull_index(const felk_source_t& source, const std::string& dir) {
  git_disable_prompt();
  if (git_ops_run_remote({"-C", dir, "pull", "--ff-only", "--quiet"}, source.url.str()) != 0) {
    return -1;
  }
  utimensat(AT_FDCWD, (dir + "/index.json").c_str(), nullptr, 0);
  return 0;
}

void warn_pull_failed(const felk_source_t& source) {
  report_warningf("could not update index '%s' (using cached version)", source.name.c_str());
}

bool is_default_index(const felk_source_t& source) {
  return source.url == FELK_STARTER_INDEX_URL || source.url == FELK_UNSET_INDEX_URL;
}

// Says in one line why the default index cannot be read, instead of letting git fail on a URL
// that does not exist or a starter index that is not installed.
int report_missing_default_index(const felk_source_t& source) {
  std::fprintf(stderr,
               "felk: index '%s': no starter index beside felk (looked in '%s'); add an index "
               "with 'felk index add <name> --url <url>'\n",
               source.name.c_str(), felk_starter_index_dir().c_str());
  return -1;
}

// Offline, the cache is read as it is, without a clone or a pull; the run says so once for
// each index it reads.
int use_as_cached(const felk_source_t& source, bool present) {
  static std::set<std::string> noted;
  if (noted.insert(source.name.str()).second) {
    std::fprintf(stderr,
                 present ? "felk: offline: using the cached index '%s' as it is\n"
                         : "felk: offline: the index '%s' is not cached\n",
                 source.name.c_str());
  }
  return present ? 0 : -1;
}

}  // namespace

int felk_index_ensure_local(const felk_source_t& source) {
  const std::string dir = index_cache_dir_for(source);
  if (is_default_index(source) && (dir.empty() || !bk_exists(dir + "/index.json"))) {
    return report_missing_default_index(source);
  }
  if (dir.empty()) {
    report_errorf("unsafe index source name '%s'", source.name.c_str());
    return -1;
  }
  const std::string index_file = dir + "/index.json";
  const bool present = bk_exists(index_file);
  if (felk_source_is_local(source)) {
    if (present) return 0;
    report_errorf("index '%s': no index.json at '%s'", source.name.c_str(), dir.c_str());
    return -1;
  }
  if (felk_offline()) return use_as_cached(source, present);
  if (present && !index_is_stale(index_file)) return 0;
  bk_file_lock lock;
  if (lock_index(source, lock) != 0) {
    if (!present) return -1;
    warn_pull_failed(source);
    return 0;
  }
  // Another run may have done the work while this one waited for the lock.
  if (!bk_exists(index_file)) return clone_index(source, dir);
  if (index_is_stale(index_file) && pull_index(source, dir) != 0) warn_pull_failed(source);
  return 0;
}

int felk_index_pull(const felk_source_t& source) {
  const std::string dir = index_cache_dir_for(source);
  if (felk_source_is_local(source) || dir.empty() || !bk_is_dir(dir) || felk_offline()) return 0;
  bk_file_lock lock;
  if (lock_index(source, lock) != 0) return -1;
  return pull_index(source, dir);
}
