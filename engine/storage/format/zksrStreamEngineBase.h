// Named byte streams inside a table file.
//
// A stream engine keeps any number of named streams in the blocks of one
// file. The table's dictionary is the stream "DICT" (its content is the
// dictionary stream format); every other name is a user stream, which a
// restructure copies to the new file. Stream names compare ignoring ASCII
// letter case, so "dict" is the dictionary too.
//
// Engines are found by name: block 0 of the file records the stream engine
// name (zkseHeaderAccess), the dictionary's stream descriptor names the
// class that checks it; "wd2fQhonpmn" is the simple engine
// (zkseStreamEngineSimple). The engine id is the stream descriptor's id (0
// without a descriptor): the BlockOwnerID of its blocks.
//
// The server's seam: CreateForDictionary when a table is created (with the
// creating transaction) or opened (without one); WriteStream / ReadStream
// of "DICT" store and load the dictionary; ListStreams, ReadStream and
// WriteStream copy the user streams.
//
// Results: ReadStream and DeleteStream answer 8712 (with a parked text)
// for a stream that does not exist; damaged files raise (see the engine).
// An engine belongs to its table and is used under the table's locks; it
// keeps no state between calls besides its id and its header section.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zkllStreams.h"
#include "zkllStringList.h"
#include "zksrBufferManager.h"
#include "zksrSubEngineBase.h"

class TzkBaseStreamDescriptor;
class TzkBaseTableDescriptor;
class TzkDataDictionary;
class TzkBaseStreamEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkStreamEngineException, EzkBaseSubEngineException);

// The name of the dictionary stream.
inline constexpr std::string_view zkDictStreamName = "DICT";
// The longest user stream name (its length is stored in one byte).
inline constexpr size_t zkMaxStreamNameLength = 255;

// The class operations of a stream engine class.
struct TzkStreamEngineClassOps {
  // A new engine over the file of `access`: with a transaction for a new
  // table (its header section is created), without one for an existing
  // table.
  std::unique_ptr<TzkBaseStreamEngine> (*Create)(const TzkBaseStreamDescriptor* descriptor,
                                                 TzkBaseTransaction* transaction, TzkBlockAccess& access) = nullptr;
  // Raises when the descriptor cannot be served by the class.
  void (*CheckDescriptor)(const TzkBaseStreamDescriptor& descriptor) = nullptr;
};

class TzkBaseStreamEngine : public TzkBaseSubEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkStreamEngineClassOps>;
  ZK_CLASS_INFO(TClass)

  // The stream engine registry.
  static TzkRegistryVariable<TzkStreamEngineClassOps>& RegistryVariable() noexcept;

  TzkBaseStreamEngine(const TzkBaseStreamDescriptor* descriptor, TzkBlockAccess& access);
  ~TzkBaseStreamEngine() override = default;

  // ---- Class functions ----
  // The family's dictionary check: the stream descriptor of a dictionary
  // (nested tables have none).
  static void CheckDictionary(const TzkBaseTableDescriptor& table);
  // Nothing to check in the base.
  static void CheckDescriptor(const TzkBaseStreamDescriptor& descriptor);
  // The class registered under the descriptor's engine name checks it;
  // 15503 "Unknown stream engine: ..." when none is.
  static void CheckStreamDescriptor(const TzkBaseStreamDescriptor& descriptor);
  // An engine of the class registered under the file's stream engine name
  // (block 0); 15503 when none is.
  static std::unique_ptr<TzkBaseStreamEngine> CreateEngine(const TzkBaseStreamDescriptor* descriptor,
                                                           TzkBlockAccess& access, TzkBaseTransaction* transaction);
  static std::unique_ptr<TzkBaseStreamEngine> CreateForDictionary(const TzkDataDictionary& dictionary,
                                                                  TzkBlockAccess& access,
                                                                  TzkBaseTransaction* transaction);
  static void AssignDictionary(TzkBaseStreamEngine& engine, const TzkDataDictionary& dictionary);

  // ---- Operations ----
  // The id becomes the descriptor's id (0 without one).
  virtual void AssignDescriptor(const TzkBaseStreamDescriptor* descriptor);
  // Frees every block of the chain that starts at `first` (the first one
  // too unless `keepFirst`).
  virtual void FreeChain(TzkBaseTransaction& transaction, int32_t first, bool keepFirst) = 0;
  // Replaces the stream's content with the chain's bytes; position 0.
  virtual void ReadChain(TzkBaseTransaction* transaction, int32_t first, TStream& stream) = 0;
  // Writes the whole stream as a chain tagged `tag` (4 characters): a new
  // chain (its first block stored in `first`) or the chain at `first`
  // rewritten in place.
  virtual void WriteChain(TzkBaseTransaction& transaction, int32_t& first, std::string_view tag, bool isNew,
                          TStream& stream) = 0;
  // The user streams in name order, then "DICT" when it exists; 0.
  [[nodiscard]] virtual TzkErrorCode ListStreams(TzkBaseTransaction* transaction, TStringList& names) = 0;
  // 0, or 8712 when there is no such stream.
  [[nodiscard]] virtual TzkErrorCode DeleteStream(TzkBaseTransaction& transaction, std::string_view name) = 0;
  [[nodiscard]] virtual TzkErrorCode ReadStream(TzkBaseTransaction* transaction, std::string_view name,
                                                TStream& stream) = 0;
  // Creates or replaces the stream; 0. A user stream name must have 1 to
  // 255 bytes (10068 otherwise).
  [[nodiscard]] virtual TzkErrorCode WriteStream(TzkBaseTransaction& transaction, std::string_view name,
                                                 TStream& stream) = 0;

  TzkBlockAccess& BlockAccess() const noexcept { return access_; }

 protected:
  TzkBlockAccess& access_;
};
