// Row sources over the routine store: stored functions, procedures, views,
// triggers and the arguments of functions and procedures.
#include "zksqlMetaRoutineTables.h"

#include <algorithm>
#include <utility>

#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zksqlNodeStream.h"
#include "zksrServerDatabase.h"

namespace {

// Presents the routines kept in a database's routine store as rows of catalogue tables. A factory
// builds a table class, whose constructor fetches the store from the database proxy and makes a
// row source over it; the table turns the source's columns into fields and passes each value
// request on by selector. First loads the name list and Next walks it, while a routine's details
// are read from the store afterwards, under short locks of their own. The selectors in a column
// list and the case labels of the same source's GetValue form one contract and must change
// together.
constexpr int32_t kNameUnits = 128;

// Copies each byte to one wide character with no code page conversion, so it suits plain ASCII
// such as SQL type names. Names and texts from the store go through zkAnsiToWide instead.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The limit counts char16_t units, so a text of 130 units keeps its first 128 and a shorter one
// passes unchanged. The parameter is taken by value so that callers can move a long text in.
std::u16string Cut(std::u16string text, size_t limit = kNameUnits) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

// Gives the stem of the column names, as in "VIEW" + "_INDEX". Trigger leaves the switch for the
// final return, which also gives every path a value.
std::string KindPrefix(TzkSqlPSMKind kind) {
  switch (kind) {
    case TzkSqlPSMKind::Function:
      return "FUNCTION";
    case TzkSqlPSMKind::Procedure:
      return "PROCEDURE";
    case TzkSqlPSMKind::View:
      return "VIEW";
    case TzkSqlPSMKind::Trigger:
      break;
  }
  return "TRIGGER";
}

// The stored CREATE node of the kind's object, rebuilt from its node
// stream under the store's lock; `Face` is the service the node must give.
template <class Face>
std::unique_ptr<TzkSqlNode> LoadNode(TzkSqlPSMDictionary& store, TzkSqlPSMKind kind, const std::string& name,
                                     const Face*& face) {
  // The guard lives until the function returns or throws, so the cast check below also runs under
  // the lock. Callers take no guard of their own around this call; they lock again only after it
  // has returned.
  TzkSqlPSMStoreGuard guard(store);
  std::unique_ptr<TzkMemoryStream> stream = store.Load(kind, name);
  std::unique_ptr<TzkSqlNode> node;
  {
    // The inner scope destroys the reader before its stream is handed back to the store.
    TzkSqlPSMReader reader(*stream);
    node = reader.ReadNode(nullptr);
  }
  store.Release(std::move(stream));
  // A cast across from the node base to the service interface. The pointer refers into the node
  // itself, so it is valid only while the returned node lives, and callers must keep the two
  // together. A null node also ends in the exception, since the cast of a null pointer gives null.
  face = dynamic_cast<const Face*>(node.get());
  if (!face) throw EInvalidCast(SInvalidCast);
  return node;
}

std::unique_ptr<TStringList> LoadNames(TzkSqlPSMDictionary& store, TzkSqlPSMKind kind) {
  // The lock covers the listing alone; the caller owns the list and walks it unlocked.
  TzkSqlPSMStoreGuard guard(store);
  return store.List(kind);
}

}  // namespace

// ---- Value texts -----------------------------------------------------------------------

std::u16string zkSqlTriggerEventsText(int32_t events) {
  // Each word carries its own trailing blank, and the last one stays: events 5 (1 + 4) gives
  // "INSERT DELETE ". No bits set gives an empty text.
  std::u16string text;
  if (events & zkSqlTriggerOnInsert) text += u"INSERT ";
  if (events & zkSqlTriggerOnUpdate) text += u"UPDATE ";
  if (events & zkSqlTriggerOnDelete) text += u"DELETE ";
  return text;
}

std::u16string zkSqlTriggerTimingText(int32_t timing) {
  return timing == zkSqlTriggerBefore ? u"BEFORE" : u"AFTER";
}

std::u16string zkSqlArgumentKindText(uint8_t kind) {
  switch (kind) {
    case 0:
      return u"IN";
    case 1:
      return u"OUT";
    case 2:
      return u"INOUT";
    default:
      return {};
  }
}

