#include "project_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "compat.hpp"
#include "felk.hpp"

namespace {

const char* const kLockDir = "felk_deps";
const char* const kLockPath = "felk_deps/.lock";

// The descriptor stays open for the whole run: closing it would release the lock.
int held_fd = -1;

bool in_a_project() {
  for (const char* name : {"felk.json", "pkg.json", "lib.json"}) {
    if (bk_exists(name)) return true;
  }
  return false;
}

// The holder writes its process id into the file, so that a waiting run can name it.
std::string holder_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  std::string pid(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t end = pid.find_first_not_of("0123456789");
  if (end != std::string::npos) pid.resize(end);
  return pid.empty() ? "?" : pid;
}

void write_own_pid(int fd) {
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) {
    // Only a hint for a waiting run: the lock holds whether or not this is written.
    (void)!pwrite(fd, pid.data(), pid.size(), 0);
  }
}

int lock_exclusively(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  std::fprintf(stderr, "felk: waiting for another felk in this project (pid %s)...\n",
               holder_pid(fd).c_str());
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace

int project_lock_take() {
  if (held_fd >= 0 || !in_a_project()) return 0;
  if (felk_mkdir_p(kLockDir) != 0) {
    std::fprintf(stderr, "felk: cannot create '%s'\n", kLockDir);
    return -1;
  }
  const int fd = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "felk: cannot open the project lock '%s': %s\n", kLockPath,
                 std::strerror(errno));
    return -1;
  }
  if (lock_exclusively(fd) != 0) {
    std::fprintf(stderr, "felk: cannot lock '%s': %s\n", kLockPath, std::strerror(errno));
    close(fd);
    return -1;
  }
  write_own_pid(fd);
  held_fd = fd;
  return 0;
}
