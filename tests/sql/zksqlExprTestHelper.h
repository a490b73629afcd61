// Builders of expression and condition trees for the SQL expression tests
// (until the parser builds them), a fake session-option source, a fake
// parameter source and a fake query operand over in-memory rows.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zksqlCondExp.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlQueryOperand.h"
#include "zksqlStartup.h"
#include "zksqlTestNodes.h"

// ---- Fake query operand ------------------------------------------------------------

// Answers the query services over `Rows` (the first column of each row).
class TzkSqlFakeQueryOperand : public IzkSqlQueryOperand {
 public:
  // The value methods below read these rows directly, so a test may change them between
  // evaluations. An empty list is valid and stands for a query without rows.
  std::vector<TzkVariant> Rows;
  // Not derived from Rows: a test whose rows hold another type sets this itself.
  TzkFieldType ColumnType = zktInt32;
  const TzkLocaleDescriptor* ColumnLocale = nullptr;
  bool Correlated = false;
  int32_t ColumnCount = 1;

  void PrepareAsOperand(TzkSqlContext*, bool) override {}
  TzkFieldType GetFirstColumnType(TzkSqlContext*) override { return ColumnType; }
  int32_t GetFirstColumnSize(TzkSqlContext*) override { return 0; }
  int32_t GetFirstColumnDecimals(TzkSqlContext*) override { return 0; }
  const TzkLocaleDescriptor* GetFirstColumnLocale(TzkSqlContext*) override { return ColumnLocale; }
  int32_t GetColumnCount(TzkSqlContext*) override { return ColumnCount; }
  bool IsCorrelated(TzkSqlContext*) override { return Correlated; }
  bool HasSortedResult() const override { return false; }
  bool HasAggregates() const override { return false; }
  std::vector<std::string> GetFromItemNames() const override { return {}; }
  TzkSqlNode* GetWhereCondition() const override { return nullptr; }
  bool ReferencesTable(const std::string&) const override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) const override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  void EmitSQL(TzkWideString& text) const override { text = u"SELECT x FROM fake"; }
  bool HasRows(TzkSqlContext*) override { return !Rows.empty(); }
  // No rows give NULL; with several rows the first is taken and no error is raised.
  void GetScalarValue(TzkSqlContext*, TzkVariant& value) override {
    value = Rows.empty() ? TzkVariant::Null() : Rows[0];
  }
  void GetColumnValues(TzkSqlContext*, std::vector<TzkVariant>& values) override { values = Rows; }
  // Membership is evaluated as "= ANY" over Rows: the false selects ANY, as it does in CompareAny,
  // where CompareAll passes true.
  void IsMember(TzkSqlContext*, const TzkVariant& value, const TzkLocaleDescriptor* locale,
                TzkVariant& result) override {
    zkSqlCompareAllAny(false, roEqual, value, locale, ColumnLocale, Rows, result);
  }
  // The operator arrives as a plain int and is cast back unchecked, so callers must pass a
  // TzkSqlRelOp value.
  void CompareAll(TzkSqlContext*, int op, const TzkVariant& left, const TzkLocaleDescriptor* leftLocale,
                  TzkVariant& result) override {
    zkSqlCompareAllAny(true, static_cast<TzkSqlRelOp>(op), left, leftLocale, ColumnLocale, Rows, result);
  }
  void CompareAny(TzkSqlContext*, int op, const TzkVariant& left, const TzkLocaleDescriptor* leftLocale,
                  TzkVariant& result) override {
    zkSqlCompareAllAny(false, static_cast<TzkSqlRelOp>(op), left, leftLocale, ColumnLocale, Rows, result);
  }
  // This answer and the one of MatchRow are fixed; neither looks at Rows.
  bool HasUniqueRows(TzkSqlContext*) override { return true; }
  bool MatchRow(TzkSqlContext*, const std::vector<TzkVariant>&, bool, bool) override { return false; }
};

