/*
 * Implements the statements of stored SQL routines (variables, assignment, branches, loops,
 * RETURN, CALL and logging) and the two CREATE statements that put functions and procedures into a
 * database's routine store. A routine is a tree of nodes that can be streamed, read back and run
 * by walking it. A call makes a fresh context, declares the parameters and the body's DECLARE
 * variables in it, assigns the arguments and executes the body inside a routine scope. Statements
 * talk to each other through that context: RETURN stores its value in the result variable, and
 * leaving a loop or routine is recorded there instead of being signalled by an error code.
 * LoadFromPSM and SaveToPSM of a class must handle the same fields in the same order, because the
 * stream carries no field names.
 */
#include "zksqlPSM.h"

#include "CocoaBaseW.h"
#include "zkllClock.h"
#include "zksdServerEngine.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlProxyExceptions.h"
#include "zksqlTableExp.h"
#include "zksqlConditions.h"
#include "zksqlLiterals.h"
#include "zksqlNativeComparers.h"
#include "zksqlNodeStream.h"
#include "zksqlPSMDictionary.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"

// ---- Nesting limit ---------------------------------------------------------------------

namespace {
// Counted per thread, so routines running on different threads do not use up each other's nesting
// allowance.
thread_local int32_t tRoutineDepth = 0;
}  // namespace

// The check comes before the increment. A refused call therefore leaves the counter as it was,
// which matters because the destructor does not run for an object whose constructor threw. The
// number in the message is fixed text and has to be kept in step with zkSqlMaxRoutineNesting.
TzkSqlRoutineNestingGuard::TzkSqlRoutineNestingGuard() {
  if (tRoutineDepth >= zkSqlMaxRoutineNesting) {
    throw Exception("Maximum nesting depth of routines and views (64) exceeded");
  }
  ++tRoutineDepth;
}

TzkSqlRoutineNestingGuard::~TzkSqlRoutineNestingGuard() { --tRoutineDepth; }

int32_t TzkSqlRoutineNestingGuard::Depth() noexcept { return tRoutineDepth; }

// ---- Parameter definitions ---------------------------------------------------------------

std::unique_ptr<TzkSqlParmDef> zkCloneParmDef(const TzkSqlParmDef& source) {
  // DefaultLiteral is copied as a pointer, so the copy and its source refer to the same default
  // object. The copy does not own it, and whoever owns the literal must outlive both definitions.
  auto copy = std::make_unique<TzkSqlParmDef>();
  copy->Name = source.Name;
  copy->FieldType = source.FieldType;
  copy->Decimals = source.Decimals;
  copy->Size = source.Size;
  copy->DefaultKind = source.DefaultKind;
  copy->DefaultLiteral = source.DefaultLiteral;
  copy->CharacterSet = source.CharacterSet;
  copy->CodePage = source.CodePage;
  copy->Collation = source.Collation;
  copy->LocaleId = source.LocaleId;
  copy->Mode = source.Mode;
  return copy;
}

// The string options are not compared; default literals are compared by
// their nodes when both are nodes.
bool zkParmDefEquals(const TzkSqlParmDef& a, const TzkSqlParmDef& b) {
  if (!zkSameTextAscii(a.Name, b.Name) || a.FieldType != b.FieldType || a.Decimals != b.Decimals ||
      a.Size != b.Size || a.DefaultKind != b.DefaultKind || a.Mode != b.Mode) {
    return false;
  }
  // A default on one side and none on the other makes the definitions differ. Two defaults that
  // are both tree nodes are compared by content; if either is some other kind of object, the two
  // pointers must be identical.
  if ((a.DefaultLiteral == nullptr) != (b.DefaultLiteral == nullptr)) return false;
  if (!a.DefaultLiteral) return true;
  const auto* na = dynamic_cast<const TzkSqlNode*>(a.DefaultLiteral);
  const auto* nb = dynamic_cast<const TzkSqlNode*>(b.DefaultLiteral);
  return na && nb ? zkSqlNodesEqual(na, nb) : a.DefaultLiteral == b.DefaultLiteral;
}

// ---- TzkSqlAbstractFunc ------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlAbstractFunc::StaticClassInfo() noexcept {
  // The class description is a function-local static, made at the first call. Since the parent's
  // description is fetched by a call too, the chain up to the root is complete whatever the order
  // in which the source files are initialised. No node factory is passed for this class.
  static const TClass info("TzkSqlAbstractFunc", &TzkSqlCREATE::StaticClassInfo());
  return info;
}

TzkSqlAbstractFunc::TzkSqlAbstractFunc(TzkSqlNode* parent) : TzkSqlCREATE(parent) {}

TzkSqlAbstractFunc::~TzkSqlAbstractFunc() = default;

TzkFieldType TzkSqlAbstractFunc::ParamType(int32_t index) const { return GetParam(index).FieldType; }

// The default binding ignores the call and answers the declared result size. A function whose
// result size depends on its arguments overrides this.
int32_t TzkSqlAbstractFunc::BindArguments(TzkSqlFieldRef& reference, TzkSqlContext* context) {
  (void)reference, (void)context;
  return ResultSize();
}

// Gives the routine back by deleting it, so the object must come from the heap and the caller must
// not touch it afterwards. Shared routines override this to do nothing, which is why users of a
// looked-up routine call Release instead of deleting it themselves.
void TzkSqlAbstractFunc::Release() noexcept { delete this; }

TzkSqlParmDef& TzkSqlAbstractFunc::AddParam(std::string_view name, TzkFieldType type,
                                            IzkSqlDefaultValue* defaultLiteral, uint8_t defaultKind,
                                            int32_t localeId, std::string_view collation, int32_t codePage,
                                            std::string_view characterSet, int32_t size, int32_t decimals) {
  // Parameter names must be unique within a routine because arguments are later assigned to
  // context variables by name; two parameters with one name would share a single variable. The
  // list is searched before anything is added, so a refused name leaves it unchanged.
  for (const auto& param : params_) {
    if (zkSameTextAscii(param->Name, name)) {
      throw Exception("Duplicate name in parameter list:\"" + std::string(name) + "\" " +
                      GetTokenPosText(name_.Token()));
    }
  }
  auto param = std::make_unique<TzkSqlParmDef>();
  param->Name = name;
  param->FieldType = type;
  param->DefaultLiteral = defaultLiteral;
  param->DefaultKind = defaultKind;
  param->LocaleId = localeId;
  param->Collation = collation;
  param->CodePage = codePage;
  param->CharacterSet = characterSet;
  param->Size = size;
  param->Decimals = decimals;
  // Parameters start as input. AddProcParam and the procedure's LoadFromPSM set another mode
  // through the returned reference, which stays valid while more parameters are added because the
  // vector holds pointers to separately allocated definitions.
  param->Mode = zkParamIn;
  params_.push_back(std::move(param));
  return *params_.back();
}

void TzkSqlAbstractFunc::AssignRoutine(const TzkSqlAbstractFunc& source) {
  name_.Assign(source.name_);
  description_ = source.description_;
  resultType_ = source.resultType_;
  resultTypeSource_ = source.resultTypeSource_;
  resultDecimals_ = source.resultDecimals_;
  resultSize_ = source.resultSize_;
  resultLocale_ = source.resultLocale_;
  ResultCharacterSet = source.ResultCharacterSet;
  ResultCodePage = source.ResultCodePage;
  ResultCollation = source.ResultCollation;
  ResultLocaleId = source.ResultLocaleId;
  // The parameter definitions are copied one by one, so later changes to one routine's list do not
  // show in the other. Their default literals remain shared, as described at zkCloneParmDef.
  params_.clear();
  for (const auto& param : source.params_) params_.push_back(zkCloneParmDef(*param));
}

// Two routines match when their names agree and their parameters match pairwise in the same order.
// The result type, the result size and the description take no part in the comparison.
bool TzkSqlAbstractFunc::RoutineEquals(const TzkSqlAbstractFunc& other) const {
  if (!zkSameTextAscii(GetName(), other.GetName()) || params_.size() != other.params_.size()) return false;
  for (size_t i = 0; i < params_.size(); ++i) {
    if (!zkParmDefEquals(*params_[i], *other.params_[i])) return false;
  }
  return true;
}

// ---- Tree helpers ------------------------------------------------------------------------

namespace {

// The question and the answer of one reference search, passed through the node enumeration as user
// data. Table and column are borrowed from the caller of Search, so the structure must not outlive
// that call.
struct TReferenceSearch {
  TzkSqlNode* start;
  const std::string* table;
  const std::string* column;  // nullptr: the table
  bool found;
};

// Statement roots below the start answer for their own subtree; column
// references answer for themselves.
void ReferenceVisitor(void* userData, TzkSqlNode* node, void*) {
  auto& search = *static_cast<TReferenceSearch*>(userData);
  // Once a reference is found the remaining nodes are still visited but do nothing. The start node
  // is skipped, so a statement that passes itself to the search is not asked the same question
  // again, which would recurse without end.
  if (search.found || node == search.start) return;
  if (auto* ref = dynamic_cast<TzkSqlFieldRef*>(node)) {
    search.found = search.column ? ref->ReferencesColumn(*search.table, *search.column)
                                 : ref->ReferencesTable(*search.table);
  } else if (node->IsRootNode()) {
    if (auto* root = dynamic_cast<TzkSqlRootNode*>(node)) {
      search.found = search.column ? root->ReferencesColumn(*search.table, *search.column)
                                   : root->ReferencesTable(*search.table);
    }
  }
}

// Nested queries are included in the walk, so a table used only inside a subquery is found as
// well. A missing subtree refers to nothing.
bool Search(TzkSqlNode* node, const std::string& table, const std::string* column) {
  if (!node) return false;
  TReferenceSearch search{node, &table, column, false};
  node->EnumerateNodes(&ReferenceVisitor, &search, nullptr, true);
  return search.found;
}

struct TGather {
  std::vector<TzkSqlVariableName>* names;
};

// Linear search with the same name comparison that AddParam uses for duplicates.
bool HasName(const std::vector<TzkSqlVariableName>& names, std::string_view name) {
  for (const auto& entry : names) {
    if (zkSameTextAscii(entry.Name, name)) return true;
  }
  return false;
}

// Collects the variables of the DECLARE statements it meets, in walking order. A name that is
// already in the list is skipped, so the first definition wins: with a parameter "n" and a later
// DECLARE n, the entry keeps pointing to the parameter's definition.
void GatherVisitor(void* userData, TzkSqlNode* node, void*) {
  auto* declare = dynamic_cast<TzkSqlDECLAREStatement*>(node);
  if (!declare) return;
  auto& names = *static_cast<TGather*>(userData)->names;
  for (int32_t i = 0; i < declare->GetVariableCount(); ++i) {
    TzkSqlParmDef& def = declare->GetVariable(i);
    if (!HasName(names, def.Name)) names.push_back({def.Name, &def});
  }
}

// Pops the scope it pushed on every path.
class TPushedScope {
 public:
  TPushedScope(TzkSqlContext* context, uint8_t kind) : context_(context) {
    context_->PushScope(std::make_unique<TzkSqlExecScope>(kind));
  }
  ~TPushedScope() { context_->PopScope(); }
  TPushedScope(const TPushedScope&) = delete;
  TPushedScope& operator=(const TPushedScope&) = delete;
  // Answers the context's innermost scope, which is the one pushed here only while no deeper scope
  // is open. It is therefore meant to be asked after the nested statements have finished and
  // popped theirs.
  TzkSqlExecScope* Scope() const { return context_->InnermostScope(); }

 private:
  TzkSqlContext* context_;
};

// An optional node that must be of class T (or derive from it).
template <class T>
std::unique_ptr<T> PsmReadOptionalAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  // The class is checked before the static_cast below, because the stream decides which class gets
  // built. A wrong class raises while the node is still held by its unique_ptr, so it is freed. An
  // absent node gives a null result.
  std::unique_ptr<TzkSqlNode> node = reader.ReadOptionalNode(parent);
  if (node && !node->InheritsFrom(T::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

template <class T>
std::unique_ptr<T> ReadAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  return reader.ReadNodeAs<T>(parent);
}

template <class T>
std::unique_ptr<T> CloneAs(const T* node, TzkSqlNode* parent) {
  // A null source gives a null copy, so optional parts can be copied without a test at the call.
  // The copy is made under the given parent, which is important because name resolution and the
  // checks of RETURN and CALL climb the parent chain.
  return std::unique_ptr<T>(node ? static_cast<T*>(node->Clone(parent).release()) : nullptr);
}

std::u16string TextOf(const TzkSqlNode* node) {
  TzkWideString text;
  if (node) node->EmitSQL(text);
  return text;
}

// Treats a missing block as one that ran successfully and leaves the cursor and the counters as
// they are.
TzkErrorCode ExecuteBlock(TzkSqlStatementBlock* block, TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                          int32_t& rowsRead, int32_t& rowsAffected) {
  return block ? block->Execute(context, live, cursor, rowsRead, rowsAffected) : 0;
}

}  // namespace

// Builds the list of names a routine declares before it runs: parameters first, then the body's
// DECLARE variables. The entries point to the definitions inside the parameters and the body and
// own nothing, so the list is unusable once either is replaced. Nested queries are left out of the
// walk.
std::vector<TzkSqlVariableName> zkSqlGatherVariables(const std::vector<TzkSqlParmDef*>& parameters,
                                                     TzkSqlNode* body) {
  std::vector<TzkSqlVariableName> names;
  for (TzkSqlParmDef* param : parameters) {
    if (!HasName(names, param->Name)) names.push_back({param->Name, param});
  }
  if (body) {
    TGather gather{&names};
    body->EnumerateNodes(&GatherVisitor, &gather, nullptr, false);
  }
  return names;
}

bool zkSqlTreeReferencesTable(TzkSqlNode* node, const std::string& table) { return Search(node, table, nullptr); }

bool zkSqlTreeReferencesColumn(TzkSqlNode* node, const std::string& table, const std::string& column) {
  return Search(node, table, &column);
}

// ---- DECLARE -----------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDECLAREStatement::StaticClassInfo() noexcept {
  // The third argument is the factory that builds an empty node of this class. Concrete statements
  // here pass one and can be registered for reading from a stream; the abstract bases leave it
  // out.
  static const TClass info("TzkSqlDECLAREStatement", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlDECLAREStatement>);
  return info;
}

