// The table dataset and its index behaviour.
//
// TzkIndexDataSet adds to the dataset (zkdbDataset.h) what depends on the
// current index: choosing it by name or by field names, the index
// definitions, key searches, ranges and master/detail links through ranges.
// TzkTable opens one table of a database by name.
//
// Key buffers. Six per open dataset, all of one size: 0 lookup, 1 range
// start, 2 range end, 3 current range start, 4 current range end, 5 saved
// key. Layout:
//
//   offset  size  contents
//   0       1     modified: the key holds values
//   1       1     exclusive: the bound excludes the key itself
//   2       4     Int32 field count (0: all key fields)
//   6       4     Int32 partial length (0, or 2147483646: the last field
//                 is compared as a prefix)
//   10      n     key data
//
// The key data is an engine record whose key fields hold the values (the
// other fields null), n = the record length; for a reference-number key
// the 64-bit number, for a full-text token key an Int16 character count
// and that many UTF-16 units, n = the index's key length (special keys).
//
// Threads: used by one thread, as every dataset.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zkdbDataset.h"
#include "zkllVariant.h"

class TzkDataDictionary;

// The partial length of a key whose last field is compared as a prefix.
inline constexpr int32_t zkPartialKeyLength = 2147483646;
// Bytes before the key data in a key buffer.
inline constexpr int32_t zkKeyBufferHeaderSize = 10;
// Field names of the special keys in messages.
inline constexpr const char* SzkRefNrKeyName = "<RefNr>";
inline constexpr const char* SzkTokenKeyName = "<Token>";

// Options of SetKeyFields (bits): the bound excludes the key; the last
// field is a prefix.
inline constexpr uint8_t zkKeyExclusive = 1;
inline constexpr uint8_t zkKeyPartial = 2;

class TzkIndexDataSet : public TzkDataset {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  enum TzkKeyIndex : uint8_t {
    kiLookup = 0,
    kiRangeStart = 1,
    kiRangeEnd = 2,
    kiCurRangeStart = 3,
    kiCurRangeEnd = 4,
    kiSavedKey = 5
  };

  // ---- Index selection
  TIndexDefs& IndexDefs() noexcept { return indexDefs_; }
  // Empty when the index was chosen by field names or by default.
  std::string IndexName() const;
  void SetIndexName(std::string_view value);
  // Empty unless the index was chosen by field names.
  std::string IndexFieldNames() const;
  void SetIndexFieldNames(std::string_view value);
  // The resolved name of the current index.
  const std::string& CurrentIndexName() const noexcept { return indexName_; }
  int KeyFieldCount() const noexcept { return static_cast<int>(keyFieldNumbers_.size()); }
  bool SpecialKey() const noexcept { return specialKey_; }
  int32_t KeyBufferSize() const noexcept { return keyBufferSize_; }
  // A copy of a key buffer (tests and diagnostics).
  std::vector<uint8_t> KeyBufferBytes(TzkKeyIndex index) const;

  // ---- Master/detail
  const std::string& MasterFields() const noexcept { return masterLink_.FieldNames(); }
  void SetMasterFields(std::string_view value);
  TDataSource* MasterSource() const noexcept { return masterLink_.DataSource(); }
  // "Circular data link with data source [%s]" for a source that leads
  // back to this dataset.
  void SetMasterSource(TDataSource* source);
  TDataSource* GetDataSource() const override { return masterLink_.DataSource(); }

  // ---- Keys
  // Searches the current index for the values (leading key fields);
  // without a match answers false and stays where it was.
  bool FindKey(const std::vector<TzkVariant>& values);
  bool GotoKey();
  // The lookup buffer in set-key state, cleared (SetKey) or not (EditKey).
  void SetKey();
  void EditKey();
  // The range bounds in set-key state (cleared); values are written through
  // the fields and kept by Post.
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  // Whether the key being edited (or, in browse state, the lookup key)
  // excludes its own value.
  bool KeyExclusive() const;
  void SetKeyExclusive(bool value);
  // The number of leading key fields the edited key uses (0: all).
  int32_t KeyFieldsUsed() const;
  void SetKeyFieldsUsed(int32_t value);
  // Applies the requested range (start, end) and goes to the first record.
  void ApplyRange();
  void CancelRange();
  // Both bounds from values, then applied.
  void SetRange(const std::vector<TzkVariant>& startValues, const std::vector<TzkVariant>& endValues);
  bool HasRange() const;
  // Fills a key buffer from values (see the class comment); options are
  // zkKeyExclusive and zkKeyPartial.
  virtual void SetKeyFields(TzkKeyIndex index, const std::vector<TzkVariant>& values, uint8_t options,
                            const std::vector<TzkVariant>& further = {});

  // ---- Dataset operations
  void Post() override;
  void UpdateIndexDefs() override;
  bool GetIsIndexField(TField* field) const override;
  void SetFieldData(TField* field, const void* buffer) override;
  void DataEvent(TDataEvent event, intptr_t info) override;

  // ---- Provider operations (zkdbProvider.cpp)
  // The index of IndexName, else of IndexFieldNames, when all its fields
  // exist; else the first primary, else the first unique index whose
  // fields all exist; nullptr when none.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
  // The definitions with an option of `types` (all for none), without the
  // engine's "Sequential Access Index".
  std::vector<TIndexDef> PSGetIndexDefs(TIndexOptions types = 0);
  // The fields of the first unique index whose fields all exist; empty
  // when none.
  std::string PSGetKeyFields() const override;
  // With parameters: a range over them (named ones to their field, unnamed
  // ones to key field i), then First; without: an open dataset drops its
  // range. Then PSReset.
  void PSSetParams(const TParams& params);

