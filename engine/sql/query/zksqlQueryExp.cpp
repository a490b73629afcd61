// Query expressions, terms and primaries: delegation down the tree, the
// set results, SQL text and stream.
#include "zksqlCondExp.h"
#include "zksqlNodeStream.h"
#include "zksqlPSM.h"
#include "zksqlProxies.h"
#include "zksqlJoin.h"
#include "zksqlTableExp.h"

namespace {

[[noreturn]] void RaiseReadError() { throw EReadError("Stream read error"); }

// Reads a presence byte and then, if it is 1, a node that must be a T. A 0 gives null and takes no
// further bytes; a 2 raises the read error before any node is read.
template <class T>
std::unique_ptr<T> ReadOptionalAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  const uint8_t present = reader.ReadByte();
  if (present > 1) RaiseReadError();
  return present ? reader.ReadNodeAs<T>(parent) : nullptr;
}

// Consumes the optional slot so that the fields after it stay in step, but accepts it only when
// empty. A node found there throws, so a normal return is always null.
std::unique_ptr<TzkSqlNode> ReadReservedChild(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadOptionalNode(parent);
  if (node) throw EInvalidCast("Invalid class typecast");
  return node;
}

// The walk starts at the node itself and climbs through Parent(). A null node, or a chain that
// ends without that class name, answers false.
bool InView(const TzkSqlNode* node) {
  for (const TzkSqlNode* p = node; p; p = p->Parent())
    if (p->ClassInfo().Name() == "TzkSqlCREATEVIEW") return true;
  return false;
}

// Finds the nearest root node, from the node itself upwards, that has a database. A root node
// without one is passed over and the climb goes on, so an unbound inner query can still use the
// database of the statement around it.
TzkSqlDatabaseProxy& DatabaseOf(const TzkSqlNode& node) {
  for (const TzkSqlNode* p = &node; p; p = p->Parent())
    if (const auto* root = dynamic_cast<const TzkSqlRootNode*>(p); root && root->GetDatabase())
      return root->GetDatabaseProxy();
  throw Exception("The statement is not bound to an SQL database");
}

}  // namespace

// ---- TzkSqlNonJoinTableExp ---------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlNonJoinTableExp::StaticClassInfo() noexcept {
  // Built once, on the first call. The address of this object is the identity of the class: the
  // Equals methods compare ClassInfo() addresses, not names.
  static const TClass info("TzkSqlNonJoinTableExp", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlNonJoinTableExp>);
  return info;
}

TzkSqlNonJoinTableExp::~TzkSqlNonJoinTableExp() = default;

void TzkSqlNonJoinTableExp::Assign(const TzkSqlNode& source) {
  Term = CloneChildAs(AssignSource<TzkSqlNonJoinTableExp>(source).Term.get());
}

// Makes an empty node under the new parent and lets Assign fill it. The other Clone methods here
// follow the same pattern, so a field added to a class has to be added to its Assign or copies
// lose it.
std::unique_ptr<TzkSqlNode> TzkSqlNonJoinTableExp::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlNonJoinTableExp>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlNonJoinTableExp::Equals(const TzkSqlNode& other) const {
  // The class test must stay on the left: the static_cast after it holds only once both nodes are
  // known to be of the same class.
  return &other.ClassInfo() == &ClassInfo() &&
         zkSqlNodesEqual(Term.get(), static_cast<const TzkSqlNonJoinTableExp&>(other).Term.get());
}

void TzkSqlNonJoinTableExp::LoadFromPSM(TzkSqlPSMReader& reader) { Term = reader.ReadNodeAs<TzkSqlNonJoinTableTerm>(this); }

// Term must be set here. No presence byte is written, because LoadFromPSM reads the node
// unconditionally.
void TzkSqlNonJoinTableExp::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteNode(*Term); }

void TzkSqlNonJoinTableExp::EmitSQL(TzkWideString& text) const {
  text.clear();
  if (Term) Term->EmitSQL(text);
}

// Passes the walk straight on to Term without reporting this node. The primary, the term and the
// table expression report themselves before their children.
void TzkSqlNonJoinTableExp::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                           bool includeQueries) {
  if (Term) Term->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlNonJoinTablePrimary -------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlNonJoinTablePrimary::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlNonJoinTablePrimary", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlNonJoinTablePrimary>);
  return info;
}

TzkSqlNonJoinTablePrimary::~TzkSqlNonJoinTablePrimary() = default;