TzkSqlDECLAREStatement::TzkSqlDECLAREStatement(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlDECLAREStatement::~TzkSqlDECLAREStatement() = default;

TzkSqlParmDef& TzkSqlDECLAREStatement::AddVariable(std::string_view name, TzkFieldType type, int32_t decimals,
                                                   int32_t size, std::string_view characterSet, int32_t codePage,
                                                   std::string_view collation, int32_t locale, uint8_t defaultKind,
                                                   std::unique_ptr<TzkSqlNode> literal) {
  // Adds one variable with mode in-out. The default must be a literal node; anything else raises
  // before the variable enters the list, and the node is then freed with the argument.
  TVariable variable;
  variable.def = std::make_unique<TzkSqlParmDef>();
  TzkSqlParmDef& def = *variable.def;
  def.Name = name;
  def.FieldType = type;
  def.Decimals = decimals;
  def.Size = size;
  def.CharacterSet = characterSet;
  def.CodePage = codePage;
  def.Collation = collation;
  def.LocaleId = locale;
  def.Mode = zkParamInOut;
  def.DefaultKind = defaultKind;
  if (literal) {
    if (!dynamic_cast<TzkSqlLiteral*>(literal.get())) throw EInvalidCast("Invalid class typecast");
    // The adapter presents the literal node as a default value and holds a plain pointer to it. It
    // must be made before the literal is moved on the lines below, since the source pointer is
    // null afterwards. Both are kept in the same TVariable, and moving that into the vector does
    // not change the address of either object.
    variable.adapter = std::make_unique<TLiteralDefault>(literal.get());
    def.DefaultLiteral = variable.adapter.get();
    variable.literal = std::move(literal);
  }
  variables_.push_back(std::move(variable));
  return def;
}

void TzkSqlDECLAREStatement::AddVariables(const std::vector<std::string>& names, TzkFieldType type, int32_t decimals,
                                          int32_t size, uint8_t defaultKind, std::unique_ptr<TzkSqlNode> literal) {
  // One DECLARE can introduce several names. Each name receives its own clone of the default
  // because a TVariable owns its literal: DECLARE a, b with the default 1 makes two variables with
  // two separate literal nodes. String options are left empty.
  for (const std::string& name : names) {
    AddVariable(name, type, decimals, size, {}, 0, {}, 0, defaultKind, literal ? literal->Clone(this) : nullptr);
  }
}

void TzkSqlDECLAREStatement::TLiteralDefault::GetDefaultValue(TzkSqlContext* context, TzkVariant& value) {
  // The default may be a NULL literal, so the scope object has to stay alive while the literal is
  // evaluated. The cast below relies on the class check made in AddVariable.
  TzkSqlNullLiteralScope allowNull(context);
  static_cast<TzkSqlLiteral*>(literal_)->GetValue(context, value);
}

void TzkSqlDECLAREStatement::Prepare(bool, TzkSqlContext*) {}

// Executing a DECLARE does nothing because its variables already exist: zkSqlGatherVariables
// collected them and the routine declared them in its context before the body started. A variable
// is thus known from the start of the call and not from the point where its DECLARE stands.
TzkErrorCode TzkSqlDECLAREStatement::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  return 0;
}

void TzkSqlDECLAREStatement::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlDECLAREStatement>(source);
  variables_.clear();
  for (const TVariable& v : s.variables_) {
    const TzkSqlParmDef& d = *v.def;
    // Goes through AddVariable so that the copy gets its own literal and an adapter that points to
    // it. AddVariable sets the mode to in-out, so the source's mode is put back through the
    // returned reference.
    AddVariable(d.Name, d.FieldType, d.Decimals, d.Size, d.CharacterSet, d.CodePage, d.Collation, d.LocaleId,
                d.DefaultKind, v.literal ? v.literal->Clone(this) : nullptr)
        .Mode = d.Mode;
  }
}

std::unique_ptr<TzkSqlNode> TzkSqlDECLAREStatement::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlDECLAREStatement>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlDECLAREStatement::Equals(const TzkSqlNode& other) const {
  const auto* o = dynamic_cast<const TzkSqlDECLAREStatement*>(&other);
  if (!o || &other.ClassInfo() != &ClassInfo() || o->variables_.size() != variables_.size()) return false;
  for (size_t i = 0; i < variables_.size(); ++i) {
    // Works on copies whose default pointers are cleared. Those pointers lead to adapters that
    // belong to one variable each, so comparing them would report equal declarations as different;
    // the literals behind them are compared instead.
    TzkSqlParmDef a = *variables_[i].def, b = *o->variables_[i].def;
    a.DefaultLiteral = b.DefaultLiteral = nullptr;  // compared as nodes below
    if (!zkParmDefEquals(a, b) || !zkSqlNodesEqual(variables_[i].literal.get(), o->variables_[i].literal.get())) {
      return false;
    }
  }
  return true;
}

void TzkSqlDECLAREStatement::LoadFromPSM(TzkSqlPSMReader& reader) {
  variables_.clear();
  // Field order: name, type, decimals, size, character set, collation, locale, code page, default
  // kind, literal. Decimals come before size here, while the parameter lists of functions and
  // procedures store size first. The mode is not in the stream, so variables read back are in-out
  // again.
  const int32_t count = reader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = reader.ReadString();
    const auto type = static_cast<TzkFieldType>(reader.ReadInteger());
    const int32_t decimals = reader.ReadInteger();
    const int32_t size = reader.ReadInteger();
    const std::string characterSet = reader.ReadString();
    const std::string collation = reader.ReadString();
    const int32_t locale = reader.ReadInteger();
    const int32_t codePage = reader.ReadInteger();
    const auto defaultKind = static_cast<uint8_t>(reader.ReadInteger());
    std::unique_ptr<TzkSqlNode> literal = reader.ReadOptionalNode(this);
    AddVariable(name, type, decimals, size, characterSet, codePage, collation, locale, defaultKind,
                std::move(literal));
  }
}

void TzkSqlDECLAREStatement::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(static_cast<int32_t>(variables_.size()));
  for (const TVariable& v : variables_) {
    const TzkSqlParmDef& d = *v.def;
    writer.WriteString(d.Name);
    writer.WriteInteger(d.FieldType);
    writer.WriteInteger(d.Decimals);
    writer.WriteInteger(d.Size);
    writer.WriteString(d.CharacterSet);
    writer.WriteString(d.Collation);
    writer.WriteInteger(d.LocaleId);
    writer.WriteInteger(d.CodePage);
    writer.WriteInteger(d.DefaultKind);
    writer.WriteOptionalNode(v.literal.get());
  }
}

void TzkSqlDECLAREStatement::EmitSQL(TzkWideString& text) const {
  // Gives the names without types or defaults, so the text serves for display and cannot be parsed
  // back into the same statement.
  text = u"DECLARE ";
  for (size_t i = 0; i < variables_.size(); ++i) {
    if (i) text += u", ";
    text += zkStringToWideString(variables_[i].def->Name);
  }
}

void TzkSqlDECLAREStatement::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  // Reports the statement itself and does not go into the default literals.
  callback(userData, this, data);
}

// ---- SET ---------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlSETStatement::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlSETStatement", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlSETStatement>);
  return info;
}

TzkSqlSETStatement::TzkSqlSETStatement(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlSETStatement::~TzkSqlSETStatement() = default;

// Stores a clone under this statement; the expression passed in is freed on return. A null
// argument clears the value.
void TzkSqlSETStatement::SetValue(std::unique_ptr<TzkSqlCondExp> value) { value_ = CloneAs(value.get(), this); }

void TzkSqlSETStatement::CheckTimeIntoTimestamp(TzkSqlContext* context) {
  // The check concerns an assignment of a plain value to a variable. Column targets, SET to NULL
  // or DEFAULT, a missing context and a name the context does not know are let through without a
  // message.
  if (ColumnTarget || ValueKind != zkSetValue || !value_ || !context) return;
  TzkSqlParmDef* declaration = nullptr;
  if (!context->FindVariable(GetName(), declaration) || !declaration) return;
  // Example: with a variable declared as zktDateTime, an expression of type zktTime is refused
  // because it has no date part, while a zktDateTime expression passes.
  if (declaration->FieldType == zktDateTime && value_->GetType(context) == zktTime) {
    throw EzkSqlPSMException("You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
  }
}

TzkSqlFieldProxy* TzkSqlSETStatement::ResolveTarget(TzkSqlContext* context) {
  bool outer = false;
  TzkSqlNode* parent = Parent();
  // The search starts at the parent, so the name is looked up among the columns visible where the
  // statement stands. A statement without a parent has no column target.
  return parent ? parent->ResolveColumn(context, false, GetQualifier(), GetName(), name_.PosText(), this, 0, outer,
                                        true)
                : nullptr;
}

void TzkSqlSETStatement::Prepare(bool preliminary, TzkSqlContext* context) {
  // Only the preliminary pass checks the types, which reports the mistake before the routine runs.
  // Execute repeats the check, because a statement can be run without this pass having seen the
  // variable's declaration.
  if (preliminary) CheckTimeIntoTimestamp(context);
}

TzkErrorCode TzkSqlSETStatement::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  if (!context) throw EzkSqlPSMException("SET may not appear in a non-function block");
  switch (ValueKind) {
    case zkSetNull:
      if (ColumnTarget) {
        if (TzkSqlFieldProxy* field = ResolveTarget(context)) field->SetValue(TzkVariant::Null(), false, false);
      } else {
        context->SetValue(GetName(), TzkVariant::Null(), nullptr);
      }
      return 0;
    case zkSetDefault:
      if (ColumnTarget) throw EzkSqlPSMException("DEFAULT cannot be used in this context");
      // DEFAULT is carried out by the context, which resets the variable from its declaration.
      // Columns have no such declaration here and were refused on the line above.
      context->ResetVariable(GetName());
      return 0;
    default:
      break;
  }
  if (ColumnTarget) {
    // The target is resolved before the value is computed, so an unknown column is reported
    // without running the expression and its side effects.
    if (!ResolveTarget(context)) {
      TzkWideString text;
      EmitSQL(text);
      throw EzkSqlPSMException("Cannot bind field in " + zkWideStringToString(text));
    }
    TzkVariant value;
    value_->GetValue(context, value);
    // The column is looked up a second time after the expression has been evaluated, so the value
    // goes to the field that is current now and not to one obtained before the expression ran.
    if (TzkSqlFieldProxy* field = ResolveTarget(context)) field->SetValue(value, false, false);
    return 0;
  }
  // Checked again with the running context, before the value is computed. An offending assignment
  // therefore leaves the variable unchanged.
  CheckTimeIntoTimestamp(context);
  TzkVariant value;
  value_->GetValue(context, value);
  context->SetValue(GetName(), value, nullptr);
  return 0;
}

bool TzkSqlSETStatement::ReferencesTable(const std::string& table) { return zkSqlTreeReferencesTable(value_.get(), table); }

bool TzkSqlSETStatement::ReferencesColumn(const std::string& table, const std::string& column) {
  return zkSqlTreeReferencesColumn(value_.get(), table, column);
}

bool TzkSqlSETStatement::Simplify() { return value_ && value_->Simplify(); }

void TzkSqlSETStatement::Unprepare() {
  if (value_) value_->Unprepare();
}

void TzkSqlSETStatement::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlSETStatement>(source);
  name_.Assign(s.name_);
  qualifier_.Assign(s.qualifier_);
  ColumnTarget = s.ColumnTarget;
  ValueKind = s.ValueKind;
  value_ = CloneAs(s.value_.get(), this);
}

