#include "zkseJournalEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "zkllConst.h"
#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksrStartupInternal.h"

namespace {

// Records are collected up to this many bytes before they are written.
constexpr size_t kPendingLimit = size_t{1} << 20;
// A kept journal larger than this is cut back after its commit.
constexpr int64_t kKeptSizeLimit = int64_t{16} << 20;
// Room for the records of ordinary commits, allocated in one piece when a
// journal file is made and when it is cut back. Pages that a kept journal
// gains commit by commit are placed wherever the file system has room at
// that moment, so its first pages end up scattered, and every later commit
// writes them in as many device requests as there are pieces.
constexpr int64_t kReservedSize = int64_t{1} << 20;

// CRC-32C, byte-wise table (built once): the fallback where the processor
// has no CRC-32C instruction.
struct TzkCrcTable {
  uint32_t Entries[256];
  TzkCrcTable() noexcept {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      Entries[i] = c;
    }
  }
};

// Both take and return the inverted running value.
uint32_t Crc32cByTable(uint32_t crc, const uint8_t* data, size_t count) noexcept {
  static const TzkCrcTable table;
  for (size_t i = 0; i < count; ++i) crc = table.Entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The instruction's running value passes through three independent lanes
// of kCrcLane bytes each: its latency (three cycles per eight bytes, one
// value after the other) is the bound of a single lane, and three lanes
// fill the unit. The lanes are joined as the running value of their bytes
// in a row: for a value `s` fed bytes `d`, crc(s, d) = crc(s, zeros) ^
// crc(0, d), where crc(s, zeros of the lane's length) is linear in `s`:
// four tables of 256 values, one per byte of `s` (TzkCrcLaneShift).
constexpr size_t kCrcLane = 256;
constexpr size_t kCrcLanes = 3;

struct TzkCrcLaneShift {
  uint32_t Entries[4][256];
  TzkCrcLaneShift() noexcept {
    // The shift of each bit, then of each byte value as the sum of its bits.
    static constexpr uint8_t kZeros[kCrcLane] = {};
    uint32_t bits[32];
    for (int b = 0; b < 32; ++b) bits[b] = Crc32cByTable(uint32_t{1} << b, kZeros, kCrcLane);
    for (int part = 0; part < 4; ++part)
      for (uint32_t v = 0; v < 256; ++v) {
        uint32_t shifted = 0;
        for (int k = 0; k < 8; ++k)
          if (v & (1u << k)) shifted ^= bits[part * 8 + k];
        Entries[part][v] = shifted;
      }
  }
  uint32_t operator()(uint32_t s) const noexcept {
    return Entries[0][s & 0xFF] ^ Entries[1][(s >> 8) & 0xFF] ^ Entries[2][(s >> 16) & 0xFF] ^ Entries[3][s >> 24];
  }
};

// The SSE 4.2 instruction computes the same polynomial, reflected, eight
// bytes at a time; every commit checksums its whole journal, so this is on
// the commit path (a byte-wise table costs tens of microseconds per commit).
__attribute__((target("sse4.2"))) uint32_t Crc32cByInstruction(uint32_t crc, const uint8_t* data,
                                                               size_t count) noexcept {
  uint64_t c = crc;
  if (count >= kCrcLanes * kCrcLane) {
    static const TzkCrcLaneShift shift;
    do {
      uint64_t c1 = 0;
      uint64_t c2 = 0;
      for (size_t i = 0; i < kCrcLane; i += 8) {
        uint64_t w0, w1, w2;
        std::memcpy(&w0, data + i, 8);
        std::memcpy(&w1, data + kCrcLane + i, 8);
        std::memcpy(&w2, data + 2 * kCrcLane + i, 8);
        c = __builtin_ia32_crc32di(c, w0);
        c1 = __builtin_ia32_crc32di(c1, w1);
        c2 = __builtin_ia32_crc32di(c2, w2);
      }
      c = shift(shift(static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1)) ^ static_cast<uint32_t>(c2);
      data += kCrcLanes * kCrcLane;
      count -= kCrcLanes * kCrcLane;
    } while (count >= kCrcLanes * kCrcLane);
  }
  for (; count >= 8; data += 8, count -= 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; count > 0; ++data, --count) c32 = __builtin_ia32_crc32qi(c32, *data);
  return c32;
}

bool HasCrc32cInstruction() noexcept {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

// How often Begin retries taking the lock of the journal it just created
// while another engine's recovery or check holds it (about 1 ms apart).
constexpr int kLockAttempts = 2000;

std::string JournalFolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash + 1));
}