// The parts are tried in a fixed order: a SELECT, then the parenthesised query, then a routine
// call. The table belongs to the part that answered. The execute flag does not reach a routine
// call, whose GetResultTable takes only the context.
TzkSqlTableProxy* TzkSqlNonJoinTablePrimary::GetResultTable(TzkSqlContext* context, bool execute) {
  if (Select) return Select->GetResultTable(context, execute);
  if (Term && Term->Term) return Term->Term->GetResultTable(context, execute);
  // dynamic_cast of a null pointer gives null, so a primary with no part at all ends in the same
  // error as one whose RoutineCall is another kind of node.
  auto* call = dynamic_cast<TzkSqlExecStatement*>(RoutineCall.get());
  if (!call) RaiseNotImplemented("query primaries without a query");
  return call->GetResultTable(context);
}

// True as soon as one part that is present refers to the table. Missing parts count as false, and
// so does a routine call that is not a root node.
bool TzkSqlNonJoinTablePrimary::ReferencesTable(const std::string& name) {
  auto* call = dynamic_cast<TzkSqlRootNode*>(RoutineCall.get());
  return (call && call->ReferencesTable(name)) || (Select && Select->ReferencesTable(name)) ||
         (Term && Term->Term && Term->Term->ReferencesTable(name));
}

bool TzkSqlNonJoinTablePrimary::ReferencesColumn(const std::string& table, const std::string& column) {
  auto* call = dynamic_cast<TzkSqlRootNode*>(RoutineCall.get());
  return (call && call->ReferencesColumn(table, column)) || (Select && Select->ReferencesColumn(table, column)) ||
         (Term && Term->Term && Term->Term->ReferencesColumn(table, column));
}

bool TzkSqlNonJoinTablePrimary::IsCorrelated(TzkSqlContext* context) {
  return (Select && Select->IsCorrelated(context)) || (Term && Term->Term && Term->Term->IsCorrelated(context));
}

bool TzkSqlNonJoinTablePrimary::Simplify() {
  if (Select) return Select->Simplify();
  return Term && Term->Term && Term->Term->Simplify();
}

void TzkSqlNonJoinTablePrimary::Unprepare() {
  if (auto* call = dynamic_cast<TzkSqlRootNode*>(RoutineCall.get())) call->Unprepare();
  if (Select) Select->Unprepare();
  if (Term && Term->Term) Term->Term->Unprepare();
}

// Callers should ask this before EvaluateFilter or GetFilterValue, which throw for a primary
// without a SELECT.
bool TzkSqlNonJoinTablePrimary::IsValidFilter() { return Select && Select->IsValidFilter(); }

uint8_t TzkSqlNonJoinTablePrimary::EvaluateFilter(TzkSqlContext* context) {
  if (!Select) throw Exception(SSqlOnlySelectFilter);
  return Select->EvaluateFilter(context);
}

void TzkSqlNonJoinTablePrimary::GetFilterValue(TzkSqlContext* context, TzkVariant& value) {
  if (!Select) throw Exception(SSqlOnlySelectFilter);
  Select->GetFilterValue(context, value);
}

void TzkSqlNonJoinTablePrimary::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlNonJoinTablePrimary>(source);
  RoutineCall = CloneChild(other.RoutineCall.get());
  Select = CloneChildAs(other.Select.get());
  Term = CloneChildAs(other.Term.get());
  All = other.All;
}

std::unique_ptr<TzkSqlNode> TzkSqlNonJoinTablePrimary::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlNonJoinTablePrimary>(parent);
  copy->Assign(*this);
  return copy;
}

// All is left out of the comparison. It belongs to the INTERSECT in front of this primary, and
// TzkSqlNonJoinTableTerm::Equals compares it for its operands.
bool TzkSqlNonJoinTablePrimary::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlNonJoinTablePrimary&>(other);
  return zkSqlNodesEqual(RoutineCall.get(), o.RoutineCall.get()) && zkSqlNodesEqual(Select.get(), o.Select.get()) &&
         zkSqlNodesEqual(Term.get(), o.Term.get());
}

// At most one part: a stream filling two is refused.
void TzkSqlNonJoinTablePrimary::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The order of the reads is the stream format and has to match SaveToPSM: Term, Select,
  // RoutineCall, All.
  Term = ReadOptionalAs<TzkSqlNonJoinTableExp>(reader, this);
  Select = ReadOptionalAs<TzkSqlSELECT>(reader, this);
  RoutineCall = ReadReservedChild(reader, this);
  // Testing these two is enough for the rule above, since RoutineCall is always null once
  // ReadReservedChild has returned. A stream with no part at all is accepted.
  if (Term && Select) RaiseReadError();
  All = reader.ReadBoolean();
}

