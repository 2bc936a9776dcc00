#include "job_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include "compat.hpp"
#include "interrupt.hpp"

namespace {

constexpr int kWaitMillis = 100;

struct printed_chunk {
  FILE* stream;
  std::string text;
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool open_pipe(int (&ends)[2]) {
  if (pipe(ends) != 0) return false;
  for (int fd : ends) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  return true;
}

}  // namespace

struct job_pool::job {
  enum class state { queued, running, ended, cancelled };
  job_id id;
  rank order;
  std::function<int()> work;
  state now = state::queued;
  pid_t pid = 0;
  int out = -1;
  int err = -1;
  std::unique_ptr<stopped_on_interrupt> registered;
  std::vector<printed_chunk> printed;
  int status = -1;
  bool shown = false;

  // Chunks of one stream that follow each other are kept as one.
  void keep(FILE* stream, const char* data, std::size_t size) {
    if (printed.empty() || printed.back().stream != stream) printed.push_back({stream, {}});
    printed.back().text.append(data, size);
  }

  // Reads what the pipe holds now; closes it at its end.
  void drain(int& fd, FILE* stream) {
    char buf[4096];
    while (fd >= 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        keep(stream, buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || errno != EAGAIN) close_fd(fd);
        return;
      }
    }
  }
};

namespace {

// In the worker: the pipes become its standard streams, it forgets what the run registered for
// interrupts, does the work and ends without running anything of the run's (no destructor, no
// exit handler).
// The locks of the run stay the run's alone, and the worker ends (as by SIGTERM, stopping its
// own child) when the run that made it dies, where the system can tell it so.
[[noreturn]] void run_worker(const std::function<int()>& work, int (&out)[2], int (&err)[2],
                             pid_t run) {
  interrupt_forget_inherited();
  bk_file_locks_leave_to_parent();
#if defined(__linux__)
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  sigset_t interrupts;
  interrupt_signals(interrupts);
  sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
  if (getppid() != run) _exit(1);
  const int nothing = open("/dev/null", O_RDONLY);
  if (nothing >= 0) {
    dup2(nothing, STDIN_FILENO);
    close(nothing);
  }
  dup2(out[1], STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  for (int* ends : {out, err}) {
    close(ends[0]);
    close(ends[1]);
  }
  const int status = work();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status == 0 ? 0 : 1);
}

}  // namespace

job_pool::job_pool(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}

job_pool::~job_pool() {
  std::vector<int> running;
  for (auto& j : jobs_) {
    if (j->now == job::state::running) running.push_back(j->pid);
  }
  if (running.empty()) return;
  interrupt_end_workers(running);
  for (auto& j : jobs_) {
    if (j->now == job::state::running) reap(*j, false);
  }
}

job_pool::job_id job_pool::add(rank order, std::function<int()> work) {
  auto j = std::make_unique<job>();
  j->id = jobs_.size();
  j->order = std::move(order);
  j->work = std::move(work);
  jobs_.push_back(std::move(j));
  return jobs_.back()->id;
}

bool job_pool::started(job_id id) const {
  return jobs_[id]->now != job::state::queued;
}

bool job_pool::ended(job_id id) const {
  const auto now = jobs_[id]->now;
  return now == job::state::ended || now == job::state::cancelled;
}

std::vector<job_pool::job_id> job_pool::take_ended() {
  return std::exchange(ended_, {});
}

// A job whose worker could not be made ends at once, with status -1.
void job_pool::end_unstarted(job& j) {
  j.now = job::state::ended;
  ended_.push_back(j.id);
}

void job_pool::launch(job& j) {
  int out[2], err[2];
  if (!open_pipe(out)) return end_unstarted(j);
  if (!open_pipe(err)) {
    close(out[0]);
    close(out[1]);
    return end_unstarted(j);
  }
  // What this process has not written yet would otherwise be written by the worker too.
  std::fflush(stdout);
  std::fflush(stderr);
  {
    // The worker is registered before an interrupt can look for it.
    interrupts_held held;
    const pid_t run = getpid();
    j.pid = fork();
    if (j.pid == 0) run_worker(j.work, out, err, run);
    if (j.pid > 0) j.registered = std::make_unique<stopped_on_interrupt>(j.pid);
  }
  close(out[1]);
  close(err[1]);
  if (j.pid < 0) {
    close(out[0]);
    close(err[0]);
    return end_unstarted(j);
  }
  j.out = out[0];
  j.err = err[0];
  j.now = job::state::running;
  ++running_;
}

void job_pool::start_queued() {
  while (running_ < slots_) {
    job* next = nullptr;
    for (auto& j : jobs_) {
      if (j->now == job::state::queued && (!next || j->order < next->order)) next = j.get();
    }
    if (!next) return;
    launch(*next);
  }
}

void job_pool::take_output(bool wait) {
  std::vector<pollfd> fds;
  for (auto& j : jobs_) {
    if (j->now != job::state::running) continue;
    if (j->out >= 0) fds.push_back({j->out, POLLIN, 0});
    if (j->err >= 0) fds.push_back({j->err, POLLIN, 0});
  }
  if (!fds.empty() && poll(fds.data(), fds.size(), wait ? kWaitMillis : 0) <= 0) return;
  for (auto& j : jobs_) {
    if (j->now != job::state::running) continue;
    j->drain(j->out, stdout);
    j->drain(j->err, stderr);
  }
}

namespace {

// Waits until the process has ended, leaving its status to be taken. No signal is held here, so
// an interrupt is handled while this waits.
void wait_until_ended(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

// A worker whose pipes are closed is ending: it is waited for. One whose pipes a leftover
// grandchild still holds open is looked at without waiting.
void job_pool::reap(job& j, bool block) {
  if (block) wait_until_ended(j.pid);
  int wait_status = 0;
  pid_t got;
  {
    // Taking the status and forgetting the worker are one step for the interrupt handler.
    interrupts_held held;
    do {
      got = waitpid(j.pid, &wait_status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return;
    j.registered.reset();
  }
  j.status = (got == j.pid && WIFEXITED(wait_status)) ? WEXITSTATUS(wait_status) : -1;
  j.drain(j.out, stdout);
  j.drain(j.err, stderr);
  close_fd(j.out);
  close_fd(j.err);
  j.now = job::state::ended;
  --running_;
  ended_.push_back(j.id);
}

void job_pool::pump(bool wait) {
  start_queued();
  take_output(wait);
  for (auto& j : jobs_) {
    if (j->now == job::state::running) reap(*j, j->out < 0 && j->err < 0);
  }
  start_queued();
}

int job_pool::finish(job_id id) {
  job& j = *jobs_[id];
  while (j.now == job::state::queued || j.now == job::state::running) pump(true);
  if (j.now == job::state::cancelled) return -1;
  if (!j.shown) {
    for (const auto& chunk : j.printed) {
      // Standard output is flushed before a child writes, so what this process printed before
      // the worker's error text comes before it, as it would without a worker.
      if (chunk.stream == stderr) std::fflush(stdout);
      std::fwrite(chunk.text.data(), 1, chunk.text.size(), chunk.stream);
    }
    j.printed.clear();
    j.shown = true;
  }
  return j.status;
}

void job_pool::cancel(job_id id) {
  job& j = *jobs_[id];
  if (j.now == job::state::running) {
    interrupt_end_workers({j.pid});
    reap(j, false);
    // One that not even SIGKILL ended in time no longer takes a slot.
    if (j.now == job::state::running) --running_;
  }
  j.printed.clear();
  j.now = job::state::cancelled;
}
