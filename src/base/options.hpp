// How a command reads the words after its command word, and how it describes them.
//
// Each command (and subcommand) has one declaration, a `command_decl`: its usage forms, its
// operands and options with their help texts and values, and what becomes of a word that is
// none of them. Its --help, the general usage and the shell completions come from it, and the
// reader refuses a table of actions that does not match it, so none of them can drift apart.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Returns 0 to go on, or the exit status the command stops with (after its message).
using cli_action = std::function<int(const char* word)>;

// One option as the user sees it.
struct cli_option_decl {
  std::vector<std::string_view> names;         // every spelling shown: "--type", "-t"
  std::string_view value = {};                 // its value ("<type>"), empty for a flag
  std::string help = {};                       // its row in --help; "\n" goes on in the next line
  std::vector<std::string_view> aliases = {};  // spellings read but not shown
};

// A row of --help that is no option: an operand, or a subcommand.
struct cli_row_decl {
  std::string_view label;
  std::string help;
};

// What becomes of a word that is no declared option and that the command does not take as an
// operand.
enum class cli_other_words {
  refused,  // a usage error
  ignored,  // left alone, where the command's documented behaviour says so
};

struct command_decl {
  std::string_view words;  // "init", "index add"
  // The usage forms, each after "felk "; a "\n" goes on in the next line, under the operands.
  std::vector<std::string_view> usage;
  std::vector<cli_row_decl> rows = {};  // shown before the options
  std::vector<cli_option_decl> options = {};
  int column = 0;             // where the rows' help texts begin, after the two blanks of indent
  std::string epilogue = {};  // printed as it stands after the rows
  cli_other_words other_words = cli_other_words::refused;
  std::vector<const command_decl*> subcommands = {};
  // Headings of the rows and options sections, each after an empty line; empty: none.
  std::string_view rows_heading = {};
  std::string_view options_heading = {};
  int rows_column = 0;  // 0: `column`
};

// Writes the command's help: its usage forms, rows and options, and the epilogue.
void cli_print_help(const command_decl& decl, FILE* to);
// Writes the usage forms of the command and of its subcommands, each once, as lines indented by
// `indent` blanks.
void cli_print_forms(const command_decl& decl, int indent, FILE* to);
// The subcommand of that word, or null.
const command_decl* cli_subcommand(const command_decl& decl, std::string_view word);
// Whether the word asks for help: "--help" or "-h".
bool cli_is_help_switch(std::string_view word);

struct cli_option {
  std::vector<std::string_view> names;  // every spelling: "--type", "-t"
  bool takes_value = false;             // the next word is its value
  cli_action apply;                     // called with the value, or with the option for a flag
};

struct cli_table {
  std::vector<cli_option> options = {};
  // A word that is none of the options: an operand, or a word the command refuses with its own
  // message. Unset: the declaration's rule for other words ("felk: unknown option '%s'", 1).
  cli_action other = nullptr;
  // An option that takes a value, given as the last word. Unset: handled like `other`.
  cli_action missing_value = nullptr;
};

// Reads argv[first] to argv[argc - 1] in order. Returns 0 when every word was taken, else the
// first non-zero status an action returned.
int cli_read(int argc, char** argv, int first, const cli_table& table);
// The same, for a command with a declaration: the table must have an action for every declared
// option under the same spellings (shown and aliases) and nothing else; otherwise nothing is
// read and the result is a failure after "felk: internal error: ...". A word that is no option
// goes to `other` when set, else follows the declaration's rule.
int cli_read(int argc, char** argv, int first, const command_decl& decl, cli_table table);

// Stock actions.
cli_action cli_store(const char*& slot);    // keeps the word (the last one given wins)
cli_action cli_operand(const char*& slot);  // "-..." is an unknown option, else as cli_store
cli_action cli_set(bool& flag);             // sets the flag, whatever the word
int cli_unknown_option(const char* word);   // "felk: unknown option '%s'", status 1
int cli_unexpected(const char* word);       // "felk: unexpected argument '%s'", status 1
int cli_ignore(const char* word);           // takes the word and does nothing with it

// A name read where an option could stand (a project, dependency, index source, tool or
// endpoint name) that begins with "-" is refused: "felk: <command>: unknown option '%s'",
// status 1. Returns 0 for any other name.
int cli_refuse_option_as_name(const char* command, const char* name);
