/*
 * Keeps the shared state of a request's statements: use counts, links between owner and child
 * roots, settings passed down those links, and named columns. A root registers with its owner root
 * on construction and leaves it on destruction, so a setter called on one root recurses through
 * the child lists below it. Parameter calls go the other way: they climb the parents to the
 * enclosing block and read its list. Column lists answer name lookups by scanning while short and
 * through a map once longer. Plain column references are resolved by a replaceable function that
 * must be installed first.
 */
#include "zksqlRootNode.h"

#include <algorithm>
#include <typeinfo>

#include "zkSQLTok.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zksqlBlock.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlFieldRef.h"

// ---- TzkSqlLockNode ------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlLockNode::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlLockNode", &TzkSqlNode::StaticClassInfo());
  return info;
}

TzkSqlLockNode::~TzkSqlLockNode() {
  zkAssertReport(useCount_.load() == 0, "SQL statement freed while in use");
}

// Takes the mutex although the counter is atomic: ReleaseIfUnused tests the count and unprepares
// under the same mutex, so a new use either is seen by that test or waits until the unprepare has
// finished.
void TzkSqlLockNode::BeginUse() {
  std::lock_guard<std::mutex> guard(padlock_);
  useCount_.fetch_add(1, std::memory_order_acq_rel);
}

void TzkSqlLockNode::EndUse() {
  std::lock_guard<std::mutex> guard(padlock_);
  // fetch_sub returns the value before the decrement. An unmatched call at count 0 gets 0 back and
  // leaves -1, so the count is put back to 0 before the assertion; a negative count would make
  // later releases see the node as used.
  const int32_t before = useCount_.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) {
    useCount_.fetch_add(1, std::memory_order_acq_rel);
    zkAssert(false, "EndUse without BeginUse");
  }
}

void TzkSqlLockNode::RefuseReleases() noexcept {
  std::lock_guard<std::mutex> guard(padlock_);
  refusing_ = true;
}

// ---- TzkSqlRootNode ------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlRootNode::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlRootNode", &TzkSqlLockNode::StaticClassInfo());
  return info;
}

TzkSqlRootNode::TzkSqlRootNode(TzkSqlNode* parent) : TzkSqlLockNode(parent) {
  ShapeChanged();
  if (auto* owner = zkSqlNodeAs<TzkSqlRootNode>(OwnerRoot())) owner->AddChildRoot(this);
}

TzkSqlRootNode::~TzkSqlRootNode() {
  ShapeChanged();
  if (registeredWith_) registeredWith_->RemoveChildRoot(this);
  // Children outliving this root (owned elsewhere) must not reach it.
  for (TzkSqlRootNode* child : childRoots_) {
    // The link is cleared directly instead of through RemoveChildRoot, which would erase from the
    // list this loop is walking.
    child->registeredWith_ = nullptr;
    child->SetOwnerRoot(nullptr);
    // The cached block may be this very root, so it is dropped and a later GetBlock walks again.
    child->block_ = nullptr;
  }
}

void TzkSqlRootNode::ParamsChanged() {}
bool TzkSqlRootNode::IsValidFilter() { return false; }
void TzkSqlRootNode::BindFilter(TzkSqlContext*) {}
uint8_t TzkSqlRootNode::EvaluateFilter(TzkSqlContext*) { return zkTruthFalse; }
void TzkSqlRootNode::GetFilterValue(TzkSqlContext*, TzkVariant& value) { value = TzkVariant::Null(); }
bool TzkSqlRootNode::IsDDL() { return false; }
bool TzkSqlRootNode::ClosesPreviousStatements() { return false; }
bool TzkSqlRootNode::IsCorrelated(TzkSqlContext*) { return false; }

// The walk starts above this root, so a block asking for its block gets an enclosing one, not
// itself. Only a hit is cached: while none is found, block_ stays null and the next GetBlock
// repeats the walk.
TzkSqlBlock* TzkSqlRootNode::FindBlock() const {
  // Up the parents; from a routine root without one on to the statement
  // that calls it.
  const auto up = [](const TzkSqlNode* node) -> TzkSqlNode* {
    if (TzkSqlNode* parent = node->Parent()) return parent;
    return node->IsRootNode() ? static_cast<const TzkSqlRootNode*>(node)->callingStatement_ : nullptr;
  };
  for (TzkSqlNode* node = up(this); node; node = up(node)) {
    if (node->InheritsFrom(TzkSqlBlock::StaticClassInfo())) {
      block_ = static_cast<TzkSqlBlock*>(node);
      break;
    }
  }
  return block_;
}

