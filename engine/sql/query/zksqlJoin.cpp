// The JOIN node: preparation (result columns of NATURAL, USING, ON and
// CROSS joins), column resolution through the join, the result table, SQL
// text and stream; the USING list; and the query-expression and FROM-item
// operations that answer through a join.
#include "zkllStringList.h"
#include "zksqlJoin.h"

#include <algorithm>
#include <atomic>
#include <typeinfo>

#include "zkllFormat.h"
#include "zkllUtils.h"
#include "zksqlBlock.h"
#include "zksqlCondExp.h"
#include "zksqlConditionalForms.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlMetaTables.h"
#include "zksqlNodeStream.h"
#include "zksqlProxies.h"
#include "zksqlRowBuilder.h"
#include "zksqlSelectInternal.h"
#include "zksqlTypeRules.h"

namespace {

// LoadFromPSM uses this for its range checks, so a value outside its valid set ends the load
// before it is cast to an enumerator or a bool.
[[noreturn]] void RaiseReadError() { throw EReadError("Stream read error"); }


// Callback for EnumerateNodes. DoPrepare sends it over the ON condition so that references bound
// to fields of an earlier preparation are looked up again in the tables just opened. Nodes of
// other kinds are passed over.
void UnbindRef(void*, TzkSqlNode* node, void*) {
  if (auto* ref = dynamic_cast<TzkSqlFieldRef*>(node)) ref->Unbind();
}

// Walks the factors of each term and stops at the first predicate that passes the test. A null
// condition gives false, so callers can hand over the condition of a CROSS join unchecked; a
// factor without a predicate is skipped.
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

// A record batch of a table: ended cancelled unless Done was called.
class TBatch {
 public:
  explicit TBatch(TzkSqlTableProxy& table) : table_(table) { table_.BeginBatch(); }
  // The destructor may run while another exception unwinds, and an exception that leaves a
  // destructor ends the program, so a failure of EndBatch is swallowed here.
  ~TBatch() {
    if (done_) return;
    try {
      table_.EndBatch(true);
    } catch (...) {  // the original failure is the one reported
    }
  }
  // A copy would end the same batch a second time.
  TBatch(const TBatch&) = delete;
  TBatch& operator=(const TBatch&) = delete;
  void Done() {
    // Set before EndBatch, not after: if EndBatch(false) throws, the destructor must not end the
    // batch again with a cancel.
    done_ = true;
    table_.EndBatch(false);
  }

 private:
  TzkSqlTableProxy& table_;
  bool done_ = false;
};

// Node texts in this file begin with a space, as in " a.x = b.x", which has to go before a text is
// compared, searched for or quoted in a message. Text of blanks alone gives an empty string.
std::string JoinTrimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The item's alias, else its table name (empty for a derived item without
// alias).
std::string SideName(const TzkSqlTableRef& item) {
  std::string name = item.GetAlias();
  return name.empty() ? item.GetTableName() : name;
}

// The callback cannot stop the enumeration, so once the flag is set the remaining visits return at
// once. The name is tested as well as the opened table because an item that is not open yet has no
// table to ask.
void MetaTableVisit(void* userData, TzkSqlNode* node, void*) {
  auto* found = static_cast<bool*>(userData);
  if (*found) return;
  auto* item = dynamic_cast<TzkSqlTableRef*>(node);
  if (!item) return;
  if (TzkSqlTableProxy* table = item->OpenedTable(); table && table->IsMetaTable()) *found = true;
  const std::string name = item->GetTableName();
  if (!name.empty() && zkSqlIsReservedTableName(name)) *found = true;
}

}  // namespace

// ---- TzkSqlUsingItem ------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlUsingItem::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlUsingItem", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlUsingItem>);
  return info;
}

void TzkSqlUsingItem::Assign(const TzkSqlNode& source) { name_.Assign(AssignSource<TzkSqlUsingItem>(source).name_); }

std::unique_ptr<TzkSqlNode> TzkSqlUsingItem::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlUsingItem>(parent);
  copy->Assign(*this);
  return copy;
}

// The class is compared first because the static_cast does no check of its own.
bool TzkSqlUsingItem::Equals(const TzkSqlNode& other) const {
  return &other.ClassInfo() == &ClassInfo() &&
         zkSameTextAscii(GetName(), static_cast<const TzkSqlUsingItem&>(other).GetName());
}

void TzkSqlUsingItem::LoadFromPSM(TzkSqlPSMReader& reader) { SetName(reader.ReadString()); }

void TzkSqlUsingItem::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteString(GetName()); }

void TzkSqlUsingItem::EmitSQL(TzkWideString& text) const {
  std::string sql(" ");
  sql += GetName();
  text = zkStringToWideString(sql);
}

// An item has no child nodes, so it reports itself and goes no deeper.
void TzkSqlUsingItem::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- TzkSqlUsingList --------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlUsingList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlUsingList", &TzkSqlNodeList::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlUsingList>);
  return info;
}

// Refusing other node classes here is what lets Contains, BuildUsingColumns and
// CheckQualifiedUsingReferences call GetName on each item without a test. The node is dereferenced
// at once, so it must not be null.
TzkSqlNode* TzkSqlUsingList::Add(std::unique_ptr<TzkSqlNode> node) {
  if (!node->InheritsFrom(TzkSqlUsingItem::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return TzkSqlNodeList::Add(std::move(node));
}

std::unique_ptr<TzkSqlNode> TzkSqlUsingList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlUsingList>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlUsingList::Contains(const std::string& name) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (zkSameTextAscii(GetItem(i)->GetName(), name)) return true;
  return false;
}

// ---- TzkSqlJoinTableExp: construction and node operations ------------------------------------------

const TzkSqlNode::TClass& TzkSqlJoinTableExp::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlJoinTableExp", &TzkSqlLockNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlJoinTableExp>);
  return info;
}

TzkSqlJoinTableExp::TzkSqlJoinTableExp(TzkSqlNode* parent) : TzkSqlLockNode(parent) {}

TzkSqlJoinTableExp::~TzkSqlJoinTableExp() {
  // A close request of another thread that read a side's callback is
  // refused from here on; clearing the callbacks waits for it.
  RefuseReleases();
  // DoUnprepare moves a result table into spare_ instead of freeing it, so spare_ has to be reset
  // after this call.
  DoUnprepare();
  generated_.reset();
  spare_.reset();
}

// Takes ownership of the item and does nothing else: leftTable_, the hooks and the result columns
// stay as they are. The join should therefore be unprepared before the call, as LoadFromPSM sees
// to. The same holds for the right side.
void TzkSqlJoinTableExp::SetLeftTable(std::unique_ptr<TzkSqlTableRef> item) { left_ = std::move(item); }
void TzkSqlJoinTableExp::SetRightTable(std::unique_ptr<TzkSqlTableRef> item) { right_ = std::move(item); }

// Unprepares first, because the callbacks, hooks, columns and row builder all refer to tables
// opened through the item. Afterwards left_ is null, and a preparation raises an error until a new
// item is set.
std::unique_ptr<TzkSqlTableRef> TzkSqlJoinTableExp::TakeLeftTable() {
  DoUnprepare();
  return std::move(left_);
}

std::unique_ptr<TzkSqlTableRef> TzkSqlJoinTableExp::TakeRightTable() {
  DoUnprepare();
  return std::move(right_);
}

// Lists each result column, also those with slot -1 that the result table does not hold, and gives
// the names as they were before BuildResult sanitizes them. A position in this list is therefore
// not a field number of the result table.
std::vector<std::string> TzkSqlJoinTableExp::GetResultNames() const {
  std::vector<std::string> names;
  for (const TResultColumn& column : columns_) names.push_back(column.Name);
  return names;
}

// Copies the parsed definition alone. Tables, columns, hooks and the generated condition are not
// taken from the source; this node makes its own at its next preparation. A former result of this
// node may stay in spare_, where BuildResult takes it over only if its shape fits.
void TzkSqlJoinTableExp::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlJoinTableExp>(source);
  DoUnprepare();
  generated_.reset();
  left_.reset();
  right_.reset();
  OnCondition.reset();
  Using.reset();
  JoinType = other.JoinType;
  Natural = other.Natural;
  left_ = CloneChildAs(other.left_.get());
  right_ = CloneChildAs(other.right_.get());
  OnCondition = CloneChildAs(other.OnCondition.get());
  Using = CloneChildAs(other.Using.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlJoinTableExp::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlJoinTableExp>(parent);
  copy->Assign(*this);
  return copy;
}

// Compares the definition, not the prepared state, so a prepared join can equal one that was never
// prepared.
bool TzkSqlJoinTableExp::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlJoinTableExp&>(other);
  return JoinType == o.JoinType && Natural == o.Natural && zkSqlNodesEqual(left_.get(), o.left_.get()) &&
         zkSqlNodesEqual(right_.get(), o.right_.get()) && zkSqlNodesEqual(OnCondition.get(), o.OnCondition.get()) &&
         zkSqlNodeListsEqual(Using.get(), o.Using.get());
}

// Reads in the order SaveToPSM writes: type, NATURAL flag, left item, right item, then a presence
// byte before each of the ON condition and the USING list. A change to one method needs the same
// change in the other.
void TzkSqlJoinTableExp::LoadFromPSM(TzkSqlPSMReader& reader) {
  DoUnprepare();
  const int32_t type = reader.ReadInteger();
  // The value later indexes the five-entry tables in EmitSQL and BuildResult, so one out of range
  // would read past their ends.
  if (type < jtCross || type > jtFullOuter) RaiseReadError();
  JoinType = static_cast<TzkSqlJoinType>(type);
  const uint8_t natural = reader.ReadByte();
  if (natural > 1) RaiseReadError();
  Natural = natural != 0;
  SetLeftTable(reader.ReadNodeAs<TzkSqlTableRef>(this));
  SetRightTable(reader.ReadNodeAs<TzkSqlTableRef>(this));
  uint8_t present = reader.ReadByte();
  if (present > 1) RaiseReadError();
  OnCondition = present ? reader.ReadNodeAs<TzkSqlCondExp>(this) : nullptr;
  present = reader.ReadByte();
  if (present > 1) RaiseReadError();
  Using = present ? reader.ReadNodeAs<TzkSqlUsingList>(this) : nullptr;
}

