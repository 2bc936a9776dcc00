#include "git_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "cache_paths.hpp"
#include "compat.hpp"
#include "felk.hpp"
#include "git_ops.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

// An entry is a bare repository with felk's own bookkeeping beside git's files:
//   felk-source              the source URL, one line
//   felk-used                touched at each use: the last use
//   felk/commits/<commit>    "object <path below objects/>" and "shallow <commit>" lines: what a
//                            working copy of that commit needs; written last, so a commit counts
//                            as held only once everything it lists is in place; a submodule's
//                            record also has "ref <ref> <object>" and "symref <ref> <ref>" lines:
//                            the branches its own clone had, for its copies to have the same
//   felk/tags/<tag>          the commit a tag named when it was deposited
//   felk/default-branch      the server's default branch when it was last deposited
//   refs/felk/<commit>, refs/tags/<tag>, refs/heads/<branch>: git's view of the same, so that
//                            git tools see every object reachable
namespace {

constexpr std::size_t kReadablePartMax = 80;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool readable_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A tag or branch name that is safe as a path below refs/ and felk/: git's own rules for ref
// names, as far as they matter for files.
bool safe_ref_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.front() == '-') {
    return false;
  }
  if (name.ends_with(".lock") || name.find("//") != std::string_view::npos) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == ':' ||
        c == '?' || c == '*' || c == '[' || c == ' ' || c == '~' || c == '^') {
      return false;
    }
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.find("..") != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string source_url(const std::string& source) {
  return git_ops_fetch_url(source);
}

std::string entry_path(const std::string& source) {
  return felk_cache_git_dir() + "/" + git_cache_entry_name(source);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string read_trimmed(const std::string& path) {
  std::string text;
  if (!bk_read_file(path, text)) return {};
  return trimmed(std::move(text));
}

// Metadata is written whole or not at all; it needs no flush to disk, since a lost file only
// makes the cache forget something.
bool write_whole(const std::string& path, std::string_view data) {
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::size_t slash = path.rfind('/');
  if (fd < 0 && errno == ENOENT && slash != std::string::npos &&
      felk_mkdir_p(path.substr(0, slash)) == 0) {
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) return false;
  const bool written = felk_write_all(fd, data);
  if (close(fd) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

void mark_used(const std::string& entry) {
  write_whole(entry + "/felk-used", "");
}

// Hard-links the file, or copies it when the cache is on another file system. An object file
// already in place is the same object.
bool link_or_copy(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0 || errno == EEXIST) return true;
  // The directory is made only when missing: most objects go into one that exists.
  const std::string parent = to.substr(0, to.rfind('/'));
  if (errno == ENOENT && (mkdir(parent.c_str(), 0755) == 0 || felk_mkdir_p(parent) == 0) &&
      (link(from.c_str(), to.c_str()) == 0 || errno == EEXIST)) {
    return true;
  }
  std::string data;
  if (!bk_read_file(from, data)) return false;
  if (!write_whole(to, data)) return false;
  chmod(to.c_str(), 0444);
  return true;
}

// Holds an entry's lock for as long as it lives; `held` is false when the lock cannot be had
// (a cache that cannot be written is not used).
class entry_lock {
 public:
  explicit entry_lock(const std::string& entry) {
    held_ =
        felk_mkdir_p(felk_cache_git_dir()) == 0 && lock_.acquire(entry + ".lock", [](long) {}) == 0;
  }
  bool held() const { return held_; }

 private:
  bk_file_lock lock_;
  bool held_ = false;
};

bool create_entry(const std::string& source, const std::string& entry) {
  const std::string staging = entry + ".staging";
  bk_rmrf_if_exists(staging);
  bool made = true;
  for (const char* dir : {"/objects/pack", "/objects/info", "/refs/heads", "/refs/tags"}) {
    made = made && felk_mkdir_p(staging + dir) == 0;
  }
  made = made && write_whole(staging + "/HEAD", "ref: refs/heads/main\n") &&
         write_whole(staging + "/config",
                     "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n"
                     "\tbare = true\n[gc]\n\tauto = 0\n") &&
         write_whole(staging + "/felk-source", source + "\n") &&
         std::rename(staging.c_str(), entry.c_str()) == 0;
  if (!made) bk_rmrf_if_exists(staging);
  return made;
}

// The object files of a repository (packs and loose objects), as paths below objects/.
std::vector<std::string> object_files(const std::string& git_dir) {
  std::vector<std::string> files;
  const std::string objects = git_dir + "/objects";
  std::error_code ec;
  for (fs::directory_iterator dir(objects, ec), end; !ec && dir != end; dir.increment(ec)) {
    const std::string name = dir->path().filename().string();
    const bool loose = name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
                       std::isxdigit(static_cast<unsigned char>(name[1]));
    if (name != "pack" && !loose) continue;
    std::error_code inner;
    for (fs::directory_iterator f(dir->path(), inner); !inner && f != end; f.increment(inner)) {
      const std::string file = f->path().filename().string();
      if (!f->is_regular_file(inner) || file.starts_with("tmp_") || file.ends_with(".keep")) {
        continue;
      }
      files.push_back(name + "/" + file);
    }
  }
  // An index after its pack: a pack counts for git only once its index is there.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return std::make_pair(a.ends_with(".idx"), a) < std::make_pair(b.ends_with(".idx"), b);
  });
  return files;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view line : bk_split_nonempty(text, '\n'))
    lines.emplace_back(trimmed(std::string(line)));
  return lines;
}

