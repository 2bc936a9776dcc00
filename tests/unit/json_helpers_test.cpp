/*
 * Tests the JSON helpers built on cJSON: loading files, case-insensitive member lookup, merging
 * one object into another, following "include" members, formatted printing, streaming the elements
 * of one array member, and reporting where a text stops being JSON. The helpers compact and parse
 * produce strings and trees to compare against, and load_streaming puts a streamed document back
 * together so it can be checked against cJSON_Parse on the whole text. Most tests capture stderr
 * and compare it exactly, so both the wording and the order of error lines are fixed by these
 * tests.
 */
#include "json_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

// Prints without formatting, so two trees compare equal only when their members hold the same
// values in the same order; the printed buffer belongs to cJSON and is released with cJSON_free.
std::string compact(const cJSON* item) {
  char* printed = cJSON_PrintUnformatted(item);
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

// Wraps the tree so it is freed at scope exit; invalid text gives a null json_ptr, which tests
// compare with nullptr.
json_ptr parse(const char* text) {
  return json_ptr(cJSON_Parse(text));
}

}  // namespace

TEST(JsonLoad, ReportsMissingAndBrokenFiles) {
  scratch_dir dir;
  write_file(dir / "empty.json", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(json_load(dir / "empty.json"), nullptr);
  EXPECT_EQ(json_load(dir / "missing.json"), nullptr);
  // An empty file fails to parse and prints two lines: the general one, then the position 1:1 and
  // the reason. A missing file prints only the cannot-open line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brask: JSON parse error in '" + (dir / "empty.json") + "'\n" + "felk: " +
                (dir / "empty.json") + ":1:1: unexpected end of text, expected a value\n" +
                "brask: cannot open '" + (dir / "missing.json") + "'\n");
}

TEST(JsonLoad, MemberLookupIgnoresCase) {
  scratch_dir dir;
  write_file(dir / "a.json", R"({"Name": "x", "obj": {"k": 1}, "num": 3})");
  json_ptr doc = json_load(dir / "a.json");
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(json_get_string(doc.get(), "name", "d"), "x");
  // A member of the wrong type yields the default, just as a missing object does on the next line.
  EXPECT_STREQ(json_get_string(doc.get(), "num", "d"), "d");
  EXPECT_STREQ(json_get_string(nullptr, "name", "d"), "d");
  EXPECT_NE(json_get_object(doc.get(), "OBJ"), nullptr);
  EXPECT_EQ(json_get_object(doc.get(), "num"), nullptr);
}

TEST(JsonMerge, ObjectsMergeOthersReplaceAndMoveToTheEnd) {
  json_ptr dst = parse(R"({"x": {"q": 1}, "y": [1], "z": 2})");
  json_ptr src = parse(R"({"x": {"p": 2}, "y": [3, 4]})");
  json_merge_into(dst.get(), src.get());
  // "x" is merged member by member, so "p" follows "q". "y" is not an object, so it is replaced,
  // and the new value goes after the untouched "z".
  EXPECT_EQ(compact(dst.get()), R"({"x":{"q":1,"p":2},"z":2,"y":[3,4]})");

  json_ptr array = parse("[1]");
  // Merging into an array changes nothing.
  json_merge_into(array.get(), src.get());
  EXPECT_EQ(compact(array.get()), "[1]");
}

TEST(JsonIncludes, ChainMergesWithIncludersWinning) {
  scratch_dir dir;
  write_file(dir / "c.json", R"({"a": "c", "b": "c", "c": "c", "nested": {"k": "c", "m": "c"}})");
  write_file(dir / "sub.json", R"({"include": "c.json", "b": "b", "nested": {"k": "b"}})");
  write_file(dir / "a.json", R"({"include": "./sub.json", "a": "a"})");
  json_ptr doc = json_load_with_includes(dir / "a.json");
  ASSERT_NE(doc, nullptr);
  // Trace: c.json is merged with sub.json. The replaced "b" moves to the end, and inside "nested"
  // the replaced "k" moves behind "m". That gives a, c, nested, b. Merging a.json then replaces
  // "a", which moves last. No "include" member remains in the result.
  EXPECT_EQ(compact(doc.get()), R"({"c":"c","nested":{"m":"c","k":"b"},"b":"b","a":"a"})");
}

TEST(JsonIncludes, NonStringIncludeStaysAndAbsolutePathsWork) {
  scratch_dir dir;
  write_file(dir / "base.json", R"({"v": 1})");
  write_file(dir / "n.json", R"({"include": 5})");
  write_file(dir / "abs.json", R"({"include": ")" + (dir / "base.json") + R"("})");
  // A non-string include is kept as an ordinary member. An absolute include path loads base.json,
  // and only its member is left.
  EXPECT_EQ(compact(json_load_with_includes(dir / "n.json").get()), R"({"include":5})");
  EXPECT_EQ(compact(json_load_with_includes(dir / "abs.json").get()), R"({"v":1})");
}

