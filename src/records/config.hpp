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