std::string WithSlash(std::string_view folder) {
  std::string result(folder);
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

bool IsJournalName(std::string_view name) noexcept {
  const std::string_view ext = zkJournalFileExtension;
  if (name.size() < ext.size() + 1) return false;
  const std::string_view tail = name.substr(name.size() - ext.size() - 1);
  if (tail[0] != '.') return false;
  for (size_t i = 0; i < ext.size(); ++i)
    if (zkAsciiUpper(tail[i + 1]) != zkAsciiUpper(ext[i])) return false;
  return true;
}

// The transaction number of a journal name ("<decimal>.n$2"); false when the
// stem is not a decimal number that fits.
bool JournalNumber(std::string_view name, uint64_t& number) noexcept {
  const std::string_view stem = name.substr(0, name.size() - zkJournalFileExtension.size() - 1);
  if (stem.empty() || stem.size() > 19) return false;
  uint64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  number = value;
  return true;
}

// Whether a name refers to an open file.
enum class TzkNameState { Same, Gone, Other };

TzkNameState NameState(TzkFileSystem& fs, const std::string& path, IzkFile& file) {
  if (const auto info = fs.GetInfo(path))
    return info->Type == TzkEntryType::File && info->Identity == file.Identity() ? TzkNameState::Same
                                                                                 : TzkNameState::Other;
  // GetInfo does not tell a missing name from a failed query; the listing
  // does (it raises when it fails). A name that is listed but could not be
  // examined counts as another file, so the caller tries again.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = zkFileNameToOS(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1));
  for (const TzkFolderEntry& e : fs.ListFolder(folder))
    if (zkSameFileNameOS(zkFileNameToOS(e.Name), name)) return TzkNameState::Other;
  return TzkNameState::Gone;
}

void CloseFile(std::unique_ptr<IzkFile>& file) noexcept {
  if (!file) return;
  try {
    file->Close();
  } catch (...) {
  }
  file.reset();
}

[[noreturn]] void RaiseDamagedHeader(std::string_view journal) {
  throw Ezk1xJournalEngineException(
      zkErrCannotOpenFile, zkFormat("\"%s\" is not a Zelkor formatted file, or its file header is corrupt", journal));
}

[[noreturn]] void RaiseShortRead(std::string_view journal, uint32_t count) {
  throw Ezk1xJournalEngineException(
      zkErrReadFailure,
      zkFormat("INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]", journal, count));
}

// ---- Registry --------------------------------------------------------------------

struct TzkJournalRegistry {
  std::mutex Mutex;
  TzkClassRegistry<TzkJournalEngineClassOps> Classes;
  std::atomic<const TzkJournalEngineClass*> Current{nullptr};
  int Starts = 0;
};

// Never destroyed, so unit ends during static destruction still work.
TzkJournalRegistry& Registry() {
  static TzkJournalRegistry* registry = new TzkJournalRegistry;
  return *registry;
}

void RecoverAbstract(std::string_view, std::string_view) {
  zkAssert(false, "TzkBaseJournalEngine.Recover is abstract");
}

template <class T>
std::unique_ptr<TzkBaseJournalEngine> NewJournal(std::string fileName) {
  return std::make_unique<T>(std::move(fileName));
}

}  // namespace

uint32_t zkJournalChecksum(uint32_t crc, const uint8_t* data, size_t count) noexcept {
#if defined(__x86_64__)
  if (HasCrc32cInstruction()) return ~Crc32cByInstruction(~crc, data, count);
#endif
  return ~Crc32cByTable(~crc, data, count);
}

uint32_t zkJournalChecksumPortable(uint32_t crc, const uint8_t* data, size_t count) noexcept {
  return ~Crc32cByTable(~crc, data, count);
}

std::string zkJournalFileName(std::string_view folder, int64_t transactionNumber) {
  return zkJoinPath(folder, zkAddExtension(std::to_string(transactionNumber), zkJournalFileExtension));
}

const TzkJournalEngineClass& zkBaseJournalEngineClass() noexcept {
  static const TzkJournalEngineClass info("TzkBaseJournalEngine", nullptr,
                                          TzkJournalEngineClassOps{nullptr, &RecoverAbstract});
  return info;
}

const TzkJournalEngineClass& Tzk1xJournalEngine::StaticClassInfo() noexcept {
  static const TzkJournalEngineClass info(
      "Tzk1xJournalEngine", &zkBaseJournalEngineClass(),
      TzkJournalEngineClassOps{&NewJournal<Tzk1xJournalEngine>, &Tzk1xJournalEngine::Recover});
  return info;
}

const TzkJournalEngineClass& Tzk1xCommitJournalEngine::StaticClassInfo() noexcept {
  static const TzkJournalEngineClass info(
      "Tzk1xCommitJournalEngine", &Tzk1xJournalEngine::StaticClassInfo(),
      TzkJournalEngineClassOps{&NewJournal<Tzk1xCommitJournalEngine>, &Tzk1xCommitJournalEngine::Recover});
  return info;
}

const TzkJournalEngineClass& Tzk1xRollbackJournalEngine::StaticClassInfo() noexcept {
  static const TzkJournalEngineClass info(
      "Tzk1xRollbackJournalEngine", &Tzk1xJournalEngine::StaticClassInfo(),
      TzkJournalEngineClassOps{&NewJournal<Tzk1xRollbackJournalEngine>, &Tzk1xRollbackJournalEngine::Recover});
  return info;
}

void zkRegisterJournalEngineClass(const TzkJournalEngineClass& cls) {
  TzkJournalRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Mutex);
  r.Classes.Add(cls.Name(), cls);
}

