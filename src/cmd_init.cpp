/*
 * Creates a new project. It checks the name and any --type pairs, refuses a directory that already
 * holds a manifest, then has the scaffold helpers lay the project out. Usage errors return 1, a
 * refusal or a failed scaffold returns -1, and success returns 0.
 */
#include "cmd_init.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "scaffold.hpp"

namespace {

bool is_project_type(std::string_view type) {
  return type == "vhdl" || type == "c" || type == "hybrid";
}

}  // namespace

int cmd_init(int argc, char** argv) {
  // An empty name would make every path of the layout absolute ("/felk.json").
  if (argc < 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "felk: usage: init <name> [--type vhdl|c|hybrid]\n");
    return 1;
  }
  const std::string dir = argv[1];
  std::string type = "vhdl";
  // Words after the name are read in pairs, so 'init foo --type c' gives i=2 and type 'c'. A lone
  // '--type' or any other word is refused, and a repeated --type keeps the last value.
  for (int i = 2; i < argc; i += 2) {
    if (std::string_view(argv[i]) != "--type" || i + 1 >= argc) {
      std::fprintf(stderr, "felk: unexpected argument '%s'\n", argv[i]);
      return 1;
    }
    if (!is_project_type(argv[i + 1])) {
      std::fprintf(stderr, "felk: invalid project type '%s'. Use: vhdl, c, or hybrid\n",
                   argv[i + 1]);
      return 1;
    }
    type = argv[i + 1];
  }
  const std::string existing = scaffold_existing_manifest(dir);
  if (!existing.empty()) {
    std::fprintf(stderr, "felk: '%s' already has a %s; nothing changed\n", dir.c_str(),
                 existing.c_str());
    return -1;
  }
  const std::string name = scaffold_project_name(dir);
  if (scaffold_project(dir, name, type) != 0) {
    std::fprintf(stderr, "felk: failed to initialize project '%s'\n", dir.c_str());
    return -1;
  }
  std::printf("felk: initialized '%s' (%s)\n", name.c_str(), type.c_str());
  return 0;
}
