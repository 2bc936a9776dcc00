// Where a project keeps its files, relative to the project directory: one place for every
// command that reads or writes them.
#pragma once

struct project_paths {
  static constexpr const char* manifest = "felk.json";
  static constexpr const char* lock = "felk.lock.json";
  static constexpr const char* deps = "felk_deps";
};
