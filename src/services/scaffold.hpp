// Project scaffolding: the layout, first manifest, ignore list and repository of a new project.
#pragma once

#include <string>

// The manifest the directory holds already ("felk.json", else the older "pkg.json"), which a new
// project must never replace; empty when there is none.
std::string scaffold_existing_manifest(const std::string& dir);
// The name of a project made in the directory given to init: the text without trailing
// slashes, or the directory's own name when the text ends in "." or ".." (as "init ." does).
std::string scaffold_project_name(const std::string& dir);

int scaffold_project(const std::string& dir, const std::string& name, const std::string& type);
