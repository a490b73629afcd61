// UPDATE and DELETE of unit zksqlDataManip: the SET items, and the two
// passes the statements share (collect the references of the matching
// rows, then read each again with a lock and change or delete it).
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "zkllDeadline.h"
#include "zksdDefaultValues.h"
#include "zkllException.h"
#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zksqlCondExp.h"
#include "zksqlDataManip.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlFieldProxy.h"
#include "zksqlFieldRef.h"
#include "zksqlKeyedLookup.h"
#include "zksqlLiterals.h"
#include "zksqlNodeStream.h"
#include "zksqlRowBuilder.h"
#include "zksqlTableExp.h"
#include "zksrServerTableCursor.h"

namespace {

TzkWideString UpdateWide(std::string_view text) { return zkAnsiToWide(text, CP_ACP); }

bool SameText(const std::string& a, const std::string& b) { return zkCompareTextAscii(a, b) == 0; }

// The read code of a record that vanished after it was collected.
constexpr TzkErrorCode kRecordDeleted = 8708;
// UPDATE checks the deadline every this many references; DELETE once per
// this many deleted rows.
constexpr size_t kUpdateDeadlineStep = 128;
constexpr int32_t kDeleteDeadlineStep = 100;
// The most references whose room an execution gives back for the next one.
constexpr size_t kKeptReferences = 64;

template <class F>
bool AnyPredicate(TzkSqlCondExp* cond, F&& test) {
  if (!cond) return false;
  for (int32_t t = 0; t < cond->GetTermCount(); ++t) {
    TzkSqlCondTerm* term = cond->GetTerm(t);
    for (int32_t f = 0; f < term->GetFactorCount(); ++f)
      if (TzkSqlCP* p = term->GetFactor(f)->Predicate(); p && test(*p)) return true;
  }
  return false;
}

bool CondReferencesTable(TzkSqlCondExp* cond, const std::string& name) {
  return AnyPredicate(cond, [&](TzkSqlCP& p) { return p.ReferencesTable(name); });
}

bool CondReferencesColumn(TzkSqlCondExp* cond, const std::string& table, const std::string& column) {
  return AnyPredicate(cond, [&](TzkSqlCP& p) { return p.ReferencesColumn(table, column); });
}

void UnbindReference(void*, TzkSqlNode* node, void*) {
  if (auto* ref = dynamic_cast<TzkSqlFieldRef*>(node)) ref->Unbind();
}

}  // namespace

// ---- TzkSqlUpdateItem ------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlUpdateItem::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlUpdateItem", &TzkSqlColumnDefiner::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlUpdateItem>);
  return info;
}

TzkSqlUpdateItem::TzkSqlUpdateItem(TzkSqlNode* parent) : TzkSqlColumnDefiner(parent) {}
TzkSqlUpdateItem::~TzkSqlUpdateItem() = default;

void TzkSqlUpdateItem::ComputeValue(TzkSqlContext* context) {
  if (stepSource_) {
    // The expression's walk gives NULL for a NULL column and, from two
    // 32-bit integers, a 32-bit integer whenever the sum fits (else a 64-bit
    // one, which the field's store refuses): the same values here.
    if (stepSource_->IsNull()) {
      value_ = TzkVariant::Null();
      return;
    }
    const int64_t sum = int64_t{zkLoadLEInt32(stepSource_->GetDataPointer())} + stepDelta_;
    if (sum >= INT32_MIN && sum <= INT32_MAX) {
      value_.SetInteger(static_cast<int32_t>(sum));
      return;
    }
  }
  if (Value) {
    Value->GetValue(context, value_);
  } else {
    // DEFAULT and NULL: the field becomes NULL and the engine's modify puts
    // the column default in, where there is one.
    value_ = TzkVariant();
  }
}

void TzkSqlUpdateItem::StoreValue() {
  // A stepped value in the 32-bit range goes into its INTEGER field as is
  // (DecideStep checked the field).
  if (stepSource_ && value_.VarType() == varInteger) {
    field_->SetInt32(static_cast<int32_t>(value_.IntegerBits()));
    return;
  }
  static_cast<void>(field_->SetValue(value_, false, true));
}

