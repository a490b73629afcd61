// The byte ranges a change of a block names before it writes them
// (TzkBufferManager::ModifyCachedRanges).
#pragma once

#include <cstdint>

// A byte range of a block.
struct TzkByteRange {
  uint32_t Offset = 0;
  uint32_t Length = 0;
};

// Answers the ranges a change will write, for `image` (the block's image as
// the changing transaction sees it, read under the buffer manager's padlock
// before anything changes): at most `room` of them into `out`, their count
// as the answer; 0 when the change may write anywhere. Reads only.
using TzkRangeFinder = uint32_t (*)(const uint8_t* image, TzkByteRange* out, uint32_t room, void* context);
