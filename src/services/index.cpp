/*
 * Loads the package indexes named by the configured sources into a felk_index_state_t and answers
 * questions about them: lookup by name, best version under a requirement, listings, searches and
 * outdated checks. Loading is lazy: felk_index_load_all runs once per state and sets state.loaded,
 * and the public readers call it first when needed. Each index is read with a streaming parser
 * that turns every object under "libraries" into a felk_lib_t before the file is validated. The
 * pointers the lookups return point into state.indexes and its libs vectors, so they stay usable
 * only while those vectors are left unchanged.
 */
#include "index.hpp"

#include <cstdio>
#include <functional>
#include <set>

#include "index_cache.hpp"
#include "json_helpers.hpp"
#include "report.hpp"
#include "semver.hpp"

namespace {

// Only objects are counted, matching what read_artifacts keeps, so the reserve is exact.
std::size_t count_objects(const cJSON* array) {
  std::size_t n = 0;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    if (cJSON_IsObject(element)) ++n;
  }
  return n;
}

void read_artifacts(const cJSON* array, std::vector<felk_artifact_t>& artifacts) {
  artifacts.reserve(count_objects(array));
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    if (!cJSON_IsObject(element)) continue;
    felk_artifact_t& artifact = artifacts.emplace_back();
    // Each field is read by json_read_text; an element holding none of them still adds an empty
    // artifact.
    json_read_text(element, "platform", artifact.platform);
    json_read_text(element, "url", artifact.url);
    json_read_text(element, "sha256", artifact.sha256);
  }
}

void read_version(const cJSON* member, felk_lib_version_t& version) {
  // The version text is the member's key, taken even when its value is not an object, so "1.0":
  // "x" adds a version with no commit, artifacts or tarball.
  version.version = member->string;
  if (!cJSON_IsObject(member)) return;
  json_read_text(member, "commit", version.commit);
  const cJSON* artifacts = cJSON_GetObjectItem(member, "artifacts");
  if (cJSON_IsArray(artifacts)) read_artifacts(artifacts, version.artifacts);
  if (const cJSON* tarball = json_get_object(member, "tarball")) {
    json_read_text(tarball, "url", version.tarball_url);
    json_read_text(tarball, "sha256", version.tarball_sha256);
  }
}

void read_versions(const cJSON* entry, std::vector<felk_lib_version_t>& versions) {
  const cJSON* published = cJSON_GetObjectItem(entry, "versions");
  if (cJSON_IsObject(published)) {
    // cJSON_GetArraySize counts object members too, so this reserves one slot per published
    // version.
    versions.reserve(static_cast<std::size_t>(cJSON_GetArraySize(published)));
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, published) read_version(member, versions.emplace_back());
    return;
  }
  // A "versions" member that is not an object stops here, so the single "version" string is never
  // used beside it.
  if (published) return;
  if (const char* single = json_string_member(entry, "version")) {
    versions.emplace_back().version = single;
  }
}

// The type defaults to "library" and the language to "vhdl" when json_string_member finds no
// string for them.
void read_entry(const cJSON* entry, const felk_source_t& source, felk_lib_t& lib) {
  json_read_text(entry, "name", lib.name);
  json_read_text(entry, "description", lib.description);
  json_read_text(entry, "repository", lib.repository);
  lib.index_name = source.name;
  const char* type = json_string_member(entry, "type");
  lib.type = type ? type : "library";
  const char* language = json_string_member(entry, "language");
  lib.language = language ? language : "vhdl";
  read_versions(entry, lib.versions);
}

using streaming_read =
    std::function<json_ptr(const std::function<void(const cJSON* element)>& on_element)>;

