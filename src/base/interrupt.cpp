#include "interrupt.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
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

// Changed only while the interrupting signals are held, so the handler never sees a slot half
// written; the handler itself only reads (no allocation).
std::vector<slot> slots;
std::size_t slots_in_use = 0;
// A worker keeps its handlers for its whole life, whatever it registers.
bool handlers_pinned = false;
// Set while the first interrupt is being handled: a second one ends the run at once.
volatile sig_atomic_t interrupting = 0;
struct sigaction saved_int {};
struct sigaction saved_term {};
struct sigaction saved_hup {};

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// A child program gets this long to end after SIGTERM before SIGKILL; a worker longer, since it
// first gives its own child that time. What SIGKILL does not end soon is given up on.
constexpr long kChildGraceMillis = 2000;
constexpr long kWorkerGraceMillis = 2 * kChildGraceMillis + 1000;
constexpr long kKilledWaitMillis = 1000;
constexpr long kPollMillis = 10;

long now_millis() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pause_millis(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// What the handler stops, kept in a fixed array: the handler allocates nothing.
constexpr std::size_t kMaxStopped = 512;
struct stopped {
  pid_t pid;
  long grace;
  bool killed;
  bool ended;
};

std::size_t collect_processes(stopped (&out)[kMaxStopped]) {
  std::size_t n = 0;
  const pid_t child = bk_running_child();
  if (child > 0) out[n++] = {child, kChildGraceMillis, false, false};
  for (const auto& s : slots) {
    if (s.use == slot_use::process && n < kMaxStopped) {
      out[n++] = {s.pid, kWorkerGraceMillis, false, false};
    }
  }
  return n;
}

// Signals every process, then reaps them as they end; one still running after its grace period
// gets SIGKILL. Returns when all have ended or the last bound has passed. With `at_once` every
// process gets SIGKILL straight away. Only async-signal-safe calls.
void stop_processes(stopped* procs, std::size_t n, bool at_once) {
  for (std::size_t i = 0; i < n; ++i) {
    procs[i].killed = at_once;
    kill(procs[i].pid, at_once ? SIGKILL : SIGTERM);
  }
  const long start = now_millis();
  for (;;) {
    bool all_ended = true;
    const long elapsed = now_millis() - start;
    for (std::size_t i = 0; i < n; ++i) {
      stopped& p = procs[i];
      if (p.ended) continue;
      int status;
      const pid_t got = waitpid(p.pid, &status, WNOHANG);
      if (got == p.pid || (got < 0 && errno == ECHILD)) {
        p.ended = true;
        continue;
      }
      all_ended = false;
      if (!p.killed && elapsed >= p.grace) {
        kill(p.pid, SIGKILL);
        p.killed = true;
      }
    }
    if (all_ended || elapsed > kWorkerGraceMillis + kKilledWaitMillis) return;
    if (at_once && elapsed > kKilledWaitMillis) return;
    pause_millis(kPollMillis);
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

void remove_registered() {
  for (const auto& s : slots) {
    if (s.use == slot_use::tree) remove_tree_now(s.path.c_str());
    if (s.use == slot_use::file) unlink(s.path.c_str());
  }
}

// Runs with no signal held, so that a second interrupt reaches it while it waits: that one
// kills what runs, removes what it can and ends the run at once. The first stops what runs
// (SIGTERM, then SIGKILL after a grace period), removes what is registered and ends the run.
void on_interrupt(int sig) {
  const bool second = interrupting != 0;
  interrupting = 1;
  stopped procs[kMaxStopped];
  const std::size_t n = collect_processes(procs);
  stop_processes(procs, n, second);
  remove_registered();
  // The default action, delivered at once (the signal is not held), ends the run as the signal
  // would have without felk's help.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers() {
  struct sigaction act {};
  act.sa_handler = on_interrupt;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_NODEFER;
  sigaction(SIGINT, &act, &saved_int);
  sigaction(SIGTERM, &act, &saved_term);
  sigaction(SIGHUP, &act, &saved_hup);
}

void restore_handlers() {
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
  sigaction(SIGHUP, &saved_hup, nullptr);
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

void interrupt_signals(sigset_t& set) {
  sigemptyset(&set);
  for (const int sig : kInterrupts) sigaddset(&set, sig);
}

interrupts_held::interrupts_held() {
  sigset_t set;
  interrupt_signals(set);
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

interrupts_held::~interrupts_held() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

namespace {

bool has_ended(pid_t pid) {
  siginfo_t info{};
  const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return (r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD);
}

}  // namespace

void interrupt_end_workers(const std::vector<int>& pids) {
  // Each gets one SIGTERM: a second would tell it to hurry (see on_interrupt).
  for (const int pid : pids) kill(pid, SIGTERM);
  const long start = now_millis();
  bool killed = false;
  for (;;) {
    const bool all_ended = std::all_of(pids.begin(), pids.end(), has_ended);
    const long elapsed = now_millis() - start;
    if (all_ended || elapsed > kWorkerGraceMillis + kKilledWaitMillis) return;
    if (!killed && elapsed >= kWorkerGraceMillis) {
      for (const int pid : pids) {
        if (!has_ended(pid)) kill(pid, SIGKILL);
      }
      killed = true;
    }
    pause_millis(kPollMillis);
  }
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
  interrupting = 0;
  if (slots_in_use == 0) install_handlers();
  handlers_pinned = true;
}
