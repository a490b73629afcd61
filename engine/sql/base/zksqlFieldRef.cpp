/*
 * Gives a name in an SQL expression its meaning as a column, a resolver field, a variable or a
 * routine, and answers its type, size, value and dependencies from that meaning. Resolve is the
 * centre: it fills the binding fields that the getters read after ResolveType, while BindToField,
 * Unbind and FreeArguments replace or drop parts of that binding. Routines come from a lookup
 * function and several argument operations from a table of hooks; both are shared by the whole
 * process and need installing before calls are resolved and evaluated. The smaller node classes
 * carry bare names through cloning, comparison, storage and SQL text, and the closing functions
 * check temporary-table prefixes.
 */
#include "zksqlFieldRef.h"

#include "zkSQLTok.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zkllWideString.h"
#include "zksdServerEngine.h"
#include "zksqlAggregates.h"
#include "zksqlContext.h"
#include "zksqlDatabaseLink.h"
#include "zksqlFieldProxy.h"
#include "zksqlNodeStream.h"
#include "zksqlQueryOperand.h"
#include "zksqlRootNode.h"
#include "zksqlTableExp.h"

namespace {

IzkSqlRoutine* NoRoutine(IzkSqlDatabaseLink*, const std::string&) { return nullptr; }
// Not null at any time: it starts at NoRoutine and zkSqlSetRoutineLookup puts NoRoutine back for a
// null argument. The callers therefore invoke it without a test.
TzkSqlRoutineLookup gRoutineLookup = &NoRoutine;

std::string Ansi(const TzkWideString& text) { return zkWideToAnsi(text, CP_ACP); }

TzkWideString Wide(std::string_view text) { return zkAnsiToWide(text, CP_ACP); }

// Control characters count as blanks here, since everything up to the space is cut. For two
// spaces, "A" and one space, first stops at 2 and last at 3, leaving one character; an all-blank
// text makes both equal and gives an empty result.
TzkWideString TrimWide(const TzkWideString& text) {
  size_t first = 0, last = text.size();
  while (first < last && text[first] <= u' ') ++first;
  while (last > first && text[last - 1] <= u' ') --last;
  return text.substr(first, last - first);
}

std::string NodeText(const TzkSqlNode& node) {
  TzkWideString text;
  node.EmitSQL(text);
  return Ansi(TrimWide(text));
}

// Hooks for work on argument nodes. An entry may be empty, so callers test the one they need and
// fall back to a fixed answer: evaluation gives NULL, IsSimpleValue and IsAggregateValue refuse,
// and the dependency searches find nothing.
TzkSqlArgumentOps gArgs;

void EvaluateArgument(TzkSqlNode* argument, TzkSqlContext* context, TzkVariant& value) {
  if (gArgs.Evaluate) {
    gArgs.Evaluate(argument, context, value);
  } else {
    value = TzkVariant::Null();
  }
}

bool IsNameStart(char c) { return c == '@' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Non-empty, and a first character outside @ A-Z _ a-z or a later one
// outside those and the digits.
bool NeedsQuotes(std::string_view name) {
  // An empty name is left bare because name[0] may not be read as a first character and the star
  // form "T.*" is built from an empty column name.
  if (name.empty()) return false;
  if (!IsNameStart(name[0])) return true;
  for (size_t i = 1; i < name.size(); ++i) {
    if (!IsNameStart(name[i]) && !(name[i] >= '0' && name[i] <= '9')) return true;
  }
  return false;
}

std::string QuoteName(const std::string& name) {
  // Two reasons lead to quotes: the spelling, as in 2ND or ORDER DATE, or a clash with a reserved
  // word. The empty test keeps an empty name away from the reserved-word lookup.
  if (NeedsQuotes(name) || (!name.empty() && zkIsReservedWordA(name))) return "\"" + name + "\"";
  return name;
}

bool IsTextType(int t) {
  return t == zktChar || t == zktWideChar || t == zktBlobMemo || t == zktShortString || t == zktNullString ||
         t == zktWideString || t == zktBlobWideMemo;
}

bool IsArgumentNumeric(int t) {
  // These tests compare positions in the type enumeration, so they depend on its order. Inserting
  // or moving a type inside a range changes what arguments and assignments accept.
  return (t >= zktInt8 && t <= zktInt64) || t == zktSingle || t == zktDouble || t == zktExtended ||
         t == zktCurrency || t == zktBCD || t == zktFmtBCD;
}

bool IsBinaryArgument(int t) { return t == zktBlob || t == zktBlobGraphic || t == zktByteArray; }

bool IsStoreNumeric(int t) { return (t >= zktByte && t <= zktCurrency) || t == zktBCD || t == zktFmtBCD; }

bool IsDateKind(int t) { return t == zktDate || t == zktTime || t == zktDateTime; }

}  // namespace

// The whole table is replaced, not merged with the old one. The previous table is returned so that
// a caller can put it back later.
TzkSqlArgumentOps zkSqlSetArgumentOps(const TzkSqlArgumentOps& ops) noexcept {
  const TzkSqlArgumentOps previous = gArgs;
  gArgs = ops;
  return previous;
}

IzkSqlRoutine* zkSqlLookupRoutine(IzkSqlDatabaseLink* database, const std::string& name) {
  return gRoutineLookup(database, name);
}

std::unique_ptr<TzkSqlTableProxy> IzkSqlRoutine::OpenTableResult(const std::vector<TzkVariant>&, TzkSqlContext*,
                                                                 TzkSqlNode*) {
  throw Exception("The routine does not return a table");
}

TzkSqlRoutineLookup zkSqlSetRoutineLookup(TzkSqlRoutineLookup lookup) noexcept {
  const TzkSqlRoutineLookup previous = gRoutineLookup;
  gRoutineLookup = lookup ? lookup : &NoRoutine;
  return previous;
}

// Strict is the default: a missing database, a database without a server side, an absent property
// and a value other than exactly "1" all answer false.
bool zkSqlNonStrictAssignment(IzkSqlDatabaseLink* database) {
  TzkAbstractDatabase* server = database ? database->ServerDatabase() : nullptr;
  if (!server) return false;
  std::string value;
  return server->FindProperty("NONSTRICTASSIGNMENT", value) && value == "1";
}

// ---- Argument and assignment type rules ----------------------------------------

bool zkSqlArgumentTypeAccepted(int declared, int actual) {
  // The equality test runs before the mask, so two identical types match even with the high bit
  // set. The mask is applied to the declared type alone: a declared 0x85 is then judged as 0x05,
  // while the actual type keeps its bits.
  if (declared == actual) return true;
  declared &= 0x7F;
  switch (declared) {
    // A parameter of one of these types puts no condition on the argument's type. The 64-bit case
    // below is narrower and wants a type between zktByte and zktInt64.
    case zktByte: case zktWord16: case zktWord32: case zktInt8: case zktInt16: case zktInt32: case zktAutoInc:
    case zktRecRev:
      return true;
    case zktInt64:
      return actual >= zktByte && actual <= zktInt64;
    case zktSingle: case zktDouble: case zktExtended: case zktCurrency: case zktBCD: case zktFmtBCD:
      return IsArgumentNumeric(actual);
    case zktChar: case zktWideChar: case zktBlobMemo: case zktShortString: case zktNullString: case zktWideString:
    case zktBlobWideMemo:
      return IsTextType(actual);
    case zktBlob: case zktBlobGraphic: case zktByteArray:
      return IsBinaryArgument(actual);
    default:
      return declared == actual;
  }
}

// The rule for storing a value in a column, separate from the argument rule above. Types must
// belong to the same family (text, numeric or date), with two special cases: a boolean column
// depends on nonStrict alone, and a blob column also takes strings but not memos.
bool zkSqlStoreTypeAccepted(int own, int value, bool nonStrict) {
  if (own == value) return true;
  own &= 0x7F;
  if (own == zktBoolean) return nonStrict;
  if (IsTextType(own)) return IsTextType(value);
  if (IsStoreNumeric(own)) return IsStoreNumeric(value);
  if (IsDateKind(own)) return IsDateKind(value);
  if (own == zktBlob || own == zktBlobGraphic) {
    return value == zktChar || value == zktWideChar || value == zktBlob || value == zktBlobGraphic ||
           value == zktShortString || value == zktNullString || value == zktWideString;
  }
  return own == value;
}

// ---- TzkSqlFieldRef --------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlFieldRef::StaticClassInfo() noexcept {
  // A function-local static is built on first use, so the base class description exists before
  // this one refers to it, whatever the initialization order of the source files.
  static const TClass info("TzkSqlFieldRef", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFieldRef>);
  return info;
}

