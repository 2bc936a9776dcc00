// Portable host utilities shared with the sibling build tool: paths, directories, child
// programs and platform identity.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

using bk_argv = std::vector<std::string>;

// Paths and directories.
std::string& bk_normalize_path(std::string& path);
int bk_make_abs(std::string_view base, std::string_view rel, std::string& out,
                std::size_t out_size = 4096);
const char* bk_home_dir();
std::string bk_xdg_config_home();
std::string bk_xdg_cache_home();
int bk_self_path(std::string& out, std::size_t out_size = 1024);
int bk_file_replace(const std::string& dst, const std::string& src);
int bk_rmrf(const std::string& dir);
int rm_rmdir(const std::string& dir);
int bk_rmrf_if_exists(const std::string& path);
bool bk_is_dir(const std::string& path);
bool bk_is_regular_file(const std::string& path);
bool bk_exists(const std::string& path);

// The pieces of a list such as PATH between separators, empty pieces left out.
std::vector<std::string_view> bk_split_nonempty(std::string_view text, char separator);

// Child programs. An argument vector's element 0 is the program, searched for on PATH.
int bk_run_argv(const bk_argv& argv);
FILE* bk_popen_argv(const bk_argv& argv, const char* mode);
int bk_pclose(FILE* stream);
int bk_system(const std::string& line);
int bk_system_quiet(const std::string& line);
FILE* bk_popen(const std::string& line, const char* mode);
int bk_cmd_available(std::string_view name);
int bk_unsetenv(const char* name);

// Reads a whole stream from bk_popen_argv, closes it and returns the child's exit code.
int bk_capture_argv(const bk_argv& argv, std::string& out);

// Platform identity of the build.
int bk_os();
int bk_arch();
const char* bk_exe_suffix();
