#include "git_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "compat.hpp"
#include "text.hpp"
#include "transfer_limits.hpp"

void git_disable_prompt() {
  // putenv keeps this very storage in the environment, so it must live for the whole run.
  static char setting[] = "GIT_TERMINAL_PROMPT=0";
  putenv(setting);
}

namespace {

// URLs, branches, revisions and directories come from manifests, fetched ones included: every
// message shows them through escape_controls.

// git reads a leading "-" as an option even where it expects a URL, a path or a revision,
// and some of its options run programs; such a value is refused before git sees it.
bool refuse_option_like(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty() && v.front() == '-') {
      std::fprintf(stderr, "felk: refusing git argument '%s': it begins with '-'\n",
                   escape_controls(v).c_str());
      return true;
    }
  }
  return false;
}

// What every clone does first; false when git is missing, and then nothing is touched.
bool prepare_clone(const std::string& dest) {
  if (!bk_cmd_available("git")) {
    std::fprintf(stderr, "felk: git is not installed or not in PATH\n");
    return false;
  }
  git_disable_prompt();
  if (bk_exists(dest)) bk_rmrf(dest);
  return true;
}

void remove_leftovers(const std::string& dest) {
  if (bk_exists(dest)) bk_rmrf(dest);
}

// git's words (libcurl's, which git passes on) when a transfer was given up on by the
// low-speed limits or a connect timeout.
bool reports_stall(std::string_view said) {
  return said.find("Operation too slow") != std::string_view::npos ||
         said.find("timed out after") != std::string_view::npos;
}

// A source that names a directory on this machine rather than a URL.
bool is_local_path(const std::string& source) {
  return source.find("://") == std::string::npos && bk_is_dir(source);
}

// The absolute path git itself records as the origin of a clone of a local path: the working
// directory as the shell names it ($PWD, when that is the same directory), then the path as
// given, not normalised.
std::string absolute_as_git_makes_it(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd;
  char buf[4096];
  if (getcwd(buf, sizeof buf)) cwd = buf;
  const char* pwd = std::getenv("PWD");
  struct stat a, b;
  if (pwd && cwd != pwd && stat(cwd.c_str(), &a) == 0 && stat(pwd, &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    cwd = pwd;
  }
  if (!cwd.empty() && cwd.back() != '/') cwd.push_back('/');
  return cwd + path;
}

// A local path as a file:// URL, which git clones as it clones from a server (one commit deep,
// as asked) instead of copying the whole repository. git decodes "%" escapes in such a URL.
std::string file_url(const std::string& absolute) {
  std::string url = "file://";
  for (const char c : absolute) {
    if (c == '%') {
      url += "%25";
    } else {
      url.push_back(c);
    }
  }
  return url;
}

// Clones `source` with the clone arguments `clone` (from "clone" on, without the URL and the
// destination). A local path is cloned through its file:// URL and then gets the origin git
// would have recorded for the path itself, so everything that reads the origin sees what it saw.
int clone_source(bk_argv clone, const std::string& source, const std::string& dest) {
  const bool local = is_local_path(source);
  const std::string origin = local ? absolute_as_git_makes_it(source) : source;
  clone.push_back(local ? file_url(origin) : source);
  clone.push_back(dest);
  if (git_ops_run_remote(clone, source) != 0) return -1;
  if (!local) return 0;
  return bk_run_argv({"git", "-C", dest, "remote", "set-url", "origin", origin});
}

}  // namespace

int git_ops_run_remote(const bk_argv& args, const std::string& url, std::string* out) {
  const std::string stall = std::to_string(transfer_stall_seconds());
  bk_argv full = {"git",
                  "-c",
                  "advice.detachedHead=false",
                  "-c",
                  "http.lowSpeedLimit=1",
                  "-c",
                  "http.lowSpeedTime=" + stall};
  full.insert(full.end(), args.begin(), args.end());
  std::string said;
  const int status = bk_run_child(full, {.out = out, .err = &said, .err_shown = true});
  if (status != 0 && reports_stall(said)) transfer_report_stall(url);
  return status;
}

int git_ops_clone(const std::string& url, const std::string& dest) {
  if (refuse_option_like({url, dest})) return -1;
  if (!prepare_clone(dest)) return -1;
  if (clone_source({"clone", "--quiet", "--depth", "1"}, url, dest) == 0) return 0;
  std::fprintf(stderr, "felk: failed to clone '%s'\n", escape_controls(url).c_str());
  remove_leftovers(dest);
  return -1;
}

