/*
 * Takes an exclusive lock on felk_deps/.lock at most once per process, and only when the current
 * directory holds a project manifest. The lock lives in a namespace-scope object, so it lasts
 * until the process ends. While another process holds it, the wait callback reports that holder's
 * pid, or says that the holder has ended while something it started still holds the lock.
 */
#include "project_lock.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "compat.hpp"
#include "felk.hpp"
#include "report.hpp"

namespace {

const char* const kLockDir = "felk_deps";
const char* const kLockPath = "felk_deps/.lock";

// Held for the whole run: letting it go would release the lock.
bk_file_lock held;
bool taken = false;

bool in_a_project() {
  for (const char* name : {"felk.json", "pkg.json", "lib.json"}) {
    if (bk_exists(name)) return true;
  }
  return false;
}

// Whether no process with this id exists any more.
bool process_gone(long pid) {
  // Signal 0 only tests whether the pid exists. Only ESRCH counts as gone: EPERM means the process
  // exists under another user, and a pid of 0 or below (unknown) is never gone.
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void say_waiting(long holder) {
  if (process_gone(holder)) {
    std::fprintf(stderr,
                 "felk: waiting for the lock of this project: felk (pid %ld) that took it has "
                 "ended, but a process it started still holds '%s'...\n",
                 holder, kLockPath);
    return;
  }
  // A holder pid of 0 or below is unknown and is shown as "?".
  const std::string pid = holder > 0 ? std::to_string(holder) : "?";
  report_errorf("waiting for another felk in this project (pid %s)...", pid.c_str());
}

}  // namespace

int project_lock_take() {
  // A second call, or a directory with none of the three manifest names, succeeds without locking.
  if (taken || !in_a_project()) return 0;
  if (felk_mkdir_p(kLockDir) != 0) {
    report_errorf("cannot create '%s'", kLockDir);
    return -1;
  }
  if (held.acquire(kLockPath, say_waiting) != 0) {
    report_errorf("cannot lock '%s': %s", kLockPath, std::strerror(errno));
    return -1;
  }
  taken = true;
  return 0;
}
