#include "download.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {
const char* const kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
}

TEST(Sha256File, DigestOfAFileWhosePathHasSpaces) {
  scratch_dir dir;
  const std::string path = dir / "a file with spaces";
  write_file(path, "abc");
  std::string digest;
  ASSERT_EQ(felk_sha256_file(path, digest), 0);
  EXPECT_EQ(digest, kAbcDigest);
}

TEST(Sha256File, MissingFileOrProgramGivesNoOutput) {
  scratch_dir dir;
  std::string digest = "untouched";
  testing::internal::CaptureStderr();
  EXPECT_EQ(felk_sha256_file(dir / "missing", digest), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // sha256sum's own complaint comes first.
  EXPECT_EQ(err.substr(err.find("felk: ")), "felk: sha256sum produced no output\n");

  write_file(dir / "data", "abc");
  env_guard path("PATH", dir.path().c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(felk_sha256_file(dir / "data", digest), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "felk: sha256sum produced no output\n");
  EXPECT_EQ(digest, "untouched");
}
