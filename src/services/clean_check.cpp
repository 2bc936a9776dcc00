#include "clean_check.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "compat.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOidBytes = 20;
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kStatBytes = 40;  // ctime, mtime (seconds, nanoseconds), dev, ino, mode,
                                        // uid, gid, size: ten 32-bit numbers
constexpr std::uint32_t kModeRegular = 0100644, kModeExecutable = 0100755, kModeLink = 0120000;
constexpr std::uint16_t kAssumeValid = 0x8000, kExtended = 0x4000, kStageBits = 0x3000;

std::uint32_t be32(const std::string& data, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(data[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(data[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(data[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(data[at + 3])};
}

std::uint16_t be16(const std::string& data, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                    static_cast<unsigned char>(data[at + 1]));
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// What the index recorded of one tracked file.
struct index_entry {
  std::string path;
  std::uint32_t stat[10];
};

struct index_content {
  std::vector<index_entry> entries;
  std::string tree;  // the tree the whole index holds, when git recorded it as still valid
};

// Reads an index of version 2 or 3 of a repository with 20-byte object ids. False for anything
// else (other versions, a split or sparse index, unmerged or flagged entries).
bool read_index(const std::string& data, index_content& out) {
  if (data.size() < kHeaderBytes + kOidBytes || data.compare(0, 4, "DIRC") != 0) return false;
  const std::uint32_t version = be32(data, 4);
  if (version != 2 && version != 3) return false;
  const std::size_t end = data.size() - kOidBytes;
  std::size_t at = kHeaderBytes;
  for (std::uint32_t n = be32(data, 8); n > 0; --n) {
    if (at + kStatBytes + kOidBytes + 2 > end) return false;
    index_entry e;
    for (std::size_t i = 0; i < 10; ++i) e.stat[i] = be32(data, at + 4 * i);
    const std::uint16_t flags = be16(data, at + kStatBytes + kOidBytes);
    std::size_t name = at + kStatBytes + kOidBytes + 2;
    if (flags & (kAssumeValid | kStageBits)) return false;
    if (flags & kExtended) {
      if (version < 3 || name + 2 > end || be16(data, name) != 0) return false;
      name += 2;
    }
    const std::size_t nul = data.find('\0', name);
    if (nul == std::string::npos || nul >= end || nul == name) return false;
    e.path = data.substr(name, nul - name);
    // The entry is padded with one to eight NULs to a multiple of eight bytes.
    at += (nul - at + 8) & ~std::size_t{7};
    out.entries.push_back(std::move(e));
  }
  while (at + 8 <= end) {
    const std::string signature = data.substr(at, 4);
    const std::size_t size = be32(data, at + 4);
    if (size > end - at - 8) return false;
    // An extension whose name begins in lower case must be understood to read the index.
    if (signature[0] < 'A' || signature[0] > 'Z') return false;
    if (signature == "TREE") {
      const std::string_view tree(data.data() + at + 8, size);
      // The first record is the root: "" NUL count SP subtrees LF, then its id unless the
      // count is -1 (the tree no longer matches the index).
      const std::size_t lf = tree.find('\n');
      if (!tree.empty() && tree[0] == '\0' && lf != std::string_view::npos && tree[1] != '-' &&
          lf + 1 + kOidBytes <= tree.size()) {
        out.tree = hex(tree.substr(lf + 1, kOidBytes));
      }
    }
    at += 8 + size;
  }
  return at == end;
}

bool same_time(std::uint32_t sec, std::uint32_t nsec, const timespec& t) {
  return sec == static_cast<std::uint32_t>(t.tv_sec) &&
         nsec == static_cast<std::uint32_t>(t.tv_nsec);
}

// The file looks as the index recorded it, and was not written in the same instant as the
// index (git would look at such a file's content).
bool looks_as_recorded(const std::string& dir, const index_entry& e, const struct stat& index_st) {
  struct stat st;
  if (lstat((dir + "/" + e.path).c_str(), &st) != 0) return false;
  const std::uint32_t mode = e.stat[6];
  const bool type_matches =
      (mode == kModeLink && S_ISLNK(st.st_mode)) ||
      (mode == kModeRegular && S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR)) ||
      (mode == kModeExecutable && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
  if (!type_matches || !same_time(e.stat[0], e.stat[1], st.st_ctim) ||
      !same_time(e.stat[2], e.stat[3], st.st_mtim) ||
      e.stat[4] != static_cast<std::uint32_t>(st.st_dev) ||
      e.stat[5] != static_cast<std::uint32_t>(st.st_ino) || e.stat[7] != st.st_uid ||
      e.stat[8] != st.st_gid || e.stat[9] != static_cast<std::uint32_t>(st.st_size)) {
    return false;
  }
  const timespec& written = index_st.st_mtim;
  return e.stat[2] < static_cast<std::uint32_t>(written.tv_sec) ||
         (e.stat[2] == static_cast<std::uint32_t>(written.tv_sec) &&
          e.stat[3] < static_cast<std::uint32_t>(written.tv_nsec));
}

// Every file and link below the working copy (its own .git aside) is a tracked one; a nested
// repository proves nothing.
bool holds_only(const std::string& dir, const std::set<std::string>& tracked) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  std::size_t files = 0;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.filename() == ".git") {
      if (it.depth() != 0) return false;
      it.disable_recursion_pending();
      continue;
    }
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) continue;
    if (!tracked.count(path.lexically_relative(dir).string())) return false;
    ++files;
  }
  return !ec && files == tracked.size();
}

}  // namespace

