/*
 * Offline when felk_set_offline was called earlier in this run, or FELK_OFFLINE is exactly "1".
 */
#include "offline.hpp"

#include <cstdlib>
#include <cstring>

namespace {
bool g_asked = false;
}  // namespace

bool felk_offline() {
  if (g_asked) return true;
  const char* env = std::getenv("FELK_OFFLINE");
  return env && std::strcmp(env, "1") == 0;
}

void felk_set_offline() {
  g_asked = true;
}
