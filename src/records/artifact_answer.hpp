// The artifact server's answer to a list request: outside input, shown as a table of its
// artifacts or as the JSON the server sent.
#pragma once

#include <optional>
#include <string>

#include "json_helpers.hpp"

struct cJSON;

// The list an answer holds: a JSON array, or an object with the array under "artifacts".
struct artifact_listing {
  json_ptr root;                 // the answer as sent
  const cJSON* items = nullptr;  // the array within it
};

// The list, or nothing with the line that says why the answer is no such list in `error`.
std::optional<artifact_listing> artifact_list_read(const std::string& answer, std::string& error);

// Reads and prints the answer. Returns 0, or -1 after the message on standard error.
int artifact_list_show(const std::string& answer, bool as_json, int limit);
