// Entry point: answers the version and help switches and hands every other invocation to one
// command handler from the command table.
#include <cstdio>
#include <cstring>
#include <new>

#include "cmd_add.hpp"
#include "cmd_artifact.hpp"
#include "cmd_build.hpp"
#include "cmd_clone.hpp"
#include "cmd_configure.hpp"
#include "cmd_fetch.hpp"
#include "cmd_index.hpp"
#include "cmd_info.hpp"
#include "cmd_init.hpp"
#include "cmd_install.hpp"
#include "cmd_list.hpp"
#include "cmd_rm.hpp"
#include "cmd_search.hpp"
#include "cmd_self_update.hpp"
#include "cmd_update.hpp"
#include "felk.hpp"

namespace {

struct felk_command_t {
  const char* name;
  int (*handler)(int argc, char** argv);
  const char* synopsis;
};

const felk_command_t commands[] = {
    {"init", cmd_init, "init <name> [--type vhdl|c|hybrid]"},
    {"add", cmd_add,
     "add <name> [--path <dir> | --git <url> | --from-index <name>] [--version <req>]"},
    {"rm", cmd_rm, "rm <name>"},
    {"list", cmd_list, "list [--boards | --tools | --available (-a)]"},
    {"fetch", cmd_fetch, "fetch [name]"},
    {"configure", cmd_configure, "configure [endpoint_name]"},
    {"build", cmd_build, "build [endpoint_name]"},
    {"info", cmd_info, "info [<name>] [--readme]"},
    {"index", cmd_index, "index add/remove/list/refresh <name> [--url <url>]"},
    {"search", cmd_search, "search <name>"},
    {"install", cmd_install, "install <tool>[@<version>]"},
    {"update", cmd_update, "update <tool> | --all"},
    {"self-update", cmd_self_update, "self-update [--check]"},
    {"clone", cmd_clone, "clone <name>"},
    {"artifact", cmd_artifact, "artifact upload|download|list [options]"},
    {nullptr, nullptr, nullptr},
};

void usage() {
  std::fprintf(stderr, "felk v%s -- VHDL/C package manager\n\n", felk_version());
  std::fprintf(stderr, "Usage: felk <command> [options]\n\n");
  std::fprintf(stderr, "Commands:\n");
  for (const felk_command_t* c = commands; c->name; ++c)
    std::fprintf(stderr, "  %s\n", c->synopsis);
  std::fprintf(stderr, "\nSee felk-dev_plan.md for full documentation.\n");
}

bool is_version_switch(const char* a) {
  return std::strcmp(a, "--version") == 0 || std::strcmp(a, "-v") == 0 ||
         std::strcmp(a, "-vv") == 0 || std::strcmp(a, "-vvv") == 0;
}

void print_version_line(const char* a) {
  if (a[1] == '-') {
    std::printf("%s\n", felk_version());
    return;
  }
  if (std::strlen(a) >= 3) {
    std::printf("%s [%s]\n", felk_version(), felk_toolchain());
  } else {
    std::printf("%s\n", felk_version());
  }
}

int dispatch(int argc, char** argv) {
  felk_init_config(argv[0]);
  if (argc <= 1) {
    usage();
    return 1;
  }
  const char* a = argv[1];
  if (is_version_switch(a)) {
    print_version_line(a);
    return 0;
  }
  if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
    usage();
    return 0;
  }
  for (const felk_command_t* c = commands; c->name; ++c) {
    if (std::strcmp(a, c->name) == 0) return c->handler(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "felk: unknown command '%s'\n\n", a);
  usage();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "felk: out of memory\n");
    return -1;
  }
}
