/*
 * Encrypts table blocks with a data key and keeps that key, wrapped under a pass phrase, in the
 * encryption section. A variant's factory runs Init, which either draws a new data key and writes
 * the section or tries the caller's pass phrases until one unwraps the stored key. Block calls
 * then borrow ciphers keyed with blockKey_ from a pool that a mutex guards. Changing the pass
 * phrase rewrites the section alone, so blocks already written stay readable. Registration of the
 * two variants is counted, because start-ups may nest.
 */
#include "zkseEncryptionEngineBlowfishRC4.h"

#include <cstring>

#include "zkllTypes.h"
#include "zksrStartupInternal.h"

namespace {

// The built-in pass phrases: 64 bytes of code page 1252 each, a few of them
// above 127. They protect tables created without a pass phrase.
constexpr char kUserPassPhrase[] =
    "q7\xE9Lm#Vt2\xB0rK9pZ!cW4\xF1sN8yQ-uB6hJ\xA7x3dF0gT$eR5kH\xE6nA1wY%vC7iO+jP\xDFzM@";
// The literal is split because a hex escape takes in every hex digit after it, and the next
// character, e, would become part of \xB5.
constexpr char kServerPassPhrase[] =
    "S3\xC4rv!8nQ\xB5" "eW2pL#tX7\xD8kZ0mB4yH&cF9jU\xE5gA6dR+vN1\xF6sT5wK@iE3oP\xA9qY7hL%x";
// sizeof counts the terminating zero, hence 65 for 64 characters; a miscounted escape stops the
// build here.
static_assert(sizeof(kUserPassPhrase) == 65, "the built-in pass phrase has 64 characters");
static_assert(sizeof(kServerPassPhrase) == 65, "the built-in pass phrase has 64 characters");

constexpr uint32_t kSaltOffset = 0;
constexpr uint32_t kIvOffset = 16;
constexpr uint32_t kKeyOffset = 24;
constexpr uint32_t kCheckOffset = 40;

std::string Salt(const uint8_t* section) {
  return std::string(reinterpret_cast<const char*>(section + kSaltOffset), 16);
}

// Lets the registry answer sizes before an engine exists. The Create pointer in it is also what
// UnregisterEngine matches, so both calls must pass the same entry.
const TzkBaseEncryptionEngine::TzkEngineClass& UserClass() {
  static const TzkBaseEncryptionEngine::TzkEngineClass cls{
      &TzkUserBlowfishRC4EncryptionEngine::NewEngine, [](uint8_t) { return TzkBlowfishRC4EncryptionEngine::kOverhead; },
      [] { return TzkBlowfishRC4EncryptionEngine::kSectionSize; }};
  return cls;
}

const TzkBaseEncryptionEngine::TzkEngineClass& ServerClass() {
  static const TzkBaseEncryptionEngine::TzkEngineClass cls{
      &TzkServerBlowfishRC4EncryptionEngine::NewEngine,
      [](uint8_t) { return TzkBlowfishRC4EncryptionEngine::kOverhead; },
      [] { return TzkBlowfishRC4EncryptionEngine::kSectionSize; }};
  return cls;
}

}  // namespace

TzkBlowfishRC4EncryptionEngine::~TzkBlowfishRC4EncryptionEngine() {
  // Keys are secrets: do not leave them in freed memory.
  std::fill(dataKey_.begin(), dataKey_.end(), '\0');
  std::fill(blockKey_.begin(), blockKey_.end(), '\0');
}

// Without a section the built-in pass phrase itself keys the blocks and dataKey_ stays empty, so
// ChangeKey asserts on such an engine. With a section, dataKey_ is either drawn here or recovered
// by TryPassPhrase, and it becomes the block key.
void TzkBlowfishRC4EncryptionEngine::Init(bool isNew, uint8_t* section, const TzkKeyList& keys) {
  if (!section) {
    blockKey_ = DefaultKey();
    return;
  }
  if (isNew) {
    if (keys.size() > 1)
      throw EzkBlowfishRC4EncryptionEngineException(zkErrInvalidParameter,
                                                    "More then one key specified when creating new table");
    usedKey_ = keys.empty() ? std::string() : keys.front();
    uint8_t random[16];
    TzkBlowFishRC4::RandomBlock(random);
    TzkBlowFishRC4::RandomBlock(random + 8);
    dataKey_.assign(reinterpret_cast<const char*>(random), 16);
    std::memset(random, 0, sizeof random);
    WriteSection(section, usedKey_.empty() ? DefaultKey() : usedKey_);
  } else {
    bool found = false;
    for (const std::string& key : keys) {
      if (TryPassPhrase(section, key)) {
        usedKey_ = key;
        found = true;
        break;
      }
    }
    // The built-in phrase is tried last, so a table without a pass phrase of its own opens
    // whatever keys were passed. usedKey_ is then empty, which makes CheckKey accept any list.
    if (!found) {
      if (!TryPassPhrase(section, DefaultKey()))
        throw EzkBlowfishRC4EncryptionEngineException(zkErrInvalidPassword, "Invalid password given.");
      usedKey_.clear();
    }
  }
  blockKey_ = dataKey_;
}

