#include "cmd_artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_answer.hpp"
#include "curl_run.hpp"
#include "felk.hpp"
#include "options.hpp"
#include "text.hpp"

namespace {

// Every subcommand reads the server and the credentials the same way.
const std::vector<cli_option_decl> kServerOptions = {
    {.names = {"--norvo-url"},
     .value = "<url>",
     .help = std::string("norvo server URL (default: ") + felk_norvo_default_url() + ")"},
    {.names = {"--token"}, .value = "<token>", .help = "auth token (default: $NORVO_TOKEN)"},
};

std::vector<cli_option_decl> with_server_options(std::vector<cli_option_decl> options) {
  options.insert(options.end(), kServerOptions.begin(), kServerOptions.end());
  return options;
}

// Every other word that begins with "-" is refused; any other word is the file (the last one
// counts).
const command_decl artifact_upload_command{
    .words = "artifact upload",
    .usage = {"artifact upload <file> --name <n> --version <v> --platform <p>\n"
              "[--type <t>] [--metadata <json>] [--norvo-url <url>] [--token <token>]"},
    .rows = {{"<file>", "the file to upload"}},
    .options = with_server_options(
        {{.names = {"--name"}, .value = "<n>", .help = "artifact name"},
         {.names = {"--version"}, .value = "<v>", .help = "its version"},
         {.names = {"--platform"}, .value = "<p>", .help = "the platform it is built for"},
         {.names = {"--type"}, .value = "<t>", .help = "artifact type"},
         {.names = {"--metadata"}, .value = "<json>", .help = "more about it, as a JSON object"}}),
    .column = 20,
};

// Every other word that begins with "-" is refused; any other word is the reference (the last
// one counts).
const command_decl artifact_download_command{
    .words = "artifact download",
    .usage = {"artifact download <name>/<version>/<platform> [--output <file>]\n"
              "[--norvo-url <url>] [--token <token>]"},
    .rows = {{"<name>/<version>/<platform>", "the artifact to download"}},
    .options =
        with_server_options({{.names = {"--output"},
                              .value = "<file>",
                              .help = "the file to write (default: <name>-<version>-<platform>)"}}),
    .column = 20,
};

const command_decl artifact_list_command{
    .words = "artifact list",
    .usage = {"artifact list [--name <n>] [--platform <p>] [--limit <n>] [--type <t>] [--json]\n"
              "[--norvo-url <url>] [--token <token>]"},
    .options = with_server_options(
        {{.names = {"--name"}, .value = "<n>", .help = "only artifacts of that name"},
         {.names = {"--platform"}, .value = "<p>", .help = "only artifacts for that platform"},
         {.names = {"--type"}, .value = "<t>", .help = "only artifacts of that type"},
         {.names = {"--limit"}, .value = "<n>", .help = "at most that many"},
         {.names = {"--json"}, .help = "print the server's answer as JSON"}}),
    .column = 20,
};

}  // namespace

const command_decl artifact_command{
    .words = "artifact",
    .usage = {"artifact upload|download|list [options]"},
    .rows = {{"upload",
              "<file> --name <n> --version <v> --platform <p>\n"
              "      [--type <t>] [--metadata <json>]"},
             {"download", "<name>/<version>/<platform> [--output <file>]"},
             {"list",
              "[--name <n>] [--platform <p>] [--limit <n>]\n"
              "      [--type <t>] [--json]"}},
    .options = kServerOptions,
    .column = 20,
    .epilogue = std::string("\nServer URL is taken from --norvo-url flag, NORVO_URL env var,\n"
                            "or defaults to ") +
                felk_norvo_default_url() + ".\n",
    .subcommands = {&artifact_upload_command, &artifact_download_command, &artifact_list_command},
    .rows_heading = "Subcommands:",
    .options_heading = "Options:",
    .rows_column = 9,
};

