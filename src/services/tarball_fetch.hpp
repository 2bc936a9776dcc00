// Dependencies fetched as gzip-compressed tar archives: download with the artifact server's
// bearer token, SHA-256 verification, and unpacking so that the target directory holds the
// archive's top-level folder's content.
#pragma once

#include <string>

// Downloads the URL into a new temporary file and gives its path; the caller removes it. The
// token is sent as a bearer token when it is not empty. SIGINT or SIGTERM during the download
// stops curl and removes the file. Returns 0, or -1 with no file left.
int tarball_download(const std::string& url, const std::string& token, std::string& path_out);
// 0 when the file's digest equals the expected one (case ignored), else -1 after a message.
int tarball_verify(const std::string& path, const std::string& expected_sha256);
// Unpacks the archive into the target directory without its top-level folder, as plain files of
// the user; an archive holding special or set-uid/set-gid members is refused. Returns 0 or -1.
int tarball_extract(const std::string& archive, const std::string& target);
// Download, check (only when an expected digest is given) and unpack; the download is removed
// in every case. An expected digest that is not 64 hexadecimal characters refuses the tarball
// before anything is downloaded. With a digest, an archive in the package cache that still has
// it is unpacked without a download, and a downloaded one that has it is put into the cache.
// An offline run downloads nothing. Returns 0 or -1.
int tarball_fetch_and_extract(const std::string& url, const std::string& token,
                              const std::string& expected_sha256, const std::string& target);