std::unique_ptr<TzkSqlNode> TzkSqlSETStatement::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlSETStatement>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlSETStatement::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlSETStatement&>(other);
  return zkSameTextAscii(GetName(), o.GetName()) && ColumnTarget == o.ColumnTarget && ValueKind == o.ValueKind &&
         zkSqlNodesEqual(value_.get(), o.value_.get());
}

void TzkSqlSETStatement::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Field order: name, value kind, optional value, column flag, qualifier. The value is absent for
  // SET to NULL or DEFAULT, hence the optional read.
  name_.Set(reader.ReadString());
  ValueKind = static_cast<uint8_t>(reader.ReadInteger());
  value_ = PsmReadOptionalAs<TzkSqlCondExp>(reader, this);
  ColumnTarget = reader.ReadBoolean();
  qualifier_.Set(reader.ReadString());
}

void TzkSqlSETStatement::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetName());
  writer.WriteInteger(ValueKind);
  writer.WriteOptionalNode(value_.get());
  writer.WriteBoolean(ColumnTarget);
  writer.WriteString(GetQualifier());
}

void TzkSqlSETStatement::EmitSQL(TzkWideString& text) const {
  text = u"SET ";
  if (!GetQualifier().empty()) text += zkStringToWideString(GetQualifier()) + u".";
  text += zkStringToWideString(GetName());
  if (value_ && ValueKind == zkSetValue) {
    // The value follows the name directly (a condition's text starts with
    // a blank): "SET v1".
    std::u16string value = TextOf(value_.get());
    // Strips the leading blanks. When the text consists of blanks alone the search returns npos,
    // and the whole text is erased instead.
    value.erase(0, value.find_first_not_of(u' ') == std::u16string::npos ? value.size() : value.find_first_not_of(u' '));
    text += value;
  } else {
    text += u" NULL";
  }
}

void TzkSqlSETStatement::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                        bool includeQueries) {
  callback(userData, this, data);
  if (value_) value_->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- IF ----------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlElseIfBlock::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlElseIfBlock", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlElseIfBlock>);
  return info;
}

TzkSqlElseIfBlock::TzkSqlElseIfBlock(TzkSqlNode* parent) : TzkSqlNode(parent) {}
TzkSqlElseIfBlock::~TzkSqlElseIfBlock() = default;

void TzkSqlElseIfBlock::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlElseIfBlock>(source);
  // The copies get this branch as their parent and not the enclosing IF, so climbing from a
  // statement in the block passes the branch first.
  Condition = CloneAs(s.Condition.get(), this);
  Block = CloneAs(s.Block.get(), this);
}

std::unique_ptr<TzkSqlNode> TzkSqlElseIfBlock::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlElseIfBlock>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlElseIfBlock::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlElseIfBlock&>(other);
  return zkSqlNodesEqual(Condition.get(), o.Condition.get()) && zkSqlNodesEqual(Block.get(), o.Block.get());
}

void TzkSqlElseIfBlock::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Both parts are mandatory in the stream, condition first. SaveToPSM dereferences them without a
  // test, so a branch must be complete before it is stored.
  Condition = ReadAs<TzkSqlCondExp>(reader, this);
  Block = ReadAs<TzkSqlStatementBlock>(reader, this);
}

void TzkSqlElseIfBlock::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Condition);
  writer.WriteNode(*Block);
}

void TzkSqlElseIfBlock::EmitSQL(TzkWideString& text) const {
  text = u" ELSEIF " + TextOf(Condition.get()) + u" THEN " + TextOf(Block.get());
}

void TzkSqlElseIfBlock::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  // The branch node itself is not reported to the callback; visitors receive its condition and its
  // block. Code that needs the branch objects has to go through the IF statement.
  if (Condition) Condition->EnumerateNodes(callback, userData, data, includeQueries);
  if (Block) Block->EnumerateNodes(callback, userData, data, includeQueries);
}

const TzkSqlNode::TClass& TzkSqlIfStatement::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlIfStatement", &TzkSqlRootNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlIfStatement>);
  return info;
}

TzkSqlIfStatement::TzkSqlIfStatement(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlIfStatement::~TzkSqlIfStatement() = default;

TzkSqlElseIfBlock& TzkSqlIfStatement::AddElseIf(std::unique_ptr<TzkSqlCondExp> condition,
                                                std::unique_ptr<TzkSqlStatementBlock> block) {
  // The list is created with the first ELSEIF, so an IF without such branches has a null elseIfs_.
  // Users of the list test the pointer before walking it.
  if (!elseIfs_) elseIfs_ = std::make_unique<std::vector<std::unique_ptr<TzkSqlElseIfBlock>>>();
  auto branch = std::make_unique<TzkSqlElseIfBlock>(this);
  // Condition and block are cloned with the branch as parent. Names inside them are resolved by
  // climbing from there through the branch to the IF and its surroundings.
  branch->Condition = CloneAs(condition.get(), branch.get());
  branch->Block = CloneAs(block.get(), branch.get());
  elseIfs_->push_back(std::move(branch));
  return *elseIfs_->back();
}

void TzkSqlIfStatement::Prepare(bool preliminary, TzkSqlContext* context) {
  // Prepares the blocks of every branch, since which one will run is not known yet. Conditions are
  // not prepared here; Execute evaluates them directly.
  if (Then) Then->Prepare(preliminary, context);
  if (Else) Else->Prepare(preliminary, context);
  if (elseIfs_) {
    for (auto& branch : *elseIfs_) {
      if (branch->Block) branch->Block->Prepare(preliminary, context);
    }
  }
}

TzkErrorCode TzkSqlIfStatement::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                        int32_t& rowsRead, int32_t& rowsAffected) {
  // Conditions are tried in written order and the first one that is stTrue decides; later ones are
  // not evaluated. An unknown result, such as a comparison with NULL, counts as not true, so IF
  // NULL > 1 goes on to the ELSEIF conditions and then to ELSE.
  TzkSqlStatementBlock* chosen = nullptr;
  bool any = false;
  if (Condition->Evaluate(context) == stTrue) {
    chosen = Then.get(), any = true;
  } else if (elseIfs_) {
    for (auto& branch : *elseIfs_) {
      if (branch->Condition->Evaluate(context) == stTrue) {
        chosen = branch->Block.get(), any = true;
        break;
      }
    }
  }
  // The flag is separate from the chosen block because a branch can match and still have no block.
  // In that case ELSE must not run, and the statement ends successfully on the next line.
  if (!any && Else) chosen = Else.get(), any = true;
  if (!any || !chosen) return 0;
  zkAssert(context != nullptr, "IF executed without a context");
  // The scope is opened after the conditions have been evaluated and covers the chosen block
  // alone. It is popped on every way out, including an exception from the block.
  TPushedScope scope(context, zkScopeBlock);
  return ExecuteBlock(chosen, context, live, cursor, rowsRead, rowsAffected);
}

bool TzkSqlIfStatement::ReferencesTable(const std::string& table) {
  // The search runs over conditions and blocks in the order IF, ELSEIF, ELSE and stops at the
  // first hit. Conditions are expressions and are walked as trees, while blocks answer for
  // themselves.
  if (zkSqlTreeReferencesTable(Condition.get(), table) || (Then && Then->ReferencesTable(table))) return true;
  if (elseIfs_) {
    for (auto& branch : *elseIfs_) {
      if (zkSqlTreeReferencesTable(branch->Condition.get(), table) || branch->Block->ReferencesTable(table)) return true;
    }
  }
  return Else && Else->ReferencesTable(table);
}

bool TzkSqlIfStatement::ReferencesColumn(const std::string& table, const std::string& column) {
  if (zkSqlTreeReferencesColumn(Condition.get(), table, column) || (Then && Then->ReferencesColumn(table, column))) {
    return true;
  }
  if (elseIfs_) {
    for (auto& branch : *elseIfs_) {
      if (zkSqlTreeReferencesColumn(branch->Condition.get(), table, column) ||
          branch->Block->ReferencesColumn(table, column)) {
        return true;
      }
    }
  }
  return Else && Else->ReferencesColumn(table, column);
}

bool TzkSqlIfStatement::Simplify() {
  if (Condition && Condition->Simplify()) return true;
  if (Then && Then->Simplify()) return true;
  return Else && Else->Simplify();
}

void TzkSqlIfStatement::Unprepare() {
  if (Condition) Condition->Unprepare();
  if (Then) Then->Unprepare();
  if (Else) Else->Unprepare();
  if (elseIfs_) {
    for (auto& branch : *elseIfs_) {
      if (branch->Condition) branch->Condition->Unprepare();
      if (branch->Block) branch->Block->Unprepare();
    }
  }
}

void TzkSqlIfStatement::SetDatabase(IzkSqlDatabaseLink* database) {
  // A block keeps its own link to the database, so the new one has to be passed on to the THEN,
  // ELSE and ELSEIF blocks.
  TzkSqlRootNode::SetDatabase(database);
  if (Then) Then->SetDatabase(database);
  if (Else) Else->SetDatabase(database);
  if (elseIfs_) {
    for (auto& branch : *elseIfs_) {
      if (branch->Block) branch->Block->SetDatabase(database);
    }
  }
}

void TzkSqlIfStatement::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlIfStatement>(source);
  Condition = CloneAs(s.Condition.get(), this);
  Then = CloneAs(s.Then.get(), this);
  Else = CloneAs(s.Else.get(), this);
  // The old branches are dropped first, so an IF assigned from one without ELSEIF ends up with no
  // list, just like its source.
  elseIfs_.reset();
  if (s.elseIfs_) {
    elseIfs_ = std::make_unique<std::vector<std::unique_ptr<TzkSqlElseIfBlock>>>();
    for (auto& branch : *s.elseIfs_) elseIfs_->push_back(CloneAs(branch.get(), this));
  }
}

std::unique_ptr<TzkSqlNode> TzkSqlIfStatement::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlIfStatement>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlIfStatement::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlIfStatement&>(other);
  if (!zkSqlNodesEqual(Condition.get(), o.Condition.get()) || !zkSqlNodesEqual(Then.get(), o.Then.get()) ||
      !zkSqlNodesEqual(Else.get(), o.Else.get()) || GetElseIfCount() != o.GetElseIfCount() ||
      (elseIfs_ == nullptr) != (o.elseIfs_ == nullptr)) {
    return false;
  }
  for (int32_t i = 0; i < GetElseIfCount(); ++i) {
    if (!(*elseIfs_)[static_cast<size_t>(i)]->Equals(*(*o.elseIfs_)[static_cast<size_t>(i)])) return false;
  }
  return true;
}

void TzkSqlIfStatement::LoadFromPSM(TzkSqlPSMReader& reader) {
  Condition = ReadAs<TzkSqlCondExp>(reader, this);
  Then = PsmReadOptionalAs<TzkSqlStatementBlock>(reader, this);
  Else = PsmReadOptionalAs<TzkSqlStatementBlock>(reader, this);
  elseIfs_.reset();
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) {
    // The list is made when the first branch arrives. With a count of 0 the pointer stays null, as
    // it is for a newly built statement, and Equals, which compares the presence of the list,
    // still finds the two equal.
    if (!elseIfs_) elseIfs_ = std::make_unique<std::vector<std::unique_ptr<TzkSqlElseIfBlock>>>();
    elseIfs_->push_back(ReadAs<TzkSqlElseIfBlock>(reader, this));
  }
}

void TzkSqlIfStatement::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Condition);
  writer.WriteOptionalNode(Then.get());
  writer.WriteOptionalNode(Else.get());
  writer.WriteInteger(GetElseIfCount());
  if (elseIfs_) {
    for (auto& branch : *elseIfs_) writer.WriteNode(*branch);
  }
}

void TzkSqlIfStatement::EmitSQL(TzkWideString& text) const {
  text = u"IF " + TextOf(Condition.get()) + u" THEN " + TextOf(Then.get());
  if (elseIfs_) {
    for (auto& branch : *elseIfs_) text += TextOf(branch.get());
  }
  if (Else) text += u" ELSE " + TextOf(Else.get());
  text += u" END IF";
}

void TzkSqlIfStatement::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  // The order is condition, THEN, ELSE and then the ELSEIF branches, which is not the order of the
  // text. It matters to visitors that keep the first of several matches, such as the gathering of
  // variable names.
  if (Condition) Condition->EnumerateNodes(callback, userData, data, includeQueries);
  if (Then) Then->EnumerateNodes(callback, userData, data, includeQueries);
  if (Else) Else->EnumerateNodes(callback, userData, data, includeQueries);
  if (elseIfs_) {
    for (auto& branch : *elseIfs_) branch->EnumerateNodes(callback, userData, data, includeQueries);
  }
}