namespace {

// A field proxy whose stored bytes are a 32-bit integer of `table`'s
// record buffer, read and written as the proxy's own GetValue and SetValue
// do (no group key, no meta table's own proxy kind).
bool PlainInt32Field(const TzkSqlFieldProxy* field, const TzkSqlTableProxy* table) {
  return field && typeid(*field) == typeid(TzkSqlFieldProxy) && field->GetOwner() == table &&
         field->GetType() == zktInt32 && !field->IsBlob() && field->GetLength() == 4 &&
         field->GetDescriptor() != nullptr;
}

}  // namespace

void TzkSqlUpdateItem::DecideStep(TzkSqlContext* context, TzkSqlTableProxy* target) {
  stepSource_ = nullptr;
  stepDelta_ = 0;
  TzkSqlSimpleExpression* value = Value.get();
  if (!value || &value->ClassInfo() != &TzkSqlSimpleExpression::StaticClassInfo() || value->HoldsLoneLiteral() ||
      value->GetTermCount() != 2 || !PlainInt32Field(field_, target))
    return;
  TzkSqlTerm* column = value->GetTerm(0);
  TzkSqlTerm* amount = value->GetTerm(1);
  if (&column->ClassInfo() != &TzkSqlTerm::StaticClassInfo() || column->GetFactorCount() != 1 ||
      &amount->ClassInfo() != &TzkSqlTerm::StaticClassInfo() || amount->GetFactorCount() != 1 ||
      (amount->Operator != toPlus && amount->Operator != toMinus))
    return;
  TzkSqlFac* columnFactor = column->GetFactor(0);
  TzkSqlFac* amountFactor = amount->GetFactor(0);
  // An integer literal's value is known without a failure (other kinds
  // convert their text and may raise: they stay with the execution).
  if (&columnFactor->ClassInfo() != &TzkSqlFacColumn::StaticClassInfo() ||
      &amountFactor->ClassInfo() != &TzkSqlFacLit::StaticClassInfo() ||
      &static_cast<TzkSqlFacLit*>(amountFactor)->Literal()->ClassInfo() != &TzkSqlIntegerLiteral::StaticClassInfo() ||
      !amountFactor->IsStatic(context))
    return;
  TzkSqlFieldProxy* source = nullptr;
  // GetSourceField: a plain column, not negated.
  if (!columnFactor->GetSourceField(context, source) || !PlainInt32Field(source, target) ||
      !source->ReadsStoredBytes(context))
    return;
  // The literal with its sign; bounded so that no sum with a 32-bit value
  // overflows (the walk's 64-bit arithmetic gives the same sum then).
  TzkVariant literal;
  amount->GetValue(context, literal);
  if (literal.VarType() != varInteger && literal.VarType() != varInt64) return;
  const int64_t bits = literal.IntegerBits();
  constexpr int64_t kBound = int64_t{1} << 32;
  if (bits < -kBound || bits > kBound) return;
  stepDelta_ = amount->Operator == toMinus ? -bits : bits;
  stepSource_ = source;
}

void TzkSqlUpdateItem::Unprepare() {
  stepSource_ = nullptr;
  stepDelta_ = 0;
  field_ = nullptr;
  value_ = TzkVariant();
  if (Value) Value->Unprepare();
}

void TzkSqlUpdateItem::DefineColumn(TzkSqlColumnListOwner* owner) {
  if (name_.Token()) {
    owner->Columns().AddToken(name_.Token(), this);
  } else {
    owner->Columns().Add(GetName(), this);
  }
}

void TzkSqlUpdateItem::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlUpdateItem>(source);
  name_.Assign(other.name_);
  Default = other.Default;
  Value = CloneChildAs(other.Value.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlUpdateItem::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlUpdateItem>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlUpdateItem::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlUpdateItem&>(other);
  return SameText(o.GetName(), GetName()) && o.Default == Default && zkSqlNodesEqual(Value.get(), o.Value.get());
}

