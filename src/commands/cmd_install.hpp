#pragma once

#include "options.hpp"

int cmd_install(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl install_command;