// ---- Loops -------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkPSMSqlStatementBlock::StaticClassInfo() noexcept {
  // Common base of WHILE and REPEAT. It holds the condition and the body with their copying,
  // streaming and searching; the derived classes add the order in which the two are run. It has no
  // factory, as it does not appear in a stream under its own name.
  static const TClass info("TzkPSMSqlStatementBlock", &TzkSqlStatementBlock::StaticClassInfo());
  return info;
}
const TzkSqlNode::TClass& TzkSqlWHILE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlWHILE", &TzkPSMSqlStatementBlock::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlWHILE>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlREPEAT::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlREPEAT", &TzkPSMSqlStatementBlock::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlREPEAT>);
  return info;
}

TzkPSMSqlStatementBlock::TzkPSMSqlStatementBlock(TzkSqlNode* parent) : TzkSqlStatementBlock(parent) {}
TzkPSMSqlStatementBlock::~TzkPSMSqlStatementBlock() = default;

void TzkPSMSqlStatementBlock::Prepare(bool preliminary, TzkSqlContext* context) {
  if (Body) Body->Prepare(preliminary, context);
}

bool TzkPSMSqlStatementBlock::ReferencesTable(const std::string& table) {
  return zkSqlTreeReferencesTable(Condition.get(), table) || (Body && Body->ReferencesTable(table));
}

bool TzkPSMSqlStatementBlock::ReferencesColumn(const std::string& table, const std::string& column) {
  return zkSqlTreeReferencesColumn(Condition.get(), table, column) || (Body && Body->ReferencesColumn(table, column));
}

void TzkPSMSqlStatementBlock::Unprepare() {
  if (Condition) Condition->Unprepare();
  if (Body) Body->Unprepare();
}

void TzkPSMSqlStatementBlock::SetDatabase(IzkSqlDatabaseLink* database) {
  TzkSqlStatementBlock::SetDatabase(database);
  if (Body) Body->SetDatabase(database);
}

void TzkPSMSqlStatementBlock::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkPSMSqlStatementBlock>(source);
  Condition = CloneAs(s.Condition.get(), this);
  Body = CloneAs(s.Body.get(), this);
}

bool TzkPSMSqlStatementBlock::Equals(const TzkSqlNode& other) const {
  // The class test comes first, so a WHILE and a REPEAT with the same condition and body are
  // different.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkPSMSqlStatementBlock&>(other);
  return zkSqlNodesEqual(Condition.get(), o.Condition.get()) && zkSqlNodesEqual(Body.get(), o.Body.get());
}

void TzkPSMSqlStatementBlock::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The condition precedes the body in the stream for both loop kinds, even though REPEAT tests it
  // last.
  Condition = ReadAs<TzkSqlCondExp>(reader, this);
  Body = ReadAs<TzkSqlStatementBlock>(reader, this);
}

void TzkPSMSqlStatementBlock::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Condition);
  writer.WriteNode(*Body);
}

void TzkPSMSqlStatementBlock::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                             bool includeQueries) {
  callback(userData, this, data);
  if (Condition) Condition->EnumerateNodes(callback, userData, data, includeQueries);
  if (Body) Body->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkPSMSqlStatementBlock::RunPass(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                      int32_t& rowsRead, int32_t& rowsAffected, TzkErrorCode& result,
                                      bool releasePrevious) {
  // On the first pass releasePrevious is false, so a cursor that was there before the loop is left
  // alone. Later passes free what the pass before them opened: if pass 1 opens A and pass 2 opens
  // B, A is freed before pass 2 and B remains as the loop's result. A last pass that opens nothing
  // leaves no cursor.
  if (releasePrevious && cursor) {
    // The cursor a previous pass left is not the loop's result.
    TzkServerObjectPtr<TzkAbstractCursor> previous(std::exchange(cursor, nullptr));
  }
  // Each pass has its own loop scope, so a mark that ends one pass does not carry over to the
  // next.
  TPushedScope scope(context, zkScopeLoop);
  result = ExecuteBlock(Body.get(), context, live, cursor, rowsRead, rowsAffected);
  // The loop goes on when the body succeeded and its scope has not been marked as done. The scope
  // is asked here, before the guard pops it at the end of the function.
  return result == 0 && !scope.Scope()->Done();
}

TzkErrorCode TzkSqlWHILE::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                  int32_t& rowsRead, int32_t& rowsAffected) {
  zkAssert(context != nullptr && Body != nullptr, "WHILE executed without a context or a body");
  TzkErrorCode result = 0;
  bool first = true;
  // The condition is tested before each pass and must be stTrue; false and unknown both end the
  // loop. If it fails at once the body does not run, the result is 0 and the caller's cursor is
  // untouched.
  while (Condition->Evaluate(context) == stTrue) {
    const bool goOn = RunPass(context, live, cursor, rowsRead, rowsAffected, result, !first);
    first = false;
    // Ends the loop after an error code or a mark in the scope, without evaluating the condition
    // again. The code of the last pass is the loop's result.
    if (!goOn) break;
  }
  return result;
}

bool TzkSqlWHILE::Simplify() { return Condition && Condition->Simplify(); }

std::unique_ptr<TzkSqlNode> TzkSqlWHILE::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlWHILE>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlWHILE::EmitSQL(TzkWideString& text) const {
  text = u"WHILE " + TextOf(Condition.get()) + u" DO " + TextOf(Body.get()) + u" END WHILE";
}

TzkErrorCode TzkSqlREPEAT::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                   int32_t& rowsRead, int32_t& rowsAffected) {
  zkAssert(context != nullptr && Body != nullptr, "REPEAT executed without a context or a body");
  TzkErrorCode result = 0;
  bool first = true;
  // The body runs at least once and UNTIL is tested after it. Example: with v = 0, a body that
  // adds 1 and UNTIL v >= 3, the passes leave 1, 2 and 3 and the loop stops after the third. An
  // unknown condition is not stTrue and so lets the loop continue.
  for (;;) {
    const bool goOn = RunPass(context, live, cursor, rowsRead, rowsAffected, result, !first);
    first = false;
    // The order of the two tests matters: after an error or a break the condition is not
    // evaluated, so it cannot fail or have effects once the loop is over.
    if (!goOn || Condition->Evaluate(context) == stTrue) break;
  }
  return result;
}

bool TzkSqlREPEAT::Simplify() { return (Condition && Condition->Simplify()) || (Body && Body->Simplify()); }

std::unique_ptr<TzkSqlNode> TzkSqlREPEAT::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlREPEAT>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlREPEAT::EmitSQL(TzkWideString& text) const {
  text = u" REPEAT" + TextOf(Body.get()) + u" UNTIL " + TextOf(Condition.get()) + u" END REPEAT";
}

// ---- LEAVE and ITERATE ---------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlBreakStatement::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlBreakStatement", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlBreakStatement>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlContinueStatement::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlContinueStatement", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlContinueStatement>);
  return info;
}

TzkErrorCode TzkSqlBreakStatement::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  if (!context) throw Exception("BREAK may not appear outside loops");
  // The request is recorded in the context and the statement itself succeeds. The enclosing loop
  // notices it in RunPass, after the body has returned.
  context->BreakLoop();
  return 0;
}

std::unique_ptr<TzkSqlNode> TzkSqlBreakStatement::Clone(TzkSqlNode* parent) const {
  // The statement has no state of its own besides its parent, so a new node is a full copy.
  return std::make_unique<TzkSqlBreakStatement>(parent);
}

TzkErrorCode TzkSqlContinueStatement::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&,
                                              int32_t&) {
  if (!context) throw Exception("CONTINUE may not appear outside loops");
  // Works like LEAVE: the context keeps the request, and a result of 0 tells the enclosing blocks
  // that nothing failed.
  context->ContinueLoop();
  return 0;
}

std::unique_ptr<TzkSqlNode> TzkSqlContinueStatement::Clone(TzkSqlNode* parent) const {
  return std::make_unique<TzkSqlContinueStatement>(parent);
}

// ---- RETURN --------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlRETURN::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlRETURN", &TzkSqlRootNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlRETURN>);
  return info;
}

TzkSqlRETURN::TzkSqlRETURN(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlRETURN::~TzkSqlRETURN() = default;

// RETURN has no preparation step and raises when asked for one. Execute works on the value or
// query as it stands.
void TzkSqlRETURN::Prepare(bool, TzkSqlContext*) { RaiseNotImplemented("TzkSqlRETURN.Bind"); }

TzkErrorCode TzkSqlRETURN::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                   int32_t& rowsRead, int32_t& rowsAffected) {
  if (!context) throw EzkSqlPSMException("RETURN may not appear in a non-function block");
  // Climbs to the routine that contains this statement to see whether RETURN is allowed here. The
  // nearest routine or trigger ends the climb, so a TRY block is refused only when it lies between
  // the RETURN and its routine. Inside a procedure's TRY block the message about TRY comes first.
  for (TzkSqlNode* node = Parent(); node; node = node->Parent()) {
    if (zkSameTextAscii(node->ClassName(), "TzkSqlTRY")) {
      throw EzkSqlPSMException("Calling RETURN from within a TRY..CATCH..END block is not supported");
    }
    if (auto* routine = dynamic_cast<TzkSqlAbstractFunc*>(node)) {
      if (routine->IsProcedure()) throw Exception("Calling RETURN from a procedure is not allowed");
      break;
    }
    if (zkSameTextAscii(node->ClassName(), "TzkSqlCREATETRIGGER")) break;
  }
  {
    // Covers the evaluation of the value or query, so that RETURN NULL is accepted, and ends
    // before the routine is told to stop.
    TzkSqlNullLiteralScope allowNull(context);
    if (Value) {
      TzkVariant value;
      Value->GetValue(context, value);
      // The value does not travel through the return code. It is put into the result variable,
      // from which EvaluateValues reads it after the body has ended.
      context->SetValue(zkSqlResultVariable, value, nullptr);
    } else if (Query) {
      const bool wasLive = live;
      const TzkErrorCode code = Query->Execute(context, live, cursor, rowsRead, rowsAffected);
      (void)wasLive;
      // A failed query hands its code upwards without marking the routine as returned; the
      // non-zero code is what stops the enclosing blocks. On success the cursor the query opened
      // is the routine's result.
      if (code != 0) return code;
    }
  }
  // Marks the routine as finished, which makes the enclosing blocks and loops stop although this
  // statement reports success. A RETURN with neither value nor query does nothing more than this.
  context->ReturnFromRoutine();
  return 0;
}

bool TzkSqlRETURN::ReferencesTable(const std::string& table) {
  return zkSqlTreeReferencesTable(Value.get(), table) || (Query && Query->ReferencesTable(table));
}

bool TzkSqlRETURN::ReferencesColumn(const std::string& table, const std::string& column) {
  return zkSqlTreeReferencesColumn(Value.get(), table, column) || (Query && Query->ReferencesColumn(table, column));
}

void TzkSqlRETURN::Unprepare() {
  if (Value) Value->Unprepare();
  if (Query) Query->Unprepare();
}

void TzkSqlRETURN::SetDatabase(IzkSqlDatabaseLink* database) {
  TzkSqlRootNode::SetDatabase(database);
  if (Query) Query->SetDatabase(database);
}

void TzkSqlRETURN::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlRETURN>(source);
  Value = CloneAs(s.Value.get(), this);
  Query = CloneAs(s.Query.get(), this);
}

std::unique_ptr<TzkSqlNode> TzkSqlRETURN::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlRETURN>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlRETURN::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlRETURN&>(other);
  return zkSqlNodesEqual(Value.get(), o.Value.get()) && zkSqlNodesEqual(Query.get(), o.Query.get());
}

// Form: 0 a value, 1 a query, 2 neither.
void TzkSqlRETURN::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Both parts are cleared first, so a node that is loaded again does not keep the part belonging
  // to its former form.
  Value.reset();
  Query.reset();
  switch (reader.ReadInteger()) {
    case 0:
      Value = ReadAs<TzkSqlCondExp>(reader, this);
      break;
    case 1:
      Query = ReadAs<TzkSqlRootNode>(reader, this);
      break;
    case 2:
      break;
    default:
      throw EReadError("Invalid RETURN form in the node stream");
  }
}

void TzkSqlRETURN::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // The value takes precedence if both parts are set. The number written selects the matching case
  // in LoadFromPSM, so the two must be changed together.
  if (Value) {
    writer.WriteInteger(0);
    writer.WriteNode(*Value);
  } else if (Query) {
    writer.WriteInteger(1);
    writer.WriteNode(*Query);
  } else {
    writer.WriteInteger(2);
  }
}

void TzkSqlRETURN::EmitSQL(TzkWideString& text) const {
  text = u" RETURN " + (Value ? TextOf(Value.get()) : TextOf(Query.get()));
}

void TzkSqlRETURN::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Value) Value->EnumerateNodes(callback, userData, data, includeQueries);
  if (Query) Query->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- Registration ----------------------------------------------------------------------------

