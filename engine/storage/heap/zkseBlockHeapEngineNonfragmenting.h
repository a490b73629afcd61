// The non-fragmenting block heap ("wd2fQhonpmn").
//
// Layout of the heap area of a block (UInt16 little-endian words; U is the
// usable block size, H the header size of the heap and its user, P the
// segment area start = (H + 4) rounded up to 4; docs/formats/record-storage.md):
//
//   P - 4            live segment count
//   P - 2            not used
//   P ...            segments, growing upwards: UInt16 length L, L data
//                    bytes, the whole padded to a multiple of 4
//   X                free area (named by the free-area word): UInt16 size S;
//                    it covers S + 4 bytes and ends at the free-area word
//   U - 8 - 2c       free-area word: X, 0 when there is no free area
//   U - 6 - 2k       directory entry of segment k (k = c .. 1):
//                      offset (bits 00)        live segment
//                      offset + 1 (bits 01)    deleted, bytes still in place
//                      next * 4 + 2 (bits 10)  reusable number, next in chain
//   U - 6            reusable bytes R (held by dead segments until compaction)
//   U - 4            first reusable segment number (0 = none)
//   U - 2            c, the number of directory entries
//
// A block offers F = S + R - min(8, R) bytes (S = 0 without free area). A
// placement that needs the reusable bytes compacts the block: live
// segments are packed in number order from P, trailing dead entries leave
// the directory, the other dead numbers become the reusable chain (lowest
// first), and a gap of at least 8 bytes becomes the free area. The result
// is checked again after compaction: R and F are estimates, so a placement
// or resize that still does not fit answers "no room".
//
// The directory holds at most 16383 entries, the largest number a
// reusable entry can encode.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zksrBlockHeapEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkNonfragmentingBlockHeapEngineException, EzkBaseBlockHeapEngineException);

class TzkNonfragmentingBlockHeapEngine final : public TzkBaseBlockHeapEngine {
 public:
  ZK_CLASS_INFO(TClass)

  static constexpr uint32_t kMaxSegments = 16383;

  // 10004 when a block of `usableSize` bytes cannot hold a heap block.
  TzkNonfragmentingBlockHeapEngine(const TzkBaseBlockHeapDescriptor* descriptor, uint16_t headerSize,
                                   int32_t usableSize);
  static std::unique_ptr<TzkBaseBlockHeapEngine> New(const TzkBaseBlockHeapDescriptor* descriptor,
                                                     uint16_t headerSize, int32_t usableSize);

  // P: where the segment area starts.
  uint16_t GetSegmentAreaStart() const noexcept { return areaStart_; }

  void InitBlock(uint8_t* block) override;
  void InitZeroedBlock(uint8_t* block) override;
  uint8_t* AllocSegment(uint8_t* block, uint16_t size, uint32_t& segment) override;
  uint8_t* ResizeSegment(uint8_t* block, uint16_t newSize, uint32_t segment) override;
  void DeleteSegment(uint8_t* block, uint32_t segment) override;
  uint8_t* GetSegment(uint8_t* block, uint32_t segment, uint16_t& length) const override;
  const uint8_t* NextSegment(const uint8_t* block, uint32_t& segment, uint16_t& length) const override;
  const uint8_t* PriorSegment(const uint8_t* block, uint32_t& segment, uint16_t& length) const override;
  uint16_t GetFreeSpace(const uint8_t* block) const override;
  uint16_t GetMaxSegmentSize() const override { return maxFree_; }
  void NotifyBlockState(uint8_t* block) override;

  using TzkBaseBlockHeapEngine::NextSegment;
  using TzkBaseBlockHeapEngine::PriorSegment;

 private:
  // The trailer of a block, checked.
  struct TzkLayout {
    uint32_t Count = 0;          // c
    uint32_t FreeWord = 0;       // position of the free-area word
    uint32_t FreeOffset = 0;     // X, 0 without free area
    uint32_t FreeSize = 0;       // S
    uint32_t Reusable = 0;       // R
    uint32_t Live = 0;
    uint32_t FirstReusable = 0;
  };
  struct TzkSegmentPlace {
    uint32_t Offset = 0;
    uint32_t Length = 0;
  };

  TzkLayout Load(const uint8_t* block) const;
  uint16_t Entry(const uint8_t* block, uint32_t k) const noexcept;
  void StoreEntry(uint8_t* block, uint32_t k, uint32_t value) const noexcept;
  // The live segment k (its entry `entry`), checked against the area.
  TzkSegmentPlace LivePlace(const uint8_t* block, const TzkLayout& layout, uint32_t k, uint16_t entry) const;
  // 15492 / 15493 for a number that does not name a live segment.
  TzkSegmentPlace CheckedPlace(const uint8_t* block, const TzkLayout& layout, uint32_t segment,
                               bool deleting) const;
  // Whether the segment at `offset` lies directly below the directory: no
  // free area and no other segment above it.
  bool IsTop(const uint8_t* block, const TzkLayout& layout, uint32_t offset) const;
  void Notify(uint8_t* block, const TzkLayout& layout);
  // Packs the block; segment `segment` (0: none) gets length `newLength`.
  // False (block unchanged) when the packed segments would not fit.
  bool Compact(uint8_t* block, const TzkLayout& layout, uint32_t segment, uint32_t newLength);

  uint16_t areaStart_;  // P
  uint16_t maxFree_;    // M
  std::vector<uint8_t> scratch_;
};
