/*
 * Downloads a gzip tar archive to a temporary file, optionally checks its SHA-256, and unpacks it
 * into a target directory. Extraction first runs tar with the top path component stripped. If that
 * run fails, it unpacks into a side directory and moves the first top-level entry into the
 * target's place. tarball_fetch_and_extract chains these steps and removes the archive whatever
 * the outcome.
 */
#include "tarball_fetch.hpp"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "compat.hpp"
#include "download.hpp"
#include "felk.hpp"

namespace {

// 0 when the digests match; otherwise the mismatch is reported and -1 returned.
int compare_digest(const std::string& expected, const std::string& actual) {
  // strcasecmp ignores letter case, so digests that differ only in case match.
  if (strcasecmp(expected.c_str(), actual.c_str()) == 0) return 0;
  std::fprintf(stderr, "felk: SHA256 mismatch\n  expected: %s\n  actual:   %s\n", expected.c_str(),
               actual.c_str());
  return -1;
}

int check_digest(const std::string& path, const std::string& expected) {
  std::string actual;
  // A digest that cannot be computed fails without a message from this function.
  if (felk_sha256_file(path, actual) != 0) return -1;
  return compare_digest(expected, actual);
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

int extract_stripped(const std::string& archive, const std::string& target) {
  return bk_run_argv({"tar", "-xzf", archive, "--strip-components=1", "-C", target});
}

// Unpacks the whole archive beside the target, then moves its first top-level entry (or the
// side directory itself when it holds nothing) into the target's place.
int extract_through_side_directory(const std::string& archive, const std::string& target) {
  // The side directory sits next to the target, so the later rename stays within one parent
  // directory.
  const std::string side = target + ".tmp_extract";
  felk_mkdir_p(side);
  if (bk_run_argv({"tar", "-xzf", archive, "-C", side}) != 0) {
    bk_rmrf(side);
    std::fprintf(stderr, "felk: tar extraction failed for '%s'\n", archive.c_str());
    return -1;
  }
  // The target may still hold what the failed stripped run left, and rename cannot replace a
  // non-empty directory, so the target is removed first.
  bk_rmrf(target);
  const std::string entry = first_entry(side);
  // With several top-level entries, only the first one readdir returns is moved; the rest are
  // deleted with the side directory.
  const std::string moved = entry.empty() ? side : side + "/" + entry;
  const int renamed = std::rename(moved.c_str(), target.c_str());
  // When the side directory itself was moved, this finds nothing to remove; when the rename
  // failed, the target is already gone.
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
  if (felk_download_url_with_auth(url, token, path) != 0) {
    // On a failed download the temporary file is removed and path_out keeps its old value; on
    // success the caller owns the file and must remove it.
    unlink(path.c_str());
    return -1;
  }
  path_out = path;
  return 0;
}

int tarball_verify(const std::string& path, const std::string& expected_sha256) {
  // tarball_fetch_and_extract skips the check when no digest is given, but this call treats a
  // missing digest as an error.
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
  // tar -C needs the directory to exist before it runs.
  felk_mkdir_p(target);
  if (extract_stripped(archive, target) == 0) return 0;
  return extract_through_side_directory(archive, target);
}

int tarball_fetch_and_extract(const std::string& url, const std::string& token,
                              const std::string& expected_sha256, const std::string& target) {
  std::string archive;
  if (tarball_download(url, token, archive) != 0) return -1;
  int result = 0;
  if (!expected_sha256.empty()) result = check_digest(archive, expected_sha256);
  if (result == 0) result = tarball_extract(archive, target);
  unlink(archive.c_str());
  return result;
}
