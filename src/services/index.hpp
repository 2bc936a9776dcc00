// The catalogue: every configured package index loaded into plain records, and the questions
// the commands ask of it (entries by name, the best version for a requirement, listings).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "index_sources.hpp"
#include "lock.hpp"
#include "text.hpp"

struct felk_artifact_t {
  text<32> platform;
  text<1024> url;
  text<65> sha256;
};

struct felk_lib_version_t {
  text<64> version;
  text<64> commit;
  text<1024> tarball_url;
  // One byte more than a digest needs: a longer text in the index stays longer than a digest
  // instead of being cut into one.
  text<66> tarball_sha256;
  std::vector<felk_artifact_t> artifacts;
};

struct felk_lib_t {
  text<128> name;
  text<256> description;
  text<1024> repository;
  text<128> index_name;
  text<16> type;
  text<16> language;
  std::vector<felk_lib_version_t> versions;
};

struct felk_index_t {
  felk_source_t source;
  std::vector<felk_lib_t> libs;
};

struct felk_index_state_t {
  std::vector<felk_index_t> indexes;
  bool loaded = false;
};

// The most matches felk_index_find_lib hands back; one more is an error.
constexpr int FELK_INDEX_MAX_MATCHES = 32;

// Reads an index.json text into the index's entries, each tagged with the index's source name;
// `name` stands for the file in the messages. Returns 0, or -1 after a message when the text is
// broken or has no valid version.
int felk_index_parse_json(const std::string& text, const std::string& name, felk_index_t& index);

// Loads every source in the order of sources.json, skipping (with a warning) each index that
// cannot be fetched or read. Returns 0, at once when already loaded, or -1 when the list of
// sources cannot be read.
int felk_index_load_all(felk_index_state_t& state);

// The entries named exactly `name`, in catalogue order, from the index named `index_filter`
// when that is not null or empty, else from all: pointers into the catalogue, versions
// included, valid while it stays loaded. Loads the catalogue when needed. Returns 0 (also with
// no match), or -1 when loading fails or there are more than FELK_INDEX_MAX_MATCHES matches
// (after a message; the first ones stay in `matches`).
int felk_index_find_lib(felk_index_state_t& state, const char* name, const char* index_filter,
                        std::vector<const felk_lib_t*>& matches);

// The highest version of the entry that meets the requirement (null or empty: any), skipping
// texts that are no versions and, unless allowed, pre-releases; the first of equal ones wins.
// Copies its text as the index writes it and its commit into the outputs that are not null.
// Returns 0, or -1 when no version qualifies.
int felk_index_resolve_best_version(const felk_lib_t& lib, const char* requirement,
                                    bool allow_prerelease, std::string* version_out,
                                    std::string* commit_out);

// Prints the entries named `name` in all indexes, with their clone commands when asked. When
// none has that name, the "no libraries found" line is followed by the similar entries
// (felk_index_find_similar), at most kShownSimilar of them. Returns 0, or -1 when the lookup
// fails.
int felk_index_search_and_print(felk_index_state_t& state, const char* name, bool show_clone_url);

constexpr std::size_t kShownSimilar = 20;

// The names of the catalogue's entries (of that type when one is given), each once, in
// catalogue order.
std::vector<std::string> felk_index_entry_names(const felk_index_state_t& state,
                                                std::string_view type = {});

// Prints every index and its entries grouped by type (tools, libraries, boards, then others).
// Each filter applies when it is not null or empty. Returns 0, or -1 when loading fails.
int felk_index_list_all(felk_index_state_t& state, const char* type_filter,
                        const char* language_filter);

// Prints, for every entry of the lock, whether its locked version is the newest one the
// indexes publish (pre-releases included). Returns 0, or -1 when loading fails.
int felk_index_check_outdated(felk_index_state_t& state, const felk_lock_t& lock);

// The first entry of that name in catalogue order (indexes in order, each index's entries in
// order), with its versions; null when there is none. Does not load the catalogue.
const felk_lib_t* felk_index_first_entry(const felk_index_state_t& state, std::string_view name);

// The first of the entries that has the type ("tool", "library", "board"), or null.
const felk_lib_t* felk_index_first_of_type(const std::vector<const felk_lib_t*>& entries,
                                           std::string_view type);

// The artifact for the platform of the entry's version whose text is exactly `version` (the
// first such version that has one), or null.
const felk_artifact_t* felk_index_find_artifact(const felk_lib_t& lib, std::string_view version,
                                                std::string_view platform);
