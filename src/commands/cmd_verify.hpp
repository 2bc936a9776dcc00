#pragma once

#include "options.hpp"

int cmd_verify(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl verify_command;
