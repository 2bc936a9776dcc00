#include "json_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "compat.hpp"
#include "report.hpp"

void json_advance_position(json_text_position& at, std::string_view passed) {
  // Counted in bulk: the streaming reader moves over every piece it drops.
  if (const std::size_t last = passed.rfind('\n'); last != std::string_view::npos) {
    at.line += static_cast<std::size_t>(std::count(passed.begin(), passed.end(), '\n'));
    at.column = 1;
    passed.remove_prefix(last + 1);
  }
  // A character is each byte that does not continue a UTF-8 sequence.
  at.column += static_cast<std::size_t>(std::count_if(passed.begin(), passed.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

namespace {

constexpr int kMaxIncludeDepth = 10;

// What stands at a place of the text, as a message names it.
std::string found_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "end of text";
  const auto c = static_cast<unsigned char>(text[offset]);
  char shown[16];
  if (c > 32 && c < 127) {
    std::snprintf(shown, sizeof shown, "'%c'", c);
  } else {
    std::snprintf(shown, sizeof shown, "byte 0x%02x", c);
  }
  return shown;
}

std::string unexpected(std::string_view text, std::size_t offset, const char* expected) {
  std::string what = "unexpected " + found_at(text, offset);
  if (expected) what.append(", expected ").append(expected);
  return what;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Walks a text by cJSON's grammar (its parse_value and the parsers it calls) and stops at the
// first place cJSON refuses, so that the message points where cJSON's own error offset does not
// always point (one past a member name that is no string, the last byte for a text cut short).
class json_syntax_walk {
 public:
  explicit json_syntax_walk(std::string_view text) : text_(text) {}

  std::optional<json_syntax_error> check(bool byte_order_mark_allowed) {
    if (byte_order_mark_allowed && text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skip_blanks();
    if (value(0)) return std::nullopt;
    return error_;
  }

 private:
  bool fail(std::size_t at, std::string what) {
    error_ = json_syntax_error{at, std::move(what)};
    return false;
  }
  bool fail_expecting(const char* expected) {
    return fail(pos_, unexpected(text_, pos_, expected));
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }

  void skip_blanks() {
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= 32) ++pos_;
  }

  bool literal(std::string_view word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (literal("null") || literal("false") || literal("true")) return true;
    if (at('"')) return string();
    if (at('-') || (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')) {
      return number();
    }
    if (at('[')) return array(depth);
    if (at('{')) return object(depth);
    return fail_expecting("a value");
  }

  // cJSON hands at most 63 bytes of number characters to strtod and goes on after what it took.
  bool number() {
    char digits[64];
    std::size_t n = 0;
    while (n < sizeof digits - 1 && pos_ + n < text_.size() &&
           std::strchr("0123456789+-eE.", text_[pos_ + n]) && text_[pos_ + n] != '\0') {
      // cJSON reads the point as the locale's decimal point.
      digits[n] = text_[pos_ + n] == '.' ? *std::localeconv()->decimal_point : text_[pos_ + n];
      ++n;
    }
    digits[n] = '\0';
    char* end = nullptr;
    std::strtod(digits, &end);
    if (end == digits) return fail(pos_, "invalid number");
    pos_ += static_cast<std::size_t>(end - digits);
    return true;
  }

  // Four hex digits at p; cJSON takes anything else there for 0.
  unsigned hex4_at(std::size_t p) const {
    unsigned code = 0;
    for (std::size_t i = p; i < p + 4; ++i) {
      if (!is_hex(text_[i])) return 0;
      const char c = text_[i];
      code = code * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return code;
  }

  // A "\u" escape at p, with the low half of a surrogate pair when the first is a high half;
  // the length it takes, or 0 when cJSON refuses it. `close` is the string's closing quote.
  std::size_t unicode_escape(std::size_t p, std::size_t close) const {
    if (close - p < 6) return 0;
    const unsigned first = hex4_at(p + 2);
    if (first >= 0xDC00 && first <= 0xDFFF) return 0;
    if (first < 0xD800 || first > 0xDBFF) return 6;
    const std::size_t q = p + 6;
    if (close - q < 6 || text_[q] != '\\' || text_[q + 1] != 'u') return 0;
    const unsigned second = hex4_at(q + 2);
    return (second >= 0xDC00 && second <= 0xDFFF) ? 12 : 0;
  }

  bool string() {
    const std::size_t open = pos_;
    std::size_t close = open + 1;
    while (close < text_.size() && text_[close] != '"') {
      if (text_[close] == '\\') ++close;
      ++close;
    }
    if (close >= text_.size()) return fail(open, "unterminated string");
    for (std::size_t p = open + 1; p < close;) {
      if (text_[p] != '\\') {
        ++p;
        continue;
      }
      const char kind = text_[p + 1];
      std::size_t length = std::strchr("bfnrt\"\\/", kind) && kind != '\0' ? 2 : 0;
      if (kind == 'u') length = unicode_escape(p, close);
      if (length == 0) return fail(p, "invalid escape in a string");
      p += length;
    }
    pos_ = close + 1;
    return true;
  }

  bool too_deep(int depth) {
    if (depth < CJSON_NESTING_LIMIT) return false;
    fail(pos_, "nesting deeper than " + std::to_string(CJSON_NESTING_LIMIT) + " levels");
    return true;
  }

  bool array(int depth) {
    if (too_deep(depth)) return false;
    ++pos_;
    skip_blanks();
    if (take(']')) return true;
    do {
      skip_blanks();
      if (!value(depth + 1)) return false;
      skip_blanks();
    } while (take(','));
    return take(']') || fail_expecting("',' or ']'");
  }

  bool object(int depth) {
    if (too_deep(depth)) return false;
    ++pos_;
    skip_blanks();
    if (take('}')) return true;
    do {
      skip_blanks();
      if (!at('"')) return fail_expecting("a member name");
      if (!string()) return false;
      skip_blanks();
      if (!take(':')) return fail_expecting("':'");
      skip_blanks();
      if (!value(depth + 1)) return false;
      skip_blanks();
    } while (take(','));
    return take('}') || fail_expecting("',' or '}'");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  json_syntax_error error_;
};

void print_parse_error(const std::string& name, const json_text_position& where,
                       const std::string& what) {
  std::fprintf(stderr, "brask: JSON parse error in '%s'\n", name.c_str());
  report_errorf("%s:%zu:%zu: %s", name.c_str(), where.line, where.column, what.c_str());
}

// The place and the words for a text that cJSON refused with its error at `cjson_offset`.
void report_refused_text(const std::string& name, std::string_view text, std::size_t cjson_offset) {
  json_syntax_error error{cjson_offset, unexpected(text, cjson_offset, nullptr)};
  if (auto found = json_find_syntax_error(text)) error = *found;
  json_text_position where;
  json_advance_position(where, text.substr(0, std::min(error.offset, text.size())));
  print_parse_error(name, where, error.what);
}

std::string include_path_for(const std::string& including, const char* include) {
  std::string dir = including;
  bk_normalize_path(dir);
  std::size_t slash = dir.find_last_of('/');
  dir = (slash == std::string::npos) ? "." : dir.substr(0, slash);
  if (include[0] == '/') return include;
  std::string out;
  if (bk_make_abs(dir, include, out) != 0) return {};
  return out;
}

struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// A file's JSON text, read in pieces; cJSON parses one value at a time at the read position,
// and the text before it is dropped once a piece's worth has been parsed.
class json_reader {
 public:
  // Fills the buffer with up to `most` bytes of the text and says how many it gave; fewer than
  // asked for means the text has ended.
  using source = std::function<std::size_t(char* into, std::size_t most)>;

  explicit json_reader(source read) : read_(std::move(read)) {}

  // Where and why the text stopped being read, once a step has failed.
  const json_text_position& error_position() const { return error_position_; }
  const std::string& error_what() const { return error_what_; }

  // Fails the step at the read position, which holds something else than what was expected.
  json_ptr fail_expecting(const char* expected) {
    record_error(pos_, unexpected(buf_, pos_, expected));
    return nullptr;
  }

  // cJSON skips a byte-order mark at the very start of a text.
  void skip_byte_order_mark() {
    fill_to(3);
    if (buf_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
  }

  // cJSON skips every byte up to and including the blank between two tokens.
  void skip_blanks() {
    for (;;) {
      while (pos_ < buf_.size() && static_cast<unsigned char>(buf_[pos_]) <= 32) ++pos_;
      if (pos_ < buf_.size() || !read_more()) return;
    }
  }

  bool next_is(char c) { return (pos_ < buf_.size() || read_more()) && buf_[pos_] == c; }

  bool take(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }

  static bool number_may_go_on(const cJSON* item, const char* end, const char* limit) {
    return cJSON_IsNumber(item) && std::all_of(end, limit, [](char c) {
             return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' ||
                    c == 'E';
           });
  }

  // The value at the read position, or null when the text holds none there.
  json_ptr value() {
    for (;;) {
      const std::size_t left = buf_.size() - pos_;
      // cJSON would skip a byte-order mark here too; inside a document it is no value.
      if (left > 0 && static_cast<unsigned char>(buf_[pos_]) == 0xEF) {
        return fail_expecting("a value");
      }
      const char* start = buf_.data() + pos_;
      const char* end = nullptr;
      json_ptr item(left ? cJSON_ParseWithLengthOpts(start, left, &end, false) : nullptr);
      // A value that reaches the end of what has been read may go on (a number) or be cut short
      // (anything else fails): it is parsed again with more of the text. So is a number followed
      // only by what may still belong to it ("2" of "2e3" when the piece ends after "2e").
      if (item &&
          (at_end_ || (end < start + left && !number_may_go_on(item.get(), end, start + left)))) {
        pos_ += static_cast<std::size_t>(end - start);
        return item;
      }
      if (at_end_) return refused_value();
      read_more();
    }
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  void fill_to(std::size_t n) {
    while (buf_.size() - pos_ < n && read_more()) {
    }
  }

  // The rest of the text is all read: the fault lies inside the value that starts here.
  json_ptr refused_value() {
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    auto found = json_find_syntax_error(rest, false);
    if (!found) found = json_syntax_error{0, unexpected(rest, 0, "a value")};
    record_error(pos_ + found->offset, found->what);
    return nullptr;
  }

  void record_error(std::size_t offset, std::string what) {
    error_position_ = buffer_start_;
    json_advance_position(error_position_, std::string_view(buf_).substr(0, offset));
    error_what_ = std::move(what);
  }

  // Appends at least as much as is pending, so that a value longer than a piece costs linear
  // time. False at the end of the text.
  bool read_more() {
    if (at_end_) return false;
    if (pos_ >= kPiece) {
      json_advance_position(buffer_start_, std::string_view(buf_).substr(0, pos_));
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = buf_.size();
    const std::size_t want = std::max(kPiece, old - pos_);
    buf_.resize(old + want);
    const std::size_t got = read_(buf_.data() + old, want);
    buf_.resize(old + got);
    if (got < want) at_end_ = true;
    // json_load hands cJSON the file as a C string, which ends at its first NUL byte.
    if (const void* nul = std::memchr(buf_.data() + old, '\0', got)) {
      buf_.resize(static_cast<std::size_t>(static_cast<const char*>(nul) - buf_.data()));
      at_end_ = true;
    }
    return buf_.size() > old;
  }

  source read_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool at_end_ = false;
  json_text_position buffer_start_;  // where the text in the buffer begins
  json_text_position error_position_;
  std::string error_what_;
};

// cJSON's member lookup: ASCII letters compare without case.
bool same_member_name(const char* a, const char* b) {
  for (;
       std::tolower(static_cast<unsigned char>(*a)) == std::tolower(static_cast<unsigned char>(*b));
       ++a, ++b) {
    if (!*a) return true;
  }
  return false;
}

// The elements of the array at the read position, one by one, as cJSON reads an array.
bool stream_elements(json_reader& in, const std::function<void(const cJSON*)>& on_element) {
  in.take('[');
  in.skip_blanks();
  if (in.take(']')) return true;
  do {
    in.skip_blanks();
    json_ptr element = in.value();
    if (!element) return false;
    on_element(element.get());
    in.skip_blanks();
  } while (in.take(','));
  if (in.take(']')) return true;
  in.fail_expecting("',' or ']'");
  return false;
}

// The top-level object member by member, as cJSON reads an object; other documents whole.
// Each member is parsed on its own, so cJSON's nesting limit counts from that member, not from
// the document.
json_ptr read_document(json_reader& in, const char* array_key,
                       const std::function<void(const cJSON*)>& on_element) {
  in.skip_byte_order_mark();
  in.skip_blanks();
  if (!in.take('{')) return in.value();
  json_ptr doc(cJSON_CreateObject());
  in.skip_blanks();
  if (in.take('}')) return doc;
  bool key_seen = false;
  do {
    in.skip_blanks();
    // A value that begins with a quote is a string when it reads at all.
    if (!in.next_is('"')) return in.fail_expecting("a member name");
    json_ptr name = in.value();
    if (!name) return nullptr;
    in.skip_blanks();
    if (!in.take(':')) return in.fail_expecting("':'");
    in.skip_blanks();
    const bool first_match = !key_seen && same_member_name(name->valuestring, array_key);
    key_seen = key_seen || first_match;
    json_ptr member;
    if (first_match && in.next_is('[')) {
      if (!stream_elements(in, on_element)) return nullptr;
      member.reset(cJSON_CreateArray());
    } else {
      member = in.value();
      if (!member) return nullptr;
    }
    cJSON_AddItemToObject(doc.get(), name->valuestring, member.release());
    in.skip_blanks();
  } while (in.take(','));
  if (!in.take('}')) return in.fail_expecting("',' or '}'");
  return doc;
}

}  // namespace

std::optional<json_syntax_error> json_find_syntax_error(std::string_view text,
                                                        bool byte_order_mark_allowed) {
  return json_syntax_walk(text).check(byte_order_mark_allowed);
}

namespace {

json_ptr read_streaming(json_reader::source read, const std::string& name, const char* array_key,
                        const std::function<void(const cJSON*)>& on_element) {
  json_reader in(std::move(read));
  json_ptr doc = read_document(in, array_key, on_element);
  if (!doc) print_parse_error(name, in.error_position(), in.error_what());
  return doc;
}

}  // namespace

json_ptr json_load_streaming(const std::string& path, const char* array_key,
                             const std::function<void(const cJSON* element)>& on_element) {
  file_ptr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    std::fprintf(stderr, "brask: cannot open '%s'\n", path.c_str());
    return nullptr;
  }
  return read_streaming(
      [&](char* into, std::size_t most) { return std::fread(into, 1, most, file.get()); }, path,
      array_key, on_element);
}

json_ptr json_parse_streaming(const std::string& text, const std::string& name,
                              const char* array_key,
                              const std::function<void(const cJSON* element)>& on_element) {
  std::string_view rest = text;
  return read_streaming(
      [&](char* into, std::size_t most) {
        const std::size_t n = std::min(most, rest.size());
        rest.copy(into, n);
        rest.remove_prefix(n);
        return n;
      },
      name, array_key, on_element);
}

std::optional<std::string> json_read_file(const std::string& path) {
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) {
    std::fprintf(stderr, "brask: cannot open '%s'\n", path.c_str());
    return std::nullopt;
  }
  std::fclose(probe);
  std::string content;
  if (!bk_read_file(path, content)) {
    std::fprintf(stderr, "brask: JSON parse error in '%s'\n", path.c_str());
    return std::nullopt;
  }
  return content;
}

json_ptr json_parse_text(const std::string& text, const std::string& name) {
  const char* end = nullptr;
  json_ptr root(cJSON_ParseWithOpts(text.c_str(), &end, false));
  if (root) return root;
  // cJSON reads the text as a C string: up to its first NUL byte.
  const std::string_view read(text.c_str());
  const std::size_t offset = end ? static_cast<std::size_t>(end - text.c_str()) : 0;
  report_refused_text(name, read, offset);
  return nullptr;
}

json_ptr json_load(const std::string& path) {
  const auto text = json_read_file(path);
  return text ? json_parse_text(*text, path) : nullptr;
}

const char* json_get_string(const cJSON* object, const char* key, const char* fallback) {
  const char* value = json_string_member(object, key);
  return value ? value : fallback;
}

cJSON* json_get_object(const cJSON* object, const char* key) {
  if (!object) return nullptr;
  cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsObject(item) ? item : nullptr;
}

const char* json_string_member(const cJSON* object, const char* key) {
  if (!object) return nullptr;
  const cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

json_ptr json_load_with_includes(const std::string& path) {
  return json_load_with_includes_depth(path, 0);
}

json_ptr json_load_with_includes_depth(const std::string& path, int depth) {
  if (depth >= kMaxIncludeDepth) {
    std::fprintf(stderr, "brask: include depth exceeded (%d) in '%s'\n", kMaxIncludeDepth,
                 path.c_str());
    return nullptr;
  }
  json_ptr doc = json_load(path);
  if (!doc) return nullptr;
  const char* include = json_string_member(doc.get(), "include");
  if (!include) return doc;

  std::string included_path = include_path_for(path, include);
  json_ptr base;
  if (!included_path.empty()) base = json_load_with_includes_depth(included_path, depth + 1);
  if (!base) {
    std::fprintf(stderr, "brask: failed to load include '%s' for '%s'\n", include, path.c_str());
    return nullptr;
  }
  cJSON_DeleteItemFromObject(doc.get(), "include");
  json_merge_into(base.get(), doc.get());
  return base;
}

void json_merge_into(cJSON* dst, const cJSON* src) {
  if (!cJSON_IsObject(dst) || !cJSON_IsObject(src)) return;
  for (const cJSON* member = src->child; member; member = member->next) {
    cJSON* existing = cJSON_GetObjectItem(dst, member->string);
    if (existing && cJSON_IsObject(existing) && cJSON_IsObject(member)) {
      json_merge_into(existing, member);
      continue;
    }
    if (existing) cJSON_DeleteItemFromObject(dst, member->string);
    cJSON_AddItemToObject(dst, member->string, cJSON_Duplicate(member, 1));
  }
}

std::optional<std::string> json_print_file_text(const cJSON* root) {
  char* printed = cJSON_Print(root);
  if (!printed) return std::nullopt;
  std::string out(printed);
  cJSON_free(printed);
  out.push_back('\n');
  return out;
}
