/*
 * Reads a felk manifest from JSON into a felk_manifest_t, keeps the parsed document, and edits
 * both in step, so that a save writes the user's file with only felk's own changes. Loading runs
 * pkg_manifest_load, then pkg_manifest_parse, then manifest_from_document, which fills the record
 * from the "felk" section and the older top-level forms and then turns those older forms into the
 * current one inside the kept document. Each add or remove changes a record vector and, when a
 * document is held, the matching section list, and a missing list is inserted where a new file
 * would have it. The record's lists and the document's section lists are taken to stand in the
 * same order, so an index into one is also an index into the other. Saving writes the kept
 * document when there is one, and otherwise a document built by manifest_to_json.
 */
#include "pkg_manifest.hpp"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "compat.hpp"
#include "felk.hpp"
#include "json_helpers.hpp"
#include "report.hpp"

namespace {

// The members of a dependency entry that are plain texts, in the order felk writes them: the one
// list that reading and writing an entry both go through.
template <typename Dep, typename Visit>
void for_each_dep_text(Dep& dep, Visit visit) {
  // Reading (read_dep_fields) and writing (add_dep_to_json) both use these keys, so a field added
  // here is read and written alike; "context" stays outside the list because it may be read from
  // an array and joined.
  visit("source", dep.source);
  visit("branch", dep.branch);
  visit("commit", dep.commit);
  visit("version", dep.version);
  visit("target_dir", dep.target_dir);
}

// The same for an endpoint's members after its name.
template <typename Endpoint, typename Visit>
void for_each_endpoint_text(Endpoint& e, Visit visit) {
  visit("app_dir", e.app_dir);
  visit("sw_dir", e.sw_dir);
  visit("top", e.top);
  visit("target", e.target);
  visit("projection", e.projection);
}

// A string is taken as it stands; for an array, its string elements are joined by single spaces
// and any other element is skipped, so ["a", 3, "b"] gives "a b".
std::string joined_context(const cJSON* context) {
  if (cJSON_IsString(context)) return context->valuestring;
  std::string joined;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, context) {
    if (!cJSON_IsString(element)) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(element->valuestring);
  }
  return joined;
}

// "context" overrides the field only when it is a string or an array; any other kind leaves the
// field empty.
void read_dep_fields(const cJSON* value, felk_dep_t& dep) {
  for_each_dep_text(dep, [&](const char* key, auto& field) { json_read_text(value, key, field); });
  const cJSON* context = cJSON_GetObjectItem(value, "context");
  if (cJSON_IsString(context) || cJSON_IsArray(context)) dep.context = joined_context(context);
}

}  // namespace

// The record is reset first so that nothing from an earlier use survives. A string value is the
// source alone ("uart": "url" gives name uart and source url), an object supplies the fields, and
// any other kind yields an entry that has only its name.
static void parse_dep_entry(const char* name, const cJSON* value, felk_dep_t& dep) {
  dep = felk_dep_t{};
  dep.name = name;
  if (cJSON_IsString(value)) {
    dep.source = value->valuestring;
  } else if (cJSON_IsObject(value)) {
    read_dep_fields(value, dep);
  }
}

// Each member becomes one entry, in document order, whatever its kind. This keeps the record's
// indexes equal to the document's indexes, and remove_section_entry relies on that.
static void parse_deps_object(const cJSON* object, std::vector<felk_dep_t>& list) {
  const cJSON* member = nullptr;
  cJSON_ArrayForEach(member, object) {
    felk_dep_t dep;
    parse_dep_entry(member->string, member, dep);
    list.push_back(std::move(dep));
  }
}

namespace {

// Each array element adds exactly one target, in order, so a record index matches the element's
// position in the document.
void parse_targets(const cJSON* array, std::vector<felk_target_t>& targets) {
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    felk_target_t t;
    json_read_text(element, "name", t.name);
    json_read_text(element, "path", t.path);
    targets.push_back(std::move(t));
  }
}

