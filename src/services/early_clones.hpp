// The clones the fetch walk will need, started side by side ahead of it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "dep_dir.hpp"
#include "dep_fetch.hpp"
#include "job_pool.hpp"
#include "pkg_manifest.hpp"

// A clone started before the walk reaches its dependency, into a staging directory of its own.
struct early_clone {
  felk_dep_t dep;
  std::string dir;  // the dependency's place
  std::string pin;
  job_pool::rank rank;
  dep_staging staging;
  job_pool::job_id job = 0;

  // The very clone the walk would make of this dependency.
  bool serves(const felk_dep_t& wanted, const std::string& wanted_pin) const;
};

// The project's dependencies are cloned at once, a package's own dependencies as soon as its
// manifest can be read. The walk keeps every decision: it takes an early clone only when it is
// exactly the clone it would make (the same source, branch, requirement, pinned revision and
// place), and every other one is discarded. Ranks are the walk's paths through the tree, so the
// clone the walk needs next is the next to start.
class clones_ahead {
 public:
  clones_ahead(fetch_run& run, std::size_t jobs) : run_(run), pool_(jobs) {}

  // An absent dependency gets an early clone; a package in place has its own dependencies
  // planned. Dependencies of packages are planned only when they stay inside felk_deps/.
  void plan(const felk_dep_t& dep, const job_pool::rank& rank, bool of_package);

  // Plans the dependencies of the package at `place`, whose manifest has been read.
  void plan_dependencies(const felk_manifest_t& manifest, const std::string& place,
                         const job_pool::rank& rank);

  // Starts queued clones and plans behind those that ended; with `wait`, waits a little.
  void keep_going(bool wait);

  // The early clone of the dependency when it serves the walk; one that does not is discarded.
  early_clone* take(const felk_dep_t& dep, const std::string& dir, const std::string& pin);

  // Waits for the clone and shows what it printed; its status.
  int finish(const early_clone& early) { return pool_.finish(early.job); }

  // Forgets a clone that has been moved into place (the place is copied: it is the clone's own).
  void placed(std::string dir) { by_dir_.erase(dir); }

 private:
  using clone_map = std::map<std::string, std::unique_ptr<early_clone>>;

  fetch_run& run_;
  clone_map by_dir_;
  std::set<std::string> planned_;  // places whose dependencies have been planned
  job_pool pool_;                  // last: every worker stops before its staging directory goes

  void start(const felk_dep_t& dep, const std::string& dir, const job_pool::rank& rank);
  void follow(const std::string& package_dir, const std::string& place, const job_pool::rank& rank);
  // The early clone a job works for; none once it has been placed or discarded.
  const early_clone* clone_of_job(job_pool::job_id id) const;
  void discard(clone_map::iterator it);
};