void zksqlPSMRegisterClasses() {
  // Contains the classes of this file that have a node factory. The abstract bases are left out
  // because no node of exactly their class can be built. A new concrete statement needs an entry
  // here as well as its factory.
  for (const TzkSqlNode::TClass* cls :
       {&TzkSqlCREATEFUNC::StaticClassInfo(), &TzkSqlExecStatement::StaticClassInfo(),
        &TzkSqlLogStatement::StaticClassInfo(), &TzkSqlRETURN::StaticClassInfo(), &TzkSqlDECLAREStatement::StaticClassInfo(),
        &TzkSqlSETStatement::StaticClassInfo(), &TzkSqlWHILE::StaticClassInfo(), &TzkSqlIfStatement::StaticClassInfo(),
        &TzkSqlElseIfBlock::StaticClassInfo(), &TzkSqlBreakStatement::StaticClassInfo(),
        &TzkSqlContinueStatement::StaticClassInfo(), &TzkSqlCREATEPROC::StaticClassInfo(),
        &TzkSqlREPEAT::StaticClassInfo()}) {
    zkRegisterPSMClass(*cls);
  }
  // The routine store's searches read these.
  zkSetSqlPSMNodeClass(TzkSqlPSMKind::Function, &TzkSqlCREATEFUNC::StaticClassInfo());
  zkSetSqlPSMNodeClass(TzkSqlPSMKind::Procedure, &TzkSqlCREATEPROC::StaticClassInfo());
}

// Node classes stay registered until the registry is freed.
void zksqlPSMUnregisterClasses() noexcept {
  zkSetSqlPSMNodeClass(TzkSqlPSMKind::Function, nullptr);
  zkSetSqlPSMNodeClass(TzkSqlPSMKind::Procedure, nullptr);
}

// ---- Stored routines -----------------------------------------------------------------------

namespace {

// What one walk over a routine learns about its use of data, for comparison with the declared
// access.
struct TAccessMarks {
  bool reads = false;
  bool modifies = false;
  TzkSqlNode* refused = nullptr;  // a statement that loses its meaning in the stream
};

void AccessVisitor(void* userData, TzkSqlNode* node, void*) {
  auto& marks = *static_cast<TAccessMarks*>(userData);
  // Data access is recognised by exact class name. A CALL sets no mark here; the access of the
  // routine it names is compared with the caller's when the CALL is resolved.
  const std::string_view name = node->ClassName();
  if (name == "TzkSqlSELECT") marks.reads = true;
  if (name == "TzkSqlINSERT" || name == "TzkSqlUPDATE" || name == "TzkSqlDELETE") marks.modifies = true;
  if (!marks.refused && node->IsRootNode()) {
    if (auto* root = dynamic_cast<TzkSqlRootNode*>(node); root && !root->KeepsMeaningInNodeStream()) {
      marks.refused = node;
    }
  }
}

void RaiseCode(TzkErrorCode code) {
  // Turns an error code into an exception for callers that have no code to return. 0 means
  // success.
  if (code != 0) throw EzkSqlDatabaseProxyException(code);
}

// Frees a cursor a routine body left behind.
void DropCursor(TzkAbstractCursor*& cursor) {
  if (cursor) TzkServerObjectPtr<TzkAbstractCursor> owned(std::exchange(cursor, nullptr));
}

}  // namespace

const TzkSqlNode::TClass& TzkSqlStoredRoutine::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlStoredRoutine", &TzkSqlAbstractFunc::StaticClassInfo());
  return info;
}

TzkSqlStoredRoutine::TzkSqlStoredRoutine(TzkSqlNode* parent) : TzkSqlAbstractFunc(parent) {}
TzkSqlStoredRoutine::~TzkSqlStoredRoutine() = default;

// A body built under this node is taken as it is (a procedure body may hold
// statements that are never copied, such as CALL); any other is cloned.
void TzkSqlStoredRoutine::SetBody(std::unique_ptr<TzkSqlStatementBlock> body) {
  // A null body takes the cloning path, which yields null and so removes the present body.
  body_ = body && body->Parent() == this ? std::move(body) : CloneAs(body.get(), this);
  // The cached names point into the DECLARE statements of the old body, which has just been freed.
  localNames_.reset();
}

void TzkSqlStoredRoutine::SetDatabase(IzkSqlDatabaseLink* database) { TzkSqlAbstractFunc::SetDatabase(database); }

bool TzkSqlStoredRoutine::Simplify() { return body_ && body_->Simplify(); }

void TzkSqlStoredRoutine::Unprepare() {
  if (body_) body_->Unprepare();
}

void TzkSqlStoredRoutine::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                         bool includeQueries) {
  callback(userData, this, data);
  if (body_) body_->EnumerateNodes(callback, userData, data, includeQueries);
}

TzkSqlRoutineArgument TzkSqlStoredRoutine::GetArgument(int32_t index) const {
  const TzkSqlParmDef& p = GetParam(index);
  TzkSqlRoutineArgument a;
  a.Name = p.Name, a.Type = p.FieldType, a.Units = p.Size, a.Decimals = p.Decimals, a.Kind = p.Mode;
  return a;
}

void TzkSqlStoredRoutine::CheckDefinition() {
  // NO SQL is refused for routines written in SQL before the body is examined.
  if (DataAccess == zkNoSql && Language == zkLanguageSql) {
    throw Exception("Only CLR routines may specify NO SQL as SQL-data access indication");
  }
  TAccessMarks marks;
  // The walk includes nested queries, so a SELECT inside an expression counts as reading. Example:
  // INSERT ... SELECT sets both marks and needs MODIFIES SQL DATA, which also covers the reading;
  // a body with SELECT alone is content with READS SQL DATA.
  EnumerateNodes(&AccessVisitor, &marks, nullptr, true);
  if (marks.modifies && DataAccess != zkModifiesSqlData) {
    throw Exception(
        "Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT, UPDATE or DELETE");
  }
  if (marks.reads && DataAccess != zkReadsSqlData && DataAccess != zkModifiesSqlData) {
    throw Exception("Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke SELECT");
  }
  // Refuses the first statement found that would not mean the same after being written to the node
  // stream and read back, since the stored routine is run from that stream.
  if (marks.refused) {
    throw Exception("This statement cannot be stored in a routine: " + zkWideStringToString(TextOf(marks.refused)));
  }
}

const std::vector<TzkSqlVariableName>& TzkSqlStoredRoutine::LocalNames(TzkSqlParmDef* extra) {
  // The list is kept between calls for the same extra definition and built anew for another one.
  // SetBody, Assign and LoadFromPSM drop it because its entries point into what they replace.
  // Parameters must be complete before the first call, as adding one does not drop the list.
  if (localNames_ && localNamesExtra_ == extra) return *localNames_;
  std::vector<TzkSqlParmDef*> params;
  for (int32_t i = 0; i < ParamCount(); ++i) params.push_back(&GetParam(i));
  std::vector<TzkSqlVariableName> names = zkSqlGatherVariables(params, body_.get());
  // The extra entry, a function's result variable, comes last and is left out if a parameter or
  // local variable already has its name.
  if (extra && !HasName(names, extra->Name)) names.push_back({extra->Name, extra});
  localNames_ = std::make_unique<std::vector<TzkSqlVariableName>>(std::move(names));
  localNamesExtra_ = extra;
  return *localNames_;
}

bool TzkSqlStoredRoutine::AssignArguments(TzkSqlContext& context, TzkTypedVariantList* arguments, bool withLocales,
                                          std::vector<std::unique_ptr<TzkLocaleDescriptor>>& locales) {
  bool anyNull = false;
  // Without an argument list nothing is assigned, the variables keep what their declaration gave
  // them, and the answer is that no argument was NULL.
  if (!arguments) return false;
  for (int32_t i = 0; i < ParamCount(); ++i) {
    TzkVariant value = TzkVariant::Null();
    TzkLocaleDescriptor* locale = nullptr;
    (void)zkGetValueAndLocale(arguments, i, locale, value);
    if (value.IsNullOrEmpty()) anyNull = true;
    // With locales wanted, the argument's own locale comes first. If it has none, a descriptor is
    // made from the parameter's locale id, provided that id is not 0. These descriptors are owned
    // by the caller's vector and must live as long as the context uses them; growing the vector
    // does not move them.
    if (!withLocales) {
      locale = nullptr;
    } else if (!locale && GetParam(i).LocaleId != 0) {
      locales.push_back(std::make_unique<TzkLocaleDescriptor>(nullptr));
      locales.back()->SetLocale(GetParam(i).LocaleId);
      locale = locales.back().get();
    }
    context.SetValue(GetParam(i).Name, value, locale);
  }
  return anyNull;
}

void TzkSqlStoredRoutine::CheckRunnable() const {
  // Called at the start of every way to run a routine. LoadFromPSM sets the flag for a function
  // whose stream holds no body, condition or query.
  if (External) throw Exception("External routines are not supported");
}

// ---- CREATE FUNCTION ---------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCREATEFUNC::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCREATEFUNC", &TzkSqlStoredRoutine::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlCREATEFUNC>);
  return info;
}

TzkSqlCREATEFUNC::TzkSqlCREATEFUNC(TzkSqlNode* parent) : TzkSqlStoredRoutine(parent) {
  // The definition of the variable that receives the value of RETURN. Its name and mode are fixed
  // here; SetResultType and Assign fill in the type alone.
  result_.Name = zkSqlResultVariable;
  result_.Mode = zkParamOut;
}

// Done in this destructor because the condition and the query are members of this class and are
// already gone when a base destructor runs.
TzkSqlCREATEFUNC::~TzkSqlCREATEFUNC() { RefuseReleasesBelow(); }

void TzkSqlCREATEFUNC::SetResultType(TzkFieldType type, int32_t decimals, int32_t localeId,
                                     std::string_view collation, int32_t codePage, std::string_view characterSet,
                                     int32_t size) {
  // The result type is kept twice: in the routine's description, which callers ask, and in
  // result_, which declares the result variable. Changing one without the other would make the
  // variable differ from the announced type.
  SetResultDescription(type, 0, size, decimals);
  ResultLocaleId = localeId, ResultCollation = collation, ResultCodePage = codePage;
  ResultCharacterSet = characterSet;
  result_.FieldType = type, result_.Decimals = decimals, result_.Size = size;
}

namespace {
// Counts the RETURN statements of a body and how many of them return a query.
struct TReturnForms {
  int32_t count = 0;
  int32_t queries = 0;
};
void ReturnVisitor(void* userData, TzkSqlNode* node, void*) {
  if (auto* r = dynamic_cast<TzkSqlRETURN*>(node)) {
    auto& forms = *static_cast<TReturnForms*>(userData);
    ++forms.count;
    if (r->Query) ++forms.queries;
  }
}
}  // namespace

bool TzkSqlCREATEFUNC::ReturnsTable() const {
  // With a body, the function returns a table when it has at least one RETURN and all of them are
  // queries. Two RETURNs of which one is a query give count 2 and queries 1, so the answer is no.
  // Without a body, a query makes it table-valued and a condition does not.
  if (!body_) return Query != nullptr;
  TReturnForms forms;
  body_->EnumerateNodes(&ReturnVisitor, &forms, nullptr, false);
  return forms.count > 0 && forms.count == forms.queries;
}

void TzkSqlCREATEFUNC::CheckSemantics() {
  const std::string name = GetName();
  const std::string mismatch =
      "Semantic error on function \"" + name + "\" : Type mismatch between RETURNS and RETURN statement";
  if (body_) {
    TReturnForms forms;
    body_->EnumerateNodes(&ReturnVisitor, &forms, nullptr, false);
    // A body must contain a RETURN somewhere, though this does not prove that every path reaches
    // one.
    if (forms.count == 0) throw EzkSqlPSMException("Semantic error: Function \"" + name + "\" must return a value");
    if (ReturnsTableDeclared != (forms.count == forms.queries)) throw EzkSqlPSMException(mismatch);
    // Looks at the statements standing directly in the body. A query there would produce a result
    // that nobody receives, so it is refused unless it stores its rows through INTO.
    for (int32_t i = 0; i < body_->GetStatementCount(); ++i) {
      TzkSqlRootNode* statement = body_->GetStatement(i);
      const std::string_view cls = statement->ClassName();
      if (cls == "TzkSqlTableExp" || cls == "TzkSqlSELECT" || cls == "TzkSqlQueryExp") {
        // A SELECT ... INTO table is no stand-alone query.
        bool into = false;
        statement->EnumerateNodes(
            [](void* userData, TzkSqlNode* node, void*) {
              if (auto* select = dynamic_cast<TzkSqlSELECT*>(node); select && !select->GetIntoTableName().empty()) {
                *static_cast<bool*>(userData) = true;
              }
            },
            &into, nullptr, false);
        if (!into) {
          throw EzkSqlPSMException("Semantic error on function \"" + name +
                                   "\" : Stand-alone table expressions cannot appear in functions");
        }
      }
    }
  } else if (!External && ReturnsTableDeclared != (Query != nullptr)) {
    // Without a body the declaration must agree with the form: RETURNS TABLE goes with a query, a
    // scalar type with a condition. External functions have neither and are exempt.
    throw EzkSqlPSMException(mismatch);
  }
}