int git_ops_clone_branch(const std::string& url, const std::string& branch,
                         const std::string& dest) {
  if (refuse_option_like({url, branch, dest})) return -1;
  if (!prepare_clone(dest)) return -1;
  if (clone_source({"clone", "--quiet", "--branch", branch, "--depth", "1"}, url, dest) == 0) {
    return 0;
  }
  std::fprintf(stderr, "felk: failed to clone branch '%s' from '%s'\n",
               escape_controls(branch).c_str(), escape_controls(url).c_str());
  remove_leftovers(dest);
  return -1;
}

int git_ops_clone_commit(const std::string& url, const std::string& dest,
                         const std::string& revision, const std::string& shown_as) {
  if (refuse_option_like({url, dest, revision})) return -1;
  if (!prepare_clone(dest)) return -1;
  const std::string shown_text = escape_controls(shown_as.empty() ? dest : shown_as);
  const char* shown = shown_text.c_str();
  if (bk_run_argv({"git", "init", "--quiet", dest}) != 0) {
    std::fprintf(stderr, "felk: failed to init repo in '%s'\n", shown);
    return -1;
  }
  // git reads a relative path of a remote from the repository's own directory, not from ours.
  const std::string origin = is_local_path(url) ? absolute_as_git_makes_it(url) : url;
  if (bk_run_argv({"git", "-C", dest, "remote", "add", "origin", origin}) != 0) {
    std::fprintf(stderr, "felk: failed to add remote for '%s'\n", shown);
    remove_leftovers(dest);
    return -1;
  }

  if (git_ops_run_remote({"-C", dest, "fetch", "--depth", "1", "origin", revision}, url) == 0) {
    if (bk_run_argv({"git", "-C", dest, "checkout", "--quiet", revision}) == 0) return 0;
    std::fprintf(stderr, "felk: failed to checkout commit %s\n", escape_controls(revision).c_str());
    bk_rmrf_if_exists(dest);
    return -1;
  }

  // Many servers hand out only what a branch or tag points at; the wanted revision may still
  // be the tip of the default branch.
  std::fprintf(stderr, "felk:   commit not directly fetchable, trying branch...\n");
  if (git_ops_run_remote({"-C", dest, "fetch", "--depth", "1", "origin", "HEAD"}, url) != 0) {
    std::fprintf(stderr, "felk: failed to fetch for '%s'\n", shown);
    remove_leftovers(dest);
    return -1;
  }
  if (bk_run_argv({"git", "-C", dest, "checkout", "--quiet", revision}) == 0) return 0;
  std::fprintf(stderr, "felk: commit %s not in shallow clone\n", escape_controls(revision).c_str());
  bk_rmrf_if_exists(dest);
  return -1;
}

int git_ops_checkout(const std::string& dir, const std::string& revision) {
  if (refuse_option_like({revision})) return -1;
  if (bk_run_argv({"git", "-C", dir, "checkout", "--quiet", revision}) == 0) return 0;
  std::fprintf(stderr, "felk: failed to checkout commit '%s' in '%s'\n",
               escape_controls(revision).c_str(), escape_controls(dir).c_str());
  return -1;
}

bool git_ops_has_commit(const std::string& dir) {
  std::string ignored;
  return bk_run_child({"git", "--git-dir=" + dir + "/.git", "rev-parse", "--verify", "--quiet",
                       "HEAD^{commit}"},
                      {.out = &ignored, .err = &ignored}) == 0;
}

