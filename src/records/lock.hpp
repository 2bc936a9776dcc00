// The lock file "felk.lock.json": what each fetched dependency came from and which revision was
// put in place. Entries keep the order in which they were first added.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

struct felk_lock_entry_t {
  text<128> name;
  text<64> version;  // the requirement as written in the manifest, not the resolved version
  text<1024> source;
  text<128> branch;
  text<64> commit;  // the commit id after a git fetch; an older felk put a tarball's version here
  text<16> method;  // "tarball", or empty after a git fetch
  text<96> integrity;
  text<64> resolved;  // the version a tarball held
  text<128> tag;      // the tag a requirement chose, after a git fetch
  text<72> tree;      // the tree digest (tree_digest) of what a tarball unpacked

  // The commit a git fetch put in place; empty after a tarball, whatever an older felk wrote.
  std::string git_commit() const;
  // The version a tarball put in place ("resolved", else the text an older felk wrote into
  // "commit"); empty after a git fetch.
  std::string unpacked_version() const;

  friend bool operator==(const felk_lock_entry_t&, const felk_lock_entry_t&) = default;
};

struct felk_lock_t {
  std::vector<felk_lock_entry_t> items;
};

void lock_init(felk_lock_t& lock);
void felk_lock_free(felk_lock_t& lock);

// A lock file's text; `name` stands for the file in the messages. Returns 0, or -1 (with the
// lock empty) after the JSON reader's messages when the text is no JSON.
int lock_parse(const std::string& text, const std::string& name, felk_lock_t& lock);
// A missing, unreadable or malformed file loads as an empty lock with result 0.
int lock_load(const std::string& path, felk_lock_t& lock);
// The lock of a run that will rewrite it: a missing file is an empty lock, but one that exists
// and cannot be read or parsed is -1 after a message naming it, so that it is never overwritten
// as if it were empty.
int lock_load_for_update(const std::string& path, felk_lock_t& lock);
int lock_save(const std::string& path, const felk_lock_t& lock);

// The index of the first entry with exactly this name (letter case significant), or -1.
int lock_find(const felk_lock_t& lock, std::string_view name);

// Inserts or replaces the entry of that name. A replaced entry keeps its position but loses
// every field whose argument is null or empty. Arguments after the name may be null.
int lock_update(felk_lock_t& lock, const char* name, const char* source, const char* branch,
                const char* version, const char* commit, const char* method, const char* integrity);
int lock_update_dep(felk_lock_t& lock, const char* name, const char* source, const char* branch,
                    const char* version, const char* commit);