// A branch or remote branch of a submodule's git dir: an object id, or "ref: <ref>" for one that
// names another.
struct named_ref {
  std::string name;
  std::string value;
  bool operator<(const named_ref& other) const { return name < other.name; }
};

// What a commit record lists.
struct commit_record {
  std::vector<std::string> objects;
  std::vector<std::string> shallow;
  std::vector<named_ref> refs;
};

constexpr std::string_view kSymref = "ref: ";

// A branch or remote branch with a name and value safe to write as they stand.
bool usable_ref(const named_ref& ref) {
  const bool branch = ref.name.starts_with("refs/heads/") || ref.name.starts_with("refs/remotes/");
  if (!branch || !safe_ref_name(ref.name)) return false;
  if (!ref.value.starts_with(kSymref)) return git_ops_is_object_id(ref.value);
  const std::string target = ref.value.substr(kSymref.size());
  return target.starts_with("refs/") && safe_ref_name(target);
}

// Parses a "ref <ref> <object>" or "symref <ref> <ref>" line of a record.
bool record_ref(const std::string& line, named_ref& ref) {
  const bool symref = line.starts_with("symref ");
  if (!symref && !line.starts_with("ref ")) return false;
  const std::string rest = line.substr(line.find(' ') + 1);
  const std::size_t space = rest.find(' ');
  if (space == std::string::npos) return false;
  ref = {rest.substr(0, space), (symref ? std::string(kSymref) : "") + rest.substr(space + 1)};
  return usable_ref(ref);
}

std::string record_line(const named_ref& ref) {
  if (ref.value.starts_with(kSymref)) {
    return "symref " + ref.name + " " + ref.value.substr(kSymref.size()) + "\n";
  }
  return "ref " + ref.name + " " + ref.value + "\n";
}

bool read_commit_record(const std::string& entry, const std::string& commit, commit_record& out) {
  std::string text;
  if (!git_ops_is_object_id(commit) || !bk_read_file(entry + "/felk/commits/" + commit, text))
    return false;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("object ")) {
      const std::string path = line.substr(7);
      if (path.find("..") != std::string::npos || path.starts_with("/")) return false;
      out.objects.push_back(path);
    } else if (line.starts_with("shallow ") && git_ops_is_object_id(line.substr(8))) {
      out.shallow.push_back(line.substr(8));
    } else if (named_ref ref; record_ref(line, ref)) {
      out.refs.push_back(ref);
    }
  }
  return !out.objects.empty();
}

