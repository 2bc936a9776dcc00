#include "compat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace {

constexpr std::size_t kWalkerPathMax = 4096;
constexpr int kPipeTableSize = 16;

struct popen_child {
  FILE* stream;
  pid_t pid;
};

popen_child popen_children[kPipeTableSize];

// The child bk_run_child waits for, so that a signal handler can stop it.
volatile sig_atomic_t running_child = 0;
int popen_children_n = 0;

// Children behind pipes that found the table full. Their status is not reported, but each is
// still waited for by its own close, so no other child's status is taken in its place.
std::vector<popen_child> overflow_children;

int decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_wait_status(status);
}

// The vector of C strings is built before fork: the child only calls exec and _exit.
std::vector<char*> c_argv(const bk_argv& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void flush_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
}

[[noreturn]] void exec_or_127(const std::vector<char*>& args) {
  if (args[0]) execvp(args[0], args.data());
  _exit(127);
}

void set_cloexec(int fd) {
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Lexical normalisation: "." goes, ".." takes back the last component and never climbs
// above the start of a relative path or the root of an absolute one.
bool split_lexical(const std::string& joined, std::string& out) {
  const bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string_view comp(joined.data() + pos, next - pos);
    pos = next + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(comp);
  }
  // Built by characters: g++ 12 at -O2 wrongly reports an overlapping copy (-Wrestrict) when
  // short literals are assigned here.
  out.clear();
  if (absolute) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out.push_back('.');
  return out.size() < kWalkerPathMax;
}

}  // namespace

