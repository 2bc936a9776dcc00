/*
 * Declares cmd_build, the build command's entry point, which takes argc and argv.
 */
#pragma once

int cmd_build(int argc, char** argv);
