#pragma once
// A temporary HOME for a benchmark, with the backend stand-in installed as
// the shell's copy of the backend program; removed afterwards.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "shell/sidecars/sidecars.hpp"

struct BenchHome {
  BenchHome() {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("HOME", path.c_str(), 1);
    auto target = *velmora::shell::sidecar_file_name(velmora::shell::kBackend);
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(std::string(VELMORA_BIN_DIR) + "/fake_backend", target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    (void)velmora::shell::record_installed_version("velmora_server", "v2.3.11");
  }
  ~BenchHome() { std::filesystem::remove_all(path); }
  std::string path;
};
