/*
 * Writes three JSON documents for a build from the project manifest and what is on disk. The build
 * description names the project, the chosen endpoint's fields, the directories of the fetched
 * dependencies, the source directory, a board file and members copied from a projection file. The
 * library description lists the VHDL files found in src/, and endpoint.json lists every endpoint.
 * gen_app_json chooses the endpoint, then builds and saves each document in turn, stopping at the
 * first save that fails.
 */
#include "gen_app_json.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "compat.hpp"
#include "dep_dir.hpp"
#include "felk.hpp"
#include "json_helpers.hpp"
#include "project_paths.hpp"
#include "report.hpp"

namespace {

// An empty projection file, or one larger than this many bytes, is skipped without being read.
constexpr long kProjectionMaxBytes = 1048575;
// Searched in this order; the first directory holding the board file wins.
const char* const kBoardDirs[] = {"targets", "boards/digilent", "boards"};

// With no name, the first endpoint is used, or none when the manifest declares none.
const felk_endpoint_t* choose_endpoint(const felk_manifest_t& m, const char* name) {
  if (!name) return m.endpoints.empty() ? nullptr : &m.endpoints.front();
  return pkg_manifest_find_endpoint(m, name);
}

// The manifest a package in place brings (felk.json, else pkg.json), or an empty path.
std::string manifest_in(const std::string& dir) {
  // felk.json is preferred when a package holds both manifests.
  for (const char* file : {"/felk.json", "/pkg.json"}) {
    if (std::string path = dir + file; bk_is_regular_file(path)) return path;
  }
  return {};
}

// The packages that the dependencies in place pull in, depth first in manifest order, read
// from their manifests on disk: only packages of the current tree count, so a dependency that
// left felk.json leaves the build at once, whatever the lock still records.
void add_packages_below(cJSON* array, const std::string& package_dir,
                        std::set<std::string>& listed) {
  const std::string path = manifest_in(package_dir);
  felk_manifest_t sub;
  if (path.empty() || pkg_manifest_load(path, sub, false) != 0) return;
  for (const auto& d : sub.deps) {
    // Names from a fetched manifest: one that could lead out of felk_deps/ is no package here.
    if (!name_is_safe(d.name) || !listed.insert(d.name.str()).second) continue;
    // Packages pulled in are looked for only directly under felk_deps/, whatever package asked for
    // them.
    const std::string dir = std::string(project_paths::deps) + "/" + d.name.str();
    if (!bk_is_dir(dir)) continue;
    cJSON_AddItemToArray(array, cJSON_CreateString(dir.c_str()));
    add_packages_below(array, dir, listed);
  }
}

// Directories of the fetched dependencies: the manifest's own first, then the packages they
// pull in.
void add_dependency_dirs(cJSON* array, const felk_manifest_t& m) {
  std::set<std::string> listed;
  std::vector<std::string> places;
  for (const auto& d : m.deps) {
    // Every top-level name is marked before any descent, so a package pulled in never repeats one
    // of them.
    listed.insert(d.name.str());
    const std::string here = pkg_manifest_dep_dir(d);
    // Tried when the package is not in this project's felk_deps/. Such a directory is listed but
    // never descended into, because only `here` paths join `places`.
    const std::string above = "../" + std::string(project_paths::deps) + "/" + d.name.str();
    if (bk_is_dir(here)) {
      cJSON_AddItemToArray(array, cJSON_CreateString(here.c_str()));
      places.push_back(here);
    } else if (bk_is_dir(above)) {
      cJSON_AddItemToArray(array, cJSON_CreateString(above.c_str()));
    }
  }
  // Descent comes after the loop, so the array holds all of the manifest's own dependencies before
  // any package they pull in.
  for (const auto& place : places) add_packages_below(array, place, listed);
}

std::string src_dir_text() {
  // An absolute path when src resolves, else the relative text "src".
  return real_path("src").value_or("src");
}

std::string board_file_for(const std::string& target) {
  // When no candidate exists, the last one tried (boards/<target>.json) is returned after the
  // warning, so the description still names a board file.
  std::string candidate;
  for (const char* dir : kBoardDirs) {
    candidate = std::string(dir) + "/" + target + ".json";
    if (bk_exists(candidate)) return candidate;
  }
  report_warningf("board '%s' not found in targets/, boards/digilent/ or boards/.", target.c_str());
  std::fprintf(stderr, "  Le build échouera sans fichier board explicite.\n");
  return candidate;
}

void copy_projection_members(cJSON* app, const std::string& projection) {
  std::error_code error;
  // Made absolute from the working directory; if that cannot be read, nothing is copied.
  const std::string path = std::filesystem::current_path(error).string() + "/" + projection;
  if (error) return;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size < 1 || st.st_size > kProjectionMaxBytes) return;
  std::string content;
  if (!bk_read_file(path, content)) return;
  json_ptr doc(cJSON_Parse(content.c_str()));
  if (!doc) return;
  // Only these two members are copied. The copy is deep because `doc` is freed on return.
  for (const char* key : {"pin_mapping", "generics_map"}) {
    if (const cJSON* member = cJSON_GetObjectItem(doc.get(), key)) {
      cJSON_AddItemToObject(app, key, cJSON_Duplicate(member, 1));
    }
  }
}