// The fake as a node (a registered test class, so ALL/ANY trees stream).
class TzkSqlTestQuery : public TzkSqlTestLeaf, public TzkSqlFakeQueryOperand {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTestLeaf::TzkSqlTestLeaf;
  IzkSqlQueryOperand* AsQueryOperand() noexcept override { return this; }
  // Clone relies on this to carry the rows over. The cast is unchecked, so the source must be a
  // TzkSqlTestQuery.
  void Assign(const TzkSqlNode& source) override {
    TzkSqlTestLeaf::Assign(source);
    const auto& q = static_cast<const TzkSqlTestQuery&>(source);
    Rows = q.Rows;
    ColumnType = q.ColumnType;
  }
  // Builds an empty node under the new parent and leaves the content to Assign, so state that
  // copies need has to be handled there.
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    auto copy = std::make_unique<TzkSqlTestQuery>(parent);
    copy->Assign(*this);
    return copy;
  }
  // Uses the fake's fixed text, so a printed tree shows the same SELECT whatever Rows holds.
  void EmitSQL(TzkWideString& text) const override { TzkSqlFakeQueryOperand::EmitSQL(text); }
};

// The local static is built on the first call, and its initializer asks the base class for its
// info first, so the parent entry exists before this one. Being inline, the definition can sit in
// a header that several tests include.
inline const TzkSqlNode::TClass& TzkSqlTestQuery::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestQuery", &TzkSqlTestLeaf::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTestQuery>);
  return info;
}

// ---- Fake session options and parameters --------------------------------------------

class TzkSqlFakeOptions : public IzkSqlSessionOptions {
 public:
  // The transparent comparator std::less<> lets find take the string_view without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> Properties;
  // An unset property and one set to an empty text look the same to the caller.
  std::string GetSessionProperty(std::string_view name) const override {
    auto it = Properties.find(name);
    return it == Properties.end() ? std::string() : it->second;
  }
};

// A statement root holding parameter values.
class TzkSqlTestParamRoot : public TzkSqlTestRoot, public IzkSqlParamSource {
 public:
  using TzkSqlTestRoot::TzkSqlTestRoot;
  struct Param {
    // Separates a parameter that was never supplied from one supplied with the value NULL.
    bool given = false;
    TzkVariant value;
    TzkFieldType type = zktInt32;
  };
  std::vector<Param> Params;
  // Independent of Params.size(): IncParamCount raises this, while Set grows the vector.
  int32_t Count = 0;

  int32_t GetParamCount() const override { return Count; }
  void IncParamCount() override { ++Count; }
  // Gives null for a number out of range and for a slot that exists only because a higher one was
  // set: after Set(2, ...) on an empty list, 0 and 1 still give null. The pointer leads into
  // Params, so a later Set that grows the vector may invalidate it.
  TzkVariant* GetParamValue(int32_t number) override {
    if (number < 0 || number >= static_cast<int32_t>(Params.size()) || !Params[number].given) return nullptr;
    return &Params[number].value;
  }
  // Unlike GetParamValue, this throws std::out_of_range for a number past the end; a slot not yet
  // given reports zktInt32.
  TzkFieldType GetParamType(int32_t number) const override { return Params.at(number).type; }
  const TzkLocaleDescriptor* GetParamLocale(int32_t) const override { return nullptr; }
  // The number counts from 0 and must not be negative. Setting the same number again replaces its
  // value and type.
  void Set(int32_t number, TzkVariant value, TzkFieldType type) {
    if (static_cast<int32_t>(Params.size()) <= number) Params.resize(number + 1);
    Params[number] = {true, std::move(value), type};
  }
};

// ---- Builders --------------------------------------------------------------------------
//
// Every builder makes its node under the builder's root; composing builders
// clone the parts under their new parent.

class TzkSqlExprBuilder {
 public:
  explicit TzkSqlExprBuilder(TzkSqlNode* root) : root_(root) {}

  // Copies the node under `parent` and leaves the original untouched, so a part can be used in
  // several trees. T may be a base class such as TzkSqlFac: the clone keeps its real class, and
  // the cast only restores the pointer type that Clone drops.
  template <class T>
  std::unique_ptr<T> Adopt(const T& node, TzkSqlNode* parent) {
    return std::unique_ptr<T>(static_cast<T*>(node.Clone(parent).release()));
  }