 protected:
  TzkIndexDataSet();
  void BeforeDestruction() override;

  void InitBookmarkSize() override;
  void AfterLayout() override;
  void AfterInternalClose() override;
  bool GetKeyBuffer(TRecordBuffer& buffer) const override;
  void AfterOpenHook() override;
  void DoOnNewRecord() override;

  // The index to use: the dictionary's default index without a name, the
  // index of the field names, else the name itself (9997 when unknown).
  std::string ResolveIndexName(std::string_view name, bool byFields);
  // Remembers the resolved index; the cursor switches to it once the record
  // layout stands (AfterLayout).
  void SetPendingIndex(std::string name);
  void SwitchToIndex(const std::string& name);
  // Answers whether a range was dropped.
  virtual bool CancelRangeInternal();
  bool ApplyRangeInternal();
  void ApplyRangeAndFirst();
  void CancelRangeAndResync();
  void InitKeyInfo();
  bool DefaultIndex() const noexcept { return defaultIndex_; }

 private:
  enum class TzkSpecialKey : uint8_t { None, RefNr, Token };

  uint8_t* KeyBuffer(int index) noexcept { return keyBuffers_[static_cast<size_t>(index)].data(); }
  const uint8_t* KeyBuffer(int index) const noexcept { return keyBuffers_[static_cast<size_t>(index)].data(); }
  void MakeKeyBuffers();
  void FreeKeyBuffers() noexcept;
  void InitKeyBuffer(int index);
  void EditKeyBuffer(int index, bool clear);
  void PostKeyBuffer(bool commit);
  void SetIndex(std::string_view value, bool byFields);
  TField* IndexField(int index) const;
  void AssignRefNrKey(uint8_t* buffer, const std::vector<TzkVariant>& values, uint8_t options);
  void AssignTokenKey(uint8_t* buffer, const std::vector<TzkVariant>& values, uint8_t options);
  void SetLinkRanges();
  void MasterChanged();
  void MasterDisabled();
  bool FindRecordByKey(int32_t count, int32_t partialLength, const void* key, void* record, bool special,
                       TzkAbstractCursor* cursor = nullptr);
  [[noreturn]] void TableError(std::string_view text) const;

  // ---- Index-assisted search (zkdbTableLocate.cpp)
  // A key search on an index led by the fields (the dataset's own cursor
  // when its index is one, else a read-only clone on such an index, kept
  // for the next search on the same fields); the filter search otherwise.
  bool LocateRecord(std::string_view keyFields, const TzkVariant& keyValues, TLocateOptions options, bool move,
                    TRecordBuffer record) override;
  // Drops the cached clone.
  void BeforeFilterChange() override;
  TzkAbstractCursor* GetLocateCursor(const std::vector<TField*>& fields, bool ignoreCase);
  TzkServerObjectPtr<TzkAbstractCursor> locateCursor_;
  std::string locateNames_;
  bool locateIgnoreCase_ = false;

  TIndexDefs indexDefs_{this};
  bool byFieldNames_ = false;
  bool defaultIndex_ = true;
  std::string indexName_;
  std::string indexFieldNames_;
  // The index name to switch to once the layout stands; `pendingSwitch_`
  // tells whether one is pending.
  std::string pendingIndex_;
  bool pendingSwitch_ = false;
  std::vector<int32_t> keyFieldNumbers_;
  std::vector<bool> keyFieldIgnoresCase_;
  TzkSpecialKey special_ = TzkSpecialKey::None;
  bool specialKey_ = false;
  int32_t keyLength_ = 0;
  int32_t keyBufferSize_ = 0;
  std::array<std::vector<uint8_t>, 6> keyBuffers_;
  int currentKey_ = -1;
  // The set-key state is being left by Post (else by Cancel).
  bool postingKey_ = false;
  TMasterDataLink masterLink_{this};
};

class TzkTable : public TzkIndexDataSet {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkTable() = default;

  const std::string& TableName() const noexcept { return tableName_; }
  // A change of letter case only is stored while open; otherwise the table
  // must be closed.
  virtual void SetTableName(std::string_view value);
  const std::string& Password() const noexcept { return password_; }
  virtual void SetPassword(std::string_view value);
  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool value);
  bool Exclusive() const noexcept { return exclusive_; }
  void SetExclusive(bool value);
  // While open no record is read.
  bool WriteOnly() const noexcept { return WriteOnlyFlag(); }
  void SetWriteOnly(bool value);
  bool StoreDefs() const noexcept { return storeDefs_; }
  void SetStoreDefs(bool value) noexcept { storeDefs_ = value; }
  // Stored only: no operation raises it.
  std::function<void(TzkDataset* sender, TzkDataDictionary* dictionary)> OnCreateTable;

  // Open, or the table exists in the database (false on any failure).
  bool Exists() override;
  // Open, not ReadOnly and the database not read-only.
  bool GetCanModify() const override;
  std::string PSGetTableName() const override { return tableName_; }

 protected:
  ~TzkTable() override = default;
  IzkDatabaseCursorHolder::TzkKind HolderKind() const override { return IzkDatabaseCursorHolder::TzkKind::Table; }
  void OpenEngineCursor() override;
  void InternalOpen() override;

 private:
  std::string tableName_;
  std::string password_;
  bool storeDefs_ = false;
  bool readOnly_ = false;
  bool exclusive_ = false;
};