TzkSqlFieldRef::TzkSqlFieldRef(TzkSqlNode* parent) : TzkSqlNode(parent) {}

TzkSqlFieldRef::~TzkSqlFieldRef() { ReleaseRoutine(); }

void TzkSqlFieldRef::AddArgument(std::unique_ptr<TzkSqlNode> expression) {
  if (expression) arguments_.push_back(std::move(expression));
}

// The quote flag must be taken from the raw text here because IsNameQuoted has no token to look at
// for a name set this way. Leading blanks are skipped first, so a blank followed by "Total" in
// quotes still counts as quoted.
void TzkSqlFieldRef::SetName(std::string_view name) {
  name_.Set(name);
  std::string_view trimmed = name;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= ' ') trimmed.remove_prefix(1);
  nameQuoted_ = !trimmed.empty() && trimmed.front() == '"';
}

bool TzkSqlFieldRef::IsNameQuoted() const {
  // A parsed name is judged by its token text, and the flag from SetName serves just names without
  // a token.
  if (const TToken* token = name_.Token()) {
    TzkWideString text = TrimWide(GetTokenText(token));
    return !text.empty() && text.front() == u'"';
  }
  return nameQuoted_;
}

IzkSqlDatabaseLink* TzkSqlFieldRef::OwnerDatabase() const {
  // The owner root may be any root class (a request, a test root): only a
  // statement root carries a database.
  auto* root = dynamic_cast<TzkSqlRootNode*>(OwnerRoot());
  return root ? root->GetDatabase() : nullptr;
}

void TzkSqlFieldRef::ReleaseRoutine() noexcept {
  // The field is cleared before Release runs, so code reached from Release finds no routine and
  // cannot release the same reference twice. A second call is harmless for the same reason.
  if (routine_) std::exchange(routine_, nullptr)->Release();
}

