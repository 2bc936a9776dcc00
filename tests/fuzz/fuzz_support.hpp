// What every fuzz target shares: a private scratch directory that stands in for the home and
// configuration directories, and the file each input is written to before a reader reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes the scratch directory on the first call, points HOME and XDG_CONFIG_HOME at it and
// clears the variables that would override what the files say. Returns the directory.
const std::string& fuzz_home();

// Replaces the file with the input, making its directory first.
void fuzz_write(const std::string& path, const uint8_t* data, size_t size);

// Stops the run as a finding when a property that must hold does not.
void fuzz_require(bool holds, const char* what);
