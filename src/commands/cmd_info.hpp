#pragma once

#include "options.hpp"

int cmd_info(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl info_command;
