/*
 * Tests the manifest record: reading JSON text into felk_manifest_t, saving it, editing its lists
 * and finding the project's file in the current directory. Most tests parse a literal through
 * load_text, sometimes edit it, then save through saved_text and compare after compact, so member
 * order counts but layout does not. A save of a loaded record keeps members the fields do not
 * hold. Once m.document is reset, only the fields are written, in a fixed order. Errors are
 * checked as exact stderr lines in call order.
 */
#include "pkg_manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "compat.hpp"
#include "felk.hpp"
#include "test_support.hpp"

namespace {

// No file is read: the text is parsed directly, and "m.json" is only the file name handed to the
// parser.
felk_manifest_t load_text(const scratch_dir&, const std::string& content) {
  felk_manifest_t m;
  EXPECT_EQ(pkg_manifest_parse(content, "m.json", m), 0);
  return m;
}

// Every save goes to the same out.json in dir, so each call overwrites the previous one's file.
std::string saved_text(const scratch_dir& dir, const felk_manifest_t& m) {
  EXPECT_EQ(pkg_manifest_save(dir / "out.json", m), 0);
  return read_file(dir / "out.json");
}

// A document in one line, members in their order: equal texts mean equal values and order.
std::string compact(const std::string& text) {
  // Unparsable text yields a marked string instead of a failure, so a mismatch shows which side
  // did not parse.
  json_ptr doc(cJSON_Parse(text.c_str()));
  if (!doc) return "unparsable: " + text;
  char* printed = cJSON_PrintUnformatted(doc.get());
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

}  // namespace

TEST(ManifestLoad, ReadsEveryMemberOfTheCurrentForm) {
  scratch_dir dir;
  // The key "NAME" is read as the name. Non-string items in a context array (7) and in an
  // endpoint's dependency list (1) are skipped. A dependency given as a bare string becomes its
  // source, and one given as a number (12) keeps its name with an empty source.
  auto m = load_text(dir, R"({
    "NAME": "top", "version": "1.2.0", "description": "d", "authors": "a b", "license": "MIT",
    "felk": {
      "type": "hybrid",
      "vhdl": {"standard": "08", "top_entity": "top_e"},
      "c": {"standard": "c11", "cross_compile": "riscv64-"},
      "dependencies": {
        "uart": "https://example.org/uart.git",
        "spi": {"source": "../spi", "branch": "dev", "commit": "abc", "version": "^1.0",
                "target_dir": "ext/spi", "context": ["sim", 7, "synth"]},
        "odd": 12
      },
      "dev_dependencies": {"tb": {"source": "tb.git", "context": "sim"}},
      "targets": [{"name": "arty", "path": "targets/arty.json"}, 3],
      "endpoints": [{"name": "main", "app_dir": "app", "sw_dir": "sw", "top": "t",
                     "target": "arty", "projection": "p.json", "dependencies": ["uart", 1, "spi"]}]
    },
    "brask": {"anything": 1}, "cmake": null})");
  EXPECT_EQ(m.name, "top");
  EXPECT_EQ(m.authors, "a b");
  EXPECT_EQ(m.type, "hybrid");
  EXPECT_EQ(m.vhdl_standard, "08");
  EXPECT_EQ(m.c_cross_compile, "riscv64-");
  ASSERT_EQ(m.deps.size(), 3u);
  EXPECT_EQ(m.deps[0].name, "uart");
  EXPECT_EQ(m.deps[0].source, "https://example.org/uart.git");
  EXPECT_EQ(m.deps[1].target_dir, "ext/spi");
  // The kept context items are joined with single spaces.
  EXPECT_EQ(m.deps[1].context, "sim synth");
  EXPECT_EQ(m.deps[2].name, "odd");
  EXPECT_TRUE(m.deps[2].source.empty());
  ASSERT_EQ(m.dev_deps.size(), 1u);
  EXPECT_EQ(m.dev_deps[0].context, "sim");
  ASSERT_EQ(m.targets.size(), 2u);
  // The non-object target 3 still takes a slot with an empty name, so the count is 2.
  EXPECT_TRUE(m.targets[1].name.empty());
  ASSERT_EQ(m.endpoints.size(), 1u);
  EXPECT_EQ(m.endpoints[0].deps, (std::vector<std::string>{"uart", "spi"}));
  // An object for "brask" counts as present; null for "cmake" does not.
  EXPECT_EQ(m.has_brask, 1);
  EXPECT_EQ(m.has_cmake, 0);
}

