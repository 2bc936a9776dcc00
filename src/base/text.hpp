// Fixed-capacity text: a string that keeps at most N - 1 bytes, cut on assignment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

template <std::size_t N>
class text {
  static_assert(N >= 1, "a text needs room for its terminator");

 public:
  static constexpr std::size_t capacity = N;

  text() = default;
  text(std::string_view s) { assign(s); }
  text(const std::string& s) { assign(s); }
  text(const char* s) { assign(s ? std::string_view(s) : std::string_view()); }

  text& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  text& operator=(const std::string& s) {
    assign(s);
    return *this;
  }
  text& operator=(const char* s) {
    assign(s ? std::string_view(s) : std::string_view());
    return *this;
  }

  const std::string& str() const { return value_; }
  const char* c_str() const { return value_.c_str(); }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  void clear() { value_.clear(); }
  operator std::string_view() const { return value_; }

  friend bool operator==(const text& a, const text& b) { return a.value_ == b.value_; }
  friend bool operator==(const text& a, std::string_view b) { return a.value_ == b; }
  friend bool operator==(const text& a, const std::string& b) { return a.value_ == b; }
  friend bool operator==(const text& a, const char* b) {
    return a.value_ == (b ? std::string_view(b) : std::string_view());
  }

 private:
  void assign(std::string_view s) {
    // Like the C strings it models, a text ends at its first NUL byte.
    const std::size_t kept = std::min({s.find('\0'), s.size(), N - 1});
    // A new string moved in: g++ 12 sees a false overlap in assign() (its -Wrestrict).
    value_ = std::string(s.data(), kept);
  }

  std::string value_;
};

// Text that felk did not write itself (index fields, fetched manifests, server answers), made
// safe for a terminal: C0 control characters and DEL, other than newline and tab, are shown as
// "\xNN", so no escape sequence or carriage return reaches the screen.
std::string escape_controls(std::string_view s);

// The text as a C string for an interface where null means "not given".
inline const char* or_null(const std::string& s) {
  return s.empty() ? nullptr : s.c_str();
}

// The known names a mistyped word most likely meant: those that differ from it only in letter
// case; else those at the smallest edit distance (a transposition counts as one edit), when that
// distance is small for the word's length (none for two letters or less, one up to five, two
// beyond). In the order of `known`, each once; empty when none is close.
std::vector<std::string> closest_names(std::string_view word,
                                       const std::vector<std::string>& known);

// "; did you mean 'a'?" or "; did you mean 'a' or 'b'?" with the closest names (escaped as
// outside text), or "" when none is close: the end of a "not found" message.
std::string did_you_mean(std::string_view word, const std::vector<std::string>& known);

// The text between single quotes, as messages show a name: "'x'". (Built by appending: g++ 12
// warns of an overlapping copy in "'" + std::string at -O3.)
std::string single_quoted(std::string_view s);

// The names quoted and joined: "'a'", "'a' or 'b'", "'a', 'b' or 'c'" (escaped as outside text).
std::string quoted_choices(const std::vector<std::string>& names);