void TzkSqlJoinTableExp::SaveToPSM(TzkSqlPSMWriter& writer) const {
  zkAssert(left_ && right_, "a join without its two items");
  writer.WriteInteger(JoinType);
  writer.WriteByte(Natural ? 1 : 0);
  writer.WriteNode(*left_);
  writer.WriteNode(*right_);
  writer.WriteOptionalNode(OnCondition.get());
  writer.WriteOptionalNode(Using.get());
}

void TzkSqlJoinTableExp::EmitSQL(TzkWideString& text) const {
  // Indexed by JoinType, so the entries must keep the order of the enumerators, from jtCross to
  // jtFullOuter. BuildResult has a second table with the same dependence.
  static constexpr const char* kinds[] = {" CROSS JOIN ", " INNER JOIN", " LEFT OUTER JOIN", " RIGHT OUTER JOIN",
                                          " FULL OUTER JOIN"};
  std::string sql(" ");
  if (left_) sql += zkSqlNodeText(*left_);
  if (Natural && JoinType != jtCross) sql += " NATURAL";
  sql += kinds[JoinType];
  if (right_) sql += zkSqlNodeText(*right_);
  // AssignResultSlots searches the statement's text for the text of this condition to cut it out.
  // If the condition were written differently here than zkSqlNodeText gives it, the search would
  // miss and more columns than needed would be copied.
  if (OnCondition) {
    sql += " ON";
    sql += zkSqlNodeText(*OnCondition);
  }
  if (Using) {
    sql += " USING (";
    sql += zkSqlNodeText(*Using);
    sql += ")";
  }
  text = zkStringToWideString(sql);
}

// Visits the join before its parts, then left, right, ON and USING. The generated equality
// condition and the COALESCE expressions of merged columns are not visited, as they are no part of
// the parsed statement.
void TzkSqlJoinTableExp::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (left_) left_->EnumerateNodes(callback, userData, data, includeQueries);
  if (right_) right_->EnumerateNodes(callback, userData, data, includeQueries);
  if (OnCondition) OnCondition->EnumerateNodes(callback, userData, data, includeQueries);
  if (Using) Using->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- Context of the join ------------------------------------------------------------------------------

TzkSqlRootNode* TzkSqlJoinTableExp::Statement() const { return static_cast<TzkSqlRootNode*>(OwnerRoot()); }

// Starts at the join itself and takes the nearest root that has a database. A root without one is
// passed over, so a nested query falls back on the statement around it.
TzkSqlDatabaseProxy& TzkSqlJoinTableExp::Database() const {
  for (const TzkSqlNode* p = this; p; p = p->Parent())
    if (const auto* root = dynamic_cast<const TzkSqlRootNode*>(p); root && root->GetDatabase())
      return root->GetDatabaseProxy();
  throw Exception("The statement is not bound to an SQL database");
}

TzkSqlSELECT* TzkSqlJoinTableExp::EnclosingSelect() const {
  for (TzkSqlNode* p = Parent(); p; p = p->Parent())
    if (auto* select = dynamic_cast<TzkSqlSELECT*>(p)) return select;
  return nullptr;
}

// The body of a routine or loop can run several times. For a join inside one, GetReexecuteHook
// therefore hands out a hook and AssignResultSlots keeps every column. The test is by exact class
// name, so a new looping statement class has to be added to this list.
bool TzkSqlJoinTableExp::IsInRoutineOrLoop() const {
  static constexpr std::string_view names[] = {"TzkSqlCREATEPROC", "TzkSqlCREATEFUNC", "TzkSqlCREATETRIGGER",
                                               "TzkSqlWHILE", "TzkSqlREPEAT"};
  for (const TzkSqlNode* p = Parent(); p; p = p->Parent())
    for (std::string_view name : names)
      if (p->ClassInfo().Name() == name) return true;
  return false;
}

std::string TzkSqlJoinTableExp::ExposedName(const TzkSqlTableRef& item) const { return item.GetExposedName(); }

// Looks at the columns added so far. The order in which the Build methods add them thus decides
// which side keeps a plain name and which gets a qualified or numbered one.
bool TzkSqlJoinTableExp::HasResultName(const std::string& name) const {
  return std::any_of(columns_.begin(), columns_.end(), [&](const TResultColumn& c) { return zkSameTextAscii(c.Name, name); });
}

// ---- Preparation ------------------------------------------------------------------------------------------

void TzkSqlJoinTableExp::Prepare(TzkSqlContext* context) {
  // The guard marks the node as in use while it is prepared. Methods that already hold a guard,
  // such as FindColumn, EnsureResult and Execute, call DoPrepare directly.
  TzkSqlUseGuard use(*this);
  DoPrepare(context);
}

// Runs when a side's table goes away. Clearing the pointer keeps ReleaseSides from touching the
// freed table, and clearing prepared_ makes the next use prepare the join again. The columns and
// the row builder still point at the old table until then, so they must not be used while
// prepared_ is false.
void TzkSqlJoinTableExp::SideFreed(void* data, TzkSqlTableProxy* table) {
  auto* self = static_cast<TzkSqlJoinTableExp*>(data);
  if (table == self->leftTable_) self->leftTable_ = nullptr;
  if (table == self->rightTable_) self->rightTable_ = nullptr;
  self->prepared_ = false;
}

// The sides' tables lose the join's callbacks.
void TzkSqlJoinTableExp::ReleaseSides() noexcept {
  for (TzkSqlTableProxy* table : {leftTable_, rightTable_}) {
    if (!table) continue;
    table->RemoveNotifications(&SideFreed);
    try {
      table->SetCloseRequestCallback(nullptr, nullptr);
    } catch (...) {  // a closed cursor has no callback left to clear
    }
  }
  leftTable_ = nullptr;
  rightTable_ = nullptr;
}

// Drops the old state, checks the clauses, opens both sides, registers the callbacks, builds the
// result columns, types the ON condition and assigns slots. The flag prepared_ is set as the last
// step, so an unprepared join whose preparation throws stays unprepared. Callers hold the use
// guard.
void TzkSqlJoinTableExp::DoPrepare(TzkSqlContext* context) {
  // A preparation after a side went away starts from scratch: the row
  // builder ranges over the old tables, the result columns name them.
  ReleaseSides();
  ++preparations_;
  rowBuilder_.reset();
  // The old table is kept instead of freed: if the new result has the same fields, BuildResult
  // puts the new cursor into this proxy, so a pointer to the result table outlives the
  // repreparation.
  if (result_) spare_ = std::move(result_);
  resultFilled_ = false;
  outerResolved_ = false;
  // NATURAL derives its condition from the common column names and so excludes ON and USING.
  // Without NATURAL, each kind but CROSS needs one of the two.
  if (Natural) {
    if (OnCondition) RaiseStatementError(SSqlNaturalWithOn);
    if (Using) RaiseStatementError(SSqlNaturalWithUsing);
  } else if (JoinType != jtCross && !OnCondition && !Using) {
    RaiseStatementError(SSqlOnOrUsingExpected);
  }
  if (!left_ || !right_) RaiseStatementError(SSqlOnOrUsingExpected);
  // The condition's comparisons keep the fields they were prepared over
  // (a side freed since, say its view's table lost an index): unprepared,
  // not only unbound.
  if (OnCondition) {
    OnCondition->Unprepare();
    OnCondition->EnumerateNodes(&UnbindRef, nullptr, nullptr, false);
  }
  // An alias takes the place of the table name here: joining table a with itself is refused, while
  // a as x joined with a as y passes because x and y differ.
  if (zkSameTextAscii(SideName(*left_), SideName(*right_)))
    RaiseStatementError(std::string(SSqlAmbiguousTableRef) + SideName(*right_) + right_->TableNameToken().PosText());

  // A table of an earlier preparation may be gone; the items hand out
  // their current ones.
  leftTable_ = left_->Open(context, this, 0);
  if (!leftTable_) RaiseCannotOpenTable(left_->GetTableName());
  rightTable_ = right_->Open(context, this, 0);
  if (!rightTable_) {
    // The left side is open but has no callbacks of this join yet. Dropping the pointer puts the
    // join back in the state of having no sides, which ResolveColumn and ReleaseSides test for.
    leftTable_ = nullptr;
    RaiseCannotOpenTable(right_->GetTableName());
  }
  // A side's rows are read again at each filling: a derived side's query
  // runs again where it must, a view side's view is read again.
  leftHook_ = left_->DerivedQuery() ? left_->DerivedQuery()->GetReexecuteHook() : left_->ViewHook();
  rightHook_ = right_->DerivedQuery() ? right_->DerivedQuery()->GetReexecuteHook() : right_->ViewHook();
  const auto fields = [](const TzkSqlTableProxy& table) {
    std::vector<TzkSqlFieldProxy*> list;
    for (int32_t i = 0; i < table.GetFieldCount(); ++i) list.push_back(table.GetField(i));
    return list;
  };
  // The field pointers are remembered along with the table because a derived side can rebuild its
  // fields behind an unchanged table pointer. RefreshDerivedSides compares against these lists to
  // notice that.
  leftFields_ = fields(*leftTable_);
  rightFields_ = fields(*rightTable_);
  // Two registrations for each side: the close request asks the join to let go of the table, the
  // notification tells it that the table is gone. ReleaseSides undoes both.
  leftTable_->SetCloseRequestCallback(&TzkSqlJoinTableExp::TableCloseRequested, this);
  rightTable_->SetCloseRequestCallback(&TzkSqlJoinTableExp::TableCloseRequested, this);
  leftTable_->AddNotification(&SideFreed, this);
  rightTable_->AddNotification(&SideFreed, this);

  FreeResultColumns();
  generated_.reset();
  // NATURAL and USING write their equality condition into generated_. An ON join leaves it null,
  // and BuildResult and DependsOnTable then fall back on OnCondition. A CROSS join takes the last
  // branch as well, and without a condition the row builder is given null.
  if (Natural)
    BuildNaturalColumns(context);
  else if (Using)
    BuildUsingColumns(context);
  else
    BuildOnColumns();

  // Must come after both sides are open, as typing the condition can resolve its column references
  // through ResolveColumn, which looks in the two tables.
  if (!Natural && !Using && OnCondition && OnCondition->GetType(context) != zktBoolean)
    throw Exception(std::string(SSqlJoinOnNotBoolean) + "\"" + JoinTrimmed(zkSqlNodeText(*OnCondition)) + "\"");
  AssignResultSlots();
  prepared_ = true;
}