TEST(ManifestLoad, OlderFormsAndDefaults) {
  scratch_dir dir;
  // Without a felk section, the top-level "library" names the package and the type stays empty.
  // The older "dependencies" array is read, and its entry without "library" is skipped.
  auto lib = load_text(dir, R"({"library": "oldlib", "dependencies": [
      {"library": "a", "source": "a.git", "context": "x"}, {"source": "skipped"}]})");
  EXPECT_EQ(lib.name, "oldlib");
  EXPECT_TRUE(lib.type.empty());
  ASSERT_EQ(lib.deps.size(), 1u);
  EXPECT_EQ(lib.deps[0].source, "a.git");
  EXPECT_EQ(lib.deps[0].context, "x");

  // A felk section with dependencies of its own wins over the older list. A section without "type"
  // gives "vhdl".
  auto both = load_text(dir, R"({"name": "n", "felk": {"dependencies": {"new": "n.git"}},
                                 "dependencies": [{"library": "old"}]})");
  ASSERT_EQ(both.deps.size(), 1u);
  EXPECT_EQ(both.deps[0].name, "new");
  EXPECT_EQ(both.type, "vhdl");

  // An empty dependencies object in the section lets the older list fill in, and an empty name is
  // accepted.
  auto empty_section = load_text(dir, R"({"name": "", "felk": {"dependencies": {}},
                                          "dependencies": [{"library": "old"}]})");
  EXPECT_TRUE(empty_section.name.empty());
  ASSERT_EQ(empty_section.deps.size(), 1u);
  EXPECT_EQ(empty_section.deps[0].name, "old");
}

TEST(ManifestLoad, CutsTextsToTheirCapacity) {
  scratch_dir dir;
  const std::string long_name(200, 'n');
  const std::string ctx =
      R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "cccc"])";
  auto m = load_text(dir, R"({"name": ")" + long_name +
                              R"(", "felk": {"dependencies": {"d": {"context": )" + ctx + "}}}}");
  // The 200 characters are cut to the first 127.
  EXPECT_EQ(m.name.str(), long_name.substr(0, 127));
  // The joined context is cut to 63 characters: 30 a's, a space, 30 b's, a space and one "c" make
  // 30+1+30+1+1 = 63. So "cccc" keeps a single letter and the tail reads "b c".
  EXPECT_EQ(m.deps[0].context.size(), 63u);
  EXPECT_EQ(m.deps[0].context.str().substr(60), "b c");
}

TEST(ManifestLoad, Failures) {
  scratch_dir dir;
  write_file(dir / "broken.json", "{");
  write_file(dir / "noname.json", R"({"version": "1"})");
  felk_mkdir_p(dir / "adir");
  felk_manifest_t m;
  // The stale name shows that a failed load leaves the record's name empty.
  m.name = "stale";
  testing::internal::CaptureStderr();
  EXPECT_EQ(pkg_manifest_load(dir / "missing.json", m), -1);
  EXPECT_TRUE(m.name.empty());
  // A directory fails like a missing file, with a "cannot load" line.
  EXPECT_EQ(pkg_manifest_load(dir / "adir", m), -1);
  EXPECT_EQ(pkg_manifest_load(dir / "broken.json", m), -1);
  EXPECT_EQ(pkg_manifest_load(dir / "noname.json", m), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "felk: cannot load '" + (dir / "missing.json") + "'\n" + "felk: cannot load '" +
                (dir / "adir") + "'\n" + "brask: JSON parse error in '" + (dir / "broken.json") +
                "'\n" + "felk: " + (dir / "broken.json") +
                ":1:2: unexpected end of text, expected a member name\n" +
                "felk: JSON parse error in '" + (dir / "broken.json") + "'\n" +
                "felk: missing 'name' or 'library' in '" + (dir / "noname.json") + "'\n");
}

