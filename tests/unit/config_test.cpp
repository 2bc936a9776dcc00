#include "config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "felk.hpp"
#include "test_support.hpp"

namespace {

// A configuration directory of its own and no NORVO_* variables, for the life of the object.
struct config_home {
  scratch_dir dir;
  env_guard xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
  env_guard url{"NORVO_URL", nullptr};
  env_guard token{"NORVO_TOKEN", nullptr};

  void write_config(const std::string& content) {
    felk_mkdir_p(dir / "felk");
    write_file(dir / "felk/config.json", content);
  }
};

felk_config_t load() {
  felk_config_t config;
  config.url = "stale";
  config.configured = 1;
  EXPECT_EQ(felk_config_file_load(config), 0);
  return config;
}

}  // namespace

TEST(ConfigFile, PathFollowsTheConfigurationDirectory) {
  env_guard xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(felk_config_file_path(), "/cfg/felk/config.json");
}

TEST(ConfigFile, NothingConfiguredIsQuietAndClearsTheRecord) {
  config_home h;
  testing::internal::CaptureStderr();
  felk_config_t c = load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.url, "");
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.configured, 0);
}

TEST(ConfigFile, FileGivesBothValuesWithKeysInAnyCase) {
  config_home h;
  h.write_config(R"({"other": 1, "NORVO": {"Url": "http://srv", "TOKEN": "secret"}})");
  felk_config_t c = load();
  EXPECT_EQ(c.url, "http://srv");
  EXPECT_EQ(c.token, "secret");
  EXPECT_EQ(c.configured, 1);
}

TEST(ConfigFile, EnvironmentOverridesEachValueOnItsOwn) {
  struct row {
    const char* file;
    const char* env_url;
    const char* env_token;
    const char* url;
    const char* token;
    int configured;
  };
  const row rows[] = {
      // URL from the file, token from the environment.
      {R"({"norvo": {"url": "http://file"}})", nullptr, "envtok", "http://file", "envtok", 1},
      // The environment wins over the file, value by value.
      {R"({"norvo": {"url": "http://file", "token": "filetok"}})", "http://env", nullptr,
       "http://env", "filetok", 1},
      {R"({"norvo": {"url": "http://file", "token": "filetok"}})", "http://env", "envtok",
       "http://env", "envtok", 1},
      // An empty variable does not clear what the file gave.
      {R"({"norvo": {"url": "http://file", "token": "filetok"}})", "", "", "http://file", "filetok",
       1},
      // No file at all: the environment alone.
      {nullptr, "http://env", "", "http://env", "", 0},
      {nullptr, "", "envtok", "", "envtok", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file ? r.file : "(no file)");
    config_home h;
    if (r.file) h.write_config(r.file);
    env_guard url("NORVO_URL", r.env_url);
    env_guard token("NORVO_TOKEN", r.env_token);
    felk_config_t c = load();
    EXPECT_EQ(c.url, r.url);
    EXPECT_EQ(c.token, r.token);
    EXPECT_EQ(c.configured, r.configured);
  }
}

TEST(ConfigFile, MembersOfOtherTypesAreIgnoredSilently) {
  for (const char* file :
       {R"({"norvo": "http://srv"})", R"({"norvo": {"url": 5, "token": []}})", R"([1, 2])"}) {
    SCOPED_TRACE(file);
    config_home h;
    h.write_config(file);
    testing::internal::CaptureStderr();
    felk_config_t c = load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c.url, "");
    EXPECT_EQ(c.token, "");
    EXPECT_EQ(c.configured, 0);
  }
}

TEST(ConfigFile, MalformedFileIsWarnedAboutAndTheEnvironmentStillCounts) {
  config_home h;
  h.write_config(R"({"norvo": {"url": "http://file", "token": )");
  env_guard url("NORVO_URL", "http://env");
  env_guard token("NORVO_TOKEN", "envtok");
  testing::internal::CaptureStderr();
  felk_config_t c = load();
  const std::string path = h.dir / "felk/config.json";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brask: JSON parse error in '" + path + "'\nfelk: " + path +
                ":1:43: unexpected end of text, expected a value\nfelk: warning: cannot parse '" +
                path + "'\n");
  EXPECT_EQ(c.url, "http://env");
  EXPECT_EQ(c.token, "envtok");
  EXPECT_EQ(c.configured, 1);
}

TEST(ConfigFile, LongValuesAreCutTo1023Bytes) {
  config_home h;
  const std::string long_url = "http://" + std::string(1993, 'u');
  h.write_config(R"({"norvo": {"url": ")" + long_url + R"("}})");
  env_guard token("NORVO_TOKEN", std::string(1500, 't').c_str());
  felk_config_t c = load();
  EXPECT_EQ(c.url.str(), long_url.substr(0, 1023));
  EXPECT_EQ(c.token.str(), std::string(1023, 't'));
}

TEST(NorvoServer, OptionThenEnvironmentThenFileEachValueOnItsOwn) {
  struct row {
    const char* url_option;
    const char* env_url;
    felk_config_file file;
    const char* url;
  };
  const row rows[] = {
      {"http://opt", "http://env", felk_config_file::read, "http://opt"},
      {"", "http://env", felk_config_file::read, "http://env"},
      {nullptr, "", felk_config_file::read, "http://file"},
      {nullptr, nullptr, felk_config_file::ignored, ""},
      {"http://opt", nullptr, felk_config_file::ignored, "http://opt"},
  };
  for (const row& r : rows) {
    config_home h;
    h.write_config(R"({"norvo": {"url": "http://file", "token": "filetok"}})");
    env_guard url("NORVO_URL", r.env_url);
    const felk_norvo_server_t s = felk_norvo_server(r.url_option, nullptr, r.file);
    EXPECT_EQ(s.url, r.url) << (r.url_option ? r.url_option : "(none)");
    EXPECT_EQ(s.token, r.file == felk_config_file::read ? "filetok" : "");
  }
}