void TzkSqlUpdateItem::LoadFromPSM(TzkSqlPSMReader& reader) {
  name_.Set(reader.ReadString());
  Default = reader.ReadBoolean();
  auto node = reader.ReadOptionalNode(this);
  if (node && !node->InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo()))
    throw EInvalidCast("Invalid class typecast");
  Value.reset(static_cast<TzkSqlSimpleExpression*>(node.release()));
}

void TzkSqlUpdateItem::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetName());
  writer.WriteBoolean(Default);
  writer.WriteOptionalNode(Value.get());
}

void TzkSqlUpdateItem::EmitSQL(TzkWideString& text) const {
  text = UpdateWide(GetName()) + u" = ";
  if (Default) {
    text += u"DEFAULT ";
  } else if (Value) {
    TzkWideString part;
    Value->EmitSQL(part);
    text += part;
  } else {
    text += u"NULL ";
  }
}

void TzkSqlUpdateItem::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Value) Value->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlUpdateList ---------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlUpdateList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlUpdateList", &TzkSqlNodeList::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlUpdateList>);
  return info;
}

TzkSqlNode* TzkSqlUpdateList::Add(std::unique_ptr<TzkSqlNode> node) {
  if (!node || !node->InheritsFrom(TzkSqlUpdateItem::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return TzkSqlNodeList::Add(std::move(node));
}

std::unique_ptr<TzkSqlNode> TzkSqlUpdateList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlUpdateList>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlUpdateList::LoadFromPSM(TzkSqlPSMReader& reader) {
  Clear();
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNode(this));
}

bool TzkSqlUpdateList::CheckTypes(TzkSqlContext* context, bool nonStrict) {
  bool byTypes = true;
  for (int32_t i = 0; i < GetCount(); ++i) {
    TzkSqlUpdateItem& item = *GetItemAt(i);
    if (!item.Value || !item.Field()) continue;
    zkSqlCheckAssignment(context, *item.Value, *item.Field(), nonStrict);
    const TzkFieldType source = item.Value->GetType(context);
    const TzkFieldType target = item.Field()->GetType();
    if (!(nonStrict ? zkSqlTypesAssignableNonStrict(source, target) : zkSqlTypesAssignable(source, target)))
      byTypes = false;
  }
  return byTypes;
}

void TzkSqlUpdateList::ApplyToRecord(TzkSqlContext* context, TzkSqlTableProxy& target) {
  // Every value first: all expressions see the record as it was read.
  for (int32_t i = 0; i < GetCount(); ++i) GetItemAt(i)->ComputeValue(context);
  const TzkDefaultValueHandler* defaults = nullptr;
  bool defaultsKnown = false;
  for (int32_t i = 0; i < GetCount(); ++i) {
    TzkSqlUpdateItem& item = *GetItemAt(i);
    item.StoreValue();
    if (item.Value) continue;
    // DEFAULT and NULL give the column default where there is one: the
    // cursor's modify fills only defaults marked for changes, and a
    // column's DEFAULT is marked for inserts.
    if (!defaultsKnown) {
      TzkAbstractCursor* cursor = target.GetCursor();
      defaults = cursor ? cursor->GetDefaultValueHandler() : nullptr;
      defaultsKnown = true;
    }
    if (defaults) static_cast<void>(defaults->ApplyFieldDefault(target.GetRecordBuffer(), item.Field()->GetFieldNumber()));
  }
}

bool TzkSqlUpdateList::ReferencesTable(const std::string& table) {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TzkSqlUpdateItem& item = *GetItemAt(i);
    if (item.Value && item.Value->ReferencesTable(table)) return true;
  }
  return false;
}

bool TzkSqlUpdateList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TzkSqlUpdateItem& item = *GetItemAt(i);
    if (item.Value && item.Value->ReferencesColumn(table, column)) return true;
  }
  return false;
}

bool TzkSqlUpdateList::Simplify() {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TzkSqlUpdateItem& item = *GetItemAt(i);
    if (item.Value && item.Value->Simplify()) return true;
  }
  return false;
}

void TzkSqlUpdateList::Unprepare() {
  for (int32_t i = 0; i < GetCount(); ++i) GetItemAt(i)->Unprepare();
}

