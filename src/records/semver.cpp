/*
 * Reads, ranks and matches versions of four int32 parts plus an optional pre-release, and turns
 * requirement texts into lists of operator and version constraints. semver_parse is lenient and
 * keeps whatever leading numbers it finds. semver_parse_tag and semver_requirement_problem accept
 * only whole versions. semver_choose_tag runs a requirement through semver_parse_constraints, then
 * reads each tag with semver_parse_tag and keeps the highest one that semver_satisfies accepts.
 */
#include "semver.hpp"

#include <cctype>
#include <climits>
#include <cstdio>

namespace {

// A constraint's version token keeps at most 31 characters; constraint_problem rejects longer
// versions rather than letting read_token cut them.
constexpr std::size_t kTokenMax = 31;
// semver_parse_constraints reads only the first 255 characters, and semver_requirement_problem
// rejects longer texts.
constexpr std::size_t kRequirementMax = 255;

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One "%d" conversion: optional whitespace, an optional sign, at least one digit. Values
// beyond the 32-bit range saturate instead of wrapping.
bool scan_int(std::string_view s, std::size_t& pos, int32_t& out) {
  std::size_t p = pos;
  while (p < s.size() && is_space(s[p])) ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  if (p >= s.size() || !is_digit(s[p])) return false;
  long long value = 0;
  for (; p < s.size() && is_digit(s[p]); ++p) {
    // Digits stop accumulating once the value passes INT_MAX + 1, so the long long never
    // overflows. Keeping INT_MAX + 1 lets "-2147483648" become INT_MIN exactly. "99999999999"
    // stops growing early and is clamped to INT_MAX.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (s[p] - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  out = static_cast<int32_t>(value);
  pos = p;
  return true;
}

// The text after the first '-' that follows at least two dots. "1.2.3-beta.1" gives "beta.1", but
// "1.2-rc" gives nothing, because only one dot precedes its dash.
std::string_view prerelease_of(std::string_view s) {
  int dots = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') ++dots;
    if (s[i] == '-' && dots >= 2) return s.substr(i + 1);
  }
  return {};
}

semver_t upper_bound_of(const semver_constraint_t& c) {
  semver_t bound;
  if (c.op == SEMVER_OP_CARET) {
    bound.major = c.version.major + 1;
  } else {
    bound.major = c.version.major;
    bound.minor = c.version.minor;
    bound.patch = c.version.patch + 1;
  }
  return bound;
}

// Two-character operators come before their one-character prefixes, so "<=" is not read as "<".
// With no operator, pos is left alone and caret applies: "1.2" means "^1.2".
semver_op_t read_operator(std::string_view s, std::size_t& pos) {
  auto starts = [&](std::string_view op) { return s.substr(pos, op.size()) == op; };
  struct {
    std::string_view text;
    semver_op_t op;
  } const table[] = {{"<=", SEMVER_OP_LE},   {"<", SEMVER_OP_LT},   {">=", SEMVER_OP_GE},
                     {">", SEMVER_OP_GT},    {"==", SEMVER_OP_EQ},  {"=", SEMVER_OP_EQ},
                     {"^", SEMVER_OP_CARET}, {"~", SEMVER_OP_TILDE}};
  for (const auto& entry : table) {
    if (starts(entry.text)) {
      pos += entry.text.size();
      return entry.op;
    }
  }
  return SEMVER_OP_CARET;
}

// The token runs to the next comma or the end, leaves whitespace out and stops after 31 kept
// characters without consuming the one it stopped at.
std::string read_token(std::string_view s, std::size_t& pos) {
  std::string token;
  while (pos < s.size() && s[pos] != ',' && token.size() < kTokenMax) {
    if (!is_space(s[pos])) token.push_back(s[pos]);
    ++pos;
  }
  return token;
}

}  // namespace

// Reads up to four parts and stops at the first one that is not a dot followed by a number,
// keeping what was read. "1.2.x" gives 1.2.0.0. Only a missing first number fails.
int semver_parse(std::string_view text, semver_t& out) {
  out = semver_t{};
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  semver_t v;
  int32_t* parts[] = {&v.major, &v.minor, &v.patch, &v.build};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') break;
      std::size_t after_dot = pos + 1;
      if (!scan_int(text, after_dot, *parts[i])) break;
      pos = after_dot;
    } else if (!scan_int(text, pos, *parts[0])) {
      return -1;
    }
  }
  v.prerelease = prerelease_of(text);
  out = v;
  return 0;
}