std::map<std::string, std::string> trees_of_commits(const std::vector<std::string>& git_dirs,
                                                    const std::vector<std::string>& commits) {
  std::map<std::string, std::string> trees;
  std::string alternates, input;
  for (const std::string& dir : git_dirs) {
    // git splits the list at ":" and reads a leading '"' as quoting.
    if (dir.empty() || dir.front() != '/' || dir.find(':') != std::string::npos) continue;
    if (!alternates.empty()) alternates += ':';
    alternates += dir + "/objects";
  }
  for (const std::string& commit : commits) input += commit + "^{tree}\n";
  if (alternates.empty() || commits.empty()) return trees;
  std::string out, ignored;
  if (bk_run_child(
          {"env", "GIT_DIR=" + git_dirs.front(), "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + alternates,
           "git", "cat-file", "--batch-check=%(objectname) %(objecttype)"},
          {.input = &input, .out = &out, .err = &ignored}) != 0) {
    return trees;
  }
  const std::vector<std::string_view> lines = bk_split_nonempty(out, '\n');
  if (lines.size() != commits.size()) return trees;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() == 2 * kOidBytes + 5 && line.ends_with(" tree")) {
      trees[commits[i]] = std::string(line.substr(0, 2 * kOidBytes));
    }
  }
  return trees;
}

bool index_proves_clean(const std::string& dir, const std::string& tree) {
  const std::string index_path = dir + "/.git/index";
  struct stat index_st;
  std::string data, config;
  if (tree.empty() || lstat(index_path.c_str(), &index_st) != 0 || !S_ISREG(index_st.st_mode) ||
      !bk_read_file(index_path, data)) {
    return false;
  }
  // Another object format, a work tree elsewhere or a sparse checkout prove nothing here. (The
  // settings that make git compare less, such as core.trustctime, only make this check stricter
  // than git.)
  bk_read_file(dir + "/.git/config", config);
  for (char& c : config) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* setting : {"[extensions", "worktree", "sparse"}) {
    if (config.find(setting) != std::string::npos) return false;
  }
  index_content index;
  if (!read_index(data, index) || index.tree != tree) return false;
  std::set<std::string> tracked;
  for (const index_entry& e : index.entries) {
    if (!looks_as_recorded(dir, e, index_st)) return false;
    tracked.insert(e.path);
  }
  return holds_only(dir, tracked);
}