// The whole id of a commit the entry holds, given whole or by a prefix of 7 or more.
std::string held_commit(const std::string& entry, const std::string& asked) {
  if (asked.size() < 7 || asked.size() > 64) return {};
  if (git_ops_is_object_id(asked))
    return bk_exists(entry + "/felk/commits/" + asked) ? asked : std::string();
  std::string found;
  std::error_code ec;
  for (fs::directory_iterator it(entry + "/felk/commits", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!git_ops_is_object_id(name) || !name.starts_with(asked)) continue;
    if (!found.empty()) return {};  // ambiguous: left to git
    found = name;
  }
  return found;
}

// The tag's own object id (an annotated tag's, or the commit) as the working copy has it.
std::string tag_object_in(const std::string& git_dir, const std::string& tag) {
  const std::string loose = read_trimmed(git_dir + "/refs/tags/" + tag);
  if (git_ops_is_object_id(loose)) return loose;
  std::string packed;
  bk_read_file(git_dir + "/packed-refs", packed);
  const std::string wanted = " refs/tags/" + tag;
  for (const std::string& line : lines_of(packed)) {
    if (line.ends_with(wanted) &&
        git_ops_is_object_id(line.substr(0, line.size() - wanted.size()))) {
      return line.substr(0, line.size() - wanted.size());
    }
  }
  return {};
}

void merge_shallow(const std::string& entry, const std::vector<std::string>& shallow) {
  if (shallow.empty()) return;
  std::string existing;
  bk_read_file(entry + "/shallow", existing);
  std::set<std::string> all(shallow.begin(), shallow.end());
  for (const std::string& line : lines_of(existing)) {
    if (git_ops_is_object_id(line)) all.insert(line);
  }
  std::string text;
  for (const std::string& line : all) text += line + "\n";
  write_whole(entry + "/shallow", text);
}

