#pragma once

#include "options.hpp"

int cmd_clone(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl clone_command;
