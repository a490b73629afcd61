// Block encryption engines: the abstract engine through which the file layer
// encrypts every block of an encrypted table file before it is written and
// decrypts it after it is read (block 0, the file header, is always stored
// plain), and through which the table's pass phrase is checked and changed.
//
// Engines are pluggable by name, in two registries selected by the
// encryption kind of the file: 0 for user tables, 1 for server tables. A
// table file stores the registered name; an empty name means "not
// encrypted". The registries are process-wide, filled by unit start-up code
// (zkseEncryptionEngineBlowfishRC4Init) and read under a lock afterwards.
//
// Threads: an engine is shared by every thread that uses its table; Encrypt
// and Decrypt may run concurrently. CheckKey, GetUsedKey and ChangeKey run
// under the table's own serialisation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllStringList.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseEncryptionEngineException, EzkBaseException);

// Pass phrases are 8-bit text in the default code page.
using TzkKeyList = std::vector<std::string>;

// Encryption kinds (a file's encryption kind byte).
inline constexpr uint8_t zkEncryptionKindUser = 0;
inline constexpr uint8_t zkEncryptionKindServer = 1;
inline constexpr int zkEncryptionKindCount = 2;

class TzkBaseEncryptionEngine : public TzkObject {
 public:
  // Creates an engine. `section` is the encryption section inside the
  // file's block 0 image (SectionSize bytes) or nullptr; `isNew` tells
  // whether the section is to be initialised for a new table or checked
  // against the key list of an existing one.
  using TzkCreateProc = std::unique_ptr<TzkBaseEncryptionEngine> (*)(uint8_t kind, bool isNew, uint8_t* section,
                                                                    const TzkKeyList& keys);
  // What a registered engine class offers before an instance exists.
  struct TzkEngineClass {
    TzkCreateProc Create = nullptr;
    uint32_t (*Overhead)(uint8_t sizeIndex) = nullptr;  // bytes per block
    uint32_t (*SectionSize)() = nullptr;                 // bytes in block 0
  };

  TzkBaseEncryptionEngine() = default;
  TzkBaseEncryptionEngine(const TzkBaseEncryptionEngine&) = delete;
  TzkBaseEncryptionEngine& operator=(const TzkBaseEncryptionEngine&) = delete;
  ~TzkBaseEncryptionEngine() override = default;

  // Bytes at the end of every block that the engine uses for itself.
  virtual uint32_t Overhead(uint8_t sizeIndex) const { (void)sizeIndex; return 0; }
  virtual uint32_t SectionSize() const { return 0; }
  // Encrypts the `size`-byte image `source` into `destination` (distinct
  // buffers of `size` bytes). `offset` is the block's place in the file.
  virtual void Encrypt(const uint8_t* source, uint8_t* destination, int64_t offset, uint32_t size) = 0;
  // Decrypts a block in place; a block that fails its check raises 8962.
  virtual void Decrypt(uint8_t* buffer, uint32_t size, int64_t offset) = 0;
  // 0 when the pass phrase in use is in `keys` (or none is in use), else
  // 10015.
  [[nodiscard]] virtual TzkErrorCode CheckKey(const TzkKeyList& keys) const {
    (void)keys;
    return 0;
  }
  // The pass phrase in use; empty when the built-in one is.
  virtual std::string GetUsedKey() const { return {}; }
  // Re-keys the section with a new pass phrase (empty: the built-in one).
  // The base refuses with 12289.
  virtual void ChangeKey(uint8_t* section, std::string_view newKey);
  // The variant's built-in pass phrase.
  virtual std::string DefaultKey() const { return {}; }

  // ---- Registries (by kind) ----------------------------------------------

  // Registers `cls` under `name` for `kind`; a name registered already
  // (ignoring ASCII case) is refused with EStringListError.
  static void RegisterEngine(const TzkEngineClass& cls, std::string_view name, uint8_t kind);
  // Removes every registration of the class (matched by its Create
  // procedure) from both registries.
  static void UnregisterEngine(const TzkEngineClass& cls) noexcept;
  // Clears `names`, adds an empty entry (no encryption), then every name
  // registered for `kind`.
  static void GetEngineNames(TStringList& names, uint8_t kind);
  // A new engine of the class registered under `name`; 15503 for an
  // unknown name.
  static std::unique_ptr<TzkBaseEncryptionEngine> CreateEngine(std::string_view name, const TzkKeyList& keys,
                                                               uint8_t kind, bool isNew, uint8_t* section);
  // 0 for an empty name; 15503 for an unknown one.
  static uint32_t GetSectionSizeByName(std::string_view name, uint8_t kind);
  static uint32_t GetOverheadByName(std::string_view name, uint8_t kind, uint8_t sizeIndex);

 private:
  static TzkEngineClass FindClass(std::string_view name, uint8_t kind);
};

inline constexpr TzkErrorCode zkErrUnknownEngine = 15503;