TzkErrorCode TzkSqlCREATEFUNC::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  CheckDefinition();
  TzkSqlDatabaseProxy& database = GetDatabaseProxy().GetDatabase(DatabaseName);
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  if (!store) throw EzkSqlPSMException("The database has no routine store");
  // The store stays locked from the name checks to the registration. Otherwise another session
  // could store a routine of the same name in between.
  TzkSqlPSMLockGuard lock(*store);
  const std::string name = GetName();
  // Functions and procedures share one set of names, so both kinds are searched.
  if (store->FunctionExists(name)) throw EzkSqlPSMException("A function with the name " + name + " already exists");
  if (store->ProcedureExists(name)) throw EzkSqlPSMException("A procedure with the name " + name + " already exists");
  CheckSemantics();
  TzkSqlDatabaseResolvers* resolvers = zkSqlDatabaseResolvers(database);
  if (!resolvers) throw EzkSqlPSMException("The database has no routine store");
  resolvers->StoredProcs().RegisterFunction(database, name, true, *this, description_, SourceText);
  return 0;
}

void TzkSqlCREATEFUNC::Evaluate(TzkTypedVariantList* arguments, TzkSqlFieldRef&, TzkSqlContext* context,
                                TzkVariant& result) {
  EvaluateValues(arguments, context, result);
}

void TzkSqlCREATEFUNC::EvaluateValues(TzkTypedVariantList* arguments, TzkSqlContext* context, TzkVariant& result) {
  CheckRunnable();
  // A table-valued function has no scalar value.
  if (ReturnsTable()) throw Exception("Invalid function call");
  TzkSqlRoutineNestingGuard depth;
  // The body runs in a context of its own and cannot see the caller's variables. It takes over the
  // caller's locale and statement time, so time-dependent expressions agree with the calling
  // statement; without a caller the current time is used.
  TzkSqlContext fresh(context ? context->Locale() : nullptr, context ? context->StatementTime() : zkNow());
  // The variables must be declared before the arguments are assigned, since parameters are set by
  // name. The result variable is included so that RETURN has a place for its value.
  fresh.DeclareVariables(LocalNames(&result_));
  std::vector<std::unique_ptr<TzkLocaleDescriptor>> locales;
  const bool anyNull = AssignArguments(fresh, arguments, true, locales);
  // For RETURNS NULL ON NULL INPUT a single NULL argument settles the result, and the body does
  // not run.
  if (anyNull && NullCall == zkReturnsNullOnNull) {
    result = TzkVariant::Null();
    return;
  }
  if (body_) {
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t rowsRead = 0, rowsAffected = 0;
    TzkErrorCode code = 0;
    {
      TPushedScope scope(&fresh, zkScopeRoutine);
      code = body_->Execute(&fresh, live, cursor, rowsRead, rowsAffected);
    }
    // A scalar function has no use for a cursor its body left open. It is freed before the code is
    // examined, because RaiseCode may throw and the cursor would then be lost.
    DropCursor(cursor);
    RaiseCode(code);
    fresh.GetValue(zkSqlResultVariable, result);
    return;
  }
  if (Condition) {
    Condition->GetValue(&fresh, result);
    return;
  }
  throw Exception("Invalid function call");
}

bool TzkSqlCREATEFUNC::ReferencesTable(const std::string& table) {
  // A function has one of three forms: a body, a condition or a query. The body is asked first and
  // answers alone if there is one.
  if (body_) return body_->ReferencesTable(table);
  if (Condition) return zkSqlTreeReferencesTable(Condition.get(), table);
  return Query && Query->ReferencesTable(table);
}

bool TzkSqlCREATEFUNC::ReferencesColumn(const std::string& table, const std::string& column) {
  if (body_) return body_->ReferencesColumn(table, column);
  if (Condition) return zkSqlTreeReferencesColumn(Condition.get(), table, column);
  return Query && Query->ReferencesColumn(table, column);
}

bool TzkSqlCREATEFUNC::Simplify() {
  if (body_) return body_->Simplify();
  if (Condition) return Condition->Simplify();
  return Query && Query->Simplify();
}

void TzkSqlCREATEFUNC::Unprepare() {
  if (body_) body_->Unprepare();
  if (Condition) Condition->Unprepare();
  if (Query) Query->Unprepare();
}

void TzkSqlCREATEFUNC::SetDatabase(IzkSqlDatabaseLink* database) { TzkSqlStoredRoutine::SetDatabase(database); }

void TzkSqlCREATEFUNC::Assign(const TzkSqlNode& source) {
  // Parameters and body are about to be replaced, and the cached names point into them.
  localNames_.reset();
  const auto& s = AssignSource<TzkSqlCREATEFUNC>(source);
  AssignRoutine(s);
  NullCall = s.NullCall, DataAccess = s.DataAccess, Language = s.Language, Deterministic = s.Deterministic;
  External = s.External, SourceText = s.SourceText, DatabaseName = s.DatabaseName, StoredVersion = s.StoredVersion;
  ReturnsTableDeclared = s.ReturnsTableDeclared;
  // Copies the type of the result variable but leaves its name and mode, which the constructor has
  // set.
  result_.FieldType = s.result_.FieldType, result_.Size = s.result_.Size, result_.Decimals = s.result_.Decimals;
  body_ = CloneAs(s.body_.get(), this);
  Condition = CloneAs(s.Condition.get(), this);
  Query = CloneAs(s.Query.get(), this);
}

std::unique_ptr<TzkSqlNode> TzkSqlCREATEFUNC::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCREATEFUNC>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlCREATEFUNC::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlCREATEFUNC&>(other);
  return RoutineEquals(o) && zkSameTextAscii(DatabaseName, o.DatabaseName) &&
         ReturnsTableDeclared == o.ReturnsTableDeclared && zkSqlNodesEqual(Condition.get(), o.Condition.get()) &&
         zkSqlNodesEqual(Query.get(), o.Query.get()) && zkSqlNodesEqual(body_.get(), o.body_.get());
}

void TzkSqlCREATEFUNC::LoadFromPSM(TzkSqlPSMReader& reader) {
  localNames_.reset();
  // Field order: engine version, name, description, parameters, result type, the three optional
  // forms, source text, NULL rule, data access, determinism. Parameters carry no mode, as those of
  // a function are read back as input.
  StoredVersion = reader.ReadInteger();
  SetName(reader.ReadString());
  description_ = reader.ReadWideString();
  ClearParams();
  const int32_t count = reader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = reader.ReadString();
    const auto type = static_cast<TzkFieldType>(reader.ReadInteger());
    const int32_t size = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    const std::string characterSet = reader.ReadString();
    const std::string collation = reader.ReadString();
    const int32_t locale = reader.ReadInteger();
    const int32_t codePage = reader.ReadInteger();
    AddParam(name, type, nullptr, 0, locale, collation, codePage, characterSet, size, decimals);
  }
  const auto type = static_cast<TzkFieldType>(reader.ReadInteger());
  const int32_t size = reader.ReadInteger();
  const int32_t decimals = reader.ReadInteger();
  // The stream holds type, size and decimals of the result but no string options, so these are
  // reset to empty.
  SetResultType(type, decimals, 0, {}, 0, {}, size);
  body_ = PsmReadOptionalAs<TzkSqlStatementBlock>(reader, this);
  Condition = PsmReadOptionalAs<TzkSqlCondExp>(reader, this);
  Query = PsmReadOptionalAs<TzkSqlRootNode>(reader, this);
  SourceText = reader.ReadWideString();
  NullCall = static_cast<uint8_t>(reader.ReadInteger());
  DataAccess = static_cast<uint8_t>(reader.ReadInteger());
  Deterministic = reader.ReadBoolean();
  // The stream keeps no RETURNS TABLE flag: the body tells.
  ReturnsTableDeclared = ReturnsTable();
  External = !body_ && !Condition && !Query;
}

void TzkSqlCREATEFUNC::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // Writes the version of the engine that is storing the routine and not the StoredVersion the
  // object was loaded with.
  writer.WriteInteger(zkSqlRoutineStreamEngineVersion);
  writer.WriteString(GetName());
  writer.WriteWideString(description_);
  writer.WriteInteger(ParamCount());
  for (int32_t i = 0; i < ParamCount(); ++i) {
    const TzkSqlParmDef& p = GetParam(i);
    writer.WriteString(p.Name);
    writer.WriteInteger(p.FieldType);
    writer.WriteInteger(p.Size);
    writer.WriteInteger(p.Decimals);
    writer.WriteString(p.CharacterSet);
    writer.WriteString(p.Collation);
    writer.WriteInteger(p.LocaleId);
    writer.WriteInteger(p.CodePage);
  }
  // The result is written as type, size, decimals, while SetResultType takes type, decimals, size.
  // Mixing up the two orders would swap the numbers without an error.
  writer.WriteInteger(resultType_);
  writer.WriteInteger(resultSize_);
  writer.WriteInteger(resultDecimals_);
  writer.WriteOptionalNode(body_.get());
  writer.WriteOptionalNode(Condition.get());
  writer.WriteOptionalNode(Query.get());
  writer.WriteWideString(SourceText);
  writer.WriteInteger(NullCall);
  writer.WriteInteger(DataAccess);
  writer.WriteBoolean(Deterministic);
}

void TzkSqlCREATEFUNC::EmitSQL(TzkWideString& text) const {
  text = u"CREATE FUNCTION " + zkStringToWideString(GetName());
}

void TzkSqlCREATEFUNC::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  // Overrides the base walk to cover the condition and query forms too. At most one of the three
  // parts is visited, the body having precedence.
  callback(userData, this, data);
  if (body_) {
    body_->EnumerateNodes(callback, userData, data, includeQueries);
  } else if (Condition) {
    Condition->EnumerateNodes(callback, userData, data, includeQueries);
  } else if (Query) {
    Query->EnumerateNodes(callback, userData, data, includeQueries);
  }
}

// ---- CREATE PROCEDURE ------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCREATEPROC::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCREATEPROC", &TzkSqlStoredRoutine::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlCREATEPROC>);
  return info;
}

TzkSqlCREATEPROC::TzkSqlCREATEPROC(TzkSqlNode* parent) : TzkSqlStoredRoutine(parent) {}
// The routine's statements refuse close requests before any of it goes.
TzkSqlCREATEPROC::~TzkSqlCREATEPROC() { RefuseReleasesBelow(); }

TzkSqlParmDef& TzkSqlCREATEPROC::AddProcParam(std::string_view name, TzkFieldType type, uint8_t mode, int32_t size,
                                              int32_t decimals) {
  TzkSqlParmDef& p = AddParam(name, type, nullptr, 0, 0, {}, 0, {}, size, decimals);
  // AddParam has set the mode to input; the real mode decides later whether ExecuteProc copies the
  // value back.
  p.Mode = mode;
  return p;
}

void TzkSqlCREATEPROC::Evaluate(TzkTypedVariantList*, TzkSqlFieldRef&, TzkSqlContext*, TzkVariant&) {
  // A procedure has no scalar value, so using it in an expression is an error. Procedures are run
  // through ExecuteProc.
  throw Exception("Stored procedures can not be called this way");
}

TzkErrorCode TzkSqlCREATEPROC::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  CheckDefinition();
  if (NullCall != zkNullCallNone) throw Exception("Procedures may not specify a Null-call clause");
  TzkSqlDatabaseProxy& database = GetDatabaseProxy().GetDatabase(DatabaseName);
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  TzkSqlDatabaseResolvers* resolvers = zkSqlDatabaseResolvers(database);
  if (!store || !resolvers) throw EzkSqlPSMException("The database has no routine store");
  // As for functions, the lock covers the name checks and the storing together.
  TzkSqlPSMLockGuard lock(*store);
  const std::string name = GetName();
  if (store->FunctionExists(name)) throw EzkSqlPSMException("A function with the name " + name + " already exists");
  if (store->ProcedureExists(name)) throw EzkSqlPSMException("A procedure with the name " + name + " already exists");
  // The locale of the creating session becomes part of the procedure. It must be set before the
  // storing below, because SaveToPSM writes it; 0 stands for no locale.
  localeId_ = context && context->Locale() ? context->Locale()->GetLocale() : 0;
  resolvers->StoredProcs().StoreProcedure(database, name, *this, description_, SourceText);
  return 0;
}

