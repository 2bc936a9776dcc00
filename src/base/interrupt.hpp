// What an interrupted run leaves: paths registered here are removed when SIGINT, SIGTERM or
// SIGHUP ends the run, after the child programs and worker processes that are running have been
// stopped. Stopping has a bound: SIGTERM, and SIGKILL for what has not ended after a short grace
// period. No signal is held while the handler waits, and a second interrupt kills what runs,
// removes what it can and ends the run at once.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

// While an object lives, an interrupt stops the running child and every registered worker
// process, removes the file (or the whole directory tree) and ends the run by the same signal.
// Objects nest and may end in any order.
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

// A worker process of this run: while the object lives, an interrupt stops it before anything
// registered is removed.
class stopped_on_interrupt {
 public:
  explicit stopped_on_interrupt(int pid);
  ~stopped_on_interrupt();
  stopped_on_interrupt(const stopped_on_interrupt&) = delete;
  stopped_on_interrupt& operator=(const stopped_on_interrupt&) = delete;

 private:
  std::size_t slot_;
};

// The interrupting signals wait while an object lives: what the handler reads is never seen half
// changed (a worker reaped but still registered, a fork not yet recorded). Never wait for a
// process while an object lives.
class interrupts_held {
 public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  sigset_t saved_;
};

// The interrupting signals: SIGINT, SIGTERM and SIGHUP.
void interrupt_signals(sigset_t& set);

// Ends worker processes of this run: SIGTERM, and SIGKILL for those that have not ended after
// the grace period a worker needs to stop its own child. Returns once all have ended (or
// SIGKILL's bound has passed), without reaping them: their status is still there for waitpid.
void interrupt_end_workers(const std::vector<int>& pids);

// In a worker process just forked from this run: what the run registered belongs to the run,
// not to the worker. The worker keeps stopping its own running child on an interrupt, then ends
// by the signal.
void interrupt_forget_inherited();
