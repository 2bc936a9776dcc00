/*
 * Tests the version module: reading text into semver_t with up to four numeric parts and a
 * prerelease, ordering versions, reading comma-separated requirements into constraint lists,
 * checking versions against them, reading and choosing tags, and naming what is wrong with a
 * requirement. semver_format always prints four parts, so the tables compare normalised text. The
 * helpers parse through the same functions under test, so a bad fixture shows as a failure naming
 * its text.
 */
#include "semver.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// A failed parse is recorded against the text, but whatever the parse left is still returned.
semver_t v(const char* s) {
  semver_t out;
  EXPECT_EQ(semver_parse(s, out), 0) << s;
  return out;
}

bool admits(const char* requirement, const char* version) {
  semver_constraints_t list;
  EXPECT_EQ(semver_parse_constraints(requirement, list), 0);
  // Only a return of 1 counts as admitted, so any other value reads as refused.
  return semver_satisfies(v(version), list) == 1;
}

std::string describe(const semver_constraints_t& list) {
  // Names are picked with c.op as an index, so this array assumes the op values run from zero in
  // this order.
  static const char* const ops[] = {"=", ">", ">=", "<", "<=", "^", "~"};
  std::string out;
  for (const auto& c : list.items) {
    if (!out.empty()) out += " ";
    out += ops[c.op] + semver_format(c.version);
  }
  return out;
}

}  // namespace

TEST(SemverParse, Table) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: not a version
  };
  // "99999999999.1" clamps the major to 2147483647, and a prerelease keeps 31 characters (26
  // letters and "01234"). A fifth part is dropped, "-1.2.3-x" keeps its minus sign, and spaces and
  // "+" before digits are passed over.
  const Case cases[] = {
      {"1.2.3", "1.2.3.0"},
      {"v2", "2.0.0.0"},
      {"V2", "2.0.0.0"},
      {"1.2.3.4-rc.1", "1.2.3.4-rc.1"},
      {"1.2.3-beta", "1.2.3.0-beta"},
      {"1.2-rc1", "1.2.0.0"},
      {"1.2.3-", "1.2.3.0"},
      {"1.2.3.4.5", "1.2.3.4"},
      {" 1. 2.+3", "1.2.3.0"},
      {"-1.2.3-x", "-1.2.3.0-x"},
      {"1.2x.3-y", "1.2.0.0-y"},
      {"99999999999.1", "2147483647.1.0.0"},
      {"1.2.3-abcdefghijklmnopqrstuvwxyz0123456789", "1.2.3.0-abcdefghijklmnopqrstuvwxyz01234"},
      {"", nullptr},
      {"v", nullptr},
      {"abc", nullptr},
      {"vv1.2", nullptr},
  };
  for (const auto& c : cases) {
    semver_t out;
    // The preset 7 shows that a failed parse resets the whole value to 0.0.0.0.
    out.major = 7;
    if (!c.formatted) {
      EXPECT_EQ(semver_parse(c.text, out), -1) << c.text;
      EXPECT_EQ(semver_format(out), "0.0.0.0") << c.text;
      continue;
    }
    ASSERT_EQ(semver_parse(c.text, out), 0) << c.text;
    EXPECT_EQ(semver_format(out), c.formatted) << c.text;
  }
}

TEST(SemverCompare, OrderIsTotal) {
  // Each entry ranks strictly below the next.
  const char* const ascending[] = {
      "1.2.3.0-RC1", "1.2.3.0-alpha", "1.2.3.0-beta", "1.2.3.0-rc", "1.2.3.0-rc1", "1.2.3.0-rc10",
      "1.2.3.0-rc9", "1.2.3",         "1.2.3.1",      "1.2.4",      "1.10",        "2.0.0.0-rc1",
      "2",           "10.0",
  };
  const std::size_t n = sizeof ascending / sizeof *ascending;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const int c = semver_compare(v(ascending[i]), v(ascending[j]));
      // Only signs are compared. Checking every pair both ways proves the result antisymmetric and
      // in line with the list.
      EXPECT_EQ((c > 0) - (c < 0), (i > j) - (i < j)) << ascending[i] << " vs " << ascending[j];
    }
  }
  // A leading "v" and a written zero part change nothing.
  EXPECT_EQ(semver_compare(v("1.2.3"), v("v1.2.3.0")), 0);
}

