#pragma once

#include "options.hpp"

#include <string>

#include "tool_install.hpp"

int cmd_self_update(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl self_update_command;

// Replaces the running executable with the new file through felk_replace_executable: the new
// file must pass the check (by default: its --version runs) before it is renamed over the old
// one, which stays whole until then. On success the new file is gone. Returns 0 or -1 after a
// message.
int felk_self_replace(const std::string& self, const std::string& replacement,
                      const felk_executable_check& check = {});
