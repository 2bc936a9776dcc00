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