TzkErrorCode TzkSqlCREATEPROC::ExecuteProc(TzkSqlContext* caller, TzkTypedVariantList* arguments, bool& live,
                                           TzkAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  CheckRunnable();
  TzkSqlRoutineNestingGuard depth;
  std::unique_ptr<TzkLocaleDescriptor> locale;
  // A procedure runs under the locale it was created with, whereas a function takes the caller's.
  // The descriptor is declared before the context that refers to it, so it is destroyed after it.
  if (localeId_ != 0) {
    locale = std::make_unique<TzkLocaleDescriptor>(nullptr);
    locale->SetLocale(localeId_);
  }
  TzkSqlContext fresh(locale.get(), caller ? caller->StatementTime() : zkNow());
  fresh.DeclareVariables(LocalNames(nullptr));
  std::vector<std::unique_ptr<TzkLocaleDescriptor>> locales;
  (void)AssignArguments(fresh, arguments, false, locales);
  TzkErrorCode code = 0;
  {
    TPushedScope scope(&fresh, zkScopeRoutine);
    code = body_ ? body_->Execute(&fresh, live, cursor, rowsRead, rowsAffected) : 0;
  }
  if (arguments) {
    // After the body the values of output and in-out parameters are read from the procedure's
    // variables and put back into the argument list. The loop also stops at the list's own end,
    // and it runs whatever code the body returned. The CALL statement then passes the values on to
    // its own variables or columns.
    for (int32_t i = 0; i < ParamCount() && i < arguments->GetCount(); ++i) {
      if (GetParam(i).Mode == zkParamIn) continue;
      TzkVariant value;
      fresh.GetValue(GetParam(i).Name, value);
      arguments->SetValue(i, value, nullptr);
    }
  }
  return code;
}

void TzkSqlCREATEPROC::Bind(TzkSqlDatabaseProxy& database) { SetDatabase(&database); }

bool TzkSqlCREATEPROC::ReferencesTable(const std::string& table) { return body_ && body_->ReferencesTable(table); }

bool TzkSqlCREATEPROC::ReferencesColumn(const std::string& table, const std::string& column) {
  return body_ && body_->ReferencesColumn(table, column);
}

// A procedure is not copied or compared, as its body may hold a CALL, which cannot be cloned.
// Clone and Equals have no return statement, so they depend on RaiseNotImplemented not coming
// back.
void TzkSqlCREATEPROC::Assign(const TzkSqlNode&) { RaiseNotImplemented("TzkSqlCREATEPROC.Assign"); }
std::unique_ptr<TzkSqlNode> TzkSqlCREATEPROC::Clone(TzkSqlNode*) const { RaiseNotImplemented("TzkSqlCREATEPROC.Clone"); }
bool TzkSqlCREATEPROC::Equals(const TzkSqlNode&) const { RaiseNotImplemented("TzkSqlCREATEPROC.Equals"); }

// Version 2 bodies carry the locale id after the engine version.
void TzkSqlCREATEPROC::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The parameters and the body are replaced below, so names cached from them must go.
  localNames_.reset();
  StoredVersion = reader.ReadInteger();
  localeId_ = reader.GetVersion() >= 2 ? reader.ReadInteger() : 0;
  SetName(reader.ReadString());
  description_ = reader.ReadWideString();
  ClearParams();
  const int32_t count = reader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = reader.ReadString();
    const auto type = static_cast<TzkFieldType>(reader.ReadInteger());
    const int32_t size = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    const int32_t mode = reader.ReadInteger();
    const std::string characterSet = reader.ReadString();
    const std::string collation = reader.ReadString();
    const int32_t locale = reader.ReadInteger();
    const int32_t codePage = reader.ReadInteger();
    // Checked before the cast to a byte, which would otherwise wrap: a stored 258 would become 2
    // and could pass for a proper mode.
    if (mode < zkParamIn || mode > zkParamInOut) throw EReadError("Invalid parameter mode in the node stream");
    AddParam(name, type, nullptr, 0, locale, collation, codePage, characterSet, size, decimals).Mode =
        static_cast<uint8_t>(mode);
  }
  // Unlike a function, a procedure must have a body, so the node is read as mandatory.
  body_ = ReadAs<TzkSqlStatementBlock>(reader, this);
  SourceText = reader.ReadWideString();
  NullCall = static_cast<uint8_t>(reader.ReadInteger());
  DataAccess = static_cast<uint8_t>(reader.ReadInteger());
}

void TzkSqlCREATEPROC::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(zkSqlRoutineStreamEngineVersion);
  writer.WriteInteger(localeId_);
  writer.WriteString(GetName());
  writer.WriteWideString(description_);
  writer.WriteInteger(ParamCount());
  for (int32_t i = 0; i < ParamCount(); ++i) {
    const TzkSqlParmDef& p = GetParam(i);
    writer.WriteString(p.Name);
    writer.WriteInteger(p.FieldType);
    writer.WriteInteger(p.Size);
    writer.WriteInteger(p.Decimals);
    // The mode stands between the decimals and the character set. Function parameters have no such
    // field, so the two parameter layouts cannot be read by the same loop.
    writer.WriteInteger(p.Mode);
    writer.WriteString(p.CharacterSet);
    writer.WriteString(p.Collation);
    writer.WriteInteger(p.LocaleId);
    writer.WriteInteger(p.CodePage);
  }
  // LoadFromPSM expects a body, so a procedure without one would give a stream that cannot be read
  // back.
  if (!body_) throw EWriteError("A procedure without a body cannot be stored");
  writer.WriteNode(*body_);
  writer.WriteWideString(SourceText);
  writer.WriteInteger(NullCall);
  writer.WriteInteger(DataAccess);
}

void TzkSqlCREATEPROC::EmitSQL(TzkWideString& text) const {
  text = u"CREATE PROCEDURE " + zkStringToWideString(GetName()) + u"(";
  for (int32_t i = 0; i < ParamCount(); ++i) {
    if (i) text += u", ";
    text += zkStringToWideString(GetParam(i).Name);
  }
  text += u") AS " + TextOf(body_.get());
}


TzkErrorCode TzkSqlCREATEFUNC::Call(TzkSqlContext* context, TzkTypedVariantList* arguments, bool& live,
                                    TzkAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  // Runs the function for its cursor instead of a scalar value. The set-up is that of
  // EvaluateValues, but the cursor is handed to the caller, an error comes back as a code, and
  // arguments are assigned without locales.
  CheckRunnable();
  TzkSqlRoutineNestingGuard depth;
  TzkSqlContext fresh(context ? context->Locale() : nullptr, context ? context->StatementTime() : zkNow());
  fresh.DeclareVariables(LocalNames(&result_));
  std::vector<std::unique_ptr<TzkLocaleDescriptor>> locales;
  const bool anyNull = AssignArguments(fresh, arguments, false, locales);
  // With a NULL argument the call succeeds without running anything and leaves the cursor
  // parameter as it was.
  if (anyNull && NullCall == zkReturnsNullOnNull) {
    live = false;
    return 0;
  }
  if (body_) {
    TPushedScope scope(&fresh, zkScopeRoutine);
    return body_->Execute(&fresh, live, cursor, rowsRead, rowsAffected);
  }
  if (Query) {
    live = false;
    return Query->Execute(&fresh, live, cursor, rowsRead, rowsAffected);
  }
  // A RETURN-condition function has a truth value, not a cursor.
  throw EzkSqlPSMException("Only functions returning cursors may be called this way");
}

// ---- CALL ------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlExecStatement::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlExecStatement", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlExecStatement>);
  return info;
}

TzkSqlExecStatement::TzkSqlExecStatement(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}

TzkSqlExecStatement::~TzkSqlExecStatement() = default;

void TzkSqlExecStatement::AddParam(std::unique_ptr<TzkSqlSimpleExpression> expression) {
  // The expression is cloned with this statement as parent, so names in it are resolved from where
  // the CALL stands.
  arguments_.push_back(std::make_unique<TzkSqlExecParm>(CloneAs(expression.get(), this)));
}

int32_t TzkSqlExecStatement::GetCallerDataAccess() const {
  // The nearest enclosing stored routine sets the limit for what may be called. A CALL outside a
  // routine gets the widest access and so may call anything.
  for (TzkSqlNode* node = Parent(); node; node = node->Parent()) {
    if (auto* routine = dynamic_cast<TzkSqlStoredRoutine*>(node)) return routine->DataAccess;
  }
  return zkModifiesSqlData;
}

TzkSqlDatabaseProxy& TzkSqlExecStatement::TargetDatabase() const {
  // The function form passes an empty name instead of the statement's database qualifier.
  return GetDatabaseProxy().GetDatabase(FunctionForm ? std::string() : GetDatabaseName());
}

namespace {
constexpr const char* kAccessMessage =
    "You only call procedures and functions with SQL Data access lower or equal to that of the calling scope";
}

TzkSqlCREATEPROC& TzkSqlExecStatement::ResolveProcedure() {
  // The loaded procedure is kept for later executions until Unprepare drops it.
  if (procedure_) return *procedure_;
  TzkSqlDatabaseProxy& database = TargetDatabase();
  TzkSqlDatabaseResolvers* resolvers = zkSqlDatabaseResolvers(database);
  if (!resolvers) throw Exception("A stored procedure with the name " + GetRoutineName() + " does not exist");
  std::unique_ptr<TzkSqlAbstractFunc> routine = resolvers->StoredProcs().LoadRoutine(database, GetRoutineName(), false);
  if (!routine->IsProcedure()) throw Exception("Only proper stored procedures may be invoked using the CALL construct");
  std::unique_ptr<TzkSqlCREATEPROC> procedure(static_cast<TzkSqlCREATEPROC*>(routine.release()));
  // Compares the access constants by size, so their numeric order must run from less to more
  // access. Example: a routine that READS SQL DATA may not call one that MODIFIES SQL DATA, while
  // the reverse is allowed.
  if (GetCallerDataAccess() < procedure->DataAccess) throw Exception(kAccessMessage);
  // Its body's log lines go to the calling request.
  procedure->SetCallingStatement(this);
  procedure->Bind(database);
  // Stored as the last step, so a failure in the checks or in binding frees the procedure and the
  // next execution starts again from the beginning.
  procedure_ = std::move(procedure);
  return *procedure_;
}

TzkSqlCREATEFUNC& TzkSqlExecStatement::ResolveFunction() {
  if (function_) return *function_;
  TzkSqlDatabaseProxy& database = TargetDatabase();
  // The lookup can return a shared built-in as well as a routine loaded for this call. The two
  // need different handling: the first must be given back with Release, the second becomes the
  // property of this statement.
  TzkSqlAbstractFunc* found = zkSqlFindRoutine(&database, GetRoutineName());
  if (!found) throw Exception("Unknown function:\"" + GetRoutineName() + "\"");
  auto* function = dynamic_cast<TzkSqlCREATEFUNC*>(found);
  if (!function) {
    // A built-in (shared) or a procedure: given back untouched.
    found->Release();
    throw EzkSqlPSMException("Only functions returning cursors may be called this way");
  }
  // From here on a refusal frees the function by itself. It is a loaded routine and not a shared
  // one, so owning it through a unique_ptr is correct.
  std::unique_ptr<TzkSqlCREATEFUNC> owned(function);
  if (GetCallerDataAccess() < owned->DataAccess) throw Exception(kAccessMessage);
  // A function made of a condition alone yields a truth value and cannot deliver a cursor.
  if (!owned->GetBody() && !owned->Query) {
    throw EzkSqlPSMException("Only functions returning cursors may be called this way");
  }
  owned->SetCallingStatement(this);
  owned->SetDatabase(&database);
  function_ = std::move(owned);
  return *function_;
}

bool TzkSqlExecStatement::IsVariableArgument(TzkSqlContext* context, int32_t index, std::string& name) const {
  std::string qualifier;
  TzkSqlParmDef* declaration = nullptr;
  // An argument counts as a variable when it is a bare name that the context has declared. In CALL
  // p(total) the argument is the variable total if there is one, and otherwise an expression or
  // column; t.total has a qualifier and is not taken as a variable.
  return context && GetArgument(index)->Expression()->GetColumnName(qualifier, name) && qualifier.empty() &&
         context->FindVariable(name, declaration) != nullptr;
}

// The argument's text split at its first "." into qualifier and column.
TzkSqlFieldProxy* TzkSqlExecStatement::ResolveColumnArgument(TzkSqlContext* context, int32_t index) {
  std::string text = zkWideStringToString(GetArgument(index)->GetSQLText());
  const size_t first = text.find_first_not_of(' ');
  // Trims blanks at both ends before splitting. The text " c.Total " has its first and last
  // characters at 1 and 7, giving 7 - 1 + 1 = 7 characters, "c.Total", and then the qualifier "c"
  // and the column "Total". Text that is all blanks becomes empty.
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
  std::string qualifier, column = text;
  if (const size_t dot = text.find('.'); dot != std::string::npos) qualifier = text.substr(0, dot), column = text.substr(dot + 1);
  bool outer = false;
  TzkSqlNode* parent = Parent();
  TzkSqlFieldProxy* field =
      parent ? parent->ResolveColumn(context, false, qualifier, column, "", this, 0, outer, true) : nullptr;
  // Reports the failure by an exception, so the pointer returned below can be used without a test.
  if (!field) RaiseUnknownColumn(text);
  return field;
}

