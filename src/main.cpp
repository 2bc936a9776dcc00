// Entry point: answers the version and help switches and help requests, and hands every other
// invocation to one command handler from the command table.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cmd_add.hpp"
#include "cmd_artifact.hpp"
#include "cmd_build.hpp"
#include "cmd_cache.hpp"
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
#include "cmd_verify.hpp"
#include "felk.hpp"
#include "options.hpp"
#include "text.hpp"

namespace {

int cmd_help(int argc, char** argv);

// help is declared like any command, so it appears in the usage listing and answers "felk help
// help".
const command_decl help_command{
    .words = "help",
    .usage = {"help [<command>]"},
    .rows = {{"<command>", "the command whose help to show (default: this usage)"}},
    .column = 11,
};

// One row of the command table: the word matched against argv[1], and the handler that receives
// the arguments from that word on.
struct felk_command_t {
  const char* name;
  int (*handler)(int argc, char** argv);
  // Its usage forms, options and help: what "felk <command> --help" prints.
  const command_decl* decl;
};

// The table ends with a null row. usage, find_command and unknown_command each walk it until name
// is null, so new commands go before that row. Row order is the order of the usage listing.
const felk_command_t commands[] = {
    {"init", cmd_init, &init_command},
    {"add", cmd_add, &add_command},
    {"rm", cmd_rm, &rm_command},
    {"list", cmd_list, &list_command},
    {"fetch", cmd_fetch, &fetch_command},
    {"verify", cmd_verify, &verify_command},
    {"configure", cmd_configure, &configure_command},
    {"build", cmd_build, &build_command},
    {"info", cmd_info, &info_command},
    {"index", cmd_index, &index_command},
    {"search", cmd_search, &search_command},
    {"install", cmd_install, &install_command},
    {"update", cmd_update, &update_command},
    {"self-update", cmd_self_update, &self_update_command},
    {"clone", cmd_clone, &clone_command},
    {"artifact", cmd_artifact, &artifact_command},
    {"cache", cmd_cache, &cache_command},
    {"help", cmd_help, &help_command},
    {nullptr, nullptr, nullptr},
};

// The general usage: on standard output when asked for, on standard error after a usage error.
void usage(FILE* to) {
  std::fprintf(to, "felk v%s -- VHDL/C package manager\n\n", felk_version());
  std::fprintf(to, "Usage: felk <command> [options]\n\n");
  std::fprintf(to, "Commands:\n");
  for (const felk_command_t* c = commands; c->name; ++c) cli_print_forms(*c->decl, 2, to);
  std::fprintf(to, "\nRun 'felk <command> --help' for a command's options; see also 'man felk'.\n");
}

const felk_command_t* find_command(std::string_view word) {
  for (const felk_command_t* c = commands; c->name; ++c) {
    // Exact match only; abbreviations are not accepted.
    if (word == c->name) return c;
  }
  return nullptr;
}

int unknown_command(const char* word) {
  // The two switches join the command names as candidates for did_you_mean.
  std::vector<std::string> known = {"--version", "--help"};
  for (const felk_command_t* c = commands; c->name; ++c) known.emplace_back(c->name);
  std::fprintf(stderr, "felk: unknown command '%s'%s\n\n", word, did_you_mean(word, known).c_str());
  usage(stderr);
  return kExitUsage;
}

// The help of the command, or of its subcommand when the word after it names one and asks
// for nothing else.
void print_command_help(const command_decl& decl, int argc, char** argv) {
  // argv here starts after the command word, so argv[0] is the word that may name a subcommand.
  const command_decl* sub = argc > 0 ? cli_subcommand(decl, argv[0]) : nullptr;
  cli_print_help(sub ? *sub : decl, stdout);
}

int cmd_help(int argc, char** argv) {
  // argv[0] is "help" itself, so "felk help" alone gives argc 1 and prints the general usage on
  // standard output.
  if (argc < 2) {
    usage(stdout);
    return kExitSuccess;
  }
  const felk_command_t* c = find_command(argv[1]);
  if (!c) return unknown_command(argv[1]);
  // The words after the command name are passed on, so "felk help <command> <subcommand>" shows
  // the subcommand's help.
  print_command_help(*c->decl, argc - 2, argv + 2);
  return kExitSuccess;
}

bool is_version_switch(const char* a) {
  return std::strcmp(a, "--version") == 0 || std::strcmp(a, "-v") == 0 ||
         std::strcmp(a, "-vv") == 0 || std::strcmp(a, "-vvv") == 0;
}

void print_version_line(const char* a) {
  // "--version" prints the bare version. Among the short forms, only those of three or more
  // characters ("-vv", "-vvv") add the toolchain.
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

// "felk <command> --help" and "felk <command> <subcommand> --help" ask for help; the handler
// sees neither.
bool asks_for_help(const felk_command_t& c, int argc, char** argv) {
  // argv is the whole command line here: argv[1] is the command and argv[2] is an option or
  // subcommand. A help switch in argv[3] counts only when argv[2] names a subcommand.
  if (argc > 2 && cli_is_help_switch(argv[2])) return true;
  return argc > 3 && cli_is_help_switch(argv[3]) && cli_subcommand(*c.decl, argv[2]);
}

int dispatch(int argc, char** argv) {
  // Configuration is initialised from argv[0] before anything else, even the version and help
  // switches.
  felk_init_config(argv[0]);
  if (argc <= 1) {
    usage(stderr);
    return kExitUsage;
  }
  const char* a = argv[1];
  if (is_version_switch(a)) {
    print_version_line(a);
    return kExitSuccess;
  }
  if (cli_is_help_switch(a)) {
    usage(stdout);
    return kExitSuccess;
  }
  const felk_command_t* c = find_command(a);
  if (!c) return unknown_command(a);
  if (asks_for_help(*c, argc, argv)) {
    // The handler never runs when help is asked for, so it need not recognise the help switch
    // itself.
    print_command_help(*c->decl, argc - 2, argv + 2);
    return kExitSuccess;
  }
  // The handler's argv starts at the command word, so its argv[0] is, for example, "verify" and
  // argc counts that word.
  return c->handler(argc - 1, argv + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Only allocation failure is caught, and it becomes a failure exit with a message; other
  // exceptions propagate.
  try {
    return dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "felk: out of memory\n");
    return kExitFailure;
  }
}
