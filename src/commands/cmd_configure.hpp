#pragma once

int cmd_configure(int argc, char** argv);
