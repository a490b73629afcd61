// The Blowfish/RC4 block encryption engine, registered as "wd2fQhonpmn" for
// user tables (kind 0, TzkUserBlowfishRC4EncryptionEngine) and for server
// tables (kind 1, TzkServerBlowfishRC4EncryptionEngine). The two variants
// differ only in their built-in pass phrase.
//
// Blocks are encrypted with a random 16-byte data key; the table's pass
// phrase only protects that key, which lives in the 48-byte encryption
// section of block 0:
//
//   offset size  content
//   0      16    salt (random)
//   16     8     initial value of the key message (two 32-bit words, LE)
//   24     16    the data key, encrypted
//   40     8     check value of the key message
//
// The key message is the data key encrypted with a cipher keyed with
// salt + pass phrase. Every block but block 0 is stored as
//
//   0      S-16  the first S-16 bytes of the image, encrypted
//   S-16   8     initial value (two 32-bit words, LE), fresh for every write
//   S-8    8     check value
//
// so a block's usable size shrinks by 16 bytes. A block whose check value
// does not match raises 8962. Salt, data key and initial values come from
// the operating system's random source.
//
// Threads: Encrypt/Decrypt take a keyed cipher from the engine's pool and
// give it back, so ciphers are never shared at the same time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zkllBlowfishRC4.h"
#include "zksrEncryptionEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBlowfishRC4EncryptionEngineException, EzkBaseEncryptionEngineException);

inline constexpr const char* zkBlowfishRC4EngineName = "wd2fQhonpmn";

class TzkBlowfishRC4EncryptionEngine : public TzkBaseEncryptionEngine {
 public:
  static constexpr uint32_t kOverhead = 16;
  static constexpr uint32_t kSectionSize = 48;

  ~TzkBlowfishRC4EncryptionEngine() override;

  uint32_t Overhead(uint8_t) const override { return kOverhead; }
  uint32_t SectionSize() const override { return kSectionSize; }
  void Encrypt(const uint8_t* source, uint8_t* destination, int64_t offset, uint32_t size) override;
  void Decrypt(uint8_t* buffer, uint32_t size, int64_t offset) override;
  [[nodiscard]] TzkErrorCode CheckKey(const TzkKeyList& keys) const override;
  std::string GetUsedKey() const override { return usedKey_; }
  void ChangeKey(uint8_t* section, std::string_view newKey) override;

  // The data key (tests).
  const std::string& DataKey() const noexcept { return dataKey_; }

 protected:
  TzkBlowfishRC4EncryptionEngine() = default;
  // Runs the creation steps; called by the variants' factories once the
  // object (and so DefaultKey) is complete.
  void Init(bool isNew, uint8_t* section, const TzkKeyList& keys);

 private:
  // Writes a fresh salt and the data key protected by `passPhrase`.
  void WriteSection(uint8_t* section, const std::string& passPhrase);
  // Recovers the data key with `passPhrase`; false when the check fails.
  bool TryPassPhrase(const uint8_t* section, const std::string& passPhrase);

  std::unique_ptr<TzkBlowFishRC4> TakeCipher();
  void GiveBack(std::unique_ptr<TzkBlowFishRC4> cipher) noexcept;

  std::string dataKey_;
  std::string usedKey_;   // empty: the built-in pass phrase is in use
  std::string blockKey_;  // the data key, or the built-in pass phrase without a section
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<TzkBlowFishRC4>> pool_;  // guarded by poolMutex_
};

class TzkUserBlowfishRC4EncryptionEngine final : public TzkBlowfishRC4EncryptionEngine {
 public:
  std::string DefaultKey() const override;
  static std::unique_ptr<TzkBaseEncryptionEngine> NewEngine(uint8_t kind, bool isNew, uint8_t* section,
                                                           const TzkKeyList& keys);
};

class TzkServerBlowfishRC4EncryptionEngine final : public TzkBlowfishRC4EncryptionEngine {
 public:
  std::string DefaultKey() const override;
  static std::unique_ptr<TzkBaseEncryptionEngine> NewEngine(uint8_t kind, bool isNew, uint8_t* section,
                                                           const TzkKeyList& keys);
};
