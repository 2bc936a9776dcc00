/*
 * Unit tests for the tool installer's platform names, its directory layout, the tools.json record,
 * tool lookup and version detection. The state tests build a tool_home, which points HOME at a
 * scratch directory so that every record path resolves below it. The entry helper builds records
 * whose paths follow from the name. Loading is silent and returns an empty list for a missing file
 * or an unexpected shape, but a parse failure returns -1, writes messages to stderr and leaves the
 * file alone. The version tests write small shell scripts and probe them as the tool program.
 */
#include "tool_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "felk.hpp"
#include "test_support.hpp"

namespace {

// A home directory of its own for the life of the object.
struct tool_home {
  // env_guard reads dir's path, so dir must stay declared first, because members are constructed
  // in declaration order.
  scratch_dir dir;
  env_guard home{"HOME", dir.path().c_str()};

  std::string state_path() const { return dir / ".local/share/felk/tools.json"; }
  // The data directory is created first, so a fresh scratch home can still receive the record.
  void write_state(const std::string& content) {
    felk_mkdir_p(dir / ".local/share/felk");
    write_file(state_path(), content);
  }
};

// For example, entry("a", "1.0") gives bin_path "/bin/a" and data_dir "/data/a", which the save
// test expects word for word.
felk_tool_entry_t entry(const char* name, const char* version) {
  felk_tool_entry_t e;
  e.name = name;
  e.version = version;
  e.bin_path = std::string("/bin/") + name;
  e.data_dir = std::string("/data/") + name;
  return e;
}

}  // namespace

// The static_cast lets out-of-range codes reach the function: both 7 and -1 must give "unknown".
TEST(Platform, CodesMapToTheirStrings) {
  const std::pair<int, const char*> rows[] = {
      {0, "unknown"},       {1, "linux-x86_64"},   {2, "linux-aarch64"},
      {3, "freebsd-amd64"}, {4, "windows-x86_64"}, {5, "macos-x86_64"},
      {6, "macos-arm64"},   {7, "unknown"},        {-1, "unknown"},
  };
  for (const auto& [code, str] : rows) {
    EXPECT_STREQ(felk_platform_str(static_cast<felk_platform_t>(code)), str) << code;
  }
}

TEST(Platform, SystemAndProcessorCodesGiveThePlatform) {
  struct row {
    int os, arch;
    felk_platform_t platform;
  };
  // Some pairs share a result: system 1 with processor 0 or 2 both give linux_x86_64, and system 3
  // with processor 0 or 1 both give macos_x86_64.
  const row rows[] = {
      {0, 1, felk_platform_t::windows_x86_64}, {1, 0, felk_platform_t::linux_x86_64},
      {1, 1, felk_platform_t::linux_aarch64},  {1, 2, felk_platform_t::linux_x86_64},
      {2, 1, felk_platform_t::freebsd_amd64},  {3, 0, felk_platform_t::macos_x86_64},
      {3, 1, felk_platform_t::macos_x86_64},   {3, 2, felk_platform_t::macos_arm64},
      {4, 0, felk_platform_t::unknown},
  };
  for (const row& r : rows) {
    EXPECT_EQ(felk_platform_for(r.os, r.arch), r.platform) << r.os << "/" << r.arch;
  }
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(felk_platform_detect(), felk_platform_t::linux_x86_64);
  EXPECT_STREQ(felk_platform_exe_suffix(), "");
#endif
}

TEST(ToolDirs, BinDirectoryDependsOnTheUserDataDirectoryDoesNot) {
  env_guard home("HOME", "/home/someone");
  EXPECT_EQ(felk_tool_data_dir(), "/home/someone/.local/share/felk");
  EXPECT_EQ(felk_tool_state_path(), "/home/someone/.local/share/felk/tools.json");
  // The bin directory follows the effective user: root gets /usr/local/bin, anyone else gets one
  // under HOME.
  EXPECT_EQ(felk_tool_bin_dir(), geteuid() == 0 ? "/usr/local/bin" : "/home/someone/.local/bin");
}

