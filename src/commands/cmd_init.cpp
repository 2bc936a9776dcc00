/*
 * Creates a new project directory from a name and an optional --type. cmd_init checks the name
 * first, then lets cli_read pass the --type value through take_type. It refuses a directory that
 * already holds a manifest, and only then hands the directory, the name derived from it and the
 * type to scaffold_project.
 */
#include "cmd_init.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "felk.hpp"
#include "options.hpp"
#include "report.hpp"
#include "scaffold.hpp"

const command_decl init_command{
    .words = "init",
    .usage = {"init <name> [--type vhdl|c|hybrid]"},
    .rows = {{"<name>", "directory of the new project ('.' for the current directory)"}},
    .options = {{.names = {"--type"}, .value = "<type>", .help = "vhdl (default), c or hybrid"}},
    .column = 16,
};

namespace {

// Accepts only vhdl, c or hybrid. Any other value is reported, leaves type as it was, and returns
// kExitUsage as this option's status.
int take_type(std::string_view value, std::string& type) {
  if (value != "vhdl" && value != "c" && value != "hybrid") {
    report_errorf("invalid project type '%.*s'. Use: vhdl, c, or hybrid",
                  static_cast<int>(value.size()), value.data());
    return kExitUsage;
  }
  type = value;
  return 0;
}

}  // namespace

int cmd_init(int argc, char** argv) {
  // An empty name would make every path of the layout absolute ("/felk.json").
  if (argc < 2 || argv[1][0] == '\0') {
    report_error("usage: init <name> [--type vhdl|c|hybrid]");
    return kExitUsage;
  }
  // The first word goes to cli_refuse_option_as_name here, because option reading below starts
  // only at argv[2] and would never see it.
  if (const int status = cli_refuse_option_as_name("init", argv[1]); status != 0) return status;
  const std::string dir = argv[1];
  // vhdl is the default when --type is absent; the option's lambda overwrites it only with a value
  // take_type accepted.
  std::string type = "vhdl";
  const cli_table table{
      .options = {{{"--type"},
                   true,
                   [&type](const char* value) { return take_type(value, type); }}},
      .other = cli_unexpected,
  };
  if (const int status = cli_read(argc, argv, 2, init_command, table); status != 0) return status;
  // A non-empty result names the manifest already there, and the run stops before scaffold_project
  // writes anything.
  const std::string existing = scaffold_existing_manifest(dir);
  if (!existing.empty()) {
    report_errorf("'%s' already has a %s; nothing changed", dir.c_str(), existing.c_str());
    return kExitFailure;
  }
  const std::string name = scaffold_project_name(dir);
  if (scaffold_project(dir, name, type) != 0) {
    report_errorf("failed to initialize project '%s'", dir.c_str());
    return kExitFailure;
  }
  std::printf("felk: initialized '%s' (%s)\n", name.c_str(), type.c_str());
  return 0;
}
