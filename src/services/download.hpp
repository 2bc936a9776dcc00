// Downloads and checksums: files fetched over HTTP by curl, with or without a bearer token,
// the artifact server's latest build of an artifact, and SHA-256 digests by sha256sum.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Downloads the URL into the output path, following redirects; an HTTP error status fails.
// Returns 0 when curl succeeded and the file is there and not empty, else -1 after a message.
int felk_download_url(const std::string& url, const std::string& output_path);
// The same, with the request header "Authorization: Bearer <token>", whatever the token holds.
int felk_download_url_with_auth(const std::string& url, const std::string& token,
                                const std::string& output_path);

// The file's SHA-256 digest as sha256sum prints it. Returns 0 or -1 after a message. Compare
// digests without regard to case.
int felk_sha256_file(const std::string& path, std::string& out);

// The one digest check: the file's SHA-256 digest against an expected one, without regard to
// letter case. Prints nothing besides felk_sha256_file's own message; `actual` receives the
// computed digest.
enum class felk_digest_check { match, mismatch, not_computed };
felk_digest_check felk_check_sha256(const std::string& path, const std::string& expected,
                                    std::string& actual);

// Downloads an artifact URL of an index: with the artifact server's token when the URL is on
// that server, and without one when that fails or the URL is elsewhere. Returns 0 or -1.
int felk_download_artifact_url(const std::string& url, const std::string& output_path);
