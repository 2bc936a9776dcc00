// The git half of the user's package cache: one bare repository per source, shared by every
// project. A working copy cloned from the network is deposited there afterwards (its packs
// hard-linked, no git child); a later working copy of a revision the cache holds is made from
// it without network: the same packs, the same shallow boundary, the origin and refs a clone
// writes, then one checkout. Working copies never refer to the cache (no alternates), so
// removing the cache never breaks a project.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// What a working copy is made at.
struct git_cache_revision {
  enum class kind {
    commit,          // `name` is a commit id, whole or its first 7 or more characters
    tag,             // `name` is a tag
    branch,          // `name` is a branch
    default_branch,  // the server's default branch (`name` empty)
  };
  kind what = kind::commit;
  std::string name;
};

// The name of a source's cache entry: its host and path made readable, and a short hash of the
// whole URL, so that two sources never share an entry.
std::string git_cache_entry_name(const std::string& source);

// The commit the cache holds for the revision: for a commit, the whole id; for a tag or branch,
// what it named when it was last deposited; empty when the cache does not hold it. Reads files
// only.
std::string git_cache_commit_of(const std::string& source, const git_cache_revision& revision);

// The tags the cache holds for the source, each with its commit.
struct git_cache_tag {
  std::string tag;
  std::string commit;
};
std::vector<git_cache_tag> git_cache_tags(const std::string& source);

// The default branch the cache last saw for the source; empty when unknown.
std::string git_cache_default_branch(const std::string& source);

// True when the cache has an entry for the source at all.
bool git_cache_knows(const std::string& source);

// The cache's entries by name: the directory of each, the source it holds, its last use.
struct git_cache_entry {
  std::string name;
  std::string path;
  std::string source;
  std::time_t last_use = 0;
};
std::vector<git_cache_entry> git_cache_entries();

// Removes the entry of that name (and what a killed run left of a new one) under the entry's
// lock, waiting while a run uses it. 0; -1 when no entry has that name; -2 when it cannot be
// removed.
int git_cache_remove(const std::string& name);

// Makes the working copy `dest` (which must not exist) of `source` at `commit`, a commit the
// cache holds for the revision, with the refs and origin a clone of that revision writes.
// Returns 0, or -1 (nothing is left at `dest`; no message: the caller clones instead).
int git_cache_make_working_copy(const std::string& source, const git_cache_revision& revision,
                                const std::string& commit, const std::string& dest);

// Deposits the fresh working copy `dir`, cloned from `source` at the revision and checked out at
// `commit`, into the cache. Best effort and silent: a cache that cannot be written is skipped.
void git_cache_deposit(const std::string& source, const git_cache_revision& revision,
                       const std::string& commit, const std::string& dir);

// Makes a submodule's git dir `git_dir` (which must not exist) at `commit`, a commit the cache
// holds for `source`, with its working tree at `worktree`: the empty directory its superproject's
// checkout left. The git dir gets the refs and configuration the submodule's own clone had when
// it was deposited, HEAD detached at the commit; the working tree gets the ".git" file that
// points there, then one checkout. Returns 0, or -1 (the git dir is gone and the working tree
// empty again; no message: the caller fetches it instead).
int git_cache_make_submodule(const std::string& source, const std::string& commit,
                             const std::string& git_dir, const std::string& worktree);

// Deposits a submodule's git dir, checked out at the commit its superproject records, into the
// cache entry of its source. Best effort and silent.
void git_cache_deposit_submodule(const std::string& source, const std::string& git_dir);
