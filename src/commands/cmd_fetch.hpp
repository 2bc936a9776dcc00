#pragma once

#include "options.hpp"

int cmd_fetch(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl fetch_command;
