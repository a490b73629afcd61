/*
 * Reads a field value out of a record and puts expression trees or callbacks on a cursor as
 * filters. Both filter functions build a temporary descriptor and pass it to one helper, which
 * picks the plain or the key filter call. Exceptions raised while building become error codes
 * through the cursor, whereas the field reader lets them reach its caller.
 */
#include "zksdCursorHelpers.h"

#include <memory>

#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdFilterEngineCallback.h"
#include "zksdFilterEngineSimpleExpression.h"
#include "zksdValidations.h"

void zkCursorGetFieldValue(TzkAbstractCursor& cursor, const void* record, int32_t field, TzkVariant& value) {
  TzkBaseTableDescriptor* table = cursor.GetTableDescriptor();
  zkAssert(table != nullptr, "cursor without a table descriptor");
  const TzkFieldsDescriptor& fields = *table->GetFieldsDescriptor();
  const TzkFieldDescriptor& descriptor = *fields.GetField(field);  // 9999 for a bad number
  switch (descriptor.GetFieldType()) {
    case zktBlob:
    case zktBlobMemo:
    case zktBlobGraphic:
    case zktBlobWideMemo: {
      // A BLOB field holds the 8-byte number of its BLOB.
      const auto* bytes = static_cast<const uint8_t*>(record) + descriptor.GetOffset();
      // A NULL field yields BLOB number 0 without its stored bytes being looked at.
      const TzkBlobNumber number = fields.IsFieldNull(field, record) ? 0 : zkLoadLE64(bytes);
      zkCursorBlobFieldReader(&cursor)(descriptor, false, number, value);
      return;
    }
    default:
      fields.ReadFieldAsVariant(record, field, value);
  }
}

namespace {

// Takes the descriptor by value and so owns it. The cursor gets a bare pointer that is valid
// during this call.
TzkErrorCode AddAndFree(TzkAbstractCursor& cursor, std::unique_ptr<TzkBaseFilterDescriptor> descriptor,
                        uint32_t& handle, bool keyFilter) {
  // The descriptor goes when this returns, whatever the cursor answered.
  return keyFilter ? cursor.AddKeyFilter(descriptor.get(), handle) : cursor.AddFilter(descriptor.get(), handle);
}

}  // namespace

TzkErrorCode zkCursorAddExpressionFilter(TzkAbstractCursor& cursor, const void* expression, size_t size,
                                         uint32_t& handle, bool keyFilter) {
  // Set first, so a descriptor that cannot be built leaves 0 behind.
  handle = 0;
  std::unique_ptr<TzkBaseFilterDescriptor> descriptor;
  try {
    descriptor = TzkSimpleExpressionFilterDescriptor::CreateFromBuffer(expression, size);
  } catch (...) {
    // Called inside the handler, where the exception is still the current one.
    return cursor.HandleCurrentException();
  }
  return AddAndFree(cursor, std::move(descriptor), handle, keyFilter);
}

TzkErrorCode zkCursorAddCallbackFilter(TzkAbstractCursor& cursor, void* callbackData,
                                       TzkCursorFilterCallback callback, uint32_t& handle, bool keyFilter) {
  handle = 0;
  std::unique_ptr<TzkBaseFilterDescriptor> descriptor;
  try {
    // An empty callback gives a filter that answers false for every record.
    descriptor = std::make_unique<TzkCallbackFilterDescriptor>(
        [callbackData, callback](const void* buffer) { return callback && callback(callbackData, buffer); });
  } catch (...) {
    return cursor.HandleCurrentException();
  }
  return AddAndFree(cursor, std::move(descriptor), handle, keyFilter);
}
