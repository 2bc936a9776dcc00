/*
 * Prints one of several listings chosen by flags: installed tools, index entries, the project's
 * boards, outdated locked dependencies, or a summary of the project's dependencies. cmd_list reads
 * the flags into list_options and runs the first matching view in a fixed order. First comes
 * --tools, then any of --available/--type/--lang, then --boards/--outdated or an existing
 * felk.json, and last the indexes' libraries. The manifest views load felk.json and felk.lock.json
 * together, and every text from them is escaped before printing.
 */
#include "cmd_list.hpp"

#include <dirent.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "compat.hpp"
#include "felk.hpp"
#include "index.hpp"
#include "lock.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "report.hpp"
#include "text.hpp"
#include "tool_install.hpp"

// The manifest, the lock and the tool record hold texts taken from indexes, fetched packages and
// servers: everything printed from them goes through escape_controls.

const command_decl list_command{
    .words = "list",
    .usage = {"list [--boards | --tools | --outdated | --available (-a)]\n"
              "[--type (-t) library|tool] [--lang (-l) <language>]"},
    .rows = {{"(no option)",
              "the project's dependencies, or the indexes' libraries outside a project"}},
    .options = {{.names = {"--boards"}, .help = "the project's boards"},
                {.names = {"--tools"}, .help = "installed tools"},
                {.names = {"--outdated"},
                 .help = "locked dependencies with a newer indexed version"},
                {.names = {"--available", "-a"},
                 .help = "every index entry, filtered by --type and --lang",
                 .aliases = {"-i"}},
                {.names = {"--type", "-t"},
                 .value = "<type>",
                 .help = "index entries of that type: library or tool"},
                {.names = {"--lang", "-l"},
                 .value = "<language>",
                 .help = "index entries in that language (vhdl, c, ...)"}},
    .column = 17,
};

namespace {

// The fields only record what was asked; when several are set, cmd_list's order of checks decides
// which single view runs.
struct list_options {
  bool tools = false;
  bool boards = false;
  bool outdated = false;
  bool available = false;
  const char* type = nullptr;
  const char* lang = nullptr;
};

// Rejects any type but library or tool with kExitUsage; on success it stores the pointer it was
// given, not a copy.
int take_type(const char* value, list_options& o) {
  const std::string_view type = value;
  if (type != "library" && type != "tool") {
    report_error("--type/-t must be \"library\" or \"tool\"");
    return kExitUsage;
  }
  o.type = value;
  return 0;
}

// Only --type/-t and --lang/-l take values, so any option name other than the type spellings gets
// the --lang message.
int value_missing(const char* option) {
  const std::string_view o = option;
  if (o == "--type" || o == "-t") {
    report_error("--type/-t requires an argument (\"library\" or \"tool\")");
  } else {
    report_error("--lang/-l requires an argument (\"vhdl\", \"c\", etc.)");
  }
  return kExitUsage;
}

// 0 with the options read, or 1 after a usage message.
int read_options(int argc, char** argv, list_options& o) {
  // '-i' is a third spelling of --available, declared only as an alias in list_command.
  const cli_table table{
      .options = {{{"--tools"}, false, cli_set(o.tools)},
                  {{"--boards"}, false, cli_set(o.boards)},
                  {{"--outdated"}, false, cli_set(o.outdated)},
                  {{"--available", "-a", "-i"}, false, cli_set(o.available)},
                  {{"--type", "-t"}, true, [&o](const char* v) { return take_type(v, o); }},
                  {{"--lang", "-l"}, true, cli_store(o.lang)}},
      .missing_value = value_missing,
  };
  return cli_read(argc, argv, 1, list_command, table);
}

int show_tools() {
  std::vector<felk_tool_entry_t> tools;
  if (felk_tool_load_state(tools) != 0) {
    report_error("could not load tool state");
    return kExitFailure;
  }
  if (tools.empty()) {
    std::printf("No tools installed.\n  Use 'felk install <tool>' to install a tool.\n");
    return 0;
  }
  std::printf("Installed tools:\n");
  for (const auto& t : tools) {
    std::printf("  %s  v%s  (%s)\n", escape_controls(t.name).c_str(),
                escape_controls(t.version).c_str(), escape_controls(t.bin_path).c_str());
  }
  return 0;
}

int show_index_listing(const char* type, const char* lang) {
  felk_index_state_t catalogue;
  if (felk_index_load_all(catalogue) != 0) {
    report_error("could not load indexes");
    return kExitFailure;
  }
  felk_index_list_all(catalogue, type, lang);
  return 0;
}

// Accepts visible names ending in .json with at least one character before the suffix. 'a.json'
// has six characters and passes; '.json' fails the size test and '.x.json' fails as hidden.
bool is_board_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  return name.size() >= 6 && name[0] != '.' && name.substr(name.size() - suffix.size()) == suffix;
}

