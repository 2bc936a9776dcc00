/*
 * Runs clones ahead of the fetch walk in a job_pool. plan either starts a clone into its own
 * staging directory for an absent dependency, or reads the manifest of a package in place to plan
 * its dependencies. keep_going plans behind each clone that ended, reading the manifest in its
 * staging directory. Clones are kept in by_dir_ by final place, one per place, and take hands one
 * to the walk only when serves confirms the same dependency and pin. planned_ keeps any place from
 * being planned twice.
 */
#include "early_clones.hpp"

#include <optional>

#include "compat.hpp"

bool early_clone::serves(const felk_dep_t& wanted, const std::string& wanted_pin) const {
  return dep.name == wanted.name && dep.source == wanted.source && dep.branch == wanted.branch &&
         dep.version == wanted.version && pin == wanted_pin;
}

void clones_ahead::plan(const felk_dep_t& dep, const job_pool::rank& rank, bool of_package) {
  if (dep.name == "ieee" || dep.name == "std" || dep.source.empty()) return;
  const std::string dir = pkg_manifest_dep_dir(dep);
  // A package's dependency whose place resolves outside deps_root is not planned; the project's
  // own dependencies are not checked here.
  if (of_package && !dep_dir_resolves_inside(dir, run_.deps_root)) return;
  switch (dep_dir_inspect(dir)) {
    case dep_dir_state::absent:
      start(dep, dir, rank);
      return;
    case dep_dir_state::directory:
      // A repository without commits is left for the walk. Any other directory is treated as a
      // package in place, with its own path serving as the place.
      if (!interrupted_clone(dir)) follow(dir, dir, rank);
      return;
    case dep_dir_state::in_the_way:
      return;
  }
}

void clones_ahead::plan_dependencies(const felk_manifest_t& manifest, const std::string& place,
                                     const job_pool::rank& rank) {
  // insert fails for a place already planned, so each place is planned once and packages that
  // depend on each other do not loop.
  if (!planned_.insert(place).second) return;
  for (const auto& d : manifest.deps) {
    // A single unsafe name or target stops the planning of the whole manifest, leaving all its
    // dependencies to the walk.
    if (!name_is_safe(d.name) || !target_is_safe(d.target_dir)) return;
  }
  for (std::size_t j = 0; j < manifest.deps.size(); ++j) {
    job_pool::rank below = rank;
    // The child's rank is the parent's with its index appended; for example, the third dependency
    // of rank {1} gets {1, 2}.
    below.push_back(j);
    plan(manifest.deps[j], below, true);
  }
}

void clones_ahead::keep_going(bool wait) {
  pool_.pump(wait);
  for (const job_pool::job_id id : pool_.take_ended()) {
    if (const early_clone* early = clone_of_job(id)) {
      // The manifest is read from staging, but the final place and the clone's rank are carried
      // on, so its dependencies queue behind it in walk order.
      follow(early->staging.path(), early->dir, early->rank);
    }
  }
}

early_clone* clones_ahead::take(const felk_dep_t& dep, const std::string& dir,
                                const std::string& pin) {
  const auto it = by_dir_.find(dir);
  if (it == by_dir_.end()) return nullptr;
  if (it->second->serves(dep, pin)) return it->second.get();
  discard(it);
  return nullptr;
}

void clones_ahead::start(const felk_dep_t& dep, const std::string& dir,
                         const job_pool::rank& rank) {
  tarball_choice ignored;
  // The filled choice is thrown away, because only whether a tarball exists matters here.
  if (choose_tarball(run_, dep, ignored)) return;  // the walk tries the tarball first
  // A run that keeps the lock refuses what the lock does not hold before fetching it.
  if (run_.locked && !lock_holds(run_, dep)) return;
  // A directory the walk would make only when it gets there is not made ahead of it.
  if (!bk_is_dir(dep_dir_parent(dir))) return;
  if (const auto it = by_dir_.find(dir); it != by_dir_.end()) {
    // The claim that comes first in walk order is the one the walk will make.
    if (!(rank < it->second->rank) || pool_.started(it->second->job)) return;
    discard(it);
  }
  auto early = std::make_unique<early_clone>();
  early->dep = dep;
  early->dir = dir;
  // The pin is fixed now, and serves compares it with the walk's pin later, so a pin that has
  // changed since then means the clone is discarded.
  early->pin = pinned_revision(run_, dep);
  early->rank = rank;
  if (early->staging.create(dir, false) != 0) return;
  // The job holds a reference to the heap object, which stays put when its unique_ptr moves into
  // by_dir_. pool_, declared last, is destroyed before any clone.
  const early_clone& e = *early;
  early->job = pool_.add(rank, [&e] {
    std::optional<std::string> commit;
    return clone_dependency(e.dep, e.staging.path(), e.pin, e.dir, commit);
  });
  by_dir_.emplace(dir, std::move(early));
}

void clones_ahead::follow(const std::string& package_dir, const std::string& place,
                          const job_pool::rank& rank) {
  if (planned_.count(place)) return;
  const std::string path = package_manifest(package_dir);
  felk_manifest_t manifest;
  if (path.empty() || pkg_manifest_load(path, manifest, false) != 0) return;
  plan_dependencies(manifest, place, rank);
}

const early_clone* clones_ahead::clone_of_job(job_pool::job_id id) const {
  // A clone that has been placed or discarded is no longer in by_dir_, so its ended job is not
  // followed.
  for (const auto& [dir, early] : by_dir_) {
    if (early->job == id) return early.get();
  }
  return nullptr;
}

void clones_ahead::discard(clone_map::iterator it) {
  // The job is cancelled before the erase destroys the clone it refers to.
  pool_.cancel(it->second->job);
  by_dir_.erase(it);
}