// Endpoints are built one per element, in order, like targets. Their "dependencies" keeps only
// string elements, and a "dependencies" that is not an array is ignored.
void parse_endpoints(const cJSON* array, std::vector<felk_endpoint_t>& endpoints) {
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    felk_endpoint_t e;
    json_read_text(element, "name", e.name);
    for_each_endpoint_text(
        e, [&](const char* key, auto& field) { json_read_text(element, key, field); });
    const cJSON* deps =
        cJSON_IsObject(element) ? cJSON_GetObjectItem(element, "dependencies") : nullptr;
    if (cJSON_IsArray(deps)) {
      const cJSON* d = nullptr;
      cJSON_ArrayForEach(d, deps) {
        if (cJSON_IsString(d)) e.deps.emplace_back(d->valuestring);
      }
    }
    endpoints.push_back(std::move(e));
  }
}

// "type" falls back to "vhdl" when json_string_member gives nothing for it. "targets" and
// "endpoints" are read only when they are arrays.
void parse_felk_section(const cJSON* section, felk_manifest_t& m) {
  const char* type = json_string_member(section, "type");
  m.type = type ? type : "vhdl";
  if (const cJSON* vhdl = json_get_object(section, "vhdl")) {
    json_read_text(vhdl, "standard", m.vhdl_standard);
    json_read_text(vhdl, "top_entity", m.vhdl_top_entity);
  }
  if (const cJSON* c = json_get_object(section, "c")) {
    json_read_text(c, "standard", m.c_standard);
    json_read_text(c, "cross_compile", m.c_cross_compile);
  }
  if (const cJSON* deps = json_get_object(section, "dependencies")) parse_deps_object(deps, m.deps);
  if (const cJSON* dev = json_get_object(section, "dev_dependencies")) {
    parse_deps_object(dev, m.dev_deps);
  }
  const cJSON* targets = cJSON_GetObjectItem(section, "targets");
  if (cJSON_IsArray(targets)) parse_targets(targets, m.targets);
  const cJSON* endpoints = cJSON_GetObjectItem(section, "endpoints");
  if (cJSON_IsArray(endpoints)) parse_endpoints(endpoints, m.endpoints);
}

// In the older form, dependencies are an array of objects, each naming itself by "library"; an
// element without one is skipped.
void parse_older_dependencies(const cJSON* array, std::vector<felk_dep_t>& deps) {
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    const char* library = json_string_member(element, "library");
    if (!library) continue;
    felk_dep_t dep;
    dep.name = library;
    read_dep_fields(element, dep);
    deps.push_back(std::move(dep));
  }
}

// Member orders of a manifest felk writes; a member felk adds to a kept document takes its place
// in these.
constexpr std::array<const char*, 8> kTopLevelOrder = {
    "name", "version", "description", "authors", "license", "felk", "brask", "cmake"};
// A member's index here is its rank for new_member_position; "felk" has rank 5 in the top-level
// list.
constexpr std::array<const char*, 7> kSectionOrder = {
    "type", "vhdl", "c", "dependencies", "dev_dependencies", "targets", "endpoints"};

// Keys compare as cJSON's lookup compares them: ASCII letter case ignored.
char ascii_lower(char c) {
  // Only A to Z are folded; every other byte is compared as it is.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The keys match only if both end at the same point, so "name" and "names" differ.
bool same_key(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  }
  return *a == *b;
}

