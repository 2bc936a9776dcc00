#include "ci_artifact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct project_case {
  const char* url;
  const char* project;  // null: no project path
};

class GitLabProject : public testing::TestWithParam<project_case> {};

TEST_P(GitLabProject, PathOfRepositoryUrl) {
  const project_case& c = GetParam();
  std::string out = "untouched";
  if (c.project) {
    ASSERT_EQ(felk_extract_gitlab_project(c.url, out), 0) << c.url;
    EXPECT_EQ(out, c.project);
  } else {
    EXPECT_EQ(felk_extract_gitlab_project(c.url, out), -1) << c.url;
    EXPECT_EQ(out, "untouched");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, GitLabProject,
    testing::Values(project_case{"git@gitlab.example.org:group/tool.git", "group/tool"},
                    project_case{"https://gitlab.example.org/a/b/c", "a/b/c"},
                    project_case{"https://gitlab.example.org/a/b/c.git", "a/b/c"},
                    project_case{"ssh://git@gitlab.example.org/group/tool.git", "group/tool"},
                    // A port after user@host in a scheme URL is not an SSH path separator.
                    project_case{"ssh://git@gitlab.example.org:2222/group/tool.git", "group/tool"},
                    project_case{"https://gitlab.example.org/.git", ".git"},
                    project_case{"https://gitlab.example.org/group/", "group/"},
                    project_case{"gitlab.example.org/group/tool", nullptr},
                    project_case{"https://gitlab.example.org", nullptr},
                    project_case{"https://gitlab.example.org/", nullptr},
                    project_case{"git@gitlab.example.org:", nullptr}, project_case{"", nullptr}));

TEST(GitLabEncode, SlashesBecomePercent2F) {
  EXPECT_EQ(felk_gitlab_encode_project("group/sub/tool"), "group%2Fsub%2Ftool");
  EXPECT_EQ(felk_gitlab_encode_project("a b%c"), "a b%c");
}

}  // namespace
