/*
 * Shapes names for messages: it escapes control bytes as \xNN and quotes names, joining them into
 * lists. For a mistyped word, closest_names first gathers the known names that differ only in
 * ASCII letter case. If there are none, it ranks the names by a case-blind edit distance that
 * counts a swap of neighbours as one edit, and keeps those at the smallest distance within a
 * length-based allowance. did_you_mean turns them into the end of a message.
 */
#include "text.hpp"

#include <algorithm>

std::string escape_controls(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes 0x00 to 0x1f other than newline and tab, and 0x7f, become four characters, so ESC
    // (0x1b) gives "\x1b". Bytes from 0x80 up pass through unchanged.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_but_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Edits (insertion, deletion, substitution, transposition of neighbours) from a to b, letter case
// aside.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i letters of a and the first j letters of b. Row
  // and column 0 count pure deletions or insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one edit counted from two places back, so "teh" to "the" gives 1,
      // not 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::size_t edits_allowed(std::string_view word) {
  // Allowances by length: "ab" gets 0, "fetch" gets 1 and "config" gets 2.
  if (word.size() <= 2) return 0;
  return word.size() <= 5 ? 1 : 2;
}

void add_once(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::vector<std::string> closest_names(std::string_view word,
                                       const std::vector<std::string>& known) {
  std::vector<std::string> found;
  for (const auto& name : known) {
    if (name != word && same_but_case(word, name)) add_once(found, name);
  }
  if (!found.empty()) return found;
  const std::size_t allowed = edits_allowed(word);
  // best starts one above the allowance, so the first name within the allowance sets it.
  std::size_t best = allowed + 1;
  for (const auto& name : known) {
    // Names far longer or shorter than the word cannot be close; skip the table for them.
    const std::size_t gap =
        name.size() > word.size() ? name.size() - word.size() : word.size() - name.size();
    if (name == word || gap >= best) continue;
    const std::size_t distance = edit_distance(word, name);
    if (distance > allowed) continue;
    // A strictly closer name replaces the list; an equally close one joins it, which keeps the
    // order of `known`.
    if (distance < best) {
      best = distance;
      found.clear();
    }
    if (distance == best) add_once(found, name);
  }
  return found;
}

std::string single_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out.append(s.data(), s.size());
  out += '\'';
  return out;
}

std::string quoted_choices(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the separator before the last name is " or ": three names give "'a', 'b' or 'c'".
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += single_quoted(escape_controls(names[i]));
  }
  return out;
}

std::string did_you_mean(std::string_view word, const std::vector<std::string>& known) {
  const std::vector<std::string> names = closest_names(word, known);
  if (names.empty()) return {};
  return "; did you mean " + quoted_choices(names) + "?";
}
