// The backup's zip writer against Info-ZIP `zip -9 -P` (zkzipbench): both
// archive the same two trees in one run, each --runs times (median wall
// time), with level 9 and a password:
//   hotel:  table files written by the engine (the storage's workload
//           tables, 16 KB to 60 MB at the default size) in two hotel
//           sub-folders, about --hotel-mb MB;
//   small:  --small-files files of --small-size bytes (4 KB) of table-like
//           records in sub-folders of 500 (the cost per entry).
// Our side lists the tree through the file layer and runs TzkZipWriter,
// whose Close syncs the archive; the Info-ZIP side runs `zip -q -r -9 -P`
// in the tree and then syncs its archive too, so both times cover the same
// durable result. Prints time and size of both and the ratios per tree:
// speed = zip time / our time (goal at least 1.0), size = our size / zip
// size (goal within 1 %).
// Options (defaults): --hotel-mb 200 --small-files 5000 --small-size 4096
// --runs 3 --folder $TMPDIR.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkplZipWriter.h"
#include "zksdDataDictionary.h"
#include "zksrBufferManager.h"
#include "zksrFileSystem.h"
#include "zksrStartup.h"
#include "zksrTableWorkload.h"

namespace {

constexpr const char* kPassword = "abcd123456";

struct TzkOptions {
  double HotelMB = 200;
  int SmallFiles = 5000;
  int SmallSize = 4096;
  int Runs = 3;
  std::string Folder;
};

bool ParseOptions(int argc, char** argv, TzkOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--hotel-mb") o.HotelMB = std::strtod(v.c_str(), nullptr);
    else if (a == "--small-files") o.SmallFiles = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    else if (a == "--small-size") o.SmallSize = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    else if (a == "--runs") o.Runs = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    else if (a == "--folder") o.Folder = v;
    else return false;
  }
  return o.HotelMB > 0 && o.SmallFiles > 0 && o.SmallSize > 0 && o.Runs > 0;
}

int64_t FileSize(const std::string& path) {
  const auto info = zkFileSystem().GetInfo(path);
  if (!info) zkBenchFail("no file " + path);
  return info->Size;
}

// Workload tables of about the given sizes, built by the engine: a small
// table measures the bytes per record, then each table gets the records
// for its size.
void BuildHotelTree(const std::string& tree, double hotelMB) {
  TzkFileSystem& fs = zkFileSystem();
  TzkDataDictionary dictionary;
  zkMakeWorkloadDictionary(dictionary, TzkWorkloadLayout::StaticSimple);
  TzkBufferManager manager("");
  const std::string probe = tree + "/probe.zk1";
  constexpr int32_t kProbeRecords = 2000;
  zkBuildWorkloadTable(manager, dictionary, probe, {}, kProbeRecords, 1);
  const double bytesPerRecord = static_cast<double>(FileSize(probe)) / kProbeRecords;
  fs.DeleteFile(probe);

  // One hotel folder is half the tree; the second is its copy.
  const double scale = hotelMB / 200.0;
  const double sizesMB[] = {60, 26, 8, 4, 1, 0.25, 0.064, 0.016};
  const char* names[] = {"Booking", "Guest", "Invoice", "Event", "Room", "Rate", "Codes", "Users"};
  fs.CreateFolder(tree + "/hotel1");
  fs.CreateFolder(tree + "/hotel1/sub");
  fs.CreateFolder(tree + "/hotel2");
  fs.CreateFolder(tree + "/hotel2/sub");
  uint32_t seed = 2;
  for (size_t i = 0; i < std::size(sizesMB); ++i) {
    const double bytes = std::max(16384.0, sizesMB[i] * scale * 1048576.0);
    const auto records = static_cast<int32_t>(std::max(1.0, bytes / bytesPerRecord));
    const std::string relative = std::string(i % 2 ? "/sub/" : "/") + names[i] + ".zk1";
    zkBuildWorkloadTable(manager, dictionary, tree + "/hotel1" + relative, {}, records, seed++);
    fs.CopyFile(tree + "/hotel1" + relative, tree + "/hotel2" + relative, false);
  }
}

// Table-like records: a counter, a name from a short list, an amount.
void BuildSmallTree(const std::string& tree, int files, int size) {
  TzkFileSystem& fs = zkFileSystem();
  std::mt19937 rng(7);
  const char* names[] = {"Grand Hotel", "Seaside Resort", "Mountain Lodge", "City Inn", "Airport Suites"};
  std::vector<uint8_t> data(static_cast<size_t>(size));
  for (int f = 0; f < files; ++f) {
    if (f % 500 == 0) fs.CreateFolder(tree + "/d" + std::to_string(f / 500));
    for (size_t i = 0; i < data.size(); i += 48) {
      std::string record = std::to_string(f * 1000 + static_cast<int>(i)) + ";" + names[rng() % 5] + ";" +
                           std::to_string(rng() % 100000);
      record.resize(48, ' ');
      for (size_t k = 0; k < 48 && i + k < data.size(); ++k) data[i + k] = static_cast<uint8_t>(record[k]);
    }
    zkWriteWholeFile(fs, tree + "/d" + std::to_string(f / 500) + "/t" + std::to_string(f) + ".zk1", data);
  }
}

