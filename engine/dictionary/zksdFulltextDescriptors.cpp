/*
 * Builds, validates, compares and streams the description of a table's full-text search. A
 * full-text descriptor owns full-text indexes, each with hubs of token extractors, token filters
 * and token indexes, plus an optional blob area and an optional set of token indices. Items are
 * owned downwards and find what they need through FindParentOf and FindRelatedOf, so they are made
 * with their owner. Loading mirrors saving level by level, with an item's name and place set
 * before its body is read. CheckValid comes last and does more than check: it pushes sizes, locale
 * and flags into key descriptors and makes missing parts. Class registration is process-wide and
 * counted under one mutex.
 */
#include "zksdFulltextDescriptors.h"
#include "zksdStartupInternal.h"

#include <mutex>

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zkllUtils.h"
#include "zksdDataDictionaryInternal.h"
#include "zksdTokenKeyDescriptors.h"

using namespace zksd_detail;

namespace {

// Held for the whole of a registration or unregistration, not just around the counter, so a second
// starter returns only after the first has finished registering the classes.
std::mutex gFulltextDescriptorsMutex;
int gFulltextDescriptorsStarts = 0;  // guarded by gFulltextDescriptorsMutex

// Taken when a token filter, token index or full-text index is added with an empty name. It counts
// for uniqueness like any other name, so a second empty name in the same list is refused while the
// first is still there.
constexpr std::string_view kDefaultName = "Default";

// 10068 unless `name` is a valid object name.
void CheckObjectName(const TzkDictionaryItem& item, std::string_view name) {
  if (zkValidateObjectName(name, zkErrInvalidName, false, false) != 0) item.RaiseParked(zkErrInvalidName);
}

// How many hubs hold `item` (itself included when it is one).
int HubDepth(const TzkDictionaryItem& item) {
  // Counts along the owner chain, mixing the three hub kinds. The filter hub of a plain extractor
  // that sits in an index's extractor hub gives 2: itself and the extractor hub, as the extractor
  // between them is no hub.
  int depth = 0;
  for (const TzkDictionaryItem* o = &item; o; o = o->GetOwnerItem()) {
    if (o->IsOfClass(TzkTokenExtractorHubDescriptor::StaticClassInfo()) ||
        o->IsOfClass(TzkTokenFilterHubDescriptor::StaticClassInfo()) ||
        o->IsOfClass(TzkTokenIndexHubDescriptor::StaticClassInfo())) {
      ++depth;
    }
  }
  return depth;
}

// The locale id and compare flags of an item's effective locale (0 and 0
// without one).
void EffectiveComparison(const TzkLocalizedDictionaryItem& item, int32_t& locale, int32_t& flags) {
  // Both outputs are written in either case. They go on into key descriptors, so an item without a
  // locale sets those back to 0 and 0 instead of leaving an earlier locale in place.
  const TzkLocaleDescriptor* descriptor = item.GetLocaleDescriptor();
  locale = descriptor ? descriptor->GetLocale() : 0;
  flags = descriptor ? static_cast<int32_t>(descriptor->GetCompareFlags()) : 0;
}

// The held-number rule of the index and field listeners: the check phase
// refuses removing the held one (15502 with `refusal`, %s the name), the
// apply phase renumbers.
void HeldNumberChanged(const TzkDictionaryItem& holder, int32_t& held, TzkChangePhase phase, int32_t oldPos,
                       int32_t newPos, const char* refusal, const std::string& name) {
  // A negative number refers to nothing, so it neither blocks a removal nor gets renumbered.
  if (held < 0) return;
  if (phase == zkcpCheck) {
    // A negative new position means removal. With 2 held, a change from 2 to -1 is refused, while
    // 2 to 0 or 1 to -1 passes here and is followed up in the apply phase.
    if (oldPos == held && newPos < 0) holder.RaiseError(zkErrObjectInUse, zkFormat(refusal, name));
    return;
  }
  // Written through the reference, so the holder's own member follows the item it refers to.
  held = zkRenumberPosition(held, oldPos, newPos);
}

}  // namespace

// ---- Hub list ------------------------------------------------------------------------

template <class Item>
int32_t TzkFulltextHubList<Item>::IndexOfName(std::string_view name) const noexcept {
  // A linear search in list order, -1 for no match. Add tests with the same comparison, so two
  // names that zkSameTextAscii takes as equal cannot both be added to one list.
  for (int32_t i = 0; i < Count(); ++i) {
    if (zkSameTextAscii(items_[static_cast<size_t>(i)]->GetName(), name)) return i;
  }
  return -1;
}

// An index without an item gives an empty name instead of an error, by way of the null answer of
// Get.
template <class Item>
std::string TzkFulltextHubList<Item>::Name(int32_t index) const {
  const Item* item = Get(index);
  return item ? item->GetName() : std::string();
}

// Checks uniqueness alone; write permission and the form of the name are the caller's task. Names
// from a stream come straight here from Load, so their form is not looked at until CheckValid.
template <class Item>
Item* TzkFulltextHubList<Item>::Add(TzkDictionaryItem& hub, std::string_view name, const typename Item::TClass& cls) {
  if (IndexOfName(name) >= 0) hub.RaiseError(zkErrNameNotUnique, zkStdTextPlaceholder);
  std::unique_ptr<Item> item = CreateItem<Item>(cls, &hub);
  // The place is the count before the push, which is the position the item is about to take: with
  // 3 items present the new one gets 3. It has to be set before a body is loaded, because the
  // loader compares the streamed number with it.
  item->SetListPlace(Count(), name);
  items_.push_back(std::move(item));
  return items_.back().get();
}

// An index out of range is ignored. Items behind the removed one move down and get their new place
// under their old name: removing index 1 of 4 items turns 2 and 3 into 1 and 2.
template <class Item>
void TzkFulltextHubList<Item>::Remove(int32_t index) {
  if (index < 0 || index >= Count()) return;
  items_.erase(items_.begin() + index);
  for (int32_t i = index; i < Count(); ++i) {
    Item& item = *items_[static_cast<size_t>(i)];
    item.SetListPlace(i, item.GetName());
  }
}

// Destroys from the last item to the first, an order that the vector's own clear does not promise.
// It has no write check, so hub destructors and Load can use it.
template <class Item>
void TzkFulltextHubList<Item>::Clear() noexcept {
  while (!items_.empty()) items_.pop_back();
}

// The name goes before the class, the other way round from the full-text index list further down.
// The class goes before the body, so that Load can create the item that then reads it. The leading
// 1 is the format number of the list itself.
template <class Item>
void TzkFulltextHubList<Item>::Save(TzkWriter& writer, int engineVersion) const {
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const auto& item : items_) {
    writer.WriteAnsiString(item->GetName());
    WriteClass(writer, *item);
    item->SaveToWriter(writer, engineVersion);
  }
  writer.WriteListEnd();
}

// Works in list order and stops at the first failure, which raises. An item's CheckValid may also
// write derived settings elsewhere, so what the earlier items have written by then stays applied.
template <class Item>
void TzkFulltextHubList<Item>::CheckValid() const {
  for (const auto& item : items_) {
    CheckObjectName(*item, item->GetName());
    item->CheckValid();
  }
}

// Compares by position, so the same items in another order make unequal lists. The count test
// comes first because the loop indexes the other list with this list's range.
template <class Item>
bool TzkFulltextHubList<Item>::IsEqual(const TzkFulltextHubList& other) const {
  if (Count() != other.Count()) return false;
  for (int32_t i = 0; i < Count(); ++i) {
    if (!items_[static_cast<size_t>(i)]->IsEqual(*other.items_[static_cast<size_t>(i)])) return false;
  }
  return true;
}

// Replaces the present items. They are gone before anything is read, so a load that raises does
// not bring them back and leaves the items read so far.
template <class Item>
void TzkFulltextHubList<Item>::Load(TzkReader& reader, TzkDictionaryItem& hub, std::string_view part) {
  Clear();
  ReadFormat(reader, hub, 1, 1);
  // Hubs can hold hubs and loading them recurses, so the depth is tested before the list is
  // entered; otherwise the stream alone would decide how deep the recursion goes. The filter hub
  // inside an extractor hub or token index hub lies one deeper than that hub and is loaded first,
  // so the limit is met there first.
  if (HubDepth(hub) > kMaxFulltextHubDepth) RaiseIncompatible(hub);
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    // Read in a statement of its own, ahead of the class, because the evaluation order of two
    // reads within one argument list would not be fixed.
    const std::string name = reader.ReadString();
    // The item is in the list, with owner, name and number, before its body is read. The list end
    // is found by EndOfList, so no count is streamed.
    Add(hub, name, ReadClass<Item>(reader, hub, part))->LoadFromReader(reader);
  }
  reader.ReadListEnd();
}

