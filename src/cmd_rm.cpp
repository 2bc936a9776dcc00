/*
 * Removes a dependency, an endpoint or a board from the felk.json in the current directory, then
 * saves it. Usage errors return 1; a missing manifest, a failed removal or a failed save returns
 * -1.
 */
#include "cmd_rm.hpp"

#include <cstdio>
#include <string_view>

#include "pkg_manifest.hpp"

namespace {

// The success line is printed only after the save succeeded; format must hold exactly one %s,
// which receives name.
int save_and_report(const felk_manifest_t& m, const char* format, const char* name) {
  if (pkg_manifest_save(pkg_manifest_path(), m) != 0) return -1;
  std::printf(format, name);
  return 0;
}

}  // namespace

int cmd_rm(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "felk: usage: rm <name>\n");
    std::fprintf(stderr, "       rm endpoint <name>\n");
    std::fprintf(stderr, "       rm board <name>\n");
    return 1;
  }
  felk_manifest_t m;
  if (pkg_manifest_load_cwd(m) != 0) {
    std::fprintf(stderr, "felk: no felk.json found in current directory\n");
    return -1;
  }
  const std::string_view form = argv[1];
  // Only these two words choose the endpoint or board forms; any other first word is taken as a
  // dependency name.
  if (form == "endpoint" || form == "board") {
    const bool endpoint = form == "endpoint";
    if (argc < 3) {
      std::fprintf(stderr, endpoint ? "felk: usage: rm endpoint <name>\n"
                                    : "felk: usage: rm board <name>\n");
      return 1;
    }
    const char* name = argv[2];
    const int removed =
        endpoint ? pkg_manifest_remove_endpoint(m, name) : pkg_manifest_remove_board(m, name);
    if (removed != 0) return -1;
    return save_and_report(
        m, endpoint ? "felk: removed endpoint '%s'\n" : "felk: removed board '%s'\n", name);
  }
  if (pkg_manifest_remove_dep(m, argv[1]) != 0) return -1;
  return save_and_report(m, "felk: removed '%s'\n", argv[1]);
}
