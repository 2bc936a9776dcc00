#include "compat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

TEST(RunArgv, ReportsExitCodesAndFailures) {
  EXPECT_EQ(bk_run_argv({"true"}), 0);
  EXPECT_EQ(bk_run_argv({"false"}), 1);
  EXPECT_EQ(bk_run_argv({"felk-no-such-program-anywhere"}), 127);
  EXPECT_EQ(bk_run_argv({"sh", "-c", "exit 42"}), 42);
  EXPECT_EQ(bk_run_argv({"sh", "-c", "kill -KILL $$"}), -1);
}

TEST(RunArgv, PassesArgumentsWithoutAShell) {
  scratch_dir dir;
  const std::string odd = dir / "a file; rm -rf $HOME `x`";
  ASSERT_EQ(bk_run_argv({"touch", odd}), 0);
  EXPECT_TRUE(bk_exists(odd));
}

TEST(PopenArgv, ReadsChildOutputAndReportsItsStatus) {
  scratch_dir dir;
  write_file(dir / "data", "abc");
  FILE* s = bk_popen_argv({"sha256sum", dir / "data"}, "r");
  ASSERT_NE(s, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, s), nullptr);
  EXPECT_EQ(std::string(line).substr(0, 64),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(bk_pclose(s), 0);
  EXPECT_EQ(bk_pclose(nullptr), -1);

  FILE* missing = bk_popen_argv({"felk-no-such-program-anywhere"}, "r");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(bk_pclose(missing), 127);
}

TEST(PopenArgv, WriteModeFeedsTheChildsInput) {
  scratch_dir dir;
  FILE* s = bk_popen_argv({"sh", "-c", "cat > \"$0\"", dir / "out"}, "w");
  ASSERT_NE(s, nullptr);
  fputs("hello\n", s);
  EXPECT_EQ(bk_pclose(s), 0);
  EXPECT_EQ(read_file(dir / "out"), "hello\n");
}

TEST(PopenArgv, SeventeenthPipeWorksButItsStatusIsNotReported) {
  std::vector<FILE*> open;
  for (int i = 0; i < 16; ++i) {
    FILE* s = bk_popen_argv({"sh", "-c", "exit 3"}, "r");
    ASSERT_NE(s, nullptr);
    open.push_back(s);
  }
  FILE* extra = bk_popen_argv({"sh", "-c", "echo seventeen; exit 5"}, "r");
  ASSERT_NE(extra, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, extra), nullptr);
  EXPECT_STREQ(line, "seventeen\n");
  EXPECT_EQ(bk_pclose(extra), 0);
  for (FILE* s : open) EXPECT_EQ(bk_pclose(s), 3);
}

TEST(XdgDirs, FallBackToHomeOrTmp) {
  {
    env_guard config("XDG_CONFIG_HOME", "");
    env_guard home("HOME", nullptr);
    EXPECT_EQ(bk_xdg_config_home(), "/tmp/.config");
    EXPECT_STREQ(bk_home_dir(), "/tmp");
  }
  {
    env_guard cache("XDG_CACHE_HOME", nullptr);
    env_guard home("HOME", "/home/u");
    EXPECT_EQ(bk_xdg_cache_home(), "/home/u/.cache");
  }
  env_guard config("XDG_CONFIG_HOME", "/etc/xdg-here");
  EXPECT_EQ(bk_xdg_config_home(), "/etc/xdg-here");
}

TEST(CmdAvailable, SearchesPathSkippingEmptyComponents) {
  scratch_dir dir;
  write_file(dir / "tool", "#!/bin/sh\n");
  chmod((dir / "tool").c_str(), 0755);
  write_file(dir / "plain", "");
  {
    env_guard path("PATH", nullptr);
    EXPECT_EQ(bk_cmd_available("sh"), 0);
  }
  {
    env_guard path("PATH", ("/usr/bin::" + dir.path()).c_str());
    EXPECT_EQ(bk_cmd_available("tool"), 1);
    EXPECT_EQ(bk_cmd_available("plain"), 0);
    EXPECT_EQ(bk_cmd_available("felk-no-such-program-anywhere"), 0);
  }
  {
    // An empty component does not stand for the current directory.
    cwd_guard here(dir.path());
    env_guard path("PATH", "::");
    EXPECT_EQ(bk_cmd_available("tool"), 0);
  }
}

