// Versions of four numeric parts with an optional pre-release, and requirements built from the
// operators =, >, >=, <, <=, ^ and ~. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

struct semver_t {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  int32_t build = 0;
  text<32> prerelease;
};

enum semver_op_t : int32_t {
  SEMVER_OP_EQ = 0,
  SEMVER_OP_GT = 1,
  SEMVER_OP_GE = 2,
  SEMVER_OP_LT = 3,
  SEMVER_OP_LE = 4,
  SEMVER_OP_CARET = 5,
  SEMVER_OP_TILDE = 6,
};

struct semver_constraint_t {
  semver_op_t op = SEMVER_OP_EQ;
  semver_t version;
};

struct semver_constraints_t {
  std::vector<semver_constraint_t> items;
};

// 0 and out filled, or -1 (out zeroed) when the text has no leading number.
int semver_parse(std::string_view text, semver_t& out);
// Negative, zero or positive as a ranks below, equal to or above b.
int semver_compare(const semver_t& a, const semver_t& b);
// True when both texts read as versions and the first does not rank below the second.
bool semver_text_not_lower(std::string_view a, std::string_view b);
// Always 0 here: an empty text gives an empty list, which every version satisfies.
int semver_parse_constraints(std::string_view text, semver_constraints_t& out);
// What keeps a requirement text from reading as one, or an empty text when it reads: each of its
// comma-separated constraints must be an optional operator and a whole version (an optional
// "v", one to four numbers joined by dots, optionally "-" and a pre-release). An empty text is
// any version. semver_parse_constraints reads every text somehow; commands check first.
std::string semver_requirement_problem(std::string_view text);
// 1 when the version meets every constraint of the list (an empty list: any version), else 0.
int semver_satisfies(const semver_t& version, const semver_constraints_t& list);
// "<major>.<minor>.<patch>.<build>", then "-<pre-release>" when there is one.
std::string semver_format(const semver_t& version);

// A repository tag read as a version: an optional leading "v", then one to four numbers joined
// by dots, then optionally "-" and a pre-release of letters, digits, dots and hyphens. Any other
// text (a tag naming no version) gives -1.
int semver_parse_tag(std::string_view tag, semver_t& out);

enum class semver_tag_choice {
  chosen,          // `chosen` holds the highest tag that meets the requirement
  no_version_tag,  // no tag reads as a version
  none_satisfies,  // version tags exist, but none meets the requirement
};

// The highest tag meeting the requirement; the first of equal ones wins. Pre-releases count only
// when the requirement itself names one.
semver_tag_choice semver_choose_tag(const std::vector<std::string>& tags,
                                    std::string_view requirement, std::string& chosen);
