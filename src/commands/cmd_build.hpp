#pragma once

#include "options.hpp"

int cmd_build(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl build_command;

#include <string>
