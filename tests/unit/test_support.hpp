// Shared helpers of the unit tests: scratch directories and small file utilities.
#pragma once

#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with its contents when the
// object goes away.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

 private:
  std::string path_;
};

// Runs the body with the current directory switched to dir, then switches back.
class cwd_guard {
 public:
  explicit cwd_guard(const std::string& dir);
  ~cwd_guard();
  cwd_guard(const cwd_guard&) = delete;
  cwd_guard& operator=(const cwd_guard&) = delete;

 private:
  std::string previous_;
};

// Sets or unsets an environment variable for the life of the object.
class env_guard {
 public:
  env_guard(const char* name, const char* value);
  ~env_guard();
  env_guard(const env_guard&) = delete;
  env_guard& operator=(const env_guard&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