// ---- Item bases ----------------------------------------------------------------------

ZK_DEFINE_ITEM_CLASS(TzkBaseFulltextDictionaryItem, TzkLocalizedDictionaryItem)

TzkBaseFulltextDictionaryItem::TzkBaseFulltextDictionaryItem(TzkDictionaryItem* owner)
    : TzkLocalizedDictionaryItem(owner) {}

TzkFulltextDescriptor* TzkBaseFulltextDictionaryItem::GetFulltextDescriptor() const {
  return FindParentOf<TzkFulltextDescriptor>();
}

// An index item is its own answer and is tested for first, as the lookup below asks for a parent.
// The const_cast gives the caller a mutable pointer from a const item, just as the parent lookup
// does.
TzkFulltextIndexDescriptor* TzkBaseFulltextDictionaryItem::GetFulltextIndex() const {
  if (IsOfClass(TzkFulltextIndexDescriptor::StaticClassInfo())) {
    return static_cast<TzkFulltextIndexDescriptor*>(const_cast<TzkBaseFulltextDictionaryItem*>(this));
  }
  return FindParentOf<TzkFulltextIndexDescriptor>();
}

// Calls TzkDictionaryItem, stepping over the direct base TzkLocalizedDictionaryItem, so nothing
// that class might stream itself is part of these bodies. The loader steps over the same level;
// the two have to be changed together.
void TzkBaseFulltextDictionaryItem::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
}

void TzkBaseFulltextDictionaryItem::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
}

ZK_DEFINE_ITEM_CLASS(TzkBaseFulltextIndexDictionaryItem, TzkBaseFulltextDictionaryItem)

TzkBaseFulltextIndexDictionaryItem::TzkBaseFulltextIndexDictionaryItem(TzkDictionaryItem* owner)
    : TzkBaseFulltextDictionaryItem(owner) {}

// Each level of the class chain adds a format number of its own after its base's part, even where
// it has no data. A level can so gain fields later under a higher number without moving the levels
// below it.
void TzkBaseFulltextIndexDictionaryItem::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseFulltextDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
}

void TzkBaseFulltextIndexDictionaryItem::LoadFromReader(TzkReader& reader) {
  TzkBaseFulltextDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
}

ZK_DEFINE_ITEM_CLASS(TzkNumberedFulltextIndexDictionaryItem, TzkBaseFulltextIndexDictionaryItem)

TzkNumberedFulltextIndexDictionaryItem::TzkNumberedFulltextIndexDictionaryItem(TzkDictionaryItem* owner)
    : TzkBaseFulltextIndexDictionaryItem(owner) {}

// The number is written although the list order already implies it; the loader uses it as a
// cross-check.
void TzkNumberedFulltextIndexDictionaryItem::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseFulltextIndexDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(number_);
}

void TzkNumberedFulltextIndexDictionaryItem::LoadFromReader(TzkReader& reader) {
  TzkBaseFulltextIndexDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  // The streamed number is compared, not taken over. The third item of a hub has number 2 by the
  // time its body is read, so a stream with another number at this point is refused as
  // incompatible.
  if (reader.ReadInteger() != number_) RaiseIncompatible(*this);
}

ZK_DEFINE_ITEM_CLASS(TzkBaseTokenSourceDescriptor, TzkNumberedFulltextIndexDictionaryItem)

TzkBaseTokenSourceDescriptor::TzkBaseTokenSourceDescriptor(TzkDictionaryItem* owner)
    : TzkNumberedFulltextIndexDictionaryItem(owner) {}

void TzkBaseTokenSourceDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkNumberedFulltextIndexDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
}

void TzkBaseTokenSourceDescriptor::LoadFromReader(TzkReader& reader) {
  TzkNumberedFulltextIndexDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
}

// ---- Token extractors ----------------------------------------------------------------

ZK_DEFINE_FAMILY_CLASS(TzkBaseTokenExtractorDescriptor, TzkBaseTokenSourceDescriptor, TzkItemFactory{})
ZK_DEFINE_FAMILY_REGISTRY(TzkBaseTokenExtractorDescriptor, TzkItemFactory)

TzkBaseTokenExtractorDescriptor::TzkBaseTokenExtractorDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenSourceDescriptor(owner), filterHub_(std::make_unique<TzkTokenFilterHubDescriptor>(this)) {}

TzkBaseTokenExtractorDescriptor::~TzkBaseTokenExtractorDescriptor() = default;

// Covers the filters attached to this extractor itself. An extractor hub adds its list of
// extractors after this.
void TzkBaseTokenExtractorDescriptor::CheckValid() {
  TzkBaseTokenSourceDescriptor::CheckValid();
  filterHub_->CheckValid();
}

// Goes straight to the comparison of TzkLocalizedDictionaryItem, past the classes between. The &&
// keeps the cast of the other item behind a true answer from that comparison.
bool TzkBaseTokenExtractorDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkLocalizedDictionaryItem::IsEqual(other) &&
         filterHub_->IsEqual(*static_cast<const TzkBaseTokenExtractorDescriptor&>(other).filterHub_);
}

// The filter hub is a fixed part and not a list entry, so it is written without class or name. The
// loader reads it into the hub that the constructor has already made.
void TzkBaseTokenExtractorDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenSourceDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  filterHub_->SaveToWriter(writer, engineVersion);
}

void TzkBaseTokenExtractorDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenSourceDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  filterHub_->LoadFromReader(reader);
}

// An extractor hub is itself an extractor, so hubs can sit inside hubs, and a hub has a filter hub
// of its own besides the extractors in its list.
ZK_DEFINE_FAMILY_CLASS(TzkTokenExtractorHubDescriptor, TzkBaseTokenExtractorDescriptor,
                       (&zkConstruct<TzkTokenExtractorHubDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkTokenExtractorHubDescriptor::TzkTokenExtractorHubDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenExtractorDescriptor(owner) {}

// The list is emptied in the destructor body, while the hub that the items have as their owner is
// still complete; its members and bases are destroyed only after this.
TzkTokenExtractorHubDescriptor::~TzkTokenExtractorHubDescriptor() { items_.Clear(); }

// An empty name goes to the name check as it is, where AddTokenFilter and AddTokenIndex put the
// default name in its place. Without a class, a field token extractor is made. The hub owns the
// result.
TzkBaseTokenExtractorDescriptor* TzkTokenExtractorHubDescriptor::AddTokenExtractor(
    std::string_view name, const TzkBaseTokenExtractorDescriptor::TClass* cls) {
  CheckWritable();
  CheckObjectName(*this, name);
  return items_.Add(*this, name, ClassOrDefault(cls, TzkFieldTokenExtractorDescriptor::StaticClassInfo()));
}

void TzkTokenExtractorHubDescriptor::RemoveTokenExtractor(int32_t index) {
  CheckWritable();
  items_.Remove(index);
}

// Removing from the back leaves Remove nothing to renumber. With 3 items it takes out 2, 1 and 0
// with no renumbering, where going from the front would give out 2 + 1 = 3 new places.
void TzkTokenExtractorHubDescriptor::Clear() {
  CheckWritable();
  for (int32_t i = items_.Count() - 1; i >= 0; --i) items_.Remove(i);
}

void TzkTokenExtractorHubDescriptor::CheckValid() {
  TzkBaseTokenExtractorDescriptor::CheckValid();
  items_.CheckValid();
}

bool TzkTokenExtractorHubDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseTokenExtractorDescriptor::IsEqual(other) &&
         items_.IsEqual(static_cast<const TzkTokenExtractorHubDescriptor&>(other).items_);
}

void TzkTokenExtractorHubDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenExtractorDescriptor::SaveToWriter(writer, engineVersion);
  items_.Save(writer, engineVersion);
}

// The base part brings the hub's own filters and the list after it the extractors. The parts are
// read by position, so the order has to match SaveToWriter.
void TzkTokenExtractorHubDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenExtractorDescriptor::LoadFromReader(reader);
  items_.Load(reader, *this, "TokenExtractorDescriptor");
}

