#include "text.hpp"

#include <gtest/gtest.h>

TEST(EscapeControls, ShowsTerminalControlsAndKeepsEverythingElse) {
  struct row {
    std::string_view in;
    const char* out;
  };
  const row rows[] = {
      {"plain text", "plain text"},
      {"line\nnext\tcol", "line\nnext\tcol"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"fake\rfelk: ok", "fake\\x0dfelk: ok"},
      {"del\x7f", "del\\x7f"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& r : rows) EXPECT_EQ(escape_controls(r.in), r.out);
}

TEST(Text, CutsToItsCapacityAtTheFirstNul) {
  text<4> t = "abcdef";
  EXPECT_EQ(t, "abc");
  t = std::string_view("a\0b", 3);
  EXPECT_EQ(t.size(), 1u);
}

TEST(ClosestNames, OffersOnlyNamesATypoCouldHaveMeant) {
  const std::vector<std::string> known = {"init", "fetch", "list", "search", "self-update",
                                          "Uart", "uart", "ab"};
  struct row {
    std::string_view word;
    std::vector<std::string> out;
  };
  const std::vector<row> rows = {
      {"fecth", {"fetch"}},             // a transposition is one edit
      {"FETCH", {"fetch"}},             // letter case alone
      {"UART", {"Uart", "uart"}},       // every spelling that differs only in case
      {"ini", {"init"}},                // one edit in a short word
      {"seach", {"search"}},            // the smallest distance wins
      {"slef-updat", {"self-update"}},  // two edits in a long word
      {"lsit", {"list"}},
      {"serach-all", {}},               // three edits: too far
      {"ab", {}},                       // the word itself is no suggestion
      {"ac", {}},                       // two letters: only letter case counts
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(closest_names(r.word, known), r.out) << r.word;
}

TEST(ClosestNames, DidYouMeanJoinsTheNamesAndEscapesThem) {
  EXPECT_EQ(did_you_mean("fecth", {"fetch"}), "; did you mean 'fetch'?");
  EXPECT_EQ(did_you_mean("x", {"fetch"}), "");
  EXPECT_EQ(did_you_mean("abcd", {"abce", "abcf", "\x1b" "bcd"}),
            "; did you mean 'abce', 'abcf' or '\\x1bbcd'?");
}