void TzkSqlNonJoinTablePrimary::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(Term.get());
  writer.WriteOptionalNode(Select.get());
  writer.WriteOptionalNode(RoutineCall.get());
  writer.WriteBoolean(All);
}

void TzkSqlNonJoinTablePrimary::EmitSQL(TzkWideString& text) const {
  text.clear();
  if (RoutineCall) {
    RoutineCall->EmitSQL(text);
  } else if (Select) {
    Select->EmitSQL(text);
  } else if (Term) {
    // The inner text needs its own string, because Term->EmitSQL clears the string it is given. An
    // inner text of "SELECT a FROM t" becomes " (SELECT a FROM t)", with a leading space.
    TzkWideString inner;
    Term->EmitSQL(inner);
    text = u" (" + inner + u")";
  }
}

void TzkSqlNonJoinTablePrimary::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                               bool includeQueries) {
  // Parents are reported before their children, so a callback sees this primary before anything
  // inside it.
  callback(userData, this, data);
  if (Select) Select->EnumerateNodes(callback, userData, data, includeQueries);
  if (Term) Term->EnumerateNodes(callback, userData, data, includeQueries);
  if (RoutineCall) RoutineCall->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlNonJoinTableTerm ---------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlNonJoinTableTerm::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlNonJoinTableTerm", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlNonJoinTableTerm>);
  return info;
}

TzkSqlNonJoinTableTerm::~TzkSqlNonJoinTableTerm() = default;

// Takes ownership of the operand, which must not be null. The flag is kept on the operand because
// each INTERSECT has its own: in A INTERSECT ALL B INTERSECT C, B carries true and C false. The
// parent is not set here, so the operand should be created under this term.
void TzkSqlNonJoinTableTerm::AddIntersectOperand(std::unique_ptr<TzkSqlNonJoinTablePrimary> operand, bool all) {
  operand->All = all;
  operands_.push_back(std::move(operand));
}

// An INTO clause counts only when the term is a single SELECT. With any INTERSECT operand, or a
// first primary that is not a SELECT, the answer is false.
bool TzkSqlNonJoinTableTerm::HasIntoClause() const {
  return operands_.empty() && First && First->Select && !First->Select->GetIntoTableName().empty();
}

// A held intersection takes over each new cursor: entries and row ranges
// that point at it stay valid.
TzkSqlTableProxy* TzkSqlNonJoinTableTerm::GetResultTable(TzkSqlContext* context, bool execute) {
  TzkSqlTableProxy* p = First->GetResultTable(context, execute);
  // Without INTERSECT the table of First is passed through. This term does not own it and holds no
  // intersection for it.
  if (operands_.empty()) return p;
  std::vector<std::pair<TzkSqlTableProxy*, bool>> operands;
  // Pairs each operand's table with the ALL flag of the INTERSECT before it. The tables are
  // borrowed from the operands, so these must not be unprepared while the intersection is built.
  for (const auto& operand : operands_) operands.emplace_back(operand->GetResultTable(context, execute), operand->All);
  // The new intersection is finished before the held one is touched. If building it throws,
  // intersection_ still has its previous cursor.
  std::unique_ptr<TzkSqlTableProxy> fresh =
      zkSqlIntersect(context, DatabaseOf(*this), this, *p, operands, InView(this), zkSqlNodeText16(*this));
  if (intersection_) {
    intersection_->ReplaceCursor(std::move(fresh));
  } else {
    intersection_ = std::move(fresh);
  }
  return intersection_.get();
}

bool TzkSqlNonJoinTableTerm::ReferencesTable(const std::string& name) {
  if (First->ReferencesTable(name)) return true;
  for (const auto& operand : operands_)
    if (operand->ReferencesTable(name)) return true;
  return false;
}

bool TzkSqlNonJoinTableTerm::ReferencesColumn(const std::string& table, const std::string& column) {
  if (First->ReferencesColumn(table, column)) return true;
  for (const auto& operand : operands_)
    if (operand->ReferencesColumn(table, column)) return true;
  return false;
}

bool TzkSqlNonJoinTableTerm::IsCorrelated(TzkSqlContext* context) {
  if (First->IsCorrelated(context)) return true;
  for (const auto& operand : operands_)
    if (operand->IsCorrelated(context)) return true;
  return false;
}

