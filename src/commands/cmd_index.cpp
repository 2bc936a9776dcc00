/*
 * Implements "index" with the subcommands add, remove, list and refresh. cmd_index first refuses
 * option-like names and extra words, then loads the source list with felk_sources_load and
 * dispatches. add and remove change that list in memory and write it back with felk_sources_save.
 * list only prints it, and refresh pulls each source and then reloads every index. The order of
 * the list is the order in which sources are searched.
 */
#include "cmd_index.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "felk.hpp"
#include "index.hpp"
#include "index_cache.hpp"
#include "index_sources.hpp"
#include "options.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

// Other words, and a last "--url" without its value, are ignored.
const command_decl index_add_command{
    .words = "index add",
    .usage = {"index add <name> --url <url>"},
    .rows = {{"<name>", "the source's name"}},
    .options = {{.names = {"--url"},
                 .value = "<url>",
                 .help = "where the index is: a git URL, or a directory"}},
    .column = 11,
    .other_words = cli_other_words::ignored,
};

const command_decl index_remove_command{
    .words = "index remove",
    .usage = {"index remove <name>"},
    .rows = {{"<name>", "the source to remove (its cached copy stays)"}},
    .column = 8,
};

const command_decl index_list_command{
    .words = "index list",
    .usage = {"index list"},
    .epilogue = "  shows the index sources, in the order they are searched\n",
};

const command_decl index_refresh_command{
    .words = "index refresh",
    .usage = {"index refresh"},
    .epilogue = "  brings every index up to date\n",
};

}  // namespace

const command_decl index_command{
    .words = "index",
    .usage = {index_add_command.usage[0], index_remove_command.usage[0],
              index_list_command.usage[0], index_refresh_command.usage[0]},
    .subcommands = {&index_add_command, &index_remove_command, &index_list_command,
                    &index_refresh_command},
};

namespace {

using source_list = std::vector<felk_source_t>;

// The place of the source of that name, or -1.
int find_source(const source_list& sources, std::string_view name) {
  // Linear search: the first source with that name wins, and its position is returned as an int.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> source_names(const source_list& sources) {
  std::vector<std::string> names;
  for (const auto& source : sources) names.push_back(source.name.str());
  return names;
}

int index_add(source_list& sources, int argc, char** argv) {
  if (argc < 3) {
    report_error("usage: index add <name> [--url <git-url>]");
    return kExitUsage;
  }
  felk_source_t source;
  // argv[2] is the name, so options are read from argv[3] on.
  source.name = argv[2];
  const char* url = nullptr;
  // --url is the only option; other words are ignored, as index_add_command declares.
  const cli_table table{.options = {{{"--url"}, true, cli_store(url)}}};
  if (const int status = cli_read(argc, argv, 3, index_add_command, table); status != 0) {
    return status;
  }
  // A source without a URL could never be loaded.
  if (!url || !*url) {
    report_error("usage: index add <name> --url <url>");
    return kExitUsage;
  }
  source.url = url;
  // A duplicate name is refused before anything is saved.
  if (find_source(sources, source.name) >= 0) {
    report_errorf("source '%s' already exists", source.name.c_str());
    return kExitFailure;
  }
  // The name of a fetched index becomes its directory in the cache.
  if (!felk_source_is_local(source) && !felk_source_name_is_safe(source.name)) {
    report_errorf("unsafe index source name '%s'", source.name.c_str());
    return kExitFailure;
  }
  // A new source goes to the end of the list, so it is searched after all existing ones.
  sources.push_back(source);
  if (felk_sources_save(sources) != 0) return kExitFailure;
  std::printf("felk: added index source '%s'", source.name.c_str());
  if (url) std::printf(" -> %s", url);
  std::printf("\n");
  return 0;
}

int index_remove(source_list& sources, int argc, char** argv) {
  if (argc < 3) {
    report_error("usage: index remove <name>");
    return kExitUsage;
  }
  // The lookup is by exact name; when nothing matches, the error suggests close names.
  const int at = find_source(sources, argv[2]);
  if (at < 0) {
    report_errorf("source '%s' not found%s", argv[2],
                  did_you_mean(argv[2], source_names(sources)).c_str());
    return kExitFailure;
  }
  // The source is erased by its position and the shortened list is saved; nothing is saved when
  // the name is not found.
  sources.erase(sources.begin() + at);
  if (felk_sources_save(sources) != 0) return kExitFailure;
  std::printf("felk: removed index source '%s'\n", argv[2]);
  return 0;
}

int index_list(const source_list& sources) {
  if (sources.empty()) {
    std::printf("No index sources configured.\n");
    std::printf("  Use 'felk index add <name> --url <url>' to add one.\n");
    return 0;
  }
  std::printf("Index sources:\n");
  for (const auto& source : sources) {
    std::printf("  %s", source.name.c_str());
    if (!source.url.empty()) std::printf(" -> %s", source.url.c_str());
    std::printf("\n");
  }
  return 0;
}

void pull_existing_clones(const source_list& sources) {
  // A failed pull is retried, with a warning, when the indexes are loaded next.
  for (const auto& source : sources) felk_index_pull(source);
}

int index_refresh(const source_list& sources) {
  // Pulls come first so that the load below sees updated clones. Only a load failure makes refresh
  // fail.
  pull_existing_clones(sources);
  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) {
    report_error("failed to refresh indexes");
    return kExitFailure;
  }
  std::printf("felk: indexes refreshed\n");
  return 0;
}

}  // namespace

int cmd_index(int argc, char** argv) {
  if (argc < 2) {
    report_error("usage:");
    std::fprintf(stderr, "  index add <name> --url <git-url>\n");
    std::fprintf(stderr, "  index remove <name>\n");
    std::fprintf(stderr, "  index list\n");
    return kExitUsage;
  }
  const std::string_view sub = argv[1];
  // An option-like name is refused before the sources are loaded.
  if ((sub == "add" || sub == "remove") && argc >= 3) {
    if (const int status = cli_refuse_option_as_name("index", argv[2]); status != 0) return status;
  }
  // remove takes one name, list and refresh none.
  const int words = sub == "remove" ? 3 : 2;
  if ((sub == "remove" || sub == "list" || sub == "refresh") && argc > words) {
    return cli_unexpected(argv[words]);
  }
  source_list sources;
  // The sources are loaded before dispatch, so a load failure ends even an unknown subcommand
  // before its error message.
  if (felk_sources_load(sources) != 0) return kExitFailure;
  if (sub == "add") return index_add(sources, argc, argv);
  if (sub == "remove") return index_remove(sources, argc, argv);
  if (sub == "list") return index_list(sources);
  if (sub == "refresh") return index_refresh(sources);
  report_errorf("unknown index subcommand '%s'", argv[1]);
  return kExitUsage;
}
