/*
 * Tests the GitLab helpers: reading a project path from a repository URL, percent-encoding that
 * path, deciding whether a repository lives on the server's host before its token is sent, and
 * reading pipeline and job ids from API answers. Tables of cases drive each test, and error
 * messages are compared as exact text, trailing newline included.
 */
#include "ci_artifact.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct project_case {
  const char* url;
  const char* project;  // null: no project path
};

class GitLabProject : public testing::TestWithParam<project_case> {};

TEST_P(GitLabProject, PathOfRepositoryUrl) {
  const project_case& c = GetParam();
  // The sentinel shows that a failed extraction leaves out as it was.
  std::string out = "untouched";
  if (c.project) {
    ASSERT_EQ(felk_extract_gitlab_project(c.url, out), 0) << c.url;
    EXPECT_EQ(out, c.project);
  } else {
    EXPECT_EQ(felk_extract_gitlab_project(c.url, out), -1) << c.url;
    EXPECT_EQ(out, "untouched");
  }
}

// Accepted forms are scp-like host:path with or without a user, and scheme URLs with a path after
// the host. A ".git" suffix is dropped except when it is the whole path, and a trailing slash is
// kept. Refused are an empty host, a host followed by a slash without a scheme, a URL with no path
// or an empty one, a scp-like form with nothing after the colon, and the empty string.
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
                    project_case{"gitlab.example.org:group/tool.git", "group/tool"},
                    project_case{"git@:group/tool", nullptr}, project_case{":group/tool", nullptr},
                    project_case{"gitlab.example.org/group/tool", nullptr},
                    project_case{"https://gitlab.example.org", nullptr},
                    project_case{"https://gitlab.example.org/", nullptr},
                    project_case{"git@gitlab.example.org:", nullptr}, project_case{"", nullptr}));

// Letters, digits and "-._~" stay as they are. Every other byte, '/' and each byte of a multibyte
// UTF-8 character included, becomes '%' and two uppercase hex digits. So 'é' (C3 A9) becomes
// %C3%A9.
TEST(GitLabEncode, OnlyUnreservedBytesStayAsTheyAre) {
  EXPECT_EQ(felk_gitlab_encode_project("group/sub/tool"), "group%2Fsub%2Ftool");
  EXPECT_EQ(felk_gitlab_encode_project("a-b.c_d~9Z"), "a-b.c_d~9Z");
  EXPECT_EQ(felk_gitlab_encode_project("a b%c?d#e&f=g"), "a%20b%25c%3Fd%23e%26f%3Dg");
  EXPECT_EQ(felk_gitlab_encode_project("\xc3\xa9"), "%C3%A9");
}

// Hosts compare without regard to case: "GitLab" in the base matches "GITLAB" in a repository. A
// user, a password or a port does not stop a match. A longer host that begins with the server's,
// the server's name used as user info, or the name appearing in the path does not count.
TEST(GitLabServer, TokenGoesOnlyToRepositoriesOfTheServersHost) {
  struct row {
    const char* repository;
    bool served;
  };
  const char* base = "https://GitLab.example.org";
  for (const row& r : {row{"git@gitlab.example.org:g/tool.git", true},
                       row{"ssh://git@gitlab.example.org:2222/g/tool", true},
                       row{"https://user:pw@GITLAB.example.org:443/g/tool", true},
                       row{"gitlab.example.org:g/tool", true},
                       row{"https://gitlab.example.org.evil.test/g/tool", false},
                       row{"https://gitlab.example.org@evil.test/g/tool", false},
                       row{"git@evil.test:gitlab.example.org/tool", false},
                       row{"https://evil.test/gitlab.example.org:g", false},
                       row{"gitlab.example.org/g/tool", false}, row{"", false}}) {
    EXPECT_EQ(gitlab_serves_repository(base, r.repository), r.served) << r.repository;
  }
  // An empty base serves no repository.
  EXPECT_FALSE(gitlab_serves_repository("", "git@:g/tool"));
}

TEST(GitLabAnswers, PipelineAndJobIdsFromText) {
  struct row {
    const char* answer;
    std::optional<long long> id;
    const char* error;
  };
  for (const row& r : {
           // The first pipeline's id is taken, and 42.9 reads as 42. A string id counts as
           // missing. An empty array and an object both mean no pipelines, and text that does not
           // parse gives the parse error.
           row{R"([{"id": 42.9}, {"id": 7}])", 42, ""},
           row{"[]", std::nullopt, "felk: no successful pipelines found for 'g%2Ft' ref 'dev'\n"},
           row{"{}", std::nullopt, "felk: no successful pipelines found for 'g%2Ft' ref 'dev'\n"},
           row{R"([{"id": "42"}])", std::nullopt, "felk: pipeline response missing 'id'\n"},
           row{"[1", std::nullopt, "felk: could not parse pipelines response\n"},
       }) {
    const gitlab_id got = gitlab_newest_pipeline(r.answer, "g%2Ft", "dev");
    EXPECT_EQ(got.id, r.id) << r.answer;
    EXPECT_EQ(got.error, r.error) << r.answer;
  }
  for (const row& r : {
           // The first job that has exactly that name and status success is chosen, so the failed
           // job before it is skipped. The name must match in case. An object instead of an array,
           // a match without an id, and empty text each give their own message, which names the
           // pipeline id 9.
           row{R"([{"name": "linux", "status": "failed", "id": 1},
                   {"name": "linux", "status": "success", "id": 2}])",
               2, ""},
           row{R"([{"name": "Linux", "status": "success", "id": 1}])", std::nullopt,
               "felk: no successful job named 'linux' found in pipeline 9\n"},
           row{R"({"name": "linux"})", std::nullopt, "felk: unexpected jobs response format\n"},
           row{R"([{"name": "linux", "status": "success"}])", std::nullopt,
               "felk: job response missing 'id'\n"},
           row{"", std::nullopt, "felk: could not parse jobs response\n"},
       }) {
    const gitlab_id got = gitlab_successful_job_id(r.answer, "linux", 9);
    EXPECT_EQ(got.id, r.id) << r.answer;
    EXPECT_EQ(got.error, r.error) << r.answer;
  }
}

}  // namespace