  // The factor receives a clone whose parent is the factor; the literal passed in is destroyed on
  // return.
  std::unique_ptr<TzkSqlFac> Lit(std::unique_ptr<TzkSqlLiteral> literal, bool negated = false) {
    auto f = std::make_unique<TzkSqlFacLit>(root_);
    f->SetOperand(literal->Clone(f.get()));
    f->Negated = negated;
    return f;
  }
  // The sign is a flag on the factor, not part of the literal: Int(5, true) is a negated factor
  // holding 5.
  std::unique_ptr<TzkSqlFac> Int(int64_t v, bool negated = false) {
    auto l = std::make_unique<TzkSqlIntegerLiteral>(root_);
    l->SetValue(v);
    return Lit(std::move(l), negated);
  }
  std::unique_ptr<TzkSqlFac> Float(const char* text) {
    auto l = std::make_unique<TzkSqlFloatLiteral>(root_);
    l->SetText(text);
    return Lit(std::move(l));
  }
  std::unique_ptr<TzkSqlFac> Str(const char* text) {
    auto l = std::make_unique<TzkSqlStringLiteral>(root_);
    l->SetText(zkStringToWideString(text));
    return Lit(std::move(l));
  }
  std::unique_ptr<TzkSqlFac> Date(const char* quoted) {
    auto l = std::make_unique<TzkSqlDateLiteral>(root_);
    l->SetText(quoted);
    return Lit(std::move(l));
  }
  std::unique_ptr<TzkSqlFac> Null() { return Lit(std::make_unique<TzkSqlNullLiteral>(root_)); }
  // Takes a variant instead of a bool so that NULL can be passed too, which Truth needs.
  std::unique_ptr<TzkSqlFac> Bool(TzkVariant v) {
    auto l = std::make_unique<TzkSqlBooleanLiteral>(root_);
    l->SetValue(v);
    return Lit(std::move(l));
  }
  // A column reference qualifier.name (unresolved).
  std::unique_ptr<TzkSqlFac> Col(const char* qualifier, const char* name, bool negated = false) {
    auto f = std::make_unique<TzkSqlFacColumn>(root_);
    // Created with the factor as its parent from the start, so it can be moved in without cloning.
    auto ref = std::make_unique<TzkSqlFieldRef>(f.get());
    ref->SetQualifier(qualifier);
    ref->SetName(name);
    f->SetFieldRef(std::move(ref));
    f->Negated = negated;
    return f;
  }
  std::unique_ptr<TzkSqlFac> Parm(bool negated = false) {
    auto f = std::make_unique<TzkSqlFacParm>(root_);
    f->Negated = negated;
    return f;
  }
  std::unique_ptr<TzkSqlFac> Paren(const TzkSqlCondExp& cond) {
    auto f = std::make_unique<TzkSqlFacCond>(root_);
    f->SetOperand(cond.Clone(f.get()));
    return f;
  }
  // A factor with its multiplicative operator.
  std::unique_ptr<TzkSqlFac> Div(std::unique_ptr<TzkSqlFac> f) {
    // The operator sits on the right-hand factor and joins it to the one before: T(toPlus, Int(8),
    // Div(Int(2))) is 8 / 2.
    f->Operator = foDivide;
    return f;
  }
  std::unique_ptr<TzkSqlFac> Mul(std::unique_ptr<TzkSqlFac> f) {
    f->Operator = foMultiply;
    return f;
  }

  // `op` joins the whole term to the expression, while the operators between factors come from Div
  // and Mul. The comma fold runs left to right, so factors keep the order of the arguments.
  template <class... F>
  std::unique_ptr<TzkSqlTerm> T(uint8_t op, std::unique_ptr<F>... factors) {
    auto t = std::make_unique<TzkSqlTerm>(root_);
    t->Operator = op;
    (t->AddFactor(Adopt<TzkSqlFac>(*factors, t.get())), ...);
    return t;
  }
  template <class... Ts>
  std::unique_ptr<TzkSqlSimpleExpression> E(std::unique_ptr<Ts>... terms) {
    auto e = std::make_unique<TzkSqlSimpleExpression>(root_);
    (e->AddTerm(Adopt<TzkSqlTerm>(*terms, e.get())), ...);
    return e;
  }
  // One factor alone.
  std::unique_ptr<TzkSqlSimpleExpression> E1(std::unique_ptr<TzkSqlFac> f) { return E(T(toPlus, std::move(f))); }