// A null key (an array element has none) and an unlisted key both rank -1.
int rank_in(std::span<const char* const> order, const char* key) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (key && same_key(order[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// After the last member that a new file has before the key, else before the first it has after
// it, else at the end; members felk does not know keep their places around it.
int new_member_position(const cJSON* object, const char* key, std::span<const char* const> order) {
  // Example: top-level members name, x-custom and felk, with "version" (rank 1) added. name (rank
  // 0) sets after_earlier to 1; x-custom has no rank and is skipped; felk (rank 5) sets
  // before_later to 2. The result is 1, so version lands between name and x-custom. With no ranked
  // member, position ends at the member count, which means the end.
  const int rank = rank_in(order, key);
  int position = 0;
  int after_earlier = -1;
  int before_later = -1;
  for (const cJSON* member = object->child; member; member = member->next, ++position) {
    const int r = rank_in(order, member->string);
    if (r < 0) continue;
    if (r < rank) after_earlier = position + 1;
    if (r > rank && before_later < 0) before_later = position;
  }
  if (after_earlier >= 0) return after_earlier;
  return before_later >= 0 ? before_later : position;
}

void insert_member(cJSON* object, const char* key, cJSON* value,
                   std::span<const char* const> order) {
  // behind counts the members at and after the target place. Example: [name, x, felk] with the
  // place at 1 gives behind 2. Appending gives [name, x, felk, new], and moving index 1 to the end
  // twice gives [name, new, x, felk].
  const int position = new_member_position(object, key, order);
  const int behind = cJSON_GetArraySize(object) - position;
  // Appending is what every cJSON does reliably (inserting inside a list fails in some
  // builds), so the members from that place on move behind the new one.
  cJSON_AddItemToObject(object, key, value);
  for (int i = 0; i < behind; ++i) {
    cJSON_AddItemToArray(object, cJSON_DetachItemFromArray(object, position));
  }
}

// Puts the value in the member's place under the member's own key.
void replace_value(cJSON* object, cJSON* member, cJSON* value) {
  // The key string's ownership passes to the new value, and the member's pointer is cleared.
  // cJSON_ReplaceItemViaPointer deletes the old member, and without this step it would free the
  // key the new value now uses.
  value->string = member->string;
  member->string = nullptr;
  cJSON_ReplaceItemViaPointer(object, member, value);
}

// The member felk reads under the key (the first one, letter case ignored) when it is an array
// (or an object); one of another kind is not read, so an empty one takes its place; a missing
// one is added where a new file has it.
cJSON* list_member(cJSON* object, const char* key, bool array, std::span<const char* const> order) {
  // The lookup ignores letter case, so "Felk" also counts. A member of the wrong kind, such as
  // "targets": "x", is replaced in its own place by an empty list, and its value is lost.
  cJSON* found = cJSON_GetObjectItem(object, key);
  if (array ? cJSON_IsArray(found) : cJSON_IsObject(found)) return found;
  cJSON* fresh = array ? cJSON_CreateArray() : cJSON_CreateObject();
  if (found) {
    replace_value(object, found, fresh);
  } else {
    insert_member(object, key, fresh, order);
  }
  return fresh;
}

// The list under the key of the document's "felk" section, made when it is not there yet.
cJSON* section_list(cJSON* document, const char* key, bool array) {
  // The "felk" object is made first (or replaces a member that is not an object), then the list
  // inside it.
  cJSON* section = list_member(document, "felk", false, kTopLevelOrder);
  return list_member(section, key, array, kSectionOrder);
}

// Drops the entry at that place of a section list, and the list once it is empty. Entries stand
// in the document in the order of the record's list, so the place is the record's index.
void remove_section_entry(cJSON* document, const char* key, int index) {
  // cJSON keeps an object's members as a list too, so the index also counts dependency members.
  // Once the last entry is gone, the empty list is detached and freed, so no "dependencies": {} is
  // left behind.
  cJSON* section = json_get_object(document, "felk");
  cJSON* list = section ? cJSON_GetObjectItem(section, key) : nullptr;
  if (!list) return;
  cJSON_DeleteItemFromArray(list, index);
  if (!list->child) cJSON_Delete(cJSON_DetachItemViaPointer(section, list));
}

// "library" is read only as the name and never written: its value moves to "name".
void convert_library_to_name(cJSON* document) {
  // The detached member is owned by json_ptr, so it is freed on every return. When "name" is
  // already a string, "library" is simply dropped; otherwise its text becomes "name", replacing a
  // non-string "name" in place or being inserted where a new file has it.
  cJSON* library = cJSON_GetObjectItem(document, "library");
  if (!library) return;
  json_ptr older(cJSON_DetachItemViaPointer(document, library));
  if (json_string_member(document, "name")) return;
  cJSON* name = cJSON_CreateString(older->valuestring);
  if (cJSON* found = cJSON_GetObjectItem(document, "name")) {
    replace_value(document, found, name);
  } else {
    insert_member(document, "name", name, kTopLevelOrder);
  }
}

// The older top-level dependency array is never written. When the record's dependencies came
// from it, its entries move into the section, keyed by their "library" and otherwise as written.
void convert_older_dependencies(cJSON* document, bool read_into_record) {
  // The detached array is freed at return, so when its entries were not read into the record it
  // just disappears. Example: {"library":"uart","source":"s"} becomes "uart": {"source":"s"}. The
  // name is copied before "library" is deleted because it points into that member, and an element
  // without "library" is freed at the end of its turn by entry's json_ptr.
  cJSON* found = cJSON_GetObjectItem(document, "dependencies");
  if (!cJSON_IsArray(found)) return;
  json_ptr older(cJSON_DetachItemViaPointer(document, found));
  if (!read_into_record) return;
  cJSON* deps = section_list(document, "dependencies", false);
  while (cJSON* element = older->child) {
    json_ptr entry(cJSON_DetachItemViaPointer(older.get(), element));
    const char* library = json_string_member(entry.get(), "library");
    if (!library) continue;
    const std::string name = library;
    cJSON_DeleteItemFromObject(entry.get(), "library");
    cJSON_AddItemToObject(deps, name.c_str(), entry.release());
  }
}

using given_members = std::initializer_list<std::pair<const char*, const char*>>;

// Adds the given members that have a value, in this order.
void add_given(cJSON* entry, given_members members) {
  // A null or empty value writes no member, so an empty branch leaves no "branch" key.
  for (const auto& [key, value] : members) {
    if (value && *value) cJSON_AddStringToObject(entry, key, value);
  }
}

// A new entry of a section's array: its name always, then the given members.
cJSON* named_entry(const char* name, given_members members) {
  // "name" is written even when it is empty.
  cJSON* entry = cJSON_CreateObject();
  cJSON_AddStringToObject(entry, "name", name);
  add_given(entry, members);
  return entry;
}

}  // namespace

namespace {

int manifest_from_document(json_ptr doc, const std::string& name_of_file, felk_manifest_t& m,
                           bool report) {
  // When both are strings, "name" wins over "library".
  const char* name = json_string_member(doc.get(), "name");
  if (!name) name = json_string_member(doc.get(), "library");
  if (!name) {
    if (report) {
      report_errorf("missing 'name' or 'library' in '%s'", name_of_file.c_str());
    }
    return -1;
  }
  m.name = name;
  json_read_text(doc.get(), "version", m.version);
  json_read_text(doc.get(), "description", m.description);
  json_read_text(doc.get(), "authors", m.authors);
  json_read_text(doc.get(), "license", m.license);
  if (const cJSON* section = json_get_object(doc.get(), "felk")) parse_felk_section(section, m);
  // The older array is read only when the section gave no dependencies. When the section has some,
  // the older array is ignored and then removed from the document. It moves into the section only
  // if it actually produced entries.
  const bool deps_from_older_form = m.deps.empty();
  if (deps_from_older_form) {
    const cJSON* older = cJSON_GetObjectItem(doc.get(), "dependencies");
    if (cJSON_IsArray(older)) parse_older_dependencies(older, m.deps);
  }
  // Only an object counts as present; null or a missing key gives false, and manifest_to_json
  // writes false as null.
  m.has_brask = cJSON_IsObject(cJSON_GetObjectItem(doc.get(), "brask"));
  m.has_cmake = cJSON_IsObject(cJSON_GetObjectItem(doc.get(), "cmake"));
  // The conversions run after reading, so the record reflects the file as written while the
  // document keeps only the current form.
  convert_library_to_name(doc.get());
  convert_older_dependencies(doc.get(), deps_from_older_form && !m.deps.empty());
  m.document = std::move(doc);
  return 0;
}

void report_unparsed(const std::string& name, bool report) {
  if (report) report_errorf("JSON parse error in '%s'", name.c_str());
}

enum class manifest_search { loaded, broken, absent };

// The first of the files that is there. One that is there but does not load is the project's
// manifest all the same: the search ends with it, so that no other file stands in for it (and
// is later saved over it).
manifest_search load_first_present(std::initializer_list<const char*> files, felk_manifest_t& m) {
  // Presence is checked before loading. Example: a malformed felk.json gives broken, and pkg.json
  // is never tried. A missing felk.json fails to load (printing the loader's message) and the next
  // file is tried.
  for (const char* file : files) {
    const bool present = bk_is_regular_file(file);
    if (pkg_manifest_load(file, m) == 0) return manifest_search::loaded;
    if (present) return manifest_search::broken;
  }
  return manifest_search::absent;
}

}  // namespace

int pkg_manifest_parse(const std::string& text, const std::string& name, felk_manifest_t& m,
                       bool report) {
  // The record is emptied first, so a failed parse leaves it empty.
  m = felk_manifest_t{};
  json_ptr doc = json_parse_text(text, name);
  if (!doc) {
    report_unparsed(name, report);
    return -1;
  }
  return manifest_from_document(std::move(doc), name, m, report);
}

int pkg_manifest_load(const std::string& path, felk_manifest_t& m, bool report) {
  m = felk_manifest_t{};
  // A read failure of an existing file is reported as a parse error.
  if (!bk_is_regular_file(path)) {
    if (report) report_errorf("cannot load '%s'", path.c_str());
    return -1;
  }
  const auto text = json_read_file(path);
  if (!text) {
    report_unparsed(path, report);
    return -1;
  }
  return pkg_manifest_parse(*text, path, m, report);
}

namespace {

// Run from inside a project, says where its felk.json is.
void point_to_project_above() {
  // A manifest here leaves nothing to point to. The working directory must lie strictly below the
  // root, so running at the root itself prints nothing. One ".." is added per slash after the
  // root: root "/p" with here "/p/a/b" gives "../..".
  if (bk_exists("felk.json") || bk_exists("pkg.json")) return;
  std::string root;
  const std::optional<std::string> here = real_path(".");
  if (!here || felk_find_project_root(root) != 0 || !here->starts_with(root + "/")) return;
  std::string up;
  for (std::size_t at = root.size(); at < here->size(); ++at) {
    if ((*here)[at] == '/') up += up.empty() ? ".." : "/..";
  }
  if (up.empty()) return;
  report_errorf("the project's felk.json is in %s; run felk there", up.c_str());
}

}  // namespace

int pkg_manifest_load_project(felk_manifest_t& m, const char* missing, project_files files) {
  // Only or_library also tries the library's "lib.json".
  const manifest_search found = files == project_files::or_library
                                    ? load_first_present({"felk.json", "pkg.json", "lib.json"}, m)
                                    : load_first_present({"felk.json", "pkg.json"}, m);
  if (found == manifest_search::loaded) return 0;
  // A broken file returns -1 with only the loader's messages, and no hint about a project above.
  if (found == manifest_search::absent) {
    std::fputs(missing, stderr);
    point_to_project_above();
  }
  return -1;
}

const char* pkg_manifest_path() {
  // "pkg.json" is returned even when that file does not exist either.
  return bk_is_regular_file("felk.json") ? "felk.json" : "pkg.json";
}

// The member key is the dependency's name. A context read from an array is written back as its
// joined string.
static void add_dep_to_json(cJSON* object, const felk_dep_t& dep) {
  cJSON* value = cJSON_AddObjectToObject(object, dep.name.c_str());
  for_each_dep_text(
      dep, [&](const char* key, const auto& field) { json_add_text_if_set(value, key, field); });
  json_add_text_if_set(value, "context", dep.context);
}

namespace {

// An empty list writes no member.
void add_deps_object(cJSON* section, const char* key, const std::vector<felk_dep_t>& deps) {
  if (deps.empty()) return;
  cJSON* object = cJSON_AddObjectToObject(section, key);
  for (const auto& dep : deps) add_dep_to_json(object, dep);
}

void add_language_sections(cJSON* section, const felk_manifest_t& m) {
  // Each language object is written only when at least one of its two fields is set.
  if (!m.vhdl_standard.empty() || !m.vhdl_top_entity.empty()) {
    cJSON* vhdl = cJSON_AddObjectToObject(section, "vhdl");
    json_add_text_if_set(vhdl, "standard", m.vhdl_standard);
    json_add_text_if_set(vhdl, "top_entity", m.vhdl_top_entity);
  }
  if (!m.c_standard.empty() || !m.c_cross_compile.empty()) {
    cJSON* c = cJSON_AddObjectToObject(section, "c");
    json_add_text_if_set(c, "standard", m.c_standard);
    json_add_text_if_set(c, "cross_compile", m.c_cross_compile);
  }
}

void add_targets(cJSON* section, const std::vector<felk_target_t>& targets) {
  if (targets.empty()) return;
  cJSON* array = cJSON_AddArrayToObject(section, "targets");
  for (const auto& t : targets) {
    cJSON* item = cJSON_CreateObject();
    // The target's name is written even when empty; its path only when set.
    cJSON_AddStringToObject(item, "name", t.name.c_str());
    json_add_text_if_set(item, "path", t.path);
    cJSON_AddItemToArray(array, item);
  }
}

void add_endpoints(cJSON* section, const std::vector<felk_endpoint_t>& endpoints) {
  if (endpoints.empty()) return;
  cJSON* array = cJSON_AddArrayToObject(section, "endpoints");
  for (const auto& e : endpoints) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "name", e.name.c_str());
    for_each_endpoint_text(
        e, [&](const char* key, const auto& field) { json_add_text_if_set(item, key, field); });
    if (!e.deps.empty()) {
      cJSON* deps = cJSON_AddArrayToObject(item, "dependencies");
      for (const auto& d : e.deps) cJSON_AddItemToArray(deps, cJSON_CreateString(d.c_str()));
    }
    cJSON_AddItemToArray(array, item);
  }
}

// A build flow that is absent is written as JSON null, not left out.
void add_build_flow(cJSON* root, const char* key, bool present) {
  if (present) {
    cJSON_AddObjectToObject(root, key);
  } else {
    cJSON_AddNullToObject(root, key);
  }
}

// This is used only when no document is held. Members follow the same orders as kTopLevelOrder and
// kSectionOrder.
json_ptr manifest_to_json(const felk_manifest_t& m) {
  json_ptr root(cJSON_CreateObject());
  cJSON_AddStringToObject(root.get(), "name", m.name.c_str());
  json_add_text_if_set(root.get(), "version", m.version);
  json_add_text_if_set(root.get(), "description", m.description);
  json_add_text_if_set(root.get(), "authors", m.authors);
  json_add_text_if_set(root.get(), "license", m.license);
  cJSON* section = cJSON_AddObjectToObject(root.get(), "felk");
  json_add_text_if_set(section, "type", m.type);
  add_language_sections(section, m);
  add_deps_object(section, "dependencies", m.deps);
  add_deps_object(section, "dev_dependencies", m.dev_deps);
  add_targets(section, m.targets);
  add_endpoints(section, m.endpoints);
  add_build_flow(root.get(), "brask", m.has_brask);
  add_build_flow(root.get(), "cmake", m.has_cmake);
  return root;
}

template <typename List>
int find_by_name(const List& list, std::string_view name) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

template <typename List>
bool refuse_duplicate(const List& list, const char* name, const char* kind) {
  if (find_by_name(list, name) < 0) return false;
  report_errorf("%s '%s' already exists", kind, name);
  return true;
}

// Removes the entry from the record's list and from the document's list of that key.
template <typename List>
int remove_by_name(felk_manifest_t& m, List& list, const char* key, const char* name,
                   const char* kind) {
  // The record index is also used as the document index, which relies on both lists being in the
  // same order.
  int index = find_by_name(list, name);
  if (index < 0) {
    report_errorf("%s '%s' not found", kind, name);
    return -1;
  }
  list.erase(list.begin() + index);
  if (m.document) remove_section_entry(m.document.get(), key, index);
  return 0;
}

}  // namespace