json_ptr build_description(const felk_manifest_t& m, const felk_endpoint_t* endpoint) {
  json_ptr app(cJSON_CreateObject());
  cJSON_AddStringToObject(app.get(), "name", m.name.c_str());
  if (!m.version.empty()) cJSON_AddStringToObject(app.get(), "version", m.version.c_str());
  if (endpoint) {
    cJSON_AddStringToObject(app.get(), "endpoint", endpoint->name.c_str());
    if (!endpoint->top.empty()) cJSON_AddStringToObject(app.get(), "top", endpoint->top.c_str());
    if (!endpoint->target.empty()) {
      cJSON_AddStringToObject(app.get(), "target", endpoint->target.c_str());
    }
    if (!endpoint->app_dir.empty()) {
      cJSON_AddStringToObject(app.get(), "app_dir", endpoint->app_dir.c_str());
    }
  }
  add_dependency_dirs(cJSON_AddArrayToObject(app.get(), "dependencies"), m);
  // src/ stands in as app_dir only when the endpoint names none and the directory exists.
  if ((!endpoint || endpoint->app_dir.empty()) && bk_is_dir("src")) {
    cJSON_AddStringToObject(app.get(), "app_dir", src_dir_text().c_str());
  }
  // A board and a projection come only from an endpoint.
  if (!endpoint) return app;
  if (!endpoint->target.empty()) {
    cJSON_AddStringToObject(app.get(), "board", board_file_for(endpoint->target.str()).c_str());
  }
  if (!endpoint->projection.empty()) copy_projection_members(app.get(), endpoint->projection.str());
  return app;
}

bool is_vhdl_source(std::string_view name) {
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  // The length check refuses a name that is only the four characters ".vhd".
  return name.size() >= 5 && (ends_with(".vhd") || ends_with(".vhdl"));
}

json_ptr library_description() {
  json_ptr lib(cJSON_CreateObject());
  cJSON_AddStringToObject(lib.get(), "library", "work");
  cJSON_AddStringToObject(lib.get(), "standard", "08");
  cJSON* files = cJSON_AddArrayToObject(lib.get(), "files");
  // When src/ cannot be opened, the list stays empty. Entries follow readdir order, which is
  // unsorted.
  if (DIR* d = opendir("src")) {
    while (struct dirent* entry = readdir(d)) {
      // A directory named like a source file holds sources of its own; it is not one.
      if (!is_vhdl_source(entry->d_name) || bk_is_dir(std::string("src/") + entry->d_name)) {
        continue;
      }
      cJSON* file = cJSON_CreateObject();
      cJSON* paths = cJSON_AddArrayToObject(file, "paths");
      // Paths are written relative to a directory one level below the project, e.g.
      // "../src/top.vhd".
      const std::string path = std::string("../src/") + entry->d_name;
      cJSON_AddItemToArray(paths, cJSON_CreateString(path.c_str()));
      cJSON_AddItemToArray(files, file);
    }
    closedir(d);
  }
  return lib;
}

json_ptr endpoint_list(const felk_manifest_t& m) {
  json_ptr root(cJSON_CreateObject());
  cJSON* array = cJSON_AddArrayToObject(root.get(), "endpoints");
  for (const auto& e : m.endpoints) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "name", e.name.c_str());
    // Empty fields are written as empty strings; only projection is left out when unset.
    cJSON_AddStringToObject(item, "app_dir", e.app_dir.c_str());
    cJSON_AddStringToObject(item, "top", e.top.c_str());
    cJSON_AddStringToObject(item, "target", e.target.c_str());
    if (!e.projection.empty()) cJSON_AddStringToObject(item, "projection", e.projection.c_str());
    cJSON_AddItemToArray(array, item);
  }
  return root;
}

}  // namespace

int gen_app_json(const std::string& output_path, const felk_manifest_t& manifest,
                 const std::string& build_dir, const char* endpoint_name) {
  const felk_endpoint_t* endpoint = choose_endpoint(manifest, endpoint_name);
  // Each file is checked: a build must never start from files that were reported but not
  // written.
  if (felk_save_json(output_path, build_description(manifest, endpoint).get()) != 0) return -1;
  if (felk_save_json(build_dir + "/lib.json", library_description().get()) != 0) return -1;
  if (felk_save_json("endpoint.json", endpoint_list(manifest).get()) != 0) return -1;
  // Counts every endpoint of the manifest, not only the chosen one.
  std::printf("felk: generated endpoint.json (%d endpoint(s))\n",
              static_cast<int>(manifest.endpoints.size()));
  return 0;
}
