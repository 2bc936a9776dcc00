// JSON file loading (with an include-aware variant) over cJSON trees.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>

#include "text.hpp"

struct cjson_deleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, cjson_deleter>;

json_ptr json_load(const std::string& path);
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
