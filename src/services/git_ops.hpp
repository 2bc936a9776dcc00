// Git operations, each run as a git child from an argument vector. git's own error text goes
// to the user's standard error; each operation adds its own one-line diagnostic on failure and
// returns 0 or -1. Clones are one commit deep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "compat.hpp"

// Runs git with `args` (without "git") for work that talks to the server at `url`: with git's
// low-speed limits (transfer_stall_seconds) and its detached-HEAD advice off. git's messages
// reach the user's standard error as they come; a transfer given up on by the limits is
// reported naming the URL and the setting. With `out`, git's standard output is captured there.
// Returns git's exit code as bk_run_child gives it.
int git_ops_run_remote(const bk_argv& args, const std::string& url, std::string* out = nullptr);

// Puts GIT_TERMINAL_PROMPT=0 into this process's environment, so that no git child (nor any
// later child) stops to ask for credentials.
void git_disable_prompt();

// The three clones replace whatever directory is at the destination; after a failed clone
// nothing is left there. Without git on PATH they touch nothing. A source that is a local
// directory is cloned through its file:// URL, so it is one commit deep too; its origin stays
// the path.
int git_ops_clone(const std::string& url, const std::string& dest);
int git_ops_clone_branch(const std::string& url, const std::string& branch,
                         const std::string& dest);
// Fetches one revision into a fresh repository and leaves HEAD detached at it. When the server
// will not hand out that revision by itself, the tip of its default branch is fetched instead,
// which only helps when the revision is that tip. Its messages name the destination as
// `shown_as` when that is given (the place a staging directory is meant for).
int git_ops_clone_commit(const std::string& url, const std::string& dest,
                         const std::string& revision, const std::string& shown_as = {});

int git_ops_checkout(const std::string& dir, const std::string& revision);

// True when the directory's own repository (its ".git", never one above it) has a commit
// checked out; false also when git cannot tell.
bool git_ops_has_commit(const std::string& dir);

// The commit id of the working copy's HEAD, without its newline.
int git_ops_rev_parse(const std::string& dir, std::string& out);

// The URL of the working copy's remote "origin" as its configuration records it (the URL it was
// cloned from, before any rewriting by the user's url.*.insteadOf); -1 when it has none.
int git_ops_origin_url(const std::string& dir, std::string& out);

// The names of the repository's tags (without "refs/tags/"), as the server lists them.
int git_ops_list_tags(const std::string& url, std::vector<std::string>& tags);

// Checks out the submodules of a fresh working copy, nested ones included, one commit deep;
// does nothing when the working copy has no ".gitmodules". Relative submodule URLs resolve
// against the working copy's origin. The failure message names the working copy as `shown_as`.
int git_ops_update_submodules(const std::string& dir, const std::string& shown_as);

// A submodule as its superproject records it.
struct git_submodule {
  std::string name;    // its name in .gitmodules: also its place below the git dir's modules/
  std::string path;    // its place in the superproject's working tree
  std::string commit;  // the commit the superproject records for it
  std::string url;     // its source as git resolved it (a relative URL against the origin)
};

// Registers the submodules of the working tree `worktree` in its repository's configuration, as
// `git submodule init` does (no network), and lists every gitlink of its index: path and commit,
// with the name and URL git registered for it (both empty when git registered none).
int git_ops_init_submodules(const std::string& worktree, std::vector<git_submodule>& out);

// The submodules the repository whose git dir is `git_dir` has registered: name and URL each.
int git_ops_registered_submodules(const std::string& git_dir, std::vector<git_submodule>& out);

// The repository's tags, each with the commit it names (an annotated tag's own commit), as
// the server lists them.
struct git_tag_commit {
  std::string tag;
  std::string commit;
};
int git_ops_list_tag_commits(const std::string& url, std::vector<git_tag_commit>& tags);

// True when the working copy holds nothing git would report: no modified, added, removed or
// untracked file that it does not ignore, in its submodules neither; false also when git cannot
// tell.
bool git_ops_is_clean(const std::string& dir);

// The commit the repository's branch (its default branch when `branch` is empty) points at.
int git_ops_remote_head(const std::string& url, const std::string& branch, std::string& commit);

// True for a whole object id as git writes it (40 or 64 lower-case hexadecimal digits).
bool git_ops_is_object_id(std::string_view text);

// The URL git fetches a source from (a local directory as its file:// URL, so that it is fetched
// as from a server), and the origin a clone of it records (a local directory as its absolute
// path, as git writes it).
std::string git_ops_fetch_url(const std::string& source);
std::string git_ops_origin_for(const std::string& source);

// The commit the server's branch (its default branch when `branch` is empty) points at now, and
// that branch's name; -1 when the server does not say.
int git_ops_peek_branch(const std::string& source, const std::string& branch, std::string& commit,
                        std::string& name);