// git's config syntax for a value: quoted, with its backslashes and quotes escaped.
std::string config_value(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string working_copy_config(const std::string& source, const git_cache_revision& revision,
                                const std::string& branch) {
  std::string config =
      "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
      "\tlogallrefupdates = true\n[remote \"origin\"]\n\turl = " +
      config_value(git_ops_origin_for(source)) + "\n\tfetch = ";
  switch (revision.what) {
    case git_cache_revision::kind::commit:
      return config + "+refs/heads/*:refs/remotes/origin/*\n";
    case git_cache_revision::kind::tag:
      return config + "+refs/tags/" + revision.name + ":refs/tags/" + revision.name + "\n";
    case git_cache_revision::kind::branch:
    case git_cache_revision::kind::default_branch:
      break;
  }
  return config + "+refs/heads/" + branch + ":refs/remotes/origin/" + branch + "\n[branch " +
         config_value(branch) + "]\n\tremote = origin\n\tmerge = refs/heads/" + branch + "\n";
}

// HEAD and the refs a clone of the revision writes.
bool write_working_copy_refs(const std::string& entry, const std::string& git_dir,
                             const git_cache_revision& revision, const std::string& commit,
                             const std::string& branch) {
  const std::string header = "# pack-refs with: peeled fully-peeled sorted \n";
  switch (revision.what) {
    case git_cache_revision::kind::commit:
      return write_whole(git_dir + "/HEAD", commit + "\n");
    case git_cache_revision::kind::tag: {
      const std::string object = read_trimmed(entry + "/refs/tags/" + revision.name);
      if (!git_ops_is_object_id(object)) return false;
      std::string packed = header + object + " refs/tags/" + revision.name + "\n";
      if (object != commit) packed += "^" + commit + "\n";
      return write_whole(git_dir + "/packed-refs", packed) &&
             write_whole(git_dir + "/HEAD", commit + "\n");
    }
    case git_cache_revision::kind::branch:
    case git_cache_revision::kind::default_branch:
      break;
  }
  bool written = write_whole(git_dir + "/packed-refs",
                             header + commit + " refs/remotes/origin/" + branch + "\n") &&
                 write_whole(git_dir + "/refs/heads/" + branch, commit + "\n") &&
                 write_whole(git_dir + "/HEAD", "ref: refs/heads/" + branch + "\n");
  if (revision.what == git_cache_revision::kind::default_branch) {
    written = written && write_whole(git_dir + "/refs/remotes/origin/HEAD",
                                     "ref: refs/remotes/origin/" + branch + "\n");
  }
  return written;
}

// The branch a working copy of the revision gets; empty when the cache cannot tell.
std::string branch_of(const std::string& entry, const git_cache_revision& revision) {
  if (revision.what == git_cache_revision::kind::branch) return revision.name;
  if (revision.what != git_cache_revision::kind::default_branch) return {};
  const std::string name = read_trimmed(entry + "/felk/default-branch");
  return safe_ref_name(name) ? name : std::string();
}

// A new git dir's directories, the record's objects (linked) and its shallow boundary.
bool link_objects(const std::string& entry, const commit_record& record,
                  const std::string& git_dir) {
  for (const char* dir : {"/objects/pack", "/objects/info", "/refs/heads", "/refs/tags"}) {
    if (felk_mkdir_p(git_dir + dir) != 0) return false;
  }
  for (const std::string& object : record.objects) {
    if (!link_or_copy(entry + "/objects/" + object, git_dir + "/objects/" + object)) return false;
  }
  std::string shallow;
  for (const std::string& line : record.shallow) shallow += line + "\n";
  return shallow.empty() || write_whole(git_dir + "/shallow", shallow);
}

bool make_git_dir(const std::string& entry, const std::string& source,
                  const git_cache_revision& revision, const std::string& commit,
                  const std::string& dest) {
  commit_record record;
  if (!read_commit_record(entry, commit, record)) return false;
  const std::string branch = branch_of(entry, revision);
  const bool on_branch = revision.what == git_cache_revision::kind::branch ||
                         revision.what == git_cache_revision::kind::default_branch;
  if (on_branch && branch.empty()) return false;
  const std::string git_dir = dest + "/.git";
  return link_objects(entry, record, git_dir) &&
         write_whole(git_dir + "/config", working_copy_config(source, revision, branch)) &&
         write_working_copy_refs(entry, git_dir, revision, commit, branch);
}

bool keep_reachable(const std::string& entry, const std::string& object) {
  return write_whole(entry + "/refs/felk/" + object, object + "\n");
}

// Links the working copy's objects into the entry and records them for the commit, together with
// what an earlier deposit recorded for it (a tag's own object may come with a later clone).
bool deposit_objects(const std::string& git_dir, const std::string& entry,
                     const std::string& commit, const std::vector<named_ref>& refs = {}) {
  commit_record before;
  read_commit_record(entry, commit, before);
  std::set<std::string> objects(before.objects.begin(), before.objects.end());
  const std::size_t known = objects.size();
  for (const std::string& object : object_files(git_dir)) {
    if (objects.count(object)) continue;
    if (!link_or_copy(git_dir + "/objects/" + object, entry + "/objects/" + object)) return false;
    objects.insert(object);
  }
  if (objects.empty()) return false;
  if (objects.size() == known) return true;
  std::string shallow;
  bk_read_file(git_dir + "/shallow", shallow);
  std::set<std::string> boundary(before.shallow.begin(), before.shallow.end());
  for (const std::string& line : lines_of(shallow)) {
    if (!git_ops_is_object_id(line)) return false;
    boundary.insert(line);
  }
  merge_shallow(entry, {boundary.begin(), boundary.end()});
  std::string record;
  for (const std::string& object : objects) record += "object " + object + "\n";
  for (const std::string& line : boundary) record += "shallow " + line + "\n";
  // The branches a submodule's clone had: the newest deposit's, as they name its objects.
  for (const named_ref& ref : refs.empty() ? before.refs : refs) {
    record += record_line(ref);
    // git's view: what the branches name stays reachable in the entry
    if (!ref.value.starts_with(kSymref) && !keep_reachable(entry, ref.value)) return false;
  }
  return keep_reachable(entry, commit) && write_whole(entry + "/felk/commits/" + commit, record);
}

void deposit_names(const std::string& git_dir, const std::string& entry,
                   const git_cache_revision& revision, const std::string& commit) {
  if (revision.what == git_cache_revision::kind::tag) {
    const std::string object = tag_object_in(git_dir, revision.name);
    if (!object.empty() && write_whole(entry + "/refs/tags/" + revision.name, object + "\n")) {
      write_whole(entry + "/felk/tags/" + revision.name, commit + "\n");
    }
    return;
  }
  std::string branch = revision.name;
  if (revision.what == git_cache_revision::kind::default_branch) {
    const std::string head = read_trimmed(git_dir + "/HEAD");
    if (!head.starts_with("ref: refs/heads/")) return;
    branch = head.substr(16);
    if (!safe_ref_name(branch)) return;
    write_whole(entry + "/felk/default-branch", branch + "\n");
    write_whole(entry + "/HEAD", "ref: refs/heads/" + branch + "\n");
  }
  if (revision.what != git_cache_revision::kind::commit) {
    write_whole(entry + "/refs/heads/" + branch, commit + "\n");
  }
}

// The branches and remote branches of a git dir, loose ones over packed ones; refs whose names or
// values are unusual are left out.
std::vector<named_ref> branches_of(const std::string& git_dir) {
  std::map<std::string, std::string> found;
  std::string packed;
  bk_read_file(git_dir + "/packed-refs", packed);
  for (const std::string& line : lines_of(packed)) {
    const std::size_t space = line.find(' ');
    if (line.starts_with("#") || line.starts_with("^") || space == std::string::npos) continue;
    found[line.substr(space + 1)] = line.substr(0, space);
  }
  for (const char* kind : {"refs/heads", "refs/remotes"}) {
    const fs::path root = git_dir + "/" + kind;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
      std::string name = kind;
      name += '/';
      name += it->path().lexically_relative(root).string();
      found[name] = read_trimmed(it->path().string());
    }
  }
  std::vector<named_ref> refs;
  for (auto& [name, value] : found) {
    if (usable_ref({name, value})) refs.push_back({name, value});
  }
  return refs;
}

