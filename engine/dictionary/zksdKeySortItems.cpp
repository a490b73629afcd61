/*
 * Speeds up sorting of composite keys by storing, beside a key, the primary collation ranks of its
 * ASCII text fields, so that many text compares become a memcmp. The constructor picks the fields
 * that qualify, Append writes one item per key, and Compare walks two keys and their items
 * together, asking the field's own engine whenever ranks cannot decide. Append and Compare must
 * agree on the item layout: for each text field with ranks, in key field order, a 16-bit count and
 * then that many rank bytes. The key engine must outlive this object, which keeps pointers to its
 * field engines.
 */
#include "zksdKeySortItems.h"

#include <algorithm>
#include <cstring>

#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zksdKeyEngineComp.h"
#include "zksdKeyFieldEngineBase.h"

namespace {

// Stored in place of a rank count, so a real count must stay below 0xFFFF.
constexpr uint16_t kNoFastForm = 0xFFFF;

// Null bits fill each byte from the lowest bit: field 10 is bit 2 of byte 1.
bool NullFlag(const uint8_t* key, size_t index) noexcept { return (key[index / 8] >> (index % 8)) & 1; }

}  // namespace

TzkKeySortItems::TzkKeySortItems(const TzkBaseKeyEngine& engine) : engine_(engine) {
  const auto* comp = dynamic_cast<const TzkCompKeyEngine*>(&engine);
  if (!comp) return;
  nullFlags_ = comp->GetDataOffset() > 0;
  for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
    const TzkCompositeKeyFieldEngine& e = comp->GetKeyFieldEngine(i);
    TzkField field;
    field.Engine = &e;
    field.Offset = comp->GetKeyFieldOffset(i);
    field.KeySize = e.GetKeySize();
    // Multiplied into the result for a single null, independently of the sort direction.
    field.NullSign = static_cast<int8_t>(e.GetNullsLast() ? -1 : 1);
    field.Ascend = e.GetAscend();
    // The types whose key compare is the collator's (CompareA for 8-bit
    // texts, Compare for wide ones).
    if (const TzkCollator* collator = e.Collator()) {
      const TzkFieldType type = e.GetFieldType();
      TzkText text = TzkText::None;
      // With locale 0 an 8-bit text compares ordinally, so collation ranks would give a different
      // order.
      if ((type == zktShortString || type == zktNullString) && e.GetLocale() != 0 && collator->AnsiKeepsAscii())
        text = type == zktShortString ? TzkText::Short : TzkText::Null;
      else if (type == zktWideString)
        text = TzkText::Wide;
      if (text != TzkText::None && field.KeySize >= 2) {
        if (const uint8_t* ranks = collator->AsciiPrimaryRanks()) {
          field.Text = text;
          field.Ranks = ranks;
          fast_ = true;
        }
      }
    }
    // Fields without ranks are added too, because the index doubles as the null bit number.
    fields_.push_back(field);
  }
}

namespace {

// The ranks of `units` characters (each `Step` bytes, little-endian) into
// `ranks`; the count written, or kNoFastForm for a character outside
// U+0001 to U+007F.
template <size_t Step>
size_t RanksOf(const uint8_t* chars, size_t units, const uint8_t* table, uint8_t* ranks) noexcept {
  size_t n = 0;
  for (size_t u = 0; u < units; ++u) {
    const uint8_t c = chars[u * Step];
    if (c == 0 || c >= 0x80 || (Step == 2 && chars[u * Step + 1] != 0)) return kNoFastForm;
    const uint8_t rank = table[c];
    ranks[n] = rank;
    // A character of rank 0 is overwritten by the next one, so it leaves no trace here; texts
    // differing only in such characters get equal ranks and are settled by the collator.
    n += rank != 0;
  }
  return n;
}

}  // namespace