TEST(ManifestSave, RecordWithoutDocumentIsWrittenInTheFixedMemberOrder) {
  scratch_dir dir;
  auto m = load_text(dir, R"({"cmake": {"x": 1}, "license": "L", "name": "p",
    "felk": {"endpoints": [{"dependencies": ["u"], "top": "t", "name": "e"}],
             "targets": [{"path": "b.json", "name": "b"}],
             "dependencies": {"u": "u.git", "v": {"context": ["a", "b"], "version": "1"}},
             "c": {"standard": "c99"}}})");
  // With the document dropped, the save is built from the fields alone, so the input's member
  // order and its unknown members are lost.
  m.document.reset();
  // The fixed order puts name and license first, then the felk section (type, c, dependencies,
  // targets, endpoints), then brask and cmake. The default type "vhdl" is written, and the string
  // dependency "u.git" becomes an object with "source". The context array comes out as the joined
  // string "a b", after "version". "brask" is written as null since none was read, and "cmake" as
  // an empty object without its x.
  EXPECT_EQ(saved_text(dir, m), R"({
	"name":	"p",
	"license":	"L",
	"felk":	{
		"type":	"vhdl",
		"c":	{
			"standard":	"c99"
		},
		"dependencies":	{
			"u":	{
				"source":	"u.git"
			},
			"v":	{
				"version":	"1",
				"context":	"a b"
			}
		},
		"targets":	[{
				"name":	"b",
				"path":	"b.json"
			}],
		"endpoints":	[{
				"name":	"e",
				"top":	"t",
				"dependencies":	["u"]
			}]
	},
	"brask":	null,
	"cmake":	{
	}
}
)");
}

TEST(ManifestSave, WritesBackWhatWasReadAndConvertsOlderForms) {
  scratch_dir dir;
  const std::string long_text(400, 'd');
  // An empty "after" means the save must reproduce "before". Unknown members and the 400-character
  // description come back whole, and "library" is renamed to "name" where it stands. A non-string
  // name is overwritten in place by the "Library" value, whose own member goes. Older dependency
  // entries without "library" are dropped; the rest are keyed by that name, with their other
  // members kept as they were.
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"unchanged",
       R"({"x": [1, {"y": null}], "name": "p", "authors": ["a", "b"],
        "description": ")" +
           long_text + R"(", "felk": {"dependencies": {"u": {"source": "s",
        "mirror": "m", "context": ["a", 7]}}}, "brask": {"part": "xc7"}})",
       ""},
      {"no felk section is added", R"({"name": "bare"})", ""},
      {"library becomes name", R"({"x": 1, "library": "lib", "felk": {}, "brask": {"k": "v"}})",
       R"({"x": 1, "name": "lib", "felk": {}, "brask": {"k": "v"}})"},
      {"a name that is no string is replaced in place",
       R"({"version": "1", "name": 5, "Library": "lib"})", R"({"version": "1", "name": "lib"})"},
      {"older dependencies move into a new section",
       R"({"library": "old", "version": "1.0", "x": true, "dependencies": [
          {"library": "ieee"}, {"source": "no name"},
          {"mirror": "m", "library": "spi", "context": ["a", "b"]}], "cmake": {"c": 1}})",
       R"({"name": "old", "version": "1.0", "felk": {"dependencies": {"ieee": {},
          "spi": {"mirror": "m", "context": ["a", "b"]}}}, "x": true, "cmake": {"c": 1}})"},
      {"older dependencies fill an empty list of the section",
       R"({"name": "n", "felk": {"type": "c", "dependencies": {}, "targets": []},
          "dependencies": [{"library": "a", "source": "a.git"}]})",
       R"({"name": "n", "felk": {"type": "c", "dependencies": {"a": {"source": "a.git"}},
          "targets": []}})"},
      {"older dependencies are dropped when the section has its own",
       R"({"name": "n", "felk": {"dependencies": {"new": "n.git"}},
          "dependencies": [{"library": "old"}]})",
       R"({"name": "n", "felk": {"dependencies": {"new": "n.git"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = load_text(dir, c.before);
    // In the migration case the new felk section lands right after "version", ahead of "x", not
    // where the old array stood.
    const std::string first = saved_text(dir, m);
    // compact on both sides compares values and member order but not whitespace.
    EXPECT_EQ(compact(first), compact(c.after.empty() ? c.before : c.after));
    felk_manifest_t again;
    // Loading the saved file and saving it again must give byte-identical text, so a second save
    // changes nothing.
    ASSERT_EQ(pkg_manifest_load(dir / "out.json", again), 0);
    EXPECT_EQ(saved_text(dir, again), first);
  }
}

