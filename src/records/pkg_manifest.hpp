// The project manifest ("felk.json", formerly "pkg.json"): record, loading, saving, editing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json_helpers.hpp"
#include "text.hpp"

struct felk_dep_t {
  text<128> name;
  text<1024> source;
  text<128> branch;
  text<64> commit;
  text<64> version;
  text<1024> target_dir;
  text<64> context;
};

struct felk_endpoint_t {
  text<128> name;
  text<1024> app_dir;
  text<1024> sw_dir;
  text<128> top;
  text<128> target;
  text<1024> projection;
  std::vector<std::string> deps;
};

struct felk_target_t {
  text<128> name;
  text<1024> path;
};

struct felk_manifest_t {
  text<128> name;
  text<64> version;
  text<256> description;
  text<512> authors;
  text<64> license;
  text<32> type;
  std::vector<felk_dep_t> deps;
  std::vector<felk_dep_t> dev_deps;
  std::vector<felk_endpoint_t> endpoints;
  std::vector<felk_target_t> targets;
  text<8> vhdl_standard;
  text<128> vhdl_top_entity;
  text<16> c_standard;
  text<64> c_cross_compile;
  bool has_brask = false;
  bool has_cmake = false;
  // The file as it was read (older forms already turned into the current one). The add and
  // remove operations change it along with the lists, and saving writes it, so whatever felk does
  // not model stays as the user wrote it. Null for a manifest felk builds itself, which is saved
  // from the fields above.
  json_ptr document;
};

// Reads the manifest file into the record (emptied first). Returns 0, or -1 after "felk: cannot
// load '<path>'", the JSON reader's lines and "felk: JSON parse error in '<path>'", or "felk:
// missing 'name' or 'library' in '<path>'" on standard error; with `report` false only the JSON
// reader's own lines (which say where a text is broken) are printed.
int pkg_manifest_load(const std::string& path, felk_manifest_t& m, bool report = true);
// The same reading of a manifest's text; `name` stands for the file in the messages.
int pkg_manifest_parse(const std::string& text, const std::string& name, felk_manifest_t& m,
                       bool report = true);

// What a command reads as the project: "felk.json", else "pkg.json", and for fetch also a
// library's "lib.json".
enum class project_files { project, or_library };
inline constexpr const char* kNoManifestHere = "felk: no felk.json found in current directory\n";
// The project's manifest for a command, from the working directory: the first of the files
// that is there. When none is there, prints `missing` (the command's own line) after the
// loader's messages, and where the project's felk.json lies when run below it; when the one
// there does not load, only the loader's messages. Returns 0 or -1.
int pkg_manifest_load_project(felk_manifest_t& m, const char* missing = kNoManifestHere,
                              project_files files = project_files::project);
// "felk.json" when it is a regular file, else "pkg.json". Prints nothing.
const char* pkg_manifest_path();
// Writes the document as read (with its edits), or the record's fields for a manifest felk built
// itself. Returns 0, or -1 after "felk: cannot write '<path>'".
int pkg_manifest_save(const std::string& path, const felk_manifest_t& m);

// The edits change the record and the document as read alike. Each returns 0, or -1 after
// "felk: <kind> '<name>' already exists" (add) or "felk: <kind> '<name>' not found" (remove) on
// standard error, where kind is dependency, endpoint or board.
int pkg_manifest_add_dep(felk_manifest_t& m, const char* name, const char* source,
                         const char* branch, const char* commit, const char* version);
int pkg_manifest_remove_dep(felk_manifest_t& m, const char* name);
int pkg_manifest_add_endpoint(felk_manifest_t& m, const char* name, const char* app_dir,
                              const char* sw_dir, const char* top, const char* target);
int pkg_manifest_remove_endpoint(felk_manifest_t& m, const char* name);
int pkg_manifest_add_board(felk_manifest_t& m, const char* name, const char* path);
int pkg_manifest_remove_board(felk_manifest_t& m, const char* name);
// Pins the dependency of that name to another commit, in the record and in the file as read.
// Returns 0, or -1 when there is no such dependency; prints nothing.
int pkg_manifest_set_dep_commit(felk_manifest_t& m, std::string_view name, const char* commit);

// Where a dependency lives in the project: its target_dir when it names one (relative to the
// project directory), else felk_deps/<name>. fetch, configure and build all use this one rule.
std::string pkg_manifest_dep_dir(const felk_dep_t& dep);
// The endpoint of exactly that name, or null.
const felk_endpoint_t* pkg_manifest_find_endpoint(const felk_manifest_t& m, std::string_view name);
// The names of the manifest's dependencies, in order.
std::vector<std::string> pkg_manifest_dep_names(const felk_manifest_t& m);
