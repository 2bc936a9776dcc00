#include "index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat.hpp"
#include "felk.hpp"
#include "index_sources.hpp"
#include "test_support.hpp"

namespace {

felk_lib_t lib_with(std::vector<std::pair<std::string, std::string>> versions) {
  felk_lib_t lib;
  lib.name = "uart";
  for (auto& [text, commit] : versions) {
    felk_lib_version_t& v = lib.versions.emplace_back();
    v.version = text;
    v.commit = commit;
  }
  return lib;
}

// A configuration and home of its own, with local index directories under it.
class catalogue_dir {
 public:
  catalogue_dir() : home_("HOME", dir_.path().c_str()), config_("XDG_CONFIG_HOME", nullptr) {}

  std::string add_index(const std::string& name, const std::string& json) {
    const std::string d = dir_ / ("idx-" + name);
    felk_mkdir_p(d);
    write_file(d + "/index.json", json);
    felk_source_t source;
    source.name = name;
    source.url = d;
    sources_.push_back(source);
    EXPECT_EQ(felk_sources_save(sources_), 0);
    return d;
  }

 private:
  scratch_dir dir_;
  env_guard home_;
  env_guard config_;
  std::vector<felk_source_t> sources_;
};

std::string entries(int copies, const std::string& name) {
  std::string out = R"({"version": 1, "libraries": [)";
  for (int i = 0; i < copies; ++i) out += (i ? ", " : "") + ("{\"name\": \"" + name + "\"}");
  return out + "]}";
}

}  // namespace

TEST(ResolveBestVersion, PicksTheHighestQualifyingVersion) {
  struct row {
    std::vector<std::pair<std::string, std::string>> versions;
    const char* requirement;
    bool pre;
    const char* version;  // null: none qualifies
    const char* commit;
  };
  const row rows[] = {
      {{{"1.0", "a"}, {"2.0.0-rc1", "b"}, {"1.5", "c"}}, nullptr, 0, "1.5", "c"},
      {{{"1.0", "a"}, {"2.0.0-rc1", "b"}, {"1.5", "c"}}, nullptr, 1, "2.0.0-rc1", "b"},
      {{{"1.0", "a"}, {"2.0.0-rc1", "b"}, {"1.5", "c"}}, "~1.0", 0, "1.0", "a"},
      {{{"1.0", "a"}, {"2.0.0-rc1", "b"}, {"1.5", "c"}}, "", 0, "1.5", "c"},
      {{{"2.0-rc1", "a"}, {"1.9", "b"}}, nullptr, 0, "2.0-rc1", "a"},
      {{{"v1.2", "first"}, {"1.2.0.0", "second"}}, nullptr, 0, "v1.2", "first"},
      {{{"latest", "x"}, {"0.3", "y"}}, nullptr, 0, "0.3", "y"},
      {{{"latest", "x"}}, nullptr, 1, nullptr, nullptr},
      {{{"1.0", "a"}, {"1.9", "b"}}, "^9", 1, nullptr, nullptr},
      {{{"0.9.0-beta", "a"}}, nullptr, 0, nullptr, nullptr},
      {{{"1.0", ""}, {"1.1", ""}}, ">=1.0, <1.1", 0, "1.0", ""},
      {{}, nullptr, 1, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.requirement ? r.requirement : "(none)") +
                 " pre=" + std::to_string(static_cast<int>(r.pre)) +
                 " first=" + (r.versions.empty() ? "" : r.versions[0].first));
    std::string version = "unchanged", commit = "unchanged";
    const int result = felk_index_resolve_best_version(lib_with(r.versions), r.requirement, r.pre,
                                                       &version, &commit);
    if (!r.version) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(version, "unchanged");
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(version, r.version);
    EXPECT_EQ(commit, r.commit);
  }
  EXPECT_EQ(
      felk_index_resolve_best_version(lib_with({{"1.0", "a"}}), nullptr, false, nullptr, nullptr),
      0);
}