namespace {

// Changes the 26 ASCII letters alone, whatever the locale, so the bytes of a multi-byte character
// pass through untouched. Words and field names must both go through it, since AssignResultSlots
// compares them byte by byte.
std::string JoinUpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A word of a statement's text that may name a column (upper case), with
// the word before it when a dot joins them (its qualifier, else empty).
struct TJoinColumnWord {
  std::string Name;
  std::string Qualifier;
  // Orders by name first and then by qualifier, where the empty one is smallest. A search for a
  // name with an empty qualifier thus lands on the first entry of that name.
  bool operator<(const TJoinColumnWord& other) const {
    return Name != other.Name ? Name < other.Name : Qualifier < other.Qualifier;
  }
  bool operator==(const TJoinColumnWord& other) const = default;
};

// The words of a statement's text, sorted; false when the text holds a
// star or a quoted name, which may name columns no word shows.
bool JoinColumnWords(const std::string& text, std::vector<TJoinColumnWord>& words) {
  // The star of a multiplication or of COUNT(*) also counts. That only makes the join keep all its
  // columns, so telling the cases apart is not needed for a right result.
  if (text.find_first_of("*\"[`") != std::string::npos) return false;
  const auto wordChar = [](char c) {
    // Bytes from 0x80 up belong to a word, which keeps names in UTF-8 whole. The cast matters
    // because char may be signed, and such bytes would then compare as negative.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '#' || c == '@' || static_cast<unsigned char>(c) >= 0x80;
  };
  std::string previous;  // the last word when only a dot (and blanks) followed it
  bool afterDot = false;
  for (size_t i = 0; i < text.size();) {
    if (!wordChar(text[i])) {
      // For "t1 . price, qty" the dot arms the flag, so PRICE is stored with qualifier T1. The
      // comma clears the pending word, so QTY has none. Blanks leave the state alone. In "a.b.c"
      // each word is qualified by the one before it: B by A, then C by B.
      if (text[i] == '.' && !previous.empty() && !afterDot) {
        afterDot = true;
      } else if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') {
        previous.clear();
        afterDot = false;
      }
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && wordChar(text[end])) ++end;
    std::string word = JoinUpperAscii(text.substr(i, end - i));
    words.push_back(TJoinColumnWord{word, afterDot ? previous : std::string()});
    previous = std::move(word);
    afterDot = false;
    i = end;
  }
  // The binary search in AssignResultSlots needs the order; dropping duplicates shortens the walk
  // over entries of one name.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return true;
}

// The FROM item names the qualifier (its alias, its table, or a table of a
// join inside it).
bool JoinItemNames(const TzkSqlTableRef& item, const std::string& qualifier) {
  if (zkSameTextAscii(item.GetAlias(), qualifier) || zkSameTextAscii(item.GetTableName(), qualifier)) return true;
  // An alias hides the tables inside a derived item, so the inner join is asked only when the item
  // has none.
  return item.GetAlias().empty() && item.DerivedQuery() && item.DerivedQuery()->JoinOperand() &&
         item.DerivedQuery()->JoinOperand()->NamesTable(qualifier);
}

}  // namespace

// An ON join in the FROM list of a SELECT (or inside another join there)
// holds only the columns whose names the statement's text shows outside
// the join's own ON condition (which reads the source tables): a wide side
// read for two of its columns is not copied whole. A word counts for a
// side's column unless its qualifier names the other side only, so the
// count errs on keeping. Every column stays for NATURAL and USING joins, a
// star or a quoted name anywhere in the statement, a join read as a whole
// (a set operand, an IN list) and inside a routine or loop.
void TzkSqlJoinTableExp::AssignResultSlots() {
  // Column pruning starts from the cases where the text cannot prove which columns are read. When
  // in doubt keepAll must become true: an extra column costs a copy, whereas a missing one trips
  // the assertion in ResultField.
  bool keepAll = Natural || Using || IsInRoutineOrLoop() || !EnclosingSelect();
  if (!keepAll) {
    // this -> its query expression -> a FROM item.
    auto* owner = dynamic_cast<TzkSqlTableExp*>(Parent());
    keepAll = !owner || owner->GetSetTermCount() != 0 || !dynamic_cast<TzkSqlTableRef*>(owner->Parent());
  }
  std::vector<TJoinColumnWord> words;
  if (!keepAll) {
    // The text is taken from the topmost node, not from the enclosing SELECT, because a query
    // further out may name the join's columns too.
    const TzkSqlNode* top = this;
    while (top->Parent()) top = top->Parent();
    std::string text = zkSqlNodeText(*top);
    // One occurrence of the ON condition's text goes (another equal one
    // keeps the same names).
    if (OnCondition) {
      const std::string on = JoinTrimmed(zkSqlNodeText(*OnCondition));
      // If the condition's text is not found, nothing is cut. Its words then count as references,
      // and a few more columns are kept than needed.
      if (const size_t at = on.empty() ? std::string::npos : text.find(on); at != std::string::npos)
        text.erase(at, on.size());
    }
    keepAll = !JoinColumnWords(text, words);
  }
  // Decides whether some word of the statement can mean this field. The owner tells the side,
  // since the fields of both sides can have the same name. A null field, as in a column with no
  // merged sources, counts as not named.
  const auto named = [&](const TzkSqlFieldProxy* field) {
    if (!field) return false;
    const bool left = field->GetOwner() == leftTable_;
    const TzkSqlTableRef& own = left ? *left_ : *right_;
    const TzkSqlTableRef& other = left ? *right_ : *left_;
    const std::string name = JoinUpperAscii(field->GetName());
    auto it = std::lower_bound(words.begin(), words.end(), TJoinColumnWord{name, std::string()});
    // An entry is passed over only if its qualifier names the other side and not this one. A
    // qualifier that names neither side still counts, as it may be one this test does not know.
    for (; it != words.end() && it->Name == name; ++it)
      if (it->Qualifier.empty() || !JoinItemNames(other, it->Qualifier) || JoinItemNames(own, it->Qualifier)) return true;
    return false;
  };
  int32_t slot = 0;
  // Example: SELECT a.x, b.y over a(id, x) JOIN b(id, y) ON a.id = b.id. With the ON text cut, no
  // word ID is left, so the columns id, x, b.id, y get the slots -1, 0, -1, 1. Slots rise in the
  // order of columns_, which BuildResult relies on when it adds the field definitions.
  for (TResultColumn& column : columns_) {
    const bool kept = keepAll || column.Coalesce || named(column.Field) || named(column.LeftSource) ||
                      named(column.RightSource);
    column.Slot = kept ? slot++ : -1;
  }
  // A statement that names no column of the join (a select list of
  // constants, COUNT(*)) still reads its rows: a result table needs a
  // column, so the first one stays.
  if (slot == 0 && !columns_.empty()) columns_.front().Slot = 0;
}

// The index counts entries of columns_, not fields of the table: with the slots -1, 0, -1, 1 index
// 3 is field 1. The result table must already exist, so FindColumn, MapSourceField and SideFields
// build it before they call this.
TzkSqlFieldProxy* TzkSqlJoinTableExp::ResultField(size_t i) const {
  const int32_t slot = columns_[i].Slot;
  // The references were counted at preparation: one naming a column left
  // out is a fault of that count, not a missing column.
  zkAssert(slot >= 0, "a join result column left out is referenced");
  return result_->GetField(slot);
}

