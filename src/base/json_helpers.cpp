#include "json_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "compat.hpp"

namespace {

constexpr int kMaxIncludeDepth = 10;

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
  explicit json_reader(FILE* file) : file_(file) {}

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

  // The value at the read position, or null when the text holds none there.
  json_ptr value() {
    for (;;) {
      const std::size_t left = buf_.size() - pos_;
      // cJSON would skip a byte-order mark here too; inside a document it is no value.
      if (left > 0 && static_cast<unsigned char>(buf_[pos_]) == 0xEF) return nullptr;
      const char* start = buf_.data() + pos_;
      const char* end = nullptr;
      json_ptr item(left ? cJSON_ParseWithLengthOpts(start, left, &end, false) : nullptr);
      // A value that reaches the end of what has been read may go on (a number) or be cut short
      // (anything else fails): it is parsed again with more of the text.
      if (item && (end < start + left || at_end_)) {
        pos_ += static_cast<std::size_t>(end - start);
        return item;
      }
      if (at_end_) return nullptr;
      read_more();
    }
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  void fill_to(std::size_t n) {
    while (buf_.size() - pos_ < n && read_more()) {
    }
  }

  // Appends at least as much as is pending, so that a value longer than a piece costs linear
  // time. False at the end of the text.
  bool read_more() {
    if (at_end_) return false;
    if (pos_ >= kPiece) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = buf_.size();
    const std::size_t want = std::max(kPiece, old - pos_);
    buf_.resize(old + want);
    const std::size_t got = std::fread(buf_.data() + old, 1, want, file_);
    buf_.resize(old + got);
    if (got < want) at_end_ = true;
    // json_load hands cJSON the file as a C string, which ends at its first NUL byte.
    if (const void* nul = std::memchr(buf_.data() + old, '\0', got)) {
      buf_.resize(static_cast<std::size_t>(static_cast<const char*>(nul) - buf_.data()));
      at_end_ = true;
    }
    return buf_.size() > old;
  }

  FILE* file_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool at_end_ = false;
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
  return in.take(']');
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
    json_ptr name = in.value();
    if (!cJSON_IsString(name.get())) return nullptr;
    in.skip_blanks();
    if (!in.take(':')) return nullptr;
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
  if (!in.take('}')) return nullptr;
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
  json_reader in(file.get());
  json_ptr doc = read_document(in, array_key, on_element);
  if (!doc) std::fprintf(stderr, "brask: JSON parse error in '%s'\n", path.c_str());
  return doc;
}

json_ptr json_load(const std::string& path) {
  std::string content;
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) {
    std::fprintf(stderr, "brask: cannot open '%s'\n", path.c_str());
    return nullptr;
  }
  std::fclose(probe);
  json_ptr root;
  if (bk_read_file(path, content)) root.reset(cJSON_Parse(content.c_str()));
  if (!root) {
    std::fprintf(stderr, "brask: JSON parse error in '%s'\n", path.c_str());
    return nullptr;
  }
  return root;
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