// Looks the name up as a routine and takes type, size and decimals from it. A qualified or quoted
// name cannot be a routine, so it returns with routine_ still null. Resolve releases an older
// routine first, because the lookup result overwrites the field without a release.
void TzkSqlFieldRef::BindRoutine(TzkSqlContext* context, const std::string& name, const std::string& where) {
  if (!GetQualifier().empty() || IsNameQuoted() || noRoutineLookup_) return;
  routine_ = gRoutineLookup(OwnerDatabase(), name);
  if (!routine_) return;
  try {
    // Routine arguments may be bare NULLs.
    TzkSqlNullLiteralScope allowNull(context);
    if (routine_->IsProcedure()) throw Exception("Stored procedures can not be called this way");
    if (routine_->IsStoredFunction()) {
      bool inSelectList = false;
      // The search ends at the nearest root node, so a select list of an enclosing statement does
      // not count. In "SELECT A FROM T WHERE F(B) = 1" the call has no selection list above it and
      // both checks below are passed over.
      for (TzkSqlNode* node = Parent(); node && !node->IsRootNode(); node = node->Parent()) {
        if (zkSqlNodeAs<TzkSqlSelectionList>(node)) {
          inSelectList = true;
          break;
        }
      }
      if (inSelectList && routine_->DataAccessKind() == 3) {
        throw Exception("Functions that modify data may not be called in this context:" + where);
      }
      if (inSelectList && routine_->ReturnsTable()) {
        throw Exception("Functions that return a table as result may not be called in this context:" + where);
      }
    }
    locale_ = routine_->Locale();
    // This must come before the type checks and the result lookup: it makes an index below
    // GetArgumentCount valid for the routine's parameters too.
    if (routine_->ParamCount() != GetArgumentCount()) {
      throw Exception("Incorrect number of arguments between declaration and use:" + where);
    }
    if (routine_->IsStoredFunction()) {
      // Parameter types are checked for stored functions alone; for other routines the argument
      // count is the check made here.
      for (int32_t i = 0; i < GetArgumentCount(); ++i) {
        CheckArgumentType(routine_->ParamType(i), GetArgument(i)->GetType(context), *GetArgument(i));
      }
    }
    switch (routine_->ResultTypeKind()) {
      case 0:
        type_ = routine_->ResultType(), size_ = routine_->ResultSize(), decimals_ = routine_->ResultDecimals();
        break;
      case 1:
      case 2: {
        // Kind 1 takes its result type from the first argument and kind 2 from the second, so kind
        // 2 gives index 1 and needs at least two arguments.
        const int32_t at = routine_->ResultTypeKind() - 1;
        zkAssert(GetArgumentCount() > at, "routine result follows a missing argument");
        TzkSqlNode* argument = GetArgument(at);
        type_ = argument->GetType(context), size_ = argument->GetSize(context);
        decimals_ = argument->GetDecimals(context);
        break;
      }
      default:
        throw Exception("not impl");
    }
  } catch (...) {
    // The lookup has already handed over a reference, so a failed check must give it back. Leaving
    // it set would make the name look like a usable routine.
    ReleaseRoutine();
    throw;
  }
}

