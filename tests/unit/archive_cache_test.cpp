/*
 * Tests the archive cache, whose file names are SHA-256 hex digests, with FELK_CACHE_DIR pointed
 * at a scratch directory. The cases check that only a well-formed digest names a file, that the
 * name is lowercase under archives/, and that storing twice leaves one file.
 */
#include "archive_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace {
const char* const kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
}

TEST(ArchiveCache, OnlyADigestNamesAFileAndItIsNamedInLowerCase) {
  scratch_dir dir;
  env_guard cache("FELK_CACHE_DIR", dir.path().c_str());
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // An uppercase digest maps to the same lowercase file name.
  EXPECT_EQ(archive_cache_path(upper), dir / "archives/" + kAbcDigest);
  const std::string digest = kAbcDigest;
  // The texts are an empty string, 63 characters, 65 characters, a path with "../", a slash in
  // place of a hex digit, and a non-hex 'g'. Each must give no path, store nothing and not even
  // create the archives directory.
  for (const std::string& text :
       {std::string(), digest.substr(1), digest + "0", "../../" + digest.substr(6),
        digest.substr(0, 62) + "/x", digest.substr(0, 63) + "g"}) {
    EXPECT_EQ(archive_cache_path(text), "") << text;
    write_file(dir / "archive", "abc");
    archive_cache_store(dir / "archive", text);
    EXPECT_FALSE(archive_cache_holds(text)) << text;
    EXPECT_FALSE(std::filesystem::exists(dir / "archives")) << text;
  }
}

TEST(ArchiveCache, AStoredArchiveIsTheOneFileOfItsDigest) {
  scratch_dir dir;
  env_guard cache("FELK_CACHE_DIR", (dir / "cache").c_str());
  write_file(dir / "archive", "abc");
  archive_cache_store(dir / "archive", kAbcDigest);
  archive_cache_store(dir / "archive", kAbcDigest);
  // After two stores the checked lookup finds the file at its path.
  EXPECT_EQ(archive_cache_checked(kAbcDigest), archive_cache_path(kAbcDigest));
  EXPECT_EQ(read_file(archive_cache_path(kAbcDigest)), "abc");
  int files = 0;
  // Counting the directory's files shows that the second store added no copy.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "cache/archives")) {
    EXPECT_EQ(entry.path().filename(), kAbcDigest);
    ++files;
  }
  EXPECT_EQ(files, 1);
}
