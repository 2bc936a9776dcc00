// A repository cloned into a directory of the user's: made beside it and put in place only when
// complete, and never over anything a fresh clone would not give back.
#pragma once

#include <string>
#include <vector>

// A name that stands for one entry of the current directory: not empty, not "." or "..", no '/'.
bool clone_name_is_plain(const std::string& name);

// Whether the path holds anything (a directory, a file, a link, even a dangling one).
bool clone_target_taken(const std::string& path);

// True only when the directory is a working copy of its own whose origin is one of the URLs,
// with no file changed, added or ignored in it, and no commit (stashes and the commits HEAD
// left behind included) that its remote-tracking branches lack: replacing it loses nothing.
// False also when git cannot tell.
bool clone_target_is_clean_copy(const std::string& dir, const std::vector<std::string>& urls);

// Clones the URL into a staging directory beside the target, then puts it at the target: in
// place of whatever is there when `replace` says so, else only where nothing (or an empty
// directory) is, so that what appeared there meanwhile is kept. A failed clone leaves the target
// as it was. 0, or -1 after a message.
int clone_into_place(const std::string& url, const std::string& target, bool replace);