void TzkSqlFieldRef::Resolve(TzkSqlContext* context, bool raiseErrors) {
  // State from an earlier resolution is cleared first. Without this an old resolver index or
  // routine would win over the column found now, and the size of a newly bound routine would not
  // be computed.
  outerReference_ = false;
  callbackField_ = -1;
  sizeBound_ = false;
  ReleaseRoutine();
  const std::string name = GetName();
  const std::string qualifier = GetQualifier();
  // The name and its position, for routine checks and messages only.
  const auto where = [&] { return name + GetNamePositionText(); };

  // A call (a name with arguments) is looked up as a routine at once. A bare
  // name is one only when it names no column, resolver field or variable:
  // looking it up first would raise a routine's checks for a column that
  // merely shares its name (a column UPPER, a column named like a
  // procedure), and would read the routine store for every column of a
  // CHECK evaluated on a restructure task's thread, which does not hold the
  // session's owner lock the store's table needs.
  const bool call = !arguments_.empty();
  if (call) BindRoutine(context, name, where());
  if (call && !routine_) throw Exception("Unknown function:" + where());

  bool wasVariable = false;
  if (context && qualifier.empty()) {
    TzkSqlParmDef* declaration = nullptr;
    // FindVariable may succeed without a declaration; the type fields then keep what they held
    // before.
    if (context->FindVariable(name, declaration)) {
      if (declaration) {
        type_ = declaration->FieldType, size_ = declaration->Size, decimals_ = declaration->Decimals;
      }
      wasVariable = true;
      // A variable takes precedence over a routine of the same name. If V is a variable and also a
      // routine, V(1) loses its routine here and ends in the "Unexpected argument" error below,
      // which quotes the 1.
      ReleaseRoutine();
    }
  }
  if (call && !routine_) throw Exception("Unexpected argument:" + NodeText(*arguments_.front()));
  // Cleared until the column search is over, because a column found below beats a variable of the
  // same name. It is set again in the branches where no column was found.
  isVariable_ = false;
  if (call) {
    // A name with arguments is a call: a column of the same name must not
    // take its place (its value would stand for the call's result).
    resolved_ = true;
    return;
  }

  // "Resolved" is set only where a meaning was found: a silent failure must
  // resolve again next time instead of answering an undefined type.
  try {
    bool outer = false;
    TzkSqlNode* parent = Parent();
    // Whether an aggregate encloses the reference decides only a qualified
    // outer column's grouping check (TzkSqlSELECT::ResolveColumn): the walk
    // up the tree is made for a qualified name alone.
    bool inAggregate = false;
    for (TzkSqlNode* node = qualifier.empty() ? nullptr : parent; node; node = node->Parent()) {
      if (zkSqlNodeAs<TzkSqlAggregate>(node)) {
        inAggregate = true;
        break;
      }
    }
    // The name's position text goes into messages only: the lookup runs
    // without it, and again with it when it raised and the error is told
    // (a lookup over the same tree raises the same way).
    TzkSqlFieldProxy* proxy = nullptr;
    if (parent) {
      // Column lookup works on the name without quotes, while variables, resolver fields and
      // routines are looked up by the name as GetName returns it.
      const std::string bare = zkStripQuotes(name);
      try {
        proxy = parent->ResolveColumn(context, inAggregate, qualifier, bare, std::string(), this, 0, outer, false);
      } catch (...) {
        if (!raiseErrors) throw;
        // The failed attempt may already have set the flag, so the retry starts from a clean
        // value.
        outer = false;
        proxy = parent->ResolveColumn(context, inAggregate, qualifier, bare, GetNamePositionText(), this, 0, outer,
                                      false);
      }
    }
    if (proxy) {
      ReleaseRoutine();
      fieldProxy_ = proxy;
      outerReference_ = outer;
      type_ = proxy->GetType(), size_ = proxy->GetUnits(), decimals_ = proxy->GetDecimals();
      resolved_ = true;
      return;
    }
    if (context && context->HasColumnResolver()) {
      TzkFieldType type = zktBoolean;
      int32_t size = 0, decimals = 0;
      TzkLocaleDescriptor* locale = nullptr;
      // The resolver is asked after the tables of the statement, so a table column hides a
      // resolver field of the same name. An index of -1 means the name is unknown to it.
      const int32_t index = context->ResolveCallbackColumn(name, type, size, decimals, locale);
      if (index != -1) {
        ReleaseRoutine();
        callbackField_ = index, type_ = type, size_ = size, decimals_ = decimals, locale_ = locale;
        resolved_ = true;
        return;
      }
    }
  } catch (...) {
    // For a known variable an error in the column search is not a failure: the name still has a
    // meaning, so the error is dropped even when raiseErrors is set.
    if (wasVariable) {
      isVariable_ = true;
      resolved_ = true;
      return;
    }
    resolved_ = false;
    if (raiseErrors) throw;
    return;
  }
  // A bare name with no column: a variable, else a routine (its checks
  // raise whatever raiseErrors says, as a call's do).
  if (!wasVariable) BindRoutine(context, name, where());
  if (routine_ || wasVariable) {
    isVariable_ = wasVariable;
    resolved_ = true;
    return;
  }
  resolved_ = false;
  if (raiseErrors) RaiseUnresolvedIdentifier(qualifier, name, GetNamePositionText());
}

// Gives the column behind the reference, or null when the name means a variable, a resolver field
// or a routine. Callers use that null to tell a column from the rest. With raiseErrors false, an
// unknown name also gives null.
TzkSqlFieldProxy* TzkSqlFieldRef::GetFieldProxy(TzkSqlContext* context, bool raiseErrors) {
  ResolveType(context, raiseErrors);
  if (!resolved_ || isVariable_ || routine_ || callbackField_ != -1) return nullptr;
  if (!fieldProxy_) {
    bool outer = false;
    if (TzkSqlNode* parent = Parent()) {
      fieldProxy_ = parent->ResolveColumn(context, false, GetQualifier(), zkStripQuotes(GetName()),
                                          GetNamePositionText(), this, 0, outer, false);
      outerReference_ = outer;
    }
  }
  return fieldProxy_;
}

TzkFieldType TzkSqlFieldRef::GetType(TzkSqlContext* context) {
  ResolveType(context, true);
  return type_;
}

int32_t TzkSqlFieldRef::GetSize(TzkSqlContext* context) {
  ResolveType(context, true);
  // Arguments are bound once per resolution; Resolve clears sizeBound_. The returned size counts
  // for kind 0 alone, since kinds 1 and 2 already took the size of an argument in BindRoutine.
  if (routine_ && !sizeBound_) {
    const int32_t bound = routine_->BindArguments(*this, context);
    if (routine_->ResultTypeKind() == 0) size_ = bound;
    sizeBound_ = true;
  }
  return size_;
}

int32_t TzkSqlFieldRef::GetDecimals(TzkSqlContext* context) {
  ResolveType(context, true);
  return decimals_;
}