void zkUnregisterJournalEngineClass(const TzkJournalEngineClass& cls) noexcept {
  TzkJournalRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Mutex);
  r.Classes.Remove(cls);
  const TzkJournalEngineClass* expected = &cls;
  r.Current.compare_exchange_strong(expected, nullptr);
}

const TzkJournalEngineClass* zkFindJournalEngineClass(std::string_view name) noexcept {
  TzkJournalRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Mutex);
  return r.Classes.Find(name);
}

std::vector<std::string> zkJournalEngineClassNames() {
  TzkJournalRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Mutex);
  return r.Classes.Names();
}

const TzkJournalEngineClass* zkGetJournalEngineClass() noexcept {
  return Registry().Current.load(std::memory_order_acquire);
}

void zkSetJournalEngineClass(const TzkJournalEngineClass* cls) noexcept {
  Registry().Current.store(cls, std::memory_order_release);
}

std::unique_ptr<TzkBaseJournalEngine> zkCreateJournalEngine(std::string fileName) {
  const TzkJournalEngineClass* cls = zkGetJournalEngineClass();
  if (!cls || !cls->Factory().Create) return nullptr;
  return cls->Factory().Create(std::move(fileName));
}

void zkRecoverFolderJournals(std::string_view aliasName, std::string_view folder) {
  const TzkJournalEngineClass* cls = zkGetJournalEngineClass();
  if (!cls) return;
  zkAssert(cls->Factory().Recover != nullptr, "A journal engine class without recovery");
  cls->Factory().Recover(aliasName, folder);
}

void zkseJournalEngineInit() {
  TzkJournalRegistry& r = Registry();
  {
    std::lock_guard<std::mutex> g(r.Mutex);
    if (r.Starts++ > 0) return;
  }
  zkRegisterJournalEngineClass(Tzk1xJournalEngine::StaticClassInfo());
  zkRegisterJournalEngineClass(Tzk1xCommitJournalEngine::StaticClassInfo());
  zkRegisterJournalEngineClass(Tzk1xRollbackJournalEngine::StaticClassInfo());
  const TzkJournalEngineClass* none = nullptr;
  r.Current.compare_exchange_strong(none, &Tzk1xRollbackJournalEngine::StaticClassInfo());
}

void zkseJournalEngineShutdown() noexcept {
  TzkJournalRegistry& r = Registry();
  {
    std::lock_guard<std::mutex> g(r.Mutex);
    if (r.Starts == 0 || --r.Starts > 0) return;
  }
  zkUnregisterJournalEngineClass(Tzk1xRollbackJournalEngine::StaticClassInfo());
  zkUnregisterJournalEngineClass(Tzk1xCommitJournalEngine::StaticClassInfo());
  zkUnregisterJournalEngineClass(Tzk1xJournalEngine::StaticClassInfo());
}

// ---- Writing ------------------------------------------------------------------------

Tzk1xJournalEngine::Tzk1xJournalEngine(std::string fileName)
    : TzkBaseJournalEngine(std::move(fileName)), folder_(JournalFolderOf(FileName())) {
  // The first commit's number is the one in the name (when it has one).
  uint64_t number = 0;
  const size_t slash = FileName().rfind('/');
  const std::string_view name = std::string_view(FileName()).substr(slash == std::string::npos ? 0 : slash + 1);
  if (IsJournalName(name) && JournalNumber(name, number)) number_ = static_cast<int64_t>(number);
}

Tzk1xJournalEngine::~Tzk1xJournalEngine() { Discard(); }

