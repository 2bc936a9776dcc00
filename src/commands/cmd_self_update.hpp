#pragma once

#include "options.hpp"

#include <string>

int cmd_self_update(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl self_update_command;

// Replaces the running executable with the new file through a backup beside it ("felk.backup."
// and the process id), copying across file systems; on failure the old executable is put back.
// On success the new file is gone and no backup remains. Returns 0 or -1 after a message.
int felk_self_replace(const std::string& self, const std::string& replacement);