ZK_DEFINE_FAMILY_CLASS(TzkFieldTokenExtractorDescriptor, TzkBaseTokenExtractorDescriptor,
                       (&zkConstruct<TzkFieldTokenExtractorDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkFieldTokenExtractorDescriptor::TzkFieldTokenExtractorDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenExtractorDescriptor(owner) {
  // The pointer doubles as a flag. Null means that no listener was registered or that the notifier
  // has been forgotten since, and the destructor then has nothing to undo.
  fieldsNotifier_ = FindRelatedOf<TzkFieldsDescriptor>();
  if (fieldsNotifier_) fieldsNotifier_->AddFieldsListener(this);
}

TzkFieldTokenExtractorDescriptor::~TzkFieldTokenExtractorDescriptor() {
  if (fieldsNotifier_) fieldsNotifier_->RemoveFieldsListener(this);
}

// Takes any number, so a field can be referred to before it exists; CheckValid tests the range.
void TzkFieldTokenExtractorDescriptor::SetFieldNumber(int32_t number) {
  CheckWritable();
  fieldNumber_ = number;
}

// The name is needed for a refusal alone, so it is looked up only in the check phase, before
// anything has been renumbered. A number outside the field range is shown as digits, which also
// keeps GetField to positions that exist.
void TzkFieldTokenExtractorDescriptor::FieldChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  std::string name = std::to_string(fieldNumber_);
  if (phase == zkcpCheck && fieldsNotifier_ && fieldNumber_ >= 0 && fieldNumber_ < fieldsNotifier_->GetFieldCount()) {
    name = fieldsNotifier_->GetField(fieldNumber_)->GetName();
  }
  HeldNumberChanged(*this, fieldNumber_, phase, oldPos, newPos,
                    "Cannot remove field %s because it is still referenced by an index", name);
}

// Drops the link to a notifier, after which the destructor makes no call on it. The address
// comparison leaves the link alone when some other item is passed in.
void TzkFieldTokenExtractorDescriptor::ForgetNotifier(const TzkDictionaryItem* notifier) noexcept {
  if (notifier == fieldsNotifier_) fieldsNotifier_ = nullptr;
}

// Looks the fields up afresh instead of using the listener link, and skips the range test when
// there are none. With 4 fields, 0 to 3 pass, while -1 and 4 raise.
void TzkFieldTokenExtractorDescriptor::CheckValid() {
  TzkBaseTokenExtractorDescriptor::CheckValid();
  const TzkFieldsDescriptor* fields = FindRelatedOf<TzkFieldsDescriptor>();
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->GetFieldCount())) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Invalid field number: %d", fieldNumber_));
  }
}

bool TzkFieldTokenExtractorDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseTokenExtractorDescriptor::IsEqual(other) &&
         fieldNumber_ == static_cast<const TzkFieldTokenExtractorDescriptor&>(other).fieldNumber_;
}

// Shows how the levels add up. After the TzkDictionaryItem part the stream holds 1, 1, then 1 and
// the item number, 1, then 1 and the filter hub, and last 1 and the field number.
void TzkFieldTokenExtractorDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenExtractorDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(fieldNumber_);
}

// Sets the member directly and not through SetFieldNumber, so loading runs no write check here. A
// number out of range is accepted until CheckValid.
void TzkFieldTokenExtractorDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenExtractorDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  fieldNumber_ = reader.ReadInteger();
}

// ---- Token filters -------------------------------------------------------------------

ZK_DEFINE_FAMILY_CLASS(TzkBaseTokenFilterDescriptor, TzkBaseTokenSourceDescriptor, TzkItemFactory{})
ZK_DEFINE_FAMILY_REGISTRY(TzkBaseTokenFilterDescriptor, TzkItemFactory)

TzkBaseTokenFilterDescriptor::TzkBaseTokenFilterDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenSourceDescriptor(owner) {}

void TzkBaseTokenFilterDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenSourceDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
}

void TzkBaseTokenFilterDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenSourceDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
}

// A filter hub is itself a filter, so filter hubs can be nested through their lists. Unlike an
// extractor, a filter has no filter hub of its own, and that ends the chain of constructors:
// making an extractor makes one filter hub and stops there.
ZK_DEFINE_FAMILY_CLASS(TzkTokenFilterHubDescriptor, TzkBaseTokenFilterDescriptor,
                       (&zkConstruct<TzkTokenFilterHubDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkTokenFilterHubDescriptor::TzkTokenFilterHubDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenFilterDescriptor(owner) {}

TzkTokenFilterHubDescriptor::~TzkTokenFilterHubDescriptor() { items_.Clear(); }

// The default name is put in before the form check and the uniqueness test, so both see the name
// that is stored. Without a class, a filter that splits at a single wide character is made.
TzkBaseTokenFilterDescriptor* TzkTokenFilterHubDescriptor::AddTokenFilter(
    std::string_view name, const TzkBaseTokenFilterDescriptor::TClass* cls) {
  CheckWritable();
  if (name.empty()) name = kDefaultName;
  CheckObjectName(*this, name);
  return items_.Add(*this, name, ClassOrDefault(cls, TzkWideCharSeparatorTokenFilterDescriptor::StaticClassInfo()));
}

void TzkTokenFilterHubDescriptor::RemoveTokenFilter(int32_t index) {
  CheckWritable();
  items_.Remove(index);
}

void TzkTokenFilterHubDescriptor::Clear() {
  CheckWritable();
  for (int32_t i = items_.Count() - 1; i >= 0; --i) items_.Remove(i);
}

void TzkTokenFilterHubDescriptor::CheckValid() {
  TzkBaseTokenFilterDescriptor::CheckValid();
  items_.CheckValid();
}

bool TzkTokenFilterHubDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkLocalizedDictionaryItem::IsEqual(other) &&
         items_.IsEqual(static_cast<const TzkTokenFilterHubDescriptor&>(other).items_);
}

void TzkTokenFilterHubDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenFilterDescriptor::SaveToWriter(writer, engineVersion);
  items_.Save(writer, engineVersion);
}

void TzkTokenFilterHubDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenFilterDescriptor::LoadFromReader(reader);
  items_.Load(reader, *this, "TokenFilterDescriptor");
}

// An intermediate class: it passes an empty factory where the concrete classes below pass a
// zkConstruct one. It holds the distance that both separator filters share.
ZK_DEFINE_FAMILY_CLASS(TzkBaseSeparatorTokenFilterDescriptor, TzkBaseTokenFilterDescriptor, TzkItemFactory{})

TzkBaseSeparatorTokenFilterDescriptor::TzkBaseSeparatorTokenFilterDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenFilterDescriptor(owner) {}

void TzkBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t value) {
  CheckWritable();
  separatorDistance_ = value;
}

void TzkBaseSeparatorTokenFilterDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenFilterDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(separatorDistance_);
}

void TzkBaseSeparatorTokenFilterDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenFilterDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  separatorDistance_ = reader.ReadInteger();
}

ZK_DEFINE_FAMILY_CLASS(
    TzkWideCharSeparatorTokenFilterDescriptor, TzkBaseSeparatorTokenFilterDescriptor,
    (&zkConstruct<TzkWideCharSeparatorTokenFilterDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkWideCharSeparatorTokenFilterDescriptor::TzkWideCharSeparatorTokenFilterDescriptor(TzkDictionaryItem* owner)
    : TzkBaseSeparatorTokenFilterDescriptor(owner) {}

void TzkWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(char16_t value) {
  CheckWritable();
  separatorChar_ = value;
}

// The 16-bit character goes out as a full integer, so the stream can hold values that the member
// cannot; the loader tests for them.
void TzkWideCharSeparatorTokenFilterDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseSeparatorTokenFilterDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(separatorChar_);
}

void TzkWideCharSeparatorTokenFilterDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseSeparatorTokenFilterDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const int32_t value = reader.ReadInteger();
  // Tested before the narrowing cast, which would otherwise quietly turn 65536 into 0 and -1 into
  // 0xFFFF.
  if (value < 0 || value > 0xFFFF) RaiseIncompatible(*this);
  separatorChar_ = static_cast<char16_t>(value);
}

ZK_DEFINE_FAMILY_CLASS(
    TzkCategorySeparatorTokenFilterDescriptor, TzkBaseSeparatorTokenFilterDescriptor,
    (&zkConstruct<TzkCategorySeparatorTokenFilterDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkCategorySeparatorTokenFilterDescriptor::TzkCategorySeparatorTokenFilterDescriptor(TzkDictionaryItem* owner)
    : TzkBaseSeparatorTokenFilterDescriptor(owner) {}

void TzkCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(const TzkCharacterCategorySet& value) {
  CheckWritable();
  categories_ = value;
}

// The set goes out as raw bytes without a length. The element count is passed as the byte count,
// so elements must stay one byte wide, and a change in the size of the set changes the format and
// needs a new format number.
void TzkCategorySeparatorTokenFilterDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseSeparatorTokenFilterDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.Write(categories_.data(), static_cast<int64_t>(categories_.size()));
}

void TzkCategorySeparatorTokenFilterDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseSeparatorTokenFilterDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  // Tested before reading, so that a short stream raises the same incompatible error as any other
  // body that does not fit, and the present set is left untouched.
  if (reader.BytesRemaining() < static_cast<int64_t>(categories_.size())) RaiseIncompatible(*this);
  reader.Read(categories_.data(), static_cast<int64_t>(categories_.size()));
}