void TzkKeySortItems::Append(const uint8_t* key, std::vector<uint8_t>& out) const {
  if (!fast_) return;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TzkField& f = fields_[i];
    if (f.Text == TzkText::None) continue;
    // An offset, not a pointer, since growing the vector can move its bytes.
    size_t at = out.size();
    if (nullFlags_ && NullFlag(key, i)) {
      out.resize(at + 2);
      // A null still takes its two bytes, otherwise Compare would read the next field's count from
      // the wrong place.
      zkStoreLE16(out.data() + at, kNoFastForm);
      continue;
    }
    // The text as the field's compare reads the slot (never beyond it).
    const uint8_t* slot = key + f.Offset;
    const auto keySize = static_cast<size_t>(f.KeySize);
    size_t units = 0;
    switch (f.Text) {
      case TzkText::Short:
        // A length byte of 200 in an 11-byte slot gives 10 characters.
        units = std::min<size_t>(slot[0], keySize - 1);
        break;
      case TzkText::Null: {
        const void* zero = std::memchr(slot, 0, keySize - 1);
        units = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - slot) : keySize - 1;
        break;
      }
      case TzkText::Wide: {
        // The last unit is left for the terminator: a 22-byte slot holds at most 10 characters.
        const size_t most = keySize / 2 >= 1 ? keySize / 2 - 1 : 0;
        while (units < most && (slot[2 * units] | slot[2 * units + 1]) != 0) ++units;
        break;
      }
      case TzkText::None:
        break;
    }
    // Room for every character's rank; cut to the ranks written.
    if (out.capacity() < at + 2 + units) out.reserve(std::max(2 * out.capacity(), at + 2 + units));
    out.resize(at + 2 + units);
    uint8_t* ranks = out.data() + at + 2;
    size_t n = kNoFastForm;
    if (units < kNoFastForm) {
      switch (f.Text) {
        case TzkText::Short: n = RanksOf<1>(slot + 1, units, f.Ranks, ranks); break;
        case TzkText::Null: n = RanksOf<1>(slot, units, f.Ranks, ranks); break;
        case TzkText::Wide: n = RanksOf<2>(slot, units, f.Ranks, ranks); break;
        case TzkText::None: break;
      }
    }
    zkStoreLE16(out.data() + at, static_cast<uint16_t>(n));
    out.resize(at + 2 + (n == kNoFastForm ? 0 : n));
  }
}

int TzkKeySortItems::Compare(const uint8_t* keyA, const uint8_t* itemA, const uint8_t* keyB,
                             const uint8_t* itemB) const {
  if (!fast_) return engine_.CompareKeysFull(keyA, keyB);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TzkField& f = fields_[i];
    uint16_t countA = kNoFastForm, countB = kNoFastForm;
    const uint8_t* ranksA = nullptr;
    const uint8_t* ranksB = nullptr;
    // Both items are advanced before the null test, because two nulls skip to the next field and
    // its counts must then be in reach.
    if (f.Text != TzkText::None) {
      countA = zkLoadLE16(itemA);
      countB = zkLoadLE16(itemB);
      ranksA = itemA + 2;
      ranksB = itemB + 2;
      itemA = ranksA + (countA == kNoFastForm ? 0 : countA);
      itemB = ranksB + (countB == kNoFastForm ? 0 : countB);
    }
    if (nullFlags_) {
      const bool nullA = NullFlag(keyA, i), nullB = NullFlag(keyB, i);
      if (nullA || nullB) {
        if (nullA && nullB) continue;
        return nullA ? -f.NullSign : f.NullSign;
      }
    }
    const uint8_t* slotA = keyA + f.Offset;
    const uint8_t* slotB = keyB + f.Offset;
    if (countA != kNoFastForm && countB != kNoFastForm) {
      int r = std::memcmp(ranksA, ranksB, std::min(countA, countB));
      // When one rank string is a prefix of the other, the shorter sorts first: 5 7 against 5 7 9
      // gives -1, which the next line turns into 1 for a descending field.
      if (r == 0 && countA != countB) r = countA < countB ? -1 : 1;
      if (r != 0) return (r < 0) == f.Ascend ? -1 : 1;
      // The same primary ranks: identical texts are equal, others go to
      // the collator.
      if (std::memcmp(slotA, slotB, static_cast<size_t>(f.KeySize)) == 0) continue;
    }
    // The engine's result already includes the sort direction, so it is returned unchanged.
    if (const int r = f.Engine->CompareKeys(slotA, slotB)) return r;
  }
  return 0;
}
