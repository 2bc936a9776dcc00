// The user's list of package index sources ("sources.json") and where each index is read from:
// local directories in place, every other source from its clone in the index cache.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

struct felk_source_t {
  text<128> name;
  text<1024> url;
};

// The URL sources.json keeps for the starter index shipped with felk. It is resolved to
// felk_starter_index_dir() on every run, so a moved or newly installed felk never meets a stale
// path in the user's file.
inline constexpr std::string_view FELK_STARTER_INDEX_URL = "felk:starter";
// The default source's URL when neither FELK_DEFAULT_INDEX_URL nor the build names one and no
// starter index lies beside felk. Nothing is published there, so it is never cloned.
inline constexpr std::string_view FELK_UNSET_INDEX_URL = "https://git.felk.dev/felk/index.git";

// "<configuration home>/felk/sources.json".
std::string felk_sources_path();
// The list a sources.json text holds, in its order; `name` stands for the file in the messages.
// Returns 0, or -1 after a message when the text is broken.
int felk_sources_parse(const std::string& text, const std::string& name,
                       std::vector<felk_source_t>& sources);
// Reads the list in file order. A missing file gives (and writes) the default list with the
// source "official". Returns 0, or -1 after a message when the file is broken.
int felk_sources_load(std::vector<felk_source_t>& sources);
// Replaces sources.json with the list. Returns 0, or -1 after a message.
int felk_sources_save(const std::vector<felk_source_t>& sources);

// A source whose location begins with '.' or '/' is a local directory, read in place; so is the
// starter index.
bool felk_source_is_local(const felk_source_t& source);
// Whether a name can serve as one directory name inside the cache: not empty, not "." or "..",
// no path separator.
bool felk_source_name_is_safe(std::string_view name);

// "<home>/.local/felk/indexes".
std::string index_cache_dir();
// The directory that holds the source's index.json: its location for a local source, else
// the cache directory named after the source. Empty for a remote source whose name is unsafe.
std::string index_cache_dir_for(const felk_source_t& source);
