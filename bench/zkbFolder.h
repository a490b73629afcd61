// The scratch folder of one benchmark process: "<base>/<name>.<process id>"
// (base: the temporary folder unless given), so that two runs on one
// machine, a CI run beside a developer's, never share files. It is emptied
// when made and removed with all it holds when it goes, also when the
// benchmark ends by an exception; a forked child that leaves through its
// own destructors does not remove its parent's folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

class TzkBenchFolder {
 public:
  explicit TzkBenchFolder(std::string_view name, std::string base = {}) : owner_(::getpid()) {
    if (base.empty()) base = std::filesystem::temp_directory_path().string();
    path_ = base + "/" + std::string(name) + "." + std::to_string(owner_);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TzkBenchFolder() {
    if (::getpid() != owner_) return;
    std::error_code ignored;  // a benchmark's result does not hang on the clean-up
    std::filesystem::remove_all(path_, ignored);
  }
  TzkBenchFolder(const TzkBenchFolder&) = delete;
  TzkBenchFolder& operator=(const TzkBenchFolder&) = delete;

  const std::string& Path() const noexcept { return path_; }
  // An empty sub-folder (one run's files) inside this one.
  std::string Fresh(std::string_view sub) const {
    const std::string folder = path_ + "/" + std::string(sub);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  pid_t owner_;
  std::string path_;
};
