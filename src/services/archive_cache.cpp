#include "archive_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "cache_paths.hpp"
#include "compat.hpp"
#include "download.hpp"
#include "felk.hpp"
#include "interrupt.hpp"
#include "report.hpp"

namespace {

bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Copies everything the source descriptor holds into the target descriptor.
bool copy_all(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!felk_write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)))) return false;
  }
}

// Copies the file into the new temporary file, flushed to disk before it can be renamed.
bool copy_into(const std::string& file, int temp_fd) {
  const int source = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  const bool copied = copy_all(source, temp_fd) && fsync(temp_fd) == 0;
  close(source);
  return copied;
}

}  // namespace

std::string archive_cache_path(const std::string& sha256) {
  if (!is_sha256_text(sha256)) return {};
  return felk_cache_archive_dir() + "/" + lower_case(sha256);
}

bool archive_cache_holds(const std::string& sha256) {
  const std::string path = archive_cache_path(sha256);
  return !path.empty() && bk_is_regular_file(path);
}

std::string archive_cache_checked(const std::string& sha256) {
  if (!archive_cache_holds(sha256)) return {};
  const std::string path = archive_cache_path(sha256);
  std::string actual;
  switch (felk_check_sha256(path, sha256, actual)) {
    case felk_digest_check::match:
      // Its time tells when a project last used it (`felk cache list`).
      utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      return path;
    case felk_digest_check::mismatch:
      report_warningf("the cached archive '%s' no longer has its SHA-256 digest; removed",
                      path.c_str());
      unlink(path.c_str());
      return {};
    default:
      return {};
  }
}

void archive_cache_store(const std::string& file, const std::string& sha256) {
  const std::string path = archive_cache_path(sha256);
  if (path.empty() || felk_mkdir_p(felk_cache_archive_dir()) != 0) return;
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return;
  removed_on_interrupt partial(temp);
  bool stored = copy_into(file, fd);
  stored = close(fd) == 0 && stored;
  // A rename over a file of the same name is whole in one step: a run that stored the same
  // archive first only sees its file replaced by an equal one.
  if (!stored || std::rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}