// Unlike FindBlock, this starts at the node itself, does not go on to a calling statement and
// writes no cache, since other threads may ask. The nearest block decides, even if a block further
// up is executing.
bool TzkSqlRootNode::RequestIsExecuting() const {
  const TzkSqlNode* node = this;
  for (; node; node = node->Parent()) {
    if (node->InheritsFrom(TzkSqlBlock::StaticClassInfo())) return static_cast<const TzkSqlBlock*>(node)->IsExecuting();
  }
  return false;
}

TzkSqlBlock* TzkSqlRootNode::ParamBlock() const {
  // A block has to be recognised here, because GetBlock looks only above it and would miss the
  // block's own parameters.
  if (InheritsFrom(TzkSqlBlock::StaticClassInfo())) return static_cast<TzkSqlBlock*>(const_cast<TzkSqlRootNode*>(this));
  return GetBlock();
}

int32_t TzkSqlRootNode::GetParamCount() const {
  TzkSqlBlock* block = ParamBlock();
  return block ? block->ParamCount() : 0;
}

void TzkSqlRootNode::IncParamCount() {
  if (TzkSqlBlock* block = ParamBlock()) block->IncParamCount();
}

TzkVariant* TzkSqlRootNode::GetParamValue(int32_t index) {
  TzkSqlBlock* block = ParamBlock();
  TVariantListEntry* entry = block ? block->ParamEntry(index) : nullptr;
  return entry ? &entry->Value : nullptr;
}

TzkLocaleDescriptor* TzkSqlRootNode::GetParamLocale(int32_t index) const {
  TzkSqlBlock* block = ParamBlock();
  TVariantListEntry* entry = block ? block->ParamEntry(index) : nullptr;
  return entry ? entry->Locale : nullptr;
}

TzkFieldType TzkSqlRootNode::GetParamType(int32_t index) const {
  TzkSqlBlock* block = ParamBlock();
  TVariantListEntry* entry = block ? block->ParamEntry(index) : nullptr;
  // Without an entry the answer is zktBoolean, so this type alone does not tell whether the
  // parameter exists.
  return entry ? entry->FieldType : zktBoolean;
}

namespace {

void QualifyOne(void* userData, TzkSqlNode* node, void*) {
  if (!node->InheritsFrom(TzkSqlFieldRef::StaticClassInfo())) return;
  auto* ref = static_cast<TzkSqlFieldRef*>(node);
  // A reference that already has a qualifier keeps it, so repeating the call with another table
  // name changes nothing already qualified.
  if (ref->GetQualifier().empty()) ref->SetQualifier(*static_cast<const std::string*>(userData));
}

}  // namespace

void TzkSqlRootNode::QualifyColumns(const std::string& tableName) {
  if (tableName.empty()) return;
  std::string name = tableName;
  EnumerateNodes(&QualifyOne, &name, nullptr, true);
}

TzkSqlDatabaseProxy& TzkSqlRootNode::GetDatabaseProxy() const {
  // Asked for several times per execution: the exact type (the only one
  // bound in practice) spares the cast's search of the class tree.
  auto* proxy = database_ && typeid(*database_) == typeid(TzkSqlDatabaseProxy)
                    ? static_cast<TzkSqlDatabaseProxy*>(database_)
                    : dynamic_cast<TzkSqlDatabaseProxy*>(database_);
  // Reached for a missing link as well as for one of another class, as dynamic_cast of a null
  // pointer gives null.
  if (!proxy) throw Exception("The statement is not bound to an SQL database");
  return *proxy;
}

void TzkSqlRootNode::SetDatabase(IzkSqlDatabaseLink* database) {
  // Only children registered now are reached; AddChildRoot does not hand the link to a root that
  // registers later.
  database_ = database;
  for (TzkSqlRootNode* child : childRoots_) child->SetDatabase(database);
}

void TzkSqlRootNode::SetUseIndexes(bool on) {
  useIndexes_ = on;
  for (TzkSqlRootNode* child : childRoots_) child->SetUseIndexes(on);
}

void TzkSqlRootNode::SetCopyBlobs(bool on) {
  copyBlobs_ = on;
  for (TzkSqlRootNode* child : childRoots_) child->SetCopyBlobs(on);
}

void TzkSqlRootNode::RefuseReleasesBelow() noexcept {
  if (RefusesReleases()) return;
  RefuseReleases();
  RefuseReleasesOfParts();
  for (TzkSqlRootNode* child : childRoots_) child->RefuseReleasesBelow();
}

void TzkSqlRootNode::AddChildRoot(TzkSqlRootNode* root) {
  // Registering twice with the same owner does nothing, which keeps each root at most once in the
  // list; RemoveChildRoot erases a single entry.
  if (!root || root->registeredWith_ == this) return;
  if (root->registeredWith_) root->registeredWith_->RemoveChildRoot(root);
  childRoots_.push_back(root);
  root->registeredWith_ = this;
}