TEST(SemverConstraints, ReadingTable) {
  struct Case {
    const char* text;
    const char* read;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {">=1.0 <2.0", ">=1.0.0.0"},
      {">=1.0, <2.0", ">=1.0.0.0 <2.0.0.0"},
      {">= 1.0 , < 2.0", ">=1.0.0.0 <2.0.0.0"},
      {"1.0,", "^1.0.0.0"},
      {">=1.0,,<2.0", ">=1.0.0.0 ^0.0.0.0 <2.0.0.0"},
      {"*", "^0.0.0.0"},
      {">=", ">=0.0.0.0"},
      {"==1.2,=3,~4,^5,<=6,>7", "=1.2.0.0 =3.0.0.0 ~4.0.0.0 ^5.0.0.0 <=6.0.0.0 >7.0.0.0"},
      {"=1.2.3-rc1", "=1.2.3.0-rc1"},
      // 31 kept characters, then the rest is a constraint of its own.
      {"1.2.3-aaaaaaaaaaaaaaaaaaaaaaaaa>=4", "^1.2.3.0-aaaaaaaaaaaaaaaaaaaaaaaaa >=4.0.0.0"},
      {"1 . 2 . 3 - a a", "^1.2.3.0-aa"},
  };
  for (const auto& c : cases) {
    semver_constraints_t list;
    // The three prefilled items show that parsing replaces the list rather than appending to it.
    list.items.resize(3);
    ASSERT_EQ(semver_parse_constraints(c.text, list), 0) << c.text;
    EXPECT_EQ(describe(list), c.read) << c.text;
  }
}

TEST(SemverConstraints, TextBeyond255CharactersIsIgnored) {
  std::string text;
  while (text.size() < 250) text += "1,";  // 125 constraints in 250 characters
  semver_constraints_t list;
  // The 250 characters of "1," leave 5 of the 255, so "1234567" is cut to "12345" and "<1" is
  // never read: 125 + 1 = 126 constraints.
  ASSERT_EQ(semver_parse_constraints(text + "1234567,<1", list), 0);
  ASSERT_EQ(list.items.size(), 126u);
  EXPECT_EQ(semver_format(list.items.back().version), "12345.0.0.0");
  EXPECT_EQ(list.items.back().op, SEMVER_OP_CARET);
}

TEST(SemverSatisfies, WhatEachRequirementAdmits) {
  struct Case {
    const char* requirement;
    std::vector<const char*> in;
    std::vector<const char*> out;
  };
  const Case cases[] = {
      {"^1.2.3", {"1.2.3", "1.9.9.9", "2.0.0.0-rc1"}, {"1.2.2.9", "2.0", "1.2.3.0-rc1"}},
      {"1.2.3", {"1.2.3", "1.99"}, {"2.0", "1.2.2"}},
      {"^0.2.3", {"0.2.3", "0.9"}, {"1.0", "0.2.2"}},
      {"~1.2.3", {"1.2.3", "1.2.3.9"}, {"1.2.4", "1.2.2"}},
      {"~1.2.3.4", {"1.2.3.4", "1.2.3.99"}, {"1.2.3.3", "1.2.4"}},
      {"~1.2", {"1.2", "1.2.0.7"}, {"1.2.1", "1.3"}},
      {"^1.2", {"1.9.9.9", "2.0.0.0-rc1"}, {"2.0.0.0"}},
      {">=1.0, <2.0", {"1.0", "1.9.9.9", "2.0.0.0-rc1"}, {"0.9", "2.0"}},
      {"=1.2.3", {"1.2.3.0"}, {"1.2.3.0-rc1", "1.2.3.1"}},
      {"=1.2.3-rc1", {"1.2.3.0-rc1"}, {"1.2.3", "1.2.3.0-rc2"}},
      {"<=1.2.3", {"1.2.3.0-rc1", "1.2.3"}, {"1.2.3.1"}},
      {">1.2.3-rc1", {"1.2.3", "1.2.3.0-rc2"}, {"1.2.3.0-rc1"}},
      {"", {"0.0.0.1", "99"}, {}},
      {"*", {"0.5"}, {"1.0"}},
      {">=", {"0", "99"}, {}},
      {">=1.0,,<2.0", {}, {"1.0", "1.5", "0.5"}},
      {"^2147483647", {"2147483647.5"}, {"2147483646"}},
  };
  for (const auto& c : cases) {
    for (const char* version : c.in) {
      EXPECT_TRUE(admits(c.requirement, version)) << c.requirement << " should admit " << version;
    }
    for (const char* version : c.out) {
      EXPECT_FALSE(admits(c.requirement, version)) << c.requirement << " admits " << version;
    }
  }
}

