#include "felk.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "compat.hpp"
#include "test_support.hpp"

TEST(MkdirP, CreatesEveryParentAndTellsWhetherTheDirectoryIsThere) {
  scratch_dir dir;
  EXPECT_EQ(felk_mkdir_p(dir / "a/b/c/"), 0);
  EXPECT_TRUE(bk_is_dir(dir / "a/b/c"));
  EXPECT_EQ(felk_mkdir_p(dir / "a/b/c/"), 0);
  write_file(dir / "file", "");
  EXPECT_EQ(felk_mkdir_p(dir / "file/sub"), -1);
  EXPECT_FALSE(bk_is_dir(dir / "file/sub"));
}

TEST(FindProjectRoot, WalksUpToTheNearestManifest) {
  scratch_dir dir;
  felk_mkdir_p(dir / "proj/src/deep");
  write_file(dir / "proj/felk.json", "{}");
  cwd_guard here(dir / "proj/src/deep");
  std::string root;
  ASSERT_EQ(felk_find_project_root(root), 0);
  EXPECT_EQ(root, dir / "proj");

  cwd_guard elsewhere(dir.path());
  EXPECT_EQ(felk_find_project_root(root), -1);
}

TEST(AtomicWrite, ReplacesWholeFilesAndKeepsTheirMode) {
  scratch_dir dir;
  const std::string path = dir / "f.json";
  ASSERT_EQ(felk_write_file_atomic(path, "first\n"), 0);
  EXPECT_EQ(read_file(path), "first\n");
  chmod(path.c_str(), 0444);
  ASSERT_EQ(felk_write_file_atomic(path, "second\n"), 0);
  EXPECT_EQ(read_file(path), "second\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(AtomicWrite, ShortWriteKeepsTheOldFile) {
  // A file size limit makes the write fail half way, as a full disk would, also for root.
  scratch_dir dir;
  const std::string path = dir / "f";
  write_file(path, "old");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  errno = 0;
  const int result = felk_write_file_atomic(path, std::string(4096, 'x'));
  const int error = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f"});
}

TEST(AtomicWrite, MissingDirectoryIsReported) {
  scratch_dir dir;
  errno = 0;
  EXPECT_EQ(felk_write_file_atomic(dir / "missing/f", "x"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Settings, EnvironmentOverridesTheBuildDefault) {
  {
    env_guard url("FELK_DEFAULT_INDEX_URL", "file:///srv/index.git");
    EXPECT_EQ(felk_setting_default_index_url(), "file:///srv/index.git");
  }
  env_guard gitlab("FELK_GITLAB_URL", nullptr);
  EXPECT_STREQ(felk_norvo_default_url(), "http://localhost:8080");
}

TEST(Settings, StarterIndexLiesBesideTheExecutable) {
  std::string exe;
  ASSERT_EQ(felk_self_path(exe), 0);
  const std::string bin_dir = exe.substr(0, exe.find_last_of('/'));
  const std::string prefix = bin_dir.substr(0, bin_dir.find_last_of('/'));
  EXPECT_EQ(felk_starter_index_dir(), prefix + "/share/felk/index");
}

TEST(Version, IsTheReleaseNumber) {
  EXPECT_STREQ(felk_version(), "2026.1.28.62.37.84");
  EXPECT_NE(std::string(felk_toolchain()).find('.'), std::string::npos);
}

TEST(TempFile, FreshPrivateFilesUnderTheToolDataDirectory) {
  scratch_dir dir;
  env_guard home("HOME", dir.path().c_str());
  std::string first, second;
  ASSERT_EQ(felk_create_temp_file(first), 0);
  ASSERT_EQ(felk_create_temp_file(second), 0);
  const std::string tmp = dir / ".local/share/felk/felk_tmp/";
  EXPECT_EQ(first.substr(0, tmp.size()), tmp);
  EXPECT_EQ(first.substr(tmp.size(), 5), "felk.");
  EXPECT_NE(first, second);
  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TempFile, UncreatableDirectoryIsReported) {
  scratch_dir dir;
  env_guard home("HOME", dir.path().c_str());
  felk_mkdir_p(dir / ".local/share/felk");
  write_file(dir / ".local/share/felk/felk_tmp", "in the way");
  std::string path = "untouched";
  testing::internal::CaptureStderr();
  EXPECT_EQ(felk_create_temp_file(path), -1);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "felk: could not create temp file in '" + dir.path() + "/.local/share/felk/felk_tmp'\n");
  EXPECT_EQ(path, "untouched");
}