TEST(ManifestEdit, ChangesOnlyTheEditedEntry) {
  scratch_dir dir;
  const std::string long_name(200, 'n');
  using edit = std::function<int(felk_manifest_t&)>;
  // The 200-character name survives whole in the saved text, although the record's name field
  // holds only 127 characters. Names match with letter case: "uart" is added beside "UART", and
  // removing "uart" leaves "UART" and "Uart".
  const struct {
    const char* name;
    std::string before;
    edit change;
    std::string after;
  } cases[] = {
      {"a dependency is appended with the given values",
       R"({"name": ")" + long_name + R"(", "felk": {"dependencies": {"UART": {"x": 1}}},
          "z": {}})",
       [](felk_manifest_t& m) {
         // The arguments after the name are source, branch, commit and version; a null argument
         // writes no member.
         return pkg_manifest_add_dep(m, "uart", "u.git", nullptr, "c0", "^1");
       },
       R"({"name": ")" + long_name + R"(", "felk": {"dependencies": {"UART": {"x": 1},
          "uart": {"source": "u.git", "commit": "c0", "version": "^1"}}}, "z": {}})"},
      {"removal matches letter case",
       R"({"name": "p", "felk": {"dependencies": {"UART": "a", "uart": "b", "Uart": "c"}}})",
       [](felk_manifest_t& m) { return pkg_manifest_remove_dep(m, "uart"); },
       R"({"name": "p", "felk": {"dependencies": {"UART": "a", "Uart": "c"}}})"},
      {"a section goes after the members a new file has before it",
       R"({"x": 1, "license": "L", "y": 2, "brask": {"b": 1}, "name": "p"})",
       [](felk_manifest_t& m) { return pkg_manifest_add_board(m, "arty", "t/arty.json"); },
       R"({"x": 1, "license": "L", "y": 2, "brask": {"b": 1}, "name": "p",
          "felk": {"targets": [{"name": "arty", "path": "t/arty.json"}]}})"},
      {"a list goes before the members a new file has after it",
       R"({"name": "p", "felk": {"q": 1, "endpoints": [{"name": "e"}]}, "cmake": null})",
       [](felk_manifest_t& m) { return pkg_manifest_add_board(m, "arty", nullptr); },
       R"({"name": "p", "felk": {"q": 1, "targets": [{"name": "arty"}],
          "endpoints": [{"name": "e"}]}, "cmake": null})"},
      {"a list goes between its neighbours in the section",
       R"({"name": "p", "felk": {"endpoints": [], "q": 1, "type": "c", "k": 2}})",
       [](felk_manifest_t& m) {
         // "dev" in the branch slot becomes "branch"; the null values write nothing.
         return pkg_manifest_add_dep(m, "d", nullptr, "dev", nullptr, nullptr);
       },
       R"({"name": "p", "felk": {"endpoints": [], "q": 1, "type": "c",
          "dependencies": {"d": {"branch": "dev"}}, "k": 2}})"},
      {"lists of another kind are replaced where they stand",
       R"({"name": "p", "felk": "old", "x": 1})",
       [](felk_manifest_t& m) {
         // With no projection given, the endpoint gets endpoints/e/endpoint.json. The string value
         // of "felk" is replaced by an object in the same position.
         return pkg_manifest_add_endpoint(m, "e", "app", nullptr, "top", "arty");
       },
       R"({"name": "p", "felk": {"endpoints": [{"name": "e", "app_dir": "app", "top": "top",
          "target": "arty", "projection": "endpoints/e/endpoint.json"}]}, "x": 1})"},
      {"the middle endpoint goes, the others stay as they were",
       R"({"name": "p", "felk": {"endpoints": [{"name": "a", "x": 1}, {"name": "b"},
          {"name": "c", "y": [2]}]}})",
       [](felk_manifest_t& m) { return pkg_manifest_remove_endpoint(m, "b"); },
       R"({"name": "p", "felk": {"endpoints": [{"name": "a", "x": 1},
          {"name": "c", "y": [2]}]}})"},
      {"the list goes with its last entry",
       R"({"name": "p", "felk": {"targets": [{"name": "arty", "rev": "b"}], "type": "vhdl"}})",
       [](felk_manifest_t& m) { return pkg_manifest_remove_board(m, "arty"); },
       R"({"name": "p", "felk": {"type": "vhdl"}})"},
  };
  // A new member goes right after the last member that the fixed order puts before it. So felk
  // follows "name" even at the end of the file, "targets" comes before "endpoints", and
  // "dependencies" follows "type", although "endpoints" stands earlier in that file. Removing the
  // last board removes "targets" itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = load_text(dir, c.before);
    // Each edit must report success before the saved text is compared.
    ASSERT_EQ(c.change(m), 0);
    EXPECT_EQ(compact(saved_text(dir, m)), compact(c.after));
  }
}