// Wraps one field in the smallest full expression tree: expression, term, column factor,
// reference. Each node is created with its container as parent, so it must be added to that same
// container.
std::unique_ptr<TzkSqlSimpleExpression> TzkSqlJoinTableExp::ColumnExpression(TzkSqlNode* parent,
                                                                            const std::string& qualifier,
                                                                            TzkSqlFieldProxy* field) {
  auto expression = std::make_unique<TzkSqlSimpleExpression>(parent);
  auto term = std::make_unique<TzkSqlTerm>(expression.get());
  auto factor = std::make_unique<TzkSqlFacColumn>(term.get());
  auto ref = std::make_unique<TzkSqlFieldRef>(factor.get());
  ref->SetQualifier(qualifier);
  ref->SetName(field->GetName());
  // Bound directly instead of being looked up later: ResolveColumn refuses a qualified name in a
  // NATURAL join and a qualified USING column, which is just what these generated references are.
  ref->BindToField(field);
  factor->SetFieldRef(std::move(ref));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

// Joins one pair of common columns: it adds the factor left = right to the generated AND-term and
// one merged column to the result. The merged column takes the left field's name and remembers
// both sources, so that a field of either side can be traced to it.
void TzkSqlJoinTableExp::MergePair(TzkSqlContext* context, TzkSqlCondTerm& term, TzkSqlFieldProxy* left,
                                   TzkSqlFieldProxy* right) {
  left->Merged = true;
  right->Merged = true;
  auto factor = std::make_unique<TzkSqlCondFactor>(&term);
  auto predicate = std::make_unique<TzkSqlCPSimple>(factor.get());
  predicate->Operator = roEqual;
  predicate->Left = ColumnExpression(predicate.get(), ExposedName(*left_), left);
  predicate->Right = ColumnExpression(predicate.get(), ExposedName(*right_), right);
  factor->SetPredicate(std::move(predicate));
  term.AddFactor(std::move(factor));

  TResultColumn column;
  column.Name = left->GetName();
  column.Merged = true;
  column.LeftSource = left;
  column.RightSource = right;
  const bool rightWider = RightTypeIsWider(left->GetType(), right->GetType());
  // The value must come from a side that is never filled with NULLs in this kind of join. The
  // width of the types decides just for the INNER and FULL cases.
  switch (JoinType) {
    case jtLeftOuter:
      // The preserved side: an unmatched left row keeps its value.
      column.Field = left;
      break;
    case jtRightOuter:
      column.Field = right;
      break;
    // In a FULL join either side can be missing from a row, so no single field will do. The column
    // becomes COALESCE over both, with the field of the wider type first: a right row without a
    // partner still shows its own key.
    case jtFullOuter: {
      TzkSqlFieldProxy* first = rightWider ? right : left;
      TzkSqlFieldProxy* second = rightWider ? left : right;
      auto coalesce = std::make_unique<TzkSqlSimpleExpression>(this);
      auto cterm = std::make_unique<TzkSqlTerm>(coalesce.get());
      auto cfactor = std::make_unique<TzkSqlFacFunc>(cterm.get());
      auto form = std::make_unique<TzkSqlsfCoalesce>(cfactor.get());
      form->AddArgument(ColumnExpression(form.get(), ExposedName(first == left ? *left_ : *right_), first));
      form->AddArgument(ColumnExpression(form.get(), ExposedName(second == left ? *left_ : *right_), second));
      cfactor->SetOperand(std::move(form));
      cterm->AddFactor(std::move(cfactor));
      coalesce->AddTerm(std::move(cterm));
      static_cast<void>(coalesce->GetType(context));
      column.Coalesce = std::move(coalesce);
      break;
    }
    // In a matched row both fields are equal, so the one with the wider type is taken and no value
    // has to be narrowed. If neither is wider, it is the left one.
    default:
      column.Field = rightWider ? right : left;
      break;
  }
  columns_.push_back(std::move(column));
}

// Common columns come first, in the left table's order, then the rest of the left side and the
// rest of the right. With left (id, a, x) and right (x, b, id) the result is id, x, a, b.
// HasResultName keeps the later loops from adding a merged name again.
void TzkSqlJoinTableExp::BuildNaturalColumns(TzkSqlContext* context) {
  generated_ = std::make_unique<TzkSqlCondExp>(this);
  auto term = std::make_unique<TzkSqlCondTerm>(generated_.get());
  for (int32_t i = 0; i < leftTable_->GetFieldCount(); ++i) {
    TzkSqlFieldProxy* left = leftTable_->GetField(i);
    if (TzkSqlFieldProxy* right = rightTable_->FieldByName(left->GetName())) MergePair(context, *term, left, right);
  }
  // Without a common column there is nothing to compare. The condition is dropped, and as NATURAL
  // allows no ON either, the row builder gets none and pairs the rows of both sides freely.
  if (term->GetFactorCount() > 0) {
    generated_->AddTerm(std::move(term));
    generated_->CheckType(context, zktBoolean);
  } else {
    // The term was created with generated_ as its parent, so it is destroyed before the parent.
    term.reset();
    generated_.reset();
  }
  for (int32_t i = 0; i < leftTable_->GetFieldCount(); ++i)
    if (TzkSqlFieldProxy* f = leftTable_->GetField(i); !HasResultName(f->GetName()))
      columns_.push_back(TResultColumn{f->GetName(), f, nullptr, false, nullptr, nullptr});
  for (int32_t i = 0; i < rightTable_->GetFieldCount(); ++i)
    if (TzkSqlFieldProxy* f = rightTable_->GetField(i); !HasResultName(f->GetName()))
      columns_.push_back(TResultColumn{f->GetName(), f, nullptr, false, nullptr, nullptr});
}

// A USING column belongs to neither side any more, so naming it through one is an error: SELECT
// a.id FROM a JOIN b USING (id) is refused with "a.id" in the message. A join outside any SELECT
// has no list to check.
void TzkSqlJoinTableExp::CheckQualifiedUsingReferences() {
  TzkSqlSELECT* select = EnclosingSelect();
  if (!select) return;
  const TzkSqlTableRef* sides[] = {left_.get(), right_.get()};
  for (int32_t u = 0; u < Using->GetCount(); ++u) {
    const std::string column = Using->GetItem(u)->GetName();
    if (select->SelectList) {
      for (int32_t i = 0; i < select->SelectList->GetCount(); ++i) {
        TzkSqlSelection* item = select->SelectList->GetItem(i);
        for (const TzkSqlTableRef* side : sides) {
          const std::string qualifier = SideName(*side);
          if (!qualifier.empty() && item->ReferencesTable(qualifier) && item->ReferencesColumn(qualifier, column))
            throw Exception("Qualified selection reference of field used in using clause is not allowed (" +
                            qualifier + "." + column + ")!");
        }
      }
    }
    // Grouping items are compared as text with table.column, so an item is caught when that is all
    // it consists of. An absent GROUP BY makes the cast give null and skips the check.
    if (auto* groupBy = dynamic_cast<TzkSqlNodeList*>(select->GroupBy.get())) {
      for (int32_t i = 0; i < groupBy->GetCount(); ++i) {
        const std::string text = JoinTrimmed(zkSqlNodeText(*groupBy->GetItem(i)));
        for (const TzkSqlTableRef* side : sides) {
          const std::string table = side->GetTableName();
          if (!table.empty() && zkSameTextAscii(text, table + "." + column))
            throw Exception("Qualified grouping reference of field used in using clause is not allowed (" + table +
                            "." + column + ")!");
        }
      }
    }
  }
}

// Works in two passes: each USING name is first looked up on both sides, and merging starts after
// all were found and the select list was checked. An unknown name thus raises an error before any
// result column exists.
void TzkSqlJoinTableExp::BuildUsingColumns(TzkSqlContext* context) {
  generated_ = std::make_unique<TzkSqlCondExp>(this);
  auto term = std::make_unique<TzkSqlCondTerm>(generated_.get());
  std::vector<std::pair<TzkSqlFieldProxy*, TzkSqlFieldProxy*>> pairs;
  for (int32_t u = 0; u < Using->GetCount(); ++u) {
    const std::string name = Using->GetItem(u)->GetName();
    TzkSqlFieldProxy* left = leftTable_->FieldByName(name);
    if (!left) RaiseUnknownQualifiedColumn(ExposedName(*left_), name);
    TzkSqlFieldProxy* right = rightTable_->FieldByName(name);
    if (!right) RaiseUnknownQualifiedColumn(ExposedName(*right_), name);
    left->Merged = true;
    right->Merged = true;
    pairs.emplace_back(left, right);
  }
  CheckQualifiedUsingReferences();
  for (auto [left, right] : pairs) {
    // The link lets FindColumn and CollectTableColumns get from the field of one side to its
    // counterpart, since the merged column of a non-FULL join reads just one of the two.
    left->Partner = right;
    right->Partner = left;
    MergePair(context, *term, left, right);
  }
  generated_->AddTerm(std::move(term));
  generated_->CheckType(context, zktBoolean);
  for (int32_t i = 0; i < leftTable_->GetFieldCount(); ++i)
    if (TzkSqlFieldProxy* f = leftTable_->GetField(i); !HasResultName(f->GetName()))
      columns_.push_back(TResultColumn{f->GetName(), f, nullptr, false, nullptr, nullptr});
  // With left (id, a), right (id, a, b) and USING (id), the right id is skipped as already merged,
  // the right a becomes a_2 because the name is taken, and b stays: id, a, a_2, b. The number
  // rises until the name is free.
  for (int32_t i = 0; i < rightTable_->GetFieldCount(); ++i) {
    TzkSqlFieldProxy* f = rightTable_->GetField(i);
    std::string name = f->GetName();
    if (HasResultName(name)) {
      if (Using->Contains(name)) continue;
      const std::string base = name;
      for (int32_t n = 2; HasResultName(name); ++n) name = base + "_" + std::to_string(n);
    }
    columns_.push_back(TResultColumn{name, f, nullptr, false, nullptr, nullptr});
  }
}

// Nothing is merged: all left columns keep their names, and a right column whose name is taken is
// qualified by its table. From a(id, x) and b(id, y) come id, x, b.id, y.
void TzkSqlJoinTableExp::BuildOnColumns() {
  for (int32_t i = 0; i < leftTable_->GetFieldCount(); ++i) {
    TzkSqlFieldProxy* f = leftTable_->GetField(i);
    columns_.push_back(TResultColumn{f->GetName(), f, nullptr, false, nullptr, nullptr});
  }
  const std::string table = rightTable_->GetTableName();
  for (int32_t i = 0; i < rightTable_->GetFieldCount(); ++i) {
    TzkSqlFieldProxy* f = rightTable_->GetField(i);
    std::string name = f->GetName();
    if (HasResultName(name)) {
      // A right side without a table name, such as some derived tables, keeps the bare name as
      // base, and the loop below numbers it: id becomes id_2.
      name = table.empty() ? f->GetName() : table + "." + f->GetName();
      const std::string base = name;
      for (int32_t n = 2; HasResultName(name); ++n) name = base + "_" + std::to_string(n);
    }
    columns_.push_back(TResultColumn{name, f, nullptr, false, nullptr, nullptr});
  }
}

// ---- Column resolution ------------------------------------------------------------------------------------

TzkSqlFieldProxy* TzkSqlJoinTableExp::ResolveColumn(TzkSqlContext* context, bool inAggregate,
                                                    const std::string& qualifier, const std::string& name,
                                                    const std::string& posText, TzkSqlNode*, int32_t depth,
                                                    bool& isOuterReference, bool raiseIfMissing) {
  // Finds a column for a node below the join, such as the ON condition. The two sides are asked
  // before the parent, so a side's column hides one of the same name further out. The flag is
  // cleared first because many of the returns below do not touch it.
  isOuterReference = false;
  // Tests the tables and not prepared_: DoPrepare types the ON condition while prepared_ is still
  // false, and calling Prepare from there would recurse without end.
  if (!leftTable_ || !rightTable_) Prepare(context);
  // Passes depth 2, so a join further up does not apply the alias test it keeps for depth 1. A hit
  // records that this join's rows depend on an outer query, which later makes GetReexecuteHook
  // hand out a hook. Without a parent it gives null whatever raise says, and the caller reports
  // the missing column.
  auto askParent = [&](bool raise, bool markOuter) -> TzkSqlFieldProxy* {
    if (!Parent()) return nullptr;
    bool outer = false;
    TzkSqlFieldProxy* field = Parent()->ResolveColumn(context, inAggregate, qualifier, name, posText, this, 2, outer,
                                                      raise);
    if (field && markOuter) {
      outerResolved_ = true;
      isOuterReference = true;
    }
    return field;
  };
  if (!qualifier.empty()) {
    // A merged column has no side, so it cannot be qualified. In a NATURAL join this refuses each
    // qualified name, in a USING join just the listed ones: with USING (id), a.id is refused and
    // a.x goes on.
    if (Natural || (Using && Using->Contains(name))) {
      if (raiseIfMissing) RaiseUnknownColumn(qualifier + "." + name + posText);
      return nullptr;
    }
    if (depth == 1) {
      const std::string leftAlias = left_->GetAlias(), rightAlias = right_->GetAlias();
      if ((!leftAlias.empty() && zkSameTextAscii(qualifier, leftAlias)) ||
          (!rightAlias.empty() && zkSameTextAscii(qualifier, rightAlias))) {
        if (!raiseIfMissing) return nullptr;
        throw Exception("Invalid reference to table alias: " + qualifier + "." + name);
      }
    }
    TzkSqlTableRef* items[] = {left_.get(), right_.get()};
    TzkSqlTableProxy* tables[] = {leftTable_, rightTable_};
    for (int32_t side = 0; side < 2; ++side) {
      TzkSqlTableProxy* table = items[side]->FindTableProxy(context, this, qualifier);
      if (!table) continue;
      // The row builder ranges over leftTable_ and rightTable_ alone. For (a JOIN b ...) JOIN c ON
      // b.x = c.x the qualifier finds b inside the left side, and the field must be translated to
      // the inner join's result column, which is the one that moves with the rows read here.
      if (table != tables[side]) {
        // A table inside a derived side: its column as the side's own
        // result column.
        TzkSqlFieldProxy* inner = table->FieldByName(name);
        return inner ? items[side]->MapField(context, inner) : nullptr;
      }
      if (TzkSqlFieldProxy* field = table->FieldByName(name)) return field;
      if (Parent()) return askParent(false, true);
      RaiseUnknownColumn(qualifier + "." + name);
    }
    if (TzkSqlFieldProxy* field = askParent(false, true)) return field;
    if (raiseIfMissing) RaiseUnknownQualifiedColumn(qualifier, name + posText);
    return nullptr;
  }
  TzkSqlFieldProxy* left = leftTable_->FieldByName(name);
  TzkSqlFieldProxy* right = rightTable_->FieldByName(name);
  if (left && right) {
    if (!Natural && !Using)
      throw Exception("Ambiguous column reference: Field \"" + name + "\" - member of (" + left_->GetTableName() + "(" +
                      left_->GetAlias() + ") / " + right_->GetTableName() + "(" + right_->GetAlias() + "))");
    return right;
  }
  if (left) return left;
  if (right) return right;
  if (Parent()) {
    TzkSqlFieldProxy* field = askParent(raiseIfMissing, true);
    if (field || !raiseIfMissing) return field;
  }
  if (raiseIfMissing) RaiseUnknownColumn(name + posText);
  return nullptr;
}

// The left side answers first, so a qualifier known to both gives the left table. ResolveColumn
// asks each item on its own instead, as it needs to know which side answered.
TzkSqlTableProxy* TzkSqlJoinTableExp::FindTableProxy(TzkSqlContext* context, TzkSqlNode* requester,
                                                     const std::string& qualifier) {
  if (TzkSqlTableProxy* table = left_->FindTableProxy(context, requester, qualifier)) return table;
  return right_->FindTableProxy(context, requester, qualifier);
}

// An unqualified name gives a field of a side's own table, left before right, or raises. A
// qualified name gives the field of the join's result table that carries the column; null then
// means that neither side has it or that it is merged and belongs to no side.
TzkSqlFieldProxy* TzkSqlJoinTableExp::FindColumn(const std::string& qualifier, const std::string& name,
                                                 TzkSqlContext* context, const std::string& posText) {
  TzkSqlUseGuard use(*this);
  if (!prepared_) DoPrepare(context);
  if (qualifier.empty()) {
    if (TzkSqlFieldProxy* field = leftTable_->FieldByName(name)) return field;
    if (TzkSqlFieldProxy* field = rightTable_->FieldByName(name)) return field;
    RaiseUnknownColumn(name);
  }
  if (Using && Using->Contains(name)) return nullptr;
  TzkSqlFieldProxy* found = left_->FindColumn(context, qualifier, posText, name);
  TzkSqlTableProxy* other = rightTable_;
  if (!found) {
    found = right_->FindColumn(context, qualifier, posText, name);
    other = leftTable_;
  }
  if (!found) return nullptr;
  // A common column of a NATURAL join has no side of its own.
  if (Natural && other->FieldByName(name)) return nullptr;
  // Only the fields are needed, so the table is built without rows. As resultFilled_ stays false,
  // a later EnsureResult with execute fills this same table, and the field handed out here remains
  // valid.
  if (!result_) {
    int32_t rows = 0;
    result_ = BuildResult(false, context, nullptr, rows);
    resultFilled_ = false;
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TResultColumn& c = columns_[i];
    if (c.Field == found || (c.Field && c.Field->Partner == found) || c.LeftSource == found || c.RightSource == found)
      return ResultField(i);
  }
  return nullptr;
}

// Translates a field of a source table to the field of the result that carries it. The field is
// tried as it is, for a table directly in this join, then as mapped through the left and the right
// item, for a table inside a derived side. An item that cannot map it gives null, which the lookup
// treats as not found.
TzkSqlFieldProxy* TzkSqlJoinTableExp::MapSourceField(TzkSqlFieldProxy* field, TzkSqlContext* context) {
  static_cast<void>(GetResultTable(context));  // the result fields exist
  auto lookup = [&](TzkSqlFieldProxy* source) -> TzkSqlFieldProxy* {
    for (size_t i = 0; i < columns_.size(); ++i)
      if (source && (columns_[i].Field == source || columns_[i].LeftSource == source ||
                     columns_[i].RightSource == source))
        return ResultField(i);
    return nullptr;
  };
  if (TzkSqlFieldProxy* mapped = lookup(field)) return mapped;
  if (TzkSqlFieldProxy* mapped = lookup(left_->MapField(context, field))) return mapped;
  return lookup(right_->MapField(context, field));
}

// The list receives fields of the named side itself, whereas the returned table is the join's
// result. With USING (id) on an INNER join whose merged column reads a.id, asking for b finds a
// foreign owner and takes the partner b.id instead. If neither item has the name, joins inside
// derived sides are asked; null means nobody knew it.
TzkSqlTableProxy* TzkSqlJoinTableExp::CollectTableColumns(const std::string& qualifier,
                                                          std::vector<TzkSqlFieldProxy*>& list,
                                                          TzkSqlContext* context) {
  TzkSqlTableRef* items[] = {left_.get(), right_.get()};
  for (TzkSqlTableRef* item : items) {
    if (!zkSameTextAscii(qualifier, item->GetAlias()) && !zkSameTextAscii(qualifier, item->GetTableName())) continue;
    TzkSqlTableProxy* result = GetResultTable(context);
    TzkSqlTableProxy* side = item == left_.get() ? leftTable_ : rightTable_;
    for (const TResultColumn& c : columns_) {
      TzkSqlFieldProxy* source = c.Field ? c.Field : (item == left_.get() ? c.LeftSource : c.RightSource);
      if (!source) continue;
      if (source->GetOwner() == side)
        list.push_back(source);
      else if (source->Partner && source->Partner->GetOwner() == side)
        list.push_back(source->Partner);
    }
    return result;
  }
  for (TzkSqlTableRef* item : items)
    if (TzkSqlTableExp* query = item->DerivedQuery(); query && query->JoinOperand())
      if (TzkSqlTableProxy* table = query->JoinOperand()->CollectTableColumns(qualifier, list, context)) return table;
  return nullptr;
}

// The generated condition exists only after preparation, hence the call to Prepare before the
// choice between it and the ON condition.
bool TzkSqlJoinTableExp::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  if (!prepared_) Prepare(context);
  TzkSqlCondExp* condition = generated_ ? generated_.get() : OnCondition.get();
  return AnyPredicate(condition, [&](TzkSqlCP& p) { return p.DependsOnTable(context, table); });
}

