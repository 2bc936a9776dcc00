#pragma once

int cmd_clone(int argc, char** argv);