void Tzk1xJournalEngine::CreateLocked() {
  TzkFileSystem& fs = zkFileSystem();
  const TzkOpenOptions options{TzkFileAccess::ReadWrite, TzkFileCreation::CreateNew, false};
  for (int attempt = 0;;) {
    // A name that exists fails here (9221, EEXIST), before any table is
    // written.
    std::unique_ptr<IzkFile> file = fs.Open(FileName(), options);
    // Between the create and the lock a recovery may have found the new,
    // empty file: it either holds the lock now (and will delete the name)
    // or has deleted the name already. Take the lock, then make sure the
    // name still refers to this file.
    for (;;) {
      const bool locked = file->TryLock(zkJournalLockOffset, 1, TzkLockMode::Exclusive);
      const TzkNameState state = NameState(fs, FileName(), *file);
      if (locked && state == TzkNameState::Same) {
        file_ = std::move(file);
        return;
      }
      if (state == TzkNameState::Gone) break;  // taken away: create it again
      if (++attempt >= kLockAttempts) {
        CloseFile(file);
        throw Ezk1xJournalEngineException(
            zkErrCannotAccessFile,
            zkFormat("INTERNAL: File could not be opened [%s, the journal is held by another engine]", FileName()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CloseFile(file);
    if (++attempt >= kLockAttempts)
      throw Ezk1xJournalEngineException(
          zkErrCannotAccessFile,
          zkFormat("INTERNAL: File could not be opened [%s, the journal was removed while it was created]",
                   FileName()));
  }
}

void Tzk1xJournalEngine::Begin() {
  zkAssert(state_ == TzkState::Idle || state_ == TzkState::Kept, "A journal is begun once per commit");
  kind_ = Kind();
  if (state_ == TzkState::Idle) {
    CreateLocked();
    folderSyncDue_ = true;
    ReserveRoom();
  }
  state_ = TzkState::Writing;
  checksum_ = 0;
  // The header goes in front of the records at End; until then the one on
  // disk (none, or an invalidated one) says incomplete.
  end_ = 0;
  pending_.assign(zkJournalChecksummedHeaderSize, 0);
}

void Tzk1xJournalEngine::WriteBlock(TzkBaseTransaction& transaction, const TzkJournalBlock& block) {
  (void)transaction;
  zkAssert(state_ == TzkState::Writing && file_, "The journal file must exist");
  zkAssert(block.File != nullptr && (block.After != nullptr || kind_ == zkJournalKindRollback) &&
               block.SizeIndex <= zkMaxSizeIndex,
           "A journal block needs its file and image");
  const std::string& path = block.File->FileName();
  if (path.empty() || path.size() > zkJournalMaxPathLength)
    throw Ezk1xJournalEngineException(
        zkErrWriteFailure,
        zkFormat("The path of table file \"%s\" has %d bytes; a journal holds at most %d", path,
                 static_cast<uint64_t>(path.size()), static_cast<uint64_t>(zkJournalMaxPathLength)));
  const int32_t kind = kind_;
  // A block past the committed block count has no before image; block 0's
  // before image restores the count.
  if ((kind == zkJournalKindBoth || kind == zkJournalKindRollback) && block.Before) WriteRecord(block, true);
  if (kind == zkJournalKindBoth || kind == zkJournalKindCommit) WriteRecord(block, false);
}

void Tzk1xJournalEngine::WriteRecord(const TzkJournalBlock& block, bool before) {
  const uint32_t size = zkBlockSizeOf(block.SizeIndex);
  const std::string& path = block.File->FileName();
  const size_t at = pending_.size();
  const uint8_t* image = before ? block.Before : block.After;
  // Stored as the table file stores it: encrypted, except block 0. A plain
  // image is appended as it is (no zero fill first: a commit journals a
  // few whole blocks, and clearing each before the copy doubled the bytes
  // written).
  TzkBaseEncryptionEngine* engine = block.Number != 0 ? block.File->EncryptionEngine() : nullptr;
  pending_.resize(at + zkJournalRecordSize);
  if (engine) {
    pending_.resize(at + zkJournalRecordSize + size);
    engine->Encrypt(image, pending_.data() + at + zkJournalRecordSize, static_cast<int64_t>(block.Number) * size,
                    size);
  } else {
    pending_.insert(pending_.end(), image, image + size);
  }
  uint8_t* record = pending_.data() + at;
  std::memset(record, 0, zkJournalRecordSize);
  std::memcpy(record, zkJournalRecordSignature.data(), 4);
  zkStoreLE32(record + 4, block.Number);
  record[8] = block.SizeIndex;
  record[9] = before ? zkJournalBeforeImage : zkJournalAfterImage;
  record[12] = static_cast<uint8_t>(path.size());
  std::memcpy(record + 13, path.data(), path.size());
  checksum_ = zkJournalChecksum(checksum_, record, zkJournalRecordSize + size);
  if (pending_.size() >= kPendingLimit) FlushPending();
}

void Tzk1xJournalEngine::FlushPending() {
  if (pending_.empty()) return;
  // The header's room is left for End when it is still pending.
  const size_t skip = end_ == 0 ? zkJournalChecksummedHeaderSize : 0;
  if (pending_.size() > skip)
    file_->WriteAt(pending_.data() + skip, pending_.size() - skip, end_ + static_cast<int64_t>(skip));
  end_ += static_cast<int64_t>(pending_.size());
  fileSize_ = std::max(fileSize_, end_);
  pending_.clear();
}

void Tzk1xJournalEngine::EncodeHeaderInto(uint8_t* out, bool complete) const noexcept {
  std::memset(out, 0, zkJournalChecksummedHeaderSize);
  std::memcpy(out, zkJournalHeaderSignature.data(), 4);
  zkStoreLE32(out + 4, static_cast<uint32_t>(complete ? zkJournalCompleteChecksummed : zkJournalIncomplete));
  zkStoreLE32(out + 8, static_cast<uint32_t>(kind_));
  zkStoreLE64(out + 16, static_cast<uint64_t>(number_));
  const int64_t records = std::max<int64_t>(end_ + static_cast<int64_t>(pending_.size()), 0) -
                          static_cast<int64_t>(zkJournalChecksummedHeaderSize);
  zkStoreLE64(out + 24, static_cast<uint64_t>(complete ? records : 0));
  // The checksum covers the records, then the header's other 28 bytes.
  if (complete) {
    const uint32_t crc = zkJournalChecksum(zkJournalChecksum(checksum_, out, 12), out + 16, 16);
    zkStoreLE32(out + 12, crc);
  }
}

void Tzk1xJournalEngine::WriteHeader(bool complete) {
  uint8_t header[zkJournalChecksummedHeaderSize];
  EncodeHeaderInto(header, complete);
  file_->WriteAt(header, sizeof header, 0);
  file_->DataSync();
}

void Tzk1xJournalEngine::End() {
  zkAssert(state_ == TzkState::Writing && file_, "The journal file must exist");
  if (end_ == 0) {
    // Everything is still in memory: header and records go out in one
    // write.
    EncodeHeaderInto(pending_.data(), true);
    file_->WriteAt(pending_.data(), pending_.size(), 0);
    end_ = static_cast<int64_t>(pending_.size());
    fileSize_ = std::max(fileSize_, end_);
    pending_.clear();
    file_->DataSync();
  } else {
    FlushPending();
    WriteHeader(true);
  }
  // Header and records are durable together (one sync; the checksum tells
  // a torn journal from a complete one). A new journal's name is made
  // durable once, before the first table write it covers.
  if (folderSyncDue_) {
    zkFileSystem().SyncFolder(folder_);
    folderSyncDue_ = false;
  }
  state_ = TzkState::Complete;
}

void Tzk1xJournalEngine::Finish() {
  zkAssert(state_ == TzkState::Complete && file_, "Only a complete journal is finished");
  // Invalidating the header is the commit point of a before-image
  // journal; the file stays for the folder's next commit.
  WriteHeader(false);
  state_ = TzkState::Kept;
  // A journal that once held a large commit does not keep its size (the
  // cut needs no sync: the header says there is nothing to apply).
  if (fileSize_ > kKeptSizeLimit) {
    try {
      file_->Truncate(0);
      fileSize_ = 0;
    } catch (const EzkBaseException&) {
      return;
    }
    ReserveRoom();
  }
}

void Tzk1xJournalEngine::ReserveRoom() noexcept {
  // Only an optimisation: the writes that follow report a full disk or a
  // failing device themselves. The new bytes read as zeros, which recovery
  // takes for a journal that never reached the disk.
  try {
    file_->Allocate(0, kReservedSize);
    fileSize_ = std::max(fileSize_, kReservedSize);
  } catch (const EzkBaseException&) {
  }
}

bool Tzk1xJournalEngine::Restart(int64_t transactionNumber) {
  if (state_ != TzkState::Kept || !file_ || file_->HasFailed()) return false;
  number_ = transactionNumber;
  return true;
}

void Tzk1xJournalEngine::Keep() noexcept {
  if (state_ == TzkState::Idle) return;
  state_ = TzkState::Done;
  pending_.clear();
  CloseQuietly();
}

void Tzk1xJournalEngine::Discard() noexcept {
  if (state_ == TzkState::Idle || state_ == TzkState::Done) {
    CloseQuietly();
    return;
  }
  const bool complete = state_ == TzkState::Complete;
  state_ = TzkState::Done;
  pending_.clear();
  // Only a complete journal could be applied later: invalidate it first,
  // so that even a removal that does not reach the disk leaves an
  // incomplete journal, which recovery deletes without touching any table.
  // A kept or half-written one says incomplete on disk already.
  if (complete) {
    try {
      WriteHeader(false);
    } catch (...) {
    }
  }
  // The name is removed only while it still refers to this journal (a
  // handle that died with its file system refers to nothing).
  try {
    if (file_ && NameState(zkFileSystem(), FileName(), *file_) == TzkNameState::Same) {
      zkFileSystem().DeleteFile(FileName());
      if (complete) zkFileSystem().SyncFolder(folder_);
    }
  } catch (...) {
  }
  CloseQuietly();
}

void Tzk1xJournalEngine::CloseQuietly() noexcept { CloseFile(file_); }

void Tzk1xJournalEngine::Recover(std::string_view aliasName, std::string_view folder) {
  (void)aliasName;
  zkRecoverJournals(folder, zkJournalKindBoth);
}

void Tzk1xCommitJournalEngine::Recover(std::string_view aliasName, std::string_view folder) {
  (void)aliasName;
  zkRecoverJournals(folder, zkJournalKindCommit);
}

void Tzk1xRollbackJournalEngine::Recover(std::string_view aliasName, std::string_view folder) {
  (void)aliasName;
  zkRecoverJournals(folder, zkJournalKindRollback);
}

// ---- Reading ------------------------------------------------------------------------

TzkJournalReader::TzkJournalReader(IzkFile& file, std::string displayName)
    : file_(file), name_(std::move(displayName)), size_(file.Size()) {}

TzkJournalHeader TzkJournalReader::ReadHeader() {
  if (size_ < static_cast<int64_t>(zkJournalHeaderSize)) RaiseDamagedHeader(name_);
  uint8_t header[zkJournalChecksummedHeaderSize];
  if (file_.ReadAt(header, zkJournalHeaderSize, 0) != zkJournalHeaderSize) RaiseDamagedHeader(name_);
  position_ = static_cast<int64_t>(zkJournalHeaderSize);
  end_ = position_;
  sizeIndexes_.clear();
  // A header that never reached the disk: the journal was cut off before
  // its first sync, so before End, so before any table write.
  if (std::all_of(header, header + zkJournalHeaderSize, [](uint8_t b) { return b == 0; })) return TzkJournalHeader{};
  const int32_t flag = static_cast<int32_t>(zkLoadLE32(header + 4));
  const int32_t kind = static_cast<int32_t>(zkLoadLE32(header + 8));
  if (std::memcmp(header, zkJournalHeaderSignature.data(), 4) != 0 ||
      (flag != zkJournalIncomplete && flag != zkJournalComplete && flag != zkJournalCompleteChecksummed) ||
      kind < zkJournalKindBoth || kind > zkJournalKindRollback)
    RaiseDamagedHeader(name_);
  if (flag == zkJournalIncomplete) return TzkJournalHeader{false, kind};
  if (flag == zkJournalComplete) {
    // Written by the earlier protocol: its records run to the end of the
    // file, and its flag was written only after they were synced.
    end_ = size_;
    return TzkJournalHeader{true, kind};
  }
  // Checksummed: header and records were made durable by one sync; any
  // mismatch means that sync never completed (torn), so no table was
  // written under this journal.
  const TzkJournalHeader torn{false, kind};
  if (size_ < static_cast<int64_t>(zkJournalChecksummedHeaderSize) ||
      file_.ReadAt(header + zkJournalHeaderSize, zkJournalChecksummedHeaderSize - zkJournalHeaderSize,
                   static_cast<int64_t>(zkJournalHeaderSize)) != zkJournalChecksummedHeaderSize - zkJournalHeaderSize)
    return torn;
  const auto records = static_cast<int64_t>(zkLoadLE64(header + 24));
  const auto start = static_cast<int64_t>(zkJournalChecksummedHeaderSize);
  if (records < 0 || records > size_ - start) return torn;
  std::vector<uint8_t> chunk(std::min<int64_t>(records, int64_t{1} << 20));
  uint32_t crc = 0;
  for (int64_t at = start; at < start + records;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), start + records - at));
    if (file_.ReadAt(chunk.data(), n, at) != n) return torn;
    crc = zkJournalChecksum(crc, chunk.data(), n);
    at += static_cast<int64_t>(n);
  }
  crc = zkJournalChecksum(zkJournalChecksum(crc, header, 12), header + 16, 16);
  if (crc != zkLoadLE32(header + 12)) return torn;
  position_ = start;
  end_ = start + records;
  TzkJournalHeader result{true, kind};
  result.Checksummed = true;
  result.TransactionNumber = static_cast<int64_t>(zkLoadLE64(header + 16));
  return result;
}

void TzkJournalReader::RecordCorrupt(int64_t offset, std::string_view what) const {
  throw Ezk1xJournalEngineException(
      zkErrFileCorrupt, zkFormat("%s Journal \"%s\", record at offset %d: %s.", std::string(zkStdTextPlaceholder),
                                 name_, offset, what));
}

bool TzkJournalReader::Next(TzkJournalRecord& record) {
  zkAssert(position_ >= static_cast<int64_t>(zkJournalHeaderSize), "The header is read first");
  if (position_ >= end_) return false;
  if (end_ - position_ < static_cast<int64_t>(zkJournalRecordSize))
    RaiseShortRead(name_, static_cast<uint32_t>(zkJournalRecordSize));
  uint8_t raw[zkJournalRecordSize];
  if (file_.ReadAt(raw, sizeof raw, position_) != sizeof raw)
    RaiseShortRead(name_, static_cast<uint32_t>(zkJournalRecordSize));
  if (std::memcmp(raw, zkJournalRecordSignature.data(), 4) != 0) RecordCorrupt(position_, "wrong signature");
  const uint32_t number = zkLoadLE32(raw + 4);
  if (number > zkMaxBlockCountLimit) RecordCorrupt(position_, zkFormat("block number %d", static_cast<int32_t>(number)));
  const uint8_t sizeIndex = raw[8];
  if (sizeIndex > zkMaxSizeIndex) RecordCorrupt(position_, zkFormat("block-size index %d", sizeIndex));
  if (raw[9] != zkJournalBeforeImage && raw[9] != zkJournalAfterImage)
    RecordCorrupt(position_, zkFormat("image kind %d", raw[9]));
  if (raw[10] != 0 || raw[11] != 0) RecordCorrupt(position_, "reserved bytes not zero");
  const size_t length = raw[12];
  if (length == 0) RecordCorrupt(position_, "empty table file name");
  std::string path(reinterpret_cast<const char*>(raw + 13), length);
  if (path.find('\0') != std::string::npos) RecordCorrupt(position_, "table file name holds a zero byte");
  const size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || IsJournalName(name))
    RecordCorrupt(position_, zkFormat("invalid table file name \"%s\"", path));
  for (const auto& [known, index] : sizeIndexes_)
    if (known == name && index != sizeIndex)
      RecordCorrupt(position_, zkFormat("block-size index %d differs from %d for \"%s\"", sizeIndex, index, name));
  if (std::none_of(sizeIndexes_.begin(), sizeIndexes_.end(), [&](const auto& e) { return e.first == name; }))
    sizeIndexes_.emplace_back(name, sizeIndex);
  const uint32_t imageSize = zkBlockSizeOf(sizeIndex);
  const int64_t imageOffset = position_ + static_cast<int64_t>(zkJournalRecordSize);
  if (end_ - imageOffset < static_cast<int64_t>(imageSize)) RaiseShortRead(name_, imageSize);
  record.BlockNumber = number;
  record.SizeIndex = sizeIndex;
  record.Before = raw[9] == zkJournalBeforeImage;
  record.Path = std::move(path);
  record.FileName = std::move(name);
  record.ImageOffset = imageOffset;
  position_ = imageOffset + imageSize;
  return true;
}

