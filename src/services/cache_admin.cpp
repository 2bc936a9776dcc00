/*
 * Lists and cleans the package cache. cache_entries gathers the git entries from
 * git_cache_entries, then the archive files accepted by archive_names, sizing each with
 * bytes_under; an archive's last use is its modification time, which archive_cache_checked renews
 * on each use. cache_remove_leftovers deletes half-made names in both cache directories, and
 * cache_remove tries a name as an archive before trying it as a git entry.
 */
#include "cache_admin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "archive_cache.hpp"
#include "cache_paths.hpp"
#include "compat.hpp"
#include "git_cache.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace {

// A regular file, checked without following a symlink, gives its own size; otherwise the tree is
// walked. An error ends the walk or skips that file, so the total can come out short, and a
// missing path gives 0.
std::uintmax_t bytes_under(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) return fs::file_size(path, ec);
  std::uintmax_t total = 0;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// 0 when the file cannot be read by stat.
std::time_t modified_at(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The archives, by digest: the files of the archive directory named by one.
std::vector<std::string> archive_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(felk_cache_archive_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only a lower-case digest matches its own cache path, so an upper-case digest and a
    // "<digest>.tmp-XXXXXX" file are both skipped.
    if (archive_cache_path(name) == it->path().string() && archive_cache_holds(name)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<cache_entry> cache_entries() {
  std::vector<cache_entry> entries;
  for (const git_cache_entry& git : git_cache_entries()) {
    entries.push_back({git.name, git.source, bytes_under(git.path), git.last_use});
  }
  for (const std::string& name : archive_names()) {
    const std::string path = archive_cache_path(name);
    entries.push_back({name, {}, bytes_under(path), modified_at(path)});
  }
  return entries;
}

void cache_remove_leftovers() {
  for (const std::string& dir : {felk_cache_git_dir(), felk_cache_archive_dir()}) {
    std::vector<std::string> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // These are the ".tmp-" files left by archive_cache_store and the ".staging" names of the
      // git cache.
      if (name.ends_with(".staging") || name.find(".tmp") != std::string::npos) {
        leftovers.push_back(it->path().string());
      }
    }
    // Removal errors are ignored.
    for (const std::string& path : leftovers) fs::remove_all(path, ec);
  }
}

int cache_remove(const std::string& name, std::string& problem) {
  const std::string archive = archive_cache_path(name);
  // When the archive is absent or cannot be removed, the name is passed on to the git cache.
  if (!archive.empty() && archive_cache_holds(name) && std::remove(archive.c_str()) == 0) return 0;
  const int removed = git_cache_remove(name);
  if (removed == 0) return 0;
  // -2 names the git directory that could not be removed; any other nonzero result is reported as
  // an unknown name.
  problem = removed == -2 ? "cannot remove " + single_quoted(felk_cache_git_dir() + "/" + name)
                          : "no cache entry named " + single_quoted(escape_controls(name));
  return -1;
}
