// What an interrupted run leaves: files registered here are removed when SIGINT or SIGTERM ends
// the run, after the child program that is running has been stopped.
#pragma once

#include <string>

// While an object lives, SIGINT and SIGTERM stop the running child (SIGTERM, then wait for it),
// remove the file and end the run by the same signal. Objects nest; at most four files are
// registered at once (further ones are not removed on a signal).
class removed_on_interrupt {
 public:
  explicit removed_on_interrupt(const std::string& path);
  ~removed_on_interrupt();
  removed_on_interrupt(const removed_on_interrupt&) = delete;
  removed_on_interrupt& operator=(const removed_on_interrupt&) = delete;

 private:
  bool registered_ = false;
};
