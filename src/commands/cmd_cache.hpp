#pragma once

#include "options.hpp"

int cmd_cache(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl cache_command;
