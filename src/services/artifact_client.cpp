#include "artifact_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "compat.hpp"
#include "curl_run.hpp"
#include "felk.hpp"

namespace {

// Limits that users meet: a request whose command line would reach the first is refused, a list
// URL that reaches the second likewise, and metadata is cut near the third.
constexpr std::size_t kCommandLineLimit = 8192;
constexpr std::size_t kListUrlLimit = 1024;
constexpr std::size_t kMetadataLimit = 2045;
constexpr std::size_t kDownloadUrlLimit = 1023;

std::size_t count_escaped(std::string_view w) {
  std::size_t n = 0;
  for (const char c : w) n += (c == '\\' || c == '"') ? 1 : 0;
  return n;
}

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}

struct form_field {
  std::string name;
  std::string value;
  bool counts_escapes = false;  // backslashes and double quotes count twice in its length
};

// One request to the server. Both curl's arguments and the length of the request as one
// command line come from it, so the two never disagree about what is sent.
struct norvo_request {
  bool post = false;
  bool follow_redirects = false;
  // An HTTP error status makes curl fail; with the body kept, the server's answer is still read
  // (the documented line has no "-f" then).
  bool keep_error_body = false;
  std::string output;
  std::string upload_file;
  std::vector<form_field> fields;
  std::string url;
  std::string token;
};

// The length of the request as one command line: its words joined by single blanks, the header,
// the form fields, the output path and the URL each within double quotes, and the backslashes
// and double quotes of the metadata doubled.
class command_line {
 public:
  void word(std::string_view w) { add(w.size()); }
  void quoted(std::string_view w, bool counts_escapes = false) {
    add(w.size() + (counts_escapes ? count_escaped(w) : 0) + 2);
  }
  std::size_t length() const { return length_; }

 private:
  void add(std::size_t n) { length_ += n + (length_ == 0 ? 0 : 1); }
  std::size_t length_ = 0;
};

std::size_t command_line_length(const norvo_request& r) {
  command_line line;
  line.word("curl");
  if (r.follow_redirects) line.word("-L");
  for (const char* w : {"-s", "-S"}) line.word(w);
  if (!r.keep_error_body) line.word("-f");
  if (r.post) {
    line.word("-X");
    line.word("POST");
  }
  if (!r.output.empty()) {
    line.word("-o");
    line.quoted(r.output);
  }
  if (!r.token.empty()) {
    line.word("-H");
    line.quoted(bearer(r.token));
  }
  if (!r.upload_file.empty()) {
    line.word("-F");
    line.quoted("file=@" + r.upload_file);
  }
  for (const auto& field : r.fields) {
    line.word("-F");
    line.quoted(field.name + "=" + field.value, field.counts_escapes);
  }
  line.quoted(r.url);
  return line.length();
}

// curl's form syntax reads a file name within double quotes literally, so no comma, semicolon
// or quote of the path is taken for syntax.
std::string form_file(std::string_view path) {
  std::string field = "file=@\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') field.push_back('\\');
    field.push_back(c);
  }
  field.push_back('"');
  return field;
}

// Text fields go literally ("--form-string"): with "-F", a value beginning with "@" or "<"
// would send a local file, and ";" would cut the value short. curl writes the HTTP status
// after everything else it prints ("-w"), so the answer can say why a request was refused.
bk_argv curl_arguments(const norvo_request& r) {
  bk_argv args = {"curl"};
  if (r.follow_redirects) args.push_back("-L");
  for (const char* w : {"-s", "-S"}) args.push_back(w);
  args.push_back(r.keep_error_body ? "--fail-with-body" : "-f");
  for (const char* w : {"-w", "%{http_code}"}) args.push_back(w);
  if (r.post) {
    args.push_back("-X");
    args.push_back("POST");
  }
  if (!r.output.empty()) {
    args.push_back("-o");
    args.push_back(r.output);
  }
  if (!r.upload_file.empty()) {
    args.push_back("-F");
    args.push_back(form_file(r.upload_file));
  }
  for (const auto& field : r.fields) {
    args.push_back("--form-string");
    args.push_back(field.name + "=" + field.value);
  }
  args.push_back(r.url);
  return args;
}

struct norvo_answer {
  int curl = 0;  // curl's exit code; -1 when it could not be run
  int http = 0;  // the HTTP status, 0 when none came
  std::string body;
};

// The three digits curl wrote last, taken off the body.
int take_http_status(std::string& body) {
  if (body.size() < 3) return 0;
  int status = 0;
  for (std::size_t i = body.size() - 3; i < body.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(body[i]))) return 0;
    status = status * 10 + (body[i] - '0');
  }
  body.resize(body.size() - 3);
  return status;
}