// Compares by address, and only with this term's own intersection, not with tables of First or the
// operands. The null test matters: before the first intersection is built intersection_ is null
// too, and a null table would match it.
bool TzkSqlNonJoinTableTerm::UsesTable(const TzkSqlTableProxy* table) const {
  return table && table == intersection_.get();
}

bool TzkSqlNonJoinTableTerm::Simplify() { return First->Simplify(); }

// Destroys the held intersection, so a pointer that GetResultTable returned for it is no longer
// valid. The next GetResultTable creates a new object, probably at another address.
void TzkSqlNonJoinTableTerm::Unprepare() {
  First->Unprepare();
  intersection_.reset();
  for (const auto& operand : operands_) operand->Unprepare();
}

void TzkSqlNonJoinTableTerm::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlNonJoinTableTerm>(source);
  First = CloneChildAs(other.First.get());
  operands_.clear();
  for (const auto& operand : other.operands_) operands_.push_back(CloneChildAs(operand.get()));
  All = other.All;
  SetKind = other.SetKind;
}

// The copy starts without an intersection table: Assign copies the query parts and flags only, and
// the copy builds its own result when asked.
std::unique_ptr<TzkSqlNode> TzkSqlNonJoinTableTerm::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlNonJoinTableTerm>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlNonJoinTableTerm::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlNonJoinTableTerm&>(other);
  // Comparing the counts first keeps the index below within both lists. Operands are compared by
  // position, so A INTERSECT B does not equal B INTERSECT A.
  if (!zkSqlNodesEqual(First.get(), o.First.get()) || All != o.All || SetKind != o.SetKind ||
      operands_.size() != o.operands_.size())
    return false;
  for (size_t i = 0; i < operands_.size(); ++i)
    if (!operands_[i]->Equals(*o.operands_[i]) || operands_[i]->All != o.operands_[i]->All) return false;
  return true;
}

void TzkSqlNonJoinTableTerm::LoadFromPSM(TzkSqlPSMReader& reader) {
  operands_.clear();
  First = reader.ReadNodeAs<TzkSqlNonJoinTablePrimary>(this);
  const uint8_t all = reader.ReadByte();
  if (all > 1) RaiseReadError();
  All = all != 0;
  const int32_t kind = reader.ReadInteger();
  // The kind is checked as a 32-bit value, before it is narrowed. After the cast a value such as
  // 257 would have become 1 and could pass for a valid kind. The field is read for every term,
  // even the first of an expression, where SetKind is not used for combining.
  if (kind != zkSqlSetUnion && kind != zkSqlSetExcept) RaiseReadError();
  SetKind = static_cast<uint8_t>(kind);
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) operands_.push_back(reader.ReadNodeAs<TzkSqlNonJoinTablePrimary>(this));
}

void TzkSqlNonJoinTableTerm::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*First);
  writer.WriteByte(All ? 1 : 0);
  writer.WriteInteger(SetKind);
  writer.WriteInteger(GetOperandCount());
  for (const auto& operand : operands_) writer.WriteNode(*operand);
}

// First->EmitSQL clears the text, so nothing the caller had in it survives.
void TzkSqlNonJoinTableTerm::EmitSQL(TzkWideString& text) const {
  First->EmitSQL(text);
  for (const auto& operand : operands_) {
    text += u" INTERSECT ";
    if (operand->All) text += u" ALL ";
    // A separate string again, since the operand's EmitSQL would clear what has been collected so
    // far. For A and B with ALL the result is "A INTERSECT  ALL B", with two spaces where the
    // pieces meet.
    TzkWideString part;
    operand->EmitSQL(part);
    text += part;
  }
}

