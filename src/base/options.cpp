#include "options.hpp"

#include <cstdio>

#include "felk.hpp"

namespace {

const cli_option* find_option(const cli_table& table, std::string_view word) {
  for (const auto& option : table.options) {
    for (std::string_view name : option.names) {
      if (name == word) return &option;
    }
  }
  return nullptr;
}

int take_other(const cli_table& table, const char* word) {
  return table.other ? table.other(word) : cli_unknown_option(word);
}

}  // namespace

int cli_read(int argc, char** argv, int first, const cli_table& table) {
  for (int i = first; i < argc; ++i) {
    const cli_option* option = find_option(table, argv[i]);
    int status;
    if (!option) {
      status = take_other(table, argv[i]);
    } else if (!option->takes_value) {
      status = option->apply(argv[i]);
    } else if (i + 1 < argc) {
      status = option->apply(argv[++i]);
    } else {
      status = table.missing_value ? table.missing_value(argv[i]) : take_other(table, argv[i]);
    }
    if (status != 0) return status;
  }
  return 0;
}

cli_action cli_store(const char*& slot) {
  return [&slot](const char* word) {
    slot = word;
    return 0;
  };
}

cli_action cli_set(bool& flag) {
  return [&flag](const char*) {
    flag = true;
    return 0;
  };
}

int cli_unknown_option(const char* word) {
  std::fprintf(stderr, "felk: unknown option '%s'\n", word);
  return kExitUsage;
}

int cli_unexpected(const char* word) {
  std::fprintf(stderr, "felk: unexpected argument '%s'\n", word);
  return kExitUsage;
}

int cli_refuse_option_as_name(const char* command, const char* name) {
  if (name[0] != '-') return 0;
  std::fprintf(stderr, "felk: %s: unknown option '%s'\n", command, name);
  return kExitUsage;
}
