/*
 * Reads command-line words against a table of actions, and prints help from a command declaration.
 * cli_read walks argv from `first` and matches each word to an option by its exact spelling. A
 * flag's action gets the flag's own word, and a value option's action gets the next word. Any
 * other word goes to the table's `other` action, and the first non-zero status stops reading. The
 * declaration overload first checks that the table's options match the declared ones, then fills
 * in `other` from the declaration's rule.
 */
#include "options.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "felk.hpp"
#include "report.hpp"

namespace {

// This is a linear search, and the first option with an equal spelling wins, so a spelling listed
// in two options goes to the earlier one.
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

void print_blanks(int count, FILE* to) {
  std::fprintf(to, "%*s", count, "");
}

// The first line after `lead`, each later one indented by `indent` blanks.
void print_lines(std::string_view lead, std::string_view text, int indent, FILE* to) {
  std::fwrite(lead.data(), 1, lead.size(), to);
  // The loop runs at least once, so an empty text still prints the lead and a newline; each later
  // line gets `indent` blanks in place of the lead.
  for (bool first = true;; first = false) {
    const std::size_t end = text.find('\n');
    if (!first) print_blanks(indent, to);
    const std::string_view line = text.substr(0, end);
    std::fwrite(line.data(), 1, line.size(), to);
    std::fputc('\n', to);
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void print_row(std::string_view label, std::string_view help, int column, FILE* to) {
  std::string lead = "  " + std::string(label);
  // A label shorter than the column is padded up to it: "-t" with column 10 gets 8 blanks, so its
  // help starts 12 characters in. A longer label gets just two blanks, while continuation lines
  // still sit at column + 2.
  if (static_cast<int>(label.size()) < column) {
    lead.append(column - label.size(), ' ');
  } else {
    lead += "  ";
  }
  print_lines(lead, help, column + 2, to);
}

std::string option_label(const cli_option_decl& option) {
  std::string label;
  for (std::string_view name : option.names) {
    if (!label.empty()) label += ", ";
    label += name;
  }
  if (!option.value.empty()) label.append(" ").append(option.value);
  return label;
}

void print_heading(std::string_view heading, FILE* to) {
  if (heading.empty()) return;
  std::fprintf(to, "\n%.*s\n", static_cast<int>(heading.size()), heading.data());
}

// Continuation lines sit under the operands, past the lead, the command words and one blank: for
// "init" under "Usage: felk " that is 12 + 4 + 1 = 17.
int form_indent(const command_decl& decl, int lead) {
  return lead + static_cast<int>(decl.words.size()) + 1;
}

void collect_forms(const command_decl& decl, int indent, std::set<std::string_view>& printed,
                   FILE* to) {
  const std::string lead(indent, ' ');
  for (std::string_view form : decl.usage) {
    // A form shared by several commands is printed only where it is first reached, depth first.
    if (!printed.insert(form).second) continue;
    print_lines(lead, form, form_indent(decl, indent), to);
  }
  for (const command_decl* sub : decl.subcommands) collect_forms(*sub, indent, printed, to);
}

std::vector<std::string_view> spellings(const std::vector<std::string_view>& names,
                                        const std::vector<std::string_view>& aliases = {}) {
  std::vector<std::string_view> all(names);
  all.insert(all.end(), aliases.begin(), aliases.end());
  std::sort(all.begin(), all.end());
  return all;
}

bool declared(const cli_option& option, const command_decl& decl) {
  const auto wanted = spellings(option.names);
  return std::any_of(decl.options.begin(), decl.options.end(), [&](const cli_option_decl& d) {
    // A declared option with a value must take one, and a declared flag must not.
    return spellings(d.names, d.aliases) == wanted && d.value.empty() != option.takes_value;
  });
}

bool table_matches(const cli_table& table, const command_decl& decl) {
  // Equal counts, every table option declared, and no two table options with the same spellings
  // together mean a one-to-one match.
  if (table.options.size() != decl.options.size()) return false;
  std::set<std::vector<std::string_view>> seen;
  for (const auto& option : table.options) {
    if (!declared(option, decl) || !seen.insert(spellings(option.names)).second) return false;
  }
  return true;
}

}  // namespace

void cli_print_help(const command_decl& decl, FILE* to) {
  const int indent = form_indent(decl, 12);
  for (std::size_t i = 0; i < decl.usage.size(); ++i) {
    print_lines(i == 0 ? "Usage: felk " : "       felk ", decl.usage[i], indent, to);
  }
  print_heading(decl.rows_heading, to);
  const int rows_column = decl.rows_column ? decl.rows_column : decl.column;
  for (const auto& row : decl.rows) print_row(row.label, row.help, rows_column, to);
  print_heading(decl.options_heading, to);
  for (const auto& option : decl.options) {
    if (!option.help.empty()) print_row(option_label(option), option.help, decl.column, to);
  }
  std::fputs(decl.epilogue.c_str(), to);
}

void cli_print_forms(const command_decl& decl, int indent, FILE* to) {
  std::set<std::string_view> printed;
  collect_forms(decl, indent, printed, to);
}

const command_decl* cli_subcommand(const command_decl& decl, std::string_view word) {
  for (const command_decl* sub : decl.subcommands) {
    const std::string_view words = sub->words;
    // Compares the last word: "add" for "index add". With no blank, rfind gives npos, and npos + 1
    // wraps to 0, so the whole words are compared.
    if (words.substr(words.rfind(' ') + 1) == word) return sub;
  }
  return nullptr;
}

bool cli_is_help_switch(std::string_view word) {
  return word == "--help" || word == "-h";
}

int cli_read(int argc, char** argv, int first, const cli_table& table) {
  for (int i = first; i < argc; ++i) {
    const cli_option* option = find_option(table, argv[i]);
    int status;
    if (!option) {
      status = take_other(table, argv[i]);
    } else if (!option->takes_value) {
      status = option->apply(argv[i]);
    } else if (i + 1 < argc) {
      // The value word is consumed here, so it is never matched as an option.
      status = option->apply(argv[++i]);
    } else {
      status = table.missing_value ? table.missing_value(argv[i]) : take_other(table, argv[i]);
    }
    if (status != 0) return status;
  }
  return 0;
}

int cli_read(int argc, char** argv, int first, const command_decl& decl, cli_table table) {
  if (!table_matches(table, decl)) {
    report_errorf("internal error: the options of '%.*s' differ from its help",
                  static_cast<int>(decl.words.size()), decl.words.data());
    return kExitFailure;
  }
  if (!table.other) {
    // The table was passed by value, so filling in the default leaves the caller's table
    // unchanged.
    table.other = decl.other_words == cli_other_words::ignored ? cli_ignore : cli_unknown_option;
  }
  return cli_read(argc, argv, first, table);
}

cli_action cli_store(const char*& slot) {
  // The action keeps a reference to the slot, so the slot must outlive it.
  return [&slot](const char* word) {
    slot = word;
    return 0;
  };
}

cli_action cli_operand(const char*& slot) {
  return [&slot](const char* word) {
    // Only the first character is checked, so a lone "-" is refused as well.
    if (word[0] == '-') return cli_unknown_option(word);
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
  report_errorf("unknown option '%s'", word);
  return kExitUsage;
}

int cli_unexpected(const char* word) {
  report_errorf("unexpected argument '%s'", word);
  return kExitUsage;
}

int cli_ignore(const char*) {
  return 0;
}

int cli_refuse_option_as_name(const char* command, const char* name) {
  if (name[0] != '-') return 0;
  report_errorf("%s: unknown option '%s'", command, name);
  return kExitUsage;
}
