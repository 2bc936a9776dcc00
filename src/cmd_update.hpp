/*
 * Declares the update command's entry point, which takes the argument count and words.
 */
#pragma once

int cmd_update(int argc, char** argv);
