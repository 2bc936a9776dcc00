// Checking the packages in place against the lock: each one present, a git package at its
// recorded commit with nothing changed in its tree, an unpacked archive with the files whose
// tree digest the lock records. Reads only local files and runs no network.
#pragma once

#include <string>
#include <vector>

#include "lock.hpp"
#include "pkg_manifest.hpp"

struct verify_result {
  std::size_t packages = 0;
  std::size_t differing = 0;
};

// Checks every package of the lock (found where the project's manifest puts it, else in
// felk_deps/), printing one line to standard error per problem.
verify_result verify_packages(const felk_lock_t& lock, const felk_manifest_t& project);
