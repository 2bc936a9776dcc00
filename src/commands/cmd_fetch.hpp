#pragma once

int cmd_fetch(int argc, char** argv);
