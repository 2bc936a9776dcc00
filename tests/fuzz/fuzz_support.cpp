#include "fuzz_support.hpp"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "compat.hpp"
#include "felk.hpp"

namespace {

std::string make_scratch_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/felk-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("felk fuzz: cannot make a scratch directory");
    std::abort();
  }
  return pattern;
}

void point_environment_at(const std::string& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  for (const char* variable : {"XDG_CACHE_HOME", "NORVO_URL", "NORVO_TOKEN", "GITLAB_TOKEN",
                               "GITLAB_READONLY_ACCESS_TOKEN", "FELK_DEFAULT_INDEX_URL"}) {
    unsetenv(variable);
  }
}

}  // namespace

const std::string& fuzz_home() {
  // Never destroyed, so that the removal at exit can still name it.
  static const std::string* home = [] {
    auto* dir = new std::string(make_scratch_directory());
    point_environment_at(*dir);
    std::atexit([] { bk_rmrf(fuzz_home()); });
    return dir;
  }();
  return *home;
}

void fuzz_write(const std::string& path, const uint8_t* data, size_t size) {
  felk_mkdir_p(path.substr(0, path.find_last_of('/')));
  // A plain write: the scratch files need no care for crashes, and fuzzing wants speed.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool written =
      fd >= 0 && felk_write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  if (fd >= 0) close(fd);
  if (!written) {
    std::perror("felk fuzz: cannot write the input");
    std::abort();
  }
}

void fuzz_require(bool holds, const char* what) {
  if (holds) return;
  // Standard error may be closed (-close_fd_mask): the sanitizers' report stream is not.
  __sanitizer_report_error_summary((std::string("felk fuzz: property broken: ") + what).c_str());
  std::abort();
}