TEST(JsonIncludes, SelfIncludeStopsAtTheDepthLimit) {
  scratch_dir dir;
  write_file(dir / "self.json", R"({"include": "self.json"})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(json_load_with_includes(dir / "self.json"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string self = dir / "self.json";
  std::string expected = "brask: include depth exceeded (10) in '" + self + "'\n";
  for (int i = 0; i < 10; ++i) {
    expected += "brask: failed to load include 'self.json' for '" + self + "'\n";
  }
  // The innermost level reports the depth limit once. Each of the 10 enclosing levels then adds
  // its own failed-to-load line, for 11 lines in all.
  EXPECT_EQ(err, expected);
}

TEST(JsonPrint, FormattedTextEndsWithOneNewline) {
  json_ptr doc = parse(R"({"a": [1]})");
  auto out = json_print_file_text(doc.get());
  ASSERT_TRUE(out);
  // Formatted output uses tabs and ends with exactly one newline.
  EXPECT_EQ(*out, "{\n\t\"a\":\t[1]\n}\n");
}

namespace {

// What json_load_streaming made of a text, put back together: the streamed elements are
// returned to their array, so the result compares with cJSON's reading of the whole text.
struct streamed {
  // The document with the streamed member, which the loader leaves as an empty array.
  json_ptr doc;
  // How many times the callback ran.
  std::size_t elements = 0;
  std::string err;
};

// Writes text to a file, streams it, and copies each element deeply into collected, so collected
// owns trees that do not depend on the loader's.
streamed load_streaming(const std::string& text, const char* key = "libraries") {
  scratch_dir dir;
  write_file(dir / "doc.json", text);
  streamed out;
  json_ptr collected(cJSON_CreateArray());
  testing::internal::CaptureStderr();
  out.doc = json_load_streaming(dir / "doc.json", key, [&](const cJSON* element) {
    cJSON_AddItemToArray(collected.get(), cJSON_Duplicate(element, 1));
    ++out.elements;
  });
  out.err = testing::internal::GetCapturedStderr();
  // The streamed member is the first of that name, left as an empty array.
  if (out.doc && cJSON_IsObject(out.doc.get())) {
    cJSON* member = cJSON_GetObjectItem(out.doc.get(), key);
    if (cJSON_IsArray(member)) {
      const std::string name = member->string;
      // The member's actual name is copied before the replace, because cJSON deletes the old item,
      // which owns that string. Replacing by the exact name keeps a spelling such as "LIBRARIES"
      // in the output. release() hands the collected array to the document.
      cJSON_ReplaceItemInObjectCaseSensitive(out.doc.get(), name.c_str(), collected.release());
    }
  }
  return out;
}

}  // namespace

TEST(JsonLoadStreaming, ReadsWhatCJsonReadsFromTheWholeText) {
  // cJSON reads only up to the first NUL byte, so the streaming loader must stop there too and
  // accept the object before it.
  const std::string nul_inside = std::string(R"({"version": 1})") + '\0' + "garbage";
  // Here the NUL cuts the array short, so both readers must reject the text.
  const std::string nul_cuts = std::string(R"({"libraries": [1, )") + '\0' + "2]}";
  struct {
    std::string text;
    std::size_t elements;
  } cases[] = {
      {R"({"version": 1, "libraries": [{"name": "a"}, 2, "x", [3], null]})", 5},
      {R"({"libraries": [{"name": "a"}], "version": 2})", 1},
      {R"({"LIBRARIES": [1, 2]})", 2},
      {R"({"libraries": {"not": "an array"}, "Libraries": [1, 2]})", 0},
      {R"({"libraries": [1], "libraries": [2, 3]})", 1},
      {R"({"libraries": []})", 0},
      {R"({})", 0},
      {"\xEF\xBB\xBF\t\r\n\x01{ \"libraries\" :\x1f[ 1 ,\n2 ] , \"a\" : true } trailing", 2},
      {R"([{"libraries": [1]}])", 0},
      {"42", 0},
      {nul_inside, 0},
      {R"({"libraries": [{"a": "\u00e9\n"}, -1.5e3, true, false]})", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json_ptr whole = parse(c.text.c_str());
    ASSERT_NE(whole, nullptr);
    // Case-insensitive lookup finds the first member of that name. When it is not an array (the
    // "libraries" object case), nothing is streamed. For a repeated name, only the first array is
    // streamed and the second stays in the document.
    streamed s = load_streaming(c.text);
    ASSERT_NE(s.doc, nullptr) << s.err;
    EXPECT_EQ(s.elements, c.elements);
    EXPECT_EQ(compact(s.doc.get()), compact(whole.get()));
  }

  const std::string broken[] = {
      "",
      "   ",
      R"({"libraries": [1, 2,]})",
      R"({"libraries": [1 2]})",
      R"({"libraries": [1, 2})",
      R"({"libraries" [1]})",
      R"({libraries: [1]})",
      R"({"libraries": [1], })",
      R"({"version": 1)",
      R"({"libraries": ["unterminated]})",
      "{\"libraries\": [\xEF\xBB\xBF 1]}",
      nul_cuts,
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text.c_str()), nullptr);
    // Every text that cJSON rejects, the streaming loader must reject too.
    EXPECT_EQ(load_streaming(text).doc, nullptr);
  }
}