int pkg_manifest_save(const std::string& path, const felk_manifest_t& m) {
  // A held document takes precedence over the fields, so edits made only to record fields outside
  // the edit functions are not saved.
  if (m.document) return felk_save_json(path, m.document.get());
  return felk_save_json(path, manifest_to_json(m).get());
}

int pkg_manifest_add_dep(felk_manifest_t& m, const char* name, const char* source,
                         const char* branch, const char* commit, const char* version) {
  // The document entry is appended at the end of the dependencies object and gets only the four
  // given members; target_dir and context are not written.
  if (refuse_duplicate(m.deps, name, "dependency")) return -1;
  felk_dep_t dep;
  dep.name = name;
  dep.source = source;
  dep.branch = branch;
  dep.commit = commit;
  dep.version = version;
  m.deps.push_back(std::move(dep));
  if (m.document) {
    cJSON* deps = section_list(m.document.get(), "dependencies", false);
    add_given(cJSON_AddObjectToObject(deps, name),
              {{"source", source}, {"branch", branch}, {"commit", commit}, {"version", version}});
  }
  return 0;
}

int pkg_manifest_remove_dep(felk_manifest_t& m, const char* name) {
  return remove_by_name(m, m.deps, "dependencies", name, "dependency");
}

// The loop does not stop at a match, so with duplicate names the last record entry is pinned. The
// document lookup, by contrast, is case-sensitive and finds the first entry. An entry in string
// form ("uart": "url") is left alone, and the result is still 0.
int pkg_manifest_set_dep_commit(felk_manifest_t& m, std::string_view name, const char* commit) {
  felk_dep_t* dep = nullptr;
  for (auto& d : m.deps) {
    if (d.name == name) dep = &d;
  }
  if (!dep) return -1;
  dep->commit = commit;
  cJSON* section = m.document ? json_get_object(m.document.get(), "felk") : nullptr;
  cJSON* deps = section ? cJSON_GetObjectItem(section, "dependencies") : nullptr;
  cJSON* entry = deps ? cJSON_GetObjectItemCaseSensitive(deps, dep->name.c_str()) : nullptr;
  if (!cJSON_IsObject(entry)) return 0;
  if (cJSON_GetObjectItem(entry, "commit")) {
    // Replacing keeps the "commit" member in its place; otherwise it is appended to the end of the
    // entry.
    cJSON_ReplaceItemInObject(entry, "commit", cJSON_CreateString(commit));
  } else {
    cJSON_AddStringToObject(entry, "commit", commit);
  }
  return 0;
}

