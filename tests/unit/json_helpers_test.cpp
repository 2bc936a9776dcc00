#include "json_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

std::string compact(const cJSON* item) {
  char* printed = cJSON_PrintUnformatted(item);
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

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
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brask: JSON parse error in '" + (dir / "empty.json") + "'\n" + "brask: cannot open '" +
                (dir / "missing.json") + "'\n");
}

TEST(JsonLoad, MemberLookupIgnoresCase) {
  scratch_dir dir;
  write_file(dir / "a.json", R"({"Name": "x", "obj": {"k": 1}, "num": 3})");
  json_ptr doc = json_load(dir / "a.json");
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(json_get_string(doc.get(), "name", "d"), "x");
  EXPECT_STREQ(json_get_string(doc.get(), "num", "d"), "d");
  EXPECT_STREQ(json_get_string(nullptr, "name", "d"), "d");
  EXPECT_NE(json_get_object(doc.get(), "OBJ"), nullptr);
  EXPECT_EQ(json_get_object(doc.get(), "num"), nullptr);
}

TEST(JsonMerge, ObjectsMergeOthersReplaceAndMoveToTheEnd) {
  json_ptr dst = parse(R"({"x": {"q": 1}, "y": [1], "z": 2})");
  json_ptr src = parse(R"({"x": {"p": 2}, "y": [3, 4]})");
  json_merge_into(dst.get(), src.get());
  EXPECT_EQ(compact(dst.get()), R"({"x":{"q":1,"p":2},"z":2,"y":[3,4]})");

  json_ptr array = parse("[1]");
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
  EXPECT_EQ(compact(doc.get()), R"({"c":"c","nested":{"m":"c","k":"b"},"b":"b","a":"a"})");
}

TEST(JsonIncludes, NonStringIncludeStaysAndAbsolutePathsWork) {
  scratch_dir dir;
  write_file(dir / "base.json", R"({"v": 1})");
  write_file(dir / "n.json", R"({"include": 5})");
  write_file(dir / "abs.json", R"({"include": ")" + (dir / "base.json") + R"("})");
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
  EXPECT_EQ(err, expected);
}

TEST(JsonPrint, FormattedTextEndsWithOneNewline) {
  json_ptr doc = parse(R"({"a": [1]})");
  auto out = json_print_file_text(doc.get());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n\t\"a\":\t[1]\n}\n");
}
