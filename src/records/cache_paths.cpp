/*
 * An empty FELK_CACHE_DIR counts as unset, and both subdirectories hang off whichever base wins.
 */
#include "cache_paths.hpp"

#include <cstdlib>

#include "compat.hpp"

std::string felk_cache_dir() {
  const char* own = std::getenv("FELK_CACHE_DIR");
  if (own && *own) return own;
  return bk_xdg_cache_home() + "/felk";
}

std::string felk_cache_git_dir() {
  return felk_cache_dir() + "/git";
}

std::string felk_cache_archive_dir() {
  return felk_cache_dir() + "/archives";
}
