// The dictionary of an open table: read from and written to the table
// file's "DICT" stream, read-only while the table uses it.
//
// The dictionary sits below the table storage, so it reaches the table
// file through two small seams that the storage implements:
//
//   IzkDictionaryTableFile   one table file as a dictionary sees it: the
//                            stream engine's read and write of a named
//                            stream (inside the caller's transaction), the
//                            block access's base name, the file's name and
//                            the header signature read from its block 0.
//   IzkDictionaryStorage     the process-wide checks and sizes of the
//                            storage: the header format named by a
//                            signature validates a dictionary, every
//                            sub-engine family validates its descriptors,
//                            and the per-block overheads of encryption
//                            engines and header formats.
//
// The storage installs its IzkDictionaryStorage when it starts
// (zkInstallDictionaryStorage takes the slot only when it is empty) and
// removes it when it ends (only the installed one is removed). Without one
// installed, the operations that need it raise 12289.
//
// Threads: a server dictionary is written by the one thread that creates or
// restructures its table; once MakeReadOnly has run it is only read and
// shared by the table's threads. The storage slot is atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zksdDataDictionary.h"

class TzkMemoryStream;

ZK_DECLARE_ENGINE_EXCEPTION(EzkServerDataDictException, EzkDataDictionaryException);

// One table file, as its dictionary reads and writes it.
class IzkDictionaryTableFile {
 public:
  // The stream engine's read of the named stream into `stream`: 0, or the
  // error code (with its message parked).
  [[nodiscard]] virtual TzkErrorCode ReadNamedStream(std::string_view name, TStream& stream) = 0;
  // The stream engine's write of `stream` (whole) as the named stream: 0,
  // or the error code.
  [[nodiscard]] virtual TzkErrorCode WriteNamedStream(std::string_view name, TStream& stream) = 0;
  // The block access's base name (the table's name).
  virtual std::string GetBaseName() const = 0;
  // The table file's name, for messages.
  virtual std::string GetFileName() const = 0;
  // The header signature of the file ("ZK!2", "ZK!1").
  virtual std::string GetHeaderSignature() const = 0;

 protected:
  ~IzkDictionaryTableFile() = default;
};

// The table storage's checks and sizes.
class IzkDictionaryStorage {
 public:
  // The header format of the dictionary's HeaderSignature validates it.
  virtual void CheckHeaderFormat(const TzkDataDictionary& dictionary) const = 0;
  // Every registered sub-engine family validates its descriptors.
  virtual void CheckSubEngines(const TzkDataDictionary& dictionary) const = 0;
  // Bytes each block loses to the named encryption engine (non-empty name).
  virtual int32_t GetEncryptionOverhead(std::string_view engineName, int sizeIndex) const = 0;
  // Bytes each block loses to the header format of `signature`.
  virtual int32_t GetHeaderBlockOverhead(std::string_view signature, int sizeIndex) const = 0;

 protected:
  ~IzkDictionaryStorage() = default;
};

// The process-wide storage slot: Install takes it only when it is empty
// (false otherwise); Remove clears it only when `storage` is the one
// installed (false otherwise).
bool zkInstallDictionaryStorage(const IzkDictionaryStorage* storage) noexcept;
bool zkRemoveDictionaryStorage(const IzkDictionaryStorage* storage) noexcept;
const IzkDictionaryStorage* zkGetDictionaryStorage() noexcept;

class TzkServerDataDict : public TzkDataDictionary {
 public:
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_DICT_EXCEPTION(EzkServerDataDictException)

  TzkServerDataDict() = default;
  explicit TzkServerDataDict(TzkNoIndices tag) : TzkDataDictionary(tag) {}

  // The dictionary check, then the header format's and the sub-engine
  // families' checks.
  void CheckDictionary(bool upgrade) override;
  // The block size less the encryption engine's overhead (when one is
  // named) and the header format's overhead.
  int32_t GetUsableBlockSize(int sizeIndex) const override;

  // Reads "DICT" (9992 "The data dictionary is missing (%s)" with the file's
  // name when the stream engine cannot), loads it under the base name,
  // takes the file's header signature and makes the dictionary read-only.
  // A failed load leaves the default dictionary, writable; a missing stream
  // leaves the dictionary as it was.
  void ReadFromFile(IzkDictionaryTableFile& file);
  // Checks, takes the base name, writes "DICT" at the current engine
  // version and makes the dictionary read-only. A failed write raises the
  // stream engine's code and leaves the dictionary writable.
  void WriteToFile(IzkDictionaryTableFile& file);
  // WriteToFile with the bytes WriteToWriter gives for the dictionary at
  // the current engine version, known beforehand (the stream it was loaded
  // from): written as they are and kept as its image.
  void WriteImageToFile(IzkDictionaryTableFile& file, std::string bytes);

 private:
  const IzkDictionaryStorage& Storage() const;
  // The frame of both writes: checks, takes the base name, writes "DICT"
  // with what `write` puts in the stream and makes the dictionary
  // read-only.
  void WriteStreamToFile(IzkDictionaryTableFile& file, const std::function<void(TzkMemoryStream&)>& write);
};
