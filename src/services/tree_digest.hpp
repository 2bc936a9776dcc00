// The digest of an unpacked package: one SHA-256 over the paths, modes and contents of the files
// and symbolic links below a directory, so that a later look can tell whether any of them changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The SHA-256 digest of the bytes, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The tree digest of the directory. Every file and symbolic link below it (directories count
// only through what they hold) gives one record, and the records are taken in the byte order
// of their paths:
//   <mode> ' ' <SHA-256 of the content, hexadecimal> ' ' <path relative to the directory> '\0'
// where the mode is "100644" for a file, "100755" for a file its owner may run, and "120000"
// for a symbolic link (whose content is the text it points to). The digest is the SHA-256 of
// the records one after the other. Returns 0, or -1 when something below cannot be read;
// `files` receives the number of records.
int tree_digest(const std::string& dir, std::string& digest, std::size_t& files);