// ---- TzkSqlDataChange ------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDataChange::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDataChange", &TzkSqlColumnListOwner::StaticClassInfo());
  return info;
}

TzkSqlDataChange::TzkSqlDataChange(TzkSqlNode* parent) : TzkSqlColumnListOwner(parent) {}

// Derived classes unprepare in their own destructors (their items go
// first); this one lets go of the table.
TzkSqlDataChange::~TzkSqlDataChange() {
  RefuseReleasesBelow();  // done by UPDATE and DELETE before their parts go
  DoUnprepare();
}

void TzkSqlDataChange::SetTable(std::unique_ptr<TzkSqlTableRef> table) { table_ = std::move(table); }

void TzkSqlDataChange::SetCondition(std::unique_ptr<TzkSqlCondExp> condition) { condition_ = std::move(condition); }

void TzkSqlDataChange::AssignBase(const TzkSqlDataChange& source) {
  if (prepared_) throw Exception("Cannot assign to a prepared statement");
  table_ = CloneChildAs(source.table_.get());
  condition_ = CloneChildAs(source.condition_.get());
}

bool TzkSqlDataChange::BaseEquals(const TzkSqlDataChange& other) const {
  return &other.ClassInfo() == &ClassInfo() && zkSqlNodesEqual(table_.get(), other.table_.get()) &&
         zkSqlNodesEqual(condition_.get(), other.condition_.get());
}

TzkSqlFieldProxy* TzkSqlDataChange::ResolveColumn(TzkSqlContext* context, bool inAggregate,
                                                  const std::string& qualifier, const std::string& name,
                                                  const std::string& posText, TzkSqlNode* requester, int32_t depth,
                                                  bool& isOuterReference, bool raiseIfMissing) {
  if (target_ && table_ &&
      (qualifier.empty() || SameText(qualifier, table_->GetTableName()) || SameText(qualifier, table_->GetAlias()))) {
    if (TzkSqlFieldProxy* field = target_->FieldByName(name)) return field;
  }
  if (Parent()) {
    return TzkSqlColumnListOwner::ResolveColumn(context, inAggregate, qualifier, name, posText, requester, depth,
                                                isOuterReference, raiseIfMissing);
  }
  if (!raiseIfMissing) return nullptr;
  RaiseUnknownColumn(name + posText);
}

void TzkSqlDataChange::Prepare(bool preliminary, TzkSqlContext* context) {
  if (preliminary) return;
  TzkSqlUseGuard use(*this);
  DoPrepare(context);
}

bool TzkSqlDataChange::CloseRequested(void* data, TzkAbstractCursor*) {
  auto* self = static_cast<TzkSqlDataChange*>(data);
  return self->ReleaseIfUnused([self] { self->DoUnprepare(); });
}

void TzkSqlDataChange::DoPrepare(TzkSqlContext* context) {
  if (prepared_) return;
  if (!table_) throw Exception("The statement has no table");
  target_ = table_->Open(context, this, 1);
  if (!target_) RaiseCannotOpenTable(table_->GetExposedName());
  try {
    // A view's rows are a snapshot of its query in a result table: a change
    // there would report success and leave the base tables as they were.
    if (table_->IsView())
      throw Exception("The view \"" + table_->GetExposedName() + "\" cannot be changed; change its base tables");
    target_->SetCloseRequestCallback(&TzkSqlDataChange::CloseRequested, this);
    PrepareItems(context);
    if (condition_) condition_->CheckType(context, zktBoolean);
    DecideKeyedLookup(context);
  } catch (...) {
    DoUnprepare();
    throw;
  }
  prepared_ = true;
}

void TzkSqlDataChange::Unprepare() { static_cast<void>(UnprepareUnlessUsed([this] { DoUnprepare(); })); }

void TzkSqlDataChange::DoUnprepare() noexcept {
  UnprepareItems();
  Columns().Clear();
  if (target_) {
    target_->SetCloseRequestCallback(nullptr, nullptr);
    target_ = nullptr;
  }
  builder_.reset();
  keyed_ = TzkSqlKeyedLookup{};
  if (table_) table_->Unprepare();
  if (condition_) condition_->Unprepare();
  prepared_ = false;
}