TEST(FindOnPath, TheFirstDirectoryThatHoldsTheProgramWins) {
  scratch_dir dir;
  for (const char* sub : {"a", "b"}) {
    mkdir((dir / sub).c_str(), 0755);
    write_file(dir / sub + "/tool", "#!/bin/sh\n");
    chmod((dir / sub + "/tool").c_str(), 0755);
  }
  chmod((dir / "a/tool").c_str(), 0644);
  env_guard path("PATH", (dir / "a" + ":" + dir / "b").c_str());
  EXPECT_EQ(bk_find_on_path("tool"), dir / "b/tool");
  chmod((dir / "a/tool").c_str(), 0755);
  EXPECT_EQ(bk_find_on_path("tool"), dir / "a/tool");
  // A name with a slash is a path, not a name to search for.
  EXPECT_EQ(bk_find_on_path("b/tool"), std::nullopt);
}

TEST(MakeAbs, NormalisesAndResolves) {
  struct Case {
    const char* base;
    const char* rel;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/b", "../c/./d", "/a/c/d"},
      {"/", "../x", "/x"},
      {"/no-such-felk-dir/a", "//b//c/", "/no-such-felk-dir/a/b/c"},
      {"/no-such-felk-dir", "\\win\\style", "/no-such-felk-dir/win/style"},
      {"no-such-felk-rel", "../../felk-none", "felk-none"},
      {"rel/a", "b/../../c", "rel/c"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(bk_make_abs(c.base, c.rel, out), 0) << c.base << " + " << c.rel;
    EXPECT_EQ(out, c.expected) << c.base << " + " << c.rel;
  }

  scratch_dir dir;
  cwd_guard here(dir.path());
  std::string out;
  ASSERT_EQ(bk_make_abs(".", "x/..", out), 0);
  EXPECT_EQ(out, real_path(dir.path()).value());
}

TEST(MakeAbs, RefusesAJoinedPathOverItsLimit) {
  std::string out = "untouched";
  EXPECT_EQ(bk_make_abs("/", std::string(4095, 'a'), out), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(bk_make_abs("/", std::string(4093, 'a'), out), 0);
  EXPECT_EQ(out, "/" + std::string(4093, 'a'));
}

TEST(RealPath, ResolvesLinksAndAnswersNothingForAMissingPath) {
  scratch_dir dir;
  mkdir((dir / "target").c_str(), 0755);
  symlink((dir / "target").c_str(), (dir / "link").c_str());
  const auto resolved = real_path(dir / "link/../link");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, real_path(dir / "target").value());
  EXPECT_FALSE(real_path(dir / "missing"));
}

TEST(RemoveTree, NeverFollowsSymbolicLinks) {
  scratch_dir dir;
  const std::string outside = dir / "outside";
  const std::string tree = dir / "tree";
  mkdir(outside.c_str(), 0755);
  write_file(outside + "/keep", "precious");
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/sub").c_str(), 0755);
  write_file(tree + "/sub/f", "x");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);

  EXPECT_EQ(bk_rmrf(tree), 0);
  EXPECT_FALSE(bk_exists(tree));
  EXPECT_EQ(read_file(outside + "/keep"), "precious");

  // A link handed over as the tree itself is not emptied either.
  ASSERT_EQ(symlink(outside.c_str(), (dir / "alias").c_str()), 0);
  EXPECT_EQ(bk_rmrf(dir / "alias"), -1);
  EXPECT_EQ(read_file(outside + "/keep"), "precious");
}

TEST(RemoveTree, RefusesFilesAndMissingPaths) {
  scratch_dir dir;
  write_file(dir / "file", "x");
  EXPECT_EQ(bk_rmrf(dir / "file"), -1);
  EXPECT_TRUE(bk_exists(dir / "file"));
  EXPECT_EQ(bk_rmrf_if_exists(dir / "missing"), -1);
}

TEST(FileReplace, RenamesOverTheDestination) {
  scratch_dir dir;
  write_file(dir / "new", "new");
  write_file(dir / "old", "old");
  EXPECT_EQ(bk_file_replace(dir / "old", dir / "new"), 0);
  EXPECT_EQ(read_file(dir / "old"), "new");
  EXPECT_FALSE(bk_exists(dir / "new"));
  EXPECT_EQ(bk_file_replace(dir / "old", dir / "gone"), -1);
}

TEST(SelfPath, NamesThisTestBinary) {
  std::string self;
  ASSERT_EQ(bk_self_path(self), 0);
  EXPECT_NE(self.find("felk_unit_tests"), std::string::npos);
  EXPECT_EQ(self[0], '/');
}

TEST(Platform, IsLinuxOnX8664Here) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(bk_os(), 1);
  EXPECT_EQ(bk_arch(), 0);
#endif
  EXPECT_STREQ(bk_exe_suffix(), "");
}
