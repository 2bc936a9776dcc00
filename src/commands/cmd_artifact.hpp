#pragma once

#include "options.hpp"

int cmd_artifact(int argc, char** argv);
// Its options, help and usage forms.
extern const command_decl artifact_command;
