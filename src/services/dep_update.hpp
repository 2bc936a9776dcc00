// Moving the project's dependencies forward: each is resolved afresh to the newest version its
// felk.json entry admits, and the package in place is replaced as a changed entry would be.
#pragma once

#include <string>
#include <vector>

#include "pkg_manifest.hpp"

// True when the project manifest `m` names a dependency of exactly that name.
bool dep_update_is_dependency(const felk_manifest_t& m, const std::string& name);

// The names of the project's dependencies that an update without names moves: each one that has
// a source (the libraries "ieee" and "std" left out).
std::vector<std::string> dep_update_every_name(const felk_manifest_t& m);

// Updates the named dependencies of the project `m` (read from the working directory), in
// order; a pinned commit is rewritten in felk.json. 0, or -1 after the failing step's message
// (what was updated before stays updated).
int dep_update(felk_manifest_t& m, const std::vector<std::string>& names);
