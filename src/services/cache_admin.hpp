// What the user's package cache holds, for listing and cleaning: each git source's bare
// repository and each archive kept under its SHA-256.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct cache_entry {
  std::string name;    // a git entry's directory name, or an archive's digest
  std::string source;  // the git source URL; empty for an archive
  std::uintmax_t bytes = 0;
  std::time_t last_use = 0;
};

// The cache's entries: git entries by name, then archives by digest.
std::vector<cache_entry> cache_entries();

// Removes what killed runs left beside the entries (entries half made, archives half stored).
void cache_remove_leftovers();

// Removes an entry, waiting while a run uses it; working copies made from it keep working.
// Returns 0, or -1 with the reason in `problem`.
int cache_remove(const std::string& name, std::string& problem);
