// The user's configuration file: the artifact server this user works with and the token its
// requests carry. Each value can be overridden by an environment variable.
#pragma once

#include <string>

#include "text.hpp"

struct felk_config_t {
  text<1024> url;
  text<1024> token;
  bool configured = false;  // exactly when both url and token are non-empty
};

// The URL and token a configuration file's text gives (the environment is not read); `name`
// stands for the file in the messages. Returns 0, or -1 after the JSON reader's messages when
// the text is no JSON.
int felk_config_parse(const std::string& text, const std::string& name, felk_config_t& config);

// "<configuration directory>/felk/config.json".
std::string felk_config_file_path();

// Fills the record from the file, then from NORVO_URL and NORVO_TOKEN (each taken only when
// set and not empty, each on its own). A missing file is no configuration; a malformed one is
// warned about and treated as missing. Always returns 0.
int felk_config_file_load(felk_config_t& config);

// The artifact server and the token its requests carry, each found on its own.
struct felk_norvo_server_t {
  std::string url;    // empty when nothing names a server
  std::string token;  // empty when requests go without one
};

// Whether the configuration file takes part: the `artifact` command reads only its options and
// the environment; every other user of the server reads the file as well.
enum class felk_config_file { read, ignored };

// The one lookup of the server: for each value the option when given and not empty, else the
// environment variable (NORVO_URL, NORVO_TOKEN) when set and not empty, else the file's "norvo"
// section. A malformed file is warned about as felk_config_file_load does.
felk_norvo_server_t felk_norvo_server(const char* url_option = nullptr,
                                      const char* token_option = nullptr,
                                      felk_config_file file = felk_config_file::read);
