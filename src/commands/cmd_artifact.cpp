/*
 * Handles 'artifact', whose upload, download and list sub-commands talk to a norvo server.
 * cmd_artifact picks the sub-command from the first word. Each sub-command fills its options
 * struct through read_with_server, which adds the shared --norvo-url and --token options to that
 * sub-command's table. Checks, file steps and network steps each return an artifact_result; on
 * failure, report writes its error text to standard error and hands back its status as the exit
 * status. The command_decl values drive both cli_read and the help output.
 */
#include "cmd_artifact.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "artifact_answer.hpp"
#include "artifact_client.hpp"
#include "compat.hpp"
#include "felk.hpp"
#include "options.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

// Every subcommand reads the server and the credentials the same way.
const std::vector<cli_option_decl> kServerOptions = {
    {.names = {"--norvo-url"},
     .value = "<url>",
     .help = std::string("norvo server URL (default: ") + felk_norvo_default_url() + ")"},
    {.names = {"--token"}, .value = "<token>", .help = "auth token (default: $NORVO_TOKEN)"},
};

// Takes the list by value and appends the server options last, so they follow the sub-command's
// own options in help. The declarations below call this during static initialisation, which works
// because kServerOptions is defined above them in this file.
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

// Unlike upload and download, it takes no operand; its table refuses every word outside the
// options.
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

// The epilogue reads felk_norvo_default_url once, when this declaration is initialised.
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

// "Usage: felk " and the first line of the command's first form, on standard error: the usage
// status.
int usage_error(const command_decl& decl) {
  const std::string form(decl.usage.front().substr(0, decl.usage.front().find('\n')));
  std::fprintf(stderr, "Usage: felk %s\n", form.c_str());
  return kExitUsage;
}

std::string or_empty(const char* value) {
  // Turns an absent option into an empty text, leaving artifact_upload_check to judge missing
  // values.
  return value ? value : "";
}

// The server and the credentials, which every sub-command reads the same way: an option wins
// over the environment, and an empty one counts as not given.
struct server_options {
  const char* url = nullptr;
  const char* token = nullptr;
};

felk_norvo_server_t server_of(const server_options& server) {
  return artifact_server_of(server.url, server.token);
}

// 0, or the status after the message.
int report(const artifact_result& result) {
  // It is also called on successful results, so its status is what callers test.
  std::fputs(result.error.c_str(), stderr);
  return result.status;
}

// Reads the sub-command's words with the server options added; an option missing its value is
// an unknown option. A server URL that begins with "-" would reach curl as an option: a usage
// error. 0, or the status after a message.
int read_with_server(int argc, char** argv, const command_decl& decl, cli_table table,
                     server_options& server) {
  // The table is a copy, so appending the server options leaves the caller's table unchanged.
  table.options.push_back({{"--norvo-url"}, true, cli_store(server.url)});
  table.options.push_back({{"--token"}, true, cli_store(server.token)});
  table.missing_value = cli_unknown_option;
  if (const int status = cli_read(argc, argv, 2, decl, table)) return status;
  // The check on the server URL runs only after all words are read, so it sees the final value.
  return report(artifact_refuse_option_like_server(server_of(server)));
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
  // Every word that is not an option goes through cli_operand into o.file.
  table.other = cli_operand(o.file);
  return read_with_server(argc, argv, artifact_upload_command, table, o.server);
}

int artifact_upload(int argc, char** argv) {
  // 'artifact upload' with nothing after it is a usage error, raised before any parsing.
  if (argc < 3) return usage_error(artifact_upload_command);
  upload_options o;
  if (const int status = read_upload_options(argc, argv, o)) return status;
  // Options alone, without a file word, are also a usage error.
  if (!o.file) return usage_error(artifact_upload_command);
  // A missing name, version, platform or type becomes an empty text; metadata stays optional, so
  // an absent value differs from an empty one.
  const artifact_upload_form form{
      .file = o.file,
      .name = or_empty(o.name),
      .version = or_empty(o.version),
      .platform = or_empty(o.platform),
      .type = or_empty(o.type),
      .metadata = o.metadata ? std::optional<std::string>(o.metadata) : std::nullopt,
  };
  // The form is checked before anything is sent, so a form that fails the check never reaches the
  // server.
  if (const artifact_result checked = artifact_upload_check(form); !checked.ok()) {
    return report(checked);
  }
  const felk_norvo_server_t server = server_of(o.server);
  std::printf("felk: uploading '%s' as %s v%s (%s)...\n", o.file, o.name, o.version, o.platform);
  std::string answer;
  const artifact_result sent = artifact_send_upload(server, form, answer);
  // The server's answer is shown whether it accepted the file or not.
  std::fputs(escape_controls(answer).c_str(), stdout);
  if (!sent.ok()) {
    // Standard output is flushed before the error goes to standard error, so the server's answer
    // appears first on a shared terminal.
    std::fflush(stdout);
    return report(sent);
  }
  std::printf("felk: upload complete\n");
  return kExitSuccess;
}