namespace {

bool is_object_id(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string_view first_line(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

// The commit a ref names, from its loose file or from packed-refs; empty when neither has it.
std::string read_ref(const std::string& git_dir, std::string_view ref) {
  std::string loose;
  if (bk_read_file(git_dir + "/" + std::string(ref), loose)) {
    const std::string_view id = first_line(loose);
    return is_object_id(id) ? std::string(id) : std::string();
  }
  std::string packed;
  if (!bk_read_file(git_dir + "/packed-refs", packed)) return {};
  for (std::string_view rest = packed; !rest.empty();) {
    const std::string_view line = first_line(rest);
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == ref &&
        is_object_id(line.substr(0, space))) {
      return std::string(line.substr(0, space));
    }
  }
  return {};
}

// HEAD of a plain working copy (".git" a directory) read from its files, which costs no child
// for every package already in place; empty when anything is unusual and git has to answer.
std::string read_head_directly(const std::string& dir) {
  const std::string git_dir = dir + "/.git";
  if (!bk_is_dir(git_dir)) return {};
  std::string head;
  if (!bk_read_file(git_dir + "/HEAD", head)) return {};
  const std::string_view line = first_line(head);
  if (is_object_id(line)) return std::string(line);
  constexpr std::string_view kSymbolic = "ref: ";
  if (!line.starts_with(kSymbolic)) return {};
  const std::string_view ref = line.substr(kSymbolic.size());
  if (!ref.starts_with("refs/") || ref.find("..") != std::string_view::npos) return {};
  return read_ref(git_dir, ref);
}

std::string trim(std::string_view s) {
  const std::size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(start, end - start + 1));
}

// The "url" of [remote "origin"] as the repository's own config file holds it, when it is
// written plainly (no quotes, escapes or continuation); empty otherwise, and git answers.
std::string read_origin_url_directly(const std::string& dir) {
  const std::string git_dir = dir + "/.git";
  std::string config;
  if (!bk_is_dir(git_dir) || !bk_read_file(git_dir + "/config", config)) return {};
  bool in_origin = false;
  for (std::string_view rest = config; !rest.empty();) {
    const std::string_view raw = first_line(rest);
    rest.remove_prefix(std::min(rest.size(), raw.size() + 1));
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      in_origin = line == "[remote \"origin\"]";
      continue;
    }
    if (!in_origin) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || trim(std::string_view(line).substr(0, eq)) != "url") continue;
    const std::string value = trim(std::string_view(line).substr(eq + 1));
    if (value.find_first_of("\"\\;#") != std::string::npos) return {};
    return value;
  }
  return {};
}

}  // namespace

int git_ops_rev_parse(const std::string& dir, std::string& out) {
  if (std::string head = read_head_directly(dir); !head.empty()) {
    out = std::move(head);
    return 0;
  }
  std::string printed;
  const int status = bk_run_child({"git", "-C", dir, "rev-parse", "HEAD"}, {.out = &printed});
  if (status == -1) {
    std::fprintf(stderr, "felk: failed to get commit hash for '%s'\n",
                 escape_controls(dir).c_str());
    return -1;
  }
  // In a repository without any commit, git echoes "HEAD" and fails: that is no commit id.
  const std::size_t end = printed.find('\n');
  if (status != 0 || end == 0 || printed.empty()) return -1;
  out = printed.substr(0, end);
  return 0;
}

int git_ops_origin_url(const std::string& dir, std::string& out) {
  if (std::string url = read_origin_url_directly(dir); !url.empty()) {
    out = std::move(url);
    return 0;
  }
  std::string printed, ignored;
  if (bk_run_child({"git", "-C", dir, "config", "--get", "remote.origin.url"},
                   {.out = &printed, .err = &ignored}) != 0) {
    return -1;
  }
  const std::size_t end = printed.find('\n');
  if (end == 0 || printed.empty()) return -1;
  out = printed.substr(0, end);
  return 0;
}

