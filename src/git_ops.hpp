// Git operations, each run as a git child from an argument vector.
#pragma once

// Puts GIT_TERMINAL_PROMPT=0 into this process's environment, so that no git child (nor any
// later child) stops to ask for credentials.
void git_disable_prompt();
