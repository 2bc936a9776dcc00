#pragma once

#include "options.hpp"

#include <string>

#include "tool_install.hpp"

int cmd_self_update(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl self_update_command;
