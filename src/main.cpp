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
  // What "felk <command> --help" prints; null where the handler answers it itself.
  const char* help;
};

const felk_command_t commands[] = {
    {"init", cmd_init, "init <name> [--type vhdl|c|hybrid]",
     "Usage: felk init <name> [--type vhdl|c|hybrid]\n"
     "  <name>          directory of the new project ('.' for the current directory)\n"
     "  --type <type>   vhdl (default), c or hybrid\n"},
    {"add", cmd_add,
     "add <name> [--path <dir> | --git <url> | --from-index <name>] [--version <req>]",
     "Usage: felk add <name> [--path <dir> | --git <url> | --from-index <index>]\n"
     "                [--version <requirement>] [--pre]\n"
     "       felk add endpoint --name <n> --top <entity> --target <board> [--app <dir>] "
     "[--sw <dir>]\n"
     "       felk add board <name> [--file <path>]\n"
     "  --path, --git <source>   the dependency's source; without one, the indexes are asked\n"
     "  --from-index <index>     look the name up in that index only\n"
     "  --version <requirement>  e.g. \"^1.2\", \"~4.4\", \">=1.0, <2.0\"\n"
     "  --pre                    pre-release versions may be chosen\n"},
    {"rm", cmd_rm, "rm <name>",
     "Usage: felk rm <name>\n"
     "       felk rm endpoint <name>\n"
     "       felk rm board <name>\n"},
    {"list", cmd_list, "list [--boards | --tools | --available (-a)]",
     "Usage: felk list [--boards | --tools | --outdated | --available (-a)]\n"
     "                 [--type (-t) library|tool] [--lang (-l) <language>]\n"
     "  (no option)      the project's dependencies, or the indexes' libraries outside a "
     "project\n"
     "  --boards         the project's boards\n"
     "  --tools          installed tools\n"
     "  --outdated       locked dependencies with a newer indexed version\n"
     "  --available, -a  every index entry, filtered by --type and --lang\n"},
    {"fetch", cmd_fetch, "fetch [name]",
     "Usage: felk fetch [<name>] [--context <context>]... [--endpoint <endpoint>] [-j <n>]\n"
     "                  [--strict]\n"
     "  <name>                  fetch only that dependency (and its own dependencies)\n"
     "  --context <context>     only dependencies of that context (may be repeated)\n"
     "  --endpoint <endpoint>   only the dependencies that endpoint uses\n"
     "  -j, --jobs <n>          clones run at once (default 8, or FELK_JOBS); the output and\n"
     "                          the lock file are the same for every <n>\n"
     "  --strict                a package in place that another package's requirement does\n"
     "                          not accept fails the fetch instead of a warning\n"},
    {"configure", cmd_configure, "configure [endpoint_name]",
     "Usage: felk configure [<endpoint>]\n"
     "  writes build/app.json for the endpoint (default: the first one)\n"},
    {"build", cmd_build, "build [endpoint_name]",
     "Usage: felk build [<endpoint>] [--tool <tool>] [--run]\n"
     "  --tool <tool>   the FPGA tool (default: vivado, quartus or ghdl, whichever is found)\n"
     "  --run           start the build tool brask instead of printing its command\n"},
    {"info", cmd_info, "info [<name>] [--readme]", nullptr},
    {"index", cmd_index, "index add/remove/list/refresh <name> [--url <url>]",
     "Usage: felk index add <name> --url <url>\n"
     "       felk index remove <name>\n"
     "       felk index list\n"
     "       felk index refresh\n"},
    {"search", cmd_search, "search <name>",
     "Usage: felk search <name> [--url]\n"
     "  --url   also show the git clone command of each match\n"},
    {"install", cmd_install, "install <tool>[@<version>]",
     "Usage: felk install [--force] <tool>[@<version>]\n"
     "  --force   install even where another program of that name is found on PATH\n"},
    {"update", cmd_update, "update <tool> | --all",
     "Usage: felk update <tool> | --all | --norvo | --felk\n"
     "       felk update <dependency>... | --deps\n"
     "  <dependency>  a dependency of ./felk.json: moved to the newest version it admits\n"
     "  --deps    every dependency of ./felk.json\n"
     "  --all     every installed tool\n"
     "  --norvo   the artifact server's executable\n"
     "  --felk    felk itself (as 'felk self-update')\n"},
    {"self-update", cmd_self_update, "self-update [--check]",
     "Usage: felk self-update [--check]\n"
     "  --check   only tell whether a newer felk is available\n"},
    {"clone", cmd_clone, "clone <name>", nullptr},
    {"artifact", cmd_artifact, "artifact upload|download|list [options]", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

bool is_help_switch(const char* a) {
  return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0;
}

void usage() {
  std::fprintf(stderr, "felk v%s -- VHDL/C package manager\n\n", felk_version());
  std::fprintf(stderr, "Usage: felk <command> [options]\n\n");
  std::fprintf(stderr, "Commands:\n");
  for (const felk_command_t* c = commands; c->name; ++c)
    std::fprintf(stderr, "  %s\n", c->synopsis);
  std::fprintf(stderr,
               "\nRun 'felk <command> --help' for a command's options; see also 'man felk'.\n");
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
    return kExitUsage;
  }
  const char* a = argv[1];
  if (is_version_switch(a)) {
    print_version_line(a);
    return kExitSuccess;
  }
  if (is_help_switch(a)) {
    usage();
    return kExitSuccess;
  }
  for (const felk_command_t* c = commands; c->name; ++c) {
    if (std::strcmp(a, c->name) != 0) continue;
    if (c->help && argc > 2 && is_help_switch(argv[2])) {
      std::fputs(c->help, stdout);
      return kExitSuccess;
    }
    return c->handler(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "felk: unknown command '%s'\n\n", a);
  usage();
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "felk: out of memory\n");
    return kExitFailure;
  }
}
