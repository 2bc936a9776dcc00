// JSON file loading (with an include-aware variant) over cJSON trees.
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"

struct cjson_deleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// Where a place in a text is: its line and its column, both counted from 1; a column counts
// characters, each UTF-8 sequence as one.
struct json_text_position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Moves the position over the text that lies between it and the next place.
void json_advance_position(json_text_position& at, std::string_view passed);

// The first place where a text stops being a JSON value as cJSON reads one (leading blanks and,
// when allowed, a byte-order mark skipped; whatever follows the value is not read), with what
// was expected or found there ("unexpected '}', expected a member name"). None when the value
// is whole.
struct json_syntax_error {
  std::size_t offset = 0;
  std::string what;
};
std::optional<json_syntax_error> json_find_syntax_error(std::string_view text,
                                                        bool byte_order_mark_allowed = true);

// The file's whole text. When it cannot be opened or read, prints json_load's line for that
// ("brask: cannot open '%s'" or "brask: JSON parse error in '%s'") and returns nothing.
std::optional<std::string> json_read_file(const std::string& path);

// The text as a JSON document, read as cJSON reads a C string (up to its first NUL byte). When it
// is none, prints "brask: JSON parse error in '<name>'" and the line that says where, as
// "felk: <name>:<line>:<column>: <what was expected or found>", and returns null.
json_ptr json_parse_text(const std::string& text, const std::string& name);

// json_read_file, then json_parse_text with the path as the name.
json_ptr json_load(const std::string& path);

// Loads a file as json_load does, except that the elements of one array member of a top-level
// object, the first member named `array_key` (letter case ignored, as cJSON's lookup does), are
// handed to `on_element` one at a time and freed after the call, so a document made mostly of
// that array never stands whole in memory. The returned document keeps that member as an empty
// array. The file is read in pieces, and every value is parsed by cJSON. On failure, after the
// messages of json_load (the place of the fault included), returns null; elements handed out
// before the fault are then void.
json_ptr json_load_streaming(const std::string& path, const char* array_key,
                             const std::function<void(const cJSON* element)>& on_element);
// The same reading of a text held in memory, named `name` in the messages.
json_ptr json_parse_streaming(const std::string& text, const std::string& name,
                              const char* array_key,
                              const std::function<void(const cJSON* element)>& on_element);
const char* json_get_string(const cJSON* object, const char* key, const char* fallback);
cJSON* json_get_object(const cJSON* object, const char* key);
json_ptr json_load_with_includes(const std::string& path);
json_ptr json_load_with_includes_depth(const std::string& path, int depth);
void json_merge_into(cJSON* dst, const cJSON* src);

// The text of a file written by this program: cJSON's formatted layout and one newline.
std::optional<std::string> json_print_file_text(const cJSON* root);

// A member that is a string, or null.
const char* json_string_member(const cJSON* object, const char* key);

// Copies a string member into a text field; the field keeps its value when there is none.
template <std::size_t N>
void json_read_text(const cJSON* object, const char* key, text<N>& field) {
  if (const char* value = json_string_member(object, key)) field = value;
}

// Adds the text as a string member unless it is empty.
template <std::size_t N>
void json_add_text_if_set(cJSON* object, const char* key, const text<N>& field) {
  if (!field.empty()) cJSON_AddStringToObject(object, key, field.c_str());
}
