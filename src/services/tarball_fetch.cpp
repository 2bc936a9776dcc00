#include "tarball_fetch.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "archive_cache.hpp"
#include "compat.hpp"
#include "download.hpp"
#include "felk.hpp"
#include "interrupt.hpp"
#include "offline.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

// 0 when the file has the digest; otherwise the mismatch is reported and -1 returned.
int check_digest(const std::string& path, const std::string& expected) {
  std::string actual;
  switch (felk_check_sha256(path, expected, actual)) {
    case felk_digest_check::match:
      return 0;
    case felk_digest_check::mismatch:
      std::fprintf(stderr, "felk: SHA256 mismatch\n  expected: %s\n  actual:   %s\n",
                   expected.c_str(), actual.c_str());
      return -1;
    default:
      return -1;
  }
}

// The first entry of the directory other than "." and "..", or empty.
std::string first_entry(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::string name;
  while (struct dirent* entry = readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    name = entry->d_name;
    break;
  }
  closedir(d);
  return name;
}

// Members are unpacked as plain files of the user: no owner or mode bits taken from the
// archive, and an existing directory keeps its own.
const char* const kPlainFiles[] = {"--no-same-owner", "--no-same-permissions",
                                   "--no-overwrite-dir"};

bk_argv tar_extract_argv(const std::string& archive, bool strip, const std::string& into) {
  bk_argv argv{"tar", "-xzf", archive};
  argv.insert(argv.end(), std::begin(kPlainFiles), std::end(kPlainFiles));
  if (strip) argv.push_back("--strip-components=1");
  argv.insert(argv.end(), {"-C", into});
  return argv;
}

int extract_stripped(const std::string& archive, const std::string& target) {
  return bk_run_argv(tar_extract_argv(archive, true, target));
}

// A member line of tar's verbose listing begins with its type and mode ("-rwsr-xr-x ...").
// Only files, directories and links are unpacked, and none that would run as another user.
bool plain_member(std::string_view line) {
  if (line.size() < 10 || std::string_view("-dlh").find(line[0]) == std::string_view::npos) {
    return false;
  }
  const auto runs_as_owner = [](char c) { return c == 's' || c == 'S'; };
  return !runs_as_owner(line[3]) && !runs_as_owner(line[6]);
}

// Lists the archive and refuses it when a member is a device, FIFO, socket or other special
// file, or a set-uid or set-gid file. Returns 0, or -1 after a message.
int check_members(const std::string& archive) {
  std::string listing;
  if (bk_run_child({"tar", "-tvzf", archive}, {.out = &listing}) != 0) {
    std::fprintf(stderr, "felk: tar extraction failed for '%s'\n", archive.c_str());
    return -1;
  }
  for (std::string_view line : bk_split_nonempty(listing, '\n')) {
    if (plain_member(line)) continue;
    std::fprintf(stderr, "felk: refusing archive '%s': member '%s' is not a plain file\n",
                 archive.c_str(), escape_controls(line).c_str());
    return -1;
  }
  return 0;
}

bool is_digest_text(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Unpacks the whole archive beside the target, then moves its first top-level entry (or the
// side directory itself when it holds nothing) into the target's place.
int extract_through_side_directory(const std::string& archive, const std::string& target) {
  const std::string side = target + ".tmp_extract";
  felk_mkdir_p(side);
  removed_on_interrupt side_on_interrupt(side, removed_on_interrupt::kind::tree);
  if (bk_run_argv(tar_extract_argv(archive, false, side)) != 0) {
    bk_rmrf(side);
    std::fprintf(stderr, "felk: tar extraction failed for '%s'\n", archive.c_str());
    return -1;
  }
  bk_rmrf(target);
  const std::string entry = first_entry(side);
  const std::string moved = entry.empty() ? side : side + "/" + entry;
  // A top-level file or link must not take the directory's place: nothing may point out of it.
  const int renamed = bk_is_real_dir(moved) ? std::rename(moved.c_str(), target.c_str()) : -1;
  bk_rmrf_if_exists(side);
  if (renamed != 0) {
    std::fprintf(stderr, "felk: tar extraction failed for '%s'\n", archive.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int tarball_download(const std::string& url, const std::string& token, std::string& path_out) {
  if (url.empty()) {
    std::fprintf(stderr, "felk: tarball_download: no URL provided\n");
    return -1;
  }
  std::string path;
  if (felk_create_temp_file(path) != 0) {
    std::fprintf(stderr, "felk: tarball_download: could not create temp file\n");
    return -1;
  }
  removed_on_interrupt partial(path);
  const int status =
      token.empty() ? felk_download_url(url, path) : felk_download_url_with_auth(url, token, path);
  if (status != 0) {
    unlink(path.c_str());
    return -1;
  }
  path_out = path;
  return 0;
}

int tarball_verify(const std::string& path, const std::string& expected_sha256) {
  if (expected_sha256.empty()) {
    std::fprintf(stderr, "felk: tarball_verify: no SHA256 checksum provided\n");
    return -1;
  }
  return check_digest(path, expected_sha256);
}

int tarball_extract(const std::string& archive, const std::string& target) {
  if (archive.empty()) {
    std::fprintf(stderr, "felk: tarball_extract: no tarball path provided\n");
    return -1;
  }
  if (target.empty()) {
    std::fprintf(stderr, "felk: tarball_extract: no target directory provided\n");
    return -1;
  }
  if (!bk_is_regular_file(archive)) {
    std::fprintf(stderr, "felk: tarball_extract: '%s' not found or not a file\n", archive.c_str());
    return -1;
  }
  felk_mkdir_p(target);
  if (check_members(archive) != 0) return -1;
  if (extract_stripped(archive, target) == 0) return 0;
  return extract_through_side_directory(archive, target);
}

int tarball_fetch_and_extract(const std::string& url, const std::string& token,
                              const std::string& expected_sha256, const std::string& target) {
  // The index's own text is checked, before any cut could make a longer text look like one.
  if (!expected_sha256.empty() && !is_digest_text(expected_sha256)) {
    std::fprintf(stderr, "felk: tarball refused: '%s' is not a SHA-256 digest\n",
                 escape_controls(expected_sha256).c_str());
    return -1;
  }
  if (!expected_sha256.empty()) {
    const std::string cached = archive_cache_checked(expected_sha256);
    if (!cached.empty()) return tarball_extract(cached, target);
  }
  if (felk_offline()) {
    report_errorf("offline: no archive with SHA-256 '%s' in the cache",
                  escape_controls(expected_sha256).c_str());
    return -1;
  }
  std::string archive;
  if (tarball_download(url, token, archive) != 0) return -1;
  removed_on_interrupt downloaded(archive);
  int result = 0;
  if (!expected_sha256.empty()) {
    result = check_digest(archive, expected_sha256);
    if (result == 0) archive_cache_store(archive, expected_sha256);
  }
  if (result == 0) result = tarball_extract(archive, target);
  unlink(archive.c_str());
  return result;
}