// Evaluates the arguments from left to right and runs the bound routine. A routine without
// arguments receives a null list, so its implementation must accept one.
void TzkSqlFieldRef::CallRoutine(TzkSqlContext* context, TzkVariant& value) {
  TzkTypedVariantList* values = nullptr;
  if (!arguments_.empty()) {
    // The list is built on the first call and reused for later rows. Type, size and locale of the
    // arguments are fixed here with NULL as placeholder, and the loop below replaces just the
    // values, which spares asking for the types on each row.
    if (!argumentValues_) {
      auto list = zkMakeRef<TzkTypedVariantList>(GetArgumentCount());
      TzkSqlNullLiteralScope allowNull(context);
      for (int32_t i = 0; i < GetArgumentCount(); ++i) {
        TzkSqlNode* argument = GetArgument(i);
        const TzkFieldType type = argument->GetType(context);
        list->SetTypedValue(i, TzkVariant::Null(), argument->GetSize(context), type,
                            gArgs.Locale ? gArgs.Locale(argument, context) : nullptr);
      }
      argumentValues_ = std::move(list);
    }
    // A routine argument may be a bare NULL (ABS(NULL) is NULL).
    TzkSqlNullLiteralScope allowNull(context);
    for (int32_t i = 0; i < GetArgumentCount(); ++i) {
      TzkVariant argumentValue;
      EvaluateArgument(GetArgument(i), context, argumentValue);
      argumentValues_->SetValueOnly(i, argumentValue);
    }
    values = argumentValues_.Get();
  }
  // A stored function needs the database of the statement that calls it, so it is set before each
  // call. Without a statement root above this node, null is passed.
  if (routine_->IsStoredFunction()) routine_->SetDatabase(OwnerDatabase());
  routine_->Call(values, *this, value, context);
}

// The order of the tests follows the binding: variable, resolver field, routine, then column.
// GetFieldProxy answers null for the first three, so they must be dealt with before the assertion.
void TzkSqlFieldRef::GetValue(TzkSqlContext* context, TzkVariant& value) {
  ResolveType(context, true);
  if (isVariable_) {
    context->GetValue(GetName(), value);
    TzkSqlParmDef* declaration = nullptr;
    context->FindVariable(GetName(), declaration);
    // A string variable declared with Decimals above zero is treated as fixed length and padded
    // with blanks. With Size 5 the value "AB" comes back with three blanks added; a longer value
    // is returned uncut, and NULL stays NULL.
    if (declaration && declaration->FieldType == zktNullString && declaration->Decimals > 0 && !value.IsNull() &&
        value.IsString()) {
      // The two string forms are padded separately to keep the value's own kind. Size is compared
      // with bytes in the first case and with 16-bit units in the second.
      if (value.VarType() == varString) {
        std::string text = value.AnsiValue();
        if (static_cast<int32_t>(text.size()) < declaration->Size) text.resize(static_cast<size_t>(declaration->Size), ' ');
        value = TzkVariant::FromString(std::move(text));
      } else {
        std::u16string text = value.WideValue();
        if (static_cast<int32_t>(text.size()) < declaration->Size) text.resize(static_cast<size_t>(declaration->Size), u' ');
        value = TzkVariant::FromWideString(std::move(text));
      }
    }
    return;
  }
  if (callbackField_ != -1) {
    context->ReadCallbackColumn(callbackField_, value);
    return;
  }
  if (routine_) {
    CallRoutine(context, value);
    return;
  }
  TzkSqlFieldProxy* proxy = GetFieldProxy(context, true);
  zkAssert(proxy != nullptr, "column reference without a column");
  proxy->GetValue(context, value);
}

bool TzkSqlFieldRef::IsNull(TzkSqlContext* context) {
  ResolveType(context, true);
  // A column can answer from its proxy without its value being fetched. The other meanings have no
  // such shortcut, so their value is computed, which for a routine means a full call.
  if (!isVariable_ && callbackField_ == -1 && !routine_) {
    TzkSqlFieldProxy* proxy = GetFieldProxy(context, true);
    zkAssert(proxy != nullptr, "column reference without a column");
    return proxy->IsNull();
  }
  TzkVariant value;
  GetValue(context, value);
  return value.IsNullOrEmpty();
}

TzkLocaleDescriptor* TzkSqlFieldRef::GetLocale(TzkSqlContext* context) {
  ResolveType(context, true);
  // Types outside this list have no locale here, so the getter returns null before looking at
  // where the value comes from.
  if (type_ != zktBlobMemo && type_ != zktShortString && type_ != zktNullString && type_ != zktWideString &&
      type_ != zktBlobWideMemo) {
    return nullptr;
  }
  if (isVariable_) return context->GetValueLocale(GetName());
  if (callbackField_ != -1 || routine_) return locale_;
  TzkSqlFieldProxy* proxy = GetFieldProxy(context, true);
  return proxy ? proxy->GetLocale() : nullptr;
}

bool TzkSqlFieldRef::IsVariable(TzkSqlContext* context, std::string& name) {
  ResolveType(context, true);
  if (isVariable_) name = GetName();
  return isVariable_;
}

bool TzkSqlFieldRef::IsSimpleValue(TzkSqlContext* context, bool allowColumns) {
  // Without a context an unresolved name cannot be looked up, so the answer is the cautious one.
  if (!resolved_ && !context) return false;
  ResolveType(context, true);
  if (isVariable_) return true;
  if (callbackField_ != -1) return false;
  if (routine_) {
    if (!routine_->IsSimpleValue()) return false;
    // A routine is as simple as its least simple argument. With allowColumns false, a call such as
    // F(A) on a column A is refused through the argument, even if the routine itself allows it.
    for (auto& argument : arguments_) {
      if (!gArgs.IsSimpleValue || !gArgs.IsSimpleValue(argument.get(), context, allowColumns)) return false;
    }
    return true;
  }
  return allowColumns;
}