bool TzkSqlJoinTableExp::ReferencesTable(const std::string& name) {
  return (left_ && left_->ReferencesTable(name)) || (right_ && right_->ReferencesTable(name)) ||
         AnyPredicate(OnCondition.get(), [&](TzkSqlCP& p) { return p.ReferencesTable(name); });
}

bool TzkSqlJoinTableExp::ReferencesColumn(const std::string& table, const std::string& column) {
  return (left_ && left_->ReferencesColumn(table, column)) || (right_ && right_->ReferencesColumn(table, column)) ||
         AnyPredicate(OnCondition.get(), [&](TzkSqlCP& p) { return p.ReferencesColumn(table, column); });
}

// The ON condition is enough here: the generated condition of a NATURAL or USING join compares
// fields of the two sides and nothing else.
bool TzkSqlJoinTableExp::IsCorrelated(TzkSqlContext* context) {
  return AnyPredicate(OnCondition.get(), [&](TzkSqlCP& p) { return p.IsCorrelated(context); });
}

// Stops at the first part that changed. A true result therefore stands for one step taken, and the
// other parts may still have steps left for a further call.
bool TzkSqlJoinTableExp::Simplify() {
  if (OnCondition && OnCondition->Simplify()) return true;
  if (left_ && left_->Simplify()) return true;
  return right_ && right_->Simplify();
}

