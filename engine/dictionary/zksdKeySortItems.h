// Sort items of composite keys: what a sort of many keys makes once per key
// so that its compares need not go through a collator.
//
// A key field whose key compare goes through a collator (short and
// null-terminated strings with a locale, wide strings) has a 7-bit fast
// form when its collator offers primary ranks
// (TzkCollator::AsciiPrimaryRanks) and, for 8-bit texts, the compare's code
// page keeps ASCII in place. The item of a key holds, per such field in key
// order, the primary ranks of the slot's text when it is all 7-bit:
//
//   count (UInt16 LE; 0xFFFF: no fast form for this text: NULL, a byte
//   of 0x80 or more, a zero byte inside a short string), then count rank
//   bytes (characters without primary weight left out).
//
// Compare answers as the engine's CompareKeysFull: NULL order and direction
// as the key field says; a fast field whose two rank sequences differ is
// decided by them, otherwise (equal ranks, or a text without fast form) by
// identical slot bytes or the field's own compare. Items of other key
// engines are empty and Compare is CompareKeysFull.
//
// Threads: read-only after construction; the key engine must outlive it.
#pragma once

#include <cstdint>
#include <vector>

class TzkBaseKeyEngine;
class TzkCompositeKeyFieldEngine;

class TzkKeySortItems {
 public:
  explicit TzkKeySortItems(const TzkBaseKeyEngine& engine);

  // Whether some key field has a fast form (items then pay for themselves).
  bool Useful() const noexcept { return fast_; }
  // Appends the item of `key` to `out`.
  void Append(const uint8_t* key, std::vector<uint8_t>& out) const;
  // -1, 0 or 1, as CompareKeysFull of the keys, given their items.
  int Compare(const uint8_t* keyA, const uint8_t* itemA, const uint8_t* keyB, const uint8_t* itemB) const;

 private:
  enum class TzkText : uint8_t { None, Short, Null, Wide };
  struct TzkField {
    const TzkCompositeKeyFieldEngine* Engine = nullptr;
    int32_t Offset = 0;  // slot offset in the key
    int32_t KeySize = 0;
    int8_t NullSign = 1;  // +1 NULLs first, -1 last
    bool Ascend = true;
    TzkText Text = TzkText::None;  // the fast form's text kind; None: no item part
    const uint8_t* Ranks = nullptr;
  };

  const TzkBaseKeyEngine& engine_;
  std::vector<TzkField> fields_;
  bool nullFlags_ = false;
  bool fast_ = false;
};