namespace {

// Limits that users meet: a request whose command line would reach the first is refused, a list
// URL that reaches the second likewise, and metadata is cut near the third.
constexpr std::size_t kCommandLineLimit = 8192;
constexpr std::size_t kListUrlLimit = 1024;
constexpr std::size_t kMetadataLimit = 2045;

const char kUsageLine[] = "Usage: felk artifact upload|download|list [options]\n";
const char kUploadUsage[] =
    "Usage: felk artifact upload <file> --name <n> --version <v> --platform <p>\n";
const char kDownloadUsage[] =
    "Usage: felk artifact download <name>/<version>/<platform> [--output <file>]\n";

// The whole usage text: on standard error after a usage error, on standard output when asked.
void print_usage(FILE* to) {
  cli_print_help(artifact_command, to);
}

bool given(const char* value) {
  return value && *value;
}

// The server and the credentials, which every sub-command reads the same way: an option wins
// over the environment, and an empty one counts as not given.
struct server_options {
  const char* url = nullptr;
  const char* token = nullptr;
};

void add_server_options(cli_table& table, server_options& server) {
  table.options.push_back({{"--norvo-url"}, true, cli_store(server.url)});
  table.options.push_back({{"--token"}, true, cli_store(server.token)});
}

std::string option_or_environment(const char* option, const char* variable) {
  if (given(option)) return option;
  const char* value = std::getenv(variable);
  return given(value) ? value : "";
}

std::string server_url(const server_options& server) {
  std::string url = option_or_environment(server.url, "NORVO_URL");
  return url.empty() ? felk_norvo_default_url() : url;
}

// A server URL that begins with "-" would reach curl as an option. 0, or the usage status
// after a message.
int refuse_option_like_server(const server_options& server) {
  const std::string url = server_url(server);
  if (url[0] != '-') return 0;
  std::fprintf(stderr, "felk: invalid server URL '%s'\n", url.c_str());
  return kExitUsage;
}

std::string server_token(const server_options& server) {
  return option_or_environment(server.token, "NORVO_TOKEN");
}

std::vector<std::string> auth_headers(const std::string& token) {
  if (token.empty()) return {};
  return {"Authorization: Bearer " + token};
}

// The length of a request as one command line: its words joined by single blanks, the header,
// the form fields, the output path and the URL each within double quotes, and the backslashes
// and double quotes of the metadata doubled. A request whose line reaches the limit is refused,
// whatever form its arguments finally take.
class command_line {
 public:
  void word(std::string_view w) { add(w.size()); }
  void quoted(std::string_view w) { add(w.size() + 2); }
  void quoted_escaped(std::string_view prefix, std::string_view w) {
    add(prefix.size() + w.size() + count_escaped(w) + 2);
  }
  void header(const std::string& token) {
    if (token.empty()) return;
    word("-H");
    quoted("Authorization: Bearer " + token);
  }

  // True after "felk: command buffer too small" when the line is too long.
  bool refused() const {
    if (length_ < kCommandLineLimit) return false;
    std::fprintf(stderr, "felk: command buffer too small\n");
    return true;
  }

  static std::size_t count_escaped(std::string_view w) {
    std::size_t n = 0;
    for (const char c : w) n += (c == '\\' || c == '"') ? 1 : 0;
    return n;
  }

 private:
  void add(std::size_t n) {
    length_ += n + (empty_ ? 0 : 1);
    empty_ = false;
  }

  std::size_t length_ = 0;
  bool empty_ = true;
};

// Runs curl for the request and tells a child that could not be made from curl's own codes.
// Returns curl's exit code, or -1 after "felk: failed to execute curl".
int run_curl(bk_argv args, const std::string& token, std::string* output) {
  const int code = curl_run(std::move(args), auth_headers(token), output);
  if (code == -1) std::fprintf(stderr, "felk: failed to execute curl\n");
  return code;
}

// Upload.

struct upload_options {
  const char* file = nullptr;
  const char* name = nullptr;
  const char* version = nullptr;
  const char* platform = nullptr;
  const char* type = nullptr;
  const char* metadata = nullptr;
  server_options server;
};

// Every other word: an option this command lacks, or the file (the last one counts).
int read_upload_options(int argc, char** argv, upload_options& o) {
  cli_table table;
  table.options = {
      {{"--name"}, true, cli_store(o.name)},         {{"--version"}, true, cli_store(o.version)},
      {{"--platform"}, true, cli_store(o.platform)}, {{"--type"}, true, cli_store(o.type)},
      {{"--metadata"}, true, cli_store(o.metadata)},
  };
  add_server_options(table, o.server);
  table.other = [&o](const char* word) {
    if (word[0] == '-') return cli_unknown_option(word);
    o.file = word;
    return 0;
  };
  table.missing_value = cli_unknown_option;
  if (const int status = cli_read(argc, argv, 2, artifact_upload_command, table)) return status;
  return refuse_option_like_server(o.server);
}

// The metadata up to the character at which its length, backslashes and double quotes counted
// twice, first reaches the limit.
std::string cut_metadata(std::string_view metadata) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    length += command_line::count_escaped(metadata.substr(i, 1)) + 1;
    if (length >= kMetadataLimit) return std::string(metadata.substr(0, i + 1));
  }
  return std::string(metadata);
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