// The one local branch of the refs (a clone's --single-branch); empty when there is not exactly
// one.
std::string single_branch(const std::vector<named_ref>& refs) {
  std::string branch;
  for (const named_ref& ref : refs) {
    if (!ref.name.starts_with("refs/heads/")) continue;
    if (!branch.empty()) return {};
    branch = ref.name.substr(11);
  }
  return branch;
}

// The configuration git's own submodule clone writes: its origin and branch, and the place of its
// working tree, relative to the git dir.
std::string submodule_config(const std::string& source, const std::vector<named_ref>& refs,
                             const std::string& worktree_from_git_dir) {
  const std::string branch = single_branch(refs);
  std::string config =
      "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
      "\tlogallrefupdates = true\n\tworktree = " +
      config_value(worktree_from_git_dir) +
      "\n[remote \"origin\"]\n\turl = " + config_value(git_ops_origin_for(source)) + "\n\tfetch = ";
  if (branch.empty()) return config + "+refs/heads/*:refs/remotes/origin/*\n";
  return config + "+refs/heads/" + branch + ":refs/remotes/origin/" + branch + "\n[branch " +
         config_value(branch) + "]\n\tremote = origin\n\tmerge = refs/heads/" + branch + "\n";
}

// A submodule's refs as its clone wrote them (remote branches packed, the rest loose) and HEAD
// detached at the commit its superproject records.
bool write_submodule_refs(const std::string& git_dir, const std::vector<named_ref>& refs,
                          const std::string& commit) {
  std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  for (const named_ref& ref : refs) {
    const bool loose = ref.value.starts_with(kSymref) || !ref.name.starts_with("refs/remotes/");
    if (!loose) {
      packed += ref.value + " " + ref.name + "\n";
    } else if (!write_whole(git_dir + "/" + ref.name, ref.value + "\n")) {
      return false;
    }
  }
  return write_whole(git_dir + "/packed-refs", packed) &&
         write_whole(git_dir + "/HEAD", commit + "\n");
}

