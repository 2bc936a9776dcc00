/*
 * Test fixtures that undo their own effects. scratch_dir creates a unique directory and removes
 * its tree on destruction. cwd_guard and env_guard change the working directory or one environment
 * variable and restore it. Small helpers write, read and list files.
 */
#include "test_support.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "compat.hpp"

scratch_dir::scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/felk-unit-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolved, so that paths the program resolves compare equal to ours.
  char* real = realpath(tmpl.c_str(), nullptr);
  path_ = real ? real : tmpl;
  std::free(real);
}

scratch_dir::~scratch_dir() {
  bk_rmrf(path_);
}

cwd_guard::cwd_guard(const std::string& dir) {
  char buf[4096];
  // The old directory is saved first so the destructor can return to it; if either call fails, the
  // constructor throws.
  if (!getcwd(buf, sizeof buf) || chdir(dir.c_str()) != 0) throw std::runtime_error("chdir");
  previous_ = buf;
}

cwd_guard::~cwd_guard() {
  // A destructor cannot report failure by throwing, and later tests would run in the wrong
  // directory, so it aborts.
  if (chdir(previous_.c_str()) != 0) std::abort();
}

env_guard::env_guard(const char* name, const char* value) : name_(name) {
  // The old value is copied now, since setenv may invalidate the pointer that getenv returned.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

env_guard::~env_guard() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  // Checking the stream after writing catches both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir returns names in no set order, so they are sorted to make results comparable.
  std::sort(names.begin(), names.end());
  return names;
}
