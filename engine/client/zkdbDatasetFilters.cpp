// Filters and searches of TzkDataset: the engine cursor evaluates them.
#include <cstring>

#include "zkdbDataset.h"
#include "zkdbFilterExpr.h"
#include "zkllStreams.h"
#include "zkllWideString.h"
#include "zksdFilterEngineSimpleExpression.h"

namespace {
// The class the engine's SQL filter descriptor registers under; the client
// reaches it through the descriptor registry, not by linking the engine.
constexpr std::string_view kSqlFilterDescriptorClass = "TzkSqlFilterDescriptor";

// An SQL filter descriptor over `condition` (UTF-16), made from its stream
// form: header, kind 2, Int32 length in characters, UTF-16LE text.
std::unique_ptr<TzkBaseFilterDescriptor> SqlFilterDescriptor(const TzkDataset& dataSet, std::u16string_view condition) {
  TzkMemoryStream stream;
  // The stream starts with a length byte and the class name, by which CreateFromStream picks the
  // class to build. One byte limits the name to 255 characters.
  const auto nameLength = static_cast<uint8_t>(kSqlFilterDescriptorClass.size());
  stream.WriteBuffer(&nameLength, 1);
  stream.WriteBuffer(kSqlFilterDescriptorClass.data(), nameLength);
  const uint8_t kind = 2;
  stream.WriteBuffer(&kind, 1);
  // The length counts UTF-16 units, not bytes or code points: a character outside the basic plane
  // counts as 2, and the text takes twice this number of bytes.
  const auto length = static_cast<int32_t>(condition.size());
  uint8_t word[4];
  zkStoreLE32(word, static_cast<uint32_t>(length));
  stream.WriteBuffer(word, 4);
  // Written byte by byte, low byte first, so the result does not depend on the host's byte order:
  // U+0041 gives 41 00.
  for (char16_t c : condition) {
    uint8_t unit[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    stream.WriteBuffer(unit, 2);
  }
  // The writes left the position at the end; reading has to start at the name header again.
  stream.SetPosition(0);
  std::unique_ptr<TzkBaseFilterDescriptor> descriptor;
  dataSet.CheckEngine(TzkBaseFilterDescriptor::CreateFromStream(stream, descriptor));
  return descriptor;
}

// Clears the engine's parked error of a call whose failure is ignored.
void Ignore(TzkErrorCode code) noexcept {
  if (code != 0) EzkBaseException::ClearParkedError();
}
}  // namespace

// ---- Registration --------------------------------------------------------------------

void TzkDataset::SetFilterExpression(std::string_view text, TFilterOptions options) {
  if (expressionFilter_ != 0) {
    // Handle 0 would remove every filter of the cursor, the callback
    // filter too: only a registered handle is removed.
    Ignore(cursor_->RemoveFilter(expressionFilter_));
    // Cleared before the new filter is built: if parsing or AddFilter throws below, no stale
    // handle is left for a later RemoveFilter or ActivateFilter.
    expressionFilter_ = 0;
  }
  if (text.empty()) return;
  std::unique_ptr<TzkBaseFilterDescriptor> descriptor;
  // Simple filters are parsed here, against the dataset's fields, into an expression tree; other
  // types hand their text on as an SQL condition.
  if (filterType_ == ftSimple) {
    const TzkCANExpr tree = zkParseFilterExpr(*this, text, options);
    descriptor = TzkSimpleExpressionFilterDescriptor::CreateFromBuffer(tree.empty() ? nullptr : tree.data(), tree.size());
  } else {
    descriptor = SqlFilterDescriptor(*this, zkStringToWideString(text));
  }
  uint32_t handle = 0;
  CheckEngine(cursor_->AddFilter(descriptor.get(), handle));
  expressionFilter_ = handle;
}

// Replaces the callback registration, or only removes it when assigned is false. The new filter is
// not activated here: RegisterFilters and SetOnFilterRecord do that, depending on Filtered().
void TzkDataset::SetFilterCallback(bool assigned) {
  if (callbackFilter_ != 0) {
    Ignore(cursor_->RemoveFilter(callbackFilter_));
    callbackFilter_ = 0;
  }
  if (!assigned) return;
  uint32_t handle = 0;
  CheckEngine(cursor_->AddCallbackFilter(this, &TzkDataset::FilterRecordCallback, handle));
  callbackFilter_ = handle;
}

// Called by the engine, with the dataset as data, to judge one candidate record. State and
// filterRecord_ are switched for the handler's run only and put back on both the normal and the
// failing path, as the record pointer belongs to the engine call.
bool TzkDataset::FilterRecordCallback(void* data, const void* record) {
  auto* self = static_cast<TzkDataset*>(data);
  bool accept = true;
  if (self->filterError_) return false;  // a handler failed earlier in this engine call
  const TDataSetState saved = self->SetTempState(dsFilter);
  const uint8_t* savedRecord = self->filterRecord_;
  self->filterRecord_ = static_cast<const uint8_t*>(record);
  try {
    if (self->OnFilterRecord()) self->OnFilterRecord()(self, accept);
  } catch (...) {
    // Exceptions do not cross the engine: kept and raised once the engine
    // call returns.
    self->filterError_ = std::current_exception();
    accept = false;
  }
  self->filterRecord_ = savedRecord;
  self->RestoreState(saved);
  return accept;
}

// Has to run right after an engine call that may evaluate filters, before its code is judged: the
// handler's own exception then reaches the caller instead of the engine's code. The field is
// emptied before the rethrow, otherwise the callback would go on rejecting records and the old
// error would be raised again.
void TzkDataset::RaisePendingFilterError() {
  if (!filterError_) return;
  std::exception_ptr error = std::move(filterError_);
  filterError_ = nullptr;
  EzkBaseException::ClearParkedError();
  std::rethrow_exception(error);
}

// Needs an open cursor. Both filters are registered even when Filtered() is false, so that
// SetFiltered and FindRecord can later switch them on by handle alone.
void TzkDataset::RegisterFilters() {
  SetFilterExpression(Filter(), FilterOptions());
  SetFilterCallback(static_cast<bool>(OnFilterRecord()));
  if (Filtered()) ActivateFilters();
}

void TzkDataset::ActivateFilters() {
  if (expressionFilter_ != 0) CheckEngine(cursor_->ActivateFilter(expressionFilter_));
  if (callbackFilter_ != 0) CheckEngine(cursor_->ActivateFilter(callbackFilter_));
}

void TzkDataset::DeactivateFilters() {
  if (expressionFilter_ != 0) CheckEngine(cursor_->DeactivateFilter(expressionFilter_));
  if (callbackFilter_ != 0) CheckEngine(cursor_->DeactivateFilter(callbackFilter_));
}

// ---- Properties ---------------------------------------------------------------------------

void TzkDataset::ApplyFilter(TzkFilterType type, std::string_view text, TFilterOptions options) {
  if (type == filterType_ && text == Filter() && options == FilterOptions()) return;
  filterType_ = type;
  if (Active()) {
    CheckBrowseMode();
    BeforeFilterChange();
    // The new text and options are passed in, since Filter() and FilterOptions() still return the
    // old ones until the two base calls below.
    SetFilterExpression(text, options);
    TDataSet::SetFilterText(text);
    TDataSet::SetFilterOptions(options);
    // Only the expression filter was replaced, so only it needs activating; the callback filter
    // keeps its handle and state.
    if (Filtered() && expressionFilter_ != 0) {
      CheckEngine(cursor_->ActivateFilter(expressionFilter_));
      if (filterResync_) First();
    }
    return;
  }
  TDataSet::SetFilterText(text);
  TDataSet::SetFilterOptions(options);
}

// The three setters each change one value and pass the current other two to ApplyFilter, which
// returns early when nothing differs.
void TzkDataset::SetFilterType(TzkFilterType value) { ApplyFilter(value, Filter(), FilterOptions()); }

void TzkDataset::SetFilterText(std::string_view value) { ApplyFilter(filterType_, value, FilterOptions()); }

void TzkDataset::SetFilterOptions(TFilterOptions value) { ApplyFilter(filterType_, Filter(), value); }

void TzkDataset::SetFiltered(bool value) {
  if (!Active()) {
    TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value != Filtered()) {
    BeforeFilterChange();
    if (filterResync_) InternalFirst();
    if (value)
      ActivateFilters();
    else
      DeactivateFilters();
    // Stored after the engine calls, so Filtered() keeps its former value if one of them throws.
    TDataSet::SetFiltered(value);
  }
  // Outside the test above: with filterResync_, setting the same value again still goes back to
  // the first record.
  if (filterResync_) First();
}

void TzkDataset::SetOnFilterRecord(TFilterRecordEvent value) {
  // Handlers cannot be compared: only "none again" is no change.
  if (!value && !OnFilterRecord()) return;
  // Read before the handler is moved away below, after which value no longer tells whether one was
  // given.
  const bool assigned = static_cast<bool>(value);
  if (!Active()) {
    TDataSet::SetOnFilterRecord(std::move(value));
    return;
  }
  CheckBrowseMode();
  BeforeFilterChange();
  // Stored first: the engine calls it back from the registration on.
  TDataSet::SetOnFilterRecord(std::move(value));
  SetFilterCallback(assigned);
  if (Filtered() && callbackFilter_ != 0) {
    CheckEngine(cursor_->ActivateFilter(callbackFilter_));
    First();
  }
}

void TzkDataset::SetFilterTimeout(uint32_t value) {
  if (value == filterTimeout_) return;
  filterTimeout_ = value;
  if (cursor_) CheckEngine(cursor_->SetFilterTimeout(value));
}

// ---- Searches -------------------------------------------------------------------------------

bool TzkDataset::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  if (noRead_) return false;
  // Without restart the search goes on from the current record, so the engine cursor has to be
  // brought there first.
  UpdateCursorPos();
  // An unfiltered dataset gets its registered filters for this search only; when Filtered() is
  // true they are active already and must stay so.
  const bool activated = !Filtered();
  if (activated) ActivateFilters();
  TzkErrorCode code = 0;
  std::vector<uint8_t> record(static_cast<size_t>(recordLength_));
  try {
    // FlipOrder swaps the engine's direction: a forward search with flipOrder_ set finds both
    // values equal, starts from the end on restart and reads with PriorWithRetry.
    if (goForward != flipOrder_) {
      if (restart) CheckEngine(cursor_->SetToBegin());
      code = NextWithRetry(false, record.data());
    } else {
      if (restart) CheckEngine(cursor_->SetToEnd());
      code = PriorWithRetry(false, record.data());
    }
  } catch (...) {
    // A second failure while switching the filters off is dropped, so that the caller gets the
    // error that ended the search.
    if (activated) {
      try {
        DeactivateFilters();
      } catch (...) {
      }
    }
    throw;
  }
  // Switched off before the Resync, which refills the buffers around the found record and should
  // see the unfiltered dataset again.
  if (activated) DeactivateFilters();
  CursorPosChanged();
  if (code != 0) {
    // Running into either end means no match and gives false; other codes are raised.
    if (code != zkErrBeginOfTable && code != zkErrEndOfTable) RaiseCode(code);
    EzkBaseException::ClearParkedError();
    return false;
  }
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

std::unique_ptr<TzkBaseFilterDescriptor> TzkDataset::BuildLocateFilter(const std::vector<TField*>& fields,
                                                                        const TzkVariant& values,
                                                                        TLocateOptions options) {
  const TzkCANExpr tree = zkBuildLocateExpr(fields, values, options);
  return TzkSimpleExpressionFilterDescriptor::CreateFromBuffer(tree.empty() ? nullptr : tree.data(), tree.size());
}

// Shared search of Locate and Lookup. On success the engine cursor rests on the match: with move
// the caller resyncs to it, otherwise the record is read into the given buffer. The dataset's own
// buffers are not refilled here.
bool TzkDataset::LocateRecord(std::string_view keyFields, const TzkVariant& keyValues, TLocateOptions options,
                              bool move, TRecordBuffer record) {
  CheckBrowseMode();
  CursorPosChanged();
  if (noRead_) return false;
  std::vector<TField*> fields;
  GetFieldList(fields, keyFields);
  const std::unique_ptr<TzkBaseFilterDescriptor> filter = BuildLocateFilter(fields, keyValues, options);
  // In index order the engine searches on from the cursor's position: a
  // search covers the whole dataset only from its start (its end under
  // FlipOrder).
  CheckEngine(flipOrder_ ? cursor_->SetToEnd() : cursor_->SetToBegin());
  const TzkErrorCode code = cursor_->FindRecord(filter.get(), nullptr, !flipOrder_);
  RaisePendingFilterError();
  if (code != 0) {
    // Not found: the search ran past the end.
    if (zkErrorCategory(code) != 0x22) RaiseCode(code);
    EzkBaseException::ClearParkedError();
    return false;
  }
  if (!move && record != nullptr) {
    CheckEngine(cursor_->GetRecord(false, record));
    // The buffer holds the bookmark at bookmarkOffset_. Both reads take the cursor's current
    // position, so nothing may move it between them.
    CheckEngine(cursor_->GetBookmark(record + bookmarkOffset_, BookmarkSize()));
  }
  return true;
}

bool TzkDataset::Locate(std::string_view keyFields, const TzkVariant& keyValues, TLocateOptions options) {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  bool found = false;
  // Ends on a miss, on a successful resync, or with the error: the deleted-record failure is
  // retried while retries is below 100, which allows 101 searches at most.
  for (int retries = 0;; ++retries) {
    found = LocateRecord(keyFields, keyValues, options, true, nullptr);
    if (!found) break;
    try {
      Resync(rmExact | rmCenter);
      break;
    } catch (const EzkDatabaseError& e) {
      // The record went between the search and the resync: search again.
      if (e.GetErrorCode() != zkErrKeyOrRecordDeleted || retries >= 100) throw;
    }
  }
  if (found) DoAfterScroll();
  return found;
}

// Reads fields of the first match without scroll events or a resync. The result is Null without a
// match, a plain value for one result field, and otherwise an array in the order of the field
// list.
TzkVariant TzkDataset::Lookup(std::string_view keyFields, const TzkVariant& keyValues, std::string_view resultFields) {
  CheckBiDirectional();
  TzkVariant result = TzkVariant::Null();
  TRecordBuffer record = AllocRecordBuffer();
  // Frees the buffer on each way out, including the early return and exceptions.
  struct TFree {
    TzkDataset& d;
    TRecordBuffer& b;
    ~TFree() { d.FreeRecordBuffer(b); }
  } freeRecord{*this, record};
  if (!LocateRecord(keyFields, keyValues, 0, false, record)) return result;
  std::vector<TField*> fields;
  GetFieldList(fields, resultFields);
  GetCalcFields(record);
  // AsVariant takes no record argument: the temporary state and lookupBuffer_ point the field
  // reads at the found record instead of the current one.
  const TDataSetState saved = SetTempState(dsCalcFields);
  lookupBuffer_ = record;
  try {
    if (fields.size() == 1) {
      result = fields[0]->AsVariant();
    } else {
      std::vector<TzkVariant> items;
      items.reserve(fields.size());
      for (TField* field : fields) items.push_back(field->AsVariant());
      result = TzkVariant::FromArray(std::move(items));
    }
  } catch (...) {
    // Reset before the exception leaves, as freeRecord then frees the buffer and lookupBuffer_
    // would point at released memory.
    lookupBuffer_ = nullptr;
    RestoreState(saved);
    throw;
  }
  lookupBuffer_ = nullptr;
  RestoreState(saved);
  return result;
}
