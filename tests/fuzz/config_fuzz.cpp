// The user's configuration file with the artifact server's URL and token.
#include "config.hpp"
#include "fuzz_support.hpp"

// Reading the bytes as text and reading them from the configuration file must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  felk_config_t config;
  const int parsed = felk_config_parse(text, "config.json", config);
  // A parse that fails must leave both the URL and the token empty.
  fuzz_require(parsed == 0 || (config.url.empty() && config.token.empty()),
               "a text that is no JSON gives no URL and no token");

  // fuzz_home points HOME and XDG_CONFIG_HOME at the scratch directory, which is where the
  // configuration file path then lands.
  fuzz_home();
  fuzz_write(felk_config_file_path(), data, size);
  felk_config_t loaded;
  fuzz_require(felk_config_file_load(loaded) == 0, "the configuration always loads");
  fuzz_require(loaded.url == config.url && loaded.token == config.token,
               "the file reads as its text reads");
  // configured must hold exactly when both values are present.
  fuzz_require(loaded.configured == (!loaded.url.empty() && !loaded.token.empty()),
               "configured means both a URL and a token");
  return 0;
}