// Undoes a submodule copy that did not come about: its git dir goes, and its working tree is the
// empty directory its superproject's checkout left.
void remove_submodule_copy(const std::string& git_dir, const std::string& worktree) {
  bk_rmrf_if_exists(git_dir);
  bk_rmrf_if_exists(worktree);
  felk_mkdir_p(worktree);
}

bool names_are_safe(const git_cache_revision& revision) {
  return revision.what == git_cache_revision::kind::default_branch ||
         revision.what == git_cache_revision::kind::commit || safe_ref_name(revision.name);
}

}  // namespace

std::string git_cache_entry_name(const std::string& source) {
  const std::string url = source_url(source);
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  if (const auto at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) {
    rest.remove_prefix(at + 1);  // no user name or password in a file name
  }
  std::string readable;
  for (const char c : rest) {
    if (readable.size() >= kReadablePartMax) break;
    const char kept = readable_char(c) ? c : '_';
    if (kept == '_' && !readable.empty() && readable.back() == '_') continue;
    readable.push_back(kept);
  }
  while (!readable.empty() && (readable.front() == '_' || readable.front() == '.')) {
    readable.erase(readable.begin());
  }
  if (readable.ends_with(".git")) readable.resize(readable.size() - 4);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(url)));
  return readable + "-" + std::string(hash, 12) + ".git";
}

std::vector<git_cache_entry> git_cache_entries() {
  std::vector<git_cache_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(felk_cache_git_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".git") || !bk_is_real_dir(path)) continue;
    struct stat used;
    const std::time_t last_use =
        stat((path + "/felk-used").c_str(), &used) == 0 ? used.st_mtime : 0;
    entries.push_back({name, path, read_trimmed(path + "/felk-source"), last_use});
  }
  std::sort(entries.begin(), entries.end(),
            [](const git_cache_entry& a, const git_cache_entry& b) { return a.name < b.name; });
  return entries;
}

int git_cache_remove(const std::string& name) {
  const std::string entry = felk_cache_git_dir() + "/" + name;
  if (!name.ends_with(".git") || name == ".git" || name.find('/') != std::string::npos ||
      !bk_is_real_dir(entry)) {
    return -1;
  }
  // The lock file stays: a run waiting on it must not share the entry with one that makes it
  // anew under a new lock file.
  entry_lock lock(entry);
  if (!lock.held() || bk_rmrf(entry) != 0) return -2;
  bk_rmrf_if_exists(entry + ".staging");
  return 0;
}

bool git_cache_knows(const std::string& source) {
  return bk_is_real_dir(entry_path(source));
}

std::string git_cache_commit_of(const std::string& source, const git_cache_revision& revision) {
  const std::string entry = entry_path(source);
  if (!names_are_safe(revision)) return {};
  std::string commit;
  switch (revision.what) {
    case git_cache_revision::kind::commit:
      return held_commit(entry, revision.name);
    case git_cache_revision::kind::tag:
      commit = read_trimmed(entry + "/felk/tags/" + revision.name);
      break;
    case git_cache_revision::kind::branch:
    case git_cache_revision::kind::default_branch: {
      const std::string branch = branch_of(entry, revision);
      if (branch.empty()) return {};
      commit = read_trimmed(entry + "/refs/heads/" + branch);
      break;
    }
  }
  return git_ops_is_object_id(commit) && bk_exists(entry + "/felk/commits/" + commit)
             ? commit
             : std::string();
}

std::vector<git_cache_tag> git_cache_tags(const std::string& source) {
  std::vector<git_cache_tag> tags;
  const std::string root = entry_path(source) + "/felk/tags";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    const std::string tag = it->path().lexically_relative(root).string();
    const std::string commit = git_cache_commit_of(source, {git_cache_revision::kind::tag, tag});
    if (!commit.empty()) tags.push_back({tag, commit});
  }
  std::sort(tags.begin(), tags.end(),
            [](const git_cache_tag& a, const git_cache_tag& b) { return a.tag < b.tag; });
  return tags;
}

std::string git_cache_default_branch(const std::string& source) {
  return branch_of(entry_path(source), {git_cache_revision::kind::default_branch, {}});
}

