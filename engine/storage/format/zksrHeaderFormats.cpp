/*
 * Keeps a process-wide table from 4-byte signatures to the functions that create header format
 * objects. A lookup copies the function pointer out under the registry mutex, and the caller runs
 * it after the mutex is released, so a create function may itself use the registry. Opening a file
 * and the dictionary checks share this lookup but raise different exceptions when no format is
 * registered or the signature is unknown.
 */
#include "zksrHeaderFormats.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zkllSync.h"
#include "zksdDataDictionary.h"
#include "zksrTableFile.h"

namespace {
constexpr TzkErrorCode kErrNoHeaderFactories = 15414;
}  // namespace

// ---- Header factory registry ----------------------------------------------------------

namespace {
struct TzkFactoryEntry {
  std::string Signature;
  TzkBaseFileHeaderAccessFactory::TzkCreateProc Create;
};
struct TzkFactoryRegistry {
  TzkMutex Mutex;
  std::vector<TzkFactoryEntry> Entries ZK_GUARDED_BY(Mutex);  // sorted by signature
};
TzkFactoryRegistry& Factories() {
  // Built on the first call, so a format may register during the static initialization of another
  // source file, whatever the order.
  static TzkFactoryRegistry registry;
  return registry;
}

constexpr const char* kNoFactoriesText =
    "A TzkServerEngine without file header access factories has been detected. Please add \"zkseAllEngines\" "
    "to your program's USES clause, and recompile.";

// The create function of `signature` (nullptr when unknown); false when no
// format is registered at all.
bool LookUpFactory(std::string_view signature, TzkBaseFileHeaderAccessFactory::TzkCreateProc& create) {
  TzkFactoryRegistry& r = Factories();
  TzkMutexGuard g(r.Mutex);
  create = nullptr;
  if (r.Entries.empty()) return false;
  for (const TzkFactoryEntry& e : r.Entries)
    if (e.Signature == signature) create = e.Create;
  return true;
}
}  // namespace

void TzkBaseFileHeaderAccessFactory::RegisterFactory(std::string_view signature, TzkCreateProc create) {
  zkAssert(signature.size() == 4 && create != nullptr, "A header factory needs a 4-byte signature");
  TzkFactoryRegistry& r = Factories();
  TzkMutexGuard g(r.Mutex);
  // One search yields both the duplicate test and the insertion point. With ABCD and ABCF stored,
  // ABCE lands on ABCF, differs from it and is inserted before it, which keeps the order the next
  // search relies on.
  auto it = std::lower_bound(r.Entries.begin(), r.Entries.end(), signature,
                             [](const TzkFactoryEntry& e, std::string_view s) { return e.Signature < s; });
  if (it != r.Entries.end() && it->Signature == signature)
    throw EStringListError("String list does not allow duplicates");
  r.Entries.insert(it, TzkFactoryEntry{std::string(signature), create});
}

void TzkBaseFileHeaderAccessFactory::UnregisterFactory(TzkCreateProc create) noexcept {
  TzkFactoryRegistry& r = Factories();
  TzkMutexGuard g(r.Mutex);
  // Matching by function removes all signatures registered with it; an unregistered function
  // changes nothing.
  std::erase_if(r.Entries, [&](const TzkFactoryEntry& e) { return e.Create == create; });
}

bool TzkBaseFileHeaderAccessFactory::HasFactories() noexcept {
  TzkFactoryRegistry& r = Factories();
  TzkMutexGuard g(r.Mutex);
  return !r.Entries.empty();
}

std::unique_ptr<TzkBaseFileHeaderAccessFactory> TzkBaseFileHeaderAccessFactory::CreateFactory(
    std::string_view signature, const uint8_t* block0, std::string_view fileName) {
  std::string sig(signature);
  // An explicit signature takes precedence over the block. The fixed length of 4 copies zero bytes
  // too, and needs four readable bytes at block0.
  if (sig.empty() && block0) sig.assign(reinterpret_cast<const char*>(block0), 4);
  TzkCreateProc create = nullptr;
  // The empty registry is told apart first; otherwise a program that merely lacks its formats
  // would report its files as corrupt.
  if (!LookUpFactory(sig, create)) throw EzkBaseFileException(kErrNoHeaderFactories, kNoFactoriesText);
  if (!create)
    throw EzkBaseFileException(zkErrCannotOpenFile,
                               zkFormat("\"%s\" is not a Zelkor formatted file, or its file header is corrupt",
                                        std::string(fileName)));
  return create();
}

void TzkBaseFileHeaderAccessFactory::CheckDictionary(const TzkDataDictionary& dictionary, bool creating) const {
  (void)dictionary;
  (void)creating;
}

namespace {

// The header format of a dictionary's or a caller's signature, for the
// class functions: 15414 without any format, 15504 for an unknown one.
std::unique_ptr<TzkBaseFileHeaderAccessFactory> FactoryForSignature(std::string_view signature) {
  TzkBaseFileHeaderAccessFactory::TzkCreateProc create = nullptr;
  if (!LookUpFactory(signature, create)) throw EzkFileHeaderAccessException(kErrNoHeaderFactories, kNoFactoriesText);
  if (!create)
    throw EzkFileHeaderAccessException(zkErrUnknownHeaderAccess, "Specified file header access is not supported");
  return create();
}

}  // namespace

void TzkBaseFileHeaderAccessFactory::CheckHeaderDictionary(const TzkDataDictionary& dictionary, bool creating) {
  // The temporary format object lives until the end of the statement, long enough for the virtual
  // check.
  FactoryForSignature(dictionary.GetHeaderSignature())->CheckDictionary(dictionary, creating);
}

uint32_t TzkBaseFileHeaderAccessFactory::GetBlockOverhead(std::string_view signature) {
  return FactoryForSignature(signature)->BlockOverhead();
}
