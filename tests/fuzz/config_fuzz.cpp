// The user's configuration file with the artifact server's URL and token.
#include "config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_home();
  fuzz_write(felk_config_file_path(), data, size);
  felk_config_t config;
  fuzz_require(felk_config_file_load(config) == 0, "the configuration always loads");
  fuzz_require(config.configured == (!config.url.empty() && !config.token.empty()),
               "configured means both a URL and a token");
  return 0;
}
