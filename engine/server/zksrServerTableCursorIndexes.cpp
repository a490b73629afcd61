// Table cursor: indexes, keys, ranges, bookmarks, record numbers and index
// changes (stub bodies until built).
#include "zksrServerTableCursor.h"
#include "zksrServerTableCursorIndexes.h"

IzkFieldsSource* TzkKeyFieldsSource::Source() { return nullptr; }

IzkFieldsSource* TzkServerTableCursor::GetKeyFieldsSource() { return nullptr; }
TzkErrorCode TzkServerTableCursor::GetBookmarkSize(int32_t& size) {
  size = 0;
  return 12289;
}
TzkErrorCode TzkServerTableCursor::InternalGetBookmark(void*, int32_t) { return 12289; }
TzkErrorCode TzkServerTableCursor::InternalCompareBookmarks(const void*, const void*, int32_t&, int32_t) {
  return 12289;
}
TzkErrorCode TzkServerTableCursor::InternalSetToBookmark(const void*, int32_t) { return 12289; }
TzkErrorCode TzkServerTableCursor::InternalBookmarkToVariant(const void*, int32_t, TzkVariant&) { return 12289; }
TzkErrorCode TzkServerTableCursor::InternalGetRecNo(int32_t&, bool) { return 12289; }
TzkErrorCode TzkServerTableCursor::InternalSetRecNo(int32_t, bool) { return 12289; }
TzkErrorCode TzkServerTableCursor::InternalSwitchToIndex(std::string_view, int32_t, bool) { return 0; }
TzkErrorCode TzkServerTableCursor::InternalGetIndexNumber(int32_t& number) {
  number = -1;
  return 0;
}
TzkErrorCode TzkServerTableCursor::InternalSetToKey(int32_t, int32_t, const void*, bool, int32_t) { return 12289; }
TzkErrorCode TzkServerTableCursor::InternalFindRecordByKey(int32_t, int32_t, bool, bool, void*, const void*, bool) {
  return 12289;
}
TzkErrorCode TzkServerTableCursor::InternalResetRange() { return 0; }
TzkErrorCode TzkServerTableCursor::InternalSetRange(const TzkCursorRangeBound&, const TzkCursorRangeBound&) {
  return 12289;
}
TzkErrorCode TzkServerTableCursor::InternalCompareKeys(int32_t, int32_t, int32_t&, const void*, bool, const void*,
                                                       bool) {
  return 12289;
}
TzkErrorCode TzkServerTableCursor::IterateRecords(bool, void*, TzkRecordIterator) { return 12289; }
TzkErrorCode TzkServerTableCursor::AddIndex(TzkIndexDescriptor*, bool) { return 12289; }
TzkErrorCode TzkServerTableCursor::DropIndex(int32_t, std::string_view) { return 12289; }
TzkErrorCode TzkServerTableCursor::SortRecords() { return 12289; }
int32_t TzkServerTableCursor::CheckRange(const void*) const { return 0; }
void TzkServerTableCursor::BuildSearchKey(const void*, int64_t) {}
void TzkServerTableCursor::RefetchIndexEngine() {}
