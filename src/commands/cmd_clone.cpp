#include "cmd_clone.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "clone_place.hpp"
#include "compat.hpp"
#include "felk.hpp"
#include "index.hpp"
#include "options.hpp"
#include "report.hpp"
#include "text.hpp"

// Words after the name are ignored.
const command_decl clone_command{
    .words = "clone",
    .usage = {"clone [--force] <name>"},
    .rows = {{"<name>", "Package name to clone from the index"}},
    .options = {{.names = {"--force"},
                 .help = "replace a directory of that name even when it holds work"}},
    .column = 12,
    .epilogue =
        "\nExamples:\n"
        "  felk clone global\n",
    .other_words = cli_other_words::ignored,
};

namespace {

// The host of a server's base URL ("https://host" or "https://host:port"), without the port.
std::string server_host(std::string_view base) {
  if (const std::size_t scheme = base.find("://"); scheme != std::string_view::npos) {
    base.remove_prefix(scheme + 3);
  }
  base = base.substr(0, base.find('/'));
  if (!base.starts_with('[')) base = base.substr(0, base.find(':'));
  return std::string(base);
}

// Whether the user can log in to the server over SSH. A probe that cannot run (no ssh, a
// signal) says no, as does ssh's own failure status 255; any other status is the server's
// answer to a login that worked.
bool ssh_access(const std::string& login) {
  if (!bk_cmd_available("ssh")) return false;
  const std::string no_input;
  std::string discarded;
  bk_child_io io;
  io.input = &no_input;
  io.out = &discarded;
  io.err = &discarded;
  const int status =
      bk_run_child({"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=3", login}, io);
  return status >= 0 && status != 255;
}

// A repository on the GitLab server is cloned over SSH when the user has SSH access to it;
// any other repository is cloned from its own URL.
std::string clone_url_for(const std::string& repository) {
  constexpr std::size_t kMaxUrl = 1023;
  const std::string base = felk_setting_gitlab_base_url();
  if (base.empty() || !repository.starts_with(base + "/")) return repository;
  const std::string login = "git@" + server_host(base);
  if (!ssh_access(login)) return repository;
  const std::string ssh_form = login + ":" + repository.substr(base.size() + 1);
  return ssh_form.size() <= kMaxUrl ? ssh_form : repository;
}

// What stands at the name may give way to the clone: nothing, a clean working copy of the same
// repository, or anything when forced.
bool may_replace(const char* name, const felk_lib_t& lib, const std::string& url, bool force) {
  if (!clone_target_taken(name) || force) return true;
  if (clone_target_is_clean_copy(name, {url, lib.repository.str()})) return true;
  report_errorf(
      "'%s' already exists and is not a clean clone of %s; nothing was changed "
      "(--force replaces it)",
      name, escape_controls(lib.repository).c_str());
  return false;
}

int clone_entry(const felk_lib_t& lib, const char* name, bool force) {
  const std::string url = clone_url_for(lib.repository.str());
  if (!may_replace(name, lib, url, force)) return -1;
  const bool replace = clone_target_taken(name);
  if (replace) report_warningf("'%s' already exists, overwriting...", name);
  std::printf("felk: cloning '%s' from %s\n", name, escape_controls(url).c_str());
  if (clone_into_place(url, name, replace) == 0) return 0;
  report_errorf("failed to clone '%s'", name);
  return -1;
}

struct clone_options {
  const char* name = nullptr;
  bool force = false;
};

// The first word that is not --force names the entry; words after it are ignored.
int read_options(int argc, char** argv, clone_options& o) {
  const cli_table table{
      .options = {{{"--force"}, false, cli_set(o.force)}},
      .other =
          [&](const char* word) {
            if (!o.name) o.name = word;
            return 0;
          },
  };
  return cli_read(argc, argv, 1, clone_command, table);
}

}  // namespace

int cmd_clone(int argc, char** argv) {
  if (argc <= 1) {
    std::fprintf(stderr, "Usage: felk clone [--force] <name>\n");
    return kExitUsage;
  }
  clone_options o;
  if (const int status = read_options(argc, argv, o); status != 0) return status;
  if (!o.name) {
    std::fprintf(stderr, "Usage: felk clone [--force] <name>\n");
    return 1;
  }
  const char* name = o.name;
  if (const int status = cli_refuse_option_as_name("clone", name); status != 0) return status;
  // The name becomes a directory here: "." or a path would put the clone (and the replacing of
  // what is there) somewhere else.
  if (!clone_name_is_plain(name)) {
    report_errorf("refusing to clone into '%s': not a plain directory name",
                  escape_controls(name).c_str());
    return -1;
  }
  felk_index_state_t catalogue;
  if (felk_index_load_all(catalogue) != 0) {
    report_error("could not load indexes (use 'felk index add' first)");
    return -1;
  }
  const felk_lib_t* lib = felk_index_first_entry(catalogue, name);
  if (!lib || lib->repository.empty()) {
    if (!lib) {
      report_errorf("'%s' not found in any configured index", name);
    } else {
      report_errorf("'%s' has no repository URL in the index", name);
    }
    return -1;
  }
  if (clone_entry(*lib, name, o.force) != 0) return -1;
  std::printf("felk: cloned '%s'\n", name);
  return 0;
}