// Refuses a request whose command line reaches the limit; otherwise sends it.
artifact_result send(const norvo_request& r, norvo_answer& answer) {
  if (command_line_length(r) >= kCommandLineLimit) {
    return artifact_result::failure("felk: command buffer too small\n");
  }
  std::vector<std::string> headers;
  if (!r.token.empty()) headers.push_back(bearer(r.token));
  answer.curl = curl_run(curl_arguments(r), headers, &answer.body);
  answer.http = answer.curl == -1 ? 0 : take_http_status(answer.body);
  return {};
}

// What a refusing status says, after "<what failed>: "; empty when the status tells no more
// than curl's exit code.
std::string refusal(const norvo_answer& a, const norvo_request& r, const std::string& absent) {
  const std::string status = " (HTTP " + std::to_string(a.http) + ")";
  if (a.http == 401 || a.http == 403) {
    if (r.token.empty()) {
      return "the server wants a token" + status + "; give one with --token or NORVO_TOKEN";
    }
    return "the server refused the token" + status;
  }
  if (a.http == 404) return absent + status;
  return "";
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

std::string base_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

artifact_result artifact_result::failure(std::string line, int status) {
  return artifact_result{status, std::move(line)};
}

felk_norvo_server_t artifact_server_of(const char* url_option, const char* token_option) {
  felk_norvo_server_t server =
      felk_norvo_server(url_option, token_option, felk_config_file::ignored);
  if (server.url.empty()) server.url = felk_norvo_default_url();
  return server;
}

artifact_result artifact_refuse_option_like_server(const felk_norvo_server_t& server) {
  if (server.url.empty() || server.url[0] != '-') return {};
  return artifact_result::failure("felk: invalid server URL '" + server.url + "'\n", kExitUsage);
}

// Upload.

// The metadata up to the character at which its length, backslashes and double quotes counted
// twice, first reaches the limit.
static std::string artifact_cut_metadata(std::string_view metadata) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    length += count_escaped(metadata.substr(i, 1)) + 1;
    if (length >= kMetadataLimit) return std::string(metadata.substr(0, i + 1));
  }
  return std::string(metadata);
}

artifact_result artifact_upload_check(const artifact_upload_form& form) {
  if (form.name.empty() || form.version.empty() || form.platform.empty()) {
    return artifact_result::failure(
        "felk: --name, --version, and --platform are required for upload\n", kExitUsage);
  }
  if (!bk_exists(form.file))
    return artifact_result::failure("felk: file not found: '" + form.file + "'\n");
  return {};
}

artifact_result artifact_send_upload(const felk_norvo_server_t& server,
                                     const artifact_upload_form& form, std::string& answer) {
  norvo_request r;
  r.post = true;
  r.keep_error_body = true;
  r.upload_file = form.file;
  r.fields = {
      {"name", form.name},
      {"version", form.version},
      {"platform", form.platform},
      {"type", form.type.empty() ? "artifact" : form.type},
  };
  if (form.metadata) r.fields.push_back({"metadata", artifact_cut_metadata(*form.metadata), true});
  r.url = server.url + "/api/artifact";
  r.token = server.token;

  norvo_answer a;
  if (artifact_result refused = send(r, a); !refused.ok()) return refused;
  if (a.curl == -1) return artifact_result::failure("felk: failed to execute curl\n");
  answer = std::move(a.body);
  if (a.curl == 0) return {};
  const std::string why = refusal(a, r, "nothing at " + escape_controls(r.url));
  if (!why.empty()) return artifact_result::failure("felk: upload failed: " + why + "\n");
  return artifact_result::failure("felk: upload failed (curl returned " + std::to_string(a.curl) +
                                  ")\n");
}

// Download.

artifact_result artifact_ref_read(std::string_view reference, artifact_ref& ref) {
  const std::size_t first = reference.find('/');
  const std::size_t second =
      first == std::string_view::npos ? first : reference.find('/', first + 1);
  const std::string shown(reference);
  if (second == std::string_view::npos) {
    return artifact_result::failure("felk: invalid artifact reference '" + shown +
                                        "'. Use format: <name>/<version>/<platform>\n",
                                    kExitUsage);
  }
  ref.name = reference.substr(0, first);
  ref.version = reference.substr(first + 1, second - first - 1);
  ref.platform = reference.substr(second + 1);
  if (ref.name.empty() || ref.version.empty() || ref.platform.empty()) {
    return artifact_result::failure("felk: invalid artifact reference '" + shown + "'\n",
                                    kExitUsage);
  }
  return {};
}

std::string artifact_default_output(const artifact_ref& ref) {
  std::string out = ref.name.str() + "-" + ref.version.str() + "-" + ref.platform.str();
  for (std::size_t i = ref.name.size() + ref.version.size() + 2; i < out.size(); ++i) {
    if (out[i] == '/') out[i] = '-';
  }
  return out;
}