struct form_field {
  const char* name;
  std::string value;
};

std::vector<form_field> upload_fields(const upload_options& o) {
  std::vector<form_field> fields = {
      {"name", o.name},
      {"version", o.version},
      {"platform", o.platform},
      {"type", given(o.type) ? o.type : "artifact"},
  };
  if (o.metadata) fields.push_back({"metadata", cut_metadata(o.metadata)});
  return fields;
}

bool upload_line_refused(const upload_options& o, const std::vector<form_field>& fields,
                         const std::string& token, const std::string& url) {
  command_line line;
  for (const char* w : {"curl", "-s", "-S", "-X", "POST"}) line.word(w);
  line.header(token);
  line.word("-F");
  line.quoted(std::string("file=@") + o.file);
  for (const auto& field : fields) {
    line.word("-F");
    const std::string prefix = std::string(field.name) + "=";
    if (std::strcmp(field.name, "metadata") == 0) {
      line.quoted_escaped(prefix, field.value);
    } else {
      line.quoted(prefix + field.value);
    }
  }
  line.quoted(url);
  return line.refused();
}

// Text fields go literally ("--form-string"): with "-F", a value beginning with "@" or "<"
// would send a local file, and ";" would cut the value short.
bk_argv upload_command(const upload_options& o, const std::vector<form_field>& fields,
                       const std::string& url) {
  bk_argv args = {"curl", "-s", "-S", "--fail-with-body", "-X", "POST", "-F", form_file(o.file)};
  for (const auto& field : fields) {
    args.push_back("--form-string");
    args.push_back(std::string(field.name) + "=" + field.value);
  }
  args.push_back(url);
  return args;
}

int artifact_upload(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kUploadUsage, stderr);
    return kExitUsage;
  }
  upload_options o;
  if (const int status = read_upload_options(argc, argv, o)) return status;
  if (!o.file) {
    std::fputs(kUploadUsage, stderr);
    return kExitUsage;
  }
  if (!given(o.name) || !given(o.version) || !given(o.platform)) {
    std::fprintf(stderr, "felk: --name, --version, and --platform are required for upload\n");
    return kExitUsage;
  }
  if (!bk_exists(o.file)) {
    std::fprintf(stderr, "felk: file not found: '%s'\n", o.file);
    return kExitFailure;
  }
  const std::string base = server_url(o.server);
  const std::string token = server_token(o.server);
  std::printf("felk: uploading '%s' as %s v%s (%s)...\n", o.file, o.name, o.version, o.platform);

  const std::string url = base + "/api/artifact";
  const auto fields = upload_fields(o);
  if (upload_line_refused(o, fields, token, url)) return kExitFailure;
  std::string answer;
  const int code = run_curl(upload_command(o, fields, url), token, &answer);
  if (code == -1) return kExitFailure;
  // The server's answer is shown whether it accepted the file or not.
  std::fputs(escape_controls(answer).c_str(), stdout);
  if (code != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "felk: upload failed (curl returned %d)\n", code);
    return kExitFailure;
  }
  std::printf("felk: upload complete\n");
  return kExitSuccess;
}

// Download.