std::string& bk_normalize_path(std::string& path) {
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool bk_read_file(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // One allocation of the file's size: a large index is not copied again and again as it grows.
  // Only a regular file has a size to trust (a directory's end offset may be anything).
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

int bk_make_abs(std::string_view base, std::string_view rel, std::string& out) {
  std::string joined;
  joined.reserve(base.size() + rel.size() + 1);
  joined.append(base).append("/").append(rel);
  if (joined.size() > kWalkerPathMax - 1) return -1;
  bk_normalize_path(joined);

  std::string normal;
  if (!split_lexical(joined, normal)) return -1;

  if (auto resolved = real_path(normal)) {
    out = bk_normalize_path(*resolved);
  } else {
    out = normal;
  }
  return 0;
}

const char* bk_home_dir() {
  const char* home = std::getenv("HOME");
  return home ? home : "/tmp";
}

namespace {
std::string xdg_dir(const char* variable, const char* fallback_leaf) {
  const char* value = std::getenv(variable);
  std::string dir =
      (value && *value) ? std::string(value) : std::string(bk_home_dir()) + "/" + fallback_leaf;
  return dir;
}
}  // namespace

std::string bk_xdg_config_home() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}
std::string bk_xdg_cache_home() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

int bk_self_path(std::string& out) {
  constexpr std::size_t out_size = kWalkerPathMax;
  std::vector<char> buf(out_size + 1, '\0');
#if defined(__FreeBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  size_t len = out_size;
  if (sysctl(mib, 4, buf.data(), &len, nullptr, 0) == 0 && len > 1) {
    out.assign(buf.data());
    return 0;
  }
#elif defined(__APPLE__)
  uint32_t len = static_cast<uint32_t>(out_size);
  if (_NSGetExecutablePath(buf.data(), &len) == 0 && buf[0] != '\0') {
    out.assign(buf.data());
    return 0;
  }
#elif defined(__linux__)
  ssize_t n = readlink("/proc/self/exe", buf.data(), out_size - 1);
  if (n > 0) {
    out.assign(buf.data(), static_cast<std::size_t>(n));
    return 0;
  }
#endif
  ssize_t m = readlink("/proc/curproc/file", buf.data(), out_size - 1);
  if (m > 0) {
    out.assign(buf.data(), static_cast<std::size_t>(m));
    return 0;
  }
  return -1;
}

namespace {

long lock_holder(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

void record_holder(int fd) {
  const std::string id = std::to_string(static_cast<long>(getpid())) + "\n";
  if (ftruncate(fd, 0) == 0) {
    // The id only helps the message of a waiting run: a failed write costs nothing else.
    [[maybe_unused]] const ssize_t n = pwrite(fd, id.data(), id.size(), 0);
  }
}

// The descriptors of the locks this process holds, for bk_file_locks_leave_to_parent. Never
// destroyed: a lock kept in a static object is released at exit, after a list of static storage
// could already be gone.
std::vector<int>& held_lock_fds = *new std::vector<int>;

int flock_retrying(int fd, int operation) {
  int r;
  do {
    r = flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

int bk_file_lock::acquire(const std::string& path,
                          const std::function<void(long holder)>& waiting) {
  release();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  bool locked = flock_retrying(fd, LOCK_EX | LOCK_NB) == 0;
  if (!locked && errno == EWOULDBLOCK) {
    waiting(lock_holder(fd));
    locked = flock_retrying(fd, LOCK_EX) == 0;
  }
  if (!locked) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  record_holder(fd);
  fd_ = fd;
  held_lock_fds.push_back(fd);
  return 0;
}

void bk_file_locks_leave_to_parent() {
  // Only this copy of the descriptor goes: the lock belongs to the open file, which the parent
  // still holds. The objects themselves belong to the parent and are never released here.
  for (const int fd : held_lock_fds) close(fd);
  held_lock_fds.clear();
}

void bk_file_lock::release() {
  if (fd_ < 0) return;
  // A run that waits later must not name a process that is gone.
  [[maybe_unused]] const int emptied = ftruncate(fd_, 0);
  std::erase(held_lock_fds, fd_);
  close(fd_);
  fd_ = -1;
}

int bk_file_replace(const std::string& dst, const std::string& src) {
  return std::rename(src.c_str(), dst.c_str()) == 0 ? 0 : -1;
}

static int rm_rmdir(const std::string& dir) {
  // O_NOFOLLOW: a symbolic link given as the tree is not a directory of ours to empty.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return -1;
  }
  int result = 0;
  while (struct dirent* entry = readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string child = dir + "/" + entry->d_name;
    if (child.size() >= kWalkerPathMax) {
      result = -1;
      break;
    }
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) continue;
    // A symbolic link is removed itself, never followed.
    int r = S_ISDIR(st.st_mode) ? rm_rmdir(child) : unlink(child.c_str());
    if (r != 0) {
      result = -1;
      break;
    }
  }
  closedir(d);
  if (result != 0) return -1;
  return rmdir(dir.c_str()) == 0 ? 0 : -1;
}

int bk_rmrf(const std::string& dir) {
  return rm_rmdir(dir);
}

int bk_rmrf_if_exists(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return bk_rmrf(path);
}

bool bk_is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool bk_is_real_dir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool bk_is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool bk_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int bk_run_argv(const bk_argv& argv) {
  return bk_run_child(argv, {});
}

namespace {

// The pipes between this process and one child; an end of -1 is not used.
struct child_pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  child_pipes() = default;
  child_pipes(const child_pipes&) = delete;
  child_pipes& operator=(const child_pipes&) = delete;
  ~child_pipes() {
    for (int* p : {in, out, err}) {
      for (int i = 0; i < 2; ++i) close_end(p[i]);
    }
  }

  static void close_end(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  bool open_for(const bk_child_io& io) {
    return (!io.input || open_pipe(in)) && (!io.out || open_pipe(out)) &&
           (!io.err || open_pipe(err));
  }

 private:
  static bool open_pipe(int (&p)[2]) {
    if (pipe(p) != 0) return false;
    set_cloexec(p[0]);
    set_cloexec(p[1]);
    return true;
  }
};

// In the child: it ends when the process that started it ends (where the system can say so),
// so a run that is killed leaves no child program running. A parent already gone before the
// request took hold is checked for. Only async-signal-safe calls here.
void end_with_parent(pid_t parent) {
#if defined(__linux__)
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
#else
  (void)parent;
#endif
}

// In the child: the pipe ends become its standard streams. Only async-signal-safe calls here.
void attach_child_ends(const child_pipes& pipes) {
  if (pipes.in[0] >= 0) dup2(pipes.in[0], STDIN_FILENO);
  if (pipes.out[1] >= 0) dup2(pipes.out[1], STDOUT_FILENO);
  if (pipes.err[1] >= 0) dup2(pipes.err[1], STDERR_FILENO);
  // A parent that ignores SIGPIPE would hand that on through exec.
  signal(SIGPIPE, SIG_DFL);
}

// Feeds the input and drains both outputs at once, so that no pipe fills while the other waits.
// Output past the limit is not read: the child is killed.
void exchange(pid_t pid, child_pipes& pipes, std::string_view input, const bk_child_io& io) {
  std::string* out = io.out;
  std::string* err = io.err;
  char buf[4096];
  while (pipes.in[1] >= 0 || pipes.out[0] >= 0 || pipes.err[0] >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (pipes.in[1] >= 0) fds[n++] = {pipes.in[1], POLLOUT, 0};
    if (pipes.out[0] >= 0) fds[n++] = {pipes.out[0], POLLIN, 0};
    if (pipes.err[0] >= 0) fds[n++] = {pipes.err[0], POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pipes.in[1]) {
        const ssize_t w = write(pipes.in[1], input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) {
          child_pipes::close_end(pipes.in[1]);
        }
        continue;
      }
      int& fd = fds[i].fd == pipes.out[0] ? pipes.out[0] : pipes.err[0];
      std::string* sink = fds[i].fd == pipes.out[0] ? out : err;
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        sink->append(buf, static_cast<std::size_t>(r));
        if (sink == err && io.err_shown) {
          [[maybe_unused]] const ssize_t w = write(STDERR_FILENO, buf, static_cast<std::size_t>(r));
        }
        if (sink == out && io.out_limit > 0 && out->size() > io.out_limit) {
          kill(pid, SIGKILL);
          child_pipes::close_end(fd);
        }
      } else if (r == 0 || errno != EINTR) {
        child_pipes::close_end(fd);
      }
    }
  }
}

// Writing to a child that stopped reading must fail with EPIPE, not end this process.
class sigpipe_ignored {
 public:
  sigpipe_ignored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  sigpipe_ignored(const sigpipe_ignored&) = delete;
  sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;
  ~sigpipe_ignored() { sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

}  // namespace

int bk_run_child(const bk_argv& argv, const bk_child_io& io) {
  auto args = c_argv(argv);
  child_pipes pipes;
  if (!pipes.open_for(io)) return -1;
  if (io.out) io.out->clear();
  if (io.err) io.err->clear();
  flush_standard_streams();
  sigpipe_ignored no_sigpipe;
  // An interrupt between fork and the record of the child would find no child to stop: the
  // interrupting signals wait until the child is known.
  sigset_t interrupts, saved_mask;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigaddset(&interrupts, SIGHUP);
  sigprocmask(SIG_BLOCK, &interrupts, &saved_mask);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    end_with_parent(parent);
    attach_child_ends(pipes);
    exec_or_127(args);
  }
  if (pid > 0) running_child = pid;
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  if (pid < 0) return -1;
  child_pipes::close_end(pipes.in[0]);
  child_pipes::close_end(pipes.out[1]);
  child_pipes::close_end(pipes.err[1]);
  exchange(pid, pipes, io.input ? std::string_view(*io.input) : std::string_view(), io);
  const int status = wait_for(pid);
  running_child = 0;
  return status;
}

int bk_running_child() {
  return running_child;
}

FILE* bk_popen_argv(const bk_argv& argv, const char* mode) {
  const bool reading = mode && mode[0] == 'r';
  auto args = c_argv(argv);
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  set_cloexec(fds[0]);
  set_cloexec(fds[1]);
  flush_standard_streams();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    if (reading) {
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[1]);
    } else {
      close(fds[1]);
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
    }
    exec_or_127(args);
  }
  const int keep = reading ? fds[0] : fds[1];
  close(reading ? fds[1] : fds[0]);
  FILE* stream = fdopen(keep, reading ? "r" : "w");
  if (!stream) {
    close(keep);
    int status;
    waitpid(pid, &status, WNOHANG);
    return nullptr;
  }
  if (popen_children_n < kPipeTableSize) {
    popen_children[popen_children_n++] = {stream, pid};
  } else {
    overflow_children.push_back({stream, pid});
  }
  return stream;
}