// Locale-mapping and fold-string filters: their base part, then Integer 1;
// the custom classes add Integer 1 and their flags.
#define ZK_DEFINE_MAPPING_BASE(Class)                                          \
  ZK_DEFINE_FAMILY_CLASS(Class, TzkBaseTokenFilterDescriptor, TzkItemFactory{}) \
  Class::Class(TzkDictionaryItem* owner) : TzkBaseTokenFilterDescriptor(owner) {} \
  void Class::SaveToWriter(TzkWriter& writer, int engineVersion) const {        \
    TzkBaseTokenFilterDescriptor::SaveToWriter(writer, engineVersion);          \
    writer.WriteInteger(1);                                                     \
  }                                                                             \
  void Class::LoadFromReader(TzkReader& reader) {                               \
    TzkBaseTokenFilterDescriptor::LoadFromReader(reader);                       \
    ReadFormat(reader, *this, 1, 1);                                            \
  }
// For concrete classes without data of their own: they add just a constructor and use the
// streaming of their base. Two such classes have bodies of the same shape, so it is the class
// written by the hub list that tells them apart on loading.
#define ZK_DEFINE_MAPPING_CLASS(Class, Base)                                                           \
  ZK_DEFINE_FAMILY_CLASS(Class, Base, (&zkConstruct<Class, TzkDictionaryItem, TzkDictionaryItem*>)) \
  Class::Class(TzkDictionaryItem* owner) : Base(owner) {}
// For concrete classes with one integer of flags. The setter and the loader store it as it comes,
// with no test of the bits; the setter alone asks for write permission.
#define ZK_DEFINE_MAPPING_CUSTOM(Class, Base, Setter, member) \
  ZK_DEFINE_MAPPING_CLASS(Class, Base)                          \
  void Class::Setter(int32_t value) {                           \
    CheckWritable();                                            \
    member = value;                                             \
  }                                                             \
  void Class::SaveToWriter(TzkWriter& writer, int engineVersion) const { \
    Base::SaveToWriter(writer, engineVersion);                  \
    writer.WriteInteger(1);                                     \
    writer.WriteInteger(member);                                \
  }                                                             \
  void Class::LoadFromReader(TzkReader& reader) {               \
    Base::LoadFromReader(reader);                               \
    ReadFormat(reader, *this, 1, 1);                            \
    member = reader.ReadInteger();                              \
  }

// As an example of the streams that result, a lowercase filter holds the common filter part and 1,
// and a custom locale-mapping filter holds the common filter part, 1, 1 and its flags.
ZK_DEFINE_MAPPING_BASE(TzkBaseLocaleMappingTokenFilterDescriptor)
ZK_DEFINE_MAPPING_CLASS(TzkLowercaseLocaleMappingTokenFilterDescriptor, TzkBaseLocaleMappingTokenFilterDescriptor)
ZK_DEFINE_MAPPING_CLASS(TzkUppercaseLocaleMappingTokenFilterDescriptor, TzkBaseLocaleMappingTokenFilterDescriptor)
ZK_DEFINE_MAPPING_CUSTOM(TzkCustomLocaleMappingTokenFilterDescriptor, TzkBaseLocaleMappingTokenFilterDescriptor,
                         SetMapFlags, mapFlags_)
ZK_DEFINE_MAPPING_BASE(TzkBaseFoldStringTokenFilterDescriptor)
ZK_DEFINE_MAPPING_CLASS(TzkPreComposeFoldStringTokenFilterDescriptor, TzkBaseFoldStringTokenFilterDescriptor)
ZK_DEFINE_MAPPING_CLASS(TzkDecomposeFoldStringTokenFilterDescriptor, TzkBaseFoldStringTokenFilterDescriptor)
ZK_DEFINE_MAPPING_CUSTOM(TzkCustomFoldStringTokenFilterDescriptor, TzkBaseFoldStringTokenFilterDescriptor,
                         SetFoldFlags, foldFlags_)

// ---- Storage handlers ----------------------------------------------------------------

ZK_DEFINE_FAMILY_CLASS(TzkBaseBitArrayStorageHandlerDescriptor, TzkBaseFulltextIndexDictionaryItem, TzkItemFactory{})
ZK_DEFINE_FAMILY_REGISTRY(TzkBaseBitArrayStorageHandlerDescriptor, TzkItemFactory)

TzkBaseBitArrayStorageHandlerDescriptor::TzkBaseBitArrayStorageHandlerDescriptor(TzkDictionaryItem* owner)
    : TzkBaseFulltextIndexDictionaryItem(owner) {}

// The default class of SetStorageHandler and the one storage handler registered here.
ZK_DEFINE_FAMILY_CLASS(
    TzkSimpleBitArrayStorageHandlerDescriptor, TzkBaseBitArrayStorageHandlerDescriptor,
    (&zkConstruct<TzkSimpleBitArrayStorageHandlerDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkSimpleBitArrayStorageHandlerDescriptor::TzkSimpleBitArrayStorageHandlerDescriptor(TzkDictionaryItem* owner)
    : TzkBaseBitArrayStorageHandlerDescriptor(owner) {}

void TzkSimpleBitArrayStorageHandlerDescriptor::CheckValid() {
  TzkBaseBitArrayStorageHandlerDescriptor::CheckValid();
  TzkFulltextDescriptor* fulltext = GetFulltextDescriptor();
  // Validation has a side effect here: a full-text descriptor without a blob area gets the default
  // one. This relies on the full-text descriptor checking its indexes before its blob area, so
  // that the new area is still checked in the same pass.
  if (fulltext && !fulltext->GetBlobDescriptor()) fulltext->SetBlobDescriptor();
}

// ---- Token indexes -------------------------------------------------------------------

ZK_DEFINE_FAMILY_CLASS(TzkBaseTokenIndexDescriptor, TzkNumberedFulltextIndexDictionaryItem, TzkItemFactory{})
ZK_DEFINE_FAMILY_REGISTRY(TzkBaseTokenIndexDescriptor, TzkItemFactory)

TzkBaseTokenIndexDescriptor::TzkBaseTokenIndexDescriptor(TzkDictionaryItem* owner)
    : TzkNumberedFulltextIndexDictionaryItem(owner), filterHub_(std::make_unique<TzkTokenFilterHubDescriptor>(this)) {}

TzkBaseTokenIndexDescriptor::~TzkBaseTokenIndexDescriptor() = default;

// The filters attached to the token index itself are checked here, ahead of whatever a derived
// class adds after calling this.
void TzkBaseTokenIndexDescriptor::CheckValid() {
  TzkNumberedFulltextIndexDictionaryItem::CheckValid();
  filterHub_->CheckValid();
}

bool TzkBaseTokenIndexDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkLocalizedDictionaryItem::IsEqual(other) &&
         filterHub_->IsEqual(*static_cast<const TzkBaseTokenIndexDescriptor&>(other).filterHub_);
}

void TzkBaseTokenIndexDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkNumberedFulltextIndexDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  filterHub_->SaveToWriter(writer, engineVersion);
}

void TzkBaseTokenIndexDescriptor::LoadFromReader(TzkReader& reader) {
  TzkNumberedFulltextIndexDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  filterHub_->LoadFromReader(reader);
}

// A token index hub is itself a token index, with its own filter hub, and can hold further hubs.
ZK_DEFINE_FAMILY_CLASS(TzkTokenIndexHubDescriptor, TzkBaseTokenIndexDescriptor,
                       (&zkConstruct<TzkTokenIndexHubDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkTokenIndexHubDescriptor::TzkTokenIndexHubDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenIndexDescriptor(owner) {}

// Destroys the items alone. Unlike RemoveTokenIndex it leaves the token indices descriptor as it
// is, which matters when the whole tree is being torn down.
TzkTokenIndexHubDescriptor::~TzkTokenIndexHubDescriptor() { items_.Clear(); }

// Without a class, a bit-array token index is made. Its forward and reverse indices are not
// created with it; it picks them up by name once they exist.
TzkBaseTokenIndexDescriptor* TzkTokenIndexHubDescriptor::AddTokenIndex(std::string_view name,
                                                                       const TzkBaseTokenIndexDescriptor::TClass* cls) {
  CheckWritable();
  if (name.empty()) name = kDefaultName;
  CheckObjectName(*this, name);
  return items_.Add(*this, name, ClassOrDefault(cls, TzkBitArrayTokenIndexDescriptor::StaticClassInfo()));
}

void TzkTokenIndexHubDescriptor::RemoveTokenIndex(int32_t index) {
  CheckWritable();
  // The indices must go first, as their names are derived from the item that is destroyed below.
  // An index out of range gives a null item, which fails the cast, and the list then ignores it
  // too.
  if (auto* bitArray = dynamic_cast<TzkBitArrayTokenIndexDescriptor*>(items_.Get(index))) {
    if (TzkTokenIndicesDescriptor* indices = FindRelatedOf<TzkTokenIndicesDescriptor>()) {
      indices->RemoveIndexByName(bitArray->GetReverseIndexName());
      indices->RemoveIndexByName(bitArray->GetTokenIndexName());
    }
  }
  items_.Remove(index);
}

// Goes through RemoveTokenIndex and not straight to the list, so that the forward and reverse
// indices of bit-array items go as well. Counting down keeps the remaining positions valid.
void TzkTokenIndexHubDescriptor::Clear() {
  CheckWritable();
  for (int32_t i = items_.Count() - 1; i >= 0; --i) RemoveTokenIndex(i);
}

void TzkTokenIndexHubDescriptor::CheckValid() {
  TzkBaseTokenIndexDescriptor::CheckValid();
  items_.CheckValid();
}

bool TzkTokenIndexHubDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseTokenIndexDescriptor::IsEqual(other) &&
         items_.IsEqual(static_cast<const TzkTokenIndexHubDescriptor&>(other).items_);
}

void TzkTokenIndexHubDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenIndexDescriptor::SaveToWriter(writer, engineVersion);
  items_.Save(writer, engineVersion);
}

void TzkTokenIndexHubDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenIndexDescriptor::LoadFromReader(reader);
  items_.Load(reader, *this, "TokenIndexDescriptor");
}

// Works with up to two indices, forward and reverse, that belong to the token indices descriptor.
// This item keeps no pointer to them: it finds them by derived names each time and writes its
// settings into their keys in CheckValid.
ZK_DEFINE_FAMILY_CLASS(TzkBitArrayTokenIndexDescriptor, TzkBaseTokenIndexDescriptor,
                       (&zkConstruct<TzkBitArrayTokenIndexDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkBitArrayTokenIndexDescriptor::TzkBitArrayTokenIndexDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenIndexDescriptor(owner) {}

TzkBitArrayTokenIndexDescriptor::~TzkBitArrayTokenIndexDescriptor() = default;

// The largest size that fits is 32765, as 2 * 32765 + 4 = 65534, and 32764 with a per-field index,
// as 2 * 32764 + 6 = 65534; one more gives 65536 in both cases. 0 fits. The 64-bit parameter keeps
// the doubling from overflowing for any 32-bit size.
bool TzkBitArrayTokenIndexDescriptor::MaxTokenSizeFits(int64_t value, bool perField) const noexcept {
  return value >= 0 && 2 * value + 4 + (perField ? 2 : 0) <= 65535;
}

// Replaces the present handler, so a pointer returned earlier is no longer valid. The new handler
// is owned by this item.
TzkBaseBitArrayStorageHandlerDescriptor* TzkBitArrayTokenIndexDescriptor::SetStorageHandler(
    const TzkBaseBitArrayStorageHandlerDescriptor::TClass* cls) {
  CheckWritable();
  storageHandler_.reset();
  // The handler is part of its token index: it is not streamed, owns no
  // blocks and shares the index's ID, so making it again at every load
  // leaves the dictionary's CurrentID (and so the stream) unchanged.
  TzkDataDictionary* dictionary = GetDictionary();
  // Remembered before the handler is made, because making an item can move the counter on. It is
  // put back below, once the handler has been given the ID of this index.
  const int32_t currentID = dictionary ? dictionary->GetCurrentID() : 0;
  storageHandler_ = CreateItem<TzkBaseBitArrayStorageHandlerDescriptor>(
      ClassOrDefault(cls, TzkSimpleBitArrayStorageHandlerDescriptor::StaticClassInfo()),
      static_cast<TzkDictionaryItem*>(this));
  storageHandler_->SetID(GetID());
  if (dictionary) dictionary->SetCurrentID(currentID);
  return storageHandler_.get();
}

// Tested against the per-field setting in force now, so the order of the two setters matters near
// the limit. A refused value leaves the old one in place.
void TzkBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t value) {
  CheckWritable();
  if (!MaxTokenSizeFits(value, perFieldIndex_)) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid MaxTokenSize (%d)", value));
  }
  maxTokenSize_ = value;
}

// The message names the token size because it is the size that no longer fits. With 32765 stored,
// turning the per-field index on is refused; the size has to be lowered to 32764 first.
void TzkBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool value) {
  CheckWritable();
  if (!MaxTokenSizeFits(maxTokenSize_, value)) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid MaxTokenSize (%d)", maxTokenSize_));
  }
  perFieldIndex_ = value;
}

// This flag and the segment flag take no part in the key size, so they need no test against the
// token size.
void TzkBitArrayTokenIndexDescriptor::SetCombinedIndex(bool value) {
  CheckWritable();
  combinedIndex_ = value;
}

void TzkBitArrayTokenIndexDescriptor::SetSegmentIndex(bool value) {
  CheckWritable();
  segmentIndex_ = value;
}

// Full-text index name, a dollar sign, then the item's own name: index "Docs" with token index
// "Default" gives "Docs$Default", and the reverse one "Docs$Default$Reverse". The name is worked
// out at each call, so indices must be added under exactly this form to be found.
std::string TzkBitArrayTokenIndexDescriptor::GetTokenIndexName() const {
  const TzkFulltextIndexDescriptor* index = GetFulltextIndex();
  return (index ? index->GetName() : std::string()) + "$" + GetName();
}

std::string TzkBitArrayTokenIndexDescriptor::GetReverseIndexName() const { return GetTokenIndexName() + "$Reverse"; }

// Null when there is no token indices descriptor or it has no index of that name; CheckValid takes
// that as an index that is not in use.
TzkIndexDescriptor* TzkBitArrayTokenIndexDescriptor::GetTokenIndex() const {
  const TzkTokenIndicesDescriptor* indices = FindRelatedOf<TzkTokenIndicesDescriptor>();
  return indices ? indices->FindIndex(GetTokenIndexName()) : nullptr;
}

TzkIndexDescriptor* TzkBitArrayTokenIndexDescriptor::GetReverseIndex() const {
  const TzkTokenIndicesDescriptor* indices = FindRelatedOf<TzkTokenIndicesDescriptor>();
  return indices ? indices->FindIndex(GetReverseIndexName()) : nullptr;
}

// Copies the settings of this item into the keys of whichever of the two indices exist. The keys
// therefore do not follow a setter at once, but at the next validation.
void TzkBitArrayTokenIndexDescriptor::CheckValid() {
  TzkBaseTokenIndexDescriptor::CheckValid();
  int32_t locale = 0;
  int32_t flags = 0;
  EffectiveComparison(*this, locale, flags);
  TzkIndexDescriptor* forward = GetTokenIndex();
  TzkIndexDescriptor* reverse = GetReverseIndex();
  for (TzkIndexDescriptor* index : {forward, reverse}) {
    if (!index) continue;
    // A missing key descriptor ends up in the same error as one of another class, as the cast
    // gives null for both.
    auto* key = dynamic_cast<TzkBitArrayTokenKeyDescriptor*>(index->GetKeyDescriptor());
    if (!key) {
      RaiseError(zkErrInvalidDescriptor, zkFormat("Index must use a TzkBitArrayTokenKeyDescriptor"));
    }
    // MaxTokenSize first when PerField goes off, last when it comes on, so
    // no step passes through a key length that cannot be kept.
    if (!perFieldIndex_) key->SetPerField(false);
    // By the arithmetic of MaxTokenSizeFits, going from 32764 per field to 32765 without must turn
    // the flag off first, since 2 * 32765 + 6 is 65536. Going back must lower the size first and
    // then turn the flag on.
    key->SetMaxTokenSize(maxTokenSize_);
    key->SetPerField(perFieldIndex_);
    key->SetReverse(index == reverse);
    key->SetLocale(locale);
    key->SetFlags(flags);
  }
  // A handler is needed as soon as one of the indices exists. This is also the place where a
  // loaded item gets its handler back, and checking the handler may in turn create the blob area.
  if ((forward || reverse) && !storageHandler_) SetStorageHandler();
  if (storageHandler_) storageHandler_->CheckValid();
}

bool TzkBitArrayTokenIndexDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkBaseTokenIndexDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkBitArrayTokenIndexDescriptor&>(other);
  if (maxTokenSize_ != o.maxTokenSize_ || perFieldIndex_ != o.perFieldIndex_ ||
      combinedIndex_ != o.combinedIndex_ || segmentIndex_ != o.segmentIndex_) {
    return false;
  }
  // Both absent counts as equal, one absent as different. An item fresh from a stream has no
  // handler, so it can differ from its source until it has been validated.
  if (!storageHandler_ || !o.storageHandler_) return !storageHandler_ && !o.storageHandler_;
  return storageHandler_->IsEqual(*o.storageHandler_);
}

void TzkBitArrayTokenIndexDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenIndexDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(maxTokenSize_);
  writer.WriteBoolean(perFieldIndex_);
  writer.WriteBoolean(combinedIndex_);
  writer.WriteBoolean(segmentIndex_);
}

void TzkBitArrayTokenIndexDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenIndexDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  // Kept in a local at first, because its limit depends on the per-field flag that follows it in
  // the stream. The member is set only once the pair has been found to fit.
  const int32_t maxTokenSize = reader.ReadInteger();
  perFieldIndex_ = reader.ReadBoolean();
  combinedIndex_ = reader.ReadBoolean();
  segmentIndex_ = reader.ReadBoolean();
  if (!MaxTokenSizeFits(maxTokenSize, perFieldIndex_)) RaiseIncompatible(*this);
  maxTokenSize_ = maxTokenSize;
  // The handler is not streamed: CheckValid makes it again.
  storageHandler_.reset();
}

// Uses one of the table's main indices, held by number, in place of token indices of its own.
ZK_DEFINE_FAMILY_CLASS(TzkMainIndexTokenIndexDescriptor, TzkBaseTokenIndexDescriptor,
                       (&zkConstruct<TzkMainIndexTokenIndexDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkMainIndexTokenIndexDescriptor::TzkMainIndexTokenIndexDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenIndexDescriptor(owner) {
  // Registered so that the held number follows when main indices move and so that removing the
  // index in use can be refused. Null means there is nothing to unregister.
  indicesNotifier_ = FindRelatedOf<TzkMainIndicesDescriptor>();
  if (indicesNotifier_) indicesNotifier_->AddIndicesListener(this);
}

TzkMainIndexTokenIndexDescriptor::~TzkMainIndexTokenIndexDescriptor() {
  if (indicesNotifier_) indicesNotifier_->RemoveIndicesListener(this);
}

// Stored without a test; CheckMainIndex tests the range and the key class when the index is used
// or validated.
void TzkMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t number) {
  CheckWritable();
  mainIndexNumber_ = number;
}

void TzkMainIndexTokenIndexDescriptor::SetIgnoreCase(bool value) {
  CheckWritable();
  ignoreCase_ = value;
}

// Having no main indices at all counts as index not found. The range test comes before GetIndex,
// so the key class is looked at only for a position that exists.
void TzkMainIndexTokenIndexDescriptor::CheckMainIndex() const {
  const TzkMainIndicesDescriptor* indices = FindRelatedOf<TzkMainIndicesDescriptor>();
  if (!indices || mainIndexNumber_ < 0 || mainIndexNumber_ >= indices->GetIndexCount()) {
    RaiseError(zkErrIndexNotFound, "Index does not exist.");
  }
  if (!dynamic_cast<const TzkMainIndexTokenKeyDescriptor*>(indices->GetIndex(mainIndexNumber_)->GetKeyDescriptor())) {
    RaiseError(zkErrInvalidDescriptor, "Index must use a TzkMainIndexTokenIndexKeyDescriptor");
  }
}

// The check raises unless the main indices exist and the number is in range, which is why the
// lookup after it is used without a null test.
TzkIndexDescriptor* TzkMainIndexTokenIndexDescriptor::GetMainIndex() const {
  CheckMainIndex();
  return FindRelatedOf<TzkMainIndicesDescriptor>()->GetIndex(mainIndexNumber_);
}

// Same pattern as for fields: the name is fetched in the check phase while the index is still at
// its old position, with the number as a fallback text.
void TzkMainIndexTokenIndexDescriptor::IndexChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  std::string name = std::to_string(mainIndexNumber_);
  if (phase == zkcpCheck && indicesNotifier_ && mainIndexNumber_ >= 0 &&
      mainIndexNumber_ < indicesNotifier_->GetIndexCount()) {
    name = indicesNotifier_->GetIndex(mainIndexNumber_)->GetName();
  }
  HeldNumberChanged(*this, mainIndexNumber_, phase, oldPos, newPos,
                    "Cannot remove index %s because it is still referenced by a fulltext index", name);
}

// After this the destructor no longer calls the notifier. A different item passed in changes
// nothing.
void TzkMainIndexTokenIndexDescriptor::ForgetNotifier(const TzkDictionaryItem* notifier) noexcept {
  if (notifier == indicesNotifier_) indicesNotifier_ = nullptr;
}

// The key belongs to the main index and not to this item, so validating overwrites the locale and
// flags found there. Of two items that use the same main index, the one validated last decides.
void TzkMainIndexTokenIndexDescriptor::CheckValid() {
  TzkBaseTokenIndexDescriptor::CheckValid();
  CheckMainIndex();
  int32_t locale = 0;
  int32_t flags = 0;
  EffectiveComparison(*this, locale, flags);
  // Adds the bit to those of the locale and never takes it away: with the setting off, a locale
  // that already has the bit still ignores case.
  if (ignoreCase_) flags |= 1;  // NORM_IGNORECASE
  // The static_cast relies on CheckMainIndex having found a key of this class; GetMainIndex
  // repeats that check right before.
  auto* key = static_cast<TzkMainIndexTokenKeyDescriptor*>(GetMainIndex()->GetKeyDescriptor());
  key->SetLocale(locale);
  key->SetFlags(flags);
}

bool TzkMainIndexTokenIndexDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseTokenIndexDescriptor::IsEqual(other) &&
         mainIndexNumber_ == static_cast<const TzkMainIndexTokenIndexDescriptor&>(other).mainIndexNumber_;
}

void TzkMainIndexTokenIndexDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTokenIndexDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(mainIndexNumber_);
  writer.WriteBoolean(ignoreCase_);
}

void TzkMainIndexTokenIndexDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTokenIndexDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  mainIndexNumber_ = reader.ReadInteger();
  ignoreCase_ = reader.ReadBoolean();
}

// ---- Full-text indexes ---------------------------------------------------------------

namespace {

// Full-text indexes need a factory of their own shape, because their constructor takes the
// location index and the name besides the owner.
std::unique_ptr<TzkDictionaryItem> CreateFulltextIndex(TzkDictionaryItem* owner, int32_t locationIndex,
                                                       std::string_view name) {
  return std::make_unique<TzkFulltextIndexDescriptor>(owner, locationIndex, name);
}

}  // namespace

ZK_DEFINE_FAMILY_CLASS(TzkFulltextIndexDescriptor, TzkBaseFulltextDictionaryItem, &CreateFulltextIndex)
ZK_DEFINE_FAMILY_REGISTRY(TzkFulltextIndexDescriptor, TzkFulltextIndexFactory)

TzkFulltextIndexDescriptor::TzkFulltextIndexDescriptor(TzkDictionaryItem* owner, int32_t locationIndex,
                                                       std::string_view name)
    : TzkBaseFulltextDictionaryItem(owner), name_(name), locationIndex_(locationIndex) {
  // The constructor raises for a bad name, so an index with an invalid name is not created at all,
  // whether it is added or loaded.
  CheckObjectName(*this, name_);
  // A negative number asks for a search. If that finds nothing the number stays -1, and the check
  // after it raises, so an index cannot be made on a table without a fitting main index.
  if (locationIndex_ < 0) locationIndex_ = FindLocationIndex();
  CheckLocationIndex();
  // The three hubs are there from the start and are not replaced later; loading fills them in
  // place.
  extractorHub_ = std::make_unique<TzkTokenExtractorHubDescriptor>(this);
  filterHub_ = std::make_unique<TzkTokenFilterHubDescriptor>(this);
  indexHub_ = std::make_unique<TzkTokenIndexHubDescriptor>(this);
  // Registered last, because a constructor that raises does not run the destructor: a failure
  // further up must not leave the main indices with a listener that no longer exists.
  indicesNotifier_ = Indices();
  if (indicesNotifier_) indicesNotifier_->AddIndicesListener(this);
}

TzkFulltextIndexDescriptor::~TzkFulltextIndexDescriptor() {
  if (indicesNotifier_) indicesNotifier_->RemoveIndicesListener(this);
}

TzkMainIndicesDescriptor* TzkFulltextIndexDescriptor::Indices() const {
  return FindRelatedOf<TzkMainIndicesDescriptor>();
}

