/*
 * Gives the zip tests a temporary folder, repeatable input data and two outside judges of an
 * archive: the unzip program and Python's zipfile module. Each check builds a shell command from
 * quoted arguments, runs it with its output sent to a log in the work folder, and returns the exit
 * status with that output. The Python check first writes its script and a manifest of expected
 * entries to the same folder.
 */
#include "zkplZipTest_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "zksrFileSystem.h"

namespace {

// The Python side of zkPythonCheck: argv archive, password, manifest
// (name TAB path per line), check-times flag, bad-password flag.
constexpr const char* kPythonChecker = R"PY(
import os, sys, time, zipfile, zlib
archive, password, manifest, check_times, bad = sys.argv[1:6]
expected = [l.rstrip('\n').split('\t') for l in open(manifest, encoding='utf-8') if l.strip()]
with zipfile.ZipFile(archive) as z:
    z.setpassword(password.encode('latin-1'))
    infos = z.infolist()
    names = [i.filename for i in infos]
    if names != [e[0] for e in expected]:
        print('names differ:', names[:5], len(names)); sys.exit(2)
    for info, (name, path) in zip(infos, expected):
        if info.compress_type != zipfile.ZIP_DEFLATED or not (info.flag_bits & 1):
            print('not deflated and encrypted:', name); sys.exit(3)
        if bad == '1':
            # The one check the format offers for a wrong password is the
            # encryption header's last byte, which a wrong password passes
            # once in 256 files; the decrypted data then fails to inflate or
            # fails its CRC-32. An empty file has neither, so it proves
            # nothing either way. Any error while reading is a refusal.
            if info.file_size == 0:
                continue
            try:
                z.read(info)
            except Exception:
                continue
            print('read with a wrong password:', name); sys.exit(4)
        data = z.read(info)  # also checks the CRC-32
        with open(path, 'rb') as f:
            source = f.read()
        if data != source:
            print('content differs:', name); sys.exit(5)
        if info.CRC != zlib.crc32(source) or info.file_size != len(source):
            print('CRC or size differs:', name); sys.exit(6)
        if check_times == '1':
            t = time.localtime(os.path.getmtime(path))
            want = (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec // 2 * 2)
            if info.date_time != want:
                print('time differs:', name, info.date_time, want); sys.exit(7)
print('ok', len(infos))
)PY";

// Wraps an argument in single quotes, so the shell takes spaces, dollar signs and the like
// literally. A single quote inside closes the string, adds an escaped quote and reopens it: it's
// becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

TzkOracleResult RunCommand(const std::string& workFolder, const std::string& command) {
  // Each run overwrites this log, so two checks must not share a work folder at the same time.
  const std::string log = workFolder + "/oracle.log";
  const int rc = std::system((command + " > " + Quote(log) + " 2>&1").c_str());
  TzkOracleResult result;
  // The exit code counts only if the shell ended normally; a failed start or a death by signal
  // gives -1. The checker's own codes come through, such as 5 for differing content, and a program
  // the shell can't find shows as 127.
  result.Status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  result.Output = text.str();
  return result;
}

}  // namespace

TzkZipTempFolder::TzkZipTempFolder() {
  std::string pattern = zkSystemTempFolder() + "/zk_platform_zip_" + std::to_string(::getpid()) + "_XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the real path. If it
  // fails, the constructor throws and there is no folder to remove.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TzkZipTempFolder::~TzkZipTempFolder() {
  // With an error code, a file that can't be deleted doesn't throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TzkOracleResult zkUnzipTest(const std::string& workFolder, const std::string& archive, const std::string& password) {
  // -t tests the entries without extracting them, and -P supplies the password so that unzip
  // doesn't stop to ask.
  return RunCommand(workFolder, "unzip -t -P " + Quote(password) + " " + Quote(archive));
}

// The entries must be listed in the archive's own order, since the script compares the name lists
// as they stand. With expectBadPassword, status 0 means that no entry with content could be read,
// and checkTimes then has no effect.
TzkOracleResult zkPythonCheck(const std::string& workFolder, const std::string& archive, const std::string& password,
                              const std::vector<TzkExpectedEntry>& entries, bool checkTimes, bool expectBadPassword) {
  const std::string script = workFolder + "/check.py";
  const std::string manifest = workFolder + "/manifest.txt";
  {
    // Both files must be closed before Python reads them: the script's stream ends with this
    // statement, the manifest's with the block.
    std::ofstream(script, std::ios::binary) << kPythonChecker;
    std::ofstream out(manifest, std::ios::binary);
    // A tab or line break in a name or path would break the manifest, as the script splits on
    // them.
    for (const TzkExpectedEntry& e : entries) out << e.Name << '\t' << e.OsPath << '\n';
  }
  // The order must match the script's argv: archive, password, manifest, times flag, bad-password
  // flag.
  return RunCommand(workFolder, "python3 " + Quote(script) + " " + Quote(archive) + " " + Quote(password) + " " +
                                    Quote(manifest) + (checkTimes ? " 1" : " 0") + (expectBadPassword ? " 1" : " 0"));
}

// The same seed gives the same bytes, as the standard fixes mt19937's sequence. Such data hardly
// compresses.
std::vector<uint8_t> zkRandomData(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(size);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// Makes 64-byte text records with repeated names and padding, which compress well.
std::vector<uint8_t> zkTableLikeData(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(size);
  const std::string names[] = {"Grand Hotel Berlin", "Seaside Resort", "Mountain Lodge", "City Inn"};
  for (size_t i = 0; i < size; i += 64) {
    std::string record = std::to_string(i / 64) + "|" + names[rng() % 4] + "|" + std::to_string(rng() % 1000);
    // This only pads: even a 20-digit number gives at most 20 + 1 + 18 + 1 + 3 = 43 characters.
    record.resize(64, ' ');
    // The last record is cut to fit: with size 100, the second one starts at 64 and copies 36
    // bytes.
    std::copy_n(record.begin(), std::min<size_t>(64, size - i), data.begin() + static_cast<ptrdiff_t>(i));
  }
  return data;
}