std::u16string zkSqlArgumentTypeText(TzkFieldType type, int32_t decimals) {
  // For the three string types a zero in decimals selects the varying name, while any other value
  // selects the plain one. For other types decimals has no influence on the name.
  const bool varying = decimals == 0 && (type == zktShortString || type == zktNullString || type == zktWideString);
  return Widen(varying ? zkFieldTypeSqlVaryingName(type) : zkFieldTypeSqlName(type));
}

std::u16string zkSqlFunctionResultTypeText(const IzkSqlRoutineSignature& signature) {
  // The table flag is tested first and so wins over whatever type kind the signature reports.
  if (signature.GetReturnsTable()) return u"<TABLE>";
  switch (signature.GetResultTypeKind()) {
    case 0:
      return zkSqlArgumentTypeText(signature.GetResultType(), signature.GetResultDecimals());
    case 1:
      return u"<as first argument>";
    case 2:
      return u"<as second argument>";
    case 6:
      return u"<TABLE>";
    default:
      return u"<Unknown>";
  }
}

std::string zkSqlTrimBlanks(std::string_view text) {
  // begin and end bound the kept half-open range: " a b\n" has size 5, begin stops at 1 and end at
  // 4, which leaves "a b" with its inner blank. A text of blanks only ends with begin equal to end
  // and gives an empty string. The casts to unsigned char keep bytes above 127 from comparing as
  // negative, and so being trimmed, where char is signed.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

// Cuts after the conversion, so the limit applies to wide characters and not to the bytes of the
// 8-bit text.
std::u16string zkSqlMetaText(std::string_view text, size_t limit) { return Cut(zkAnsiToWide(text), limit); }

// ---- #FUNCTIONS, #PROCEDURES, #VIEWS -----------------------------------------------------

TzkSqlMetaRoutineRows::TzkSqlMetaRoutineRows(TzkSqlPSMDictionary& store, TzkSqlPSMKind kind, std::string alias)
    : store_(store), kind_(kind), alias_(std::move(alias)) {
  const std::string x = KindPrefix(kind);
  // The last number of each entry is the selector that GetValue switches on.
  columns_ = {{x + "_INDEX", zktWord32, 4, 0},
              {x + "_NAME", zktWideString, kNameUnits, 1},
              {x + "_DESCRIPTION", zktWideString, kNameUnits, 2},
              {x + "_SOURCE", zktBlobWideMemo, 0, 3}};
  // Only views get this column. GetValue would answer selector 4 for the other kinds too, but
  // their column lists never ask for it.
  if (kind == TzkSqlPSMKind::View) columns_.push_back({"TABLE_SCHEMA", zktWideString, kNameUnits, 4});
}

bool TzkSqlMetaRoutineRows::First() {
  // A fresh list on each First, so a repeated scan sees the names stored by then.
  names_ = LoadNames(store_, kind_);
  position_ = 0;
  return names_->Count() > 0;
}

bool TzkSqlMetaRoutineRows::Next() {
  // At the end position_ rests on Count and is not raised further. With two names, First stands on
  // 0, Next moves to 1 and answers true, the following Next moves to 2 and answers false, and
  // later calls stop here.
  if (!names_ || position_ >= names_->Count()) return false;
  return ++position_ < names_->Count();
}

TzkVariant TzkSqlMetaRoutineRows::GetValue(int32_t selector) const {
  if (!names_ || position_ >= names_->Count()) return TzkVariant::Null();
  const std::string& name = (*names_)[position_];
  switch (selector) {
    case 0:
      // The index is the zero-based place in the name list loaded by First, not a number kept in
      // the store.
      return TzkVariant::FromInteger(position_);
    case 1:
      return TzkVariant::FromWideString(zkSqlMetaText(name));
    case 2:
    // Nothing is cached for the row: reading both the description and the source asks the store
    // twice. The inner block releases the lock before the value is built.
    case 3: {
      std::u16string source;
      std::u16string description;
      bool found;
      {
        TzkSqlPSMStoreGuard guard(store_);
        found = store_.Info(kind_, name, source, description);
      }
      // The two columns differ when the store has no info for the name: the description becomes an
      // empty text, the source Null. Only the description is cut to the column width; the source
      // is a memo and stays whole.
      if (selector == 2) return TzkVariant::FromWideString(found ? Cut(std::move(description)) : std::u16string());
      return found ? TzkVariant::FromWideString(std::move(source)) : TzkVariant::Null();
    }
    case 4:
      return TzkVariant::FromWideString(zkSqlMetaText(alias_));
    default:
      return TzkVariant::Null();
  }
}

// ---- #TRIGGERS ---------------------------------------------------------------------------

TzkSqlMetaTriggerRows::TzkSqlMetaTriggerRows(TzkSqlPSMDictionary& store, std::string alias)
    : store_(store), alias_(std::move(alias)) {
  // The two SQL texts have no fixed limit: size their columns to the
  // longest stored text so that a copy of the rows keeps them whole.
  size_t longestCondition = 1;
  size_t longestUpdateOf = 1;
  const std::unique_ptr<TStringList> names = LoadNames(store_, TzkSqlPSMKind::Trigger);
  // Making the source rebuilds the node of every stored trigger, so a node that is no trigger
  // definition already raises EInvalidCast here, before any scan.
  for (int i = 0; i < names->Count(); ++i) {
    const IzkSqlTriggerDefinition* trigger = nullptr;
    const std::unique_ptr<TzkSqlNode> node = LoadNode(store_, TzkSqlPSMKind::Trigger, (*names)[i], trigger);
    std::string text;
    // Measures the text after the same trimming and widening that GetValue applies for selectors 6
    // and 7. If one side changes, the other must follow, or the width no longer fits the value.
    if (trigger->GetConditionText(text))
      longestCondition = std::max(longestCondition, zkAnsiToWide(zkSqlTrimBlanks(text)).size());
    if (trigger->GetUpdateOfText(text))
      longestUpdateOf = std::max(longestUpdateOf, zkAnsiToWide(zkSqlTrimBlanks(text)).size());
  }
  columns_ = {{"TRIGGER_INDEX", zktWord32, 4, 0},
              {"TRIGGER_NAME", zktWideString, kNameUnits, 1},
              {"TRIGGER_TARGET", zktWideString, kNameUnits, 2},
              {"TRIGGER_DESCRIPTION", zktWideString, kNameUnits, 3},
              {"TRIGGER_DATABASEALIAS", zktWideString, kNameUnits, 4},
              {"TRIGGER_SOURCE", zktBlobWideMemo, 0, 5},
              {"TRIGGER_CONDITION", zktWideString, static_cast<int32_t>(longestCondition), 6},
              {"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST", zktWideString, static_cast<int32_t>(longestUpdateOf), 7},
              {"TRIGGER_TIMING", zktWideString, kNameUnits, 8},
              {"TRIGGER_EVENTS", zktWideString, kNameUnits, 9},
              {"TRIGGER_NEW_REF", zktWideString, kNameUnits, 10},
              {"TRIGGER_OLD_REF", zktWideString, kNameUnits, 11},
              {"TRIGGER_FOR_EACH", zktWideString, kNameUnits, 12}};
}

TzkSqlMetaTriggerRows::~TzkSqlMetaTriggerRows() = default;

void TzkSqlMetaTriggerRows::LoadCurrent() {
  // trigger_ points into node_, so it is cleared before the node is freed. Should LoadNode throw,
  // trigger_ stays null and GetValue answers Null for every column.
  trigger_ = nullptr;
  node_.reset();
  const std::string& name = (*names_)[position_];
  node_ = LoadNode(store_, TzkSqlPSMKind::Trigger, name, trigger_);
  // Cleared so that a lookup that finds nothing cannot leave the texts of the previous row behind.
  target_.clear();
  source_.clear();
  description_.clear();
  // Taken only now because LoadNode locks and unlocks by itself. Node and info are thus two
  // separate reads of the store, and found_ keeps the outcome of the second.
  TzkSqlPSMStoreGuard guard(store_);
  found_ = store_.Info(TzkSqlPSMKind::Trigger, name, source_, description_, &target_);
}

bool TzkSqlMetaTriggerRows::First() {
  // Drops the row of an earlier scan, so that an empty list leaves no current row.
  node_.reset();
  trigger_ = nullptr;
  names_ = LoadNames(store_, TzkSqlPSMKind::Trigger);
  position_ = 0;
  if (names_->Count() == 0) return false;
  LoadCurrent();
  return true;
}

bool TzkSqlMetaTriggerRows::Next() {
  // The row is given up before the move; past the last name trigger_ therefore stays null, and
  // GetValue relies on that to answer Null.
  node_.reset();
  trigger_ = nullptr;
  if (!names_ || position_ >= names_->Count()) return false;
  if (++position_ >= names_->Count()) return false;
  LoadCurrent();
  return true;
}

TzkVariant TzkSqlMetaTriggerRows::GetValue(int32_t selector) const {
  // A non-null trigger_ means that LoadCurrent has filled the row. All values below come from the
  // members it set, with no further access to the store.
  if (!trigger_) return TzkVariant::Null();
  std::string text;
  switch (selector) {
    case 0:
      return TzkVariant::FromInteger(position_);
    case 1:
      return TzkVariant::FromWideString(zkSqlMetaText((*names_)[position_]));
    case 2:
      return TzkVariant::FromWideString(found_ ? zkSqlMetaText(target_) : std::u16string());
    case 3:
      return TzkVariant::FromWideString(found_ ? Cut(description_) : std::u16string());
    case 4:
      return TzkVariant::FromWideString(zkSqlMetaText(alias_));
    case 5:
      return found_ ? TzkVariant::FromWideString(source_) : TzkVariant::Null();
    case 6:
      // Null tells a trigger without a condition from one whose text is empty.
      if (!trigger_->GetConditionText(text)) return TzkVariant::Null();
      return TzkVariant::FromWideString(zkAnsiToWide(zkSqlTrimBlanks(text)));
    case 7:
      if (!trigger_->GetUpdateOfText(text)) return TzkVariant::Null();
      return TzkVariant::FromWideString(zkAnsiToWide(zkSqlTrimBlanks(text)));
    case 8:
      return TzkVariant::FromWideString(zkSqlTriggerTimingText(trigger_->GetTiming()));
    case 9:
      return TzkVariant::FromWideString(zkSqlTriggerEventsText(trigger_->GetEvents()));
    case 10:
      return TzkVariant::FromWideString(zkSqlMetaText(trigger_->GetNewAlias()));
    case 11:
      return TzkVariant::FromWideString(zkSqlMetaText(trigger_->GetOldAlias()));
    case 12:
      // A constant: it is the same for every trigger and not read from the node.
      return TzkVariant::FromWideString(u"ROW");
    default:
      return TzkVariant::Null();
  }
}

// ---- #PROCEDURE_ARGUMENTS, #FUNCTION_ARGUMENTS -------------------------------------------

TzkSqlMetaArgumentRows::TzkSqlMetaArgumentRows(TzkSqlPSMDictionary& store, TzkSqlPSMKind kind)
    : store_(store), kind_(kind) {
  const std::string x = KindPrefix(kind);
  columns_ = {{x + "_INDEX", zktWord32, 4, 0},
              {x + "_NAME", zktWideString, kNameUnits, 1},
              {x + "_ARGUMENT_INDEX", zktWord32, 4, 2},
              {x + "_ARGUMENT_NAME", zktWideString, kNameUnits, 3},
              {x + "_ARGUMENT_TYPE", zktWideString, kNameUnits, 4},
              {x + "_ARGUMENT_KIND", zktWideString, kNameUnits, 5},
              {x + "_ARGUMENT_UNITS", zktWord32, 4, 6},
              {x + "_ARGUMENT_DECIMALS", zktWord32, 4, 7}};
}

TzkSqlMetaArgumentRows::~TzkSqlMetaArgumentRows() = default;

void TzkSqlMetaArgumentRows::LoadRoutine() {
  // signature_ points into node_ and must not outlast it. If the load throws, it stays null, which
  // counts as no current row.
  signature_ = nullptr;
  node_.reset();
  node_ = LoadNode(store_, kind_, (*names_)[routine_], signature_);
}

bool TzkSqlMetaArgumentRows::SeekRoutine(int32_t position) {
  // The member itself is the loop counter, so it is left on the routine that was found. For
  // procedures with 0, 2 and 0 arguments, First skips to routine 1, its two arguments make the
  // only rows, and the seek from 2 runs off the end.
  for (routine_ = position; routine_ < names_->Count(); ++routine_) {
    LoadRoutine();
    if (kind_ == TzkSqlPSMKind::Function) {
      // Starting at -1 makes the result row come first; the increment in Next then leads to
      // argument 0. A function without arguments goes from -1 to 0, which is not below its count
      // of 0, and so has just the one row.
      argument_ = -1;
      return true;
    }
    if (signature_->GetArgumentCount() > 0) {
      argument_ = 0;
      return true;
    }
  }
  // Past the last routine the null signature_ marks the end for both Next and GetValue.
  node_.reset();
  signature_ = nullptr;
  return false;
}

bool TzkSqlMetaArgumentRows::First() {
  node_.reset();
  signature_ = nullptr;
  names_ = LoadNames(store_, kind_);
  return SeekRoutine(0);
}

bool TzkSqlMetaArgumentRows::Next() {
  if (!signature_) return false;
  // Steps within the current routine first; only when its arguments are used up is the next node
  // loaded.
  if (++argument_ < signature_->GetArgumentCount()) return true;
  return SeekRoutine(routine_ + 1);
}

TzkVariant TzkSqlMetaArgumentRows::GetValue(int32_t selector) const {
  if (!signature_) return TzkVariant::Null();
  // The routine's place in the name list, repeated on each of its rows. The numbers can have gaps,
  // since procedures without arguments give no row.
  if (selector == 0) return TzkVariant::FromInteger(routine_);
  if (selector == 1) return TzkVariant::FromWideString(zkSqlMetaText((*names_)[routine_]));
  // Argument index and name (selectors 2 and 3) have no meaning for the result and fall to Null.
  if (argument_ < 0) {  // a function's result row
    switch (selector) {
      case 4:
        return TzkVariant::FromWideString(zkSqlFunctionResultTypeText(*signature_));
      case 5:
        return TzkVariant::FromWideString(u"RESULT");
      case 6:
        return TzkVariant::FromInteger(signature_->GetResultUnits());
      case 7:
        return TzkVariant::FromInteger(signature_->GetResultDecimals());
      default:
        return TzkVariant::Null();
    }
  }
  // argument_ is within 0 and the count less one here, as SeekRoutine and Next have checked it
  // before answering true.
  const TzkSqlRoutineArgument argument = signature_->GetArgument(argument_);
  switch (selector) {
    case 2:
      return TzkVariant::FromInteger(argument_);
    case 3:
      return TzkVariant::FromWideString(zkSqlMetaText(argument.Name));
    case 4:
      return TzkVariant::FromWideString(zkSqlArgumentTypeText(argument.Type, argument.Decimals));
    case 5:
      return TzkVariant::FromWideString(zkSqlArgumentKindText(argument.Kind));
    case 6:
      return TzkVariant::FromInteger(argument.Units);
    case 7:
      return TzkVariant::FromInteger(argument.Decimals);
    default:
      return TzkVariant::Null();
  }
}

// ---- The meta tables ---------------------------------------------------------------------

TzkSqlDicTableRows::TzkSqlDicTableRows(TzkSqlNode* owner, TzkSqlDatabaseProxy& database, std::string_view name,
                                       std::unique_ptr<TzkSqlMetaRows> rows)
    : TzkSqlDicTable(owner, database, name), rows_(std::move(rows)) {
  // Reads the columns through rows_, as the parameter was moved from above. AddColumn and
  // selectors_ grow together, so the field at place i finds its selector at selectors_[i].
  for (const TzkSqlMetaColumn& column : rows_->Columns()) {
    AddColumn(column.Name, column.Type, column.Units);
    selectors_.push_back(column.Selector);
  }
}

void TzkSqlDicTableRows::GetMetaValue(int32_t column, TzkVariant& value) {
  // The checked at() raises std::out_of_range for a column outside the list; a negative column
  // turns into a huge index and is caught as well.
  value = rows_->GetValue(selectors_.at(static_cast<size_t>(column)));
}

// The row sources keep the returned store as a reference member, so it must outlive every table
// made over it.
TzkSqlPSMDictionary& zkSqlMetaStoreOf(TzkSqlDatabaseProxy& database) {
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  if (!store) zkAssertionFailed("The database proxy has no routine store", __FILE__, __LINE__);
  return *store;
}

namespace {

// The sources that take an alias take it by value and so hold their own copy.
const std::string& AliasOf(TzkSqlDatabaseProxy& database) { return database.ServerDatabaseRef().AliasName(); }

// One class per catalogue name, choosing its row source.
#define ZK_ROWS_META_TABLE(Class, Name, Source)                             \
  class Class final : public TzkSqlDicTableRows {                           \
   public:                                                                  \
    Class(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)                 \
        : TzkSqlDicTableRows(owner, database, Name, Source) {}              \
  };

// The third argument is pasted into the constructor's initialiser, which is why it can name the
// parameter `database`; store and source are thus made anew for each table. Its commas must stay
// within parentheses, or the preprocessor would split it into more arguments.
ZK_ROWS_META_TABLE(TzkSqlDicTableFunctions, "#FUNCTIONS",
                   std::make_unique<TzkSqlMetaRoutineRows>(zkSqlMetaStoreOf(database), TzkSqlPSMKind::Function,
                                                           AliasOf(database)))
ZK_ROWS_META_TABLE(TzkSqlDicTableProcedures, "#PROCEDURES",
                   std::make_unique<TzkSqlMetaRoutineRows>(zkSqlMetaStoreOf(database), TzkSqlPSMKind::Procedure,
                                                           AliasOf(database)))
ZK_ROWS_META_TABLE(TzkSqlDicTableViews, "#VIEWS",
                   std::make_unique<TzkSqlMetaRoutineRows>(zkSqlMetaStoreOf(database), TzkSqlPSMKind::View,
                                                           AliasOf(database)))
ZK_ROWS_META_TABLE(TzkSqlDicTableTriggers, "#TRIGGERS",
                   std::make_unique<TzkSqlMetaTriggerRows>(zkSqlMetaStoreOf(database), AliasOf(database)))
ZK_ROWS_META_TABLE(TzkSqlDicTableProcedureArgs, "#PROCEDURE_ARGUMENTS",
                   std::make_unique<TzkSqlMetaArgumentRows>(zkSqlMetaStoreOf(database), TzkSqlPSMKind::Procedure))
ZK_ROWS_META_TABLE(TzkSqlDicTableFunctionArgs, "#FUNCTION_ARGUMENTS",
                   std::make_unique<TzkSqlMetaArgumentRows>(zkSqlMetaStoreOf(database), TzkSqlPSMKind::Function))

#undef ZK_ROWS_META_TABLE

}  // namespace

// The table classes are local to this unit, so these functions are the way to make them from
// elsewhere. They hand out ownership through the base type TzkSqlDicTable.
#define ZK_ROWS_META_FACTORY(Factory, Class)                                                   \
  std::unique_ptr<TzkSqlDicTable> Factory(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) { \
    return std::make_unique<Class>(owner, database);                                          \
  }

// A new catalogue table here needs both a class from the macro above and a factory in this list.
ZK_ROWS_META_FACTORY(zkNewSqlDicTableFunctions, TzkSqlDicTableFunctions)
ZK_ROWS_META_FACTORY(zkNewSqlDicTableProcedures, TzkSqlDicTableProcedures)
ZK_ROWS_META_FACTORY(zkNewSqlDicTableViews, TzkSqlDicTableViews)
ZK_ROWS_META_FACTORY(zkNewSqlDicTableTriggers, TzkSqlDicTableTriggers)
ZK_ROWS_META_FACTORY(zkNewSqlDicTableProcedureArgs, TzkSqlDicTableProcedureArgs)
ZK_ROWS_META_FACTORY(zkNewSqlDicTableFunctionArgs, TzkSqlDicTableFunctionArgs)

#undef ZK_ROWS_META_FACTORY