namespace {

// The remote's tag refs as `git ls-remote --tags` lists them; `refs_only` leaves out the peeled
// lines of annotated tags. Returns 0, or -1 after a message.
int list_remote_tags(const std::string& url, bool refs_only, std::string& listing) {
  if (refuse_option_like({url})) return -1;
  if (!bk_cmd_available("git")) {
    std::fprintf(stderr, "felk: git is not installed or not in PATH\n");
    return -1;
  }
  git_disable_prompt();
  bk_argv args = {"ls-remote", "--tags"};
  if (refs_only) args.emplace_back("--refs");
  args.insert(args.end(), {"--", url});
  if (git_ops_run_remote(args, url, &listing) != 0) {
    std::fprintf(stderr, "felk: failed to list the tags of '%s'\n", escape_controls(url).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int git_ops_list_tags(const std::string& url, std::vector<std::string>& tags) {
  tags.clear();
  std::string listing;
  if (list_remote_tags(url, true, listing) != 0) return -1;
  constexpr std::string_view kPrefix = "refs/tags/";
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    const std::string_view line(listing.data() + pos, end - pos);
    const std::size_t ref = line.find('\t');
    if (ref != std::string_view::npos && line.substr(ref + 1).starts_with(kPrefix)) {
      tags.emplace_back(line.substr(ref + 1 + kPrefix.size()));
    }
    pos = end + 1;
  }
  return 0;
}

int git_ops_update_submodules(const std::string& dir, const std::string& shown_as) {
  if (!bk_exists(dir + "/.gitmodules")) return 0;
  git_disable_prompt();
  // git reports each submodule it checks out on standard output, which holds felk's own
  // progress lines; its errors still reach the user.
  std::string progress;
  if (git_ops_run_remote(
          {"-C", dir, "submodule", "update", "--init", "--recursive", "--depth", "1"}, shown_as,
          &progress) == 0) {
    return 0;
  }
  std::fprintf(stderr, "felk: failed to fetch the submodules of '%s'\n",
               escape_controls(shown_as).c_str());
  return -1;
}

namespace {

// The "submodule.<name>.<key>" entries of a configuration as git lists them with -z, by name.
std::vector<std::pair<std::string, std::string>> submodule_entries(std::string_view listing,
                                                                   std::string_view key) {
  constexpr std::string_view kPrefix = "submodule.";
  const std::string suffix = "." + std::string(key);
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::string_view entry : bk_split_nonempty(listing, '\0')) {
    const std::size_t newline = entry.find('\n');
    if (newline == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, newline);
    if (!name.starts_with(kPrefix) || !name.ends_with(suffix) ||
        name.size() <= kPrefix.size() + suffix.size()) {
      continue;
    }
    entries.emplace_back(name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size()),
                         entry.substr(newline + 1));
  }
  return entries;
}

// Lists the "submodule.<name>.<key>" entries of a configuration: with `file`, that file; else the
// own configuration of the repository at `dir` (never the user's).
int list_submodule_config(const std::string& dir, const std::string& file, std::string_view key,
                          std::vector<std::pair<std::string, std::string>>& entries) {
  bk_argv args = {"git"};
  if (file.empty()) {
    args.insert(args.end(), {"-C", dir, "config", "--local"});
  } else {
    args.insert(args.end(), {"config", "-f", file});
  }
  args.insert(args.end(), {"-z", "--get-regexp", "^submodule\\..*\\." + std::string(key) + "$"});
  std::string listing, ignored;
  // 1: no such entry at all.
  const int status = bk_run_child(args, {.out = &listing, .err = &ignored});
  if (status != 0 && status != 1) return -1;
  entries = submodule_entries(listing, key);
  return 0;
}

// The gitlinks of the working tree's index: path and commit each.
int list_gitlinks(const std::string& worktree,
                  std::vector<std::pair<std::string, std::string>>& links) {
  std::string listing, ignored;
  if (bk_run_child({"git", "-C", worktree, "ls-files", "--stage", "-z"},
                   {.out = &listing, .err = &ignored}) != 0) {
    return -1;
  }
  // "<mode> <object> <stage>\t<path>"
  constexpr std::string_view kGitlink = "160000 ";
  for (std::string_view entry : bk_split_nonempty(listing, '\0')) {
    const std::size_t tab = entry.find('\t');
    if (!entry.starts_with(kGitlink) || tab == std::string_view::npos) continue;
    const std::string_view object = entry.substr(kGitlink.size(), tab - kGitlink.size());
    const std::string_view id = object.substr(0, object.find(' '));
    if (is_object_id(id)) links.emplace_back(entry.substr(tab + 1), id);
  }
  return 0;
}

}  // namespace

int git_ops_init_submodules(const std::string& worktree, std::vector<git_submodule>& out) {
  out.clear();
  std::string ignored;
  if (bk_run_child({"git", "-C", worktree, "submodule", "--quiet", "init"},
                   {.out = &ignored, .err = &ignored}) != 0) {
    return -1;
  }
  std::vector<std::pair<std::string, std::string>> links, paths, urls;
  if (list_gitlinks(worktree, links) != 0 ||
      list_submodule_config({}, worktree + "/.gitmodules", "path", paths) != 0 ||
      list_submodule_config(worktree, {}, "url", urls) != 0) {
    return -1;
  }
  // Every gitlink is listed; one that git did not register (no usable name or URL) has them
  // empty.
  const auto value_of = [](const auto& entries, const std::string& key, bool by_value) {
    for (const auto& [name, value] : entries) {
      if ((by_value ? value : name) == key) return by_value ? name : value;
    }
    return std::string();
  };
  for (auto& [path, commit] : links) {
    const std::string name = value_of(paths, path, true);
    const std::string url = name.empty() ? std::string() : value_of(urls, name, false);
    out.push_back({url.empty() ? std::string() : name, path, commit, url});
  }
  return 0;
}

int git_ops_registered_submodules(const std::string& git_dir, std::vector<git_submodule>& out) {
  out.clear();
  std::vector<std::pair<std::string, std::string>> urls;
  if (list_submodule_config({}, git_dir + "/config", "url", urls) != 0) return -1;
  for (auto& [name, url] : urls) out.push_back({name, {}, {}, url});
  return 0;
}

int git_ops_list_tag_commits(const std::string& url, std::vector<git_tag_commit>& tags) {
  tags.clear();
  std::string listing;
  if (list_remote_tags(url, false, listing) != 0) return -1;
  constexpr std::string_view kPrefix = "refs/tags/";
  constexpr std::string_view kPeeled = "^{}";
  for (std::string_view rest = listing; !rest.empty();) {
    const std::string_view line = first_line(rest);
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !line.substr(tab + 1).starts_with(kPrefix)) continue;
    const std::string_view id = line.substr(0, tab);
    std::string_view name = line.substr(tab + 1 + kPrefix.size());
    // An annotated tag is listed twice: as the tag object, then peeled to its commit.
    const bool peeled = name.ends_with(kPeeled);
    if (peeled) name.remove_suffix(kPeeled.size());
    if (peeled && !tags.empty() && tags.back().tag == name) {
      tags.back().commit = id;
    } else {
      tags.push_back({std::string(name), std::string(id)});
    }
  }
  return 0;
}