// The entries are read one at a time as the text is read, so neither the text nor its whole
// tree is ever held beside the records.
int read_index(felk_index_t& index, const std::string& name, const streaming_read& read) {
  // Entries collect in a local vector and reach the index only after the checks below, so a failed
  // read leaves index.libs as it was.
  std::vector<felk_lib_t> libs;
  json_ptr root = read([&](const cJSON* element) {
    if (cJSON_IsObject(element)) read_entry(element, index.source, libs.emplace_back());
  });
  if (!root) {
    report_errorf("cannot parse index '%s' (%s)", index.source.name.c_str(), name.c_str());
    return -1;
  }
  const cJSON* version = cJSON_GetObjectItem(root.get(), "version");
  // The top-level "version" must be a number whose integer value is above zero; 0, 0.5, -1 or the
  // string "1" are all refused.
  if (!cJSON_IsNumber(version) || version->valueint <= 0) {
    report_errorf("invalid index version in '%s'", name.c_str());
    return -1;
  }
  // Only an array under "libraries" gives entries; anything else there leaves the index empty.
  if (cJSON_IsArray(cJSON_GetObjectItem(root.get(), "libraries"))) index.libs = std::move(libs);
  return 0;
}

// The cached copy of the source lives at "<cache dir for source>/index.json".
int felk_index_load_json(felk_index_t& index) {
  const std::string path = index_cache_dir_for(index.source) + "/index.json";
  return read_index(index, path, [&](const auto& on_element) {
    return json_load_streaming(path, "libraries", on_element);
  });
}

}  // namespace

// Reads index text already in memory with the same checks as a cached file; `name` only labels the
// messages.
int felk_index_parse_json(const std::string& text, const std::string& name, felk_index_t& index) {
  return read_index(index, name, [&](const auto& on_element) {
    return json_parse_streaming(text, name, "libraries", on_element);
  });
}