bool TzkSqlFieldRef::IsOuterReference(TzkSqlContext* context) {
  ResolveType(context, true);
  return outerReference_;
}

bool TzkSqlFieldRef::HasColumnReference() {
  // There is no context to resolve with, so an unresolved reference answers false. Callers that
  // need a reliable answer must resolve first.
  if (!resolved_ || isVariable_ || callbackField_ != -1) return false;
  if (!routine_) return true;
  for (auto& argument : arguments_) {
    if (gArgs.HasColumnReference && gArgs.HasColumnReference(argument.get())) return true;
  }
  return false;
}

bool TzkSqlFieldRef::IsCorrelated(TzkSqlContext* context) {
  zkAssert(context != nullptr, "IsCorrelated without a context");
  ResolveType(context, true);
  // True for values supplied by the context. A column of an outer query answers false here;
  // IsOuterReference reports that case.
  return isVariable_ || callbackField_ != -1;
}

bool TzkSqlFieldRef::IsAggregateValue(bool flag) {
  if (!resolved_ || !routine_) return false;
  // All arguments must qualify. A bound routine without arguments passes, because the loop finds
  // nothing to refuse.
  for (auto& argument : arguments_) {
    if (!gArgs.IsAggregateValue || !gArgs.IsAggregateValue(argument.get(), flag)) return false;
  }
  return true;
}

bool TzkSqlFieldRef::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  ResolveType(context, true);
  if (routine_) {
    for (auto& argument : arguments_) {
      if (gArgs.DependsOnTable && gArgs.DependsOnTable(argument.get(), context, table)) return true;
    }
    return false;
  }
  // Variables and resolver fields reach this point too; they have no proxy and therefore depend on
  // no table.
  TzkSqlFieldProxy* proxy = GetFieldProxy(context, true);
  return proxy && proxy->GetOwner() == table;
}

// Tells whether the value comes from a column of the given table, and hands that column back in
// field. The direct flag separates the column itself from a column seen through a function.
bool TzkSqlFieldRef::IsColumnOfTable(TzkSqlContext* context, TzkSqlTableProxy* table, bool raiseErrors,
                                     bool throughFunctions, bool& direct, TzkSqlFieldProxy*& field) {
  direct = false;
  field = GetFieldProxy(context, raiseErrors);
  if (field) {
    direct = field->GetOwner() == table;
    return direct;
  }
  if (routine_ && throughFunctions && routine_->PassesFirstArgument() && !arguments_.empty() &&
      gArgs.IsColumnOfTable) {
    const bool answer =
        gArgs.IsColumnOfTable(arguments_.front().get(), context, table, raiseErrors, throughFunctions, direct, field);
    // The inner call may have set direct for the argument. Seen from here the column lies behind a
    // routine, so the flag is cleared while field and the answer are kept.
    direct = false;
    return answer;
  }
  return false;
}

// Decides by the name and the number of arguments, without resolving anything. The expression
// handed back still belongs to this node and lives no longer than its argument list.
bool TzkSqlFieldRef::IsUpperOf(TzkSqlNode*& expression) {
  if (!zkSameTextAscii(GetName(), "UPPER")) return false;
  if (arguments_.empty()) throw Exception("UPPER expression is empty" + GetNamePositionText());
  if (arguments_.size() != 1) return false;
  expression = arguments_.front().get();
  return true;
}

// Works on names alone, so it can run on an unresolved tree. The searched name may be a table,
// matched against the qualifier, or a routine, matched against the name of an unqualified call.
bool TzkSqlFieldRef::ReferencesTable(const std::string& table) const {
  if (zkSameTextAscii(GetQualifier(), table)) return true;
  for (auto& argument : arguments_) {
    if (gArgs.ReferencesTable && gArgs.ReferencesTable(argument.get(), table)) return true;
  }
  // A reference with arguments calls a routine even before it is resolved
  // (a stored view or routine read back for a dependency search).
  return (routine_ || !arguments_.empty()) && GetQualifier().empty() && zkSameTextAscii(GetName(), table);
}

bool TzkSqlFieldRef::ReferencesColumn(const std::string& table, const std::string& column) const {
  if (zkSameTextAscii(GetQualifier(), table) && zkSameTextAscii(GetName(), column)) return true;
  for (auto& argument : arguments_) {
    if (gArgs.ReferencesColumn && gArgs.ReferencesColumn(argument.get(), table, column)) return true;
  }
  if (GetQualifier().empty() && zkSameTextAscii(GetName(), column)) {
    if (TzkSqlNode* root = OwnerRoot()) {
      // An unqualified column does not say which table it belongs to. It counts as a match when
      // the owning query lists the table in its FROM clause, so with "FROM T, U" a bare column A
      // matches both T.A and U.A.
      if (IzkSqlQueryOperand* select = root->AsQueryOperand()) {
        for (const std::string& item : select->GetFromItemNames()) {
          if (zkSameTextAscii(item, table)) return true;
        }
      }
    }
  }
  return false;
}

bool TzkSqlFieldRef::CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) const {
  const std::string qualifier = GetQualifier();
  // False tells the caller that the table could not be determined. True means the qualifier
  // settled the question, even when it names another table and nothing was added.
  if (qualifier.empty()) return false;
  if (zkSameTextAscii(qualifier, table)) names.push_back(GetName());
  return true;
}

