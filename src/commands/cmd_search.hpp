#pragma once

#include "options.hpp"

int cmd_search(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl search_command;
