#include <gtest/gtest.h>

#include <set>
#include <string>

#include "git_cache.hpp"

namespace {

TEST(GitCacheEntryName, IsReadableAndNamesNoSecret) {
  struct row {
    const char* source;
    const char* readable;
  };
  for (const row& r : {
           row{"https://github.com/OSVVM/OSVVM.git", "github.com_OSVVM_OSVVM-"},
           row{"https://user:s3cret@git.example.com/hw/uart", "git.example.com_hw_uart-"},
           row{"ssh://git@host:2222/a b/c", "host_2222_a_b_c-"},
           row{"https://host/../../etc", "host_.._.._etc-"},
       }) {
    const std::string name = git_cache_entry_name(r.source);
    EXPECT_TRUE(name.starts_with(r.readable)) << r.source << " -> " << name;
    EXPECT_TRUE(name.ends_with(".git")) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find("s3cret"), std::string::npos) << name;
    EXPECT_NE(name.front(), '.') << name;
  }
}

TEST(GitCacheEntryName, SourcesThatReadAlikeStayApart) {
  std::set<std::string> names;
  for (const char* source : {"https://host/a/b", "https://host/a_b", "https://host/a/b.git",
                             "https://HOST/a/b", "http://host/a/b"}) {
    names.insert(git_cache_entry_name(source));
  }
  EXPECT_EQ(names.size(), 5u);
}

}  // namespace
