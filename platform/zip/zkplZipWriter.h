// The zip archive writer of the backup: files packed into one archive whose
// entries are deflated (level 9 by default) and encrypted with the
// traditional PKWARE cipher under one password. The layout we write is in
// docs/formats/zip-archive.md.
//
// Use: construct on an output path (a temporary name: the caller puts the
// finished archive in place with ReplaceFile), name the files with AddFile,
// then Close, which does the whole work: it creates the output through
// zkFileSystem(), archives each source in the order added, writes the
// central directory, syncs and closes the file. Only a Close that returns
// has produced an archive; every failure raises and leaves no output file.
//
// Sources are opened read-only through the file layer and read in chunks,
// never whole; engine table locks are advisory byte ranges, so tables in use
// are read as they are. A source that cannot be opened is skipped (the
// skipping event names it and gives the reason) and the archive goes on
// without it. A read failure part-way through a source leaves a partial
// entry: the skipping event names the source, and Close raises the read
// error and deletes the output. Every write, sync or close failure of the
// output raises the file layer's error and deletes the output.
//
// ZIP64 records are written whenever a size or offset reaches 0xFFFFFFFF
// or the archive holds 65535 entries or more; a source whose deflated form
// could reach 4 GiB is written as ZIP64 from its local header on.
//
// Threads: one writer belongs to one thread; the events run on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"

// Raised for a caller's error (an entry name that is not a relative path)
// and for a source that outgrows its entry while being read.
ZK_DECLARE_ENGINE_EXCEPTION(EzkZipException, EzkBaseException);

class TzkZipWriter {
 public:
  // A source starts (its path as given to AddFile).
  using TzkStartZipEvent = std::function<void(const std::string& name)>;
  // Total progress over all sources, 0 to 100 by bytes read; called when
  // the whole percentage changes, never going down, ending at 100.
  using TzkTotalPercentDoneEvent = std::function<void(int percent)>;
  // A source is skipped (its path and the reason, the error's message).
  using TzkSkippingFileEvent = std::function<void(const std::string& name, const std::string& reason)>;
  // The archive is complete (synced and closed) with this many files.
  using TzkZipCompleteEvent = std::function<void(int filesArchived)>;

  TzkStartZipEvent OnStartZip;
  TzkTotalPercentDoneEvent OnTotalPercentDone;
  TzkSkippingFileEvent OnSkippingFile;
  TzkZipCompleteEvent OnZipComplete;

  // `outputPath` and `password` are 8-bit text (the default code page);
  // `level` is the deflate level (1 to 9).
  TzkZipWriter(std::string outputPath, std::string password, int level = 9);
  TzkZipWriter(const TzkZipWriter&) = delete;
  TzkZipWriter& operator=(const TzkZipWriter&) = delete;
  ~TzkZipWriter();

  // Names a source and its entry name: relative, "/" between folders, no
  // empty, "." or ".." part, no "\" or ":" (EzkZipException otherwise).
  // Nothing is read before Close.
  void AddFile(std::string_view sourcePath, std::string_view entryName);

  // Writes the archive (see above) and answers the number of files
  // archived. Called once; a second call, also after a failure, is a
  // programming error.
  int Close();

  // Tests: sizes and offsets from `limit` on are written as ZIP64 (the real
  // limit is 0xFFFFFFFF); 0 makes every entry and the end record ZIP64.
  void SetZip64LimitForTesting(uint64_t limit) { zip64Limit_ = limit; }

 private:
  struct TzkSource {
    std::string Path;
    std::string Name;  // UTF-8
  };
  class TzkRun;

  std::string outputPath_;
  std::string password_;
  int level_;
  uint64_t zip64Limit_ = 0xFFFFFFFFu;
  std::vector<TzkSource> sources_;
  bool closed_ = false;
};
