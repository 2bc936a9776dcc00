/*
 * Implements the "cache" command and its three subcommands: list, clean and dir. cmd_cache checks
 * argv[1] and any words after it, then calls cache_list, cache_clean, or prints felk_cache_dir().
 * An unknown or missing subcommand prints the first usage form of each entry in
 * cache_command.subcommands and returns kExitUsage. cache_command copies its usage forms from the
 * three subcommand declarations, which are defined above it so they are initialized first.
 */
#include "cmd_cache.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "cache_admin.hpp"
#include "cache_paths.hpp"
#include "felk.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

const command_decl cache_list_command{
    .words = "cache list",
    .usage = {"cache list"},
    .epilogue =
        "  shows each entry of the cache: its name, source (a git source's URL, or\n"
        "  \"archive\" for an archive kept under its SHA-256), size and last use\n",
};

const command_decl cache_clean_command{
    .words = "cache clean",
    .usage = {"cache clean [<name>...]"},
    .rows = {{"<name>",
              "the entries to remove (default: every entry); projects keep their\n"
              "packages, which do not depend on the cache"}},
    .column = 8,
};

const command_decl cache_dir_command{
    .words = "cache dir",
    .usage = {"cache dir"},
    .epilogue =
        "  prints the cache directory (FELK_CACHE_DIR, else $XDG_CACHE_HOME/felk,\n"
        "  else ~/.cache/felk)\n",
};

// Sizes of 1 MiB and up are shown in MiB, and smaller ones, zero included, in KiB, each with one
// decimal: 1536 bytes gives "1.5 KiB" and 3145728 gives "3.0 MiB".
std::string size_shown(std::uintmax_t bytes) {
  char text[32];
  if (bytes >= 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  }
  return text;
}

std::string time_shown(std::time_t when) {
  // A last-use time of 0 means the entry was never used. Other times are formatted with gmtime_r,
  // so the text is the same in every local time zone.
  if (when == 0) return "never";
  char text[32];
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

int cache_list() {
  const auto entries = cache_entries();
  if (entries.empty()) {
    std::printf("felk: the cache is empty\n");
    return kExitSuccess;
  }
  for (const auto& e : entries) {
    // Names and sources are escaped before printing, and an empty source is shown as "archive".
    std::printf("%s\n  source: %s\n  size: %s\n  last use: %s\n", escape_controls(e.name).c_str(),
                e.source.empty() ? "archive" : escape_controls(e.source).c_str(),
                size_shown(e.bytes).c_str(), time_shown(e.last_use).c_str());
  }
  return kExitSuccess;
}

int cache_clean(int argc, char** argv) {
  std::vector<std::string> names;
  // With no names given, every current entry is queued and leftovers are removed as well. Given
  // names are taken from argv[2] on, because argv[1] is "clean".
  if (argc <= 2) {
    for (const auto& e : cache_entries()) names.push_back(e.name);
    cache_remove_leftovers();
  }
  for (int i = 2; i < argc; ++i) names.emplace_back(argv[i]);
  int status = kExitSuccess;
  int removed = 0;
  // Every name is tried even after a failure. Any failure makes the status kExitFailure, and the
  // printed count covers only successful removals.
  for (const std::string& name : names) {
    std::string problem;
    if (cache_remove(name, problem) != 0) {
      report_error(problem);
      status = kExitFailure;
    } else {
      ++removed;
    }
  }
  std::printf("felk: removed %d cache %s\n", removed, removed == 1 ? "entry" : "entries");
  return status;
}

}  // namespace

const command_decl cache_command{
    .words = "cache",
    .usage = {cache_list_command.usage[0], cache_clean_command.usage[0],
              cache_dir_command.usage[0]},
    .subcommands = {&cache_list_command, &cache_clean_command, &cache_dir_command},
};

int cmd_cache(int argc, char** argv) {
  const std::string_view sub = argc >= 2 ? argv[1] : "";
  if (sub == "clean") {
    // Every word is checked before anything is removed, so a single option-like word stops the
    // whole clean.
    for (int i = 2; i < argc; ++i) {
      if (const int status = cli_refuse_option_as_name("cache", argv[i]); status != 0) {
        return status;
      }
    }
    return cache_clean(argc, argv);
  }
  // list and dir take no words after the subcommand: "cache list x" reports "x" as unexpected.
  if ((sub == "list" || sub == "dir") && argc > 2) return cli_unexpected(argv[2]);
  if (sub == "list") return cache_list();
  if (sub == "dir") {
    std::printf("%s\n", felk_cache_dir().c_str());
    return kExitSuccess;
  }
  if (!sub.empty()) {
    std::fprintf(stderr, "felk: unknown cache subcommand '%s'\n", argv[1]);
  } else {
    std::fprintf(stderr, "felk: usage:\n");
  }
  for (const auto* form : cache_command.subcommands) {
    std::fprintf(stderr, "  %s\n", std::string(form->usage[0]).c_str());
  }
  return kExitUsage;
}
