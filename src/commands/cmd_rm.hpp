#pragma once

#include "options.hpp"

int cmd_rm(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl rm_command;
