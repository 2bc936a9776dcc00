// The index cache kept up to date: every remote source is a shallow git clone kept in the
// index cache and pulled when its index.json is more than an hour old.
#pragma once

#include "index_sources.hpp"

// Makes sure the source's index.json can be read: clones a missing remote index (also over a
// cache directory without index.json) and pulls one whose index.json is at least 3601 seconds
// old. Clones and pulls of one index are done by one run at a time. Returns 0 (also when only
// the pull failed and the cached copy is used), or -1 after a message. An offline run clones
// and pulls nothing: a cached remote index is used as it is, a missing one fails.
int felk_index_ensure_local(const felk_source_t& source);
// Pulls the clone of a remote source now, when there is one and the run is not offline. Returns
// 0 (also when there is nothing to pull), or -1 when git fails (without a message) or the index
// cannot be locked.
int felk_index_pull(const felk_source_t& source);