struct artifact_ref {
  text<128> name;
  text<64> version;
  text<64> platform;  // the whole rest of the reference, slashes included
};

// 0, or 1 after saying why the reference is not "<name>/<version>/<platform>".
int split_reference(std::string_view reference, artifact_ref& ref) {
  const std::size_t first = reference.find('/');
  const std::size_t second =
      first == std::string_view::npos ? first : reference.find('/', first + 1);
  if (second == std::string_view::npos) {
    std::fprintf(stderr,
                 "felk: invalid artifact reference '%.*s'. Use format: "
                 "<name>/<version>/<platform>\n",
                 static_cast<int>(reference.size()), reference.data());
    return kExitUsage;
  }
  ref.name = reference.substr(0, first);
  ref.version = reference.substr(first + 1, second - first - 1);
  ref.platform = reference.substr(second + 1);
  if (ref.name.empty() || ref.version.empty() || ref.platform.empty()) {
    std::fprintf(stderr, "felk: invalid artifact reference '%.*s'\n",
                 static_cast<int>(reference.size()), reference.data());
    return kExitUsage;
  }
  return 0;
}

// "<name>-<version>-<platform>" in the current directory: a slash of the platform becomes a
// dash, so the file does not land in a subdirectory.
std::string default_output_name(const artifact_ref& ref) {
  std::string out = ref.name.str() + "-" + ref.version.str() + "-" + ref.platform.str();
  for (std::size_t i = ref.name.size() + ref.version.size() + 2; i < out.size(); ++i) {
    if (out[i] == '/') out[i] = '-';
  }
  return out;
}

// The output file, created by this download and by nothing else: a file that is already there,
// or that appears before the download begins, is never written; the file is removed again
// unless the download completes.
class new_output_file {
 public:
  explicit new_output_file(std::string path) : path_(std::move(path)) {}
  new_output_file(const new_output_file&) = delete;
  new_output_file& operator=(const new_output_file&) = delete;
  ~new_output_file() {
    if (created_ && !kept_) unlink(path_.c_str());
  }

  // 0 when this run made the file; else -1 after a message.
  int create() {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) {
        std::fprintf(stderr, "felk: output file '%s' already exists\n", path_.c_str());
      } else {
        std::fprintf(stderr, "felk: cannot write '%s'\n", path_.c_str());
      }
      return -1;
    }
    close(fd);
    created_ = true;
    return 0;
  }
  void keep() { kept_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool created_ = false;
  bool kept_ = false;
};

struct download_options {
  const char* reference = nullptr;
  const char* output = nullptr;
  server_options server;
};

int read_download_options(int argc, char** argv, download_options& o) {
  cli_table table;
  table.options = {{{"--output"}, true, cli_store(o.output)}};
  add_server_options(table, o.server);
  table.other = [&o](const char* word) {
    if (word[0] == '-') return cli_unknown_option(word);
    o.reference = word;
    return 0;
  };
  table.missing_value = cli_unknown_option;
  if (const int status = cli_read(argc, argv, 2, artifact_download_command, table)) return status;
  return refuse_option_like_server(o.server);
}

int artifact_download(int argc, char** argv) {
  download_options o;
  if (argc >= 3) {
    if (const int status = read_download_options(argc, argv, o)) return status;
  }
  if (!o.reference) {
    std::fputs(kDownloadUsage, stderr);
    return kExitUsage;
  }
  artifact_ref ref;
  if (const int status = split_reference(o.reference, ref)) return status;
  const text<1024> output_path = given(o.output) ? o.output : default_output_name(ref);
  new_output_file output(output_path.str());
  if (output.create() != 0) return kExitFailure;

  const text<1024> url = server_url(o.server) + "/api/artifact/" + ref.name.str() + "/" +
                         ref.version.str() + "/" + ref.platform.str();
  std::printf("felk: downloading %s v%s (%s)...\n", ref.name.c_str(), ref.version.c_str(),
              ref.platform.c_str());
  std::printf("felk: from %s\n", url.c_str());
  const std::string token = server_token(o.server);

  command_line line;
  for (const char* w : {"curl", "-L", "-s", "-S", "-f", "-o"}) line.word(w);
  line.quoted(output.path());
  line.header(token);
  line.quoted(url);
  if (line.refused()) return kExitFailure;
  if (curl_run({"curl", "-L", "-s", "-S", "-f", "-o", output.path(), url.str()},
               auth_headers(token)) != 0) {
    std::fprintf(stderr, "felk: download failed\n");
    return kExitFailure;
  }
  struct stat st;
  if (stat(output.path().c_str(), &st) != 0 || st.st_size == 0) {
    std::fprintf(stderr, "felk: download produced empty or missing file\n");
    return kExitFailure;
  }
  output.keep();
  std::printf("felk: downloaded to %s (%lld bytes)\n", output.path().c_str(),
              static_cast<long long>(st.st_size));
  return kExitSuccess;
}

