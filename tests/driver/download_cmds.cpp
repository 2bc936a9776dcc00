// Driver verbs of temporary files, downloads and digests.
#include <cstdio>

#include "download.hpp"
#include "driver.hpp"
#include "felk.hpp"

namespace {

// Folds every nonzero library result, -1 included, into status 1, which keeps 2 for usage errors.
int status_of(int result) {
  return result == 0 ? 0 : 1;
}

// Prints the path of the new file so that the calling test can use it.
driver_verb temp_file("temp-file", "", [](const driver_args&) {
  std::string path;
  if (felk_create_temp_file(path) != 0) return 1;
  std::printf("%s\n", path.c_str());
  return 0;
});

driver_verb download("download", "<url> <output>", [](const driver_args& a) {
  if (a.size() != 2) return 2;
  return status_of(felk_download_url(a[0], a[1]));
});

driver_verb download_auth("download-auth", "<url> <token> <output>", [](const driver_args& a) {
  if (a.size() != 3) return 2;
  return status_of(felk_download_url_with_auth(a[0], a[1], a[2]));
});

// On success the digest is printed on a line of its own. On failure nothing is printed.
driver_verb sha256("sha256", "<path>", [](const driver_args& a) {
  if (a.size() != 1) return 2;
  std::string digest;
  if (felk_sha256_file(a[0], digest) != 0) return 1;
  std::printf("%s\n", digest.c_str());
  return 0;
});

}  // namespace