TEST(JsonLoadStreaming, ValuesAcrossTheReadPiecesAndLongerThanThem) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  const std::string head = R"({"pad": ")";
  const std::string to_number = R"(", "libraries": [)";
  // Each value starts `back` bytes before the first piece ends; a number may be cut just after
  // its exponent's letter or sign.
  struct cut {
    std::string value;
    std::size_t back;
  };
  for (const auto& [value, back] :
       {cut{"123456789", 3}, cut{"true", 2}, cut{"2e3", 2}, cut{"-1.5E+2", 5}, cut{"-1.5E+2", 6}}) {
    SCOPED_TRACE(value + " cut " + std::to_string(back) + " bytes in");
    // The text before the value is head, then padding, then to_number, which adds up to piece -
    // back bytes, so the value starts back bytes before the first boundary. For "-1.5E+2" with
    // back 5, the first piece holds "-1.5E" and the next holds "+2"; with back 6, the cut falls
    // after the sign. The 3-piece string after it is longer than any single piece.
    const std::string text =
        head + std::string(piece - head.size() - to_number.size() - back, 'p') + to_number + value +
        R"(, {"big": ")" + std::string(3 * piece, 'b') + R"("}, 7]})";
    streamed s = load_streaming(text);
    ASSERT_NE(s.doc, nullptr) << s.err;
    // The three elements are the value, the object holding the long string, and 7.
    EXPECT_EQ(s.elements, 3u);
    json_ptr whole = parse(text.c_str());
    EXPECT_EQ(compact(s.doc.get()), compact(whole.get()));
  }
}

TEST(JsonLoadStreaming, ReportsLikeJsonLoad) {
  scratch_dir dir;
  write_file(dir / "bad.json", R"({"libraries": [1, 2,]})");
  std::size_t seen = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(json_load_streaming(dir / "missing.json", "libraries", [&](const cJSON*) { ++seen; }),
            nullptr);
  EXPECT_EQ(json_load_streaming(dir / "bad.json", "libraries", [&](const cJSON*) { ++seen; }),
            nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brask: cannot open '" + (dir / "missing.json") + "'\n" +
                "brask: JSON parse error in '" + (dir / "bad.json") + "'\n" +
                "felk: " + (dir / "bad.json") + ":1:21: unexpected ']', expected a value\n");
  // Elements 1 and 2 reached the callback before the trailing comma was found, so the callback can
  // run for a document that is then rejected.
  EXPECT_EQ(seen, 2u);
}

TEST(JsonPosition, CountsLinesAndCharacters) {
  struct {
    std::string text;
    std::size_t line, column;
  } cases[] = {
      {"", 1, 1},
      {"ab", 1, 3},
      {"ab\n", 2, 1},
      {"a\n\nbc", 3, 3},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 1, 5},  // é € 😀 x: one column each
      {"\t\r\n", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json_text_position whole;
    // Lines and columns start at 1; a newline starts a new line at column 1, and any other
    // character takes one column.
    json_advance_position(whole, c.text);
    EXPECT_EQ(whole.line, c.line);
    EXPECT_EQ(whole.column, c.column);
    // Moved over in two pieces, split anywhere (inside a character too), it ends at the same place.
    for (std::size_t split = 0; split <= c.text.size(); ++split) {
      json_text_position pieces;
      json_advance_position(pieces, std::string_view(c.text).substr(0, split));
      json_advance_position(pieces, std::string_view(c.text).substr(split));
      EXPECT_EQ(pieces.line, whole.line);
      EXPECT_EQ(pieces.column, whole.column);
    }
  }
}

namespace {

// What json_parse_text says of a text named "f.json": nothing, or the line after its first.
std::string place_of_fault(const std::string& text) {
  // Returns all of stderr when parsing succeeds, which should be empty. Otherwise it checks that
  // the first line is the general one and returns only the rest.
  testing::internal::CaptureStderr();
  const json_ptr doc = json_parse_text(text, "f.json");
  const std::string err = testing::internal::GetCapturedStderr();
  if (doc) return err;
  const std::string first = "brask: JSON parse error in 'f.json'\n";
  EXPECT_EQ(err.substr(0, first.size()), first);
  return err.substr(first.size());
}

}  // namespace

