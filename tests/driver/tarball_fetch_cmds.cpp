// Driver verbs of tarball fetching.
#include <cstdio>

#include "driver.hpp"
#include "tarball_fetch.hpp"

namespace {

// Maps any nonzero result to 1, so that 2 stays for a wrong argument count.
int status_of(int result) {
  return result == 0 ? 0 : 1;
}

// The path of the downloaded file goes to standard output for the test to use, and nothing is
// printed on failure.
driver_verb tarball_download_verb("tarball-download", "<url> <token>", [](const driver_args& a) {
  if (a.size() != 2) return 2;
  std::string path;
  if (tarball_download(a[0], a[1], path) != 0) return 1;
  std::printf("%s\n", path.c_str());
  return 0;
});

// Status 0 only when the file's digest check succeeds.
driver_verb tarball_verify_verb("tarball-verify", "<path> <sha256>", [](const driver_args& a) {
  if (a.size() != 2) return 2;
  return status_of(tarball_verify(a[0], a[1]));
});

driver_verb tarball_extract_verb("tarball-extract", "<archive> <target>", [](const driver_args& a) {
  if (a.size() != 2) return 2;
  return status_of(tarball_extract(a[0], a[1]));
});

// Runs download, verification and extraction as one call, so a test sees only the combined result.
driver_verb tarball_fetch_verb("tarball-fetch", "<url> <token> <sha256> <target>",
                               [](const driver_args& a) {
                                 if (a.size() != 4) return 2;
                                 return status_of(
                                     tarball_fetch_and_extract(a[0], a[1], a[2], a[3]));
                               });

}  // namespace
