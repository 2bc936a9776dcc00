// The fetch of a project's dependency tree into felk_deps/, recorded in the lock file: the walk
// through the tree, depth first in manifest order, and the lock's bookkeeping.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "pkg_manifest.hpp"

// Which of the project's dependencies are fetched, and how. The filters apply to the project's
// own dependencies only; every dependency of a fetched package is fetched.
struct fetch_request {
  const char* filter = nullptr;               // only the dependency of exactly this name
  std::string contexts;                       // words, any of which a dependency's context names
  const felk_endpoint_t* endpoint = nullptr;  // only the dependencies this endpoint uses
  std::size_t jobs = 1;                       // clones at once; 1 runs every child in walk order
  bool strict = false;  // a package in place that a later claim's requirement rejects fails
  // The lock file stays as it is: a dependency it does not describe, or an entry the tree no
  // longer needs, ends the run before anything is fetched; the rest is fetched at the lock's
  // commits.
  bool locked = false;
  // Packages resolved afresh even while their lock entry matches felk.json (an update): the
  // lock pins nothing for them, and the package in place is replaced.
  std::set<std::string> afresh;
};

enum class fetch_failure {
  none,
  lock_unreadable,  // the lock file exists but cannot be read: nothing was fetched
  dependency,       // a dependency could not be put in place: the lock file is unchanged
  lock_not_saved,   // everything is in place, but the lock file could not be written
  lock_differs,     // a locked run met a lock that does not describe the tree: it is unchanged
};

// What went wrong, if anything; the failing step has printed its own message.
struct fetch_result {
  fetch_failure failure = fetch_failure::none;
  std::string dependency;  // the project's dependency whose tree failed
};

// Fetches the dependencies of the project `manifest` (read from the working directory).
fetch_result fetch_walk(const felk_manifest_t& manifest, const fetch_request& request);
