// Table mapper descriptors: the tree that tells a restructure, pack, copy or
// recovery how the records of a table and of its nested tables are mapped.
//
// A table mapper descriptor names a source and a target table ("." for the
// main table, both "." at creation), owns an optional record mapper
// descriptor and the table mapper descriptors of the nested tables (in
// insertion order; each points back to its `Parent`).
//
// Stream form, after the class name ("TzkBaseTableMapperDescriptor" or
// "TzkTableMapperDescriptor"), written by SaveToWriter:
//   integer 1; SourceTableName and TargetTableName (the run-time string
//   writer: 8-bit text, UTF-8 when not plain ASCII); Boolean: a record
//   mapper descriptor follows; if so, it with its class name; integer: the
//   number of nested descriptors; each with its class name.
// Reading checks the format integer (15498), the count (15498 when negative
// or larger than the bytes that remain could hold) and bounds the nesting
// depth (15498 beyond zkMaxMapperNesting levels), so a damaged stream can
// neither allocate without limit nor exhaust the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllClassRegistry.h"
#include "zkllRegisterableEngine.h"
#include "zkllStreams.h"
#include "zksdRecordMapperDescriptorBase.h"

class TzkBaseTableMapperDescriptor;

// The deepest nesting of table mapper descriptors a stream may hold.
inline constexpr int zkMaxMapperNesting = 64;

using TzkTableMapperDescriptorFactory = std::unique_ptr<TzkBaseTableMapperDescriptor> (*)();

class TzkBaseTableMapperDescriptor : public TzkBaseRegisterableDescriptor {
 public:
  using TClass = TzkFamilyClassInfo<TzkTableMapperDescriptorFactory>;
  ZK_CLASS_INFO(TClass)
  // The table mapper descriptor family.
  static TzkRegistryVariable<TzkTableMapperDescriptorFactory>& RegistryVariable() noexcept;

  TzkBaseTableMapperDescriptor();
  // ClearTables.
  ~TzkBaseTableMapperDescriptor() override;
  TzkBaseTableMapperDescriptor(const TzkBaseTableMapperDescriptor&) = delete;
  TzkBaseTableMapperDescriptor& operator=(const TzkBaseTableMapperDescriptor&) = delete;

  TzkBaseTableMapperDescriptor* GetParent() const noexcept { return parent_; }
  const std::string& GetSourceTableName() const noexcept { return sourceTableName_; }
  void SetSourceTableName(std::string_view name) { sourceTableName_ = name; }
  const std::string& GetTargetTableName() const noexcept { return targetTableName_; }
  void SetTargetTableName(std::string_view name) { targetTableName_ = name; }

  TzkBaseRecordMapperDescriptor* GetRecordMapperDescriptor() const noexcept { return recordMapper_.get(); }
  // Frees the present record mapper descriptor and creates one of the class.
  TzkBaseRecordMapperDescriptor* SetRecordMapper(const TzkBaseRecordMapperDescriptor::TClass& cls);

  int32_t GetTableCount() const noexcept { return static_cast<int32_t>(tables_.size()); }
  // EListError "List index out of bounds (%d)" for a bad index.
  TzkBaseTableMapperDescriptor* GetTable(int32_t index) const;
  // A new nested descriptor of the class (nullptr: the base class) whose
  // SourceTableName is `name` and Parent this descriptor, appended to the
  // nested tables. 10009 "Duplicated table name: %s" when IndexOfTable
  // finds the name.
  TzkBaseTableMapperDescriptor* AddTable(std::string_view name, const TClass* cls);
  // The first nested descriptor whose SourceTableName equals `name`
  // ignoring ASCII letter case; -1.
  int32_t IndexOfTable(std::string_view name) const;
  // Frees the record mapper descriptor, then the nested descriptors from
  // the last to the first.
  void ClearTables() noexcept;

  // A new descriptor of this class with the same content, made through the
  // stream form at the engine version; its Parent is nullptr.
  std::unique_ptr<TzkBaseTableMapperDescriptor> Clone() const;

  virtual void SaveToWriter(TzkWriter& writer, int engineVersion) const;
  // Expects a new descriptor (nested tables are not emptied first).
  void LoadFromReader(TzkReader& reader) { LoadFromReaderAt(reader, 1); }
  // Same class, names, record mapper descriptor and nested tree.
  virtual bool IsEqual(const TzkBaseTableMapperDescriptor& other) const;

  void WriteWithClassName(TzkWriter& writer, int engineVersion) const;
  // 15499 "TableMapperDescriptor class is not supported: <name>" for a name
  // of no registered class.
  static std::unique_ptr<TzkBaseTableMapperDescriptor> CreateFromReader(TzkReader& reader);

  static std::unique_ptr<TzkBaseTableMapperDescriptor> Construct();

 protected:
  // Readers that know the nesting depth of the descriptor (1 for the
  // outermost one).
  static std::unique_ptr<TzkBaseTableMapperDescriptor> CreateFromReaderAt(TzkReader& reader, int depth);
  virtual void LoadFromReaderAt(TzkReader& reader, int depth);

 private:
  TzkBaseTableMapperDescriptor* parent_ = nullptr;
  std::string sourceTableName_ = ".";
  std::string targetTableName_ = ".";
  std::vector<std::unique_ptr<TzkBaseTableMapperDescriptor>> tables_;
  std::unique_ptr<TzkBaseRecordMapperDescriptor> recordMapper_;
};