void TzkJournalReader::ReadImage(const TzkJournalRecord& record, uint8_t* buffer) {
  const uint32_t size = record.ImageSize();
  if (record.ImageOffset < static_cast<int64_t>(zkJournalHeaderSize) || record.ImageOffset > end_ - size ||
      file_.ReadAt(buffer, size, record.ImageOffset) != size)
    RaiseShortRead(name_, size);
}

// ---- Recovery -----------------------------------------------------------------------

namespace {

struct TzkFoundJournal {
  std::string Name;
  std::string Path;
  bool Numbered = false;
  uint64_t Number = 0;
  std::unique_ptr<IzkFile> File;
  bool Forward = false;
};

// Listing order for recovery: numbered journals by number, then the others
// by name.
bool ListedBefore(const TzkFoundJournal& a, const TzkFoundJournal& b) {
  if (a.Numbered != b.Numbered) return a.Numbered;
  if (a.Numbered) return a.Number < b.Number;
  return a.Name < b.Name;
}

std::vector<TzkFoundJournal> ListJournals(TzkFileSystem& fs, const std::string& folder) {
  std::vector<TzkFoundJournal> found;
  for (const TzkFolderEntry& e : fs.ListFolder(folder)) {
    if (e.Type != TzkEntryType::File || !IsJournalName(e.Name)) continue;
    TzkFoundJournal j;
    j.Name = e.Name;
    j.Path = folder + e.Name;
    j.Numbered = JournalNumber(e.Name, j.Number);
    found.push_back(std::move(j));
  }
  std::sort(found.begin(), found.end(), ListedBefore);
  return found;
}

// Opens a journal and takes it for this recovery; false when it vanished
// or a live engine holds it.
bool TakeJournal(TzkFileSystem& fs, TzkFoundJournal& j, TzkFileAccess access, TzkLockMode mode) {
  for (int attempt = 0;; ++attempt) {
    try {
      j.File = fs.Open(j.Path, TzkOpenOptions{access, TzkFileCreation::OpenExisting, false});
    } catch (const EzkBaseException& e) {
      if (e.GetOSError() == ENOENT) return false;
      throw;
    }
    if (!j.File->TryLock(zkJournalLockOffset, 1, mode)) {
      CloseFile(j.File);
      return false;
    }
    const TzkNameState state = NameState(fs, j.Path, *j.File);
    if (state == TzkNameState::Same) return true;
    CloseFile(j.File);
    if (state == TzkNameState::Gone) return false;
    // Replaced, or not examinable: look again; a journal that stays there
    // must not be passed over.
    if (attempt >= 2)
      throw Ezk1xJournalEngineException(
          zkErrCannotAccessFile, zkFormat("INTERNAL: File could not be opened [%s, the journal changed while it was examined]", j.Path));
  }
}

// A failure while applying names the journal it belongs to.
[[noreturn]] void RaiseForJournal(const std::string& journal, const EzkBaseException& e) {
  const TzkErrorCode code = e.GetErrorCode() ? e.GetErrorCode() : zkErrUnexpectedException;
  const std::string detail = e.GetHasBody() ? e.GetBodyText() : zkGetErrorText(code);
  throw Ezk1xJournalEngineException(code, zkFormat("Journal \"%s\" could not be applied: %s", journal, detail));
}

// Checks every record of a complete journal and that each table file it
// names exists in the folder.
void CheckJournal(TzkFileSystem& fs, const std::string& folder, TzkFoundJournal& j) {
  TzkJournalReader reader(*j.File, j.Path);
  reader.ReadHeader();
  std::vector<std::string> tables;
  TzkJournalRecord record;
  while (reader.Next(record))
    if (std::find(tables.begin(), tables.end(), record.FileName) == tables.end()) tables.push_back(record.FileName);
  for (const std::string& name : tables) {
    const auto info = fs.GetInfo(folder + name);
    if (!info || info->Type != TzkEntryType::File)
      throw Ezk1xJournalEngineException(
          zkErrCannotAccessFile,
          zkFormat("Journal \"%s\" cannot be applied: its table file \"%s\" does not exist", j.Path, folder + name));
  }
}

void CloseTables(std::map<std::string, std::unique_ptr<TzkBaseFile>>& tables) noexcept {
  for (auto& [name, table] : tables) {
    try {
      table->Close();
    } catch (...) {
    }
  }
  tables.clear();
}

// Writes the images of one direction to their table files and syncs them.
void ApplyJournal(TzkFileSystem& fs, const std::string& folder, TzkFoundJournal& j) {
  std::map<std::string, std::unique_ptr<TzkBaseFile>> tables;  // by stored spelling
  try {
    TzkJournalReader reader(*j.File, j.Path);
    reader.ReadHeader();
    std::vector<uint8_t> image(zkBlockSizeOf(zkMaxSizeIndex));
    TzkJournalRecord record;
    while (reader.Next(record)) {
      if (record.Before == j.Forward) continue;
      const std::string path = fs.ExpandName(folder + record.FileName);
      auto it = tables.find(path);
      if (it == tables.end()) {
        std::unique_ptr<TzkBaseFile> table = TzkBaseFile::CreateFileInfo(path, false, nullptr);
        // The folder stays closed to every other writer while this runs.
        table->SetFlags(zkFileFlagRecovery);
        table->Open(zkAccessReadWrite, zkShareExclusive, false, false);
        it = tables.emplace(path, std::move(table)).first;
      }
      reader.ReadImage(record, image.data());
      it->second->WriteExactAt(record.ImageSize(), image.data(),
                               static_cast<int64_t>(record.BlockNumber) * record.ImageSize());
    }
    // Each table is durable before its journal goes.
    for (auto& [name, table] : tables) {
      table->Flush();
      table->Close();
    }
    tables.clear();
  } catch (...) {
    CloseTables(tables);
    throw;
  }
}

}  // namespace

