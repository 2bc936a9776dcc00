#include "curl_run.hpp"

#include <algorithm>
#include <cctype>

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

}  // namespace

int curl_run(bk_argv args, const std::vector<std::string>& headers, std::string* output) {
  if (args.empty()) return -1;
  bk_argv full;
  full.reserve(args.size() + 3);
  full.push_back(std::move(args[0]));
  full.push_back("--globoff");
  const std::string lines = header_lines(headers);
  if (!headers.empty()) {
    full.push_back("-H");
    full.push_back("@-");
  }
  for (std::size_t i = 1; i < args.size(); ++i) full.push_back(std::move(args[i]));
  bk_child_io io;
  if (!headers.empty()) io.input = &lines;
  io.out = output;
  return bk_run_child(full, io);
}

bool curl_same_origin(std::string_view a, std::string_view b) {
  url_origin x, y;
  if (!origin_of(a, x) || !origin_of(b, y)) return false;
  return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}
