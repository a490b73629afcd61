// The journal-recovery fixture, typed by environment: the same cases run on
// the disk (a fresh temporary folder) and on the fault-injecting file
// system. Each case gets a folder "db/" and one buffer manager.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "zksrFaultFileSystem.h"
#include "zksrFileSystemPosix.h"
#include "zkseJournalTestSupport.h"
#include "zksrStorageTestSupport.h"

// ---- Environments -------------------------------------------------------------

struct TzkPosixJournalEnv {
  TzkPosixFileSystem Fs;
  std::string Root;
  TzkPosixJournalEnv() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkjournal_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Root = pattern;
  }
  ~TzkPosixJournalEnv() { std::filesystem::remove_all(Root); }
};

struct TzkFaultJournalEnv {
  TzkFaultFileSystem Fs;
  std::string Root = "/journal";
  TzkFaultJournalEnv() { Fs.CreateFolder(Root); }
};

template <class Env>
class JournalRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = env_.Root + "/db/";
    fs().CreateFolder(env_.Root + "/db");
  }
  void TearDown() override { zkClearFolderRecoveryMark(folder_); }

  TzkFileSystem& fs() { return env_.Fs; }
  std::string Path(std::string_view name) const { return folder_ + std::string(name); }

  Env env_;
  TzkFileSystemOverride override_{env_.Fs};
  TzkStorageUnits units_;
  TzkBufferManager manager_{""};
  std::string folder_;
};

using Environments = ::testing::Types<TzkPosixJournalEnv, TzkFaultJournalEnv>;
class EnvNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TzkPosixJournalEnv> ? "Posix" : "Fault";
  }
};
