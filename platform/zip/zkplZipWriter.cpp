#include "zkplZipWriter.h"

#include <string.h>  // explicit_bzero
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>

#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"
#include "zksrFileSystem.h"

namespace {

// Record signatures and fixed values of the format (docs/formats/zip-archive.md).
constexpr uint32_t kLocalHeaderSig = 0x04034B50;
constexpr uint32_t kDataDescriptorSig = 0x08074B50;
constexpr uint32_t kCentralHeaderSig = 0x02014B50;
constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kZip64EndSig = 0x06064B50;
constexpr uint32_t kZip64LocatorSig = 0x07064B50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kVersionDeflate = 20;  // deflate and traditional encryption
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagMaximum = 0x0002;  // deflate levels 8 and 9
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint32_t kAttributeArchive = 0x20;  // MS-DOS archive bit
constexpr uint32_t k32Marker = 0xFFFFFFFFu;
constexpr uint16_t k16Marker = 0xFFFF;
constexpr size_t kCipherHeaderSize = 12;

constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kWriteBuffer = size_t{1} << 20;

// ---- The traditional PKWARE cipher ---------------------------------------------

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Three 32-bit keys stirred by every plain byte; the key stream byte comes
// from the third key. Each entry starts from the keys the password made.
class TzkZipCipher {
 public:
  explicit TzkZipCipher(std::string_view password) {
    for (const char c : password) Update(static_cast<uint8_t>(c));
    initial_ = keys_;
  }
  // The keys stand for the password: wiped with the run.
  ~TzkZipCipher() {
    explicit_bzero(keys_.data(), sizeof keys_);
    explicit_bzero(initial_.data(), sizeof initial_);
  }
  TzkZipCipher(const TzkZipCipher&) = delete;
  TzkZipCipher& operator=(const TzkZipCipher&) = delete;
  void Restart() { keys_ = initial_; }
  void Encrypt(uint8_t* data, size_t size) {
    // Local copies keep the keys in registers over the loop.
    uint32_t k0 = keys_[0], k1 = keys_[1], k2 = keys_[2];
    for (size_t i = 0; i < size; ++i) {
      const uint8_t plain = data[i];
      const uint32_t t = (k2 | 2) & 0xFFFF;
      data[i] = static_cast<uint8_t>(plain ^ ((t * (t ^ 1)) >> 8));
      k0 = kCrcTable[(k0 ^ plain) & 0xFF] ^ (k0 >> 8);
      k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
      k2 = kCrcTable[(k2 ^ (k1 >> 24)) & 0xFF] ^ (k2 >> 8);
    }
    keys_ = {k0, k1, k2};
  }

