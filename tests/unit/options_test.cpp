/*
 * Exercises the command-line layer with one shared declaration, kDemo, and its subcommand kSub.
 * The help test renders kDemo into a string and compares the whole layout. The read tests pair
 * kDemo with a cli_table, whose rows give each option's names, whether a value follows and the
 * action to run. cli_read must find table and declaration in agreement before it reads any word.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "felk.hpp"

namespace {

// open_memstream grows buffer as cli_print_help writes, and buffer and size are settled only once
// the stream is closed. So the string is built after fclose, and the buffer is then released with
// free.
std::string help_text(const command_decl& decl) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  cli_print_help(decl, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

const command_decl kSub{.words = "demo sub", .usage = {"demo sub <x>"}};

const command_decl kDemo{
    .words = "demo",
    .usage = {"demo <name> [--level <n>]\n[--quiet]", "demo sub <x>"},
    .rows = {{"<name>", "what to show\nand more"}},
    .options = {{.names = {"--level", "-l"}, .value = "<n>", .help = "how deep"},
                {.names = {"--quiet"}, .help = "say less", .aliases = {"-q"}},
                {.names = {"--a-very-long-option"}, .help = "past the column"}},
    .column = 12,
    .epilogue = "\nThe end.\n",
    .subcommands = {&kSub},
};

}  // namespace

TEST(CliHelp, LaysOutFormsRowsAndOptions) {
  // Help text starts 12 columns after the two-space indent, at character 14. "  <name>" is 8
  // characters, so 6 spaces follow, and the continuation line gets 14 spaces. "--level, -l <n>"
  // reaches 17, past 14, so only two spaces follow it. The second line of a usage form lines up
  // under "<name>", 17 characters in. Aliases such as "-q" are not printed.
  EXPECT_EQ(help_text(kDemo),
            "Usage: felk demo <name> [--level <n>]\n"
            "                 [--quiet]\n"
            "       felk demo sub <x>\n"
            "  <name>      what to show\n"
            "              and more\n"
            "  --level, -l <n>  how deep\n"
            "  --quiet     say less\n"
            "  --a-very-long-option  past the column\n"
            "\nThe end.\n");
  // Only the subcommand's own word finds it; the parent's word "demo" finds nothing.
  EXPECT_EQ(cli_subcommand(kDemo, "sub"), &kSub);
  EXPECT_EQ(cli_subcommand(kDemo, "demo"), nullptr);
}

TEST(CliRead, TakesTheDeclaredOptionsAndItsRuleForOtherWords) {
  const char* level = nullptr;
  bool quiet = false;
  // Here "-q" sits among the names beside "--quiet", while the declaration lists it as an alias,
  // and the read still succeeds.
  const cli_table table{.options = {{{"--level", "-l"}, true, cli_store(level)},
                                    {{"--quiet", "-q"}, false, cli_set(quiet)},
                                    {{"--a-very-long-option"}, false, cli_ignore}}};
  char* argv[] = {const_cast<char*>("demo"), const_cast<char*>("-l"), const_cast<char*>("3"),
                  const_cast<char*>("-q"), const_cast<char*>("stray")};
  // With argc 4 the word "stray" is not seen. Reading starts at index 1, past "demo", and "-l"
  // takes "3" as its value.
  EXPECT_EQ(cli_read(4, argv, 1, kDemo, table), 0);
  EXPECT_STREQ(level, "3");
  EXPECT_TRUE(quiet);
  // A word that is no option: refused by default, left alone where the declaration says so.
  EXPECT_EQ(cli_read(5, argv, 1, kDemo, table), kExitUsage);
  command_decl lenient = kDemo;
  lenient.other_words = cli_other_words::ignored;
  EXPECT_EQ(cli_read(5, argv, 1, lenient, table), 0);
}

TEST(CliRead, RefusesATableThatDiffersFromTheDeclaration) {
  char* argv[] = {const_cast<char*>("demo")};
  const cli_table missing{.options = {{{"--level", "-l"}, true, cli_ignore}}};
  const cli_table undeclared{.options = {{{"--level", "-l"}, true, cli_ignore},
                                         {{"--quiet", "-q"}, false, cli_ignore},
                                         {{"--loud"}, false, cli_ignore}}};
  const cli_table wrong_arity{.options = {{{"--level", "-l"}, false, cli_ignore},
                                          {{"--quiet", "-q"}, false, cli_ignore},
                                          {{"--a-very-long-option"}, false, cli_ignore}}};
  const cli_table alias_lost{.options = {{{"--level", "-l"}, true, cli_ignore},
                                         {{"--quiet"}, false, cli_ignore},
                                         {{"--a-very-long-option"}, false, cli_ignore}}};
  for (const cli_table* table : {&missing, &undeclared, &wrong_arity, &alias_lost}) {
    // argc 1 leaves no words to read, so each failure comes from the comparison alone. A missing
    // option, an extra one, a wrong takes-value flag and a lost alias each give kExitFailure
    // rather than kExitUsage.
    EXPECT_EQ(cli_read(1, argv, 1, kDemo, *table), kExitFailure);
  }
}
