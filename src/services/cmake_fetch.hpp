// Fetching a dependency's sources by git: a shallow clone of the given branch, or of the
// default branch when none is given.
#pragma once

#include <string>

// The branch may be null or empty.
int cmake_fetch(const std::string& url, const std::string& dest, const char* branch);
