/*
 * Keeps the tree of table mapper descriptors and turns it into a stream and back. Each descriptor
 * owns its record mapper and its nested descriptors, which point back to it without owning it.
 * WriteWithClassName puts the class name before the content; CreateFromReaderAt looks that name up
 * in the family registry, creates the object and lets it read itself, one level deeper for each
 * nested table. Clone sends a descriptor through the same form in memory. A class must be
 * registered before a stream that names it can be read.
 */
#include "zksdTableMapperDescriptorBase.h"

#include <mutex>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdMappingStartupInternal.h"

namespace {

std::mutex gTableMapperDescriptorBaseMutex;
int gTableMapperDescriptorBaseStarts = 0;  // guarded by gTableMapperDescriptorBaseMutex

[[noreturn]] void IncompatibleStream() {
  throw EzkMapperDescriptorException(zkErrIncompatibleStream, zkStdTextPlaceholder);
}

}  // namespace

const TzkBaseTableMapperDescriptor::TClass& TzkBaseTableMapperDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseTableMapperDescriptor", &TzkBaseRegisterableDescriptor::StaticClassInfo(),
                           &TzkBaseTableMapperDescriptor::Construct);
  return info;
}

TzkRegistryVariable<TzkTableMapperDescriptorFactory>& TzkBaseTableMapperDescriptor::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkTableMapperDescriptorFactory> registry;
  return registry;
}

std::unique_ptr<TzkBaseTableMapperDescriptor> TzkBaseTableMapperDescriptor::Construct() {
  return std::make_unique<TzkBaseTableMapperDescriptor>();
}

TzkBaseTableMapperDescriptor::TzkBaseTableMapperDescriptor() = default;

TzkBaseTableMapperDescriptor::~TzkBaseTableMapperDescriptor() { ClearTables(); }

TzkBaseRecordMapperDescriptor* TzkBaseTableMapperDescriptor::SetRecordMapper(
    const TzkBaseRecordMapperDescriptor::TClass& cls) {
  zkAssert(cls.Factory() != nullptr, "Record mapper descriptor class without constructor");
  // The old descriptor is freed before the factory runs, so pointers handed out for it end here,
  // and a factory that throws leaves no record mapper set.
  recordMapper_.reset();
  recordMapper_ = cls.Factory()();
  return recordMapper_.get();
}

TzkBaseTableMapperDescriptor* TzkBaseTableMapperDescriptor::GetTable(int32_t index) const {
  if (index < 0 || index >= GetTableCount()) throw EListError(zkFormat("List index out of bounds (%d)", index));
  return tables_[static_cast<size_t>(index)].get();
}

TzkBaseTableMapperDescriptor* TzkBaseTableMapperDescriptor::AddTable(std::string_view name, const TClass* cls) {
  // The search ignores ASCII letter case, so after "Orders" the name "ORDERS" is refused as well.
  if (IndexOfTable(name) != -1) {
    throw EzkMapperDescriptorException(zkErrNameNotUnique, zkFormat("Duplicated table name: %s", name));
  }
  if (!cls) cls = &StaticClassInfo();
  zkAssert(cls->Factory() != nullptr, "Table mapper descriptor class without constructor");
  std::unique_ptr<TzkBaseTableMapperDescriptor> table = cls->Factory()();
  table->parent_ = this;
  table->sourceTableName_ = name;
  // Growing the vector moves just the owning pointers, so nested descriptors returned earlier keep
  // their addresses.
  tables_.push_back(std::move(table));
  return tables_.back().get();
}

int32_t TzkBaseTableMapperDescriptor::IndexOfTable(std::string_view name) const {
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (zkSameClassName(tables_[i]->sourceTableName_, name)) return static_cast<int32_t>(i);
  }
  return -1;
}

// Destroying a nested descriptor runs its destructor and so this method one level down, which
// frees the whole subtree.
void TzkBaseTableMapperDescriptor::ClearTables() noexcept {
  recordMapper_.reset();
  while (!tables_.empty()) tables_.pop_back();
}

std::unique_ptr<TzkBaseTableMapperDescriptor> TzkBaseTableMapperDescriptor::Clone() const {
  TzkMemoryStream stream;
  {
    TzkWriter writer(stream);
    // Written without the outer class name, because the class is taken from ClassInfo below.
    // Nested descriptors do carry their names and come back through the registry, so their classes
    // must be registered for a clone to work.
    SaveToWriter(writer, zkEngineVersion);
    // Bytes still held in the writer's buffer would be missing when the stream is read from
    // position 0.
    writer.FlushBuffer();
  }
  stream.SetPosition(0);
  const auto& cls = static_cast<const TClass&>(ClassInfo());
  zkAssert(cls.Factory() != nullptr, "Table mapper descriptor class without constructor");
  std::unique_ptr<TzkBaseTableMapperDescriptor> copy = cls.Factory()();
  TzkReader reader(stream);
  copy->LoadFromReader(reader);
  return copy;
}

void TzkBaseTableMapperDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  writer.WriteInteger(zkMapperStreamFormat);
  // The run-time string writer: UTF-8 for text that is not plain ASCII.
  writer.TWriter::WriteString(sourceTableName_);
  writer.TWriter::WriteString(targetTableName_);
  writer.WriteBoolean(recordMapper_ != nullptr);
  if (recordMapper_) recordMapper_->WriteWithClassName(writer, engineVersion);
  writer.WriteInteger(static_cast<int32_t>(tables_.size()));
  for (const auto& table : tables_) table->WriteWithClassName(writer, engineVersion);
}

void TzkBaseTableMapperDescriptor::LoadFromReaderAt(TzkReader& reader, int depth) {
  // Tested before a byte of this level is read. The outermost descriptor has depth 1, so with a
  // limit of 64 a descriptor at depth 65 throws.
  if (depth > zkMaxMapperNesting) IncompatibleStream();
  if (reader.ReadInteger() != zkMapperStreamFormat) IncompatibleStream();
  sourceTableName_ = reader.ReadString();
  targetTableName_ = reader.ReadString();
  recordMapper_.reset();
  if (reader.ReadBoolean()) recordMapper_ = TzkBaseRecordMapperDescriptor::CreateFromReader(reader);
  const int32_t count = reader.ReadInteger();
  // Every nested descriptor takes more than one byte, so a count beyond the
  // bytes that remain is damage, not a reason to allocate.
  if (count < 0 || count > reader.BytesRemaining()) IncompatibleStream();
  // Nested tables already present stay in the list: with 2 there and 3 announced, room for 5 is
  // reserved.
  tables_.reserve(tables_.size() + static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<TzkBaseTableMapperDescriptor> table = CreateFromReaderAt(reader, depth + 1);
    // The child is created without knowing its owner, so the back link is set here, just as
    // AddTable does; IsEqual relies on it.
    table->parent_ = this;
    tables_.push_back(std::move(table));
  }
}

// Classes are compared by the address of their single static info object. Names must match
// exactly, unlike in IndexOfTable, and nested tables are compared by position, so the same tables
// in another order are not equal.
bool TzkBaseTableMapperDescriptor::IsEqual(const TzkBaseTableMapperDescriptor& other) const {
  if (&ClassInfo() != &other.ClassInfo() || sourceTableName_ != other.sourceTableName_ ||
      targetTableName_ != other.targetTableName_ || tables_.size() != other.tables_.size()) {
    return false;
  }
  if ((recordMapper_ == nullptr) != (other.recordMapper_ == nullptr)) return false;
  if (recordMapper_ && !recordMapper_->IsEqual(*other.recordMapper_)) return false;
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i]->parent_ != this || other.tables_[i]->parent_ != &other) return false;
    if (!tables_[i]->IsEqual(*other.tables_[i])) return false;
  }
  return true;
}

void TzkBaseTableMapperDescriptor::WriteWithClassName(TzkWriter& writer, int engineVersion) const {
  writer.WriteIdent(ClassName());
  SaveToWriter(writer, engineVersion);
}

std::unique_ptr<TzkBaseTableMapperDescriptor> TzkBaseTableMapperDescriptor::CreateFromReader(TzkReader& reader) {
  return CreateFromReaderAt(reader, 1);
}

std::unique_ptr<TzkBaseTableMapperDescriptor> TzkBaseTableMapperDescriptor::CreateFromReaderAt(TzkReader& reader,
                                                                                              int depth) {
  const std::string className = reader.ReadIdent();
  const TClass* cls = RegistryVariable().Find(className);
  // A class that is registered without a factory cannot be created and is reported like an unknown
  // name.
  if (!cls || !cls->Factory()) {
    throw EzkMapperDescriptorException(zkErrUnsupportedDescriptor,
                                       zkFormat("%s class is not supported: %s", "TableMapperDescriptor", className));
  }
  std::unique_ptr<TzkBaseTableMapperDescriptor> descriptor = cls->Factory()();
  // The virtual call lets a derived class read what it appended to the base form. If it throws,
  // the half-read descriptor is freed with the local pointer.
  descriptor->LoadFromReaderAt(reader, depth);
  return descriptor;
}

void zksdRegisterTableMapperDescriptorBase() {
  std::lock_guard lock(gTableMapperDescriptorBaseMutex);
  if (gTableMapperDescriptorBaseStarts++ > 0) return;
  try {
    TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkBaseTableMapperDescriptor>();
  } catch (...) {
    --gTableMapperDescriptorBaseStarts;
    throw;
  }
}

void zksdUnregisterTableMapperDescriptorBase() {
  std::lock_guard lock(gTableMapperDescriptorBaseMutex);
  // The call that takes the count from 1 to 0 does the work; a call without a matching start
  // leaves it at 0.
  if (gTableMapperDescriptorBaseStarts == 0 || --gTableMapperDescriptorBaseStarts > 0) return;
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkBaseTableMapperDescriptor>();
}
