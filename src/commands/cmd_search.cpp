#include "cmd_search.hpp"

#include <algorithm>
#include <cstdio>

#include "felk.hpp"
#include "index.hpp"
#include "report.hpp"

// "--url" counts only right after the name; every other word is ignored.
const command_decl search_command{
    .words = "search",
    .usage = {"search <name> [--url]"},
    .options = {{.names = {"--url"}, .help = "also show the git clone command of each match"}},
    .column = 6,
    .other_words = cli_other_words::ignored,
};

int cmd_search(int argc, char** argv) {
  if (argc <= 1) {
    report_error("usage: search <name> [--url]");
    return kExitUsage;
  }
  const char* name = argv[1];
  bool show_url = false;
  const cli_table table{.options = {{{"--url"}, false, cli_set(show_url)}}};
  // Only the word right after the name is read.
  if (const int status = cli_read(std::min(argc, 3), argv, 2, search_command, table); status != 0) {
    return status;
  }
  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) {
    report_error("could not load indexes (use 'felk index add' first)");
    return kExitFailure;
  }
  std::printf("Searching for '%s'...\n", name);
  felk_index_search_and_print(state, name, show_url);
  return 0;
}