namespace {

bool passes(const char* filter, const text<16>& value) {
  // A null or empty filter lets every value through; any other must equal the value exactly.
  return !filter || !*filter || value == filter;
}

bool passes_filters(const felk_lib_t& lib, const char* type_filter, const char* language_filter) {
  return passes(type_filter, lib.type) && passes(language_filter, lib.language);
}

// Every text of an index comes from outside, so each is printed with escape_controls.
void print_entry_line(const felk_lib_t& lib) {
  // A name with no description is printed alone; otherwise it is padded to 28 columns so the
  // descriptions line up.
  if (lib.description.empty()) {
    std::printf("    %s\n", escape_controls(lib.name).c_str());
  } else {
    std::printf("    %-28s%s\n", escape_controls(lib.name).c_str(),
                escape_controls(lib.description).c_str());
  }
}

bool is_grouped_type(const text<16>& type) {
  return type == "tool" || type == "library" || type == "board";
}

// The heading is printed just before the first entry that passes, so a group whose entries are all
// filtered out prints nothing at all.
void print_group(const felk_index_t& index, const char* type, const char* heading,
                 const char* type_filter, const char* language_filter) {
  bool headed = false;
  for (const auto& lib : index.libs) {
    if (lib.type != type || !passes_filters(lib, type_filter, language_filter)) continue;
    if (!headed) std::printf("\n  %s:\n", heading);
    headed = true;
    print_entry_line(lib);
  }
}

// A heading is printed whenever an entry's type differs from the last one printed, so catalogue
// order decides the grouping: types "ip", "sim", "ip" give three headings.
void print_other_types(const felk_index_t& index, const char* type_filter,
                       const char* language_filter) {
  const felk_lib_t* previous = nullptr;
  for (const auto& lib : index.libs) {
    if (is_grouped_type(lib.type) || !passes_filters(lib, type_filter, language_filter)) continue;
    if (!previous || previous->type != lib.type)
      std::printf("\n  %s:\n", escape_controls(lib.type).c_str());
    previous = &lib;
    print_entry_line(lib);
  }
}

void print_index(const felk_index_t& index, const char* type_filter, const char* language_filter) {
  std::printf("Index: %s\n", escape_controls(index.source.name).c_str());
  // Only a catalogue with no entries says "(no libraries)"; one whose entries all fail the filters
  // prints just the "Index:" line.
  if (index.libs.empty()) {
    std::printf("  (no libraries)\n");
    return;
  }
  print_group(index, "tool", "Tools", type_filter, language_filter);
  print_group(index, "library", "Libraries", type_filter, language_filter);
  print_group(index, "board", "Boards", type_filter, language_filter);
  print_other_types(index, type_filter, language_filter);
}

// "^1.0" and ">=1, <2" count as requirements, as does any text with a comma; "1.2.0", an empty
// text and a blank text do not.
bool is_requirement(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  return text.find(',') != std::string_view::npos ||
         (first != std::string_view::npos &&
          std::string_view("^~<>=").find(text[first]) != std::string_view::npos);
}

// The version a lock entry stands for. Its version text holds what the manifest asked for; when
// that is a requirement ("^1.0"), the indexed version whose commit is the locked one.
std::string locked_version(const felk_lib_t& lib, const felk_lock_entry_t& entry) {
  // When no indexed version carries the locked commit, the requirement text itself is returned,
  // and the caller's semver_parse then reports a parse error.
  if (is_requirement(entry.version) && !entry.commit.empty()) {
    for (const auto& v : lib.versions) {
      if (v.commit == entry.commit) return v.version.str();
    }
  }
  return entry.version.str();
}

void print_outdated_line(felk_index_state_t& state, const felk_lock_entry_t& entry) {
  const std::string name = escape_controls(entry.name);
  std::vector<const felk_lib_t*> matches;
  const felk_lib_t* lib = nullptr;
  // A failed lookup is shown as "not in index"; with several matches the first found in index
  // order is used.
  if (felk_index_find_lib(state, entry.name.c_str(), nullptr, matches) == 0 && !matches.empty()) {
    lib = matches.front();
  }
  if (!lib) {
    std::printf("  %s  [not in index]\n", name.c_str());
    return;
  }
  if (lib->versions.empty()) {
    std::printf("  %s  [no version info in index]\n", name.c_str());
    return;
  }
  std::string latest;
  // With no requirement and prereleases allowed, the latest is the highest parsable version of the
  // entry.
  if (felk_index_resolve_best_version(*lib, nullptr, true, &latest, nullptr) != 0) {
    std::printf("  %s  [no matching version]\n", name.c_str());
    return;
  }
  const std::string latest_shown = escape_controls(latest);
  if (entry.version.empty()) {
    std::printf("  %s  [no locked version, latest: %s]\n", name.c_str(), latest_shown.c_str());
    return;
  }
  const std::string locked_text = locked_version(*lib, entry);
  semver_t locked, newest;
  if (semver_parse(locked_text, locked) != 0 || semver_parse(latest, newest) != 0) {
    std::printf("  %s  [version parse error]\n", name.c_str());
    return;
  }
  // A locked version equal to or newer than the latest is shown as up to date.
  if (semver_compare(locked, newest) < 0) {
    std::printf("  %s  [outdated: locked %s, latest %s]\n", name.c_str(),
                escape_controls(locked_text).c_str(), latest_shown.c_str());
  } else {
    std::printf("  %s  [up to date: %s]\n", name.c_str(), latest_shown.c_str());
  }
}

}  // namespace

// Sources that cannot be fetched or parsed are skipped with a warning and do not fail the load;
// only a failure to read the sources returns -1, and state.loaded then stays false so a later call
// tries again.
int felk_index_load_all(felk_index_state_t& state) {
  if (state.loaded) return 0;
  std::vector<felk_source_t> sources;
  if (felk_sources_load(sources) != 0) return -1;
  for (const auto& source : sources) {
    if (felk_index_ensure_local(source) != 0) {
      report_warningf("skipping index '%s'", source.name.c_str());
      continue;
    }
    felk_index_t index;
    index.source = source;
    if (felk_index_load_json(index) != 0) {
      report_warningf("could not load index '%s'", source.name.c_str());
      continue;
    }
    state.indexes.push_back(std::move(index));
  }
  // Set even when every index was skipped, so an empty state is not reloaded.
  state.loaded = true;
  return 0;
}

