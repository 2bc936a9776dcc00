// Proving working copies clean without a git child for each: git's own index says what every
// tracked file looked like when git last saw it, and which tree it holds. A working copy whose
// files all still look exactly so, which holds no other file, and whose index holds the tree of
// its HEAD has nothing git would report. Anything else (a file that looks different, an extra
// file, a submodule, an index this reader does not know) proves nothing: git is asked then.
#pragma once

#include <map>
#include <string>
#include <vector>

// The tree of each commit, read from the working copies' own objects by one git child; a
// commit missing from the answer could not be read. `git_dirs` are the working copies' ".git"
// directories; `commits` the whole commit ids.
std::map<std::string, std::string> trees_of_commits(const std::vector<std::string>& git_dirs,
                                                    const std::vector<std::string>& commits);

// True when the working copy `dir` provably holds exactly the tree `tree` (see above); false
// when that cannot be shown without git.
bool index_proves_clean(const std::string& dir, const std::string& tree);