// A location index must forbid duplicates and have a composite key of exactly one field, of type
// Word32 or AutoInc, so one number leads to at most one record. A key over two fields fails even
// when it is unique. Missing indices and numbers out of range answer false, so callers need no
// test before this.
bool TzkFulltextIndexDescriptor::QualifiesAsLocationIndex(int32_t number) const {
  const TzkMainIndicesDescriptor* indices = Indices();
  if (!indices || number < 0 || number >= indices->GetIndexCount()) return false;
  const TzkIndexDescriptor* index = indices->GetIndex(number);
  if (index->GetDuplicates() == zkDuplicatesAllowed) return false;
  const auto* key = dynamic_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key || key->GetKeyFieldCount() != 1) return false;
  const TzkFieldDescriptor* field = key->GetKeyField(0)->GetField();
  return field && (field->GetFieldType() == zktWord32 || field->GetFieldType() == zktAutoInc);
}

// The table's default index has precedence, then the lowest number that fits. With default index 2
// unfit and 0 and 3 fit, the answer is 0; -1 means none.
int32_t TzkFulltextIndexDescriptor::FindLocationIndex() const {
  const TzkMainIndicesDescriptor* indices = Indices();
  if (!indices) return -1;
  if (QualifiesAsLocationIndex(indices->GetDefaultIndex())) return indices->GetDefaultIndex();
  for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
    if (QualifiesAsLocationIndex(i)) return i;
  }
  return -1;
}

void TzkFulltextIndexDescriptor::CheckLocationIndex() const {
  if (!QualifiesAsLocationIndex(locationIndex_)) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid location index (%d)", locationIndex_));
  }
}

// The check fails without main indices, so the pointer used after it is not null.
TzkIndexDescriptor* TzkFulltextIndexDescriptor::GetLocationIndex() const {
  CheckLocationIndex();
  return Indices()->GetIndex(locationIndex_);
}

// Refuses the removal of the location index during the check phase and follows its new position in
// the apply phase, like the other holders of a number.
void TzkFulltextIndexDescriptor::IndexChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  std::string name = std::to_string(locationIndex_);
  if (phase == zkcpCheck && indicesNotifier_ && locationIndex_ >= 0 &&
      locationIndex_ < indicesNotifier_->GetIndexCount()) {
    name = indicesNotifier_->GetIndex(locationIndex_)->GetName();
  }
  HeldNumberChanged(*this, locationIndex_, phase, oldPos, newPos,
                    "Cannot remove index %s because it is still referenced by a fulltext index", name);
}

// Cuts the link, so that the destructor does not unregister from a notifier that has let go of
// this item.
void TzkFulltextIndexDescriptor::ForgetNotifier(const TzkDictionaryItem* notifier) noexcept {
  if (notifier == indicesNotifier_) indicesNotifier_ = nullptr;
}

// The name and the location index were tested by the constructor already, but the main index or
// its key field may have changed since. The hubs follow after these have passed.
void TzkFulltextIndexDescriptor::CheckValid() {
  TzkBaseFulltextDictionaryItem::CheckValid();
  CheckObjectName(*this, name_);
  CheckLocationIndex();
  extractorHub_->CheckValid();
  filterHub_->CheckValid();
  indexHub_->CheckValid();
}

bool TzkFulltextIndexDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkFulltextIndexDescriptor&>(other);
  return locationIndex_ == o.locationIndex_ && extractorHub_->IsEqual(*o.extractorHub_) &&
         filterHub_->IsEqual(*o.filterHub_) && indexHub_->IsEqual(*o.indexHub_);
}

// The name and the location index are not part of this body. The full-text descriptor writes them
// ahead of it, because the constructor needs them before there is an object to load into.
void TzkFulltextIndexDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseFulltextDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  extractorHub_->SaveToWriter(writer, engineVersion);
  filterHub_->SaveToWriter(writer, engineVersion);
  indexHub_->SaveToWriter(writer, engineVersion);
}

void TzkFulltextIndexDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseFulltextDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  extractorHub_->LoadFromReader(reader);
  filterHub_->LoadFromReader(reader);
  indexHub_->LoadFromReader(reader);
}

// ---- Token indices and the full-text descriptor ------------------------------------

ZK_DEFINE_FAMILY_CLASS(
    TzkTokenIndicesDescriptor, TzkBaseIndicesDescriptor,
    (&zkConstruct<TzkTokenIndicesDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkTokenIndicesDescriptor::TzkTokenIndicesDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkBaseIndicesDescriptor(owner, headerSection) {}

// The root of the full-text part, stored among the table's custom descriptors and found there by
// its name.
ZK_DEFINE_FAMILY_CLASS(
    TzkFulltextDescriptor, TzkBaseCustomDescriptor,
    (&zkConstruct<TzkFulltextDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view>))

TzkFulltextDescriptor::TzkFulltextDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkBaseCustomDescriptor(owner, name) {}

TzkFulltextDescriptor::~TzkFulltextDescriptor() {
  // The indexes (and their listeners) go before the areas they use.
  while (!indexes_.empty()) indexes_.pop_back();
}

// A position out of range gives null instead of raising, so callers have to test the result.
TzkFulltextIndexDescriptor* TzkFulltextDescriptor::GetFulltextIndex(int32_t index) const noexcept {
  return index >= 0 && index < GetFulltextIndexCount() ? indexes_[static_cast<size_t>(index)].get() : nullptr;
}

TzkFulltextIndexDescriptor* TzkFulltextDescriptor::FindFulltextIndex(std::string_view name) const noexcept {
  for (const auto& index : indexes_) {
    if (zkSameTextAscii(index->GetName(), name)) return index.get();
  }
  return nullptr;
}

// Uniqueness is tested here, while the name's form and the location index are tested by the
// constructor. If that raises, the list is unchanged, since the push comes after the creation. A
// negative location index lets the constructor choose.
TzkFulltextIndexDescriptor* TzkFulltextDescriptor::AddFulltextIndex(std::string_view name,
                                                                    const TzkFulltextIndexDescriptor::TClass* cls,
                                                                    int32_t locationIndex) {
  CheckWritable();
  if (name.empty()) name = kDefaultName;
  if (FindFulltextIndex(name)) RaiseError(zkErrNameNotUnique, zkStdTextPlaceholder);
  const auto& c = ClassOrDefault(cls, TzkFulltextIndexDescriptor::StaticClassInfo());
  indexes_.push_back(
      CreateItem<TzkFulltextIndexDescriptor>(c, static_cast<TzkDictionaryItem*>(this), locationIndex, name));
  return indexes_.back().get();
}

// The old area is destroyed before the new one is made for the same section. If making it raises,
// the descriptor is left without a blob area.
TzkBaseBlobDescriptor* TzkFulltextDescriptor::SetBlobDescriptor(const TzkBaseBlobDescriptor::TClass* cls) {
  CheckWritable();
  blob_.reset();
  blob_ = CreateItem<TzkBaseBlobDescriptor>(ClassOrDefault(cls, TzkHeapBlobDescriptor::StaticClassInfo()),
                                            static_cast<TzkDictionaryItem*>(this), zkFulltextBlobSection);
  blob_->SetEngineName(zkDefaultEngineName);
  return blob_.get();
}

// The old descriptor goes together with the indices in it, and a new one of the given class takes
// its place under the default engine name.
TzkTokenIndicesDescriptor* TzkFulltextDescriptor::SetIndicesDescriptor(const TzkBaseIndicesDescriptor::TClass* cls) {
  CheckWritable();
  const auto& c = ClassOrDefault(cls, TzkTokenIndicesDescriptor::StaticClassInfo());
  // Tested before the old descriptor is dropped, so a wrong class leaves the present one as it
  // was.
  if (!c.InheritsFrom(TzkTokenIndicesDescriptor::StaticClassInfo())) throw EInvalidCast();
  indices_.reset();
  std::unique_ptr<TzkBaseIndicesDescriptor> created =
      CreateItem<TzkBaseIndicesDescriptor>(c, static_cast<TzkDictionaryItem*>(this), zkFulltextIndicesSection);
  // The family's factory hands out the base type. The class test above is what makes this cast
  // valid, and release passes the ownership on without destroying the object.
  indices_.reset(static_cast<TzkTokenIndicesDescriptor*>(created.release()));
  indices_->SetIndicesEngine(zkDefaultEngineName);
  return indices_.get();
}

// Answers for the full-text descriptor's own token indices and blob area. True is returned even
// when the part is missing, with a null item, so the request does not go on to the base class. The
// match is by exact class, so asking for a derived class is left to the base.
bool TzkFulltextDescriptor::FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                                        const TzkDictionaryItem* requester) const {
  if (&cls == &TzkTokenIndicesDescriptor::StaticClassInfo()) {
    item = indices_.get();
    return true;
  }
  if (&cls == &TzkBaseBlobDescriptor::StaticClassInfo()) {
    item = blob_.get();
    return true;
  }
  return TzkBaseCustomDescriptor::FindRelated(cls, item, requester);
}

// The indexes go first because checking them can create the blob area and writes settings into the
// keys of the token indices. Checked in this order, the two areas are seen in their final state.
void TzkFulltextDescriptor::CheckValid() {
  TzkBaseCustomDescriptor::CheckValid();
  for (const auto& index : indexes_) index->CheckValid();
  if (blob_) blob_->CheckValid();
  if (indices_) indices_->CheckValid();
}

// Indexes are compared by position, so their order counts. The counts are compared first because
// the loop indexes the other list too.
bool TzkFulltextDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkBaseCustomDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkFulltextDescriptor&>(other);
  if (GetFulltextIndexCount() != o.GetFulltextIndexCount()) return false;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i]->IsEqual(*o.indexes_[i])) return false;
  }
  // Two missing parts are equal, one missing part is not, and two present parts are compared by
  // content.
  const auto equalParts = [](const TzkDictionaryItem* a, const TzkDictionaryItem* b) {
    return (!a && !b) || (a && b && a->IsEqual(*b));
  };
  return equalParts(blob_.get(), o.blob_.get()) && equalParts(indices_.get(), o.indices_.get());
}

