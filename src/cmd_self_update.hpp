/*
 * Declares the self-update command's entry point, which takes the argument count and words.
 */
#pragma once

int cmd_self_update(int argc, char** argv);