TEST(SemverTag, ReadsOnlyTagsThatAreVersions) {
  struct Case {
    const char* tag;
    const char* formatted;  // nullptr: no version
  };
  // Tags are read more strictly than semver_parse reads versions. Only a lowercase "v" is allowed,
  // with no empty or trailing part, at most four parts, a non-empty prerelease without spaces, and
  // no "+".
  const Case cases[] = {
      {"v1.4.2", "1.4.2.0"},         {"1.4.2", "1.4.2.0"},   {"v2", "2.0.0.0"},
      {"v2.1.0-rc1", "2.1.0.0-rc1"}, {"1.2.3.4", "1.2.3.4"}, {"V1.0", nullptr},
      {"release-1.0", nullptr},      {"v1.0.", nullptr},     {"v1..0", nullptr},
      {"1.2.3.4.5", nullptr},        {"v1.0-", nullptr},     {"v1.0-rc 1", nullptr},
      {"latest", nullptr},           {"v", nullptr},         {"1.0+build", nullptr},
  };
  for (const auto& c : cases) {
    semver_t out;
    const int status = semver_parse_tag(c.tag, out);
    if (c.formatted) {
      EXPECT_EQ(status, 0) << c.tag;
      EXPECT_EQ(semver_format(out), c.formatted) << c.tag;
    } else {
      EXPECT_EQ(status, -1) << c.tag;
    }
  }
}

TEST(SemverTag, ChoosesTheHighestTagMeetingTheRequirement) {
  const std::vector<std::string> tags = {"v1.0.0", "v1.4.2",     "notes",
                                         "v2.0.0", "v2.1.0-rc1", "1.3.9"};
  struct Case {
    const char* requirement;
    semver_tag_choice result;
    const char* chosen;
  };
  // The chosen text is the tag as written, not reformatted, and "notes" is ignored. v2.1.0-rc1 is
  // passed over by ">=1.0" and ">2.0.0" but chosen by ">=2.1.0-rc0". With no match, chosen stays
  // empty.
  const Case cases[] = {
      {"^1.0", semver_tag_choice::chosen, "v1.4.2"},
      {"~1.3.9", semver_tag_choice::chosen, "1.3.9"},
      {">=1.0", semver_tag_choice::chosen, "v2.0.0"},
      {">=2.1.0-rc0", semver_tag_choice::chosen, "v2.1.0-rc1"},
      {">=1.0, <1.4", semver_tag_choice::chosen, "1.3.9"},
      {"^3.0", semver_tag_choice::none_satisfies, ""},
      {">2.0.0", semver_tag_choice::none_satisfies, ""},
  };
  for (const auto& c : cases) {
    std::string chosen;
    EXPECT_EQ(semver_choose_tag(tags, c.requirement, chosen), c.result) << c.requirement;
    EXPECT_EQ(chosen, c.chosen) << c.requirement;
  }
  std::string chosen;
  EXPECT_EQ(semver_choose_tag({"latest", "stable"}, "^1.0", chosen),
            semver_tag_choice::no_version_tag);
  // A list with no version tag, the empty list included, gives no_version_tag rather than
  // none_satisfies.
  EXPECT_EQ(semver_choose_tag({}, "^1.0", chosen), semver_tag_choice::no_version_tag);
}

TEST(SemverRequirement, ReadsOrNamesWhatIsWrong) {
  // These texts are held to more than semver_parse_constraints asks. "*", a space between
  // constraints, a wildcard part, trailing text, a fifth part and an empty constraint are each
  // named, quoting the text after the operator. "1.0000000000001" passes since its leading zeros
  // keep the value small, while "1.99999999999" overflows.
  const struct {
    const char* text;
    const char* problem;  // empty when the text reads as a requirement
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"^1.2", ""},
      {"~1.2.3", ""},
      {">=1.0,<2.0", ""},
      {" >= 1.0 , < 2.0 ", ""},
      {"2025.06", ""},
      {"=v1.2.3.4", ""},
      {">=2.1.0-rc0", ""},
      {"latest", "'latest' is not a version"},
      {"*", "'*' is not a version"},
      {">=4.4 <4.5", "'4.4 <4.5' is not a version"},
      {"4.4.*", "'4.4.*' is not a version"},
      {"^3 garbage", "'3 garbage' is not a version"},
      {"=2025.06a", "'2025.06a' is not a version"},
      {"1.2.3.4.5", "'1.2.3.4.5' is not a version"},
      {"vv1.0", "'vv1.0' is not a version"},
      {"^", "'^' names no version"},
      {"^1.0,", "an empty constraint"},
      {"^1.0,,<2", "an empty constraint"},
      {"1.99999999999", "'1.99999999999' has a number too large"},
      {"1.0000000000001", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semver_requirement_problem(c.text), c.problem) << c.text;
  }
  // 256 characters exceed the 255 the reader takes.
  EXPECT_EQ(semver_requirement_problem(std::string(256, '1')), "longer than 255 characters");
}
