#pragma once

int cmd_build(int argc, char** argv);

#include <string>

// The "board" member of build/app.json, or the empty text.
std::string read_board_arg();
