// What every concrete cursor shares and the abstract cursor cannot hold
// (it sits below the dictionary): the field-value reader and the filter
// conveniences. A cursor's override of GetFieldValue, AddExpressionFilter,
// AddCallbackFilter, AddExpressionKeyFilter and AddCallbackKeyFilter calls
// these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zkllVariant.h"
#include "zksdAbstractCursor.h"

// The value of field `field` of `record` (a record of the cursor's table):
// BLOB, memo, graphic and wide memo fields are read through the cursor
// (NULL or a length of 0 gives Null; a wide memo gives length / 2
// characters; a memo is converted from the code page of the field's
// locale; BLOB and graphic give a byte array with lower bound 1); every
// other type is the fields descriptor's conversion. Failures raise (the
// cursor's codes as EzkBaseException).
void zkCursorGetFieldValue(TzkAbstractCursor& cursor, const void* record, int32_t field, TzkVariant& value);

// Wrap the expression tree or the callback in a descriptor, hand it to
// AddFilter (AddKeyFilter for `keyFilter`) and free it again, whatever that
// answered. A tree that cannot be read gives its code (15498).
[[nodiscard]] TzkErrorCode zkCursorAddExpressionFilter(TzkAbstractCursor& cursor, const void* expression,
                                                       size_t size, uint32_t& handle, bool keyFilter);
[[nodiscard]] TzkErrorCode zkCursorAddCallbackFilter(TzkAbstractCursor& cursor, void* callbackData,
                                                     TzkCursorFilterCallback callback, uint32_t& handle,
                                                     bool keyFilter);