int felk_index_find_lib(felk_index_state_t& state, const char* name, const char* index_filter,
                        std::vector<const felk_lib_t*>& matches) {
  // Cleared first, so on -1 the caller never sees matches from an earlier call.
  matches.clear();
  if (!state.loaded && felk_index_load_all(state) != 0) return -1;
  // A null or empty filter searches every index; otherwise only the index with exactly that source
  // name.
  const bool filtered = index_filter && *index_filter;
  for (const auto& index : state.indexes) {
    if (filtered && index.source.name != index_filter) continue;
    for (const auto& lib : index.libs) {
      if (lib.name != name) continue;
      // The error comes on the first match past FELK_INDEX_MAX_MATCHES; up to that many are
      // returned.
      if (matches.size() == FELK_INDEX_MAX_MATCHES) {
        report_errorf("too many matches for '%s'", name);
        return -1;
      }
      matches.push_back(&lib);
    }
  }
  return 0;
}

int felk_index_resolve_best_version(const felk_lib_t& lib, const char* requirement,
                                    bool allow_prerelease, std::string* version_out,
                                    std::string* commit_out) {
  semver_constraints_t constraints;
  if (semver_parse_constraints(requirement ? requirement : "", constraints) != 0) return -1;
  const felk_lib_version_t* best = nullptr;
  semver_t best_version;
  for (const auto& candidate : lib.versions) {
    semver_t v;
    // Versions that do not parse as semver are passed over rather than failing the search.
    if (semver_parse(candidate.version, v) != 0) continue;
    if (!semver_satisfies(v, constraints)) continue;
    // A prerelease is dropped even when it satisfies the requirement, unless allow_prerelease is
    // set.
    if (!allow_prerelease && !v.prerelease.empty()) continue;
    // Only a strictly higher version replaces the best, so among equal versions the first in
    // catalogue order wins; with 1.0.0, 1.2.0 and 2.0.0-rc1 and prereleases barred, 1.2.0 is
    // chosen.
    if (best && semver_compare(v, best_version) <= 0) continue;
    best = &candidate;
    best_version = v;
  }
  // On -1 neither output is written.
  if (!best) return -1;
  if (version_out) *version_out = best->version.str();
  if (commit_out) *commit_out = best->commit.str();
  return 0;
}

