#pragma once

#include "options.hpp"

#include "index.hpp"

int cmd_update(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl update_command;

// Brings one tool to the newest version of the indexes, unless the installed version (null when
// not known) is not lower. Returns 0 when it was updated or already up to date, else -1.
int update_single_tool(felk_index_state_t& state, const char* name, const char* installed);
