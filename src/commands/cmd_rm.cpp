/*
 * Removes a dependency, an endpoint or a board from the project's manifest. 'endpoint' or 'board'
 * in first place is a form word followed by the name; any other first word is a dependency name.
 * The manifest is read once before the project lock, only so a missing manifest is reported ahead
 * of a usage error. It is then read again under project_lock_take, edited and saved through save.
 * A removed dependency's directory stays on disk and is only pointed out.
 */
#include "cmd_rm.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "compat.hpp"
#include "felk.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_lock.hpp"
#include "report.hpp"
#include "text.hpp"

namespace {

// Words after the name are ignored.
const command_decl rm_endpoint_command{
    .words = "rm endpoint",
    .usage = {"rm endpoint <name>"},
    .rows = {{"<name>", "the endpoint to remove from felk.json"}},
    .column = 8,
    .other_words = cli_other_words::ignored,
};

const command_decl rm_board_command{
    .words = "rm board",
    .usage = {"rm board <name>"},
    .rows = {{"<name>", "the board to remove from felk.json"}},
    .column = 8,
    .other_words = cli_other_words::ignored,
};

}  // namespace

// The top-level usage reuses the first usage line of each sub-form, so all three stay in step.
const command_decl rm_command{
    .words = "rm",
    .usage = {"rm <name>", rm_endpoint_command.usage[0], rm_board_command.usage[0]},
    .other_words = cli_other_words::ignored,
    .subcommands = {&rm_endpoint_command, &rm_board_command},
};

namespace {

int save(const felk_manifest_t& m) {
  return pkg_manifest_save(pkg_manifest_path(), m);
}

// The form is already known to be endpoint or board; the name must sit in argv[2].
int check_endpoint_or_board_usage(std::string_view form, int argc, char** argv) {
  if (argc < 3) {
    report_errorf("usage: rm %s <name>", form == "endpoint" ? "endpoint" : "board");
    return kExitUsage;
  }
  return cli_refuse_option_as_name("rm", argv[2]);
}

// Removal and save run in that order and stop at the first failure, so the success line prints
// only after the manifest was written. The name printed is the raw argument.
int remove_endpoint_or_board(felk_manifest_t& m, std::string_view form, char** argv) {
  const char* name = argv[2];
  if (form == "endpoint") {
    if (pkg_manifest_remove_endpoint(m, name) != 0 || save(m) != 0) return kExitFailure;
    std::printf("felk: removed endpoint '%s'\n", name);
  } else {
    if (pkg_manifest_remove_board(m, name) != 0 || save(m) != 0) return kExitFailure;
    std::printf("felk: removed board '%s'\n", name);
  }
  return 0;
}

// The directory of the project's dependency of that name, or an empty text when there is none.
std::string place_of_dependency(const felk_manifest_t& m, std::string_view name) {
  for (const auto& d : m.deps) {
    // The first dependency of that name decides. cmd_rm asks for its directory before removal,
    // while the entry still exists.
    if (d.name == name) return pkg_manifest_dep_dir(d);
  }
  return {};
}

}  // namespace

int cmd_rm(int argc, char** argv) {
  if (argc < 2) {
    report_error("usage: rm <name>");
    std::fprintf(stderr, "       rm endpoint <name>\n");
    std::fprintf(stderr, "       rm board <name>\n");
    return kExitUsage;
  }
  if (const int status = cli_refuse_option_as_name("rm", argv[1]); status != 0) return status;
  felk_manifest_t unlocked;
  if (pkg_manifest_load_project(unlocked) != 0) return kExitFailure;
  const std::string_view form = argv[1];
  // A first word of 'endpoint' or 'board' always selects the form, so 'rm endpoint x' removes
  // endpoint x.
  const bool by_kind = form == "endpoint" || form == "board";
  if (by_kind) {
    if (const int status = check_endpoint_or_board_usage(form, argc, argv); status != 0) {
      return status;
    }
  }
  // Read again under the project lock, held until the manifest is saved, so that no other
  // run's edit is lost; the first reading only puts a missing manifest before a usage error.
  if (project_lock_take() != 0) return kExitFailure;
  felk_manifest_t m;
  if (pkg_manifest_load_project(m) != 0) return kExitFailure;
  if (by_kind) return remove_endpoint_or_board(m, form, argv);
  const std::string place = place_of_dependency(m, argv[1]);
  if (pkg_manifest_remove_dep(m, argv[1]) != 0) {
    // Only suggestions are printed here, and only when closest_names finds any; no error line is
    // added.
    const auto close = closest_names(argv[1], pkg_manifest_dep_names(m));
    if (!close.empty())
      std::fprintf(stderr, "  (did you mean %s?)\n", quoted_choices(close).c_str());
    return kExitFailure;
  }
  if (save(m) != 0) return kExitFailure;
  std::printf("felk: removed '%s'\n", argv[1]);
  // The directory is mentioned only when it still exists; nothing on disk is deleted.
  if (!place.empty() && bk_is_dir(place)) {
    std::printf("felk: %s stays in place; remove it yourself when nothing needs it\n",
                escape_controls(place).c_str());
  }
  return 0;
}