bool git_ops_is_clean(const std::string& dir) {
  std::string changes, ignored;
  return bk_run_child({"git", "-C", dir, "status", "--porcelain", "--untracked-files=normal"},
                      {.out = &changes, .err = &ignored}) == 0 &&
         changes.empty();
}

namespace {

// What the server says of its branch (its default branch when `branch` is empty): the commit it
// points at and, through the symbolic HEAD, the branch's name. -1 when git cannot ask, 1 when
// the server names no such branch.
int remote_branch(const std::string& source, const std::string& branch, std::string& commit,
                  std::string& name) {
  git_disable_prompt();
  const std::string ref = branch.empty() ? "HEAD" : "refs/heads/" + branch;
  std::string listing;
  if (git_ops_run_remote({"ls-remote", "--symref", git_ops_fetch_url(source), ref}, source,
                         &listing) != 0) {
    return -1;
  }
  name = branch;
  for (std::string_view rest = listing; !rest.empty();) {
    const std::string_view line = first_line(rest);
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.substr(tab + 1) != ref) continue;
    constexpr std::string_view kSymref = "ref: refs/heads/";
    if (line.starts_with(kSymref)) {
      name = line.substr(kSymref.size(), tab - kSymref.size());
    } else if (is_object_id(line.substr(0, tab))) {
      commit = line.substr(0, tab);
    }
  }
  return commit.empty() ? 1 : 0;
}

}  // namespace

bool git_ops_is_object_id(std::string_view text) {
  return is_object_id(text);
}

int git_ops_remote_head(const std::string& url, const std::string& branch, std::string& commit) {
  if (refuse_option_like({url, branch})) return -1;
  if (!bk_cmd_available("git")) {
    std::fprintf(stderr, "felk: git is not installed or not in PATH\n");
    return -1;
  }
  std::string name;
  const int said = remote_branch(url, branch, commit, name);
  if (said < 0) {
    const std::string ref = branch.empty() ? "HEAD" : "refs/heads/" + branch;
    std::fprintf(stderr, "felk: failed to read '%s' of '%s'\n", escape_controls(ref).c_str(),
                 escape_controls(url).c_str());
  } else if (said > 0) {
    std::fprintf(
        stderr, "felk: '%s' has no %s\n", escape_controls(url).c_str(),
        branch.empty() ? "default branch" : ("branch '" + escape_controls(branch) + "'").c_str());
  }
  return said == 0 ? 0 : -1;
}

std::string git_ops_fetch_url(const std::string& source) {
  return is_local_path(source) ? file_url(absolute_as_git_makes_it(source)) : source;
}

std::string git_ops_origin_for(const std::string& source) {
  return is_local_path(source) ? absolute_as_git_makes_it(source) : source;
}

int git_ops_peek_branch(const std::string& source, const std::string& branch, std::string& commit,
                        std::string& name) {
  if (refuse_option_like({source, branch})) return -1;
  return remote_branch(source, branch, commit, name) == 0 && !name.empty() ? 0 : -1;
}
