#pragma once

#include "options.hpp"

int cmd_list(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl list_command;