std::string artifact_download_url(const felk_norvo_server_t& server, const artifact_ref& ref) {
  const std::string url = server.url + "/api/artifact/" + ref.name.str() + "/" + ref.version.str() +
                          "/" + ref.platform.str();
  return url.substr(0, kDownloadUrlLimit);
}

artifact_download_file::~artifact_download_file() {
  discard();
}

void artifact_download_file::discard() {
  if (partial_.empty()) return;
  unlink(partial_.c_str());
  removed_.reset();
  partial_.clear();
}

artifact_result artifact_download_file::create() {
  struct stat st;
  const auto taken = [this] {
    return artifact_result::failure("felk: output file '" + output_ + "' already exists\n");
  };
  if (lstat(output_.c_str(), &st) == 0) return taken();
  // A name of its own beside the output, so the final rename stays within one file system.
  const std::string stem = directory_of(output_) + "." + base_name_of(output_) + ".part-" +
                           std::to_string(getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = stem + std::to_string(attempt);
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      partial_ = candidate;
      removed_.emplace(partial_);
      return {};
    }
    if (errno != EEXIST) break;
  }
  return artifact_result::failure("felk: cannot write '" + output_ + "'\n");
}

artifact_result artifact_download_file::fetch(const felk_norvo_server_t& server,
                                              const std::string& url, long long& size) {
  norvo_request r;
  r.follow_redirects = true;
  r.output = partial_;
  r.url = url;
  r.token = server.token;
  norvo_answer a;
  if (artifact_result refused = send(r, a); !refused.ok()) return refused;
  if (a.curl != 0) {
    const std::string why = refusal(a, r, "no artifact at " + escape_controls(url));
    return artifact_result::failure(why.empty() ? "felk: download failed\n"
                                                : "felk: download failed: " + why + "\n");
  }
  struct stat st;
  if (stat(partial_.c_str(), &st) != 0 || st.st_size == 0) {
    return artifact_result::failure("felk: download produced empty or missing file\n");
  }
  size = static_cast<long long>(st.st_size);
  return put_in_place();
}

// The name is taken only when nothing took it meanwhile: a hard link fails on a name in use,
// where rename would replace it. Without hard links, rename into a name still free.
artifact_result artifact_download_file::put_in_place() {
  struct stat st;
  if (link(partial_.c_str(), output_.c_str()) != 0) {
    if (errno == EEXIST || lstat(output_.c_str(), &st) == 0) {
      return artifact_result::failure("felk: output file '" + output_ + "' already exists\n");
    }
    if (rename(partial_.c_str(), output_.c_str()) != 0) {
      return artifact_result::failure("felk: cannot write '" + output_ + "'\n");
    }
    removed_.reset();
    partial_.clear();
    return {};
  }
  discard();
  return {};
}

// List.

artifact_result artifact_read_limit(const char* value, int& limit) {
  limit = 0;
  if (!value) return {};
  const std::string_view digits = value;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    const unsigned long long n = std::strtoull(value, nullptr, 10);
    limit = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (limit > 0) return {};
  }
  return artifact_result::failure(
      "felk: --limit takes a positive number, not '" + std::string(digits) + "'\n", kExitUsage);
}

artifact_result artifact_list_url(const felk_norvo_server_t& server,
                                  const artifact_list_filter& filter, std::string& url) {
  url = server.url + "/api/artifacts";
  bool first = true;
  const auto add = [&](const char* key, const std::string& value) {
    url.append(first ? "?" : "&").append(key).append("=").append(value);
    first = false;
  };
  if (filter.name) add("name", filter.name);
  if (filter.platform) add("platform", filter.platform);
  if (filter.type) add("type", filter.type);
  if (filter.limit > 0) add("limit", std::to_string(filter.limit));
  if (url.size() >= kListUrlLimit) return artifact_result::failure("felk: URL buffer too small\n");
  return {};
}

artifact_result artifact_list_fetch(const felk_norvo_server_t& server, const std::string& url,
                                    std::string& answer) {
  norvo_request r;
  r.url = url;
  r.token = server.token;
  norvo_answer a;
  if (artifact_result refused = send(r, a); !refused.ok()) return refused;
  if (a.curl == -1) return artifact_result::failure("felk: failed to execute curl\n");
  if (a.curl != 0 || a.body.empty()) {
    const std::string why = a.curl == 0 ? "" : refusal(a, r, "nothing at " + escape_controls(url));
    if (!why.empty()) {
      return artifact_result::failure("felk: failed to fetch artifact list: " + why + "\n");
    }
    return artifact_result::failure("felk: failed to fetch artifact list (curl returned " +
                                    std::to_string(a.curl) + ")\n");
  }
  answer = std::move(a.body);
  return {};
}
