// How a command reads the words after its command word: a table of options, each a flag or an
// option with a value, and what becomes of every other word. Each command keeps its own texts
// and rules; the table only says them in one place.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

// Returns 0 to go on, or the exit status the command stops with (after its message).
using cli_action = std::function<int(const char* word)>;

struct cli_option {
  std::vector<std::string_view> names;  // every spelling: "--type", "-t"
  bool takes_value = false;             // the next word is its value
  cli_action apply;                     // called with the value, or with the option for a flag
};

struct cli_table {
  std::vector<cli_option> options = {};
  // A word that is none of the options. Unset: "felk: unknown option '%s'", status 1.
  cli_action other = nullptr;
  // An option that takes a value, given as the last word. Unset: handled like `other`.
  cli_action missing_value = nullptr;
};

// Reads argv[first] to argv[argc - 1] in order. Returns 0 when every word was taken, else the
// first non-zero status an action returned.
int cli_read(int argc, char** argv, int first, const cli_table& table);

// Stock actions.
cli_action cli_store(const char*& slot);   // keeps the word (the last one given wins)
cli_action cli_set(bool& flag);            // sets the flag, whatever the word
int cli_unknown_option(const char* word);  // "felk: unknown option '%s'", status 1
int cli_unexpected(const char* word);      // "felk: unexpected argument '%s'", status 1

// A name read where an option could stand (a project, dependency, index source, tool or
// endpoint name) that begins with "-" is refused: "felk: <command>: unknown option '%s'",
// status 1. Returns 0 for any other name.
int cli_refuse_option_as_name(const char* command, const char* name);
