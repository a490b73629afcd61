// The key fields source of a table cursor: key filters read the fields of
// keys of the cursor's current index through it. It asks the cursor for
// the key engine of its current index at every call, so a filter made
// before an index switch (or before another cursor changed the table's
// indexes) reads the keys of the index the cursor uses now; in physical
// order, or once the cursor is gone, it has no fields.
//
// Life: a counted object. Filter engines hold it (TzkRef); the cursor owns
// it through std::unique_ptr whose deleter (specialised below) detaches it
// from the cursor and drops the creator's hold, so the last filter that
// lets go frees it, whichever of cursor and filters goes first.
#pragma once

#include <memory>
#include <string_view>

#include "zkllMemoryManager.h"
#include "zksdDataDictionary.h"

class TzkServerTableCursor;
class TzkBaseKeyEngine;
class TzkBaseIndexEngine;

class TzkKeyFieldsSource : public TzkInterfacedObject, public IzkFieldsSource {
 public:
  explicit TzkKeyFieldsSource(TzkServerTableCursor& cursor);
  TzkServerTableCursor* Cursor() const noexcept { return cursor_; }
  // The interface handed to filter engines.
  IzkFieldsSource* Source() noexcept { return this; }
  // The cursor is going: later calls see no fields.
  void Detach() noexcept { cursor_ = nullptr; }

  // The index engine the cursor used before the table's engines changed
  // under it, still held: an operation in flight may have copied the
  // cursor's path before its table access noticed the change. Released at
  // the cursor's next index change or when it goes.
  TzkBaseIndexEngine*& LingeringEngine() noexcept { return lingering_; }

  // IzkFieldsSource, forwarded to the current key engine.
  bool GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type, int32_t& units,
                    bool& isNull, const void*& data) const override;
  void ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const override;
  bool GetServesBlobs() const override { return false; }
  int32_t GetFieldIndex(std::string_view name) const override;
  int32_t GetFieldCount() const override;
  IzkFieldInfo* GetFieldInfo(int32_t index) const override;
  TzkAbstractCursor* GetCursor() const override;
  int32_t GetDataOffset() const override;

  int32_t AddRef() noexcept override { return TzkInterfacedObject::AddRef(); }
  int32_t Release() noexcept override { return TzkInterfacedObject::Release(); }

 private:
  const TzkBaseKeyEngine* KeyEngine() const noexcept;

  TzkServerTableCursor* cursor_;
  TzkBaseIndexEngine* lingering_ = nullptr;
};

class TzkServerRootTable;
class TzkBaseTransaction;

// After a rollback of a level of `transaction`: the table's dictionary
// takes back the indexes (and default index) of its "DICT" stream as the
// transaction now sees it, and the index engines are made again (cursors
// retake their index by name at their next access). Never raises.
void zkRestoreIndexesAfterRollback(TzkServerRootTable& table, TzkBaseTransaction& transaction) noexcept;

template <>
struct std::default_delete<TzkKeyFieldsSource> {
  void operator()(TzkKeyFieldsSource* source) const noexcept {
    if (!source) return;
    source->Detach();
    TzkInterfacedObject::SafeFree(source);
  }
};