// The salt is written first because it is part of the cipher's key. The data key is copied in
// plain and encrypted in place, and the check value is taken last, once the cipher has processed
// the key.
void TzkBlowfishRC4EncryptionEngine::WriteSection(uint8_t* section, const std::string& passPhrase) {
  TzkBlowFishRC4::RandomBlock(section + kSaltOffset);
  TzkBlowFishRC4::RandomBlock(section + kSaltOffset + 8);
  std::memcpy(section + kKeyOffset, dataKey_.data(), 16);
  TzkBlowFishRC4 cipher(Salt(section) + passPhrase);
  uint32_t w0 = 0, w1 = 0;
  cipher.StartRandom(w0, w1);
  zkStoreLE32(section + kIvOffset, w0);
  zkStoreLE32(section + kIvOffset + 4, w1);
  cipher.EncryptBlocks(section + kKeyOffset, 16);
  cipher.Finish(section + kCheckOffset);
}

// Decrypts a copy of the stored key, so a wrong phrase leaves the section unchanged for the next
// try. dataKey_ is set only when the check value matches.
bool TzkBlowfishRC4EncryptionEngine::TryPassPhrase(const uint8_t* section, const std::string& passPhrase) {
  TzkBlowFishRC4 cipher(Salt(section) + passPhrase);
  cipher.Start(zkLoadLE32(section + kIvOffset), zkLoadLE32(section + kIvOffset + 4));
  uint8_t key[16];
  std::memcpy(key, section + kKeyOffset, 16);
  cipher.DecryptBlocks(key, 16);
  uint8_t check[8];
  cipher.Finish(check);
  const bool ok = std::memcmp(check, section + kCheckOffset, 8) == 0;
  if (ok) dataKey_.assign(reinterpret_cast<const char*>(key), 16);
  std::memset(key, 0, sizeof key);
  return ok;
}

TzkErrorCode TzkBlowfishRC4EncryptionEngine::CheckKey(const TzkKeyList& keys) const {
  if (usedKey_.empty()) return 0;
  for (const std::string& key : keys)
    if (key == usedKey_) return 0;
  return zkErrInvalidPassword;
}

// Wraps the same data key under the new phrase with a fresh salt. blockKey_ does not change, so
// pooled ciphers and stored blocks remain valid.
void TzkBlowfishRC4EncryptionEngine::ChangeKey(uint8_t* section, std::string_view newKey) {
  zkAssert(section != nullptr, "ChangeKey needs the encryption section");
  zkAssert(!dataKey_.empty(), "ChangeKey on an engine without a data key");
  usedKey_ = std::string(newKey);
  WriteSection(section, usedKey_.empty() ? DefaultKey() : usedKey_);
}

// A new cipher is keyed outside the lock, so other threads can use the pool meanwhile. The pool
// grows with the number of ciphers in use at the same time.
std::unique_ptr<TzkBlowFishRC4> TzkBlowfishRC4EncryptionEngine::TakeCipher() {
  {
    std::lock_guard<std::mutex> g(poolMutex_);
    if (!pool_.empty()) {
      std::unique_ptr<TzkBlowFishRC4> c = std::move(pool_.back());
      pool_.pop_back();
      return c;
    }
  }
  return std::make_unique<TzkBlowFishRC4>(blockKey_);
}

void TzkBlowfishRC4EncryptionEngine::GiveBack(std::unique_ptr<TzkBlowFishRC4> cipher) noexcept {
  try {
    std::lock_guard<std::mutex> g(poolMutex_);
    pool_.push_back(std::move(cipher));
  } catch (...) {
    // The cipher is dropped; the next call keys a new one.
  }
}

void TzkBlowfishRC4EncryptionEngine::Encrypt(const uint8_t* source, uint8_t* destination, int64_t, uint32_t size) {
  // The body must be whole 8-byte cipher blocks: a 4096-byte block leaves 4080 bytes, which is 510
  // of them.
  zkAssert(size > kOverhead && (size - kOverhead) % 8 == 0, "Invalid block size for encryption");
  const uint32_t body = size - kOverhead;
  std::memcpy(destination, source, body);
  std::unique_ptr<TzkBlowFishRC4> cipher = TakeCipher();
  // Returns the cipher to the pool on every way out, also when a cipher call raises.
  struct TzkGiveBack {
    TzkBlowfishRC4EncryptionEngine* engine;
    std::unique_ptr<TzkBlowFishRC4>& cipher;
    ~TzkGiveBack() {
      if (cipher) engine->GiveBack(std::move(cipher));
    }
  } giveBack{this, cipher};
  uint32_t w0 = 0, w1 = 0;
  cipher->StartRandom(w0, w1);
  zkStoreLE32(destination + body, w0);
  zkStoreLE32(destination + body + 4, w1);
  cipher->EncryptBlocks(destination, body);
  cipher->Finish(destination + body + 8);
}