void TzkSqlNonJoinTableTerm::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                            bool includeQueries) {
  callback(userData, this, data);
  First->EnumerateNodes(callback, userData, data, includeQueries);
  for (const auto& operand : operands_) operand->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlTableExp -----------------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlTableExp::StaticClassInfo() noexcept {
  // This class derives from TzkSqlRootNode, unlike the three above, so DatabaseOf can stop at a
  // table expression that has a database.
  static const TClass info("TzkSqlTableExp", &TzkSqlRootNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTableExp>);
  return info;
}

TzkSqlTableExp::~TzkSqlTableExp() {
  // The queries below may have tables whose close callbacks another
  // thread's close request has read: they refuse it before anything goes.
  RefuseReleasesBelow();
  // The set result goes first, while the terms it was built from still exist.
  setResult_.reset();
  terms_.reset();
}

// The kind and the flag describe the operator in front of the term. For Q UNION ALL T1 EXCEPT T2,
// Q is the operand of this expression, and the list holds T1 (union, all) and T2 (except, not
// all), in that order.
void TzkSqlTableExp::AddSetTerm(std::unique_ptr<TzkSqlNonJoinTableTerm> term, uint8_t kind, bool all) {
  term->SetKind = kind;
  term->All = all;
  AddTerm(std::move(term));
}

// The list is created with the first term, so an expression without UNION or EXCEPT has a null
// terms_. Terms are appended and their order is the order of evaluation.
void TzkSqlTableExp::AddTerm(std::unique_ptr<TzkSqlNonJoinTableTerm> term) {
  if (!terms_) terms_ = std::make_unique<std::vector<std::unique_ptr<TzkSqlNonJoinTableTerm>>>();
  terms_->push_back(std::move(term));
}

// Answers the SELECT only when the expression is nothing else: no set terms, no nested expression,
// no join and no INTERSECT. A parenthesised query or a routine call as first primary gives null
// too, because its Select is empty.
TzkSqlSELECT* TzkSqlTableExp::SimpleSelect() const {
  if (GetSetTermCount() || Nested || Join || !Query || !Query->Term) return nullptr;
  TzkSqlNonJoinTableTerm* term = Query->Term.get();
  return term->GetOperandCount() == 0 && term->First ? term->First->Select.get() : nullptr;
}

// Without set terms the call goes to the one operand, and the table stays with it. With set terms
// the execute flag has no effect: BuildSetResult runs all operands whatever its value.
TzkSqlTableProxy* TzkSqlTableExp::GetResultTable(TzkSqlContext* context, bool execute) {
  if (GetSetTermCount() == 0) {
    if (Nested) return Nested->GetResultTable(context, execute);
    if (Join) {
      TzkSqlJoinTableExp* join = JoinOperand();
      // The result has to be ensured before ResultTable is asked for it; the execute flag is
      // passed on here.
      join->EnsureResult(execute, context);
      return join->ResultTable();
    }
    return Query->Term->GetResultTable(context, execute);
  }
  std::unique_ptr<TzkSqlTableProxy> fresh = BuildSetResult(context);
  // Only the cursor is exchanged, so the address handed out by an earlier call stays good until
  // Unprepare, Assign, LoadFromPSM or the destructor drops the set result.
  if (setResult_) {
    setResult_->ReplaceCursor(std::move(fresh));
  } else {
    setResult_ = std::move(fresh);
  }
  return setResult_.get();
}

// Needs at least one set term, as terms_ is dereferenced without a test. Each term resolves its
// own INTERSECT first: in A UNION B INTERSECT C the list holds one term with First B and operand
// C, so B and C are intersected before A is combined with the outcome. The caller owns the
// returned table.
std::unique_ptr<TzkSqlTableProxy> TzkSqlTableExp::BuildSetResult(TzkSqlContext* context) {
  TzkSqlTableProxy* first;
  if (Nested) {
    first = Nested->GetResultTable(context, true);
  } else if (Join) {
    first = JoinOperand()->GetResultTable(context);
  } else {
    first = Query->Term->GetResultTable(context, true);
  }
  std::vector<TzkSqlSetTerm> terms;
  for (const auto& term : *terms_) terms.push_back({term->GetResultTable(context, true), term->SetKind, term->All});
  return zkSqlUnionExcept(context, GetDatabaseProxy(), this, *first, terms, IsInView(), zkSqlNodeText16(*this));
}

// Only a lone SELECT or a lone join has a hook to give. Nested expressions, intersections and set
// operations get an empty one.
TzkSqlReexecuteHook TzkSqlTableExp::GetReexecuteHook() const {
  if (TzkSqlSELECT* select = SimpleSelect()) return select->GetReexecuteHook();
  if (Join && GetSetTermCount() == 0) return JoinOperand()->GetReexecuteHook();
  return {};
}

bool TzkSqlTableExp::UsesTemporaryTable() {
  TzkSqlSELECT* select = SimpleSelect();
  if (select) return select->UsesTemporaryTable();
  if (Nested && Nested->UsesTemporaryTable()) return true;
  if (Join && JoinOperand()->UsesTemporaryTable()) return true;
  if (Query && Query->Term && Query->Term->First && Query->Term->First->Select &&
      Query->Term->First->Select->UsesTemporaryTable())
    return true;
  return false;
}

bool TzkSqlTableExp::UsesTable(const TzkSqlTableProxy* table) {
  // The null test keeps a null table from matching a set result that has not been built yet.
  if (table && table == setResult_.get()) return true;
  if (Nested && Nested->UsesTable(table)) return true;
  if (Join && JoinOperand()->UsesTable(table)) return true;
  if (Query && Query->Term && Query->Term->UsesTable(table)) return true;
  for (int32_t i = 0; i < GetSetTermCount(); ++i)
    if (GetSetTerm(i)->UsesTable(table)) return true;
  return false;
}

bool TzkSqlTableExp::IsInView() const { return InView(Parent()); }

// ---- Node operations ----

void TzkSqlTableExp::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlTableExp>(source);
  // AddTerm appends, so the old terms must go before the new ones are cloned, or both lists would
  // be mixed. The set result built from them goes as well.
  setResult_.reset();
  terms_.reset();
  Join = CloneChild(other.Join.get());
  Query = CloneChildAs(other.Query.get());
  Nested = CloneChildAs(other.Nested.get());
  for (int32_t i = 0; i < other.GetSetTermCount(); ++i) AddTerm(CloneChildAs(other.GetSetTerm(i)));
}

