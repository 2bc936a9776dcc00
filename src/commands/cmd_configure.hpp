#pragma once

#include "options.hpp"

int cmd_configure(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl configure_command;
