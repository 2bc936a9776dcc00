/*
 * Reads JSON files into owned cJSON trees and resolves one "include" string member per document.
 * The included file is resolved against the including file's directory and loaded first,
 * recursively up to ten levels. The including document is then merged over it. Merging recurses
 * into members that are objects on both sides and replaces every other member with a deep copy.
 * The lookup helpers return null or a fallback for missing or mistyped members instead of failing.
 */
#include "json_helpers.hpp"

#include <cstdio>

#include "compat.hpp"

namespace {

constexpr int kMaxIncludeDepth = 10;

bool read_whole_file(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // One allocation of the file's size: a large index is not copied again and again as it grows.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    // ftell gives -1 on failure and 0 for an empty file; both skip the reserve, and reading still
    // proceeds.
    if (size > 0) out.reserve(static_cast<std::size_t>(size));
    std::rewind(f);
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

std::string include_path_for(const std::string& including, const char* include) {
  std::string dir = including;
  bk_normalize_path(dir);
  std::size_t slash = dir.find_last_of('/');
  // The directory of the including path, or "." when it has none; for example, "cfg/a.json" gives
  // "cfg".
  dir = (slash == std::string::npos) ? "." : dir.substr(0, slash);
  // An absolute include is used as given, cut to 1023 characters to match the 1024 limit of the
  // relative case.
  if (include[0] == '/') {
    std::string p(include);
    if (p.size() > 1023) p.resize(1023);
    return p;
  }
  std::string out;
  // An empty result tells the caller that no path could be made.
  if (bk_make_abs(dir, include, out, 1024) != 0) return {};
  return out;
}

}  // namespace

json_ptr json_load(const std::string& path) {
  std::string content;
  // Opening first lets a missing file report "cannot open" rather than a parse error.
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) {
    std::fprintf(stderr, "brask: cannot open '%s'\n", path.c_str());
    return nullptr;
  }
  std::fclose(probe);
  json_ptr root;
  if (read_whole_file(path, content)) root.reset(cJSON_Parse(content.c_str()));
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
  // depth starts at 0, so a chain of ten files loads and an eleventh is refused.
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
  // The include key is dropped first so that it does not end up in the merged result.
  cJSON_DeleteItemFromObject(doc.get(), "include");
  // The including document wins over its base; for example, base {a:1,b:{x:1}} with doc
  // {b:{y:2},a:3} gives {b:{x:1,y:2},a:3}.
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
    // A member that is not an object on both sides is deleted and re-added, which moves it to the
    // end of dst's members.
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
