#include "cache_admin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cache_paths.hpp"
#include "compat.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace {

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

std::time_t modified_at(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

bool is_digest(const std::string& name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string> names_in(const std::string& dir, bool (*wanted)(const fs::path&)) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (wanted(it->path())) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_git_entry(const fs::path& path) {
  return path.filename().string().ends_with(".git") && bk_is_real_dir(path.string());
}

bool is_archive(const fs::path& path) {
  std::error_code ec;
  return is_digest(path.filename().string()) && fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

std::vector<cache_entry> cache_entries() {
  std::vector<cache_entry> entries;
  for (const std::string& name : names_in(felk_cache_git_dir(), is_git_entry)) {
    const std::string path = felk_cache_git_dir() + "/" + name;
    cache_entry e{name, {}, bytes_under(path), modified_at(path + "/felk-used")};
    bk_read_file(path + "/felk-source", e.source);
    while (!e.source.empty() && e.source.back() == '\n') e.source.pop_back();
    entries.push_back(std::move(e));
  }
  for (const std::string& name : names_in(felk_cache_archive_dir(), is_archive)) {
    const std::string path = felk_cache_archive_dir() + "/" + name;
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
      if (name.ends_with(".staging") || name.find(".tmp") != std::string::npos) {
        leftovers.push_back(it->path().string());
      }
    }
    for (const std::string& path : leftovers) fs::remove_all(path, ec);
  }
}

int cache_remove(const std::string& name, std::string& problem) {
  if (is_digest(name)) {
    const std::string path = felk_cache_archive_dir() + "/" + name;
    if (is_archive(path) && std::remove(path.c_str()) == 0) return 0;
  } else if (name.ends_with(".git") && name.find('/') == std::string::npos && name != ".git") {
    const std::string entry = felk_cache_git_dir() + "/" + name;
    if (is_git_entry(entry)) {
      // The lock file stays: a run waiting on it must not share the entry with one that makes
      // it anew under a new lock file.
      bk_file_lock lock;
      if (lock.acquire(entry + ".lock", [](long) {}) != 0 || bk_rmrf(entry) != 0) {
        problem = "cannot remove " + single_quoted(entry);
        return -1;
      }
      bk_rmrf_if_exists(entry + ".staging");
      return 0;
    }
  }
  problem = "no cache entry named " + single_quoted(escape_controls(name));
  return -1;
}
