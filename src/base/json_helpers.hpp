// JSON file loading (with an include-aware variant) over cJSON trees.
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "text.hpp"

struct cjson_deleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, cjson_deleter>;

json_ptr json_load(const std::string& path);

// Loads a file as json_load does, except that the elements of one array member of a top-level
// object, the first member named `array_key` (letter case ignored, as cJSON's lookup does), are
// handed to `on_element` one at a time and freed after the call, so a document made mostly of
// that array never stands whole in memory. The returned document keeps that member as an empty
// array. The file is read in pieces, and every value is parsed by cJSON. On failure, after the
// messages of json_load, returns null; elements handed out before the fault are then void.
json_ptr json_load_streaming(const std::string& path, const char* array_key,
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