// Class, name and location index go before each index body, as the loader needs these three to
// construct the index. The two optional areas come after the list, blob area first.
void TzkFulltextDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseCustomDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const auto& index : indexes_) {
    WriteClass(writer, *index);
    writer.WriteAnsiString(index->GetName());
    writer.WriteInteger(index->GetLocationIndexNumber());
    index->SaveToWriter(writer, engineVersion);
  }
  writer.WriteListEnd();
  WriteOptionalPart(writer, blob_.get(), engineVersion);
  WriteOptionalPart(writer, indices_.get(), engineVersion);
}

// Drops everything present before reading, indexes before the areas they use, as in the
// destructor. While the indexes load, neither area exists yet; they are connected later, in
// CheckValid.
void TzkFulltextDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseCustomDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  while (!indexes_.empty()) indexes_.pop_back();
  blob_.reset();
  indices_.reset();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const auto& cls = ReadClass<TzkFulltextIndexDescriptor>(reader, *this, "FulltextIndexDescriptor");
    const std::string name = reader.ReadString();
    const int32_t locationIndex = reader.ReadInteger();
    if (FindFulltextIndex(name)) RaiseError(zkErrNameNotUnique, zkStdTextPlaceholder);
    // The constructor checks the location index again, so the table's main indices have to be in
    // place before this is loaded. A negative number in the stream makes it search, as when an
    // index is added.
    indexes_.push_back(
        CreateItem<TzkFulltextIndexDescriptor>(cls, static_cast<TzkDictionaryItem*>(this), locationIndex, name));
    indexes_.back()->LoadFromReader(reader);
  }
  reader.ReadListEnd();
  // The flag tells whether the part follows; when it is false the area stays absent.
  if (reader.ReadBoolean()) {
    const auto& cls = ReadClass<TzkBaseBlobDescriptor>(reader, *this, "BlobDescriptor");
    blob_ = CreateItem<TzkBaseBlobDescriptor>(cls, static_cast<TzkDictionaryItem*>(this), zkFulltextBlobSection);
    blob_->LoadFromReader(reader);
  }
  if (reader.ReadBoolean()) {
    const auto& cls = ReadClass<TzkBaseIndicesDescriptor>(reader, *this, "IndicesDescriptor");
    // Any class of the indices family can be named in the stream, so it is tested before an object
    // is made; the cast below depends on it.
    if (!cls.InheritsFrom(TzkTokenIndicesDescriptor::StaticClassInfo())) {
      RaiseError(zkErrUnsupportedDescriptor, zkFormat("%s class is not supported: %s", "IndicesDescriptor",
                                                      cls.Name()));
    }
    std::unique_ptr<TzkBaseIndicesDescriptor> created =
        CreateItem<TzkBaseIndicesDescriptor>(cls, static_cast<TzkDictionaryItem*>(this), zkFulltextIndicesSection);
    indices_.reset(static_cast<TzkTokenIndicesDescriptor*>(created.release()));
    indices_->LoadFromReader(reader);
  }
}

// Answers null and does not raise when the table has no custom descriptors, no entry under the
// full-text name, or an entry of another class. Without a class, TzkFulltextDescriptor is asked
// for.
TzkFulltextDescriptor* zkFindFulltextDescriptor(const TzkBaseTableDescriptor& table, const TzkClassInfo* cls) {
  const TzkCustomDescsDescriptor* customs = table.GetCustomDescsDescriptor();
  if (!customs) return nullptr;
  const int32_t at = customs->IndexOfName(zkFulltextDescriptorName);
  if (at < 0) return nullptr;
  TzkBaseCustomDescriptor* item = customs->GetItem(at);
  if (!item->IsOfClass(cls ? *cls : TzkFulltextDescriptor::StaticClassInfo())) return nullptr;
  // The class passed in need not derive from TzkFulltextDescriptor, so having matched it does not
  // prove the type; the cast does, and gives null otherwise.
  return dynamic_cast<TzkFulltextDescriptor*>(item);
}

// ---- Registration --------------------------------------------------------------------

void zksdRegisterFulltextDescriptors() {
  std::lock_guard<std::mutex> guard(gFulltextDescriptorsMutex);
  // Only the first start registers. Later ones just raise the count, so each start needs an
  // unregister call of its own.
  if (gFulltextDescriptorsStarts++ > 0) return;
  try {
    using R = TzkBaseRegisterableDescriptor;
    R::RegisterDescriptorClass<TzkFulltextDescriptor>();
    R::RegisterDescriptorClass<TzkTokenIndicesDescriptor>();
    R::RegisterDescriptorClass<TzkFulltextIndexDescriptor>();
    R::RegisterDescriptorClass<TzkTokenExtractorHubDescriptor>();
    R::RegisterDescriptorClass<TzkFieldTokenExtractorDescriptor>();
    R::RegisterDescriptorClass<TzkTokenFilterHubDescriptor>();
    R::RegisterDescriptorClass<TzkWideCharSeparatorTokenFilterDescriptor>();
    R::RegisterDescriptorClass<TzkCategorySeparatorTokenFilterDescriptor>();
    R::RegisterDescriptorClass<TzkLowercaseLocaleMappingTokenFilterDescriptor>();
    R::RegisterDescriptorClass<TzkUppercaseLocaleMappingTokenFilterDescriptor>();
    R::RegisterDescriptorClass<TzkCustomLocaleMappingTokenFilterDescriptor>();
    R::RegisterDescriptorClass<TzkPreComposeFoldStringTokenFilterDescriptor>();
    R::RegisterDescriptorClass<TzkDecomposeFoldStringTokenFilterDescriptor>();
    R::RegisterDescriptorClass<TzkCustomFoldStringTokenFilterDescriptor>();
    R::RegisterDescriptorClass<TzkTokenIndexHubDescriptor>();
    zksdRegisterTokenKeyDescriptors();
    R::RegisterDescriptorClass<TzkSimpleBitArrayStorageHandlerDescriptor>();
    R::RegisterDescriptorClass<TzkBitArrayTokenIndexDescriptor>();
    R::RegisterDescriptorClass<TzkMainIndexTokenIndexDescriptor>();
  } catch (...) {
    // Takes back the start that failed, which returns the count to 0, so the next call tries the
    // registration again instead of taking it as done.
    --gFulltextDescriptorsStarts;
    throw;
  }
}

void zksdUnregisterFulltextDescriptors() {
  std::lock_guard<std::mutex> guard(gFulltextDescriptorsMutex);
  // A call without a start is ignored and does not push the count below 0. After two starts, the
  // first call lowers the count to 1 and returns, and the second reaches 0 and goes on.
  if (gFulltextDescriptorsStarts == 0 || --gFulltextDescriptorsStarts > 0) return;
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkFulltextDescriptor>();
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkTokenIndicesDescriptor>();
  zksdUnregisterTokenKeyDescriptors();
  // These five families have their registries defined here, so the registries are freed whole. The
  // two classes above belong to families defined elsewhere and are therefore taken out one by one.
  TzkFulltextIndexDescriptor::RegistryVariable().Free();
  TzkBaseTokenExtractorDescriptor::RegistryVariable().Free();
  TzkBaseTokenFilterDescriptor::RegistryVariable().Free();
  TzkBaseTokenIndexDescriptor::RegistryVariable().Free();
  TzkBaseBitArrayStorageHandlerDescriptor::RegistryVariable().Free();
}

// The list's methods are defined in this source file and not in a header, so they are instantiated
// here for the three item kinds. A further kind of hub needs a line of its own, or its list
// methods will be missing at link time.
template class TzkFulltextHubList<TzkBaseTokenExtractorDescriptor>;
template class TzkFulltextHubList<TzkBaseTokenFilterDescriptor>;
template class TzkFulltextHubList<TzkBaseTokenIndexDescriptor>;