// Ties the reference to a known column without a name lookup. The proxy must not be null, as its
// type is read at once, and the routine, resolver and variable marks are cleared because they
// would take precedence over the column in GetValue.
void TzkSqlFieldRef::BindToField(TzkSqlFieldProxy* proxy) {
  ReleaseRoutine();
  fieldProxy_ = proxy;
  outerReference_ = false;
  callbackField_ = -1;
  isVariable_ = false;
  type_ = proxy->GetType(), size_ = proxy->GetUnits(), decimals_ = proxy->GetDecimals();
  resolved_ = true;
}

void TzkSqlFieldRef::Unbind() {
  if (gArgs.Unprepare) {
    for (auto& argument : arguments_) gArgs.Unprepare(argument.get());
  }
  // The proxy is not owned here and may belong to tables that are about to close, so the pointer
  // is dropped together with the resolved mark. The next getter then has to look the name up
  // again.
  fieldProxy_ = nullptr;
  ReleaseRoutine();
  resolved_ = false;
}

// The value list and the routine go along with the arguments: both were set up for this exact
// argument count and these types.
void TzkSqlFieldRef::FreeArguments() noexcept {
  arguments_.clear();
  argumentValues_ = nullptr;
  ReleaseRoutine();
}

// Builds the name for SQL text. Qualifier T with name ORDER DATE gives T."ORDER DATE" when quoting
// is on, and qualifier T with an empty name gives T.* instead.
std::string TzkSqlFieldRef::GetSQLName(bool withQualifier, bool quote) const {
  const std::string name = GetName();
  std::string result = quote ? QuoteName(name) : name;
  const std::string qualifier = GetQualifier();
  if (withQualifier && !qualifier.empty()) {
    // The qualifier follows the name's quoting rule: a CHECK condition is
    // stored as this text and parsed again for every row.
    const std::string q = quote ? QuoteName(qualifier) : qualifier;
    result = name.empty() ? q + ".*" : q + "." + result;
  }
  return result;
}

void TzkSqlFieldRef::CheckArgumentType(TzkFieldType declared, TzkFieldType actual, const TzkSqlNode& argument) const {
  if (zkSqlArgumentTypeAccepted(declared, actual)) return;
  throw Exception(zkFormat("Type mismatch between formal and actual argument%s (expression: \"%s\")",
                           GetNamePositionText(), NodeText(argument)));
}

void TzkSqlFieldRef::CheckType(TzkSqlContext* context, TzkFieldType valueType) {
  const TzkFieldType own = GetType(context);
  if (own == valueType) return;
  // The database property matters for a boolean column alone, so the type test comes first and
  // spares other columns the property lookup.
  const bool nonStrict = (own & 0x7F) == zktBoolean && zkSqlNonStrictAssignment(OwnerDatabase());
  if (!zkSqlStoreTypeAccepted(own, valueType, nonStrict)) RaiseTypeMismatch(GetNamePositionText());
}

// Copies the names and deep copies the arguments with this node as their parent. The column, the
// routine and the computed type are not carried over, since they depend on the place in the tree.
void TzkSqlFieldRef::Assign(const TzkSqlNode& source) {
  const auto& ref = AssignSource<TzkSqlFieldRef>(source);
  FreeArguments();
  qualifier_.Assign(ref.qualifier_);
  name_.Assign(ref.name_);
  nameQuoted_ = ref.nameQuoted_;
  for (const auto& argument : ref.arguments_) arguments_.push_back(argument->Clone(this));
}

std::unique_ptr<TzkSqlNode> TzkSqlFieldRef::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlFieldRef>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlFieldRef::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& ref = static_cast<const TzkSqlFieldRef&>(other);
  if (!zkAnsiSameText(GetQualifier(), ref.GetQualifier())) return false;
  const std::string a = GetName(), b = ref.GetName();
  // A star reference may be stored with its flag or with an empty name, so the two forms are
  // treated as equal. Otherwise names compare without regard to case.
  if (!zkAnsiSameText(a, b) && !((star_ && b.empty()) || (ref.star_ && a.empty()))) return false;
  if (arguments_.size() != ref.arguments_.size()) return false;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (!arguments_[i]->Equals(*ref.arguments_[i])) return false;
  }
  return true;
}

void TzkSqlFieldRef::LoadFromPSM(TzkSqlPSMReader& reader) {
  // SetName is used rather than setting the field directly, so that the quote flag is worked out
  // again. The order of the reads (name, qualifier, count, arguments) must stay the same as in
  // SaveToPSM.
  SetName(reader.ReadString());
  qualifier_.Set(reader.ReadString());
  FreeArguments();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) arguments_.push_back(reader.ReadNode(this));
}

void TzkSqlFieldRef::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetName());
  writer.WriteString(GetQualifier());
  writer.WriteInteger(GetArgumentCount());
  for (const auto& argument : arguments_) writer.WriteNode(*argument);
}

