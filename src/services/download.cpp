/*
 * Runs curl and sha256sum as child processes. Both download functions refuse a URL starting with
 * "-", then count a nonzero curl status or an empty or missing output file as failure.
 * felk_download_artifact_url tries the configured server token first and fetches again without it
 * on any failure. A digest is the first field of sha256sum's first output line, compared without
 * regard to case.
 */
#include "download.hpp"

#include <sys/stat.h>

#include <strings.h>
#include <cstdio>
#include <cstring>

#include "compat.hpp"
#include "config.hpp"
#include "curl_run.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

// A URL that begins with "-" would reach curl as an option, not as the address to fetch.
bool refuse_option_like_url(const std::string& url) {
  if (url.empty() || url[0] != '-') return false;
  report_errorf("invalid download URL '%s'", escape_controls(url).c_str());
  return true;
}

int check_download(int status, const std::string& output_path) {
  if (status != 0) {
    report_errorf("download failed (curl returned %d)", status);
    return -1;
  }
  struct stat st;
  // A zero-length file fails even when curl exited 0, so an empty body never passes as a download.
  if (stat(output_path.c_str(), &st) != 0 || st.st_size == 0) {
    report_error("download produced empty or missing file");
    return -1;
  }
  return 0;
}

}  // namespace

int felk_download_url(const std::string& url, const std::string& output_path) {
  if (refuse_option_like_url(url)) return -1;
  // -L follows redirects, -s hides progress while -S still prints errors, -f makes an HTTP error
  // status a failing exit, and -o writes to the output path.
  const int status = curl_run({"curl", "-L", "-s", "-S", "-f", "-o", output_path, url});
  return check_download(status, output_path);
}

int felk_download_url_with_auth(const std::string& url, const std::string& token,
                                const std::string& output_path) {
  if (refuse_option_like_url(url)) return -1;
  const int status = curl_run({"curl", "-L", "-s", "-S", "-f", "-o", output_path, url},
                              {"Authorization: Bearer " + token});
  return check_download(status, output_path);
}

int felk_sha256_file(const std::string& path, std::string& out) {
  std::string printed;
  const int status = bk_run_child({"sha256sum", path}, {.out = &printed});
  // -1 means the child could not run. Any other nonzero exit is checked only after the output, so
  // missing output is reported first.
  if (status == -1) {
    report_error("could not run sha256sum");
    return -1;
  }
  // sha256sum prints "<digest>  <path>", so the digest is whatever comes before the first space of
  // the first line.
  const std::string_view line = std::string_view(printed).substr(0, printed.find('\n'));
  if (line.empty()) {
    report_error("sha256sum produced no output");
    return -1;
  }
  if (status != 0) {
    report_errorf("sha256sum failed (exit %d)", status);
    return -1;
  }
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    report_error("unexpected sha256sum output format");
    return -1;
  }
  out.assign(line.substr(0, space));
  return 0;
}

felk_digest_check felk_check_sha256(const std::string& path, const std::string& expected,
                                    std::string& actual) {
  if (felk_sha256_file(path, actual) != 0) return felk_digest_check::not_computed;
  // strcasecmp lets an upper-case expected digest match sha256sum's lower-case output.
  return strcasecmp(actual.c_str(), expected.c_str()) == 0 ? felk_digest_check::match
                                                           : felk_digest_check::mismatch;
}

// The artifact server's token from the user configuration, when one is configured and the URL
// is on that server (same scheme, host and port): a token goes to its own server only.
static std::optional<std::string> felk_server_token_for(const std::string& url) {
  felk_config_t config;
  // A configuration that fails to load, an unconfigured setup, an empty token or a URL of another
  // origin all mean no token is sent.
  if (felk_config_file_load(config) != 0 || !config.configured || config.token.empty() ||
      !curl_same_origin(url, config.url.str())) {
    return std::nullopt;
  }
  return config.token.str();
}

int felk_download_artifact_url(const std::string& url, const std::string& output_path) {
  if (const auto token = felk_server_token_for(url);
      token && felk_download_url_with_auth(url, *token, output_path) == 0) {
    return 0;
  }
  return felk_download_url(url, output_path);
}