namespace {

// `lead` prefixes the name; the clone line appears only when asked for and the entry names a
// repository.
void print_entry(const char* lead, const felk_lib_t& entry, bool show_clone_url) {
  std::printf("  %s%s  (index: %s)  %s\n", lead, escape_controls(entry.name).c_str(),
              escape_controls(entry.index_name).c_str(),
              escape_controls(entry.description).c_str());
  if (show_clone_url && !entry.repository.empty()) {
    std::printf("    git clone %s\n", escape_controls(entry.repository).c_str());
  }
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters are lowered, so other bytes compare as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The entries a user looking for `word` may mean, letter case aside: first those whose name is
// the word or contains it, then those whose description contains it; each group in catalogue
// order, each entry once. None for an empty word.
static std::vector<const felk_lib_t*> felk_index_find_similar(const felk_index_state_t& state,
                                                              std::string_view word) {
  std::vector<const felk_lib_t*> by_name, by_description;
  // An empty word returns at once, since it would otherwise be found inside every name.
  if (word.empty()) return by_name;
  const std::string wanted = lowered(word);
  for (const auto& index : state.indexes) {
    for (const auto& lib : index.libs) {
      // A name hit takes the entry, so it is never added to the description list too; each entry
      // appears once.
      if (lowered(lib.name).find(wanted) != std::string::npos) {
        by_name.push_back(&lib);
      } else if (lowered(lib.description).find(wanted) != std::string::npos) {
        by_description.push_back(&lib);
      }
    }
  }
  by_name.insert(by_name.end(), by_description.begin(), by_description.end());
  return by_name;
}

int felk_index_search_and_print(felk_index_state_t& state, const char* name, bool show_clone_url) {
  std::vector<const felk_lib_t*> matches;
  // Loads the indexes when needed, so felk_index_find_similar below sees them.
  if (felk_index_find_lib(state, name, nullptr, matches) != 0) return -1;
  for (const felk_lib_t* match : matches) print_entry("", *match, show_clone_url);
  // Exact matches end the search; similar entries are offered only when there are none.
  if (!matches.empty()) return 0;
  std::printf("no libraries found matching '%s'\n", name);
  const std::vector<const felk_lib_t*> similar = felk_index_find_similar(state, name);
  for (std::size_t i = 0; i < similar.size() && i < kShownSimilar; ++i) {
    print_entry("similar: ", *similar[i], show_clone_url);
  }
  // Similar entries beyond the first kShownSimilar are only counted, and finding none still
  // returns 0.
  if (similar.size() > kShownSimilar) {
    std::printf("  ... and %zu more\n", similar.size() - kShownSimilar);
  }
  return 0;
}

std::vector<std::string> felk_index_entry_names(const felk_index_state_t& state,
                                                std::string_view type) {
  std::vector<std::string> names;
  // The string_views refer to the entries' own names, which outlive this function's loop; a name
  // met again in a later index is skipped, so each name appears once, in first-seen order.
  std::set<std::string_view> seen;
  for (const auto& index : state.indexes) {
    for (const auto& lib : index.libs) {
      // An empty type lists entries of every type.
      if (!type.empty() && lib.type != type) continue;
      if (seen.insert(lib.name).second) names.push_back(lib.name.str());
    }
  }
  return names;
}

int felk_index_list_all(felk_index_state_t& state, const char* type_filter,
                        const char* language_filter) {
  if (!state.loaded && felk_index_load_all(state) != 0) return -1;
  if (state.indexes.empty()) {
    std::printf("No indexes configured.\n");
    std::printf("  Use 'felk index add <name> --url <url>' to add one.\n");
    return 0;
  }
  for (std::size_t i = 0; i < state.indexes.size(); ++i) {
    // A blank line separates indexes, not printed before the first.
    if (i > 0) std::printf("\n");
    print_index(state.indexes[i], type_filter, language_filter);
  }
  return 0;
}

int felk_index_check_outdated(felk_index_state_t& state, const felk_lock_t& lock) {
  if (!state.loaded && felk_index_load_all(state) != 0) return -1;
  if (lock.items.empty()) {
    std::printf("No dependencies in lock file.\n");
    return 0;
  }
  std::printf("Checking for outdated dependencies...\n");
  // Each lock entry gets one line, in lock order.
  for (const auto& entry : lock.items) print_outdated_line(state, entry);
  return 0;
}

// Searches the indexes already loaded, without loading; the first entry of that name in index
// order is returned, whatever its type.
const felk_lib_t* felk_index_first_entry(const felk_index_state_t& state, std::string_view name) {
  for (const auto& index : state.indexes) {
    for (const auto& lib : index.libs) {
      if (lib.name == name) return &lib;
    }
  }
  return nullptr;
}

const felk_lib_t* felk_index_first_of_type(const std::vector<const felk_lib_t*>& entries,
                                           std::string_view type) {
  for (const felk_lib_t* lib : entries) {
    if (lib->type == type) return lib;
  }
  return nullptr;
}

const felk_artifact_t* felk_index_find_artifact(const felk_lib_t& lib, std::string_view version,
                                                std::string_view platform) {
  for (const auto& v : lib.versions) {
    if (v.version != version) continue;
    // Every version with that exact text is searched in catalogue order, and the first artifact
    // whose platform matches exactly is returned.
    for (const auto& artifact : v.artifacts) {
      if (artifact.platform == platform) return &artifact;
    }
  }
  return nullptr;
}
