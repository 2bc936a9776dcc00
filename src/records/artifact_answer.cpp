/*
 * Parses the artifact server's answer to a list request and prints it. artifact_list_show hands
 * the text to artifact_list_read, which keeps the whole parsed tree in root and points items at
 * the array inside it. The listing then goes to the printer, which writes either a fixed-width
 * table or the tree as compact JSON.
 */
#include "artifact_answer.hpp"

#include <cjson/cJSON.h>

#include <cstdio>
#include <string>

#include "felk.hpp"
#include "json_helpers.hpp"
#include "text.hpp"

namespace {

const char* member_text(const cJSON* object, const char* key) {
  const char* value = json_string_member(object, key);
  return value ? value : "";
}

void print_row(const char* name, const char* version, const char* platform, const char* type) {
  std::printf("  %-24s %-16s %-20s %s\n", name, version, platform, type);
}

void print_table(const cJSON* list, int limit) {
  std::printf("Artifacts:\n");
  print_row("Name", "Version", "Platform", "Type");
  std::printf("  %s %s %s %s\n", std::string(24, '-').c_str(), std::string(16, '-').c_str(),
              std::string(20, '-').c_str(), std::string(4, '-').c_str());
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    // Entries that are not objects get no row but are still counted in the total below.
    if (!cJSON_IsObject(item)) continue;
    print_row(escape_controls(member_text(item, "name")).c_str(),
              escape_controls(member_text(item, "version")).c_str(),
              escape_controls(member_text(item, "platform")).c_str(),
              escape_controls(member_text(item, "type")).c_str());
  }
  const int count = cJSON_GetArraySize(list);
  // The list is taken as cut short when it holds at least as many entries as asked for. With limit
  // 20 and 20 rows, the footer reads "Showing 20 of 20+". A limit of 0 or less always gives the
  // plain total.
  if (limit > 0 && count >= limit) {
    std::printf("\n(Showing %d of %d+ artifacts, use --limit to adjust)\n", limit, count);
  } else {
    std::printf("\nTotal: %d artifact(s)\n", count);
  }
}

}  // namespace

std::optional<artifact_listing> artifact_list_read(const std::string& answer, std::string& error) {
  artifact_listing list;
  list.root.reset(cJSON_Parse(answer.c_str()));
  if (!list.root) {
    error = "felk: invalid JSON response from server\n";
    return std::nullopt;
  }
  list.items = list.root.get();
  if (cJSON_IsObject(list.items)) {
    // An object without "artifacts" leaves items at the object itself, so the array check below
    // rejects it.
    if (const cJSON* inner = cJSON_GetObjectItem(list.items, "artifacts")) list.items = inner;
  }
  if (!cJSON_IsArray(list.items)) {
    error = "felk: unexpected response format (expected array)\n";
    return std::nullopt;
  }
  return list;
}

// Prints the list on standard output: as a table whose texts are shown escaped, with a closing
// line that counts them against the limit (above 0: the number asked for), or as the server's
// JSON.
static void artifact_list_print(const artifact_listing& list, bool as_json, int limit) {
  if (cJSON_GetArraySize(list.items) == 0) {
    std::printf("%s\n", as_json ? "[]" : "No artifacts found.");
  } else if (as_json) {
    // The whole root is printed, so a wrapping object is shown with its other members as received,
    // not just the array.
    char* printed = cJSON_PrintUnformatted(list.root.get());
    std::printf("%s\n", printed);
    cJSON_free(printed);
  } else {
    print_table(list.items, limit);
  }
}

int artifact_list_show(const std::string& answer, bool as_json, int limit) {
  std::string error;
  const std::optional<artifact_listing> list = artifact_list_read(answer, error);
  if (!list) {
    std::fputs(error.c_str(), stderr);
    return kExitFailure;
  }
  artifact_list_print(*list, as_json, limit);
  return kExitSuccess;
}
