/*
 * Reads and writes the project's lock file, a JSON object whose "dependencies" array holds one
 * entry per fetched package. Entries are kept in file order in items and found by name;
 * lock_update replaces an entry of the same name or appends a new one. lock_load treats an
 * unreadable or broken file as an empty lock, while lock_load_for_update fails on anything but a
 * missing file. Saving writes every entry, with optional fields only when set.
 */
#include "lock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compat.hpp"
#include "felk.hpp"
#include "json_helpers.hpp"

namespace {

felk_lock_entry_t entry_from_json(const cJSON* element) {
  felk_lock_entry_t e;
  // An array element that is not an object still yields an entry, with every field empty.
  if (!cJSON_IsObject(element)) return e;
  json_read_text(element, "name", e.name);
  json_read_text(element, "source", e.source);
  json_read_text(element, "version", e.version);
  json_read_text(element, "branch", e.branch);
  json_read_text(element, "commit", e.commit);
  json_read_text(element, "method", e.method);
  json_read_text(element, "integrity", e.integrity);
  json_read_text(element, "resolved", e.resolved);
  json_read_text(element, "tag", e.tag);
  json_read_text(element, "tree", e.tree);
  return e;
}

json_ptr entry_to_json(const felk_lock_entry_t& e) {
  json_ptr object(cJSON_CreateObject());
  // name is written even when empty; every other field appears only when set.
  cJSON_AddStringToObject(object.get(), "name", e.name.c_str());
  json_add_text_if_set(object.get(), "source", e.source);
  json_add_text_if_set(object.get(), "version", e.version);
  json_add_text_if_set(object.get(), "branch", e.branch);
  json_add_text_if_set(object.get(), "commit", e.commit);
  json_add_text_if_set(object.get(), "method", e.method);
  json_add_text_if_set(object.get(), "integrity", e.integrity);
  json_add_text_if_set(object.get(), "resolved", e.resolved);
  json_add_text_if_set(object.get(), "tag", e.tag);
  json_add_text_if_set(object.get(), "tree", e.tree);
  return object;
}

json_ptr lock_to_json(const felk_lock_t& lock) {
  json_ptr root(cJSON_CreateObject());
  cJSON* array = cJSON_AddArrayToObject(root.get(), "dependencies");
  for (const auto& e : lock.items) cJSON_AddItemToArray(array, entry_to_json(e).release());
  return root;
}

bool readable(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

void fill_from_json(const cJSON* root, felk_lock_t& lock) {
  const cJSON* deps = cJSON_GetObjectItem(root, "dependencies");
  if (!cJSON_IsArray(deps)) return;
  const cJSON* element = nullptr;
  // Elements are appended without checks, so duplicate names in the file stay as separate entries,
  // and lock_find returns the first.
  cJSON_ArrayForEach(element, deps) lock.items.push_back(entry_from_json(element));
}

}  // namespace

std::string felk_lock_entry_t::git_commit() const {
  // For a tarball the commit field holds the unpacked version, not a git commit. It is hidden
  // here, and unpacked_version returns it when resolved is empty.
  return method == "tarball" ? std::string() : commit.str();
}

std::string felk_lock_entry_t::unpacked_version() const {
  if (method != "tarball") return {};
  return resolved.empty() ? commit.str() : resolved.str();
}

void lock_init(felk_lock_t& lock) {
  lock.items.clear();
}

void felk_lock_free(felk_lock_t& lock) {
  // Swapping with an empty vector releases the storage, which clear alone would keep.
  std::vector<felk_lock_entry_t>().swap(lock.items);
}

int lock_parse(const std::string& text, const std::string& name, felk_lock_t& lock) {
  lock_init(lock);
  json_ptr root = json_parse_text(text, name);
  if (!root) return -1;
  fill_from_json(root.get(), lock);
  return 0;
}

int lock_load(const std::string& path, felk_lock_t& lock) {
  lock_init(lock);
  // No lock file is the usual state of a project never fetched: an empty lock, said quietly.
  if (!readable(path)) return 0;
  // A read or parse failure is not reported as an error. The lock stays empty, because lock_parse
  // clears it first, and 0 is still returned.
  if (const auto text = json_read_file(path)) lock_parse(*text, path, lock);
  return 0;
}

int lock_load_for_update(const std::string& path, felk_lock_t& lock) {
  lock_init(lock);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    // Only a missing file counts as an empty lock; any other open error, such as EACCES, stops the
    // update.
    if (errno == ENOENT) return 0;
    std::fprintf(stderr, "felk: cannot read lock file '%s': %s\n", path.c_str(),
                 std::strerror(errno));
    return -1;
  }
  std::fclose(f);
  // A path that opens but is not a regular file is refused before its text is read.
  if (!bk_is_regular_file(path)) {
    std::fprintf(stderr, "felk: cannot read lock file '%s': not a file\n", path.c_str());
    return -1;
  }
  const auto text = json_read_file(path);
  if (!text || lock_parse(*text, path, lock) != 0) {
    std::fprintf(stderr, "felk: lock file '%s' cannot be parsed; fix or remove it\n", path.c_str());
    return -1;
  }
  return 0;
}

int lock_save(const std::string& path, const felk_lock_t& lock) {
  json_ptr root = lock_to_json(lock);
  auto printed = json_print_file_text(root.get());
  if (!printed) return -1;
  // Written beside the old file and renamed over it: a lock file without write permission is
  // still replaced, and a failed write leaves the old one whole.
  if (felk_write_file_atomic(path, *printed) != 0) {
    std::fprintf(stderr, "felk: cannot write '%s' (errno=%d)\n", path.c_str(), errno);
    return -1;
  }
  return 0;
}

int lock_find(const felk_lock_t& lock, std::string_view name) {
  for (std::size_t i = 0; i < lock.items.size(); ++i) {
    if (lock.items[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int lock_update(felk_lock_t& lock, const char* name, const char* source, const char* branch,
                const char* version, const char* commit, const char* method,
                const char* integrity) {
  // Copied (and cut) before the list is touched, so texts living inside the lock itself may be
  // passed; an absent argument leaves its field empty.
  felk_lock_entry_t scratch;
  scratch.name = name;
  scratch.source = source;
  scratch.branch = branch;
  scratch.version = version;
  scratch.commit = commit;
  scratch.method = method;
  scratch.integrity = integrity;

  int index = lock_find(lock, scratch.name);
  if (index < 0) {
    // New entries go to the end, so items keep the order in which names were first recorded.
    lock.items.push_back(std::move(scratch));
  } else {
    // Replacing drops the old entry's resolved, tag and tree fields, which lock_update never sets.
    lock.items[static_cast<std::size_t>(index)] = std::move(scratch);
  }
  return 0;
}

int lock_update_dep(felk_lock_t& lock, const char* name, const char* source, const char* branch,
                    const char* version, const char* commit) {
  // method and integrity stay empty, so git_commit treats an entry written this way as a git entry
  // and returns its commit.
  return lock_update(lock, name, source, branch, version, commit, nullptr, nullptr);
}
