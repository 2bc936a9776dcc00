/*
 * Builds a project endpoint. It checks the manifest, the endpoint name and that every dependency
 * is fetched, then regenerates build/app.json through cmd_configure when the file is missing or
 * was made for another endpoint. Next it picks the FPGA tool, from --tool or the first one found
 * on PATH, and reads the board from build/app.json. Without --run it prints the brask command
 * line; with --run it replaces this process with brask through execvp.
 */
#include "cmd_build.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd_configure.hpp"
#include "compat.hpp"
#include "felk.hpp"
#include "json_helpers.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "report.hpp"

// The first word, unless it begins with "-", names the endpoint; every other word is ignored.
const command_decl build_command{
    .words = "build",
    .usage = {"build [<endpoint>] [--tool <tool>] [--run]"},
    .options = {{.names = {"--tool"},
                 .value = "<tool>",
                 .help = "the FPGA tool (default: vivado, quartus or ghdl, whichever is found)"},
                {.names = {"--run"},
                 .help = "start the build tool brask instead of printing its command"}},
    .column = 16,
    .other_words = cli_other_words::ignored,
};

namespace {

struct build_options {
  const char* endpoint = nullptr;
  std::string tool;
  bool run = false;
};

int read_options(int argc, char** argv, build_options& o) {
  // The endpoint is taken here; cli_read starts at index 1 and ignores non-option words, so the
  // endpoint word is not refused.
  if (argc >= 2 && argv[1][0] != '-') o.endpoint = argv[1];
  const char* tool = nullptr;
  const cli_table table{
      .options = {{{"--tool"}, true, cli_store(tool)}, {{"--run"}, false, cli_set(o.run)}},
  };
  if (const int status = cli_read(argc, argv, 1, build_command, table); status != 0) return status;
  if (tool) o.tool = tool;
  return 0;
}

bool all_dependencies_fetched(const felk_manifest_t& m) {
  for (const auto& d : m.deps) {
    // Stops at the first dependency whose directory is missing, naming it.
    if (!bk_is_dir(pkg_manifest_dep_dir(d))) {
      report_errorf("dependency '%s' not fetched. Run 'felk fetch' first.", d.name.c_str());
      return false;
    }
  }
  return true;
}

// Why build/app.json has to be generated again, or null when it can be used: a description
// made for another endpoint would build another board.
const char* description_out_of_date(const char* endpoint) {
  if (!bk_exists("build/app.json")) return "not found";
  // Without an endpoint, any existing description is used, whatever endpoint it was made for.
  if (!endpoint) return nullptr;
  json_ptr app = json_load("build/app.json");
  const char* made_for = json_string_member(app.get(), "endpoint");
  // A description that lacks the endpoint member counts as out of date.
  if (made_for && std::strcmp(made_for, endpoint) == 0) return nullptr;
  return "was generated for another endpoint";
}

bool prints_a_line(const char* command_line) {
  FILE* pipe = bk_popen(command_line, "r");
  if (!pipe) return false;
  char line[1024];
  const bool printed = std::fgets(line, sizeof line, pipe) != nullptr;
  // The rest of the output is read and dropped, so the command is not left writing into a closed
  // pipe.
  while (std::fgets(line, sizeof line, pipe)) {
  }
  bk_pclose(pipe);
  return printed;
}

// The probes are fixed command lines without outside input.
std::string detect_tool() {
  static const struct {
    const char* probe;
    const char* tool;
  } kProbes[] = {{"which vivado 2>/dev/null", "vivado"},
                 {"which quartus_sh 2>/dev/null", "quartus"},
                 {"which ghdl 2>/dev/null", "ghdl"}};
  // The order sets precedence: with both vivado and ghdl installed, vivado is chosen.
  for (const auto& p : kProbes) {
    if (prints_a_line(p.probe)) return p.tool;
  }
  return {};
}

int exec_brask(const std::string& board, const std::string& tool) {
  if (!bk_cmd_available("brask")) {
    report_errorf(
        "brask is not installed (not found on PATH); the build command is: brask "
        "run build -b %s --tool %s",
        board.c_str(), tool.c_str());
    return kExitFailure;
  }
  std::fprintf(stderr, "felk: starting: brask run build -b %s --tool %s\n", board.c_str(),
               tool.c_str());
  // Both streams are flushed because execvp replaces the process, and buffered text would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  const char* args[] = {"brask",       "run",    "build",      "-b",
                        board.c_str(), "--tool", tool.c_str(), nullptr};
  execvp("brask", const_cast<char* const*>(args));
  // Reached only when execvp fails; on success execvp never returns.
  std::perror("felk: exec brask failed");
  return kExitFailure;
}

}  // namespace

// The "board" member of build/app.json, or the empty text.
static std::string read_board_arg() {
  json_ptr app = json_load("build/app.json");
  const char* board = json_string_member(app.get(), "board");
  return board ? board : "";
}

int cmd_build(int argc, char** argv) {
  felk_manifest_t manifest;
  // The manifest is loaded before options are read, so a missing manifest is reported even when
  // the options are bad.
  if (pkg_manifest_load_project(manifest) != 0) return kExitFailure;
  build_options o;
  if (const int status = read_options(argc, argv, o); status != 0) return status;
  if (o.endpoint && !pkg_manifest_find_endpoint(manifest, o.endpoint)) {
    report_errorf("endpoint '%s' not found", o.endpoint);
    return kExitFailure;
  }
  if (!all_dependencies_fetched(manifest)) return kExitFailure;
  const char* stale = description_out_of_date(o.endpoint);
  if (stale) {
    std::printf("felk: build/app.json %s, running configure first...\n", stale);
    char configure_word[] = "configure";
    // A null-terminated argv for configure; passing argc 1 leaves the null endpoint unused when
    // none was given.
    char* configure_argv[] = {configure_word, const_cast<char*>(o.endpoint), nullptr};
    // A non-zero status from configure is returned as is.
    const int status = cmd_configure(o.endpoint ? 2 : 1, configure_argv);
    if (status != 0) return status;
  }
  if (o.tool.empty()) {
    o.tool = detect_tool();
    if (o.tool.empty()) {
      report_error("no FPGA tool found (vivado, quartus, ghdl). Specify with --tool <name>");
      return kExitFailure;
    }
    std::printf("felk: detected tool: %s\n", o.tool.c_str());
  }
  // Read after any configure run, so a freshly generated description is used.
  const std::string board = read_board_arg();
  if (board.empty()) {
    report_error("build/app.json ne contient pas de board.");
    std::fprintf(stderr, "  Vérifie que l'endpoint déclare un target dans felk.json\n");
    std::fprintf(stderr, "  et que le fichier board existe (targets/, boards/...).\n");
    return kExitFailure;
  }
  // Without --run, only the command is printed and the exit status is 0.
  if (!o.run) {
    std::printf("brask run build -b %s --tool %s\n", board.c_str(), o.tool.c_str());
    std::printf("felk: to build now, add --run or copy-paste the command above\n");
    return 0;
  }
  return exec_brask(board, o.tool);
}
