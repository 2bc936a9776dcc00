#pragma once

#include "options.hpp"

int cmd_index(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl index_command;
