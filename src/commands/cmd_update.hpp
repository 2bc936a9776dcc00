#pragma once

#include "options.hpp"

#include "index.hpp"

int cmd_update(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl update_command;
