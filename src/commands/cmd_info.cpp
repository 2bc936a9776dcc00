/*
 * Implements "info". With no arguments it describes the project's own manifest, felk.json or else
 * pkg.json. With a name it loads every index, takes the first entry of that name, and prints its
 * fields and versions. With --readme it also fetches that entry's README from the GitLab server,
 * trying develop, master and main in turn. Text from an index, a manifest or the server passes
 * through escape_controls before it is printed.
 */
#include "cmd_info.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "compat.hpp"
#include "curl_run.hpp"
#include "felk.hpp"
#include "gitlab_client.hpp"
#include "index.hpp"
#include "json_helpers.hpp"
#include "offline.hpp"
#include "options.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

// Versions shown without --all: the last ones in the index's order.
constexpr int kShownVersions = 10;

}  // namespace

const command_decl info_command{
    .words = "info",
    .usage = {"info [<name>] [--readme] [--all]"},
    .rows = {{"<name>",
              "Library or tool name to look up in the index\n"
              "(omit to show info about the current project)"}},
    .options = {{.names = {"--readme"}, .help = "Also fetch and display the README from GitLab"},
                {.names = {"--all"},
                 .help =
                     "Show all versions (default: last " + std::to_string(kShownVersions) + ")"}},
    .column = 12,
    .epilogue =
        "\nExamples:\n"
        "  felk info\n"
        "  felk info global\n"
        "  felk info global --readme\n",
};