// The check value can be compared only after the whole body has gone through the cipher. When this
// raises, the buffer therefore no longer holds the block as it was read.
void TzkBlowfishRC4EncryptionEngine::Decrypt(uint8_t* buffer, uint32_t size, int64_t) {
  zkAssert(size > kOverhead && (size - kOverhead) % 8 == 0, "Invalid block size for decryption");
  const uint32_t body = size - kOverhead;
  std::unique_ptr<TzkBlowFishRC4> cipher = TakeCipher();
  struct TzkGiveBack {
    TzkBlowfishRC4EncryptionEngine* engine;
    std::unique_ptr<TzkBlowFishRC4>& cipher;
    ~TzkGiveBack() {
      if (cipher) engine->GiveBack(std::move(cipher));
    }
  } giveBack{this, cipher};
  cipher->Start(zkLoadLE32(buffer + body), zkLoadLE32(buffer + body + 4));
  cipher->DecryptBlocks(buffer, body);
  uint8_t check[8];
  cipher->Finish(check);
  if (std::memcmp(check, buffer + body + 8, 8) != 0)
    throw EzkBlowfishRC4EncryptionEngineException(zkErrFileCorrupt);
}

std::string TzkUserBlowfishRC4EncryptionEngine::DefaultKey() const { return std::string(kUserPassPhrase, 64); }

std::string TzkServerBlowfishRC4EncryptionEngine::DefaultKey() const { return std::string(kServerPassPhrase, 64); }

// Init runs on the finished object because it calls the virtual DefaultKey. If it raises, the
// unique_ptr frees the engine.
std::unique_ptr<TzkBaseEncryptionEngine> TzkUserBlowfishRC4EncryptionEngine::NewEngine(uint8_t, bool isNew,
                                                                                      uint8_t* section,
                                                                                      const TzkKeyList& keys) {
  std::unique_ptr<TzkUserBlowfishRC4EncryptionEngine> e(new TzkUserBlowfishRC4EncryptionEngine());
  e->Init(isNew, section, keys);
  return e;
}

std::unique_ptr<TzkBaseEncryptionEngine> TzkServerBlowfishRC4EncryptionEngine::NewEngine(uint8_t, bool isNew,
                                                                                        uint8_t* section,
                                                                                        const TzkKeyList& keys) {
  std::unique_ptr<TzkServerBlowfishRC4EncryptionEngine> e(new TzkServerBlowfishRC4EncryptionEngine());
  e->Init(isNew, section, keys);
  return e;
}

namespace {
std::mutex gEncryptionEngineBlowfishRC4Mutex;
int gEncryptionEngineBlowfishRC4Starts = 0;  // start-ups and ends may nest (several engine users)
}  // namespace

// Only the first of nested start-ups registers the variants; later ones just raise the count.
void zkseEncryptionEngineBlowfishRC4Init() {
  std::lock_guard<std::mutex> g(gEncryptionEngineBlowfishRC4Mutex);
  if (gEncryptionEngineBlowfishRC4Starts++ > 0) return;
  TzkBaseEncryptionEngine::RegisterEngine(UserClass(), zkBlowfishRC4EngineName, zkEncryptionKindUser);
  try {
    TzkBaseEncryptionEngine::RegisterEngine(ServerClass(), zkBlowfishRC4EngineName, zkEncryptionKindServer);
  } catch (...) {
    // Takes back the user registration and the count, so that a later start-up registers both
    // variants again.
    TzkBaseEncryptionEngine::UnregisterEngine(UserClass());
    gEncryptionEngineBlowfishRC4Starts--;
    throw;
  }
}

// Unregisters when the last open start-up ends; an end without a start-up is ignored.
void zkseEncryptionEngineBlowfishRC4Shutdown() noexcept {
  std::lock_guard<std::mutex> g(gEncryptionEngineBlowfishRC4Mutex);
  if (gEncryptionEngineBlowfishRC4Starts == 0 || --gEncryptionEngineBlowfishRC4Starts > 0) return;
  TzkBaseEncryptionEngine::UnregisterEngine(UserClass());
  TzkBaseEncryptionEngine::UnregisterEngine(ServerClass());
}