void zkRecoverJournals(std::string_view folderName, int32_t recoveringKind) {
  TzkFileSystem& fs = zkFileSystem();
  const std::string folder = WithSlash(folderName);
  if (folder.empty() || !fs.FolderExists(folder))
    throw Ezk1xJournalEngineException(zkErrAliasFolderMissing, zkGetErrorText(zkErrAliasFolderMissing));

  // From the first journal taken to the last one applied no other writer
  // may open a table of the folder (another engine's recovery that finds
  // the journals taken by this one must not let its tables be opened
  // before they are recovered); this recovery's own opens pass.
  TzkFolderRecoveryScope recovering(folder);
  std::vector<TzkFoundJournal> complete;
  auto release = [&]() noexcept {
    for (TzkFoundJournal& j : complete) CloseFile(j.File);
  };
  std::string current;  // the journal being worked on, for messages
  try {
    // 1 and 2: take every journal no live engine holds; delete incomplete
    // ones; check the complete ones through.
    for (TzkFoundJournal& j : ListJournals(fs, folder)) {
      current = j.Path;
      if (!TakeJournal(fs, j, TzkFileAccess::ReadWrite, TzkLockMode::Exclusive)) continue;
      bool isComplete = false;
      TzkJournalHeader header;
      if (j.File->Size() >= static_cast<int64_t>(zkJournalHeaderSize)) {
        TzkJournalReader reader(*j.File, j.Path);
        try {
          header = reader.ReadHeader();
        } catch (...) {
          CloseFile(j.File);
          throw;
        }
        isComplete = header.Complete;
      }
      if (!isComplete) {
        // Its commit never reached the tables (or had finished).
        fs.DeleteFile(j.Path);
        CloseFile(j.File);
        continue;
      }
      j.Forward = header.Kind == zkJournalKindCommit ||
                  (header.Kind == zkJournalKindBoth && recoveringKind != zkJournalKindRollback);
      complete.push_back(std::move(j));
      CheckJournal(fs, folder, complete.back());
    }
    current.clear();

    // 3: undo newest first, then redo oldest first.
    std::vector<TzkFoundJournal*> order;
    for (auto it = complete.rbegin(); it != complete.rend(); ++it)
      if (!it->Forward) order.push_back(&*it);
    for (TzkFoundJournal& j : complete)
      if (j.Forward) order.push_back(&j);
    for (TzkFoundJournal* j : order) {
      current = j->Path;
      ApplyJournal(fs, folder, *j);
      fs.DeleteFile(j->Path);
      fs.SyncFolder(folder);
      CloseFile(j->File);
    }
    release();
    zkClearFolderRecoveryMark(folder);
  } catch (const EAbort&) {
    release();
    zkMarkFolderForRecovery(folder);
    throw;
  } catch (const Ezk1xJournalEngineException&) {
    release();
    zkMarkFolderForRecovery(folder);
    throw;
  } catch (const EzkBaseException& e) {
    release();
    zkMarkFolderForRecovery(folder);
    if (current.empty()) throw;
    RaiseForJournal(current, e);
  } catch (...) {
    release();
    zkMarkFolderForRecovery(folder);
    throw;
  }
}

bool zkFolderHasCompleteJournal(std::string_view folderName) noexcept {
  try {
    TzkFileSystem& fs = zkFileSystem();
    const std::string folder = WithSlash(folderName);
    if (folder.empty() || !fs.FolderExists(folder)) return false;
    for (TzkFoundJournal& j : ListJournals(fs, folder)) {
      if (!TakeJournal(fs, j, TzkFileAccess::Read, TzkLockMode::Shared)) continue;
      bool found = false;
      if (j.File->Size() >= static_cast<int64_t>(zkJournalHeaderSize)) {
        try {
          TzkJournalReader reader(*j.File, j.Path);
          found = reader.ReadHeader().Complete;
        } catch (const Ezk1xJournalEngineException&) {
          found = true;  // damaged: recovery must report it
        }
      }
      CloseFile(j.File);
      if (found) return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}
