// JSON file loading (with an include-aware variant) over cJSON trees.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>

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