std::unique_ptr<TzkSqlNode> TzkSqlTableExp::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlTableExp>(parent);
  copy->Assign(*this);
  return copy;
}

// Terms are compared by position. Their own Equals includes SetKind and All, so UNION and UNION
// ALL make different expressions.
bool TzkSqlTableExp::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlTableExp&>(other);
  if (!zkSqlNodesEqual(Join.get(), o.Join.get()) || !zkSqlNodesEqual(Query.get(), o.Query.get()) ||
      !zkSqlNodesEqual(Nested.get(), o.Nested.get()) || GetSetTermCount() != o.GetSetTermCount())
    return false;
  for (int32_t i = 0; i < GetSetTermCount(); ++i)
    if (!GetSetTerm(i)->Equals(*o.GetSetTerm(i))) return false;
  return true;
}

// Exactly one operand: a stream with none or several is refused.
void TzkSqlTableExp::LoadFromPSM(TzkSqlPSMReader& reader) {
  setResult_.reset();
  terms_.reset();
  Join = ReadOptionalAs<TzkSqlJoinTableExp>(reader, this);
  Query = ReadOptionalAs<TzkSqlNonJoinTableExp>(reader, this);
  Nested = ReadOptionalAs<TzkSqlTableExp>(reader, this);
  // Each test counts as 0 or 1, so a join together with a query gives 2 and is refused.
  // GetResultTable depends on this rule: with neither Nested nor Join it uses Query without a
  // test.
  if ((Query != nullptr) + (Nested != nullptr) + (Join != nullptr) != 1) RaiseReadError();
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) AddTerm(reader.ReadNodeAs<TzkSqlNonJoinTableTerm>(this));
}

void TzkSqlTableExp::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // Join, Query, Nested, then the counted terms: LoadFromPSM reads them in this same order.
  writer.WriteOptionalNode(Join.get());
  writer.WriteOptionalNode(Query.get());
  writer.WriteOptionalNode(Nested.get());
  writer.WriteInteger(GetSetTermCount());
  for (int32_t i = 0; i < GetSetTermCount(); ++i) writer.WriteNode(*GetSetTerm(i));
}

void TzkSqlTableExp::EmitSQL(TzkWideString& text) const {
  text.clear();
  if (Nested) {
    Nested->EmitSQL(text);
  } else if (Join) {
    Join->EmitSQL(text);
  } else if (Query) {
    Query->EmitSQL(text);
  }
  for (int32_t i = 0; i < GetSetTermCount(); ++i) {
    const TzkSqlNonJoinTableTerm* term = GetSetTerm(i);
    text += term->SetKind == zkSqlSetUnion ? u" UNION " : u" EXCEPT ";
    if (term->All) text += u" ALL ";
    // The term's EmitSQL clears its string through First, so it must not be given the collected
    // text. Operand A and a UNION ALL term B give "A UNION  ALL B".
    TzkWideString part;
    term->EmitSQL(part);
    text += part;
  }
}

void TzkSqlTableExp::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Nested) Nested->EnumerateNodes(callback, userData, data, includeQueries);
  if (Join) Join->EnumerateNodes(callback, userData, data, includeQueries);
  if (Query) Query->EnumerateNodes(callback, userData, data, includeQueries);
  for (int32_t i = 0; i < GetSetTermCount(); ++i) GetSetTerm(i)->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- Root-node operations ----

void TzkSqlTableExp::Prepare(bool, TzkSqlContext*) {}

bool TzkSqlTableExp::IsValidFilter() {
  if (GetSetTermCount() || Nested || Join || !Query || !Query->Term) return false;
  return Query->Term->First && Query->Term->First->IsValidFilter();
}

