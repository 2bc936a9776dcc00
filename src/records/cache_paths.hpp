// Where the user's package cache lives: one directory shared by every project, holding a bare
// repository per git source ("git/") and archives under their SHA-256 ("archives/").
#pragma once

#include <string>

// $FELK_CACHE_DIR, else $XDG_CACHE_HOME/felk, else ~/.cache/felk.
std::string felk_cache_dir();
std::string felk_cache_git_dir();
std::string felk_cache_archive_dir();