bool TzkSqlJoinTableExp::UsesTemporaryTable() {
  return (left_ && left_->UsesTemporaryTable()) || (right_ && right_->UsesTemporaryTable());
}

bool TzkSqlJoinTableExp::UsesTable(const TzkSqlTableProxy* table) {
  return (left_ && left_->UsesTable(table)) || (right_ && right_->UsesTable(table));
}

// Answers from the opened tables, so it is false until both sides are open. In a NATURAL join a
// common name is merged and thus not ambiguous.
bool TzkSqlJoinTableExp::IsAmbiguousColumn(const std::string& name) {
  return !Natural && leftTable_ && rightTable_ && leftTable_->FieldByName(name) && rightTable_->FieldByName(name);
}

// The walk covers the whole statement from its topmost node, nested queries included, so the
// answer is kept after the first call.
bool TzkSqlJoinTableExp::ContainsMetaTable() {
  if (!metaTableComputed_) {
    TzkSqlNode* top = this;
    while (top->Parent()) top = top->Parent();
    bool found = false;
    top->EnumerateNodes(&MetaTableVisit, &found, nullptr, true);
    metaTable_ = found;
    metaTableComputed_ = true;
  }
  return metaTable_;
}

bool TzkSqlJoinTableExp::CanResolveQualifier(const std::string& qualifier, TzkSqlContext* context) {
  return (left_ && left_->CanResolveQualifier(qualifier, context)) ||
         (right_ && right_->CanResolveQualifier(qualifier, context));
}

// Works on the parsed names without opening a table, which lets JoinItemNames use it in the middle
// of a preparation. As there, an alias hides the tables of a join inside the item.
bool TzkSqlJoinTableExp::NamesTable(const std::string& qualifier) const {
  for (const TzkSqlTableRef* item : {left_.get(), right_.get()}) {
    if (!item) continue;
    if (zkSameTextAscii(item->GetAlias(), qualifier) || zkSameTextAscii(item->GetTableName(), qualifier)) return true;
    if (item->GetAlias().empty() && item->DerivedQuery() && item->DerivedQuery()->JoinOperand() &&
        item->DerivedQuery()->JoinOperand()->NamesTable(qualifier))
      return true;
  }
  return false;
}

// Appends the result fields that come from the named side, in the order of the result columns. For
// a name inside an unaliased derived join, the inner call yields that join's result fields, which
// are the sources of this join's columns. Sources are matched by pointer, so equal names on the
// two sides do not mix.
void TzkSqlJoinTableExp::SideFields(const std::string& qualifier, TzkSqlContext* context,
                                    std::vector<TzkSqlFieldProxy*>& out) {
  EnsureResult(false, context);
  std::vector<TzkSqlFieldProxy*> sources;
  TzkSqlTableRef* items[] = {left_.get(), right_.get()};
  TzkSqlTableProxy* tables[] = {leftTable_, rightTable_};
  for (int32_t side = 0; side < 2; ++side) {
    TzkSqlTableRef* item = items[side];
    if (zkSameTextAscii(item->GetAlias(), qualifier) || zkSameTextAscii(item->GetTableName(), qualifier)) {
      for (int32_t i = 0; i < tables[side]->GetFieldCount(); ++i) sources.push_back(tables[side]->GetField(i));
    } else if (TzkSqlJoinTableExp* inner = item->GetAlias().empty() && item->DerivedQuery()
                                                ? item->DerivedQuery()->JoinOperand()
                                                : nullptr) {
      inner->SideFields(qualifier, context, sources);
    }
  }
  auto from = [&](TzkSqlFieldProxy* f) { return f && std::find(sources.begin(), sources.end(), f) != sources.end(); };
  for (size_t i = 0; i < columns_.size(); ++i)
    if (from(columns_[i].Field) || from(columns_[i].LeftSource) || from(columns_[i].RightSource))
      out.push_back(ResultField(i));
}

// These are the names in the result table, which can differ from those in the side's own table,
// for instance by a number added to keep them unique.
std::vector<std::string> TzkSqlJoinTableExp::SideColumnNames(const std::string& qualifier, TzkSqlContext* context) {
  std::vector<TzkSqlFieldProxy*> fields;
  SideFields(qualifier, context, fields);
  std::vector<std::string> names;
  for (TzkSqlFieldProxy* field : fields) names.push_back(field->GetName());
  return names;
}

// ---- Result -----------------------------------------------------------------------------------------------

TzkSqlReexecuteHook TzkSqlJoinTableExp::GetReexecuteHook() {
  // The rows must be built anew within one execution if they depend on an outer row or on a
  // routine's or loop's state. An empty hook tells an enclosing join that the filled result can be
  // used as it is. The outer flag is set while references are resolved, so the question makes
  // sense only after preparation.
  if (outerResolved_ || IsInRoutineOrLoop())
    return TzkSqlReexecuteHook::Of<TzkSqlJoinTableExp, &TzkSqlJoinTableExp::Reexecute>(this);
  return {};
}

// Clearing the flag forces a refill even if the execution number is unchanged. EnsureResult
// refills the same table object unless a side has changed shape, so fields taken from it earlier
// keep working.
void TzkSqlJoinTableExp::Reexecute(TzkSqlContext* context) {
  resultFilled_ = false;
  EnsureResult(true, context);
}

TzkSqlTableProxy* TzkSqlJoinTableExp::GetResultTable(TzkSqlContext* context) {
  EnsureResult(true, context);
  return result_.get();
}

namespace {
std::atomic<uint64_t> gJoinResultsHandedOver{0};
}  // namespace

uint64_t zkSqlJoinResultsHandedOverForTesting() noexcept { return gJoinResultsHandedOver.load(); }

TzkSqlNativeKey zkSqlNativeKeyKind(const TzkSqlFieldProxy& field) {
  // Only the plain proxy reads its value from the record buffer.
  if (typeid(field) != typeid(TzkSqlFieldProxy) || field.IsCalculated() || field.IsBlob())
    return TzkSqlNativeKey::None;
  switch (field.GetType()) {
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktByte:
    case zktWord16:
      return TzkSqlNativeKey::Int32Range;
    // An unsigned 32-bit value reaches 4294967295, beyond the signed limit of 2147483647, so these
    // two types go with the 64-bit ones. The unsigned 16-bit type above stops at 65535 and fits.
    case zktWord32:
    case zktAutoInc:
    case zktInt64:
      return TzkSqlNativeKey::Int64Range;
    default:
      return TzkSqlNativeKey::None;
  }
}

// Expects a type for which zkSqlNativeKeyKind does not answer None, as any type not listed is read
// as eight bytes. Signed types keep their sign: the byte 0xFF gives -1 as zktInt8 and 255 as
// zktByte.
int64_t zkSqlLoadNativeKey(TzkFieldType type, const uint8_t* data) noexcept {
  switch (type) {
    case zktInt8:
      return static_cast<int8_t>(data[0]);
    case zktByte:
      return data[0];
    case zktInt16:
      return zkLoadLEInt16(data);
    case zktWord16:
      return zkLoadLE16(data);
    case zktInt32:
      return zkLoadLEInt32(data);
    case zktWord32:
    case zktAutoInc:
      return zkLoadLE32(data);
    default:
      return zkLoadLEInt64(data);
  }
}

// The caller must have checked the field with zkSqlNativeKeyKind. False means that there is no
// record or that the field is NULL, and value is then left as it was.
bool zkSqlReadNativeKey(const TzkSqlFieldProxy& field, int64_t& value) {
  // The plain proxy's IsNull and GetDataPointer, read in place: the NULL
  // bit in the owner's record (a proxy's field number is one of its
  // owner's fields, so the descriptor's bound check is left out), the
  // value at the field's offset. A nested loop's lookup reads its key so
  // at every outer row.
  const TzkSqlTableProxy& owner = *field.GetOwner();
  const uint8_t* record = owner.GetRecordBuffer();
  const TzkFieldsDescriptor* fields = owner.GetFieldsDescriptor();
  if (!record || zkTestBit(record + fields->GetNullFlagsOffset(), field.GetFieldNumber())) return false;
  value = zkSqlLoadNativeKey(field.GetType(), record + field.GetBufferOffset());
  return true;
}

