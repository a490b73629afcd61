// The simple stream engine ("wd2fQhonpmn"): each stream is a chain of
// "ZKSH" blocks owned by the engine.
//
// Header section (default name "Stream", 8 bytes, in the owner's header
// block): Int32 first block of the "DICT" chain (0: none), Int32 first
// block of the stream map chain (0: no user streams).
//
// Stream block:
//   0  4  "ZKSH"
//   4  4  Int32 own block number
//   8  8  transaction stamp
//   16 4  Int32 next block of the chain, -1 in the last
//   20 4  tag "DICT", "USER" or "SMAP" (four characters)
//   24 4  Int32 total length of the stream (first block only; 0 elsewhere)
//   28 4  Int32 the chain's first block
//   32 .. data, usable size - 32 bytes per block
// Stream map (the "SMAP" chain): Int32 count, then per user stream in name
// order a length byte, the name, Int32 first block of its chain.
//
// Distrust of the file: every block of a chain must be a valid block
// number (15409), a "ZKSH" block with its own number (15421), of the
// engine's owner id (8962), with the chain's tag and first block (15421);
// a stream length larger than the file could hold, a chain shorter than
// its length, a chain longer than the file's block count and a damaged map
// raise 8962 naming the file and the block. Nothing is allocated from an
// unchecked length.
//
// Rewriting a stream keeps its first block and frees the rest of its chain
// before the new tail is allocated (from the freed blocks first).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zksrStreamEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkseStreamEngineExcpetion, EzkStreamEngineException);

inline constexpr const char* zkSimpleStreamEngineName = "wd2fQhonpmn";
inline constexpr const char* zkStreamSectionName = "Stream";
inline constexpr uint16_t zkStreamSectionSize = 8;

// Stream block layout.
inline constexpr uint32_t zkStreamNext = 16;
inline constexpr uint32_t zkStreamTag = 20;
inline constexpr uint32_t zkStreamLength = 24;
inline constexpr uint32_t zkStreamFirst = 28;
inline constexpr uint32_t zkStreamData = 32;

class TzkSimpleStreamEngine final : public TzkBaseStreamEngine {
 public:
  ZK_CLASS_INFO(TClass)

  // Finds the header section (named by the descriptor, default "Stream"):
  // with a transaction it is created (a new table) and both fields set to
  // 0; without one it must exist (8712, or 8961 for a wrong size).
  TzkSimpleStreamEngine(const TzkBaseStreamDescriptor* descriptor, TzkBaseTransaction* transaction,
                        TzkBlockAccess& access);
  static std::unique_ptr<TzkBaseStreamEngine> New(const TzkBaseStreamDescriptor* descriptor,
                                                  TzkBaseTransaction* transaction, TzkBlockAccess& access);

  void FreeChain(TzkBaseTransaction& transaction, int32_t first, bool keepFirst) override;
  void ReadChain(TzkBaseTransaction* transaction, int32_t first, TStream& stream) override;
  void WriteChain(TzkBaseTransaction& transaction, int32_t& first, std::string_view tag, bool isNew,
                  TStream& stream) override;
  [[nodiscard]] TzkErrorCode ListStreams(TzkBaseTransaction* transaction, TStringList& names) override;
  [[nodiscard]] TzkErrorCode DeleteStream(TzkBaseTransaction& transaction, std::string_view name) override;
  [[nodiscard]] TzkErrorCode ReadStream(TzkBaseTransaction* transaction, std::string_view name,
                                        TStream& stream) override;
  [[nodiscard]] TzkErrorCode WriteStream(TzkBaseTransaction& transaction, std::string_view name,
                                         TStream& stream) override;

  // The offset of the header section in the owner's header block.
  uint16_t SectionOffset() const noexcept { return section_; }
  // Data bytes per stream block.
  int32_t BytesPerBlock() const noexcept;

 private:
  struct TzkMapEntry {
    std::string Name;
    int32_t First = 0;
  };
  using TzkStreamMap = std::vector<TzkMapEntry>;

  // A stream block: valid number (15409), "ZKSH" with its own number
  // (15421), owned by this engine (8962).
  uint8_t* ReadStreamBlock(TzkBaseTransaction* transaction, int64_t number, TzkBlockRelease& release, bool forWrite);
  // Allocates a zeroed stream block; `previous` (when given) links to it.
  uint8_t* NewStreamBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* previous,
                          std::string_view tag, int32_t first, TzkBlockRelease& release);
  // The chain operations under an open header access. `tag` empty: any.
  void ReadChainTagged(TzkBaseTransaction* transaction, int32_t first, std::string_view tag, TStream& stream);
  void FreeChainWith(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, int32_t first,
                     std::string_view tag, bool keepFirst);
  void WriteChainWith(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, int32_t& first,
                      std::string_view tag, bool isNew, TStream& stream);
  TzkStreamMap ReadMap(TzkBaseTransaction* transaction, const uint8_t* section);
  void WriteMap(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* section,
                const TzkStreamMap& map);
  // Blocks the transaction sees in the file (bounds every chain walk).
  int64_t VisibleBlockCount(TzkBaseTransaction* transaction) const;
  [[noreturn]] void RaiseCorrupt(int64_t block, std::string_view what) const;
  [[nodiscard]] TzkErrorCode NotFound(std::string_view name) const;

  uint16_t section_ = 0;
};