bool has_board(const felk_manifest_t& m, std::string_view name) {
  for (const auto& t : m.targets) {
    if (t.name == name) return true;
  }
  return false;
}

int show_boards(const felk_manifest_t& m) {
  std::printf("Boards:\n");
  if (m.targets.empty()) std::printf("  (none configured in felk.json)\n");
  for (const auto& t : m.targets) {
    std::printf("  %s", escape_controls(t.name).c_str());
    if (!t.path.empty()) std::printf(" -> %s", escape_controls(t.path).c_str());
    std::printf("\n");
  }
  // Board files under ./targets that the manifest does not name are listed after the configured
  // boards; without that directory only the manifest's boards print.
  DIR* d = bk_is_dir("targets") ? opendir("targets") : nullptr;
  if (!d) return 0;
  while (struct dirent* entry = readdir(d)) {
    const std::string_view file = entry->d_name;
    if (!is_board_file_name(file)) continue;
    // Drops the five characters of '.json': 'zed.json' gives board 'zed'.
    const std::string board(file.substr(0, file.size() - 5));
    if (!has_board(m, board)) std::printf("  %s (targets/%s)\n", board.c_str(), entry->d_name);
  }
  closedir(d);
  return 0;
}

int show_outdated(const felk_lock_t& lock) {
  felk_index_state_t catalogue;
  if (felk_index_load_all(catalogue) != 0) {
    report_error("no indexes configured (use 'felk index add')");
    return kExitFailure;
  }
  // The value from felk_index_check_outdated becomes the command's exit status unchanged.
  return felk_index_check_outdated(catalogue, lock);
}

void print_dependency(const felk_dep_t& d, const felk_lock_t& lock) {
  std::printf("  %s", escape_controls(d.name).c_str());
  if (!d.version.empty()) std::printf(" (required: %s)", escape_controls(d.version).c_str());
  // A negative index means the dependency has no lock entry yet.
  const int i = lock_find(lock, d.name.str());
  if (i < 0) {
    std::printf(" [not fetched]");
  } else if (const std::string locked = lock.items[i].commit.empty()
                                            ? lock.items[i].unpacked_version()
                                            : lock.items[i].commit.str();
             !locked.empty()) {
    std::printf(" [locked: %s]", escape_controls(locked).c_str());
  }
  std::printf("\n");
  if (!d.source.empty()) std::printf("    source: %s\n", escape_controls(d.source).c_str());
}

int show_summary(const felk_manifest_t& m, const felk_lock_t& lock) {
  std::printf("Project: %s", escape_controls(m.name).c_str());
  if (!m.version.empty()) std::printf(" %s", escape_controls(m.version).c_str());
  if (!m.type.empty()) std::printf(" [%s]", escape_controls(m.type).c_str());
  std::printf("\n\n");
  if (m.deps.empty()) {
    std::printf("Dependencies: (none)\n");
  } else {
    std::printf("Dependencies:\n");
    for (const auto& d : m.deps) print_dependency(d, lock);
  }
  std::printf("\n");
  // The summary only counts boards; --boards lists them.
  if (!m.targets.empty()) std::printf("Boards: %d\n", static_cast<int>(m.targets.size()));
  return 0;
}

int show_manifest_view(const list_options& o) {
  felk_manifest_t manifest;
  if (pkg_manifest_load_project(manifest) != 0) return kExitFailure;
  felk_lock_t lock;
  lock_init(lock);
  // lock_load's status is not checked, so the views go on with whatever the lock holds after
  // lock_init and this call.
  lock_load("felk.lock.json", lock);
  // --boards wins when both --boards and --outdated are given.
  if (o.boards) return show_boards(manifest);
  if (o.outdated) return show_outdated(lock);
  return show_summary(manifest, lock);
}

}  // namespace

int cmd_list(int argc, char** argv) {
  list_options o;
  // Whatever nonzero status reading returns, the command exits with kExitUsage.
  if (read_options(argc, argv, o) != 0) return kExitUsage;
  if (o.tools) return show_tools();
  // A --type or --lang value alone implies --available.
  if (o.available || o.type || o.lang) return show_index_listing(o.type, o.lang);
  // --boards and --outdated reach the manifest view even without felk.json, where
  // pkg_manifest_load_project's failure ends the run.
  if (o.boards || o.outdated || bk_exists("felk.json")) return show_manifest_view(o);
  return show_index_listing("library", nullptr);
}
