// The client of the artifact server's HTTP API: upload, download and list requests, each built
// once, sent by curl, and their failures returned as values for the command to print.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "interrupt.hpp"
#include "text.hpp"

// The outcome of one step: the exit status it calls for (kExitSuccess, kExitUsage or
// kExitFailure) and, on failure, the whole lines that say why ("felk: ...\n").
struct artifact_result {
  int status = 0;
  std::string error;

  bool ok() const { return status == 0; }
  static artifact_result failure(std::string line, int status = -1);
};

// The server and token of the `artifact` command: its options, then NORVO_URL and NORVO_TOKEN
// (felk_norvo_server without the configuration file), then the built-in default URL.
felk_norvo_server_t artifact_server_of(const char* url_option, const char* token_option);

// A server URL beginning with "-" would reach curl as an option: a usage error.
artifact_result artifact_refuse_option_like_server(const felk_norvo_server_t& server);

// Upload.

struct artifact_upload_form {
  std::string file;
  std::string name;
  std::string version;
  std::string platform;
  std::string type;                     // "artifact" when empty
  std::optional<std::string> metadata;  // sent cut (artifact_cut_metadata)
};

// Refuses a form without a name, a version or a platform (a usage error) or whose file is
// missing.
artifact_result artifact_upload_check(const artifact_upload_form& form);

// Sends the form. `answer` receives what the server sent back, accepted or not, to be shown.
artifact_result artifact_send_upload(const felk_norvo_server_t& server,
                                     const artifact_upload_form& form, std::string& answer);

// Download.

struct artifact_ref {
  text<128> name;
  text<64> version;
  text<64> platform;  // the whole rest of the reference, slashes included
};

// "<name>/<version>/<platform>", or a usage error saying why not.
artifact_result artifact_ref_read(std::string_view reference, artifact_ref& ref);

// "<name>-<version>-<platform>" with the platform's slashes as dashes, so that the file lands
// in the current directory.
std::string artifact_default_output(const artifact_ref& ref);

// "<server>/api/artifact/<name>/<version>/<platform>", cut at 1023 characters.
std::string artifact_download_url(const felk_norvo_server_t& server, const artifact_ref& ref);

// A download into a file of its own: nothing already at the output path (a link or a directory
// included) is written or replaced. The bytes go to a new file beside it, which takes the
// output's name only once complete; it is removed on failure, when the object goes, and on
// SIGINT or SIGTERM, which also stop curl.
class artifact_download_file {
 public:
  explicit artifact_download_file(std::string output) : output_(std::move(output)) {}
  artifact_download_file(const artifact_download_file&) = delete;
  artifact_download_file& operator=(const artifact_download_file&) = delete;
  ~artifact_download_file();

  // Refuses an output path that is taken; makes the file the bytes go to.
  artifact_result create();
  // Downloads the URL and, when complete and not empty, puts the file in place with its size.
  artifact_result fetch(const felk_norvo_server_t& server, const std::string& url, long long& size);
  const std::string& output() const { return output_; }

 private:
  artifact_result put_in_place();
  void discard();

  std::string output_;
  std::string partial_;
  std::optional<removed_on_interrupt> removed_;
};

// List.

// The --limit value: a positive decimal number (one larger than the program counts reads as the
// largest), or 0 when none was given; anything else is a usage error.
artifact_result artifact_read_limit(const char* value, int& limit);

struct artifact_list_filter {
  const char* name = nullptr;
  const char* platform = nullptr;
  const char* type = nullptr;
  int limit = 0;  // above 0: the most artifacts asked for
};

// "<server>/api/artifacts" and the query, or the refusal of a URL that reaches 1024 characters.
artifact_result artifact_list_url(const felk_norvo_server_t& server,
                                  const artifact_list_filter& filter, std::string& url);

// Asks for the list; `answer` receives the server's answer.
artifact_result artifact_list_fetch(const felk_norvo_server_t& server, const std::string& url,
                                    std::string& answer);