// The first pass: the references of every row that satisfies the
// condition, in the order the row builder meets them.
void TzkSqlDataChange::Collect(TzkSqlContext* context, int32_t& rowsRead, std::vector<int64_t>& references) {
  if (!builder_) {
    builder_ = std::make_unique<TzkSqlRowBuilder>(context, false, CopyBlobs(), condition_.get(), GetBlock(),
                                                  &GetDatabaseProxy(), nullptr, nullptr);
    builder_->AddRange(target_);
  }
  builder_->ResetColumns();
  builder_->TargetTable = nullptr;
  builder_->Execute(context, UseIndexes(), rowsRead, &references, zkSqlOuterNone,
                    TzkSqlRowProcedure{&TzkSqlDataChange::CollectRow, this});
}

void TzkSqlDataChange::DecideKeyedLookup(TzkSqlContext* context) {
  keyed_ = TzkSqlKeyedLookup{};
  if (!target_ || !target_->ChangesByRef()) return;
  keyed_ = zkSqlDecideKeyedLookup(context, condition_.get(), target_, UseIndexes());
}

bool TzkSqlDataChange::CollectByKey(TzkSqlContext* context, int32_t& rowsRead, std::vector<int64_t>& references) {
  const TzkSqlKeyedValue kind = zkSqlKeyedValue(context, keyed_, keyValue_);
  // An equality with NULL (or an unassigned value) holds for no row.
  if (kind == TzkSqlKeyedValue::NoRow) {
    ++keyedLookups_;
    return true;
  }
  if (kind == TzkSqlKeyedValue::Declined) return false;
  target_->SetActiveIndex(keyed_.index);
  int64_t reference = 0;
  // An integer key of a unique index is searched with no range at all.
  if (target_->SoleRecordByIntegerKey(keyValue_, reference)) {
    ++keyedLookups_;
    if (reference != 0) {
      references.push_back(reference);
      ++rowsRead;
    }
    return true;
  }
  // (One array for both ends: an equality range over the whole key.) The
  // range goes again before anything else reads through the cursor, as a
  // row builder's scan leaves none behind: a cursor outlives the statement
  // (a table's waiting cursor) and the change pass reads by reference.
  target_->SetRange(keyValue_, keyValue_, 1, 1, true, true, 0);
  bool answered = false;
  try {
    answered = target_->SoleRecordInRange(reference);
  } catch (...) {
    static_cast<void>(target_->ResetRange());
    throw;
  }
  static_cast<void>(target_->ResetRange());  // 0 for a table cursor
  if (!answered) return false;
  ++keyedLookups_;
  if (reference != 0) {
    references.push_back(reference);
    ++rowsRead;
  }
  return true;
}

TzkErrorCode TzkSqlDataChange::ReadForChange(int64_t reference) {
  return byRef_ ? target_->LockRecordByRef(reference) : target_->GetRecordByID(true, reference);
}

TzkErrorCode TzkSqlDataChange::WriteChange(int64_t reference) {
  return byRef_ ? target_->ModifyRecordByRef(reference) : target_->ModifyRecord();
}

// By reference the delete's own locked read of the record is the only
// one; else the cursor is placed on the record (a locked read) first.
TzkErrorCode TzkSqlDataChange::DeleteChange(int64_t reference) {
  if (byRef_) return target_->DeleteRecordByRef(reference);
  const TzkErrorCode code = target_->GetRecordByID(true, reference);
  return code != 0 ? code : target_->DeleteRecord();
}

// A change that succeeds frees the lock its read took; one that fails
// leaves it. The statement's rows are then given back by the rollback of
// its level, but their locks stay with the statement's cursor: inside a
// transaction the session's next statement over such a row met its own
// lock (10254). Only this statement takes locks through its cursor, and a
// successful execution leaves none, so a failed one frees all it holds.
void TzkSqlDataChange::ReleaseRowLocks() noexcept {
  TzkServerTableCursor* cursor = target_ ? target_->GetTableCursor() : nullptr;
  if (!cursor) return;
  try {
    static_cast<void>(cursor->InternalReleaseRecordLock(true));
  } catch (...) {
    static_cast<void>(cursor->HandleCurrentException());
  }
}