// Swaps the filled cursor into the target instead of copying its rows. That is allowed only for
// rows built in the current execution. Afterwards result_ holds the target's former cursor, so it
// is marked as not filled and the next request builds the rows again.
bool TzkSqlJoinTableExp::HandOverResult(TzkSqlTableProxy& target) {
  if (!result_ || !resultFilled_ || resultExecution_ != zkSqlExecutionNumber(*this)) return false;
  if (!target.ExchangeCursors(*result_)) return false;
  resultFilled_ = false;
  // A mere count that orders no other memory, so relaxed is enough.
  gJoinResultsHandedOver.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Without execute any existing table will do, even an empty one. With execute, rows filled in the
// same execution are used again: a table filled in execution 5 serves each later call in 5, while
// in execution 6 it is set aside, emptied and refilled, so its address and fields stay the same.
void TzkSqlJoinTableExp::EnsureResult(bool execute, TzkSqlContext* context) {
  TzkSqlUseGuard use(*this);
  if (!prepared_) DoPrepare(context);
  const int64_t execution = zkSqlExecutionNumber(*this);
  std::unique_ptr<TzkSqlTableProxy> aside;
  // A filled result is valid for the execution it was built in (its
  // tables and the parameters of filters copied into it may change).
  if (result_ && execute && (!resultFilled_ || resultExecution_ != execution)) aside = std::move(result_);
  if (result_) return;
  // Asked only when a build is due, since refreshing a side can run its query.
  if (execute && prepared_ && RefreshDerivedSides(context)) {
    // A side's query was prepared again (its table changed shape): the row
    // builder and the result columns point at its old result.
    aside.reset();
    DoUnprepare();
    DoPrepare(context);
  }
  int32_t rowsRead = 0;
  result_ = BuildResult(execute, context, std::move(aside), rowsRead);
  resultFilled_ = execute;
  resultExecution_ = execution;
}

// Tells whether a derived side now has another table or other fields than those the join was
// prepared over, in which case its pointers are stale. In passing it brings the rows of such a
// side up to date.
bool TzkSqlJoinTableExp::RefreshDerivedSides(TzkSqlContext* context) {
  const auto moved = [context](TzkSqlTableRef& side, const TzkSqlReexecuteHook& hook, TzkSqlTableProxy* table,
                               const std::vector<TzkSqlFieldProxy*>& fields) {
    // A side with a hook is left out, as BuildResult runs the hook itself just before it reads the
    // rows. A plain table has no query to refresh.
    if (!side.DerivedQuery() || hook) return false;
    TzkSqlTableProxy* now = side.DerivedQuery()->GetResultTable(context, true);
    if (now != table || !now || now->GetFieldCount() != static_cast<int32_t>(fields.size())) return true;
    for (int32_t i = 0; i < now->GetFieldCount(); ++i)
      if (now->GetField(i) != fields[static_cast<size_t>(i)]) return true;
    return false;
  };
  // Each side gets its own call before the results are combined: with left on the left of the ||
  // operator, a moved left side would keep the right one from being refreshed.
  const bool left = moved(*left_, leftHook_, leftTable_, leftFields_);
  return moved(*right_, rightHook_, rightTable_, rightFields_) || left;
}

// Builds a table of its own and leaves result_ untouched. The cursor is detached before the proxy
// is destroyed at the end, so it passes to the caller. It is reported as not live because it holds
// copied rows.
void TzkSqlJoinTableExp::Execute(TzkSqlContext* context, bool& live, int32_t& rowsRead, TzkAbstractCursor*& cursor) {
  TzkSqlUseGuard use(*this);
  if (!prepared_) DoPrepare(context);
  live = false;
  std::unique_ptr<TzkSqlTableProxy> fresh = BuildResult(true, context, nullptr, rowsRead);
  cursor = fresh->Detach();
}

// Creates or empties the table, points the row builder's columns at it and, with execute, fills
// it. Without execute the caller gets the fields alone. The join must be prepared, as the columns,
// their slots and both side tables are used unchecked.
std::unique_ptr<TzkSqlTableProxy> TzkSqlJoinTableExp::BuildResult(bool execute, TzkSqlContext* context,
                                                                  std::unique_ptr<TzkSqlTableProxy> reuse,
                                                                  int32_t& rowsRead) {
  zkAssert(dynamic_cast<TzkSqlTableExp*>(OwnerRoot()) != nullptr, "a join outside a query expression");
  TzkSqlDatabaseProxy& database = Database();
  std::unique_ptr<TzkSqlTableProxy> table;
  if (reuse) {
    // Emptied and not recreated, so that fields handed out earlier stay valid. Its layout still
    // fits: slots change only in a preparation, and that moves the old result to spare_ first.
    reuse->DeleteAllRecords();
    table = std::move(reuse);
  } else {
    TzkSqlFieldDefList definitions;
    const bool pruned = std::any_of(columns_.begin(), columns_.end(), [](const TResultColumn& c) { return c.Slot < 0; });
    // Definitions are added in the order of columns_, and slots rise in that same order, so the
    // definition for slot n becomes field n of the table.
    for (TResultColumn& column : columns_) {
      if (column.Slot < 0) continue;
      std::string name = zkSanitizeIdentifier(column.Name);
      // A right-side column named after its table because a left-side
      // column of its name exists keeps its plain name when no column the
      // result holds has that name (every such column left out: the
      // statement names none of them unqualified), as a SELECT reading it
      // names its own column.
      if (pruned && column.Field && !column.Merged && column.Name != column.Field->GetName()) {
        // For SELECT b.id over a JOIN b, with the ON text left aside, the left id has slot -1. No
        // kept column claims the name, so the column called b.id appears as plain id.
        const std::string plain = zkSanitizeIdentifier(column.Field->GetName());
        const bool taken = std::any_of(columns_.begin(), columns_.end(), [&](const TResultColumn& other) {
          return &other != &column && other.Slot >= 0 &&
                 (zkSameTextAscii(zkSanitizeIdentifier(other.Name), plain) ||
                  (other.Field && zkSameTextAscii(zkSanitizeIdentifier(other.Field->GetName()), plain)));
        });
        if (!taken) name = plain;
      }
      // Names that differ in columns_ can become equal once sanitized, so they are made unique
      // once more, here with a bare number: a second id becomes id2.
      if (definitions.Exists(name)) {
        const std::string base = name;
        for (int32_t n = 2; definitions.Exists(name); ++n) name = base + std::to_string(n);
      }
      if (column.Field) {
        definitions.Add(name, "", nullptr, column.Field->GetLocale(), false, zkSqlDefaultNone, TzkVariant::Null(),
                        false, 0, 0, column.Field->GetType(), column.Field->GetUnits(), column.Field->GetDecimals());
      } else {
        TzkSqlSimpleExpression& e = *column.Coalesce;
        definitions.Add(name, "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0,
                        e.GetType(context), e.GetSize(context), e.GetDecimals(context));
      }
    }
    table = database.CreateResultTable(this, definitions);
    // The spare is taken out of spare_ whether it fits or not. With the same field count, types
    // and names it receives the new cursor and is returned in place of the new proxy, so holders
    // of the old table keep a valid pointer. Otherwise it is freed at the end of this statement.
    if (std::unique_ptr<TzkSqlTableProxy> spare = std::move(spare_);
        spare && spare->GetFieldCount() == table->GetFieldCount()) {
      bool same = true;
      for (int32_t i = 0; i < table->GetFieldCount() && same; ++i)
        same = spare->GetField(i)->GetType() == table->GetField(i)->GetType() &&
               spare->GetField(i)->GetName() == table->GetField(i)->GetName();
      if (same) {
        spare->ReplaceCursor(std::move(table));
        table = std::move(spare);
      }
    }
    for (const TResultColumn& column : columns_)
      if (column.Merged && column.Slot >= 0) table->GetField(column.Slot)->Merged = true;
  }

  TzkSqlSELECT* select = EnclosingSelect();
  // Kept from one filling to the next, as it depends on the side tables and the condition alone.
  // DoPrepare and DoUnprepare discard it together with these.
  if (!rowBuilder_) {
    TzkSqlRootNode* statement = Statement();
    rowBuilder_.reset(new TzkSqlRowBuilder(context, select && select->IsSubqueryOperand(), statement->CopyBlobs(),
                                           generated_ ? generated_.get() : OnCondition.get(), statement->GetBlock(),
                                           &database, this, select));
    // The order matters: the outer join kinds passed to Execute below speak of left and right, so
    // the left table has to be the first range.
    rowBuilder_->AddRange(leftTable_);
    rowBuilder_->AddRange(rightTable_);
  }
  // In an ON join an unqualified select item such as id is an error when both tables have a field
  // of that name. The comparison uses the item's whole text, so a.id or id + 1 matches no field
  // name and passes.
  if (!Natural && !Using && select && select->SelectList) {
    for (int32_t i = 0; i < select->SelectList->GetCount(); ++i) {
      TzkSqlSelection* item = select->SelectList->GetItem(i);
      // Items that a star expanded into name one result column each.
      TzkSqlFac* factor = item->Expression ? item->Expression->SingleFactor() : nullptr;
      auto* column = dynamic_cast<TzkSqlFacColumn*>(factor);
      if (column && column->FieldRef() && column->FieldRef()->IsGenerated()) continue;
      const std::string text = JoinTrimmed(zkSqlNodeText(*item));
      if (!text.empty() && leftTable_->FieldByName(text) && rightTable_->FieldByName(text))
        throw Exception("Ambiguous column reference in selection list: Field \"" + text + "\" in (" +
                        zkSqlNodeText(*select->SelectList) + ")");
    }
  }
  // The builder outlives a single filling but the target table may be a new one, so source and
  // target are paired afresh for each build.
  rowBuilder_->ResetColumns();
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].Slot < 0) continue;
    TzkSqlFieldProxy* target = table->GetField(columns_[i].Slot);
    if (columns_[i].Field)
      rowBuilder_->AddColumn(columns_[i].Field, target);
    else
      rowBuilder_->AddExpressionColumn(columns_[i].Coalesce.get(), target);
  }
  if (execute) {
    rowBuilder_->TargetTable = table.get();
    rowBuilder_->RowLimit = -1;
    rowBuilder_->RowOffset = 0;
    // The inner block makes the batch end before the commit. If the filling throws, the batch is
    // cancelled first and the transaction object is then destroyed without Commit having been
    // called.
    zksqlselect::TResultTransaction transaction(database);
    {
      TBatch batch(*table);
      leftHook_(context);
      rightHook_(context);
      // Indexed by JoinType, like the texts in EmitSQL, so it must follow the order of the
      // enumerators. CROSS and INNER both map to none; they differ only in whether there is a
      // condition.
      static constexpr int32_t outer[] = {zkSqlOuterNone, zkSqlOuterNone, zkSqlOuterLeft, zkSqlOuterRight,
                                          zkSqlOuterFull};
      rowBuilder_->Execute(context, Statement()->UseIndexes(), rowsRead, nullptr, outer[JoinType]);
      batch.Done();
    }
    transaction.Commit();
    // Runs after the commit, so the sorted copy is made from the finished rows. Only the cursor is
    // exchanged; the table proxy and its fields stay. The parent is recognised by its exact class
    // name.
    const std::string_view parent = Parent() ? Parent()->ClassInfo().Name() : std::string_view();
    if (parent == "TzkSqlIn" || parent == "TzkSqlInSub" || parent == "TzkSqlCPMatch")
      table->ReplaceCursor(table->CreateSortedCopy(this));
  }
  return table;
}

// ---- Unprepare and close requests ----------------------------------------------------------------------

void TzkSqlJoinTableExp::FreeResultColumns() noexcept { columns_.clear(); }