// Download.

struct download_options {
  const char* reference = nullptr;
  const char* output = nullptr;
  server_options server;
};

int read_download_options(int argc, char** argv, download_options& o) {
  cli_table table;
  table.options = {{{"--output"}, true, cli_store(o.output)}};
  table.other = cli_operand(o.reference);
  return read_with_server(argc, argv, artifact_download_command, table, o.server);
}

int artifact_download(int argc, char** argv) {
  // With only 'artifact download', no reading is done, and the missing reference gives the usage
  // error below.
  download_options o;
  if (argc >= 3) {
    if (const int status = read_download_options(argc, argv, o)) return status;
  }
  if (!o.reference) return usage_error(artifact_download_command);
  artifact_ref ref;
  // artifact_ref_read splits the reference text into name, version and platform; a malformed
  // reference ends the command here.
  if (const artifact_result read = artifact_ref_read(o.reference, ref); !read.ok()) {
    return report(read);
  }
  // An empty --output counts as absent, so the file name then comes from artifact_default_output.
  artifact_download_file output(o.output && *o.output ? text<1024>(o.output).str()
                                                      : artifact_default_output(ref));
  // The output file is created before the request, so a path that cannot be written fails without
  // any download.
  if (const artifact_result created = output.create(); !created.ok()) return report(created);

  const felk_norvo_server_t server = server_of(o.server);
  const std::string url = artifact_download_url(server, ref);
  std::printf("felk: downloading %s v%s (%s)...\n", ref.name.c_str(), ref.version.c_str(),
              ref.platform.c_str());
  std::printf("felk: from %s\n", url.c_str());
  // Filled by fetch with the byte count printed below.
  long long size = 0;
  if (const artifact_result fetched = output.fetch(server, url, size); !fetched.ok()) {
    return report(fetched);
  }
  std::printf("felk: downloaded to %s (%lld bytes)\n", output.output().c_str(), size);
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
  // There is no operand: a word starting with '-' is an unknown option, and any other word is
  // unexpected.
  table.other = [](const char* word) {
    return word[0] == '-' ? cli_unknown_option(word) : cli_unexpected(word);
  };
  return read_with_server(argc, argv, artifact_list_command, table, o.server);
}

int artifact_list(int argc, char** argv) {
  list_options o;
  if (const int status = read_list_options(argc, argv, o)) return status;
  int limit = 0;
  // artifact_read_limit turns the --limit text, which may be null, into a number; that number goes
  // into the filter and to artifact_list_show.
  if (const artifact_result read = artifact_read_limit(o.limit, limit); !read.ok()) {
    return report(read);
  }
  const felk_norvo_server_t server = server_of(o.server);
  std::string url;
  // The filter carries the parsed limit, not the raw text.
  const artifact_list_filter filter{o.name, o.platform, o.type, limit};
  if (const artifact_result formed = artifact_list_url(server, filter, url); !formed.ok()) {
    return report(formed);
  }
  std::printf("felk: fetching artifact list...\n");
  std::string answer;
  if (const artifact_result fetched = artifact_list_fetch(server, url, answer); !fetched.ok()) {
    return report(fetched);
  }
  // The exit status is artifact_list_show's result, given the answer, the --json flag and the
  // limit.
  return artifact_list_show(answer, o.json, limit);
}

}  // namespace

int cmd_artifact(int argc, char** argv) {
  // With no sub-command, the full help goes to standard error with the usage status; --help and -h
  // print it to standard output and succeed.
  if (argc < 2) {
    cli_print_help(artifact_command, stderr);
    return kExitUsage;
  }
  const std::string_view sub = argv[1];
  if (sub == "upload") return artifact_upload(argc, argv);
  if (sub == "download") return artifact_download(argc, argv);
  if (sub == "list") return artifact_list(argc, argv);
  if (sub == "--help" || sub == "-h") {
    cli_print_help(artifact_command, stdout);
    return kExitSuccess;
  }
  // The unknown word is named, then the first usage form 'artifact upload|download|list [options]'
  // is printed.
  report_errorf("unknown artifact subcommand '%s'", argv[1]);
  return usage_error(artifact_command);
}