TEST(ToolState, MissingOrOddRecordsLoadAsEmptyWithoutAWord) {
  // nullptr means no file is written; the other records give "tools" an array that is empty, an
  // object, a string, or leave it out.
  const char* contents[] = {nullptr, R"({"tools": []})", R"({"tools": {"name": "x"}})",
                            R"({"tools": "x"})", R"({"version": 1})"};
  for (const char* content : contents) {
    SCOPED_TRACE(content ? content : "(no file)");
    tool_home h;
    if (content) h.write_state(content);
    // The preloaded "stale" entry shows that a successful load clears the vector rather than
    // appending to it.
    std::vector<felk_tool_entry_t> tools{entry("stale", "1")};
    testing::internal::CaptureStderr();
    EXPECT_EQ(felk_tool_load_state(tools), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(tools.empty());
  }
}

TEST(ToolState, OnlyObjectsBecomeEntriesAndFieldsAreCut) {
  tool_home h;
  const std::string long_name(200, 'n');
  // Values 7 and "x" are skipped and {} becomes an entry with empty fields. The upper-case "NAME"
  // key still fills name, a number version gives "", and the 200-character name is cut to 127.
  h.write_state(R"({"tools": [7, "x", {"NAME": ")" + long_name +
                R"(", "version": 2, "bin_path": "/b"}, {}]})");
  std::vector<felk_tool_entry_t> tools;
  ASSERT_EQ(felk_tool_load_state(tools), 0);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name.str(), long_name.substr(0, 127));
  EXPECT_EQ(tools[0].version, "");
  EXPECT_EQ(tools[0].bin_path, "/b");
  EXPECT_EQ(tools[0].data_dir, "");
  EXPECT_EQ(tools[1].name, "");
}

TEST(ToolState, CorruptedRecordIsAnErrorNamingTheFileAndStays) {
  tool_home h;
  h.write_state("{not json");
  std::vector<felk_tool_entry_t> tools{entry("stale", "1")};
  testing::internal::CaptureStderr();
  EXPECT_EQ(felk_tool_load_state(tools), -1);
  const std::string path = h.state_path();
  // Three lines are expected in order: the parser's own line, the position 1:2 with what was
  // expected, then the advice naming the file.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brask: JSON parse error in '" + path + "'\nfelk: " + path +
                ":1:2: unexpected 'n', expected a member name\nfelk: the tool record '" + path +
                "' cannot be read; repair or remove it\n");
  // Even when the load fails, the vector is cleared while the file keeps its bytes.
  EXPECT_TRUE(tools.empty());
  EXPECT_EQ(read_file(path), "{not json");
}

TEST(ToolState, SaveWritesTheFixedLayoutAndLoadsBack) {
  tool_home h;
  // An empty list still writes version 1 and an empty tools array.
  ASSERT_EQ(felk_tool_save_state({}), 0);
  EXPECT_EQ(read_file(h.state_path()), "{\n\t\"version\":\t1,\n\t\"tools\":\t[]\n}\n");

  ASSERT_EQ(felk_tool_save_state({entry("a", "1.0"), entry("b", "2.0")}), 0);
  EXPECT_EQ(read_file(h.state_path()),
            "{\n\t\"version\":\t1,\n\t\"tools\":\t[{\n"
            "\t\t\t\"name\":\t\"a\",\n\t\t\t\"version\":\t\"1.0\",\n"
            "\t\t\t\"bin_path\":\t\"/bin/a\",\n\t\t\t\"data_dir\":\t\"/data/a\"\n\t\t}, {\n"
            "\t\t\t\"name\":\t\"b\",\n\t\t\t\"version\":\t\"2.0\",\n"
            "\t\t\t\"bin_path\":\t\"/bin/b\",\n\t\t\t\"data_dir\":\t\"/data/b\"\n\t\t}]\n}\n");
  std::vector<felk_tool_entry_t> tools;
  ASSERT_EQ(felk_tool_load_state(tools), 0);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1].version, "2.0");
  EXPECT_EQ(tools[1].bin_path, "/bin/b");
  EXPECT_EQ(tools[1].data_dir, "/data/b");
  // The save replaced the file: no temporary file stays beside it.
  EXPECT_EQ(list_dir(h.dir / ".local/share/felk"), std::vector<std::string>{"tools.json"});
}

