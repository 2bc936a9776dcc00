/*
 * Places a secret header in a temporary file for one curl call, swaps the argument for an "@file"
 * reference, and runs curl with its output either passed through or captured. The file belongs to
 * a scoped object, so it is unlinked when curl_run returns.
 */
#include "curl_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "felk.hpp"

namespace {

// A header file for one curl call; the file goes when the object does.
class secret_header_file {
 public:
  secret_header_file() = default;
  secret_header_file(const secret_header_file&) = delete;
  secret_header_file& operator=(const secret_header_file&) = delete;
  ~secret_header_file() {
    if (!path_.empty()) unlink(path_.c_str());
  }

  // Writes the header line; returns false after a message.
  bool create(std::string_view header) {
    if (felk_create_temp_file(path_) != 0) {
      // Cleared so that the destructor has nothing to unlink after a failed creation.
      path_.clear();
      return false;
    }
    // O_NOFOLLOW refuses a symlink in the file's place, and fchmod narrows the mode to owner
    // read/write before the secret is written.
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && fchmod(fd, S_IRUSR | S_IWUSR) == 0 && felk_write_all(fd, header) &&
              felk_write_all(fd, "\n");
    // A failing close counts as a failed write; the destructor still removes the file.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "felk: cannot write '%s'\n", path_.c_str());
    return ok;
  }

  // curl reads header lines from the named file when an -H argument starts with '@'.
  std::string argument() const { return "@" + path_; }

 private:
  std::string path_;
};

int run_capturing(const bk_argv& argv, std::string& output) {
  output.clear();
  FILE* stream = bk_popen_argv(argv, "r");
  if (!stream) return kCurlNotStarted;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) output.append(buf, n);
  return bk_pclose(stream);
}

}  // namespace

int curl_run(bk_argv argv, std::size_t secret_at, std::string* output) {
  secret_header_file header;
  if (secret_at < argv.size()) {
    // argv is a copy, so only this call's vector has the secret replaced.
    if (!header.create(argv[secret_at])) return kCurlNotStarted;
    argv[secret_at] = header.argument();
  }
  if (output) return run_capturing(argv, *output);
  return bk_run_argv(argv);
}