bool TzkSqlDataChange::CollectRow(void* data, void* references) {
  auto* self = static_cast<TzkSqlDataChange*>(data);
  static_cast<std::vector<int64_t>*>(references)->push_back(self->target_->GetRecordID());
  return true;
}

TzkErrorCode TzkSqlDataChange::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*& cursor, int32_t& rowsRead,
                                       int32_t& rowsAffected) {
  cursor = nullptr;
  TzkSqlUseGuard use(*this);
  // Parameters bound with other types than at the last execution: the
  // checks and types derived from them are made again.
  if (paramTypes_.Changed(GetBlock()) && prepared_) DoUnprepare();
  if (!prepared_) DoPrepare(context);
  TzkSqlDatabaseProxy& database = GetDatabaseProxy();
  if (!database.InExplicitTransaction()) {
    TzkSqlTableProxy* tables[] = {target_};
    const TzkErrorCode code = database.StartTransactionWith(tables, 0, true, true);
    if (code != 0) return code;
  }
  rowsAffected = 0;
  try {
    BeforeCollect(context);
    int32_t rows = 0;
    TzkErrorCode code = 0;
    if (!hook_ && !condition_ && DeletesEveryRow()) {
      code = DeleteEveryRow(rowsRead, rows);
    } else {
      // The spare room (empty when a nested execution of this statement
      // holds it), back when the execution ends, however it ends.
      struct TLent {
        std::vector<int64_t>& Spare;
        std::vector<int64_t> References;
        ~TLent() {
          if (References.capacity() > kKeptReferences || Spare.capacity() != 0) return;
          References.clear();
          Spare = std::move(References);
        }
      } lent{spareReferences_, std::move(spareReferences_)};
      std::vector<int64_t>& references = lent.References;
      if (!keyed_.value || !CollectByKey(context, rowsRead, references)) Collect(context, rowsRead, references);
      if (hook_) hook_(hookData_, references);
      // A table cursor changes the rows by reference in whichever index the
      // collecting pass left it: placing it on each row would switch it to
      // physical order (and the next lookup back) and read each row once
      // more. The locked read of each row sees whatever changed it since
      // it was collected.
      byRef_ = target_->ChangesByRef();
      if (!byRef_) target_->SetActiveIndex("");
      code = ChangeRows(context, references, rows);
    }
    if (code != 0) {
      // Everything of the statement goes, and with it the explicit
      // transaction's current level; no rows count as affected.
      ReleaseRowLocks();
      database.Rollback();
      database.SetExplicitTransaction(false);
      return code;
    }
    if (!database.InExplicitTransaction()) database.Commit();
    rowsAffected = rows;
    return 0;
  } catch (...) {
    ReleaseRowLocks();
    try {
      database.Rollback();
    } catch (...) {
    }
    database.SetExplicitTransaction(false);
    rowsAffected = 0;
    throw;
  }
}

// Every row of a plain table in one walk of its cursor (DELETE without
// WHERE): the cursor's bulk delete takes each record's lock and tells the
// table's observers (extenders, reference checks) of each record as a
// delete one by one does, and removes the keys of the indexes in sorted lots
// instead of record by record; the statement skips the collecting pass and
// the second read of every record. Its rows are the table's records before
// less those after, counted in the statement's transaction. A failure rolls
// the statement's level back (Execute), as the cursor's call asks.
bool TzkSqlDataChange::DeletesEveryRow() const noexcept {
  return !IsUpdate() && target_ && target_->GetTableCursor() && !target_->IsMetaTable() &&
         !target_->IsBatchMode();
}

TzkErrorCode TzkSqlDataChange::DeleteEveryRow(int32_t& rowsRead, int32_t& rows) {
  TzkSqlTableProxy& target = *target_;
  target.SetActiveIndex("");
  const int32_t before = target.GetRecordCount();
  rowsRead = before;
  if (before == 0) return 0;
  if (const TzkErrorCode code = target.GetTableCursor()->DeleteEveryRecord()) return code;
  rows = before - target.GetRecordCount();
  return 0;
}

