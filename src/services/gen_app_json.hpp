// The build files for the sibling build tool: build/app.json, build/lib.json and endpoint.json.
#pragma once

#include <string>

#include "pkg_manifest.hpp"

// Writes the build description to output_path, the library description into build_dir and the
// endpoint list into the current directory. endpoint_name may be null: the first endpoint.
int gen_app_json(const std::string& output_path, const felk_manifest_t& manifest,
                 const std::string& build_dir, const char* endpoint_name);