namespace {

struct info_options {
  bool readme = false;
  bool all = false;
};

int unknown_option(const char* word) {
  report_errorf("info: unknown option '%s'", word);
  return kExitUsage;
}

// 0 with the options after the name read, or 1 after a usage message.
int read_options(int argc, char** argv, info_options& o) {
  // Options are read from argv[2], after the name. Any other word goes to unknown_option, which
  // reports it and returns kExitUsage.
  const cli_table table{
      .options = {{{"--readme"}, false, cli_set(o.readme)}, {{"--all"}, false, cli_set(o.all)}},
      .other = unknown_option,
  };
  return cli_read(argc, argv, 2, info_command, table);
}

// The manifest at path when it is a regular file that parses and names the project.
json_ptr load_named_manifest(const char* path) {
  // Anything that is not a regular file, such as a directory, is skipped before parsing.
  if (!bk_is_regular_file(path)) return nullptr;
  json_ptr doc = json_load(path);
  // A manifest that fails to parse or has no string "name" counts as absent, so pkg.json is tried
  // next.
  if (!doc || !json_string_member(doc.get(), "name")) return nullptr;
  return doc;
}

// Index fields, README text and manifests (a project's may come from a fetched package) are
// shown with control characters escaped.
void print_field(const char* label, std::string_view value) {
  std::printf("%s%s\n", label, escape_controls(value).c_str());
}

int describe_project() {
  json_ptr doc = load_named_manifest("felk.json");
  if (!doc) doc = load_named_manifest("pkg.json");
  if (!doc) {
    report_error("no felk.json found in current directory");
    return -1;
  }
  const cJSON* root = doc.get();
  print_field("Name:         ", json_string_member(root, "name"));
  if (const char* v = json_string_member(root, "version")) print_field("Version:      ", v);
  if (const char* d = json_string_member(root, "description")) print_field("Description:  ", d);
  // Dependencies come from the "dependencies" object inside "felk", and each one is shown by its
  // member key.
  const cJSON* deps = json_get_object(json_get_object(root, "felk"), "dependencies");
  if (deps && deps->child) {
    std::printf("Dependencies:\n");
    for (const cJSON* dep = deps->child; dep; dep = dep->next) print_field("  - ", dep->string);
  }
  return 0;
}

void print_versions(const felk_lib_t& lib, bool all) {
  const int total = static_cast<int>(lib.versions.size());
  // Without --all, only the last 10 versions are shown: 25 versions give first = 15, so indices 24
  // down to 15 print newest-first and the note says 15 more. 7 versions give first = 0, so all are
  // shown.
  const int first = !all && total > kShownVersions ? total - kShownVersions : 0;
  std::printf("\nVersions:\n");
  for (int i = total - 1; i >= first; --i) {
    const felk_lib_version_t& v = lib.versions[i];
    std::printf("  %s  (commit: %s)\n", escape_controls(v.version).c_str(),
                v.commit.empty() ? "?" : escape_controls(v.commit).c_str());
    if (v.artifacts.empty()) continue;
    std::printf("    artifacts:\n");
    for (const auto& a : v.artifacts)
      std::printf("        %s\n", escape_controls(a.platform).c_str());
  }
  if (first > 0) std::printf("  ... and %d more (use --all to show all versions)\n", first);
}

void describe_entry(const felk_lib_t& lib, bool all) {
  print_field("Name:        ", lib.name);
  print_field("Description: ", lib.description);
  // An empty type is shown as "library" and an empty language as "vhdl".
  print_field("Type:        ", lib.type.empty() ? "library" : lib.type.str());
  print_field("Language:    ", lib.language.empty() ? "vhdl" : lib.language.str());
  std::string latest;
  // The Latest line appears only when a best version resolves.
  if (felk_index_resolve_best_version(lib, nullptr, 1, &latest, nullptr) == 0) {
    print_field("Latest:      ", latest);
  }
  print_field("Repository:  ", lib.repository);
  if (!lib.index_name.empty()) print_field("From index:  ", lib.index_name);
  if (!lib.versions.empty()) print_versions(lib, all);
}

// Prints the README of one branch when the server has one there; false otherwise.
bool show_readme_of_branch(const std::string& base, const std::string& project,
                           const std::string& header, const char* branch) {
  // Requests longer than this are refused rather than sent cut.
  constexpr std::size_t kMaxRequestText = 4095;
  const std::string url =
      gitlab_project_api(base, project) + "/repository/files/README.md/raw?ref=" + branch;
  // The URL and the header are each checked against the limit.
  if (url.size() > kMaxRequestText || header.size() > kMaxRequestText) {
    report_error("command buffer too small for README fetch");
    return false;
  }
  std::string body;
  // With -f, curl fails on HTTP error statuses. An empty body also counts as no README, so the
  // next branch is tried.
  if (curl_run({"curl", "-s", "-f", url}, {header}, &body) != 0 || body.empty()) return false;
  const std::string shown = escape_controls(body);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  if (shown.back() != '\n') std::printf("\n");
  return true;
}

void show_readme(const felk_lib_t& lib) {
  std::string path;
  if (felk_extract_gitlab_project(lib.repository.str(), path) != 0) {
    std::printf("  (could not parse repository URL: %s)\n",
                escape_controls(lib.repository).c_str());
    return;
  }
  std::printf("\n--- README (%s) ---\n", escape_controls(path).c_str());
  const std::string base = felk_setting_gitlab_base_url();
  // The offline check comes first, so no request is made in offline mode even when a server is
  // configured.
  if (felk_offline()) {
    std::printf("  (offline: the README is not fetched)\n");
  } else if (base.empty()) {
    std::printf("  (FELK_GITLAB_URL is not set: no GitLab server to read the README from)\n");
  } else {
    const std::string header = "Authorization: Bearer " + gitlab_readme_token();
    bool found = false;
    // Branches are tried in this order, and the first one that has a README ends the search.
    for (const char* branch : {"develop", "master", "main"}) {
      if ((found = show_readme_of_branch(base, path, header, branch))) break;
    }
    if (!found) std::printf("  (README not found or not accessible on develop/master/main)\n");
  }
  std::printf("---\n");
}

int describe_index_entry(const char* name, const info_options& o) {
  felk_index_state_t catalogue;
  if (felk_index_load_all(catalogue) != 0) {
    report_error("could not load indexes (use 'felk index add' first)");
    return -1;
  }
  const felk_lib_t* lib = felk_index_first_entry(catalogue, name);
  if (!lib) {
    report_errorf("'%s' not found in any configured index", name);
    return -1;
  }
  describe_entry(*lib, o.all);
  if (o.readme) show_readme(*lib);
  return 0;
}

}  // namespace

int cmd_info(int argc, char** argv) {
  if (argc <= 1) return describe_project();
  const std::string_view first = argv[1];
  // argv[1] is always used as the name, so an option before any name is refused here: "info --all"
  // fails.
  if (!first.empty() && first.front() == '-') {
    report_errorf("info: unknown option '%s'", argv[1]);
    return kExitUsage;
  }
  info_options o;
  // Any failure while reading options exits with kExitUsage, whatever status cli_read returned.
  if (read_options(argc, argv, o) != 0) return kExitUsage;
  return describe_index_entry(argv[1], o);
}
