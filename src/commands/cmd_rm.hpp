#pragma once

int cmd_rm(int argc, char** argv);