int semver_compare(const semver_t& a, const semver_t& b) {
  const int32_t pa[] = {a.major, a.minor, a.patch, a.build};
  const int32_t pb[] = {b.major, b.minor, b.patch, b.build};
  for (int i = 0; i < 4; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  // A version without a pre-release ranks above the same numbers with one: for a = 1.0.0 and b =
  // 1.0.0-rc the result is 1 - 0 = 1. Two empty pre-releases give 0.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return static_cast<int>(a.prerelease.empty()) - static_cast<int>(b.prerelease.empty());
  }
  // std::string compares bytes as unsigned characters, a prefix ranking lower.
  int c = a.prerelease.str().compare(b.prerelease.str());
  // Folds the byte comparison into -1, 0 or 1.
  return (c > 0) - (c < 0);
}

bool semver_text_not_lower(std::string_view a, std::string_view b) {
  semver_t x, y;
  return semver_parse(a, x) == 0 && semver_parse(b, y) == 0 && semver_compare(x, y) >= 0;
}

// Each round skips spaces, reads an operator, then a version token up to the next comma. ">=1.0,
// <2.0" gives two constraints.
int semver_parse_constraints(std::string_view text, semver_constraints_t& out) {
  out.items.clear();
  std::string_view s = text.substr(0, kRequirementMax);
  std::size_t pos = 0;
  for (;;) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (pos >= s.size()) return 0;
    semver_constraint_t c;
    c.op = read_operator(s, pos);
    while (pos < s.size() && is_space(s[pos])) ++pos;
    std::string token = read_token(s, pos);
    // The result is not checked: a token with no leading number leaves this constraint's version
    // at 0.0.0.0.
    semver_parse(token, c.version);
    out.items.push_back(c);
    if (pos < s.size() && s[pos] == ',') ++pos;
    if (pos >= s.size()) return 0;
  }
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Numbers that fit the version's parts: at most nine digits after leading zeros.
bool numbers_fit(std::string_view s) {
  std::size_t run = 0;
  bool leading = true;
  for (char c : s) {
    if (c == '.' || c == '-') {
      run = 0;
      leading = true;
      if (c == '-') return true;
      continue;
    }
    if (leading && c == '0') continue;
    leading = false;
    if (++run > 9) return false;
  }
  return true;
}

// Uses read_operator, so it accepts exactly the operators the parser accepts. The checks run in
// order: empty, no version, not a version (too long, no digit after an optional "v", or rejected
// as a tag), then numbers too large.
std::string constraint_problem(std::string_view constraint) {
  if (constraint.empty()) return "an empty constraint";
  std::size_t pos = 0;
  read_operator(constraint, pos);
  const std::string_view version = trimmed(constraint.substr(pos));
  const std::string shown = single_quoted(constraint);
  if (version.empty()) return shown + " names no version";
  semver_t ignored;
  const std::string_view numbers =
      version.substr(version.front() == 'v' || version.front() == 'V' ? 1 : 0);
  // The length check uses the text with any "v", the same text read_token would keep.
  if (version.size() > kTokenMax || numbers.empty() || !is_digit(numbers.front()) ||
      semver_parse_tag(numbers, ignored) != 0) {
    return single_quoted(version) + " is not a version";
  }
  if (!numbers_fit(version)) return single_quoted(version) + " has a number too large";
  return {};
}

}  // namespace

// Splits on commas and returns the first problem. A blank text has none, while ">=1.0," ends in an
// empty part and gives "an empty constraint".
std::string semver_requirement_problem(std::string_view text) {
  if (trimmed(text).empty()) return {};
  if (text.size() > kRequirementMax) return "longer than 255 characters";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view part =
        trimmed(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    if (std::string problem = constraint_problem(part); !problem.empty()) return problem;
    if (comma == std::string_view::npos) return {};
    pos = comma + 1;
  }
}