  // Both sides are cloned, so the same expression may be passed for left and right or reused in
  // another predicate.
  std::unique_ptr<TzkSqlCP> Cmp(const TzkSqlSimpleExpression& l, TzkSqlRelOp op, const TzkSqlSimpleExpression& r) {
    auto cp = std::make_unique<TzkSqlCPSimple>(root_);
    cp->Left = Adopt(l, cp.get());
    cp->Operator = op;
    cp->Right = Adopt(r, cp.get());
    return cp;
  }
  // Operator and Right keep their initial state, which leaves the value itself as the predicate.
  std::unique_ptr<TzkSqlCP> Bare(const TzkSqlSimpleExpression& l) {
    auto cp = std::make_unique<TzkSqlCPSimple>(root_);
    cp->Left = Adopt(l, cp.get());
    return cp;
  }
  std::unique_ptr<TzkSqlCP> AllAny(const TzkSqlSimpleExpression& l, TzkSqlRelOp op, bool all,
                                   std::vector<TzkVariant> rows) {
    auto cp = std::make_unique<TzkSqlCPSimple>(root_);
    cp->Left = Adopt(l, cp.get());
    cp->Operator = op;
    // The clause takes the place of the right operand, so Right is not assigned. It is made before
    // the query because it is the query's parent.
    cp->AllOrAny = std::make_unique<TzkSqlAllOrAnyClause>(cp.get());
    cp->AllOrAny->All = all;
    auto q = std::make_unique<TzkSqlTestQuery>(cp->AllOrAny.get());
    // Must come before the move below, which leaves `q` empty. ColumnType keeps its default of
    // zktInt32.
    q->Rows = std::move(rows);
    cp->AllOrAny->Query = std::move(q);
    return cp;
  }
  // The bounds are stored as given, without ordering them, so a test can also build a range whose
  // low bound is above the high one.
  std::unique_ptr<TzkSqlCP> Between(const TzkSqlSimpleExpression& v, const TzkSqlSimpleExpression& lo,
                                    const TzkSqlSimpleExpression& hi, bool negated = false) {
    auto cp = std::make_unique<TzkSqlCPBetween>(root_);
    cp->Value = Adopt(v, cp.get());
    cp->LowBound = Adopt(lo, cp.get());
    cp->HighBound = Adopt(hi, cp.get());
    cp->Negated = negated;
    return cp;
  }
  std::unique_ptr<TzkSqlCP> Is(const TzkSqlSimpleExpression& v, int32_t kind, bool negated = false) {
    auto cp = std::make_unique<TzkSqlCPIs>(root_);
    cp->Value = Adopt(v, cp.get());
    cp->Kind = kind;
    cp->Negated = negated;
    return cp;
  }

  // This negation is separate from the one a predicate carries. F(*Between(v, lo, hi, true), true)
  // negates twice: NOT (v NOT BETWEEN lo AND hi).
  std::unique_ptr<TzkSqlCondFactor> F(const TzkSqlCP& cp, bool negated = false) {
    auto f = std::make_unique<TzkSqlCondFactor>(root_);
    f->SetPredicate(Adopt<TzkSqlCP>(cp, f.get()));
    f->Negated = negated;
    return f;
  }
  template <class... Fs>
  std::unique_ptr<TzkSqlCondTerm> And(std::unique_ptr<Fs>... factors) {
    auto t = std::make_unique<TzkSqlCondTerm>(root_);
    (t->AddFactor(Adopt<TzkSqlCondFactor>(*factors, t.get())), ...);
    return t;
  }
  // The outer level of a condition: Or(And(F(a), F(b)), And(F(c))) is a AND b OR c. A single
  // predicate still needs both levels, which C1 supplies.
  template <class... Ts>
  std::unique_ptr<TzkSqlCondExp> Or(std::unique_ptr<Ts>... terms) {
    auto c = std::make_unique<TzkSqlCondExp>(root_);
    (c->AddTerm(Adopt<TzkSqlCondTerm>(*terms, c.get())), ...);
    return c;
  }
  // A predicate alone as a condition.
  std::unique_ptr<TzkSqlCondExp> C1(const TzkSqlCP& cp, bool negated = false) { return Or(And(F(cp, negated))); }
  // A predicate whose value is fixed: TRUE, FALSE or NULL (a bare Boolean
  // literal).
  std::unique_ptr<TzkSqlCP> Truth(TzkVariant v) { return Bare(*E1(Bool(std::move(v)))); }

  TzkSqlNode* Root() const noexcept { return root_; }

 private:
  // Not owned: the root must outlive the builder.
  TzkSqlNode* root_;
};

inline std::string zkSqlTestText(const TzkSqlNode& node) { return zkSqlNodeText(node); }