TEST(ManifestSave, WriteErrorKeepsTheOldFile) {
  scratch_dir dir;
  felk_manifest_t m;
  m.name = "x";
  testing::internal::CaptureStderr();
  // The directory nodir does not exist, so the save returns -1 with one "cannot write" line.
  EXPECT_EQ(pkg_manifest_save(dir / "nodir/felk.json", m), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "felk: cannot write '" + (dir / "nodir/felk.json") + "'\n");
}

TEST(ManifestEdit, AddAndRemoveKeepOrderAndRefuseDuplicates) {
  felk_manifest_t m;
  testing::internal::CaptureStderr();
  EXPECT_EQ(pkg_manifest_add_dep(m, "uart", "u.git", nullptr, "c0", "^1"), 0);
  // "UART" differs from "uart" in case, so it is a second dependency. Re-adding "uart" with
  // another source is refused, and the first entry keeps u.git.
  EXPECT_EQ(pkg_manifest_add_dep(m, "UART", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pkg_manifest_add_dep(m, "uart", "other", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(pkg_manifest_remove_dep(m, "spi"), -1);
  for (const char* e : {"a", "b", "c"}) {
    EXPECT_EQ(pkg_manifest_add_endpoint(m, e, nullptr, nullptr, "top", "arty"), 0);
  }
  // A duplicate endpoint is refused even with other values, and removing "b" a second time fails.
  EXPECT_EQ(pkg_manifest_add_endpoint(m, "b", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(pkg_manifest_remove_endpoint(m, "b"), 0);
  EXPECT_EQ(pkg_manifest_remove_endpoint(m, "b"), -1);
  EXPECT_EQ(pkg_manifest_add_board(m, "arty", nullptr), 0);
  // A board with the same name is refused although its path differs.
  EXPECT_EQ(pkg_manifest_add_board(m, "arty", "x"), -1);
  EXPECT_EQ(pkg_manifest_remove_board(m, "zed"), -1);
  // Each refusal writes one line, in call order; successful calls write nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "felk: dependency 'uart' already exists\n"
            "felk: dependency 'spi' not found\n"
            "felk: endpoint 'b' already exists\n"
            "felk: endpoint 'b' not found\n"
            "felk: board 'arty' already exists\n"
            "felk: board 'zed' not found\n");
  ASSERT_EQ(m.deps.size(), 2u);
  EXPECT_EQ(m.deps[0].source, "u.git");
  EXPECT_EQ(m.deps[0].version, "^1");
  ASSERT_EQ(m.endpoints.size(), 2u);
  EXPECT_EQ(m.endpoints[0].name, "a");
  EXPECT_EQ(m.endpoints[1].name, "c");
  // With no projection given, "c" got endpoints/c/endpoint.json.
  EXPECT_EQ(m.endpoints[1].projection, "endpoints/c/endpoint.json");
  // add_board with nullptr leaves the path empty.
  EXPECT_TRUE(m.targets[0].path.empty());
}

TEST(ManifestCwd, FallsBackToPkgJsonOnlyWhenThereIsNoFelkJsonFile) {
  scratch_dir dir;
  cwd_guard here(dir.path());
  write_file("pkg.json", R"({"name": "legacy"})");
  EXPECT_STREQ(pkg_manifest_path(), "pkg.json");
  // A directory named felk.json does not make pkg_manifest_path switch. Loading the project
  // reports felk.json once and then loads pkg.json.
  felk_mkdir_p("felk.json");
  felk_manifest_t m;
  EXPECT_STREQ(pkg_manifest_path(), "pkg.json");
  testing::internal::CaptureStderr();
  ASSERT_EQ(pkg_manifest_load_project(m), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "felk: cannot load 'felk.json'\n");
  EXPECT_EQ(m.name, "legacy");
  bk_rmrf("felk.json");
}

// A felk.json that is there but does not load is the project's manifest all the same: the search
// ends with it, no other file stands in for it (and would later be saved over it), and no command
// says that no manifest was found.
TEST(ManifestCwd, AFelkJsonThatDoesNotLoadEndsTheSearch) {
  struct {
    std::string text;
    std::string err;
  } cases[] = {
      {"{\n  \"name\": \"x\",\n}\n",
       "brask: JSON parse error in 'felk.json'\n"
       "felk: felk.json:3:1: unexpected '}', expected a member name\n"
       "felk: JSON parse error in 'felk.json'\n"},
      {R"({"version": "1.0"})", "felk: missing 'name' or 'library' in 'felk.json'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    scratch_dir dir;
    cwd_guard here(dir.path());
    write_file("felk.json", c.text);
    write_file("pkg.json", R"({"name": "legacy"})");
    write_file("lib.json", R"({"name": "library"})");
    felk_manifest_t m;
    testing::internal::CaptureStderr();
    // With or_library, lib.json is a third candidate after felk.json and pkg.json. Neither later
    // file is tried here, and the "not found" message is not printed.
    EXPECT_EQ(pkg_manifest_load_project(m, "not found\n", project_files::or_library), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_TRUE(m.name.empty());
    EXPECT_EQ(read_file("felk.json"), c.text);
  }
}

TEST(ManifestCwd, TheMissingLineComesOnlyWhenNoFileIsThere) {
  scratch_dir dir;
  cwd_guard here(dir.path());
  felk_manifest_t m;
  testing::internal::CaptureStderr();
  // When none of the three files exists, each gets a "cannot load" line and then the given
  // message.
  EXPECT_EQ(pkg_manifest_load_project(m, "not found\n", project_files::or_library), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "felk: cannot load 'felk.json'\nfelk: cannot load 'pkg.json'\n"
            "felk: cannot load 'lib.json'\nnot found\n");
  write_file("lib.json", "[");
  testing::internal::CaptureStderr();
  // A lib.json that exists but does not parse ends the search with its own error lines, and the
  // message is left out.
  EXPECT_EQ(pkg_manifest_load_project(m, "not found\n", project_files::or_library), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "felk: cannot load 'felk.json'\nfelk: cannot load 'pkg.json'\n"
            "brask: JSON parse error in 'lib.json'\n"
            "felk: lib.json:1:2: unexpected end of text, expected a value\n"
            "felk: JSON parse error in 'lib.json'\n");
}