static int semver_satisfies_one(const semver_t& version, const semver_constraint_t& constraint) {
  const int c = semver_compare(version, constraint.version);
  switch (constraint.op) {
    case SEMVER_OP_EQ:
      return c == 0;
    case SEMVER_OP_GT:
      return c > 0;
    case SEMVER_OP_GE:
      return c >= 0;
    case SEMVER_OP_LT:
      return c < 0;
    case SEMVER_OP_LE:
      return c <= 0;
    case SEMVER_OP_CARET:
    case SEMVER_OP_TILDE:
      if (c < 0) return 0;
      // A part already at its largest value leaves no room for a bound above it.
      if ((constraint.op == SEMVER_OP_CARET ? constraint.version.major
                                            : constraint.version.patch) == INT32_MAX) {
        return 1;
      }
      return semver_compare(version, upper_bound_of(constraint)) < 0;
  }
  // Reached only by operator values outside the switch, which never match.
  return 0;
}

// An empty list leaves the loop untouched and returns 1.
int semver_satisfies(const semver_t& version, const semver_constraints_t& list) {
  for (const auto& c : list.items) {
    if (!semver_satisfies_one(version, c)) return 0;
  }
  return 1;
}

std::string semver_format(const semver_t& v) {
  char buf[96];
  if (v.prerelease.empty()) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", v.major, v.minor, v.patch, v.build);
  } else {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d-%s", v.major, v.minor, v.patch, v.build,
                  v.prerelease.c_str());
  }
  return buf;
}

namespace {

bool is_prerelease_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// One to four dot-separated runs of digits, nothing else.
bool is_plain_version(std::string_view s) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start || ++parts > 4) return false;
    if (pos == s.size()) return true;
    if (s[pos++] != '.') return false;
  }
}

// True when any constraint names a pre-release; semver_choose_tag considers pre-release tags only
// then.
bool names_prerelease(const semver_constraints_t& list) {
  for (const auto& c : list.items) {
    if (!c.version.prerelease.empty()) return true;
  }
  return false;
}

}  // namespace

// Only a lowercase "v" is stripped here, unlike semver_parse. The pre-release must be 1 to 31
// allowed characters. Once is_plain_version has passed, semver_parse reads every part of the
// numbers.
int semver_parse_tag(std::string_view tag, semver_t& out) {
  out = semver_t{};
  if (!tag.empty() && tag[0] == 'v') tag.remove_prefix(1);
  const std::size_t dash = tag.find('-');
  const std::string_view numbers = tag.substr(0, dash);
  const std::string_view pre = dash == std::string_view::npos ? "" : tag.substr(dash + 1);
  if (!is_plain_version(numbers)) return -1;
  if (dash != std::string_view::npos) {
    if (pre.empty() || pre.size() >= 32) return -1;
    for (char c : pre) {
      if (!is_prerelease_char(c)) return -1;
    }
  }
  semver_parse(numbers, out);
  out.prerelease = pre;
  return 0;
}

// Tags that are not versions are skipped but still decide the result: any_version separates
// none_satisfies from no_version_tag.
semver_tag_choice semver_choose_tag(const std::vector<std::string>& tags,
                                    std::string_view requirement, std::string& chosen) {
  semver_constraints_t wanted;
  semver_parse_constraints(requirement, wanted);
  const bool prerelease_allowed = names_prerelease(wanted);
  bool any_version = false;
  const std::string* best_tag = nullptr;
  semver_t best;
  for (const auto& tag : tags) {
    semver_t v;
    if (semver_parse_tag(tag, v) != 0) continue;
    any_version = true;
    if (!v.prerelease.empty() && !prerelease_allowed) continue;
    if (!semver_satisfies(v, wanted)) continue;
    // The strict comparison keeps the earlier of equal versions, so with "v1.0" before "1.0.0" the
    // first is chosen.
    if (!best_tag || semver_compare(v, best) > 0) {
      best_tag = &tag;
      best = v;
    }
  }
  if (best_tag) {
    chosen = *best_tag;
    return semver_tag_choice::chosen;
  }
  return any_version ? semver_tag_choice::none_satisfies : semver_tag_choice::no_version_tag;
}
