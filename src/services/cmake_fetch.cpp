/*
 * Shallow-clones the named branch, or the default branch when none is given.
 */
#include "cmake_fetch.hpp"

#include "git_ops.hpp"

int cmake_fetch(const std::string& url, const std::string& dest, const char* branch) {
  if (branch && *branch) return git_ops_clone_branch(url, branch, dest);
  return git_ops_clone(url, dest);
}
