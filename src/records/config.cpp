#include "config.hpp"

#include <cstdio>
#include <cstdlib>

#include "compat.hpp"
#include "json_helpers.hpp"

namespace {

void read_norvo_section(const std::string& path, felk_config_t& config) {
  const auto text = json_read_file(path);
  if (!text || felk_config_parse(*text, path, config) != 0) {
    std::fprintf(stderr, "felk: warning: cannot parse '%s'\n", path.c_str());
  }
}

// An empty variable counts as unset, so it never clears a value the file gave.
template <std::size_t N>
void override_from_environment(const char* variable, text<N>& field) {
  const char* value = std::getenv(variable);
  if (value && *value) field = value;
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

int felk_config_file_load(felk_config_t& config) {
  config = felk_config_t{};
  const std::string path = felk_config_file_path();
  if (bk_exists(path)) read_norvo_section(path, config);
  override_from_environment("NORVO_URL", config.url);
  override_from_environment("NORVO_TOKEN", config.token);
  config.configured = !config.url.empty() && !config.token.empty();
  return 0;
}
