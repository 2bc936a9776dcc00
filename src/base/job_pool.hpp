// Work done side by side by worker processes forked from this run, at most a given number at a
// time. What a worker prints on its standard output and error is kept, not shown: the caller
// shows it when it takes the job's result, so the output of parallel work never interleaves and
// reads as if the work had been done in the caller's own order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class job_pool {
 public:
  using job_id = std::size_t;
  // Smaller ranks start first (compared element by element, as paths in a tree are).
  using rank = std::vector<std::size_t>;

  explicit job_pool(std::size_t slots);
  // Stops every worker still running (SIGTERM, SIGKILL after a grace period; see interrupt).
  ~job_pool();
  job_pool(const job_pool&) = delete;
  job_pool& operator=(const job_pool&) = delete;

  // Queues the work. It runs in a forked worker with its standard input from /dev/null; the
  // value it returns is the job's status. The worker ends after it: it never returns into the
  // caller and destroys nothing of the caller's. It holds none of the caller's file locks, and
  // it ends when the caller's process dies (on Linux).
  job_id add(rank order, std::function<int()> work);

  // Starts queued jobs in free slots and takes in what running workers printed; with `wait`, it
  // waits a little for something to happen, else not at all.
  void pump(bool wait);

  // The jobs that ended since the last call, in the order they ended.
  std::vector<job_id> take_ended();

  bool started(job_id id) const;
  bool ended(job_id id) const;

  // Waits for the job, writes what its worker printed to this process's standard output and
  // error in the order it was printed, and returns the job's status (-1 when a signal ended its
  // worker or none could be made). Each job's output is shown once.
  int finish(job_id id);

  // Stops the job's worker if it runs (as the destructor does); a queued job never starts.
  void cancel(job_id id);

 private:
  struct job;
  std::vector<std::unique_ptr<job>> jobs_;
  std::vector<job_id> ended_;
  std::size_t slots_;
  std::size_t running_ = 0;

  void start_queued();
  void launch(job& j);
  void end_unstarted(job& j);
  void take_output(bool wait);
  void reap(job& j, bool block);
};
