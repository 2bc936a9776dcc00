// Project scaffolding: the layout, first manifest, ignore list and repository of a new project.
#pragma once

#include <string>

int scaffold_project(const std::string& dir, const std::string& name, const std::string& type);
int scaffold_gitignore(const std::string& dir);
int scaffold_git_init(const std::string& dir);