int bk_pclose(FILE* stream) {
  if (!stream) return -1;
  for (int i = 0; i < popen_children_n; ++i) {
    if (popen_children[i].stream != stream) continue;
    pid_t pid = popen_children[i].pid;
    popen_children[i] = popen_children[--popen_children_n];
    std::fclose(stream);
    return wait_for(pid);
  }
  for (auto it = overflow_children.begin(); it != overflow_children.end(); ++it) {
    if (it->stream != stream) continue;
    pid_t pid = it->pid;
    overflow_children.erase(it);
    std::fclose(stream);
    wait_for(pid);
    return 0;
  }
  // A stream of the shell's pipe call: the C library's close waits for its own child.
  pclose(stream);
  return 0;
}

FILE* bk_popen(const std::string& line, const char* mode) {
  flush_standard_streams();
  return popen(line.c_str(), mode);
}

std::optional<std::string> bk_find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view dir : bk_split_nonempty(path, ':')) {
    std::string candidate;
    candidate.append(dir).append("/").append(name);
    if (candidate.size() > kWalkerPathMax - 1) continue;
    struct stat st;
    if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      return candidate;
    }
  }
  return std::nullopt;
}

int bk_cmd_available(std::string_view name) {
  return bk_find_on_path(name) ? 1 : 0;
}

std::vector<std::string_view> bk_split_nonempty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find(separator, pos);
    if (next == std::string_view::npos) next = text.size();
    if (next > pos) pieces.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return pieces;
}

int bk_unsetenv(const char* name) {
  return unsetenv(name);
}

int bk_os() {
#if defined(_WIN32)
  return 0;
#elif defined(__linux__)
  return 1;
#elif defined(__FreeBSD__)
  return 2;
#elif defined(__APPLE__)
  return 3;
#else
  return 1;
#endif
}

int bk_arch() {
#if defined(__aarch64__) || defined(_M_ARM64)
#if defined(__APPLE__)
  return 2;
#else
  return 1;
#endif
#else
  return 0;
#endif
}

const char* bk_exe_suffix() {
#if defined(_WIN32)
  return ".exe";
#else
  return "";
#endif
}
