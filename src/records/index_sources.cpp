/*
 * Keeps the user's list of index sources in a versioned JSON file and maps each source to the
 * directory its index is read from. Loading creates the file with one default source when it is
 * absent. Parsing checks the version and the "sources" array before copying entries. Local
 * sources, including the starter placeholder, resolve to their own location; remote ones resolve
 * to a cache directory named after the source.
 */
#include "index_sources.hpp"

#include <cstdio>
#include <cstring>

#include "compat.hpp"
#include "felk.hpp"
#include "json_helpers.hpp"
#include "report.hpp"

namespace {

std::string sources_dir() {
  return bk_xdg_config_home() + "/felk";
}

// The URL of the default source "official": FELK_DEFAULT_INDEX_URL from the environment, else
// the build's, else the starter index when its directory exists, else FELK_UNSET_INDEX_URL.
std::string felk_default_index_url() {
  std::string url = felk_setting_default_index_url();
  if (!url.empty()) return url;
  const std::string starter = felk_starter_index_dir();
  if (!starter.empty() && bk_is_dir(starter)) return std::string(FELK_STARTER_INDEX_URL);
  return std::string(FELK_UNSET_INDEX_URL);
}

// Where the source is read from: the starter index directory for FELK_STARTER_INDEX_URL, else
// the URL as written.
std::string felk_source_location(const felk_source_t& source) {
  if (source.url == FELK_STARTER_INDEX_URL) return felk_starter_index_dir();
  return source.url.str();
}

std::vector<felk_source_t> default_sources() {
  felk_source_t official;
  official.name = "official";
  official.url = felk_default_index_url();
  return {official};
}

bool supported_version(const cJSON* root) {
  const cJSON* version = cJSON_GetObjectItem(root, "version");
  // Only the number 1 is accepted; a version that is missing or given as a string is unsupported.
  return cJSON_IsNumber(version) && version->valueint == 1;
}

void read_sources_array(const cJSON* array, std::vector<felk_source_t>& sources) {
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    // Entries that are not objects are dropped. An object without name or url still adds a source,
    // with that field empty.
    if (!cJSON_IsObject(element)) continue;
    felk_source_t source;
    if (const char* name = json_string_member(element, "name")) source.name = name;
    if (const char* url = json_string_member(element, "url")) source.url = url;
    sources.push_back(std::move(source));
  }
}

}  // namespace

std::string felk_sources_path() {
  return sources_dir() + "/sources.json";
}

int felk_sources_parse(const std::string& text, const std::string& name,
                       std::vector<felk_source_t>& sources) {
  sources.clear();
  json_ptr root = json_parse_text(text, name);
  if (!root) {
    report_errorf("cannot parse '%s'", name.c_str());
    return -1;
  }
  if (!supported_version(root.get())) {
    report_error("unsupported sources.json version");
    return -1;
  }
  const cJSON* array = cJSON_GetObjectItem(root.get(), "sources");
  if (!cJSON_IsArray(array)) {
    report_errorf("missing 'sources' array in '%s'", name.c_str());
    return -1;
  }
  read_sources_array(array, sources);
  return 0;
}

int felk_sources_load(std::vector<felk_source_t>& sources) {
  sources.clear();
  const std::string path = felk_sources_path();
  if (!bk_exists(path)) {
    sources = default_sources();
    // A failed write only warns. The default list is still returned with 0, and the next run tries
    // to write the file again.
    if (felk_sources_save(sources) != 0) {
      report_warning("could not create default sources.json");
    }
    return 0;
  }
  const auto text = json_read_file(path);
  if (!text) {
    report_errorf("cannot parse '%s'", path.c_str());
    return -1;
  }
  return felk_sources_parse(*text, path, sources);
}

int felk_sources_save(const std::vector<felk_source_t>& sources) {
  felk_mkdir_p(sources_dir());
  json_ptr root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "version", 1);
  cJSON* array = cJSON_AddArrayToObject(root.get(), "sources");
  for (const auto& source : sources) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "name", source.name.c_str());
    cJSON_AddStringToObject(item, "url", source.url.c_str());
    cJSON_AddItemToArray(array, item);
  }
  return felk_save_json(felk_sources_path(), root.get());
}

bool felk_source_is_local(const felk_source_t& source) {
  if (source.url == FELK_STARTER_INDEX_URL) return true;
  const std::string& url = source.url.str();
  return !url.empty() && (url[0] == '.' || url[0] == '/');
}

bool felk_source_name_is_safe(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

std::string index_cache_dir() {
  // Built from the home directory, not from the configuration home that holds sources.json.
  return std::string(bk_home_dir()) + "/.local/felk/indexes";
}

std::string index_cache_dir_for(const felk_source_t& source) {
  if (felk_source_is_local(source)) return felk_source_location(source);
  // The name becomes a directory under the cache. A name with a separator, or "." or "..",
  // therefore gets no cache directory, and callers receive an empty path.
  if (!felk_source_name_is_safe(source.name)) return {};
  return index_cache_dir() + "/" + source.name.str();
}
