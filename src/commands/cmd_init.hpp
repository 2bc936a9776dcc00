#pragma once

#include "options.hpp"

int cmd_init(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl init_command;
