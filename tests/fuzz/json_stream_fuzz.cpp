// The streaming reader of index files against cJSON reading the whole text: both must make the
// same document of every input, also when a value lies across the pieces the text is read in; and
// the search for the place of a fault finds one exactly in the texts cJSON refuses.
#include <string>

#include "fuzz_support.hpp"
#include "json_helpers.hpp"

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// Leading blanks mean nothing to either reader; with this many, the first piece the streaming
// reader reads ends `offset` bytes into the input.
std::string padded(std::string_view input, std::size_t offset) {
  return std::string(kReadPiece - offset, ' ') + std::string(input);
}

// The streamed elements put back into the first member of that name, as the whole text has them.
json_ptr reassembled(const std::string& text) {
  json_ptr elements(cJSON_CreateArray());
  json_ptr doc = json_parse_streaming(text, "index.json", "libraries", [&](const cJSON* element) {
    cJSON_AddItemToArray(elements.get(), cJSON_Duplicate(element, true));
  });
  if (doc && cJSON_IsObject(doc.get())) {
    cJSON* member = cJSON_GetObjectItem(doc.get(), "libraries");
    if (cJSON_IsArray(member)) {
      const std::string name = member->string;
      cJSON_ReplaceItemInObjectCaseSensitive(doc.get(), name.c_str(), elements.release());
    }
  }
  return doc;
}

// Compared as printed: cJSON's own comparison calls two infinite numbers different.
std::string printed(const cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

std::size_t openings(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (c == '[' || c == '{') ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses whether the text is padded (from 192 on: a padded text takes long to
  // read under the fuzzer's coverage) and then how far into the text the first read piece ends;
  // the rest is the text.
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text = data[0] < 192 ? std::string(input) : padded(input, data[0] - 191u);
  const json_ptr whole = json_parse_text(text, "index.json");
  const json_ptr streamed = reassembled(text);
  fuzz_require(json_find_syntax_error(text.c_str()).has_value() == !whole,
               "the fault is found exactly in what cJSON refuses");
  if (whole) {
    fuzz_require(streamed != nullptr, "what cJSON reads whole, the streaming reader reads");
    fuzz_require(printed(whole.get()) == printed(streamed.get()),
                 "both readers make the same document");
  } else if (openings(input) < CJSON_NESTING_LIMIT) {
    // Only nesting deeper than cJSON allows in one value may read when streamed member by member.
    fuzz_require(streamed == nullptr, "what cJSON refuses, the streaming reader refuses");
  }
  return 0;
}