TEST(IndexLoad, ReadsEntriesVersionsAndArtifacts) {
  catalogue_dir dir;
  const std::string long_description(300, 'd');
  dir.add_index("hw", R"({"version": 1.9, "libraries": [
    "not an object",
    {"NAME": "uart", "description": ")" +
                          long_description + R"(", "repository": "r.git",
     "versions": {
       "1.0": {},
       "1.1": {"commit": "abc", "tarball": {"url": "t.tgz", "sha256": 5},
               "artifacts": [{"platform": "linux-x64", "url": "u", "sha256": "s"}, 3,
                             {"platform": "macos-arm64"}]},
       "junk": "not an object"}},
    {"name": "fmt", "type": "tool", "language": "c", "version": "2.0"},
    {"name": "both", "versions": {"1.0": {}}, "version": "2.0"},
    {"name": "odd", "versions": [1, 2], "version": "2.0", "description": 7}
  ]})");
  felk_index_state_t state;
  ASSERT_EQ(felk_index_load_all(state), 0);
  ASSERT_EQ(state.indexes.size(), 1u);
  const auto& libs = state.indexes[0].libs;
  ASSERT_EQ(libs.size(), 4u);

  const felk_lib_t& uart = libs[0];
  EXPECT_EQ(uart.name, "uart");
  EXPECT_EQ(uart.description.size(), 255u);
  EXPECT_EQ(uart.repository, "r.git");
  EXPECT_EQ(uart.index_name, "hw");
  EXPECT_EQ(uart.type, "library");
  EXPECT_EQ(uart.language, "vhdl");
  ASSERT_EQ(uart.versions.size(), 3u);
  EXPECT_EQ(uart.versions[0].version, "1.0");
  EXPECT_TRUE(uart.versions[0].commit.empty());
  const felk_lib_version_t& v11 = uart.versions[1];
  EXPECT_EQ(v11.commit, "abc");
  EXPECT_EQ(v11.tarball_url, "t.tgz");
  EXPECT_TRUE(v11.tarball_sha256.empty());
  ASSERT_EQ(v11.artifacts.size(), 2u);
  EXPECT_EQ(v11.artifacts[0].platform, "linux-x64");
  EXPECT_EQ(v11.artifacts[0].url, "u");
  EXPECT_EQ(v11.artifacts[0].sha256, "s");
  EXPECT_EQ(v11.artifacts[1].platform, "macos-arm64");
  EXPECT_TRUE(v11.artifacts[1].url.empty());
  EXPECT_EQ(uart.versions[2].version, "junk");
  EXPECT_TRUE(uart.versions[2].commit.empty());

  EXPECT_EQ(libs[1].type, "tool");
  EXPECT_EQ(libs[1].language, "c");
  ASSERT_EQ(libs[1].versions.size(), 1u);
  EXPECT_EQ(libs[1].versions[0].version, "2.0");

  ASSERT_EQ(libs[2].versions.size(), 1u);
  EXPECT_EQ(libs[2].versions[0].version, "1.0");
  EXPECT_TRUE(libs[3].versions.empty());
  EXPECT_TRUE(libs[3].description.empty());
}

// Entries are read as the file is read: what comes after them can still void them.
TEST(IndexLoad, WholeFileDecidesWhatTheEntriesCount) {
  const std::string uart = R"({"name": "uart"})";
  struct {
    std::string json;
    int entries;  // -1: the index is skipped
  } cases[] = {
      {R"({"libraries": [)" + uart + R"(], "version": 1})", 1},
      {R"({"Libraries": [)" + uart + ", " + uart + R"(], "VERSION": 3})", 2},
      {R"({"libraries": [)" + uart + R"(], "version": 0})", -1},
      {R"({"libraries": [)" + uart + R"(], "version": "1"})", -1},
      {R"({"libraries": [)" + uart + R"(], "version": 1, })", -1},
      {R"({"libraries": [)" + uart + R"(, ], "version": 1})", -1},
      {R"({"libraries": {"a": 1}, "libraries": [)" + uart + R"(], "version": 1})", 0},
      {R"({"version": 1, "libraries": [)" + uart + R"(], "libraries": [)" + uart + "]}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    catalogue_dir dir;
    dir.add_index("hw", c.json);
    felk_index_state_t state;
    testing::internal::CaptureStderr();
    ASSERT_EQ(felk_index_load_all(state), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.entries < 0) {
      EXPECT_TRUE(state.indexes.empty());
      EXPECT_NE(err.find("felk: warning: could not load index 'hw'\n"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(err, "");
    ASSERT_EQ(state.indexes.size(), 1u);
    EXPECT_EQ(state.indexes[0].libs.size(), static_cast<std::size_t>(c.entries));
  }
}

TEST(IndexLoad, LoadsOncePerCatalogue) {
  catalogue_dir dir;
  const std::string hw = dir.add_index("hw", entries(1, "uart"));
  felk_index_state_t state;
  ASSERT_EQ(felk_index_load_all(state), 0);
  write_file(hw + "/index.json", entries(2, "uart"));
  std::vector<const felk_lib_t*> matches;
  ASSERT_EQ(felk_index_find_lib(state, "uart", nullptr, matches), 0);
  EXPECT_EQ(matches.size(), 1u);
}

TEST(FindLib, MatchesExactNamesAcrossIndexesInOrder) {
  catalogue_dir dir;
  dir.add_index("hw", R"({"version": 1, "libraries": [
      {"name": "uart", "description": "a", "versions": {"1.0": {"commit": "x"}}},
      {"name": "Uart"}, {"name": "uart-lite"}, {"name": "uart", "description": "b"}]})");
  dir.add_index("lab", R"({"version": 1, "libraries": [{"name": "uart", "description": "c"}]})");
  felk_index_state_t state;  // loaded by the first query
  std::vector<const felk_lib_t*> matches;
  ASSERT_EQ(felk_index_find_lib(state, "uart", nullptr, matches), 0);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0]->description, "a");
  // The catalogue's own entries: the versions come along.
  EXPECT_EQ(matches[0], &state.indexes[0].libs[0]);
  ASSERT_EQ(matches[0]->versions.size(), 1u);
  EXPECT_EQ(matches[0]->versions[0].commit, "x");
  EXPECT_EQ(matches[2]->index_name, "lab");
  ASSERT_EQ(felk_index_find_lib(state, "uart", "", matches), 0);
  EXPECT_EQ(matches.size(), 3u);
  ASSERT_EQ(felk_index_find_lib(state, "uart", "lab", matches), 0);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0]->description, "c");
  ASSERT_EQ(felk_index_find_lib(state, "UART", nullptr, matches), 0);
  EXPECT_TRUE(matches.empty());
}