int git_cache_make_working_copy(const std::string& source, const git_cache_revision& revision,
                                const std::string& commit, const std::string& dest) {
  const std::string entry = entry_path(source);
  if (!names_are_safe(revision) || !bk_is_real_dir(entry) || bk_exists(dest)) return -1;
  {
    entry_lock lock(entry);
    if (!lock.held() || !make_git_dir(entry, source, revision, commit, dest)) {
      bk_rmrf_if_exists(dest);
      return -1;
    }
    mark_used(entry);
  }
  std::string ignored;
  if (bk_run_child({"git", "-C", dest, "read-tree", "-u", "--reset", "HEAD"},
                   {.out = &ignored, .err = &ignored}) != 0) {
    bk_rmrf_if_exists(dest);
    return -1;
  }
  return 0;
}

void git_cache_deposit(const std::string& source, const git_cache_revision& asked,
                       const std::string& commit, const std::string& dir) {
  const std::string git_dir = dir + "/.git";
  // git takes a tag where a branch is asked for: the clone's HEAD is then detached.
  git_cache_revision revision = asked;
  if (revision.what == git_cache_revision::kind::branch &&
      !read_trimmed(git_dir + "/HEAD").starts_with("ref: ")) {
    revision.what = git_cache_revision::kind::tag;
  }
  if (!git_ops_is_object_id(commit) || !names_are_safe(revision)) return;
  if (!bk_is_real_dir(git_dir) || bk_exists(git_dir + "/objects/info/alternates")) return;
  const std::string entry = entry_path(source);
  entry_lock lock(entry);
  if (!lock.held()) return;
  if (!bk_is_real_dir(entry) && !create_entry(source, entry)) return;
  if (!deposit_objects(git_dir, entry, commit)) return;
  deposit_names(git_dir, entry, revision, commit);
  mark_used(entry);
}

int git_cache_make_submodule(const std::string& source, const std::string& commit,
                             const std::string& git_dir, const std::string& worktree) {
  const std::string entry = entry_path(source);
  const std::string held = git_cache_commit_of(source, {git_cache_revision::kind::commit, commit});
  if (held.empty() || bk_exists(git_dir) || !bk_is_real_dir(worktree) ||
      bk_exists(worktree + "/.git")) {
    return -1;
  }
  const fs::path git_path = fs::absolute(git_dir).lexically_normal();
  const fs::path tree_path = fs::absolute(worktree).lexically_normal();
  {
    entry_lock lock(entry);
    commit_record record;
    const bool made =
        lock.held() && read_commit_record(entry, held, record) &&
        link_objects(entry, record, git_dir) &&
        write_whole(git_dir + "/config",
                    submodule_config(source, record.refs,
                                     tree_path.lexically_relative(git_path).string())) &&
        write_submodule_refs(git_dir, record.refs, held) &&
        write_whole(worktree + "/.git",
                    "gitdir: " + git_path.lexically_relative(tree_path).string() + "\n");
    if (!made) {
      remove_submodule_copy(git_dir, worktree);
      return -1;
    }
    mark_used(entry);
  }
  std::string ignored;
  if (bk_run_child({"git", "-C", worktree, "read-tree", "-u", "--reset", "HEAD"},
                   {.out = &ignored, .err = &ignored}) != 0) {
    remove_submodule_copy(git_dir, worktree);
    return -1;
  }
  return 0;
}

void git_cache_deposit_submodule(const std::string& source, const std::string& git_dir) {
  const std::string commit = read_trimmed(git_dir + "/HEAD");
  if (!git_ops_is_object_id(commit) || !bk_is_real_dir(git_dir) ||
      bk_exists(git_dir + "/objects/info/alternates")) {
    return;
  }
  const std::string entry = entry_path(source);
  entry_lock lock(entry);
  if (!lock.held()) return;
  if (!bk_is_real_dir(entry) && !create_entry(source, entry)) return;
  if (deposit_objects(git_dir, entry, commit, branches_of(git_dir))) mark_used(entry);
}