// The files under `folder`, with names relative to `base`.
void ListTree(const std::string& folder, const std::string& relative,
              std::vector<std::pair<std::string, std::string>>& files) {
  for (const TzkFolderEntry& e : zkFileSystem().ListFolder(folder)) {
    const std::string path = folder + "/" + e.Name;
    const std::string name = relative.empty() ? e.Name : relative + "/" + e.Name;
    if (e.Type == TzkEntryType::Folder)
      ListTree(path, name, files);
    else if (e.Type == TzkEntryType::File)
      files.emplace_back(path, name);
  }
}

struct TzkResult {
  double Seconds = 0;
  int64_t Bytes = 0;
};

TzkResult RunOurs(const std::string& tree, const std::string& archive) {
  const auto start = TClock::now();
  std::vector<std::pair<std::string, std::string>> files;
  ListTree(tree, "", files);
  TzkZipWriter writer(archive, kPassword);
  for (const auto& [path, name] : files) writer.AddFile(path, name);
  const int archived = writer.Close();
  const double seconds = zkBenchSeconds(start);
  if (archived != static_cast<int>(files.size())) zkBenchFail("our writer skipped files");
  TzkResult r{seconds, FileSize(archive)};
  zkFileSystem().DeleteFile(archive);
  return r;
}

TzkResult RunInfoZip(const std::string& tree, const std::string& archive) {
  const std::string command = "cd '" + tree + "' && zip -q -r -9 -P " + kPassword + " '" + archive + "' .";
  const auto start = TClock::now();
  const int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) zkBenchFail("zip failed: " + command);
  // The same durable result as our Close.
  const int fd = ::open(archive.c_str(), O_RDONLY);
  if (fd < 0 || ::fdatasync(fd) != 0) zkBenchFail("cannot sync " + archive);
  ::close(fd);
  const double seconds = zkBenchSeconds(start);
  TzkResult r{seconds, FileSize(archive)};
  zkFileSystem().DeleteFile(archive);
  return r;
}

void Report(const char* tree, size_t files, int64_t bytes, const std::vector<TzkResult>& ours,
            const std::vector<TzkResult>& zip) {
  std::vector<double> a, b;
  for (const TzkResult& r : ours) a.push_back(r.Seconds);
  for (const TzkResult& r : zip) b.push_back(r.Seconds);
  const double oursSeconds = zkBenchMedian(a), zipSeconds = zkBenchMedian(b);
  const int64_t oursBytes = ours.front().Bytes, zipBytes = zip.front().Bytes;
  std::printf("%-6s %6zu %10.1f | %8.3f %12lld | %8.3f %12lld | %6.2fx %7.4f\n", tree, files,
              static_cast<double>(bytes) / 1048576.0, oursSeconds, static_cast<long long>(oursBytes), zipSeconds,
              static_cast<long long>(zipBytes), zipSeconds / oursSeconds,
              static_cast<double>(oursBytes) / static_cast<double>(zipBytes));
}

}  // namespace

int main(int argc, char** argv) {
  TzkOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zkzipbench [--hotel-mb MB] [--small-files N] [--small-size BYTES] [--runs N] [--folder PATH]\n");
    return 2;
  }
  if (o.Folder.empty()) o.Folder = zkSystemTempFolder();
  const std::string folder = o.Folder + "/zkzipbench-" + std::to_string(::getpid());
  int status = 0;
  try {
    TzkStorageStarted storage;
    std::filesystem::create_directories(folder);
    const std::string hotel = folder + "/hotel", small = folder + "/small";
    zkFileSystem().CreateFolder(hotel);
    zkFileSystem().CreateFolder(small);
    BuildHotelTree(hotel, o.HotelMB);
    BuildSmallTree(small, o.SmallFiles, o.SmallSize);

    std::printf("zip writer against Info-ZIP zip -9 -P, median of %d runs (wall seconds, archive bytes)\n", o.Runs);
    std::printf("%-6s %6s %10s | %8s %12s | %8s %12s | %7s %7s\n", "tree", "files", "MB", "ours s", "ours bytes",
                "zip s", "zip bytes", "speed", "size");
    for (const std::string& tree : {hotel, small}) {
      std::vector<std::pair<std::string, std::string>> files;
      ListTree(tree, "", files);
      int64_t bytes = 0;
      for (const auto& f : files) bytes += FileSize(f.first);
      std::vector<TzkResult> ours, zip;
      for (int run = 0; run < o.Runs; ++run) {
        ours.push_back(RunOurs(tree, folder + "/ours.zip"));
        zip.push_back(RunInfoZip(tree, folder + "/infozip.zip"));
      }
      Report(tree == hotel ? "hotel" : "small", files.size(), bytes, ours, zip);
    }
    std::printf("speed: zip time / our time (goal >= 1.0); size: our bytes / zip bytes (goal <= 1.01)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zkzipbench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