TEST(FindLib, AllowsThirtyTwoMatches) {
  catalogue_dir dir;
  dir.add_index("a", entries(31, "x"));
  dir.add_index("b", entries(1, "x"));
  felk_index_state_t state;
  std::vector<const felk_lib_t*> matches;
  EXPECT_EQ(felk_index_find_lib(state, "x", nullptr, matches), 0);
  EXPECT_EQ(matches.size(), 32u);

  dir.add_index("c", entries(1, "x"));
  felk_index_state_t more;
  testing::internal::CaptureStderr();
  EXPECT_EQ(felk_index_find_lib(more, "x", nullptr, matches), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "felk: too many matches for 'x'\n");
  EXPECT_EQ(matches.size(), 32u);
}

TEST(Sources, NamesThatStayInsideTheCache) {
  struct row {
    const char* name;
    bool safe;
  };
  const row rows[] = {{"hw", true},     {"-x", true},    {"..x", true}, {"a.b", true},
                      {"", false},      {".", false},    {"..", false}, {"a/b", false},
                      {"../up", false}, {"a\\b", false}, {"/", false}};
  for (const auto& r : rows) EXPECT_EQ(felk_source_name_is_safe(r.name), r.safe) << r.name;
}

TEST(Sources, CacheDirectoryOfEachKindOfSource) {
  env_guard home("HOME", "/home/u");
  felk_source_t s;
  s.name = "hw";
  s.url = "file:///srv/idx";
  EXPECT_EQ(index_cache_dir(), "/home/u/.local/felk/indexes");
  EXPECT_EQ(index_cache_dir_for(s), "/home/u/.local/felk/indexes/hw");
  s.url = "";
  EXPECT_EQ(index_cache_dir_for(s), "/home/u/.local/felk/indexes/hw");
  s.url = "./mine";
  EXPECT_EQ(index_cache_dir_for(s), "./mine");
  s.url = "/srv/idx";
  s.name = "..";
  EXPECT_EQ(index_cache_dir_for(s), "/srv/idx");
  s.url = "ssh://host/idx.git";
  EXPECT_EQ(index_cache_dir_for(s), "");
}

TEST(Sources, PathFollowsTheConfigurationHome) {
  env_guard home("HOME", "/home/u");
  {
    env_guard xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(felk_sources_path(), "/cfg/felk/sources.json");
  }
  env_guard empty("XDG_CONFIG_HOME", "");
  EXPECT_EQ(felk_sources_path(), "/home/u/.config/felk/sources.json");
}

TEST(Sources, SaveAndLoadRoundTrip) {
  scratch_dir dir;
  env_guard xdg("XDG_CONFIG_HOME", dir.path().c_str());
  std::vector<felk_source_t> saved(2);
  saved[0].name = "a";
  saved[1].name = "b";
  saved[1].url = "/srv/b";
  ASSERT_EQ(felk_sources_save(saved), 0);
  EXPECT_EQ(read_file(dir / "felk/sources.json"),
            "{\n\t\"version\":\t1,\n\t\"sources\":\t[{\n\t\t\t\"name\":\t\"a\",\n"
            "\t\t\t\"url\":\t\"\"\n\t\t}, {\n\t\t\t\"name\":\t\"b\",\n"
            "\t\t\t\"url\":\t\"/srv/b\"\n\t\t}]\n}\n");
  std::vector<felk_source_t> loaded;
  ASSERT_EQ(felk_sources_load(loaded), 0);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].name, "b");
  EXPECT_EQ(loaded[1].url, "/srv/b");
}

TEST(IndexParse, ReadsATextAndNamesItInItsMessages) {
  felk_index_t index;
  index.source.name = "hw";
  ASSERT_EQ(felk_index_parse_json(
                R"({"version": 1, "libraries": [{"name": "uart", "versions": {"1.0.0": {}}}, 7]})",
                "idx.json", index),
            0);
  ASSERT_EQ(index.libs.size(), 1u);
  EXPECT_EQ(index.libs[0].index_name, "hw");
  EXPECT_EQ(index.libs[0].versions.at(0).version, "1.0.0");

  felk_index_t broken;
  broken.source.name = "hw";
  testing::internal::CaptureStderr();
  EXPECT_EQ(felk_index_parse_json(R"({"version": 1, "libraries": [1,]})", "idx.json", broken), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brask: JSON parse error in 'idx.json'\n"
            "felk: idx.json:1:32: unexpected ']', expected a value\n"
            "felk: cannot parse index 'hw' (idx.json)\n");
  EXPECT_TRUE(broken.libs.empty());
}
