// The archives of tarball packages kept in the user's package cache under their SHA-256
// ("<cache>/archives/<digest in lower-case hex>"), shared by every project: an archive that was
// downloaded and checked once is read from there instead of being downloaded again.
#pragma once

#include <string>

// The cache's file for that digest, or empty when the text is not a SHA-256 digest (an index's
// text never becomes a path of its own).
std::string archive_cache_path(const std::string& sha256);
// Whether the cache has a file under that digest; its content is not checked here.
bool archive_cache_holds(const std::string& sha256);
// The cached file of that digest when it is there and still has that digest (its modification
// time then marks this use), else empty. A file whose content no longer has its digest
// (damaged, cut short) is removed after a warning.
std::string archive_cache_checked(const std::string& sha256);
// Puts a copy of a file whose digest was checked into the cache: written to a temporary file in
// the cache directory and renamed into place, so the digest's name only ever holds a whole
// archive, also when two runs store the same archive at once. The cache only saves downloads:
// when it cannot be written, nothing is said and nothing fails.
void archive_cache_store(const std::string& file, const std::string& sha256);
