// A test driver that exposes library functions on the command line, so that the command-line
// test suite can exercise modules that no felk command reaches yet against real git
// repositories and a real HTTP server. Each *_cmds.cpp file registers its own verbs.
#pragma once

#include <functional>
#include <string>
#include <vector>

using driver_args = std::vector<std::string>;
using driver_fn = std::function<int(const driver_args&)>;

// Registers a verb at start-up: `static driver_verb v("name", "usage", fn);`.
struct driver_verb {
  driver_verb(const char* name, const char* usage, driver_fn fn);
};