// ---- TzkSqlUPDATE -------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlUPDATE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlUPDATE", &TzkSqlDataChange::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlUPDATE>);
  return info;
}

TzkSqlUPDATE::TzkSqlUPDATE(TzkSqlNode* parent) : TzkSqlDataChange(parent) {}

TzkSqlUPDATE::~TzkSqlUPDATE() {
  // A close request of another thread unprepares through UnprepareItems:
  // refused before this node's parts go.
  RefuseReleasesBelow();
  UnprepareItems();
}

TzkSqlDELETE::~TzkSqlDELETE() { RefuseReleasesBelow(); }

void TzkSqlUPDATE::SetItems(std::unique_ptr<TzkSqlUpdateList> items) { items_ = std::move(items); }

void TzkSqlUPDATE::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlUPDATE>(source);
  AssignBase(other);
  items_ = CloneChildAs(other.items_.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlUPDATE::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlUPDATE>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlUPDATE::Equals(const TzkSqlNode& other) const {
  return BaseEquals(static_cast<const TzkSqlDataChange&>(other)) &&
         zkSqlNodesEqual(items_.get(), static_cast<const TzkSqlUPDATE&>(other).items_.get());
}

void TzkSqlUPDATE::LoadFromPSM(TzkSqlPSMReader& reader) {
  table_ = reader.ReadNodeAs<TzkSqlTableRef>(this);
  items_ = reader.ReadNodeAs<TzkSqlUpdateList>(this);
  auto node = reader.ReadOptionalNode(this);
  if (node && !node->InheritsFrom(TzkSqlCondExp::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  condition_.reset(static_cast<TzkSqlCondExp*>(node.release()));
}

void TzkSqlUPDATE::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*table_);
  writer.WriteNode(*items_);
  writer.WriteOptionalNode(condition_.get());
}

void TzkSqlUPDATE::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  text = u"UPDATE ";
  if (table_) {
    table_->EmitSQL(part);
    text += part;
  }
  text += u" SET ";
  if (items_) {
    items_->EmitSQL(part);
    text += part;
  }
  if (condition_) {
    condition_->EmitSQL(part);
    text += u" WHERE " + part;
  }
}

void TzkSqlUPDATE::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (table_) table_->EnumerateNodes(callback, userData, data, includeQueries);
  if (items_) items_->EnumerateNodes(callback, userData, data, includeQueries);
  if (condition_) condition_->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkSqlUPDATE::ReferencesTable(const std::string& table) {
  return (table_ && table_->ReferencesTable(table)) || (items_ && items_->ReferencesTable(table)) ||
         CondReferencesTable(condition_.get(), table);
}

bool TzkSqlUPDATE::ReferencesColumn(const std::string& table, const std::string& column) {
  return (table_ && table_->ReferencesColumn(table, column)) || (items_ && items_->ReferencesColumn(table, column)) ||
         CondReferencesColumn(condition_.get(), table, column);
}

bool TzkSqlUPDATE::Simplify() {
  return (table_ && table_->Simplify()) || (condition_ && condition_->Simplify()) || (items_ && items_->Simplify());
}

void TzkSqlUPDATE::PrepareItems(TzkSqlContext* context) {
  if (!items_) throw Exception("UPDATE without SET items");
  // Column references in the SET values resolve again against this table.
  items_->EnumerateNodes(&UnbindReference, nullptr, nullptr, true);
  TzkColumnList& columns = Columns();
  columns.Clear();
  for (int32_t i = 0; i < items_->GetCount(); ++i) items_->GetItemAt(i)->DefineColumn(this);
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    TzkColumn* column = columns.GetItem(i);
    auto* item = static_cast<TzkSqlUpdateItem*>(column->Definition());
    TzkSqlFieldProxy* field = Target()->FieldByName(column->GetName());
    if (!field) {
      if (column->HasToken()) RaiseUnknownColumnAt(column->Token());
      RaiseUnknownQualifiedColumn(table_->GetExposedName(), column->GetName());
    }
    item->BindField(field);
    if (item->Value) item->Value->CheckType(context, field->GetType());
  }
  for (int32_t i = 0; i < items_->GetCount(); ++i) items_->GetItemAt(i)->DecideStep(context, Target());
}