TEST(ToolState, UnwritableRecordIsReportedAndTheOldFileStays) {
  tool_home h;
  // A file where the data directory should be: nothing can be written below it.
  felk_mkdir_p(h.dir / ".local/share");
  // A regular file at the data directory's path blocks the directory, so the save fails with one
  // stderr line and the file keeps its content.
  write_file(h.dir / ".local/share/felk", "in the way");
  testing::internal::CaptureStderr();
  EXPECT_EQ(felk_tool_save_state({entry("a", "1")}), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "felk: cannot write '" + h.state_path() + "'\n");
  EXPECT_EQ(read_file(h.dir / ".local/share/felk"), "in the way");
}

TEST(ToolState, FindTakesTheFirstExactMatch) {
  const std::vector<felk_tool_entry_t> tools{entry("Tool", "1"), entry("tool", "2"),
                                             entry("tool", "3")};
  // The lookup is case-sensitive and returns the first of the duplicate "tool" entries, at index
  // 1.
  EXPECT_EQ(felk_tool_find(tools, "tool"), 1);
  EXPECT_EQ(felk_tool_find(tools, "Tool"), 0);
  EXPECT_EQ(felk_tool_find(tools, "TOOL"), -1);
  EXPECT_EQ(felk_tool_find({}, "tool"), -1);
}

TEST(ToolVersion, TakesTheFirstVersionNumberOfTheFirstLine) {
  scratch_dir dir;
  struct row {
    const char* script;
    int result;
    const char* version;
  };
  // The first line must hold digits. "v3.0.0-dev" gives "3.0.0", and a run such as 1.2.3.4.5 is
  // kept whole. A non-zero exit, an empty first line or no output fails and leaves out alone. The
  // seq flood tests output well past the first line. The last script prints only when called with
  // --version.
  const row rows[] = {
      {"echo 'tool version 2.1.0 (build 7)'; seq 1 100000", 0, "2.1.0"},
      {"echo v3.0.0-dev", 0, "3.0.0"},
      {"echo 1.2.3.4.5", 0, "1.2.3.4.5"},
      {"printf 7", 0, "7"},
      {"echo no digits here", -1, "untouched"},
      {"echo 1.0; exit 1", -1, "untouched"},
      {"echo; echo 1.0", -1, "untouched"},
      {"exit 0", -1, "untouched"},
      {"test \"$1\" = --version && echo 4.5", 0, "4.5"},
  };
  const std::string program = dir / "tool";
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    write_file(program, std::string("#!/bin/sh\n") + r.script + "\n");
    // Mode 0755 lets the rewritten script run directly as the program.
    chmod(program.c_str(), 0755);
    std::string out = "untouched";
    EXPECT_EQ(felk_tool_detect_version(program, out), r.result);
    EXPECT_EQ(out, r.version);
  }
  std::string out = "untouched";
  EXPECT_EQ(felk_tool_detect_version(dir / "missing", out), -1);
  EXPECT_EQ(out, "untouched");
}

TEST(ToolVersion, AProbeNamesTheAnnouncedVersionOnlyWhole) {
  scratch_dir dir;
  struct row {
    const char* line;
    const char* announced;
    bool names;
  };
  const row rows[] = {
      {"felk 2.1.0", "2.1.0", true},
      {"felk 2.1.0-rc1", "2.1.0-rc1", true},
      {"felk 2.1.0-rc1 (x)", "2.1.0-rc1", true},
      {"felk 2.1.0", "2.1.0-rc1", false},
      {"felk 2.1.0-rc10", "2.1.0-rc1", false},
      {"felk 2.1.01", "2.1.0", false},
      {"felk 2.1", "2.1.0", false},
      {"no version", "2.1.0", false},
  };
  const std::string program = dir / "felk";
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + " / " + r.announced);
    write_file(program, std::string("#!/bin/sh\necho '") + r.line + "'\n");
    chmod(program.c_str(), 0755);
    const felk_version_probe probe = felk_tool_probe_version(program);
    EXPECT_EQ(probe.refusal(), std::nullopt);
    // Only a whole match counts: "2.1.0-rc10" does not name "2.1.0-rc1", and neither does "2.1.01"
    // name "2.1.0". Text after a space, as in " (x)", is allowed. No row is refused, even "no
    // version".
    EXPECT_EQ(probe.names(r.announced), r.names);
  }
}
