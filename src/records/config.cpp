/*
 * Finds the artifact server URL and token by layering sources. The configuration file's "norvo"
 * section is read first, then the environment, then the command options, each overwriting a field
 * only when it has a non-empty value. felk_config_file_load runs that same lookup with its
 * defaults and copies the result into the fixed-size record.
 */
#include "config.hpp"

#include <cstdio>
#include <cstdlib>

#include "compat.hpp"
#include "json_helpers.hpp"
#include "report.hpp"

namespace {

void read_norvo_section(const std::string& path, felk_norvo_server_t& server) {
  const auto text = json_read_file(path);
  felk_config_t config;
  // Text that cannot be read and text that cannot be parsed both end in one warning. The server
  // fields are left empty for the later sources to fill.
  if (!text || felk_config_parse(*text, path, config) != 0) {
    report_warningf("cannot parse '%s'", path.c_str());
    return;
  }
  server.url = config.url.str();
  server.token = config.token.str();
}

bool given(const char* value) {
  return value && *value;
}

// An empty option or variable counts as not given, so it never clears a value found later.
void choose(const char* option, const char* variable, std::string& field) {
  if (given(option)) {
    field = option;
  } else if (const char* value = std::getenv(variable); given(value)) {
    field = value;
  }
}

}  // namespace

int felk_config_parse(const std::string& text, const std::string& name, felk_config_t& config) {
  json_ptr root = json_parse_text(text, name);
  if (!root) return -1;
  const cJSON* norvo = json_get_object(root.get(), "norvo");
  if (const char* url = json_string_member(norvo, "url")) config.url = url;
  if (const char* token = json_string_member(norvo, "token")) config.token = token;
  return 0;
}

std::string felk_config_file_path() {
  return bk_xdg_config_home() + "/felk/config.json";
}

felk_norvo_server_t felk_norvo_server(const char* url_option, const char* token_option,
                                      felk_config_file file) {
  felk_norvo_server_t server;
  if (file == felk_config_file::read) {
    const std::string path = felk_config_file_path();
    if (bk_exists(path)) read_norvo_section(path, server);
  }
  choose(url_option, "NORVO_URL", server.url);
  choose(token_option, "NORVO_TOKEN", server.token);
  return server;
}

int felk_config_file_load(felk_config_t& config) {
  const felk_norvo_server_t server = felk_norvo_server();
  config = felk_config_t{};
  config.url = server.url;
  config.token = server.token;
  // Both fields must be set; a URL without a token leaves configured false.
  config.configured = !config.url.empty() && !config.token.empty();
  return 0;
}