// List.

struct list_options {
  const char* name = nullptr;
  const char* platform = nullptr;
  const char* type = nullptr;
  const char* limit = nullptr;
  bool json = false;
  server_options server;
};

int read_list_options(int argc, char** argv, list_options& o) {
  cli_table table;
  table.options = {
      {{"--name"}, true, cli_store(o.name)}, {{"--platform"}, true, cli_store(o.platform)},
      {{"--type"}, true, cli_store(o.type)}, {{"--limit"}, true, cli_store(o.limit)},
      {{"--json"}, false, cli_set(o.json)},
  };
  add_server_options(table, o.server);
  table.other = [](const char* word) {
    return word[0] == '-' ? cli_unknown_option(word) : cli_unexpected(word);
  };
  table.missing_value = cli_unknown_option;
  if (const int status = cli_read(argc, argv, 2, artifact_list_command, table)) return status;
  return refuse_option_like_server(o.server);
}

// Leading blanks, a sign and digits, as a decimal number; anything else reads as 0, and a value
// not above 0 means no limit.
int read_limit(const char* value) {
  if (!value) return 0;
  const long n = std::strtol(value, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  return n > 0 ? static_cast<int>(n) : 0;
}

std::string list_query(const list_options& o, int limit) {
  std::string query;
  const auto add = [&query](const char* key, const std::string& value) {
    query.append(query.empty() ? "?" : "&").append(key).append("=").append(value);
  };
  if (o.name) add("name", o.name);
  if (o.platform) add("platform", o.platform);
  if (o.type) add("type", o.type);
  if (limit > 0) add("limit", std::to_string(limit));
  return query;
}

int artifact_list(int argc, char** argv) {
  list_options o;
  if (const int status = read_list_options(argc, argv, o)) return status;
  const int limit = read_limit(o.limit);
  const std::string url = server_url(o.server) + "/api/artifacts" + list_query(o, limit);
  if (url.size() >= kListUrlLimit) {
    std::fprintf(stderr, "felk: URL buffer too small\n");
    return kExitFailure;
  }
  std::printf("felk: fetching artifact list...\n");
  const std::string token = server_token(o.server);

  command_line line;
  for (const char* w : {"curl", "-s", "-S", "-f"}) line.word(w);
  line.header(token);
  line.quoted(url);
  if (line.refused()) return kExitFailure;
  std::string answer;
  const int code = run_curl({"curl", "-s", "-S", "-f", url}, token, &answer);
  if (code == -1) return kExitFailure;
  if (code != 0 || answer.empty()) {
    std::fprintf(stderr, "felk: failed to fetch artifact list (curl returned %d)\n", code);
    return kExitFailure;
  }
  return artifact_list_show(answer, o.json, limit);
}

}  // namespace

int cmd_artifact(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return kExitUsage;
  }
  const std::string_view sub = argv[1];
  if (sub == "upload") return artifact_upload(argc, argv);
  if (sub == "download") return artifact_download(argc, argv);
  if (sub == "list") return artifact_list(argc, argv);
  if (sub == "--help" || sub == "-h") {
    print_usage(stdout);
    return kExitSuccess;
  }
  std::fprintf(stderr, "felk: unknown artifact subcommand '%s'\n", argv[1]);
  std::fputs(kUsageLine, stderr);
  return kExitUsage;
}