// The order counts. The ON condition drops its fields and the join its callbacks before the items
// let go of their tables, so SideFreed is not called in the middle. The row builder holds a
// pointer to the generated condition and therefore goes before it. Calling this on an unprepared
// join is allowed.
void TzkSqlJoinTableExp::DoUnprepare() noexcept {
  FreeResultColumns();
  if (OnCondition) OnCondition->Unprepare();
  ReleaseSides();
  leftHook_ = {};
  rightHook_ = {};
  if (left_) left_->Unprepare();
  if (right_) right_->Unprepare();
  rowBuilder_.reset();
  generated_.reset();
  if (result_) spare_ = std::move(result_);
  resultFilled_ = false;
  prepared_ = false;
}

void TzkSqlJoinTableExp::Unprepare() {
  TzkSqlUseGuard use(*this);
  DoUnprepare();
}

// The data pointer is the join registered in DoPrepare. The first function given to
// ReleaseIfUnused does the release, the second says whether the join is idle; a join without a
// statement counts as idle.
bool TzkSqlJoinTableExp::TableCloseRequested(void* data, TzkAbstractCursor*) {
  auto* self = static_cast<TzkSqlJoinTableExp*>(data);
  // A running query reads the result: only an idle join lets go (asked
  // under the node's lock, after whether it refuses: a join being
  // destroyed is not asked).
  return self->ReleaseIfUnused([self] { self->DoUnprepare(); }, [self] {
    TzkSqlRootNode* statement = self->Statement();
    return !statement || !statement->RequestIsExecuting();
  });
}

// ---- Query expressions and FROM items answering through a join ------------------------------------------

TzkSqlJoinTableExp* TzkSqlTableExp::JoinOperand() const { return static_cast<TzkSqlJoinTableExp*>(Join.get()); }

void TzkSqlTableExp::RefuseReleasesOfParts() noexcept {
  if (TzkSqlJoinTableExp* join = JoinOperand()) join->RefuseReleases();
}

// A nested expression is asked in place of this one. The join answers only if there are no set
// terms, because with them the result is the combination of several operands and not the join's
// alone. FindTableProxy, MapField and CollectTableColumns follow the same rule, and null tells the
// caller to look elsewhere.
TzkSqlFieldProxy* TzkSqlTableExp::FindColumn(const std::string& qualifier, const std::string& name,
                                             TzkSqlContext* context, const std::string& posText) {
  if (Nested) return Nested->FindColumn(qualifier, name, context, posText);
  if (TzkSqlJoinTableExp* join = JoinOperand(); join && GetSetTermCount() == 0)
    return join->FindColumn(qualifier, name, context, posText);
  return nullptr;
}

TzkSqlTableProxy* TzkSqlTableExp::FindTableProxy(TzkSqlContext* context, TzkSqlNode* requester,
                                                 const std::string& qualifier) {
  if (Nested) return Nested->FindTableProxy(context, requester, qualifier);
  if (TzkSqlJoinTableExp* join = JoinOperand(); join && GetSetTermCount() == 0)
    return join->FindTableProxy(context, requester, qualifier);
  return nullptr;
}

TzkSqlFieldProxy* TzkSqlTableExp::MapField(TzkSqlContext* context, TzkSqlFieldProxy* field) {
  if (Nested) return Nested->MapField(context, field);
  if (TzkSqlJoinTableExp* join = JoinOperand(); join && GetSetTermCount() == 0)
    return join->MapSourceField(field, context);
  return nullptr;
}

TzkSqlTableProxy* TzkSqlTableExp::CollectTableColumns(const std::string& qualifier,
                                                      std::vector<TzkSqlFieldProxy*>& list, TzkSqlContext* context) {
  if (Nested) return Nested->CollectTableColumns(qualifier, list, context);
  if (TzkSqlJoinTableExp* join = JoinOperand(); join && GetSetTermCount() == 0)
    return join->CollectTableColumns(qualifier, list, context);
  return nullptr;
}

// Set terms make no difference here, unlike in the lookups above: if the join depends on the
// table, so does the combination it is an operand of.
bool TzkSqlTableExp::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  if (Nested) return Nested->DependsOnTable(context, table);
  TzkSqlJoinTableExp* join = JoinOperand();
  return join && join->DependsOnTable(context, table);
}

// One branch at most runs, with the nested expression taking precedence over the join and the join
// over a plain query. Without execute, the structure of the result is asked for and not its rows.
void TzkSqlTableExp::EnsureResults(TzkSqlContext* context, bool execute) {
  if (Nested) {
    Nested->EnsureResults(context, execute);
  } else if (TzkSqlJoinTableExp* join = JoinOperand()) {
    join->EnsureResult(execute, context);
  } else if (Query && Query->Term) {
    Query->Term->GetResultTable(context, execute);
  }
}

// Looks at the join that forms this expression itself; an outer join deeper down, in one of its
// sides, is not reported. GetOuterJoin does likewise for the LEFT and RIGHT kinds.
TzkSqlJoinTableExp* TzkSqlTableExp::GetFullJoin() const {
  if (Nested) return Nested->GetFullJoin();
  TzkSqlJoinTableExp* join = JoinOperand();
  return join && join->JoinType == jtFullOuter ? join : nullptr;
}

TzkSqlJoinTableExp* TzkSqlTableExp::GetOuterJoin() const {
  if (Nested) return Nested->GetOuterJoin();
  TzkSqlJoinTableExp* join = JoinOperand();
  return join && (join->JoinType == jtLeftOuter || join->JoinType == jtRightOuter) ? join : nullptr;
}

// A derived item passes the question on to its query. A table function is matched by field name in
// its own result. A plain table gives null, which MapSourceField reads as not found there.
TzkSqlFieldProxy* TzkSqlTableRef::MapField(TzkSqlContext* context, TzkSqlFieldProxy* field) {
  if (!field) return nullptr;
  if (derived_) return derived_->MapField(context, field);
  if (GetTableName().empty() && !GetFunctionName().empty()) {
    TzkSqlTableProxy* result = Open(context, this, 0);
    return result ? result->FieldByName(field->GetName()) : nullptr;
  }
  return nullptr;
}

bool TzkSqlTableRef::IsAmbiguousColumn(const std::string& name) {
  TzkSqlJoinTableExp* join = derived_ ? derived_->JoinOperand() : nullptr;
  return join && join->IsAmbiguousColumn(name);
}

TzkSqlJoinTableExp* TzkSqlTableRef::GetFullJoin() const { return derived_ ? derived_->GetFullJoin() : nullptr; }

TzkSqlJoinTableExp* TzkSqlTableRef::GetOuterJoin() const { return derived_ ? derived_->GetOuterJoin() : nullptr; }

// ---- FROM-list flattening ---------------------------------------------------------------------------------

// One step: a CROSS join item becomes its two sides in its place; an INNER
// join with an ON condition of one AND-term too, the ON factors appended to
// every AND-term of WHERE. The sides stay where the join stood, so that
// SELECT * gives the columns in the FROM list's order. Outer,
// NATURAL and USING joins stay, and so does an item with an alias or column
// aliases (its name qualifies columns elsewhere in the query).
bool TzkSqlTableRefList::Simplify() {
  // A list that does not belong to a SELECT has no WHERE to move conditions into, so the
  // flattening loop is skipped and only the items themselves are simplified.
  auto* select = dynamic_cast<TzkSqlSELECT*>(ListParent());
  for (int32_t i = 0; select && i < GetCount(); ++i) {
    TzkSqlTableRef* item = GetItem(i);
    TzkSqlTableExp* query = item->DerivedQuery();
    // An operand of a UNION or another set operation cannot be split up: its rows are combined
    // with others before this list sees them.
    TzkSqlJoinTableExp* join = query && query->GetSetTermCount() == 0 ? query->JoinOperand() : nullptr;
    if (!join || !item->GetAlias().empty() || item->ColumnAliases() || !join->LeftItem() || !join->RightItem())
      continue;
    if (join->JoinType == jtCross) {
      // Both sides are cloned before the item is extracted, as the join lives inside it. Inserting
      // right and then left at the same position restores their order: t, (a x b), u becomes t, u,
      // then t, b, u, then t, a, b, u.
      std::unique_ptr<TzkSqlNode> left = join->LeftItem()->Clone(ListParent());
      std::unique_ptr<TzkSqlNode> right = join->RightItem()->Clone(ListParent());
      Extract(i).reset();
      Insert(i, std::move(right));
      Insert(i, std::move(left));
      return true;
    }
    // Several terms mean an OR in the condition, which cannot be added factor by factor to an
    // AND-term. For the other kinds, moving the condition to WHERE would change which rows or
    // columns come out.
    if (join->JoinType != jtInner || join->Natural || join->Using || !join->OnCondition ||
        join->OnCondition->GetTermCount() != 1)
      continue;
    // Here the item stays at position i until its ON factors have been copied. The sides go in
    // behind it, right first and then left, so that extracting the item leaves them in its place
    // and in order.
    Insert(i + 1, join->RightItem()->Clone(ListParent()));
    Insert(i + 1, join->LeftItem()->Clone(ListParent()));
    // A new WHERE gets one empty AND-term, since the loop below adds to existing terms and would
    // otherwise lose the condition.
    if (!select->Where) {
      select->Where = std::make_unique<TzkSqlCondExp>(select);
      select->Where->AddTerm(std::make_unique<TzkSqlCondTerm>(select->Where.get()));
    }
    TzkSqlCondTerm* on = join->OnCondition->GetTerm(0);
    // WHERE p OR q with ON c becomes (p AND c) OR (q AND c). Adding c to one term alone would let
    // rows through by the other. Each term receives its own clones because a term owns its
    // factors.
    for (int32_t t = 0; t < select->Where->GetTermCount(); ++t) {
      TzkSqlCondTerm* term = select->Where->GetTerm(t);
      for (int32_t f = 0; f < on->GetFactorCount(); ++f)
        term->AddFactor(std::unique_ptr<TzkSqlCondFactor>(static_cast<TzkSqlCondFactor*>(on->GetFactor(f)->Clone(term).release())));
    }
    Extract(i).reset();
    return true;
  }
  // Reached only if no item of this list could be flattened. Here too the first change ends the
  // call with true, so that the caller can start over with the new list.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetItem(i)->Simplify()) return true;
  return false;
}