// Does nothing when there is no SELECT to bind. The error for such an expression comes from
// EvaluateFilter or GetFilterValue.
void TzkSqlTableExp::BindFilter(TzkSqlContext* context) {
  if (TzkSqlSELECT* select = Query && Query->Term && Query->Term->First ? Query->Term->First->Select.get() : nullptr)
    select->BindFilter(context);
}

// Set operations and nested or joined operands each have their own message. What remains goes to
// the first primary, which throws if it is not a SELECT. Query, its Term and First must be set by
// then.
uint8_t TzkSqlTableExp::EvaluateFilter(TzkSqlContext* context) {
  if (GetSetTermCount()) throw Exception(SSqlSetOpInFilter);
  if (Nested || Join) throw Exception(SSqlOnlySimpleSelectFilter);
  return Query->Term->First->EvaluateFilter(context);
}

void TzkSqlTableExp::GetFilterValue(TzkSqlContext* context, TzkVariant& value) {
  if (GetSetTermCount()) throw Exception(SSqlSetOpInFilter);
  if (Nested || Join) throw Exception(SSqlOnlySimpleSelectFilter);
  Query->Term->First->GetFilterValue(context, value);
}

// With set terms a fresh result is built and its cursor handed out; the
// held set result is not touched.
TzkErrorCode TzkSqlTableExp::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) {
  if (GetSetTermCount() == 0) {
    if (Nested) return Nested->Execute(context, live, cursor, rowsRead, rowsAffected);
    // A lone SELECT runs itself and sets all the output arguments, so this has to come before the
    // general path below, which would go through a result table and a clone.
    if (TzkSqlSELECT* select = SimpleSelect()) return select->Execute(context, live, cursor, rowsRead, rowsAffected);
    if (Join) {
      // The smart pointer takes over the caller's earlier cursor and releases it at the end of
      // this statement, before the join runs. Clearing the argument next means that a throw from
      // the join leaves the caller with null and not with a released cursor.
      if (cursor) TzkServerObjectPtr<TzkAbstractCursor> previous(cursor);
      cursor = nullptr;
      JoinOperand()->Execute(context, live, rowsRead, cursor);
      return 0;
    }
    TzkSqlTableProxy* table = GetResultTable(context, true);
    live = false;
    // Reached for intersections, parenthesised queries and routine calls. The table stays with the
    // query below, which may hand it out again, so the cursor is detached from a clone and not
    // from the table itself.
    cursor = table->Clone(this)->Detach();
    rowsRead = 0;
    return 0;
  }
  std::unique_ptr<TzkSqlTableProxy> fresh = BuildSetResult(context);
  live = false;
  // The fresh table is local and ends with this call. Detaching hands its cursor to the caller
  // first.
  cursor = fresh->Detach();
  rowsRead = 0;
  return 0;
}

bool TzkSqlTableExp::ReferencesTable(const std::string& table) {
  if (Join && JoinOperand()->ReferencesTable(table)) return true;
  if ((Nested && Nested->ReferencesTable(table)) || (Query && Query->Term && Query->Term->ReferencesTable(table)))
    return true;
  for (int32_t i = 0; i < GetSetTermCount(); ++i)
    if (GetSetTerm(i)->ReferencesTable(table)) return true;
  return false;
}

bool TzkSqlTableExp::ReferencesColumn(const std::string& table, const std::string& column) {
  if (Join && JoinOperand()->ReferencesColumn(table, column)) return true;
  if ((Nested && Nested->ReferencesColumn(table, column)) ||
      (Query && Query->Term && Query->Term->ReferencesColumn(table, column)))
    return true;
  for (int32_t i = 0; i < GetSetTermCount(); ++i)
    if (GetSetTerm(i)->ReferencesColumn(table, column)) return true;
  return false;
}

bool TzkSqlTableExp::ReferencesTable(const std::string& tableName) const {
  // The cast selects the non-const overload. Without it the call would choose this same method
  // again and recurse without end.
  return const_cast<TzkSqlTableExp*>(this)->ReferencesTable(tableName);
}

bool TzkSqlTableExp::ReferencesColumn(const std::string& tableName, const std::string& columnName) const {
  return const_cast<TzkSqlTableExp*>(this)->ReferencesColumn(tableName, columnName);
}