int pkg_manifest_add_endpoint(felk_manifest_t& m, const char* name, const char* app_dir,
                              const char* sw_dir, const char* top, const char* target) {
  if (refuse_duplicate(m.endpoints, name, "endpoint")) return -1;
  felk_endpoint_t e;
  e.name = name;
  e.app_dir = app_dir;
  e.sw_dir = sw_dir;
  e.top = top;
  e.target = target;
  // The projection path comes from the name: "cam" gives "endpoints/cam/endpoint.json", and the
  // same path goes into both the record and the document.
  const std::string projection = "endpoints/" + std::string(name) + "/endpoint.json";
  e.projection = projection;
  m.endpoints.push_back(std::move(e));
  if (m.document) {
    cJSON_AddItemToArray(section_list(m.document.get(), "endpoints", true),
                         named_entry(name, {{"app_dir", app_dir},
                                            {"sw_dir", sw_dir},
                                            {"top", top},
                                            {"target", target},
                                            {"projection", projection.c_str()}}));
  }
  return 0;
}

int pkg_manifest_remove_endpoint(felk_manifest_t& m, const char* name) {
  return remove_by_name(m, m.endpoints, "endpoints", name, "endpoint");
}

int pkg_manifest_add_board(felk_manifest_t& m, const char* name, const char* path) {
  // The messages call these entries "board", while they are stored under "targets".
  if (refuse_duplicate(m.targets, name, "board")) return -1;
  felk_target_t t;
  t.name = name;
  t.path = path;
  m.targets.push_back(std::move(t));
  if (m.document) {
    cJSON_AddItemToArray(section_list(m.document.get(), "targets", true),
                         named_entry(name, {{"path", path}}));
  }
  return 0;
}

int pkg_manifest_remove_board(felk_manifest_t& m, const char* name) {
  return remove_by_name(m, m.targets, "targets", name, "board");
}

const felk_endpoint_t* pkg_manifest_find_endpoint(const felk_manifest_t& m, std::string_view name) {
  const int index = find_by_name(m.endpoints, name);
  // The pointer points into the vector, so an add that grows endpoints can move it.
  return index < 0 ? nullptr : &m.endpoints[index];
}

std::string pkg_manifest_dep_dir(const felk_dep_t& dep) {
  // Example: name "uart" with no target_dir gives "felk_deps/uart".
  return dep.target_dir.empty() ? "felk_deps/" + dep.name.str() : dep.target_dir.str();
}

std::vector<std::string> pkg_manifest_dep_names(const felk_manifest_t& m) {
  std::vector<std::string> names;
  for (const auto& dep : m.deps) names.push_back(dep.name.str());
  return names;
}
