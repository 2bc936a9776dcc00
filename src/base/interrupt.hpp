// What an interrupted run leaves: paths registered here are removed when SIGINT or SIGTERM ends
// the run, after the child programs and worker processes that are running have been stopped.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

// While an object lives, SIGINT and SIGTERM stop the running child (SIGTERM, then wait for it)
// and every registered worker process, remove the file (or the whole directory tree) and end the
// run by the same signal. Objects nest and may end in any order.
class removed_on_interrupt {
 public:
  enum class kind { file, tree };
  explicit removed_on_interrupt(const std::string& path, kind what = kind::file);
  ~removed_on_interrupt();
  removed_on_interrupt(const removed_on_interrupt&) = delete;
  removed_on_interrupt& operator=(const removed_on_interrupt&) = delete;

 private:
  std::size_t slot_;
};

// A worker process of this run: while the object lives, SIGINT and SIGTERM stop it (SIGTERM,
// then wait for it) before anything registered is removed.
class stopped_on_interrupt {
 public:
  explicit stopped_on_interrupt(int pid);
  ~stopped_on_interrupt();
  stopped_on_interrupt(const stopped_on_interrupt&) = delete;
  stopped_on_interrupt& operator=(const stopped_on_interrupt&) = delete;

 private:
  std::size_t slot_;
};

// SIGINT and SIGTERM wait while an object lives: what the handler reads is never seen half
// changed (a worker reaped but still registered, a fork not yet recorded).
class interrupts_held {
 public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  sigset_t saved_;
};

// In a worker process just forked from this run: what the run registered belongs to the run,
// not to the worker. The worker keeps stopping its own running child on SIGINT and SIGTERM, then
// ends by the signal.
void interrupt_forget_inherited();
