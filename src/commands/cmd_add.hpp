#pragma once

#include "options.hpp"

int cmd_add(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl add_command;