TEST(JsonParseText, SaysWhereAndWhyTheTextIsNoJson) {
  struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"{\n  \"name\": \"x\",\n}\n", "3:1: unexpected '}', expected a member name"},
      {"{\"a\": 1,}", "1:9: unexpected '}', expected a member name"},
      {"", "1:1: unexpected end of text, expected a value"},
      {"  \n ", "2:2: unexpected end of text, expected a value"},
      {"{\"a\" 1}", "1:6: unexpected '1', expected ':'"},
      {"[1 2]", "1:4: unexpected '2', expected ',' or ']'"},
      {"[1,]", "1:4: unexpected ']', expected a value"},
      {"{\"a\": 1", "1:8: unexpected end of text, expected ',' or '}'"},
      {"{\"a\": [1}", "1:9: unexpected '}', expected ',' or ']'"},
      {"{'a': 1}", "1:2: unexpected ''', expected a member name"},
      {"{\"a\": \"b}", "1:7: unterminated string"},
      {"[\"ab\\\"]", "1:2: unterminated string"},
      {"[\"a\\qb\"]", "1:4: invalid escape in a string"},
      {"[\"\\u12\"]", "1:3: invalid escape in a string"},
      {"[\"\\ud800x\"]", "1:3: invalid escape in a string"},
      {"[\"\\udc00\"]", "1:3: invalid escape in a string"},
      {"[-]", "1:2: invalid number"},
      {"[1.2.3]", "1:5: unexpected '.', expected ',' or ']'"},
      {"[tru]", "1:2: unexpected 't', expected a value"},
      {"[\x7f]", "1:2: unexpected byte 0x7f, expected a value"},
      {"{\"\xC3\xA9\": x}", "1:7: unexpected 'x', expected a value"},
      {std::string("[1,\0 2]", 7), "1:4: unexpected end of text, expected a value"},
      {std::string(CJSON_NESTING_LIMIT + 1, '['),
       "1:" + std::to_string(CJSON_NESTING_LIMIT + 1) + ": nesting deeper than " +
           std::to_string(CJSON_NESTING_LIMIT) + " levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Columns point at the offending character. For an unterminated string they point at its
    // opening quote, and for a bad escape at the backslash. In the multibyte case, "x" is at
    // column 7 because the two-byte character takes one column. An embedded NUL counts as the end
    // of the text.
    EXPECT_EQ(place_of_fault(c.text), "felk: f.json:" + c.line + "\n");
  }
}

TEST(JsonParseText, ReadsWhatCJsonReadsAndFindsNoFaultInIt) {
  const std::string texts[] = {
      "\xEF\xBB\xBF{\"a\": [1, -2.5e3, true, false, null, \"\\u00e9\\ud83d\\ude00\\n\"]}",
      "\x01\x1f[]",
      "{} trailing",
      "nullx",
      "01",
      std::string(CJSON_NESTING_LIMIT, '[') + std::string(CJSON_NESTING_LIMIT, ']'),
      "[\"tab\tinside\"]",
      "[\"\\u12G4\"]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Every text cJSON accepts, including trailing text, "01", "nullx" and a raw tab in a string,
    // must produce no report from either the parser or json_find_syntax_error.
    EXPECT_EQ(place_of_fault(text), "");
    EXPECT_FALSE(json_find_syntax_error(text).has_value());
  }
}

TEST(JsonLoadStreaming, SaysWhereTheTextBreaksAsTheWholeReadingDoes) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  // Lines and characters before the fault lie in pieces already read and dropped.
  const std::string far_down = std::string(piece + 5, '\n') + "\xC3\xA9\xC3\xA9" +
                               std::string(piece, ' ') + R"({"libraries": [1,]})";
  const std::string texts[] = {
      "",
      R"({"libraries": [1, 2,]})",
      R"({"libraries": [1 2]})",
      R"({"libraries": [1, 2})",
      "{\"libraries\"\n [1]}",
      R"({libraries: [1]})",
      R"({"libraries": [1], })",
      R"({"version": 1)",
      R"({"libraries": ["unterminated]})",
      R"({"libraries": [{"a": "b" "c"}]})",
      "{\"libraries\": [\xEF\xBB\xBF 1]}",
      R"([1, 2,])",
      far_down,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    testing::internal::CaptureStderr();
    const json_ptr whole = json_parse_text(text, "f.json");
    const std::string expected = testing::internal::GetCapturedStderr();
    ASSERT_EQ(whole, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(json_parse_streaming(text, "f.json", "libraries", [](const cJSON*) {}), nullptr);
    // The streaming parser must print exactly what the whole-text parser prints.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  }
}