bool TzkSqlTableExp::IsCorrelated(TzkSqlContext* context) {
  if (Join && JoinOperand()->IsCorrelated(context)) return true;
  if ((Nested && Nested->IsCorrelated(context)) || (Query && Query->Term && Query->Term->IsCorrelated(context)))
    return true;
  for (int32_t i = 0; i < GetSetTermCount(); ++i)
    if (GetSetTerm(i)->IsCorrelated(context)) return true;
  return false;
}

// Stops at the first part that reports a change, and the parts after it are not visited in that
// call. To reach them all, a caller has to repeat the call until it answers false.
bool TzkSqlTableExp::Simplify() {
  if (Nested && Nested->Simplify()) return true;
  if (Join && JoinOperand()->Simplify()) return true;
  if (Query && Query->Term && Query->Term->Simplify()) return true;
  for (int32_t i = 0; i < GetSetTermCount(); ++i)
    if (GetSetTerm(i)->First->Simplify()) return true;
  return false;
}

// Unlike Simplify this visits every part. The held set result is destroyed, so tables obtained
// from GetResultTable must not be used afterwards.
void TzkSqlTableExp::Unprepare() {
  if (Nested) Nested->Unprepare();
  if (Join) JoinOperand()->Unprepare();
  if (Query && Query->Term) Query->Term->Unprepare();
  setResult_.reset();
  for (int32_t i = 0; i < GetSetTermCount(); ++i) GetSetTerm(i)->Unprepare();
}

// ---- Query-operand services: the whole expression ----

void TzkSqlTableExp::PrepareAsOperand(TzkSqlContext*, bool) { RaiseNotImplemented("TzkSqlTableExp.PrepareAsOperand"); }
// This and the other bodies that only raise have no return statement, so they depend on
// RaiseNotImplemented never returning.
TzkFieldType TzkSqlTableExp::GetFirstColumnType(TzkSqlContext*) {
  RaiseNotImplemented("TzkSqlTableExp.GetFirstColumnType");
}
int32_t TzkSqlTableExp::GetFirstColumnSize(TzkSqlContext*) { RaiseNotImplemented("TzkSqlTableExp.GetFirstColumnSize"); }
int32_t TzkSqlTableExp::GetFirstColumnDecimals(TzkSqlContext*) {
  RaiseNotImplemented("TzkSqlTableExp.GetFirstColumnDecimals");
}
const TzkLocaleDescriptor* TzkSqlTableExp::GetFirstColumnLocale(TzkSqlContext*) {
  RaiseNotImplemented("TzkSqlTableExp.GetFirstColumnLocale");
}
// Asks for the table without execution, but an expression with set terms still runs its operands,
// since GetResultTable builds the set result in any case. Only visible fields are counted.
int32_t TzkSqlTableExp::GetColumnCount(TzkSqlContext* context) {
  return GetResultTable(context, false)->GetVisibleFieldCount();
}
bool TzkSqlTableExp::HasRows(TzkSqlContext*) { RaiseNotImplemented("TzkSqlTableExp.HasRows"); }
void TzkSqlTableExp::GetScalarValue(TzkSqlContext*, TzkVariant&) {
  RaiseNotImplemented("TzkSqlTableExp.GetScalarValue");
}
void TzkSqlTableExp::GetColumnValues(TzkSqlContext*, std::vector<TzkVariant>&) {
  RaiseNotImplemented("TzkSqlTableExp.GetColumnValues");
}
void TzkSqlTableExp::IsMember(TzkSqlContext*, const TzkVariant&, const TzkLocaleDescriptor*, TzkVariant&) {
  RaiseNotImplemented("TzkSqlTableExp.IsMember");
}
void TzkSqlTableExp::CompareAll(TzkSqlContext*, int, const TzkVariant&, const TzkLocaleDescriptor*, TzkVariant&) {
  RaiseNotImplemented("TzkSqlTableExp.CompareAll");
}
void TzkSqlTableExp::CompareAny(TzkSqlContext*, int, const TzkVariant&, const TzkLocaleDescriptor*, TzkVariant&) {
  RaiseNotImplemented("TzkSqlTableExp.CompareAny");
}
bool TzkSqlTableExp::HasUniqueRows(TzkSqlContext* context) { return IsUnique(context); }
bool TzkSqlTableExp::MatchRow(TzkSqlContext*, const std::vector<TzkVariant>&, bool, bool) {
  RaiseNotImplemented("TzkSqlTableExp.MatchRow");
}

// Runs the whole expression and then checks the rows of its result, so each call costs a full
// execution of any set operation.
bool TzkSqlTableExp::IsUnique(TzkSqlContext* context) { return zkSqlTableRowsUnique(*GetResultTable(context, true)); }
