// The project lock: commands that change a project (its manifest, lock file, dependencies or
// build files) hold an exclusive lock on "felk_deps/.lock" until they exit, so two runs in one
// project never interleave.
#pragma once

// Takes the lock of the project in the current directory, waiting (and saying so) while another
// felk holds it. Does nothing when the directory holds no project manifest, and nothing the
// second time. The lock is released when the process exits or execs; workers it forks do not
// keep it. A holder that has ended while something it started keeps the lock is named as such.
// Returns 0, or -1 after a message.
int project_lock_take();