void TzkSqlFieldRef::EmitSQL(TzkWideString& text) const {
  std::string out(1, ' ');
  if (routine_ || !arguments_.empty()) {
    // The routine name is written without added quotes, because BindRoutine does not look up a
    // quoted name and the text could not be read back as a call.
    out.append(GetName());
    if (!arguments_.empty()) {
      out += "(";
      for (size_t i = 0; i < arguments_.size(); ++i) {
        if (i > 0) out += ", ";
        // NodeText trims the leading blank that nodes put before their text, so F with arguments 1
        // and 2 becomes " F(1, 2)".
        out += NodeText(*arguments_[i]);
      }
      out += ")";
    }
  } else if (star_) {
    out.append(QuoteName(GetQualifier())).append(".*");
  } else {
    out.append(GetSQLName(true, true));
  }
  // The caller's text is replaced, not extended; a caller that joins several nodes must do so
  // itself.
  text = Wide(out);
}

void TzkSqlFieldRef::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  // The node is reported before its arguments, so a callback sees a call first and then its
  // arguments from left to right.
  for (auto& argument : arguments_) argument->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlColumn ----------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlColumn::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlColumn", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlColumn>);
  return info;
}

void TzkSqlColumn::Assign(const TzkSqlNode& source) { name_.Assign(AssignSource<TzkSqlColumn>(source).name_); }

std::unique_ptr<TzkSqlNode> TzkSqlColumn::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlColumn>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlColumn::Equals(const TzkSqlNode& other) const {
  // The class comparison must come first, as it is what makes the cast on the next line valid.
  return &other.ClassInfo() == &ClassInfo() &&
         zkAnsiSameText(GetName(), static_cast<const TzkSqlColumn&>(other).GetName());
}

void TzkSqlColumn::LoadFromPSM(TzkSqlPSMReader& reader) { name_.Set(reader.ReadString()); }

void TzkSqlColumn::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteString(GetName()); }

void TzkSqlColumn::EmitSQL(TzkWideString& text) const {
  const std::string name = GetName();
  const bool quote = name.find(' ') != std::string::npos || zkIsReservedWordA(name);
  std::string out(1, ' ');
  if (quote) {
    out.append(1, '"').append(name).append(1, '"');
  } else {
    out.append(name);
  }
  text = Wide(out);
}

void TzkSqlColumn::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  // A plain column name has no child nodes, so the flag for nested queries has no effect.
  callback(userData, this, data);
}

// ---- TzkSqlInsertItem ------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlInsertItem::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlInsertItem", &TzkSqlColumnDefiner::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlInsertItem>);
  return info;
}

// A name read from the parsed text keeps its token: an unknown column is
// reported at its position.
void TzkSqlInsertItem::DefineColumn(TzkSqlColumnListOwner* owner) {
  if (name_.Token()) {
    owner->Columns().AddToken(name_.Token(), nullptr);
  } else {
    owner->Columns().Add(GetName(), nullptr);
  }
}

void TzkSqlInsertItem::Assign(const TzkSqlNode& source) {
  name_.Assign(AssignSource<TzkSqlInsertItem>(source).name_);
}

std::unique_ptr<TzkSqlNode> TzkSqlInsertItem::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlInsertItem>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlInsertItem::Equals(const TzkSqlNode& other) const {
  return &other.ClassInfo() == &ClassInfo() &&
         zkSameTextAscii(GetName(), static_cast<const TzkSqlInsertItem&>(other).GetName());
}

void TzkSqlInsertItem::LoadFromPSM(TzkSqlPSMReader& reader) { name_.Set(reader.ReadString()); }

void TzkSqlInsertItem::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteString(GetName()); }

// Unlike the other nodes here, this text has no leading blank.
void TzkSqlInsertItem::EmitSQL(TzkWideString& text) const { text = Wide(GetName()); }

void TzkSqlInsertItem::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- TzkSqlBaseColumn ------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlBaseColumn::StaticClassInfo() noexcept {
  // No factory is passed, unlike for the other classes here, so this description alone gives no
  // way to create a node.
  static const TClass info("TzkSqlBaseColumn", &TzkSqlNode::StaticClassInfo());
  return info;
}

void TzkSqlBaseColumn::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Table first, then column: SaveToPSM writes two plain strings with nothing to tell them apart,
  // so a changed order would swap them unnoticed.
  table_.Set(reader.ReadString());
  column_.Set(reader.ReadString());
}

void TzkSqlBaseColumn::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetTableName());
  writer.WriteString(GetColumnName());
}

// ---- Temporary-table names -------------------------------------------------------

void zkCheckGlobalTempTableNameText(std::string_view name) {
  // For a shorter name substr returns what there is, so "##" or an empty name fails the comparison
  // without reading past the end.
  if (name.substr(0, 3) != "###") throw Exception("The name of a global temporary table must start with a ### prefix");
}

void zkCheckLocalTempTableNameText(std::string_view name) {
  // The empty test must stand first, because front() on an empty view is undefined.
  if (name.empty() || name.front() != '#') {
    throw Exception("The name of a local temporary table must start with either a # or a ## prefix");
  }
}

void zkCheckGlobalTempTableName(const TToken* token) {
  // Quotes are removed before the test so that the prefix stands at the front. A missing token is
  // passed on as an empty name, which the text check refuses with its usual message.
  zkCheckGlobalTempTableNameText(token ? GetTokenUnquotedAnsiText(token) : std::string());
}

void zkCheckLocalTempTableName(const TToken* token) {
  zkCheckLocalTempTableNameText(token ? GetTokenUnquotedAnsiText(token) : std::string());
}
