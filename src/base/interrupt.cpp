#include "interrupt.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include "compat.hpp"

namespace {

enum class slot_use { free, file, tree, process };

struct slot {
  slot_use use = slot_use::free;
  std::string path;
  pid_t pid = 0;
};

// Changed only while both signals are held, so the handler never sees a slot half written; the
// handler itself only reads (no allocation).
std::vector<slot> slots;
std::size_t slots_in_use = 0;
// A worker keeps its handlers for its whole life, whatever it registers.
bool handlers_pinned = false;
struct sigaction saved_int {};
struct sigaction saved_term {};

void wait_for_end(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

#ifdef __linux__
// Removes a directory tree with system calls alone (no allocation, no stdio), so that it may run
// in a signal handler. The name is taken relative to the directory `parent` refers to.
void remove_tree_at(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT || depth > 64) return;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Records of getdents64: inode (8 bytes), offset (8), record length (2), type (1), name.
  constexpr std::size_t kLengthAt = 16, kNameAt = 19;
  alignas(8) char buf[2048];
  // A process that was still ending may have added an entry while the directory was emptied.
  for (int pass = 0; pass < 3; ++pass) {
    lseek(fd, 0, SEEK_SET);
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        std::uint16_t length;
        std::memcpy(&length, buf + at + kLengthAt, sizeof length);
        const char* entry = buf + at + kNameAt;
        at += length;
        if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0) {
          remove_tree_at(fd, entry, depth + 1);
        }
      }
    }
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) break;
  }
  close(fd);
}

void remove_tree_now(const char* path) {
  remove_tree_at(AT_FDCWD, path, 0);
}
#else
// Elsewhere the next run removes what is left (its name marks it as a leftover).
void remove_tree_now(const char*) {}
#endif

void on_interrupt(int sig) {
  const pid_t child = bk_running_child();
  if (child > 0) kill(child, SIGTERM);
  for (const auto& s : slots) {
    if (s.use == slot_use::process) kill(s.pid, SIGTERM);
  }
  if (child > 0) wait_for_end(child);
  for (const auto& s : slots) {
    if (s.use == slot_use::process) wait_for_end(s.pid);
  }
  for (const auto& s : slots) {
    if (s.use == slot_use::tree) remove_tree_now(s.path.c_str());
    if (s.use == slot_use::file) unlink(s.path.c_str());
  }
  // The default action, delivered as soon as this handler returns, ends the run as the signal
  // would have without felk's help.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers() {
  struct sigaction act {};
  act.sa_handler = on_interrupt;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, SIGINT);
  sigaddset(&act.sa_mask, SIGTERM);
  sigaction(SIGINT, &act, &saved_int);
  sigaction(SIGTERM, &act, &saved_term);
}

void restore_handlers() {
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
}

std::size_t take_slot(slot_use use, const std::string& path, pid_t pid) {
  interrupts_held held;
  std::size_t i = 0;
  while (i < slots.size() && slots[i].use != slot_use::free) ++i;
  if (i == slots.size()) slots.emplace_back();
  slots[i] = slot{use, path, pid};
  if (slots_in_use++ == 0 && !handlers_pinned) install_handlers();
  return i;
}

void give_back(std::size_t i) {
  interrupts_held held;
  slots[i] = slot{};
  if (--slots_in_use == 0 && !handlers_pinned) restore_handlers();
}

}  // namespace

interrupts_held::interrupts_held() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

interrupts_held::~interrupts_held() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

removed_on_interrupt::removed_on_interrupt(const std::string& path, kind what)
    : slot_(take_slot(what == kind::tree ? slot_use::tree : slot_use::file, path, 0)) {}

removed_on_interrupt::~removed_on_interrupt() {
  give_back(slot_);
}

stopped_on_interrupt::stopped_on_interrupt(int pid)
    : slot_(take_slot(slot_use::process, {}, static_cast<pid_t>(pid))) {}

stopped_on_interrupt::~stopped_on_interrupt() {
  give_back(slot_);
}

void interrupt_forget_inherited() {
  interrupts_held held;
  // The registrations stay counted, so that the objects copied from the run, which are never
  // destroyed in the worker, cannot make the count go below zero.
  for (auto& s : slots) s.use = slot_use::free;
  if (slots_in_use == 0) install_handlers();
  handlers_pinned = true;
}
