#include "interrupt.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "compat.hpp"

namespace {

constexpr int kMaxFiles = 4;
constexpr std::size_t kPathMax = 4096;

// Fixed storage: the handler may only read memory that needs no allocation.
char registered_paths[kMaxFiles][kPathMax];
volatile sig_atomic_t registered_count = 0;
struct sigaction saved_int {};
struct sigaction saved_term {};

void on_interrupt(int sig) {
  const int child = bk_running_child();
  if (child > 0) {
    kill(child, SIGTERM);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int i = 0; i < registered_count; ++i) unlink(registered_paths[i]);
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

// Changes of the registry happen with both signals blocked, so the handler never sees half.
class signals_blocked {
 public:
  signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~signals_blocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

removed_on_interrupt::removed_on_interrupt(const std::string& path) {
  if (registered_count >= kMaxFiles || path.size() >= kPathMax) return;
  signals_blocked blocked;
  std::memcpy(registered_paths[registered_count], path.c_str(), path.size() + 1);
  if (registered_count == 0) install_handlers();
  registered_count = registered_count + 1;
  registered_ = true;
}

removed_on_interrupt::~removed_on_interrupt() {
  if (!registered_) return;
  signals_blocked blocked;
  registered_count = registered_count - 1;
  if (registered_count == 0) restore_handlers();
}
