#include "curl_run.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "report.hpp"
#include "text.hpp"
#include "transfer_limits.hpp"

namespace {

std::string header_lines(const std::vector<std::string>& headers) {
  std::string lines;
  for (const auto& h : headers) lines.append(h).append("\n");
  return lines;
}

struct url_origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// Scheme, host and port of a URL; false when it has no "scheme://".
bool origin_of(std::string_view url, url_origin& o) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  o.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before '@' are not part of the origin.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  std::size_t port_at = std::string_view::npos;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_at = close + 1;
  } else {
    port_at = rest.find(':');
  }
  o.host = lower(rest.substr(0, port_at));
  o.port =
      port_at == std::string_view::npos ? std::string() : std::string(rest.substr(port_at + 1));
  if (o.port.empty()) o.port = default_port(o.scheme);
  return !o.host.empty();
}

// curl's exit codes for a transfer given up on by its time limits, and for an answer larger
// than --max-filesize.
constexpr int kCurlTimedOut = 28;
constexpr int kCurlTooLarge = 63;

// The URL the command asks for: its last argument that names a scheme.
std::string url_of(const bk_argv& args) {
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->find("://") != std::string::npos) return *it;
  }
  return {};
}

// Whether curl writes the body to a file (then only what -w prints is captured).
bool writes_to_file(const bk_argv& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "-o" || a == "--output"; });
}

}  // namespace

int curl_run(bk_argv args, const std::vector<std::string>& headers, std::string* output) {
  if (args.empty()) return -1;
  const std::string url = url_of(args);
  const bool to_memory = output && !writes_to_file(args);
  const std::string stall = std::to_string(transfer_stall_seconds());
  bk_argv full;
  full.reserve(args.size() + 11);
  full.push_back(std::move(args[0]));
  full.push_back("--globoff");
  for (const char* limit : {"--connect-timeout", "--speed-time"}) {
    full.push_back(limit);
    full.push_back(stall);
  }
  full.push_back("--speed-limit");
  full.push_back("1");
  if (to_memory) {
    full.push_back("--max-filesize");
    full.push_back(std::to_string(kAnswerBytesMax));
  }
  const std::string lines = header_lines(headers);
  if (!headers.empty()) {
    full.push_back("-H");
    full.push_back("@-");
  }
  for (std::size_t i = 1; i < args.size(); ++i) full.push_back(std::move(args[i]));
  bk_child_io io;
  if (!headers.empty()) io.input = &lines;
  io.out = output;
  // An answer without a stated length passes --max-filesize: what is read is capped too.
  if (output) io.out_limit = kAnswerBytesMax;
  int status = bk_run_child(full, io);
  if (output && (output->size() > kAnswerBytesMax || (to_memory && status == kCurlTooLarge))) {
    report_errorf("the answer of '%s' is larger than %zu MiB; felk refuses it",
                  escape_controls(url).c_str(), kAnswerBytesMax >> 20);
    output->clear();
    status = kCurlTooLarge;
  }
  if (status == kCurlTimedOut) transfer_report_stall(url);
  return status;
}

bool curl_same_origin(std::string_view a, std::string_view b) {
  url_origin x, y;
  if (!origin_of(a, x) || !origin_of(b, y)) return false;
  return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}