void TzkSqlRootNode::RemoveChildRoot(TzkSqlRootNode* root) noexcept {
  auto it = std::find(childRoots_.begin(), childRoots_.end(), root);
  if (it == childRoots_.end()) return;
  childRoots_.erase(it);
  root->registeredWith_ = nullptr;
}

void TzkSqlRootNode::SetOwnerRootAndRegister(TzkSqlNode* root) {
  ShapeChanged();
  // Leaving the old owner comes first and unconditionally: AddChildRoot would do it too, but it is
  // not called when the new owner is null or no root node.
  if (registeredWith_) registeredWith_->RemoveChildRoot(this);
  SetOwnerRoot(root);
  block_ = nullptr;
  if (auto* owner = zkSqlNodeAs<TzkSqlRootNode>(root)) owner->AddChildRoot(this);
}

// ---- Columns -------------------------------------------------------------------

namespace {

TzkSqlFieldRef* NoColumnFactor(TzkSqlNode*) { return nullptr; }
TzkSqlColumnFactorRef gColumnFactorRef = &NoColumnFactor;

}  // namespace

TzkSqlColumnFactorRef zkSqlSetColumnFactorRef(TzkSqlColumnFactorRef reader) noexcept {
  const TzkSqlColumnFactorRef previous = gColumnFactorRef;
  // The pointer is never null, so GetFieldRef calls it unchecked; passing null restores the reader
  // that finds nothing.
  gColumnFactorRef = reader ? reader : &NoColumnFactor;
  return previous;
}

TzkColumn::TzkColumn(const TToken* token, TzkSqlNode* definition, bool ownsDefinition)
    : token_(token), definition_(definition), ownsDefinition_(ownsDefinition) {}

TzkColumn::TzkColumn(std::string name, TzkSqlNode* definition, bool ownsDefinition, bool hidden)
    : name_(std::move(name)), definition_(definition), ownsDefinition_(ownsDefinition), hidden_(hidden) {}

TzkColumn::~TzkColumn() {
  if (ownsDefinition_) delete definition_;
}

std::string TzkColumn::GetName() const {
  if (!name_.empty()) return name_;
  return token_ ? GetTokenUnquotedAnsiText(token_) : std::string();
}

std::string TzkColumn::GetPositionText() const { return GetTokenPosText(token_); }

TzkSqlFieldRef* TzkColumn::GetFieldRef() const { return definition_ ? gColumnFactorRef(definition_) : nullptr; }

namespace {

// Folds a to z only and leaves other bytes alone, to match the ASCII comparison IndexOf uses for
// short lists.
std::string UpperAsciiName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

}  // namespace

TzkColumn* TzkColumnList::Append(std::unique_ptr<TzkColumn> column) {
  columns_.push_back(std::move(column));
  if (columns_.size() >= kIndexedFrom) {
    // The first time, the columns before this one as well.
    const size_t from = byName_.empty() ? 0 : columns_.size() - 1;
    // With kIndexedFrom at 8, the eighth column finds the map empty and enters indexes 0 to 7; the
    // ninth enters only index 8. try_emplace keeps an existing entry, so of two columns with the
    // same name the first is found, as in the linear search.
    for (size_t i = from; i < columns_.size(); ++i)
      byName_.try_emplace(UpperAsciiName(columns_[i]->GetName()), static_cast<int32_t>(i));
  }
  return columns_.back().get();
}

TzkColumn* TzkColumnList::Add(std::string name, TzkSqlNode* definition, bool hidden) {
  return Append(std::make_unique<TzkColumn>(std::move(name), definition, false, hidden));
}

TzkColumn* TzkColumnList::AddOwned(std::string name, std::unique_ptr<TzkSqlNode> definition, bool hidden) {
  auto column = std::make_unique<TzkColumn>(std::move(name), definition.get(), true, hidden);
  // Released only once the column exists: if make_unique throws, the unique_ptr still frees the
  // definition.
  definition.release();
  return Append(std::move(column));
}

TzkColumn* TzkColumnList::AddToken(const TToken* token, TzkSqlNode* definition) {
  return Append(std::make_unique<TzkColumn>(token, definition));
}

int32_t TzkColumnList::IndexOf(std::string_view name) const {
  // A filled map covers the whole list, so a miss there is final and needs no scan.
  if (!byName_.empty()) {
    const auto found = byName_.find(UpperAsciiName(name));
    return found == byName_.end() ? -1 : found->second;
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (zkSameTextAscii(columns_[i]->GetName(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

const TzkSqlNode::TClass& TzkSqlColumnListOwner::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlColumnListOwner", &TzkSqlRootNode::StaticClassInfo());
  return info;
}
