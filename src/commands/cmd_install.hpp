#pragma once

int cmd_install(int argc, char** argv);
