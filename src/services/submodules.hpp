// A fetched package's submodules, nested ones included: made from the package cache where it
// holds their commits, the rest fetched from the network and then kept in the cache for the next
// project.
#pragma once

#include <string>

// Gives the fresh working copy `dir` of the package `package` its submodules, each at the commit
// the package records, one commit deep; does nothing when it has none. Offline, a submodule the
// cache does not hold fails the fetch, each one named. Returns 0 or -1 (reported).
int submodules_fetch(const std::string& dir, const std::string& package);