void TzkSqlUPDATE::UnprepareItems() noexcept {
  typesChecked_ = false;
  if (items_) items_->Unprepare();
}

void TzkSqlUPDATE::BeforeCollect(TzkSqlContext* context) {
  const bool nonStrict = Target()->IsNonStrictAssignment();
  if (typesChecked_ && typesCheckedNonStrict_ == nonStrict) return;
  typesChecked_ = false;
  typesCheckedNonStrict_ = nonStrict;
  typesChecked_ = items_->CheckTypes(context, nonStrict);
}

TzkErrorCode TzkSqlUPDATE::ChangeRows(TzkSqlContext* context, const std::vector<int64_t>& references,
                                      int32_t& rows) {
  TzkSqlTableProxy& target = *Target();
  for (size_t i = 0; i < references.size(); ++i) {
    if (i % kUpdateDeadlineStep == 0) zkCheckTimeout();
    TzkErrorCode code = ReadForChange(references[i]);
    if (code == 0) {
      items_->ApplyToRecord(context, target);
      code = WriteChange(references[i]);
    }
    if (code != 0) return code;
    ++rows;
  }
  return 0;
}

// ---- TzkSqlDELETE ----------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDELETE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDELETE", &TzkSqlDataChange::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlDELETE>);
  return info;
}

void TzkSqlDELETE::Assign(const TzkSqlNode& source) { AssignBase(AssignSource<TzkSqlDELETE>(source)); }

std::unique_ptr<TzkSqlNode> TzkSqlDELETE::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlDELETE>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlDELETE::Equals(const TzkSqlNode& other) const {
  return BaseEquals(static_cast<const TzkSqlDataChange&>(other));
}

void TzkSqlDELETE::LoadFromPSM(TzkSqlPSMReader& reader) {
  table_ = reader.ReadNodeAs<TzkSqlTableRef>(this);
  auto node = reader.ReadOptionalNode(this);
  if (node && !node->InheritsFrom(TzkSqlCondExp::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  condition_.reset(static_cast<TzkSqlCondExp*>(node.release()));
}

void TzkSqlDELETE::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*table_);
  writer.WriteOptionalNode(condition_.get());
}

void TzkSqlDELETE::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  text = u"DELETE FROM ";
  if (table_) {
    table_->EmitSQL(part);
    text += part;
  }
  text += u" ";
  if (condition_) {
    condition_->EmitSQL(part);
    text += u" WHERE " + part;
  }
}

void TzkSqlDELETE::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (table_) table_->EnumerateNodes(callback, userData, data, includeQueries);
  if (condition_) condition_->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkSqlDELETE::ReferencesTable(const std::string& table) {
  return (table_ && table_->ReferencesTable(table)) || CondReferencesTable(condition_.get(), table);
}

bool TzkSqlDELETE::ReferencesColumn(const std::string& table, const std::string& column) {
  if (table_) QualifyColumns(table_->GetTableName());
  return (table_ && table_->ReferencesColumn(table, column)) || CondReferencesColumn(condition_.get(), table, column);
}

bool TzkSqlDELETE::Simplify() { return (table_ && table_->Simplify()) || (condition_ && condition_->Simplify()); }

// By reference the table cursor deletes the whole list (its keys may then
// leave together, in each index's order).
TzkErrorCode TzkSqlDELETE::ChangeRows(TzkSqlContext*, const std::vector<int64_t>& references, int32_t& rows) {
  if (IsByRef() && references.size() > 1) return Target()->DeleteRecordsByRef(references, kDeleteDeadlineStep, rows);
  for (const int64_t reference : references) {
    TzkErrorCode code = DeleteChange(reference);
    if ((code == 0 || code == kRecordDeleted) && rows % kDeleteDeadlineStep == 1) zkCheckTimeout();
    if (code != 0) return code;
    ++rows;
  }
  return 0;
}