void TzkSqlExecStatement::CheckArgumentType(TzkFieldType declared, TzkFieldType actual, const TzkVariant& value,
                                            const TzkSqlExecParm& argument) const {
  // Equal types pass at once, including a NULL of the declared type. The rules below concern
  // arguments whose type differs.
  if (declared == actual) return;
  // Small integer parameters look at the value and not at the argument's type. A 200 fits zktByte
  // but not zktInt8, and 300 fits neither. A NULL or a value that is not numeric does not pass. A
  // double represents the 32-bit limits exactly.
  const auto inRange = [&](double low, double high) {
    if (value.IsNullOrEmpty() || !value.IsNumeric()) return false;
    const double v = value.AsDouble();
    return v >= low && v <= high;
  };
  // Tests the argument's type against a family of types that may be passed for one another; the
  // value plays no part.
  const auto oneOf = [&](std::initializer_list<TzkFieldType> types) {
    for (TzkFieldType t : types) {
      if (t == actual) return true;
    }
    return false;
  };
  bool passes = false;
  switch (declared) {
    case zktByte: passes = inRange(0, 255); break;
    case zktWord16: passes = inRange(0, 65535); break;
    case zktWord32: case zktAutoInc: case zktRecRev: passes = inRange(0, 4294967295.0); break;
    case zktInt8: passes = inRange(-128, 127); break;
    case zktInt16: passes = inRange(-32768, 32767); break;
    case zktInt32: passes = inRange(-2147483648.0, 2147483647.0); break;
    // From here on the types decide, since a range test in floating point would not be exact for
    // 64-bit integers.
    case zktInt64:
      passes = oneOf({zktByte, zktWord16, zktWord32, zktInt8, zktInt16, zktInt32, zktInt64});
      break;
    case zktSingle: case zktDouble: case zktExtended: case zktCurrency: case zktBCD: case zktFmtBCD:
      passes = oneOf({zktInt8, zktInt16, zktInt32, zktInt64, zktSingle, zktDouble, zktExtended, zktCurrency, zktBCD,
                      zktFmtBCD});
      break;
    case zktBlob: case zktBlobGraphic: case zktByteArray:
      passes = oneOf({zktBlob, zktBlobGraphic, zktByteArray});
      break;
    case zktChar: case zktWideChar: case zktBlobMemo: case zktShortString: case zktNullString: case zktWideString:
    case zktBlobWideMemo:
      passes = oneOf({zktChar, zktWideChar, zktBlobMemo, zktShortString, zktNullString, zktWideString, zktBlobWideMemo});
      break;
    // Types not listed, such as dates and booleans, accept nothing but an argument of the same
    // type.
    default:
      passes = false;
  }
  if (!passes) {
    throw Exception("Type mismatch between formal and actual argument" + GetTokenPosText(name_.Token()) +
                    " (expression: \"" + zkWideStringToString(argument.GetSQLText()) + "\")");
  }
}

TzkRef<TzkTypedVariantList> TzkSqlExecStatement::BindArguments(TzkSqlContext* context, TzkSqlStoredRoutine& routine) {
  const int32_t count = routine.ParamCount();
  // The number of arguments must match exactly; parameter defaults do not fill in for missing
  // ones.
  if (count != GetArgumentCount()) {
    throw Exception("Argument count mismatch between declaration (stored procedure: " + std::to_string(count) +
                    ") and use (call statement:" + std::to_string(GetArgumentCount()) + ") " +
                    GetTokenPosText(name_.Token()));
  }
  // Copy-back targets are checked before anything runs: a procedure that
  // changed data must not fail afterwards.
  for (int32_t i = 0; i < count; ++i) {
    std::string variable;
    if (routine.GetParam(i).Mode != zkParamIn && !IsVariableArgument(context, i, variable)) {
      (void)ResolveColumnArgument(context, i);
    }
  }
  // A routine without parameters gets an empty reference, which AssignArguments and ExecuteProc
  // accept as no list.
  if (count == 0) return TzkRef<TzkTypedVariantList>();
  auto list = zkMakeRef<TzkTypedVariantList>(count);
  for (int32_t i = 0; i < count; ++i) {
    const TzkSqlParmDef& param = routine.GetParam(i);
    TzkSqlSimpleExpression* expression = GetArgument(i)->Expression();
    std::string variable;
    TzkVariant value = TzkVariant::Null();
    if (IsVariableArgument(context, i, variable)) {
      // The present value of a variable passed for a pure output parameter is neither read nor
      // type-checked; the procedure starts with NULL in its place.
      if (param.Mode == zkParamOut) {
        list->SetTypedValue(i, TzkVariant::Null(), param.Size, param.FieldType, nullptr);
        continue;
      }
      context->GetValue(variable, value);
      CheckArgumentType(param.FieldType, expression->GetType(context), value, *GetArgument(i));
      // The slot carries the parameter's type and size, not those of the argument, after the check
      // above has accepted the pair.
      list->SetTypedValue(i, value, param.Size, param.FieldType, context->GetValueLocale(variable));
      continue;
    }
    {
      // Covers the evaluation of any other argument, so that a literal NULL can be passed.
      TzkSqlNullLiteralScope allowNull(context);
      expression->GetValue(context, value);
      CheckArgumentType(param.FieldType, expression->GetType(context), value, *GetArgument(i));
    }
    list->SetTypedValue(i, value, param.Size, param.FieldType,
                        const_cast<TzkLocaleDescriptor*>(expression->GetLocale(context)));
  }
  return list;
}

TzkErrorCode TzkSqlExecStatement::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                          int32_t& rowsRead, int32_t& rowsAffected) {
  // Parameters bound with other types than at the last execution: the
  // arguments' types are derived again for the check against the routine's
  // parameters (the resolved routine stays).
  if (paramTypes_.Changed(GetBlock()))
    for (auto& argument : arguments_) argument->Unprepare();
  if (FunctionForm) {
    // The function form has no copy-back step, as parameters of functions are input only. Its
    // result is the cursor.
    TzkSqlCREATEFUNC& function = ResolveFunction();
    TzkRef<TzkTypedVariantList> list = BindArguments(context, function);
    return function.Call(context, list.Get(), live, cursor, rowsRead, rowsAffected);
  }
  TzkSqlCREATEPROC& procedure = ResolveProcedure();
  TzkRef<TzkTypedVariantList> list = BindArguments(context, procedure);
  const TzkErrorCode code = procedure.ExecuteProc(context, list.Get(), live, cursor, rowsRead, rowsAffected);
  // Copies the values of output and in-out parameters to the caller. Example: CALL p(v) with v = 5
  // and a procedure that adds 1 to its in-out parameter: the slot holds 5, the procedure's
  // variable becomes 6, ExecuteProc puts 6 into the slot, and v is set to 6 here.
  for (int32_t i = 0; i < procedure.ParamCount(); ++i) {
    if (procedure.GetParam(i).Mode == zkParamIn) continue;
    TzkVariant value;
    (void)list->GetValue(i, value);
    std::string variable;
    if (IsVariableArgument(context, i, variable)) {
      context->SetValue(variable, value, nullptr);
    } else {
      // Columns are resolved again after the call instead of keeping the field found during
      // binding. That earlier lookup served to detect an unknown column before the procedure ran.
      ResolveColumnArgument(context, i)->SetValue(value, false, false);
    }
  }
  return code;
}

bool TzkSqlExecStatement::ReferencesTable(const std::string& table) {
  // The called routine's name itself counts as a reference when it equals the table name, whatever
  // the arguments contain.
  if (zkSameTextAscii(GetRoutineName(), table)) return true;
  for (auto& argument : arguments_) {
    if (argument->ReferencesTable(table)) return true;
  }
  return false;
}

bool TzkSqlExecStatement::ReferencesColumn(const std::string& table, const std::string& column) {
  for (auto& argument : arguments_) {
    if (argument->ReferencesColumn(table, column)) return true;
  }
  return false;
}

void TzkSqlExecStatement::Unprepare() {
  for (auto& argument : arguments_) argument->Unprepare();
  resultTable_.reset();
  // Dropping the loaded routines makes the next execution look them up again, so a routine that
  // was replaced in the meantime is picked up. They must not be running at this point.
  procedure_.reset();
  function_.reset();
}

// A CALL cannot be copied or compared. That is why a procedure body built in place is moved by
// SetBody and not cloned.
void TzkSqlExecStatement::Assign(const TzkSqlNode&) { RaiseNotImplemented(""); }
std::unique_ptr<TzkSqlNode> TzkSqlExecStatement::Clone(TzkSqlNode*) const { RaiseNotImplemented(""); }
bool TzkSqlExecStatement::Equals(const TzkSqlNode&) const { RaiseNotImplemented(""); }

void TzkSqlExecStatement::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Field order: database, routine name, arguments, function form. The resolved routine is not
  // part of the stream and is looked up at the first execution.
  database_.Set(reader.ReadString());
  name_.Set(reader.ReadString());
  arguments_.clear();
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) {
    arguments_.push_back(std::make_unique<TzkSqlExecParm>(reader.ReadNodeAs<TzkSqlSimpleExpression>(this)));
  }
  FunctionForm = reader.ReadBoolean();
}

void TzkSqlExecStatement::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetDatabaseName());
  writer.WriteString(GetRoutineName());
  writer.WriteInteger(GetArgumentCount());
  for (auto& argument : arguments_) writer.WriteNode(*argument->Expression());
  writer.WriteBoolean(FunctionForm);
}

namespace {
// Joins the arguments' SQL text with ", " for the CALL and LOG statements; no arguments give an
// empty text.
std::u16string ArgumentTexts(const std::vector<std::unique_ptr<TzkSqlExecParm>>& arguments) {
  std::u16string text;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i) text += u", ";
    text += arguments[i]->GetSQLText();
  }
  return text;
}
}  // namespace

void TzkSqlExecStatement::EmitSQL(TzkWideString& text) const {
  text = u"CALL ";
  if (!GetDatabaseName().empty()) text += zkStringToWideString(GetDatabaseName()) + u".";
  text += zkStringToWideString(GetRoutineName()) + u"(" + ArgumentTexts(arguments_) + u")";
}

void TzkSqlExecStatement::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                         bool includeQueries) {
  callback(userData, this, data);
  // The argument wrappers are not reported themselves; the walk continues in their expressions, so
  // a subquery in an argument is seen by the data-access check.
  for (auto& argument : arguments_) argument->Expression()->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- LOGMESSAGE ----------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlLogStatement::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlLogStatement", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlLogStatement>);
  return info;
}

TzkSqlLogStatement::TzkSqlLogStatement(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlLogStatement::~TzkSqlLogStatement() = default;

void TzkSqlLogStatement::AddArgument(std::unique_ptr<TzkSqlSimpleExpression> expression) {
  arguments_.push_back(std::make_unique<TzkSqlExecParm>(CloneAs(expression.get(), this)));
}

TzkErrorCode TzkSqlLogStatement::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  TzkSqlBlock* block = GetBlock();
  // Without a block or with logging off the arguments are not evaluated at all, so their cost,
  // errors and side effects do not occur.
  if (!block || !block->Logging()) return 0;
  std::string line;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    TzkVariant value;
    {
      TzkSqlNullLiteralScope allowNull(context);
      arguments_[i]->Expression()->GetValue(context, value);
    }
    // Builds one line of values separated by ", ". The arguments 'a', NULL and 5 give "a, <null>,
    // 5".
    line += value.IsNullOrEmpty() ? std::string("<null>") : value.AsAnsiString();
    if (i + 1 < arguments_.size()) line += ", ";
  }
  block->Log(line);
  return 0;
}

bool TzkSqlLogStatement::ReferencesTable(const std::string& table) {
  for (auto& argument : arguments_) {
    if (argument->ReferencesTable(table)) return true;
  }
  return false;
}

bool TzkSqlLogStatement::ReferencesColumn(const std::string& table, const std::string& column) {
  for (auto& argument : arguments_) {
    if (argument->ReferencesColumn(table, column)) return true;
  }
  return false;
}

void TzkSqlLogStatement::Unprepare() {
  for (auto& argument : arguments_) argument->Unprepare();
}

void TzkSqlLogStatement::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlLogStatement>(source);
  arguments_.clear();
  // AddArgument clones the expression it receives under this statement and frees the clone passed
  // to it, so the copy shares nothing with the source.
  for (auto& argument : s.arguments_) AddArgument(CloneAs(argument->Expression(), this));
}

std::unique_ptr<TzkSqlNode> TzkSqlLogStatement::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlLogStatement>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlLogStatement::Equals(const TzkSqlNode&) const { RaiseNotImplemented(""); }

void TzkSqlLogStatement::LoadFromPSM(TzkSqlPSMReader& reader) {
  arguments_.clear();
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) {
    arguments_.push_back(std::make_unique<TzkSqlExecParm>(reader.ReadNodeAs<TzkSqlSimpleExpression>(this)));
  }
}

void TzkSqlLogStatement::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(GetArgumentCount());
  for (auto& argument : arguments_) writer.WriteNode(*argument->Expression());
}

void TzkSqlLogStatement::EmitSQL(TzkWideString& text) const { text = u"LOG(" + ArgumentTexts(arguments_) + u")"; }

void TzkSqlLogStatement::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  // Reports the statement alone; the argument expressions are not passed to visitors. The two
  // reference questions are answered by asking the arguments directly.
  callback(userData, this, data);
}
