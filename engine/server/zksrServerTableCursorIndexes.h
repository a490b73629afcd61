// The key fields source of a table cursor: key filters read the fields of
// keys of the cursor's current index through it (it asks the cursor for its
// current key engine at each call).
#pragma once

#include "zksdDataDictionary.h"

class TzkServerTableCursor;

class TzkKeyFieldsSource {
 public:
  explicit TzkKeyFieldsSource(TzkServerTableCursor& cursor) : cursor_(cursor) {}
  TzkServerTableCursor& Cursor() const noexcept { return cursor_; }
  // The interface handed to filter engines; nullptr in physical order.
  IzkFieldsSource* Source();

 private:
  TzkServerTableCursor& cursor_;
};