 private:
  void Update(uint8_t c) {
    keys_[0] = kCrcTable[(keys_[0] ^ c) & 0xFF] ^ (keys_[0] >> 8);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = kCrcTable[(keys_[2] ^ (keys_[1] >> 24)) & 0xFF] ^ (keys_[2] >> 8);
  }
  std::array<uint32_t, 3> keys_{0x12345678u, 0x23456789u, 0x34567890u};
  std::array<uint32_t, 3> initial_{};
};

// ---- Little-endian record builder ----------------------------------------------

class TzkRecord {
 public:
  TzkRecord& U16(uint16_t v) {
    uint8_t b[2];
    zkStoreLE16(b, v);
    bytes_.insert(bytes_.end(), b, b + 2);
    return *this;
  }
  TzkRecord& U32(uint32_t v) {
    uint8_t b[4];
    zkStoreLE32(b, v);
    bytes_.insert(bytes_.end(), b, b + 4);
    return *this;
  }
  TzkRecord& U64(uint64_t v) {
    uint8_t b[8];
    zkStoreLE64(b, v);
    bytes_.insert(bytes_.end(), b, b + 8);
    return *this;
  }
  TzkRecord& Bytes(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  const uint8_t* Data() const { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// MS-DOS date and time of a local TDateTime; the format holds 1980 to 2107
// with seconds in steps of two, so times outside are clamped.
void DosDateTime(TDateTime value, uint16_t& dosTime, uint16_t& dosDate) {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0;
  try {
    zkDecodeDateTime(value, year, month, day, hour, minute, second, msec);
  } catch (const EConvertError&) {
    year = 1980;
  }
  if (year < 1980) {
    year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  } else if (year > 2107) {
    year = 2107, month = 12, day = 31, hour = 23, minute = 59, second = 58;
  }
  dosTime = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  dosDate = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// A relative name with "/" between non-empty parts, none of them "." or
// "..", and no "\" or ":" (which other systems read as separators or
// drives).
bool IsValidEntryName(std::string_view name) {
  if (name.empty() || name.size() > 0xFFFF) return false;
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// What the central directory keeps of one written entry.
struct TzkEntry {
  std::string Name;  // UTF-8
  uint64_t Offset = 0;
  uint64_t CompressedSize = 0;  // with the 12-byte cipher header
  uint64_t Size = 0;
  uint32_t Crc = 0;
  uint16_t Flags = 0;
  uint16_t Time = 0;
  uint16_t Date = 0;
  bool Zip64Local = false;  // ZIP64 extra in the local header, 8-byte descriptor sizes
  uint16_t Version = kVersionDeflate;
};

}  // namespace

// One Close: the output handle, its write buffer, the deflate stream and
// the entries written so far.
class TzkZipWriter::TzkRun {
 public:
  explicit TzkRun(TzkZipWriter& writer)
      : writer_(writer), cipher_(writer.password_), out_(kWriteBuffer), in_(kReadChunk) {
    std::memset(&zs_, 0, sizeof zs_);
    // Raw deflate (no zlib wrapper): negative window bits.
    if (deflateInit2(&zs_, writer_.level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    zsReady_ = true;
  }
  ~TzkRun() {
    if (zsReady_) deflateEnd(&zs_);
  }

  int Run();
  // After a failure: closes the output (errors do not matter any more) and
  // removes it.
  void Discard() noexcept;

 private:
  bool Needs64(uint64_t value) const { return value >= writer_.zip64Limit_; }
  void Append(const void* data, size_t size);
  void Flush();
  uint64_t Position() const { return written_ + used_; }
  void Progress(uint64_t bytes);
  // Writes one entry; false when the source could not be opened.
  bool WriteEntry(const TzkSource& source);
  void Deflate(int flush);
  void WriteDirectory();
  void ReportSkipped(const TzkSource& source, const std::string& reason) {
    if (writer_.OnSkippingFile) writer_.OnSkippingFile(source.Path, reason);
  }
  // A source that grew while it was read past what its entry can hold:
  // reported as skipped, and the archive fails.
  [[noreturn]] void RaiseOutgrown(const TzkSource& source) {
    EzkZipException e(zkFsErrRead, zkFormat("File grew past the size of its archive entry: %s", source.Path));
    ReportSkipped(source, e.Message());
    throw e;
  }

  TzkZipWriter& writer_;
  TzkZipCipher cipher_;
  z_stream zs_;
  bool zsReady_ = false;
  std::unique_ptr<IzkFile> output_;
  std::vector<uint8_t> out_;
  size_t used_ = 0;       // bytes of out_ not yet written
  uint64_t written_ = 0;  // bytes of the file before out_
  std::vector<uint8_t> in_;
  std::vector<TzkEntry> entries_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  int percent_ = -1;
};

void TzkZipWriter::TzkRun::Flush() {
  if (used_ == 0) return;
  output_->WriteAt(out_.data(), used_, static_cast<int64_t>(written_));
  written_ += used_;
  used_ = 0;
}

void TzkZipWriter::TzkRun::Append(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (used_ == out_.size()) Flush();
    const size_t n = std::min(size, out_.size() - used_);
    std::memcpy(out_.data() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
  }
}

void TzkZipWriter::TzkRun::Progress(uint64_t bytes) {
  done_ += bytes;
  const int percent = total_ == 0 ? 0 : static_cast<int>(std::min<uint64_t>(100, done_ * 100 / total_));
  if (percent > percent_) {
    percent_ = percent;
    if (writer_.OnTotalPercentDone) writer_.OnTotalPercentDone(percent);
  }
}

// Deflates zs_'s input straight into the write buffer and encrypts what
// came out in place; with Z_FINISH until the stream ends.
void TzkZipWriter::TzkRun::Deflate(int flush) {
  while (true) {
    if (used_ == out_.size()) Flush();
    zs_.next_out = out_.data() + used_;
    zs_.avail_out = static_cast<uInt>(out_.size() - used_);
    const int rc = deflate(&zs_, flush);
    const size_t produced = out_.size() - used_ - zs_.avail_out;
    cipher_.Encrypt(out_.data() + used_, produced);
    used_ += produced;
    if (rc == Z_STREAM_END) return;
    zkAssert(rc == Z_OK || rc == Z_BUF_ERROR, "deflate failed");
    // Done with this input once deflate left room in the buffer.
    if (flush != Z_FINISH && zs_.avail_in == 0 && zs_.avail_out != 0) return;
  }
}

bool TzkZipWriter::TzkRun::WriteEntry(const TzkSource& source) {
  TzkFileSystem& fs = zkFileSystem();
  std::unique_ptr<IzkFile> file;
  int64_t size = 0;
  TDateTime modified = 0;
  try {
    file = fs.Open(source.Path, TzkOpenOptions{});
    size = file->Size();
    modified = file->ModificationTime();
  } catch (const Exception& e) {
    ReportSkipped(source, e.Message());
    return false;
  }

  TzkEntry entry;
  entry.Name = source.Name;
  entry.Offset = Position();
  DosDateTime(modified, entry.Time, entry.Date);
  entry.Flags = kFlagEncrypted | kFlagDescriptor;
  if (writer_.level_ >= 8) entry.Flags |= kFlagMaximum;
  if (!IsAscii(entry.Name)) entry.Flags |= kFlagUtf8;
  // Deflate can make a file larger than it is: an entry that could reach
  // the limit in either size is ZIP64 from its local header on, which the
  // descriptor's sizes must follow.
  const uint64_t bound = deflateBound(&zs_, static_cast<uLong>(size)) + kCipherHeaderSize;
  // An entry whose local header lies past the limit has its offset in the
  // directory's ZIP64 extra field; it is written as ZIP64 from its local
  // header on as well, so that both headers carry the extra field: unzip
  // finds a UTF-8 local name different from the central one when only the
  // central header has it.
  entry.Zip64Local = Needs64(static_cast<uint64_t>(size)) || Needs64(bound) || Needs64(entry.Offset);
  entry.Version = entry.Zip64Local ? kVersionZip64 : kVersionDeflate;

  TzkRecord local;
  local.U32(kLocalHeaderSig)
      .U16(entry.Version)
      .U16(entry.Flags)
      .U16(kMethodDeflate)
      .U16(entry.Time)
      .U16(entry.Date)
      .U32(0)  // CRC-32, sizes: in the data descriptor
      .U32(entry.Zip64Local ? k32Marker : 0)
      .U32(entry.Zip64Local ? k32Marker : 0)
      .U16(static_cast<uint16_t>(entry.Name.size()))
      .U16(entry.Zip64Local ? 20 : 0)
      .Bytes(entry.Name);
  if (entry.Zip64Local) local.U16(kZip64ExtraId).U16(16).U64(0).U64(0);
  Append(local.Data(), local.Size());

  // The cipher header: 11 random bytes and a check byte, which with a data
  // descriptor is the high byte of the DOS time.
  uint8_t header[kCipherHeaderSize];
  zkRandomBytes(header, kCipherHeaderSize - 1);
  header[kCipherHeaderSize - 1] = static_cast<uint8_t>(entry.Time >> 8);
  cipher_.Restart();
  cipher_.Encrypt(header, kCipherHeaderSize);
  Append(header, kCipherHeaderSize);
  const uint64_t dataStart = Position();

  if (deflateReset(&zs_) != Z_OK) zkAssertionFailed("deflateReset failed", __FILE__, __LINE__);
  uLong crc = crc32(0, Z_NULL, 0);
  uint64_t offset = 0;
  // A failed read leaves the entry partial: the archive cannot be
  // completed, and the source is reported as skipped.
  while (true) {
    size_t got = 0;
    try {
      got = file->ReadAt(in_.data(), in_.size(), static_cast<int64_t>(offset));
    } catch (const Exception& e) {
      ReportSkipped(source, e.Message());
      throw;
    }
    // A source read while it grows could outgrow an entry written without
    // ZIP64 sizes.
    if (!entry.Zip64Local && Needs64(offset + got)) RaiseOutgrown(source);
    if (got > 0) {
      crc = crc32_z(crc, in_.data(), got);
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(got);
      Deflate(Z_NO_FLUSH);
      offset += got;
      Progress(got);
    }
    if (got < in_.size()) break;  // fewer bytes only at the end
  }
  // The source handle is read-only and was read whole: it is closed by its
  // destructor, as a failure to close it cannot change what was read.
  file.reset();
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  Deflate(Z_FINISH);

  entry.Crc = static_cast<uint32_t>(crc);
  entry.Size = offset;
  entry.CompressedSize = Position() - dataStart + kCipherHeaderSize;
  if (!entry.Zip64Local && Needs64(entry.CompressedSize)) RaiseOutgrown(source);
  // Rest of the source's expected size (it may have shrunk): the progress
  // moves by what was counted for it.
  if (static_cast<uint64_t>(size) > offset) Progress(static_cast<uint64_t>(size) - offset);

  TzkRecord descriptor;
  descriptor.U32(kDataDescriptorSig).U32(entry.Crc);
  if (entry.Zip64Local)
    descriptor.U64(entry.CompressedSize).U64(entry.Size);
  else
    descriptor.U32(static_cast<uint32_t>(entry.CompressedSize)).U32(static_cast<uint32_t>(entry.Size));
  Append(descriptor.Data(), descriptor.Size());
  entries_.push_back(std::move(entry));
  return true;
}

void TzkZipWriter::TzkRun::WriteDirectory() {
  const uint64_t directoryOffset = Position();
  for (const TzkEntry& e : entries_) {
    // A field that does not fit holds the marker and its value moves to the
    // ZIP64 extra field, in the order: size, compressed size, offset.
    const bool sizes64 = e.Zip64Local || Needs64(e.Size) || Needs64(e.CompressedSize);
    const bool offset64 = Needs64(e.Offset);
    TzkRecord extra;
    if (sizes64 || offset64) {
      extra.U16(kZip64ExtraId).U16(static_cast<uint16_t>((sizes64 ? 16 : 0) + (offset64 ? 8 : 0)));
      if (sizes64) extra.U64(e.Size).U64(e.CompressedSize);
      if (offset64) extra.U64(e.Offset);
    }
    TzkRecord central;
    central.U32(kCentralHeaderSig)
        .U16(kVersionZip64)  // made by: MS-DOS attributes, format 4.5
        .U16(e.Version)
        .U16(e.Flags)
        .U16(kMethodDeflate)
        .U16(e.Time)
        .U16(e.Date)
        .U32(e.Crc)
        .U32(sizes64 ? k32Marker : static_cast<uint32_t>(e.CompressedSize))
        .U32(sizes64 ? k32Marker : static_cast<uint32_t>(e.Size))
        .U16(static_cast<uint16_t>(e.Name.size()))
        .U16(static_cast<uint16_t>(extra.Size()))
        .U16(0)  // comment
        .U16(0)  // disk
        .U16(0)  // internal attributes
        .U32(kAttributeArchive)
        .U32(offset64 ? k32Marker : static_cast<uint32_t>(e.Offset))
        .Bytes(e.Name);
    Append(central.Data(), central.Size());
    if (extra.Size() > 0) Append(extra.Data(), extra.Size());
  }
  const uint64_t directorySize = Position() - directoryOffset;
  const uint64_t count = entries_.size();
  const bool zip64 = count >= k16Marker || Needs64(directoryOffset) || Needs64(directorySize);
  TzkRecord end;
  if (zip64) {
    const uint64_t zip64EndOffset = Position();
    end.U32(kZip64EndSig)
        .U64(44)  // size of the rest of this record
        .U16(kVersionZip64)
        .U16(kVersionZip64)
        .U32(0)
        .U32(0)
        .U64(count)
        .U64(count)
        .U64(directorySize)
        .U64(directoryOffset);
    end.U32(kZip64LocatorSig).U32(0).U64(zip64EndOffset).U32(1);
  }
  const uint16_t count16 = zip64 ? k16Marker : static_cast<uint16_t>(count);
  end.U32(kEndSig)
      .U16(0)
      .U16(0)
      .U16(count16)
      .U16(count16)
      .U32(zip64 ? k32Marker : static_cast<uint32_t>(directorySize))
      .U32(zip64 ? k32Marker : static_cast<uint32_t>(directoryOffset))
      .U16(0);
  Append(end.Data(), end.Size());
}

int TzkZipWriter::TzkRun::Run() {
  TzkFileSystem& fs = zkFileSystem();
  // The total for the progress: the sizes the sources have now.
  for (const TzkSource& s : writer_.sources_)
    if (const auto info = fs.GetInfo(s.Path)) total_ += static_cast<uint64_t>(std::max<int64_t>(info->Size, 0));
  output_ = fs.Open(writer_.outputPath_, TzkOpenOptions{TzkFileAccess::Write, TzkFileCreation::CreateAlways, false});
  Progress(0);
  for (const TzkSource& s : writer_.sources_) {
    if (writer_.OnStartZip) writer_.OnStartZip(s.Path);
    if (!WriteEntry(s))
      if (const auto info = fs.GetInfo(s.Path)) Progress(static_cast<uint64_t>(std::max<int64_t>(info->Size, 0)));
  }
  WriteDirectory();
  Flush();
  output_->DataSync();
  output_->Close();
  output_.reset();
  if (percent_ < 100) {
    percent_ = 100;
    if (writer_.OnTotalPercentDone) writer_.OnTotalPercentDone(100);
  }
  return static_cast<int>(entries_.size());
}

void TzkZipWriter::TzkRun::Discard() noexcept {
  if (!output_) return;
  try {
    output_->Close();
  } catch (...) {
    // The archive is being removed; its close no longer matters.
  }
  output_.reset();
  try {
    zkFileSystem().DeleteFile(writer_.outputPath_);
  } catch (...) {
    // The failure being raised is the one the caller needs to see.
  }
}

TzkZipWriter::TzkZipWriter(std::string outputPath, std::string password, int level)
    : outputPath_(std::move(outputPath)), password_(std::move(password)), level_(level) {
  zkAssert(level >= 1 && level <= 9, "deflate level out of range");
}

TzkZipWriter::~TzkZipWriter() = default;

void TzkZipWriter::AddFile(std::string_view sourcePath, std::string_view entryName) {
  zkAssert(!closed_, "AddFile after Close");
  std::string name = zkFileNameToOS(entryName);
  if (!IsValidEntryName(entryName) || !IsValidEntryName(name))
    throw EzkZipException(zkErrInvalidParameter, zkFormat("Invalid archive entry name: %s", entryName));
  sources_.push_back({std::string(sourcePath), std::move(name)});
}

int TzkZipWriter::Close() {
  zkAssert(!closed_, "Close called twice");
  closed_ = true;
  TzkRun run(*this);
  int files = 0;
  try {
    files = run.Run();
  } catch (...) {
    run.Discard();
    throw;
  }
  if (OnZipComplete) OnZipComplete(files);
  return files;
}
