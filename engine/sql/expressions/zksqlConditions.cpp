/*
 * Builds and evaluates SQL conditions as a three-level tree: an expression ORs its terms, a term
 * ANDs its factors, and a factor holds one predicate with an optional NOT. Evaluation runs down
 * the tree in three-valued logic, and a level with a single child passes that child's value, type
 * and locale through, so the same tree also serves for plain values. Each level caches the result
 * of a constant subtree and clears staticDecided_ when a rewrite changes what lies below it.
 * Simplify returns true after one kind of rewrite, so reaching the final form takes repeated calls
 * until it returns false. AssignLevels belongs after that, because cloned factors do not carry
 * their Level along.
 */
#include "zksqlConditions.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "zkllDeadline.h"
#include "zkllSysUtils.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlContains.h"
#include "zksqlRowRanges.h"
#include "zksqlTypeRules.h"

namespace {

// The truth of a predicate value under NOT: NULL is UNKNOWN whatever NOT
// says; an empty value is false, a number true when non-zero.
TzkSqlTruth ValueTruth(const TzkVariant& value, bool negated) {
  if (value.IsNull()) return stUnknown;
  const bool b = value.IsEmpty() ? false : value.AsBoolean();
  // The inequality is an exclusive or: the value 5 under NOT gives b = true and negated = true,
  // hence stFalse, while an empty value under NOT gives stTrue.
  return (b != negated) ? stTrue : stFalse;
}

// The parenthesised condition of a bare Boolean predicate whose expression
// is that one factor alone, with no unary minus before it (`-(x)` is a
// value, not the condition x); nullptr otherwise.
TzkSqlCondExp* BareParenthesised(const TzkSqlCondFactor& factor) {
  TzkSqlCP* cp = factor.Predicate();
  // Comparing the addresses of the class records is an exact class match, which is what makes the
  // static_cast below valid.
  if (!cp || &cp->ClassInfo() != &TzkSqlCPSimple::StaticClassInfo()) return nullptr;
  auto* simple = static_cast<TzkSqlCPSimple*>(cp);
  if (!simple->IsBareBoolean() || !simple->Left) return nullptr;
  TzkSqlFac* fac = simple->Left->SingleFactor();
  if (!fac || fac->Negated || &fac->ClassInfo() != &TzkSqlFacCond::StaticClassInfo()) return nullptr;
  // The condition stays owned by the factor's predicate. Replacing that predicate destroys it, so
  // a rewrite has to clone what it needs from the result first.
  return static_cast<TzkSqlFacCond*>(fac)->Condition();
}

// Clone hands back the base node type; the release and cast move ownership into a typed pointer
// without a second copy. The clone gets the given parent, so the parent must already exist when
// this is called.
std::unique_ptr<TzkSqlSimpleExpression> CloneExpr(const TzkSqlSimpleExpression& e, TzkSqlNode* parent) {
  return std::unique_ptr<TzkSqlSimpleExpression>(static_cast<TzkSqlSimpleExpression*>(e.Clone(parent).release()));
}

}  // namespace

// UNKNOWN becomes SQL NULL and not false, so a condition used as a value keeps its three states;
// ValueTruth turns NULL back into stUnknown.
void zkSqlTruthToValue(TzkSqlTruth truth, TzkVariant& value) {
  if (truth == stUnknown)
    value = TzkVariant::Null();
  else
    value = TzkVariant::FromBoolean(truth == stTrue);
}

// The address of this record is the identity of the class: the code below compares addresses
// before it casts. As a local static it is built on first use, after the parent record that it
// refers to.
const TzkSqlNode::TClass& TzkSqlCondFactor::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCondFactor", &TzkSqlExprNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlCondFactor>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlCondTerm::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCondTerm", &TzkSqlExprNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCondTerm>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlCondExp::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCondExp", &TzkSqlExprNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCondExp>);
  return info;
}

// ---- TzkSqlCondFactor ------------------------------------------------------------------------

TzkSqlCondFactor::~TzkSqlCondFactor() = default;

// The cached result belonged to the old predicate, so the static decision is dropped. The
// enclosing term keeps a cache of its own, which is why the rewrites in TzkSqlCondTerm::Simplify
// reset their staticDecided_ as well.
void TzkSqlCondFactor::SetPredicate(std::unique_ptr<TzkSqlCP> predicate) {
  predicate_ = std::move(predicate);
  staticDecided_ = false;
}

std::unique_ptr<TzkSqlNode> TzkSqlCondFactor::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCondFactor>(parent);
  copy->Assign(*this);
  return copy;
}

// Copies the predicate and the NOT flag only. Level and a forced truth belong to one running
// evaluation and stay behind, so a clone needs AssignLevels again before it is evaluated by level.
void TzkSqlCondFactor::Assign(const TzkSqlNode& source) {
  const auto& f = AssignSource<TzkSqlCondFactor>(source);
  predicate_ = CloneChildAs(f.predicate_.get());
  Negated = f.Negated;
  staticDecided_ = false;
}

bool TzkSqlCondFactor::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& f = static_cast<const TzkSqlCondFactor&>(other);
  // Equality is structural, not logical: NOT (x > 5) and x <= 5 differ here until Simplify has
  // folded the NOT into the operator.
  return f.Negated == Negated && zkSqlNodesEqual(predicate_.get(), f.predicate_.get());
}

int32_t TzkSqlCondFactor::GetDecimals(TzkSqlContext* context) { return predicate_->GetDecimals(context); }
// Under NOT the result is a Boolean of size 1, whatever the predicate itself would return.
int32_t TzkSqlCondFactor::GetSize(TzkSqlContext* context) { return Negated ? 1 : predicate_->GetSize(context); }
TzkFieldType TzkSqlCondFactor::GetType(TzkSqlContext* context) {
  return Negated ? zktBoolean : predicate_->GetType(context);
}

void TzkSqlCondFactor::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Must read in the order SaveToPSM writes, the flag before the predicate. Only the value 1 means
  // NOT; any other integer loads as not negated.
  Negated = reader.ReadInteger() == 1;
  predicate_ = reader.ReadNodeAs<TzkSqlCP>(this);
}

void TzkSqlCondFactor::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(Negated ? 1 : 0);
  writer.WriteNode(*predicate_);
}

void TzkSqlCondFactor::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  predicate_->EmitSQL(part);
  // The keyword brings a blank before it but none after it, so the text of the predicate has to
  // start with its own blank. The AND and OR joins further down rely on the same convention.
  text = Negated ? u" NOT" + part : part;
}

void TzkSqlCondFactor::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                      bool includeQueries) {
  // The node reports itself before its children, so the callback meets a parent ahead of anything
  // below it.
  callback(userData, this, data);
  predicate_->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkSqlCondFactor::IsTruthFolded(TzkSqlContext* context) { return predicate_->HasBooleanValue(context); }

void TzkSqlCondFactor::CheckStatic(TzkSqlContext* context) {
  staticDecided_ = true;
  // static_ turns true only at the very end, once the cache is filled. Evaluate and GetValue,
  // called below to fill it, ask IsStatic themselves and have to compute here instead of reading
  // an empty cache.
  static_ = false;
  if (!predicate_->IsStatic(context)) {
    // IS [NOT] NULL on one plain column reads the column's null flag.
    if (&predicate_->ClassInfo() == &TzkSqlCPIs::StaticClassInfo()) {
      // The IsFieldFilter test comes before the column lookup, so a predicate already marked is
      // not resolved again. The factor stays non-static all the same, as the null flag changes
      // with each row.
      auto* is = static_cast<TzkSqlCPIs*>(predicate_.get());
      TzkSqlFieldProxy* field = nullptr;
      if (is->Kind == ikNull && !is->IsFieldFilter() && is->Value->GetSourceField(context, field))
        is->SetFieldFilter(true);
    }
    return;
  }
  truthFolded_ = IsTruthFolded(context);
  if (truthFolded_) {
    cachedTruth_ = Evaluate(context);
  } else {
    TzkVariant value;
    GetValue(context, value);
    cachedValue_ = std::move(value);
  }
  static_ = true;
}

// NOT turns an aggregate's value into a Boolean, so a negated factor no longer counts as the
// aggregate itself.
bool TzkSqlCondFactor::IsAggregateValue(bool strict) { return !Negated && predicate_->IsAggregateValue(strict); }

TzkSqlTruth TzkSqlCondFactor::Evaluate(TzkSqlContext* context) {
  // stUnknown in forced_ means "not forced". A forced truth stands for the whole factor, NOT
  // included, so it is returned without negation and takes precedence over a cached result.
  if (forced_ != stUnknown) return forced_;
  if (IsStatic(context)) return truthFolded_ ? cachedTruth_ : ValueTruth(cachedValue_, Negated);
  const TzkSqlTruth truth = predicate_->GetTruth(context);
  // NOT UNKNOWN is UNKNOWN; only true and false change places.
  if (!Negated || truth == stUnknown) return truth;
  return truth == stTrue ? stFalse : stTrue;
}

void TzkSqlCondFactor::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (IsStatic(context)) {
    if (truthFolded_)
      zkSqlTruthToValue(cachedTruth_, value);
    else
      value = cachedValue_;
    return;
  }
  // Under NOT the value is always the truth of the factor. Without it the predicate's own value
  // comes through, so a parenthesised number stays a number instead of becoming a Boolean.
  if (Negated)
    zkSqlTruthToValue(Evaluate(context), value);
  else
    predicate_->GetValue(context, value);
}

// Records the forced truth and tells the enclosing term, which counts its forced factors. A
// repeated call with the same truth ends early, so the count moves once per real change. A switch
// from stTrue to stFalse leaves the count alone but still reaches the term, which then has to
// compare its factors anew.
void TzkSqlCondFactor::SetForced(TzkSqlTruth truth) {
  const TzkSqlTruth was = forced_;
  forced_ = truth;
  if (was == truth) return;
  TzkSqlNode* parent = Parent();
  if (parent && parent->InheritsFrom(TzkSqlCondTerm::StaticClassInfo()))
    static_cast<TzkSqlCondTerm*>(parent)->ForcedChanged(was != stUnknown, truth != stUnknown);
}
void TzkSqlCondFactor::ForceTrue() { SetForced(stTrue); }
void TzkSqlCondFactor::ForceFalse() { SetForced(stFalse); }
void TzkSqlCondFactor::ClearForced() { SetForced(stUnknown); }

void TzkSqlCondFactor::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  if (Negated) {
    // A negated factor can only yield a Boolean, so the predicate is not even asked when another
    // type is expected.
    if (expected != zktBoolean) RaiseTypeMismatch("");
  } else {
    predicate_->CheckType(context, expected);
  }
}

const TzkLocaleDescriptor* TzkSqlCondFactor::GetLocale(TzkSqlContext* context) {
  return predicate_->GetLocale(context);
}

bool TzkSqlCondFactor::Simplify() {
  // Unwrapping: (single factor) used as a bare Boolean.
  if (TzkSqlCondExp* inner = BareParenthesised(*this)) {
    // With one term of one factor the parentheses add nothing, and the two NOT flags combine by
    // exclusive or: for NOT (NOT p) both are true, the result is false, and p remains. An inner OR
    // or AND is left for the term and the expression to rewrite.
    if (inner->GetTermCount() == 1 && inner->GetTerm(0)->GetFactorCount() == 1) {
      TzkSqlCondFactor* innerFactor = inner->GetTerm(0)->GetFactor(0);
      // The clone and the combined flag are taken before predicate_ is replaced, because
      // innerFactor lives inside the old predicate and dies with it.
      auto predicate = CloneChildAs(innerFactor->Predicate());
      const bool negated = Negated != innerFactor->Negated;
      predicate_ = std::move(predicate);
      Negated = negated;
      staticDecided_ = false;
      return true;
    }
  }
  // NOT folding. Not over ALL/ANY: NOT (x > ALL q) is x <= ANY q, not
  // x <= ALL q.
  if (Negated && &predicate_->ClassInfo() == &TzkSqlCPSimple::StaticClassInfo()) {
    auto* simple = static_cast<TzkSqlCPSimple*>(predicate_.get());
    // NOT (x > 5) becomes x <= 5, and for a NULL x both are UNKNOWN, so the result stays the same.
    // A bare Boolean has no operator to turn round, and roNone marks an operator without an
    // opposite; both keep their NOT.
    if (!simple->IsBareBoolean() && !simple->AllOrAny && zkSqlRelOpNegation(simple->Operator) != roNone) {
      simple->Operator = zkSqlRelOpNegation(simple->Operator);
      simple->Unprepare();
      Negated = false;
      staticDecided_ = false;
      return true;
    }
  }
  return predicate_->Simplify();
}

// ---- TzkSqlCondTerm --------------------------------------------------------------------------------

TzkSqlCondTerm::~TzkSqlCondTerm() = default;

// The term takes ownership; the returned pointer is only for further use by the caller. The
// factor's parent should be this term, since SetForced finds the count through Parent(). A factor
// that arrives already forced is counted here because SetForced reports only later changes.
TzkSqlCondFactor* TzkSqlCondTerm::AddFactor(std::unique_ptr<TzkSqlCondFactor> factor) {
  if (factor->ForcedTruth() != stUnknown) ++forcedFactors_;
  factors_.push_back(std::move(factor));
  staticDecided_ = false;
  return factors_.back().get();
}

// The index may run from 0 up to the number of factors, where the last value appends. A factor
// already forced is counted as in AddFactor.
void TzkSqlCondTerm::InsertFactor(int32_t index, std::unique_ptr<TzkSqlCondFactor> factor) {
  if (factor->ForcedTruth() != stUnknown) ++forcedFactors_;
  factors_.insert(factors_.begin() + index, std::move(factor));
  staticDecided_ = false;
}

// Finds the factor by address, not by Equals, and hands its ownership back; a caller that drops
// the result destroys the factor. The count gives up a forced factor so that ForcedChanged does
// not wait for it.
std::unique_ptr<TzkSqlCondFactor> TzkSqlCondTerm::RemoveFactor(TzkSqlCondFactor* factor) {
  for (auto it = factors_.begin(); it != factors_.end(); ++it)
    if (it->get() == factor) {
      if (factor->ForcedTruth() != stUnknown && forcedFactors_ > 0) --forcedFactors_;
      auto out = std::move(*it);
      factors_.erase(it);
      return out;
    }
  // A factor that is not in this term is an error for the caller, never a silent no-op.
  throw Exception(SSqlFactorNotFound);
}

std::unique_ptr<TzkSqlNode> TzkSqlCondTerm::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCondTerm>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlCondTerm::Assign(const TzkSqlNode& source) {
  const auto& t = AssignSource<TzkSqlCondTerm>(source);
  factors_.clear();
  for (const auto& f : t.factors_) factors_.push_back(CloneChildAs(f.get()));
  staticDecided_ = false;
}

// Compares position by position, so a AND b does not equal b AND a. The class test has to come
// first, as it makes the cast valid.
bool TzkSqlCondTerm::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& t = static_cast<const TzkSqlCondTerm&>(other);
  if (t.factors_.size() != factors_.size()) return false;
  for (size_t i = 0; i < factors_.size(); ++i)
    if (!factors_[i]->Equals(*t.factors_[i])) return false;
  return true;
}

int32_t TzkSqlCondTerm::GetDecimals(TzkSqlContext* context) {
  // One factor alone is transparent and answers for the term; with several, the AND makes a
  // Boolean with no decimals. GetSize, GetLocale and GetValue follow the same split.
  return factors_.size() == 1 ? factors_[0]->GetDecimals(context) : 0;
}
int32_t TzkSqlCondTerm::GetSize(TzkSqlContext* context) {
  return factors_.size() == 1 ? factors_[0]->GetSize(context) : 1;
}
TzkFieldType TzkSqlCondTerm::GetType(TzkSqlContext* context) {
  if (factors_.size() == 1) return factors_[0]->GetType(context);
  // The results are dropped: the type of an AND is fixed, and the factors are asked only so that
  // an error in one of them can surface.
  for (const auto& f : factors_) f->GetType(context);
  return zktBoolean;
}

void TzkSqlCondTerm::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The count comes first, as SaveToPSM writes it, and the factors follow in order. Those held
  // before are discarded.
  const int32_t count = reader.ReadCount();
  factors_.clear();
  for (int32_t i = 0; i < count; ++i) factors_.push_back(reader.ReadNodeAs<TzkSqlCondFactor>(this));
}

void TzkSqlCondTerm::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(GetFactorCount());
  for (const auto& f : factors_) writer.WriteNode(*f);
}

void TzkSqlCondTerm::EmitSQL(TzkWideString& text) const {
  text.clear();
  TzkWideString part;
  for (size_t i = 0; i < factors_.size(); ++i) {
    if (i > 0) text += u" AND";
    factors_[i]->EmitSQL(part);
    text += part;
  }
}

void TzkSqlCondTerm::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  for (const auto& f : factors_) f->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkSqlCondTerm::IsTruthFolded(TzkSqlContext* context) {
  return factors_.size() != 1 || factors_[0]->IsTruthFolded(context);
}

void TzkSqlCondTerm::CheckStatic(TzkSqlContext* context) {
  staticDecided_ = true;
  static_ = false;
  // One non-static factor is enough to make the term non-static; an empty term passes and folds to
  // stTrue.
  for (const auto& f : factors_)
    if (!f->IsStatic(context)) return;
  truthFolded_ = IsTruthFolded(context);
  if (truthFolded_) {
    cachedTruth_ = Fold(context, 0);
  } else {
    TzkVariant value;
    factors_[0]->GetValue(context, value);
    cachedValue_ = std::move(value);
  }
  static_ = true;
}

bool TzkSqlCondTerm::IsAggregateValue(bool strict) {
  return factors_.size() == 1 && factors_[0]->IsAggregateValue(strict);
}

// AND in three-valued logic over the factors at or above the given level. A false factor ends the
// loop at once, while UNKNOWN is only remembered, because a later false still wins: UNKNOWN AND
// FALSE is FALSE. Skipped factors count as true, so a term with no factor left gives stTrue.
TzkSqlTruth TzkSqlCondTerm::Fold(TzkSqlContext* context, int32_t level) {
  TzkSqlTruth result = stTrue;
  for (const auto& f : factors_) {
    if (f->Level < level) continue;
    const TzkSqlTruth truth = f->Evaluate(context);
    if (truth == stFalse) return stFalse;
    if (truth == stUnknown) result = stUnknown;
  }
  return result;
}

TzkSqlTruth TzkSqlCondTerm::Evaluate(TzkSqlContext* context) { return EvaluateFromLevel(0, context); }

TzkSqlTruth TzkSqlCondTerm::EvaluateFromLevel(int32_t level, TzkSqlContext* context) {
  // A forced truth is tested before the static cache and before any factor is evaluated, which
  // spares the whole term while a lookup already guarantees its outcome.
  if (forced_ != stUnknown) return forced_;
  if (IsStatic(context)) {
    if (truthFolded_) return cachedTruth_;
    return ValueTruth(cachedValue_, factors_[0]->Negated);
  }
  return Fold(context, level);
}

void TzkSqlCondTerm::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (IsStatic(context)) {
    if (truthFolded_)
      zkSqlTruthToValue(cachedTruth_, value);
    else
      value = cachedValue_;
    return;
  }
  if (factors_.size() == 1)
    factors_[0]->GetValue(context, value);
  else
    zkSqlTruthToValue(Evaluate(context), value);
}

void TzkSqlCondTerm::ForcedChanged(bool wasForced, bool isForced) {
  // Going from forced to forced adds 1 and takes away 1, so only a change between forced and free
  // moves the count.
  forcedFactors_ += (isForced ? 1 : 0) - (wasForced ? 1 : 0);
  if (forcedFactors_ < 0) forcedFactors_ = 0;
  // Fewer forced factors than factors: the term has no forced truth (a
  // nested-loop lookup forces and clears one factor per row read, and a
  // scan of every factor each time was quadratic in a long chain's).
  if (static_cast<size_t>(forcedFactors_) < factors_.size())
    forced_ = stUnknown;
  else
    RefreshForced();
}

void TzkSqlCondTerm::RefreshForced() {
  forced_ = stUnknown;
  if (factors_.empty()) return;
  // The term is forced only when every factor is forced to the same truth. With one factor forced
  // true and another false it stays unforced, and Fold works out stFalse from the forced factors.
  const TzkSqlTruth first = factors_[0]->ForcedTruth();
  if (first == stUnknown) return;
  for (const auto& f : factors_)
    if (f->ForcedTruth() != first) return;
  forced_ = first;
}

namespace {

// Up to this many factors a term looks for duplicates pair by pair.
constexpr size_t kPairwiseFactors = 16;

// Structural comparisons made while looking for duplicate factors.
thread_local int64_t tDuplicateComparisons = 0;

// The bucket of a factor among its term's: its text with case folded and
// blanks dropped. Equal factors have equal text up to case and blanks, so
// only factors of one bucket are compared (a factor whose equal one reads
// differently, 1.0 beside 1.00, merely stays).
std::string DuplicateKey(const TzkSqlCondFactor& factor) {
  // Sharing a key proves nothing: the literals 'A B' and 'ab' end up with the same text, so Equals
  // still decides within a bucket. The key must only never separate factors that the caller counts
  // on finding equal.
  std::string key = factor.Negated ? "~" : "";
  for (const char c : zkSqlNodeText(factor))
    if (c != ' ') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

// The counter is per thread and only grows, so a caller measures one statement by the difference
// between two readings.
int64_t zkSqlDuplicateFactorComparisons() noexcept { return tDuplicateComparisons; }

// Tries the rewrites in a fixed order: duplicates first, then for each factor the BETWEEN split,
// the merging of parentheses and the factor's own Simplify, and last the implied relations. After
// a change it returns at once, since indexes and references taken before may no longer fit the
// factors.
bool TzkSqlCondTerm::Simplify() {
  // Duplicate factors: every later copy goes. The factors are bucketed by
  // their text first, so a long AND chain costs a comparison per factor
  // with an equal text, not one per pair. The statement's deadline is
  // checked every 4096 factors, as the parser checks it.
  if (factors_.size() > 1) {
    // A short term compares its factors pair by pair (cheaper than their
    // texts); all earlier factors then share one bucket.
    const bool bucketed = factors_.size() > kPairwiseFactors;
    std::unordered_map<std::string, std::vector<size_t>> buckets;
    std::vector<bool> duplicate(factors_.size(), false);
    bool any = false;
    for (size_t j = 0; j < factors_.size(); ++j) {
      if (j != 0 && (j & 4095) == 0) zkCheckTimeout();
      std::vector<size_t>& earlier = buckets[bucketed ? DuplicateKey(*factors_[j]) : std::string()];
      for (const size_t i : earlier) {
        ++tDuplicateComparisons;
        if (factors_[i]->Equals(*factors_[j])) {
          duplicate[j] = any = true;
          break;
        }
      }
      // Only kept factors enter the bucket, so a third copy is compared with the first one and not
      // with the second, which is about to go.
      if (!duplicate[j]) earlier.push_back(j);
    }
    if (any) {
      // Moves the kept factors forward in their order: with flags 0, 1, 0 the third factor lands
      // at index 1 and resize(2) drops the rest. Ahead of the first duplicate a factor is moved
      // onto itself, which leaves a unique_ptr unchanged.
      size_t kept = 0;
      for (size_t j = 0; j < factors_.size(); ++j)
        if (!duplicate[j]) factors_[kept++] = std::move(factors_[j]);
      factors_.resize(kept);
      staticDecided_ = false;
      return true;
    }
  }
  for (size_t i = 0; i < factors_.size(); ++i) {
    if (i != 0 && (i & 4095) == 0) zkCheckTimeout();
    TzkSqlCondFactor& factor = *factors_[i];
    // BETWEEN split: only where the two negations cancel or are absent.
    if (&factor.Predicate()->ClassInfo() == &TzkSqlCPBetween::StaticClassInfo()) {
      auto* between = static_cast<TzkSqlCPBetween*>(factor.Predicate());
      // x BETWEEN 1 AND 5 has both flags false and NOT (x NOT BETWEEN 1 AND 5) has both true; each
      // becomes x >= 1 AND x <= 5. With just one flag set the meaning is x < 1 OR x > 5, which a
      // list of ANDed factors cannot hold.
      if (between->Negated == factor.Negated) {
        auto lowFactor = std::make_unique<TzkSqlCondFactor>(this);
        auto low = std::make_unique<TzkSqlCPSimple>(lowFactor.get());
        low->Left = CloneExpr(*between->Value, low.get());
        low->Operator = roGreaterEqual;
        low->Right = CloneExpr(*between->LowBound, low.get());
        lowFactor->SetPredicate(std::move(low));
        // The existing factor is reused for the upper bound. All clones from between are made
        // before SetPredicate, which destroys it.
        auto high = std::make_unique<TzkSqlCPSimple>(&factor);
        high->Left = CloneExpr(*between->Value, high.get());
        high->Operator = roLessEqual;
        high->Right = CloneExpr(*between->HighBound, high.get());
        factor.SetPredicate(std::move(high));
        factor.Negated = false;
        // Inserted at i, the lower bound comes directly before the upper one and the order of the
        // other factors is kept.
        factors_.insert(factors_.begin() + static_cast<std::ptrdiff_t>(i), std::move(lowFactor));
        staticDecided_ = false;
        return true;
      }
    }
    // A parenthesised single term joins this term.
    if (!factor.Negated) {
      TzkSqlCondExp* inner = BareParenthesised(factor);
      if (inner && inner->GetTermCount() == 1 && inner->GetTerm(0)->GetFactorCount() > 0) {
        TzkSqlCondTerm* innerTerm = inner->GetTerm(0);
        // The extra factors go to the end and the first one takes the place of the parentheses: a
        // AND (b AND c) AND d becomes a AND b AND d AND c. The order changes but the truth of the
        // AND does not.
        for (int32_t k = 1; k < innerTerm->GetFactorCount(); ++k)
          factors_.push_back(CloneChildAs(innerTerm->GetFactor(k)));
        // factors_ may have moved: address the factor again.
        TzkSqlCondFactor& target = *factors_[i];
        const TzkSqlCondFactor& first = *innerTerm->GetFactor(0);
        // innerTerm belongs to the predicate being replaced, so its flag is saved before
        // SetPredicate frees it; the predicate itself is cloned as the argument, also before the
        // old one goes.
        const bool negated = first.Negated;
        target.SetPredicate(std::unique_ptr<TzkSqlCP>(static_cast<TzkSqlCP*>(first.Predicate()->Clone(&target).release())));
        target.Negated = negated;
        staticDecided_ = false;
        return true;
      }
    }
    if (factor.Simplify()) {
      staticDecided_ = false;
      return true;
    }
  }
  // Reached only when no factor could be rewritten, so the derivation sees plain comparisons with
  // BETWEEN already split into its bounds.
  return DeriveImpliedRelations();
}

namespace {

// One comparison read from the side of its entry: entry op other. Either other is an index into
// the entries and expr is null, or other is -1 and expr points into a live factor. derived marks
// relations found by inference, the only ones that become new factors.
struct TRelation {
  TzkSqlRelOp op;
  int32_t other;                        // entry index, -1 for an expression
  const TzkSqlSimpleExpression* expr;  // not owned
  bool derived;
};

// A column met in the term's comparisons, identified by qualifier and name without regard to case,
// together with what it is compared with.
struct TRelEntry {
  std::string qualifier;
  std::string column;
  TzkSqlFieldRef* ref;  // the first reference met, for the derivation guard
  std::vector<TRelation> relations;
};

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether an equality between the two columns carries other relations
// over: both resolved before the rewrites, of one type class and, for
// texts, under the same locale and trimming. A column that cannot be
// answered for derives nothing.
bool Derivable(TzkSqlFieldRef* a, TzkSqlFieldRef* b) {
  // An unresolved reference has no dependable type yet, and deriving nothing only costs a possible
  // shortcut, while a wrong derivation would change the result.
  if (!a || !b || !a->IsResolved() || !b->IsResolved()) return false;
  try {
    const TzkFieldType ta = a->GetType(nullptr);
    const TzkFieldType tb = b->GetType(nullptr);
    // A text equal to a number must not pass on its relations, because the two orders differ: '10'
    // sorts before '9' as text, but 10 is greater than 9. Hence both sides have to be in the same
    // class in this test and the ones after it.
    if (IsStringType(ta) || IsStringType(tb)) {
      return IsStringType(ta) && IsStringType(tb) && a->GetLocale(nullptr) == b->GetLocale(nullptr) &&
             (a->GetDecimals(nullptr) != 0) == (b->GetDecimals(nullptr) != 0);
    }
    if (IsNumericType(ta) || IsNumericType(tb)) return IsNumericType(ta) && IsNumericType(tb);
    if (IsDateTimeType(ta) || IsDateTimeType(tb)) return IsDateTimeType(ta) && IsDateTimeType(tb);
    return ta == tb;
  } catch (const Exception&) {
    return false;
  }
}

// Relies on the enumerators from roEqual to roGreaterEqual standing next to each other; an
// operator added between them would be treated as an order comparison.
bool IsOrderOperator(TzkSqlRelOp op) noexcept { return op >= roEqual && op <= roGreaterEqual; }

}  // namespace

// Carries comparisons over equalities: from t.a = t.b AND t.b > 5 it derives t.a > 5 and appends
// it as a further factor. The original factors stay, so the derived ones narrow nothing that was
// not already implied. Works in three stages: collect relations per column, extend them, then
// build factors for the new ones.
bool TzkSqlCondTerm::DeriveImpliedRelations() {
  // A relation is carried over an equality from another factor: a lone
  // factor (the common single-comparison WHERE) implies nothing new.
  if (factors_.size() < 2) return false;
  std::vector<TRelEntry> entries;
  // Finds or adds the entry of a column and returns its index. An index is used instead of a
  // reference because adding the second column of a comparison can reallocate entries.
  const auto entryOf = [&entries](const TzkSqlSimpleExpression& e, const std::string& q,
                                  const std::string& c) -> int32_t {
    for (size_t i = 0; i < entries.size(); ++i)
      if (SameName(entries[i].qualifier, q) && SameName(entries[i].column, c)) return static_cast<int32_t>(i);
    entries.push_back({q, c, zkSqlColumnFactorRef(const_cast<TzkSqlSimpleExpression*>(&e)), {}});
    return static_cast<int32_t>(entries.size() - 1);
  };
  for (const auto& f : factors_) {
    if (&f->Predicate()->ClassInfo() != &TzkSqlCPSimple::StaticClassInfo()) continue;
    auto* cp = static_cast<TzkSqlCPSimple*>(f->Predicate());
    if (!IsOrderOperator(cp->Operator) || cp->AllOrAny || !cp->Right) continue;
    std::string lq, lc, rq, rc;
    // A column under a unary minus is no column here: -a = b relates b to
    // -a, not to a.
    const auto plainColumn = [](const TzkSqlSimpleExpression& e, std::string& q, std::string& c) {
      if (e.HoldsLoneLiteral()) return false;  // asked without its long form
      const TzkSqlFac* single = e.SingleFactor();
      // A column without a qualifier is left out, since its bare name alone does not tell which
      // table it belongs to.
      return single && !single->Negated && e.GetColumnName(q, c) && !q.empty();
    };
    const bool leftCol = plainColumn(*cp->Left, lq, lc);
    const bool rightCol = plainColumn(*cp->Right, rq, rc);
    if (leftCol) {
      const int32_t l = entryOf(*cp->Left, lq, lc);
      if (rightCol) {
        const int32_t r = entryOf(*cp->Right, rq, rc);
        // A comparison of two columns is recorded on both sides, the second time with the operator
        // mirrored: t.a < t.b also gives t.b the relation > t.a.
        entries[l].relations.push_back({cp->Operator, r, nullptr, false});
        entries[r].relations.push_back({zkSqlRelOpMirror(cp->Operator), l, nullptr, false});
      } else {
        entries[l].relations.push_back({cp->Operator, -1, cp->Right.get(), false});
      }
    } else if (rightCol) {
      const int32_t r = entryOf(*cp->Right, rq, rc);
      // The literal on the left is turned round as well, so 5 < t.a is stored as t.a > 5 and later
      // matches the same comparison written the other way.
      entries[r].relations.push_back({zkSqlRelOpMirror(cp->Operator), -1, cp->Left.get(), false});
    }
  }
  bool appended = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Only the relations present at the start are followed as equalities, which keeps the loop
    // finite while new ones are appended. In a = b AND b = c AND c > 5 the first pass finds a = c
    // and b > 5; a > 5 follows on the next call, when those are factors themselves.
    const size_t own = entries[i].relations.size();
    for (size_t k = own; k-- > 0;) {
      const TRelation r = entries[i].relations[k];
      if (r.op != roEqual || r.other < 0) continue;
      if (!Derivable(entries[i].ref, entries[r.other].ref)) continue;
      // Taken as a copy because for t.a = t.a both sides are the same entry, and the push_back
      // below would then grow the very list being walked.
      const std::vector<TRelation> carried = entries[r.other].relations;
      for (const TRelation& s : carried) {
        // Seen from t.a, the relation t.b = t.a would come back as t.a = t.a, so a relation to the
        // entry itself is skipped.
        if (s.other == static_cast<int32_t>(i)) continue;
        // A relation to a third column needs its own check: the equality may be sound while that
        // column has another type class or locale.
        if (s.other >= 0 && !Derivable(entries[i].ref, entries[s.other].ref)) continue;
        bool known = false;
        for (const TRelation& t : entries[i].relations)
          if (t.op == s.op && t.other == s.other && zkSqlNodesEqual(t.expr, s.expr)) known = true;
        if (known) continue;
        entries[i].relations.push_back({s.op, s.other, s.expr, true});
        appended = true;
      }
    }
  }
  if (!appended) return false;
  // Builds the smallest expression that is just the column: one term with one factor holding a new
  // reference. Each parent is created before its child, since a child takes its parent's address
  // on construction.
  const auto columnExpr = [](TzkSqlNode* parent, const TRelEntry& entry) {
    auto e = std::make_unique<TzkSqlSimpleExpression>(parent);
    auto* term = e->AddTerm(std::make_unique<TzkSqlTerm>(e.get()));
    auto factor = std::make_unique<TzkSqlFacColumn>(term);
    auto ref = std::make_unique<TzkSqlFieldRef>(factor.get());
    ref->SetQualifier(entry.qualifier);
    ref->SetName(entry.column);
    factor->SetFieldRef(std::move(ref));
    term->AddFactor(std::move(factor));
    return e;
  };
  // New factors are built first: the relations point into the factors.
  std::vector<std::unique_ptr<TzkSqlCondFactor>> made;
  for (const TRelEntry& entry : entries)
    for (const TRelation& r : entry.relations) {
      if (!r.derived) continue;
      auto factor = std::make_unique<TzkSqlCondFactor>(this);
      auto cp = std::make_unique<TzkSqlCPSimple>(factor.get());
      cp->Left = columnExpr(cp.get(), entry);
      cp->Operator = r.op;
      cp->Right = r.other >= 0 ? columnExpr(cp.get(), entries[r.other])
                               : std::unique_ptr<TzkSqlSimpleExpression>(
                                     static_cast<TzkSqlSimpleExpression*>(r.expr->Clone(cp.get()).release()));
      factor->SetPredicate(std::move(cp));
      made.push_back(std::move(factor));
    }
  bool changed = false;
  for (auto& factor : made) {
    bool exists = false;
    // The search runs over factors_ including those appended in this loop, so two equal
    // derivations add only one factor.
    for (const auto& f : factors_) exists = exists || f->Equals(*factor);
    if (exists) continue;
    factors_.push_back(std::move(factor));
    changed = true;
  }
  if (changed) staticDecided_ = false;
  // True only when a factor was really added. Reporting mere relations would make every later call
  // claim a change, and repeated simplification would never come to rest.
  return changed;
}

void TzkSqlCondTerm::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  if (factors_.size() == 1)
    factors_[0]->CheckType(context, expected);
  else if (expected != zktBoolean)
    RaiseTypeMismatch("");
}

const TzkLocaleDescriptor* TzkSqlCondTerm::GetLocale(TzkSqlContext* context) {
  return factors_.size() == 1 ? factors_[0]->GetLocale(context) : nullptr;
}

std::string TzkSqlCondTerm::GetName() { return factors_.size() == 1 ? factors_[0]->GetName() : "COND"; }

void TzkSqlCondTerm::Unprepare() {
  for (const auto& f : factors_) f->Unprepare();
}

// ---- TzkSqlCondExp -------------------------------------------------------------------------------------

TzkSqlCondExp::~TzkSqlCondExp() = default;

TzkSqlCondTerm* TzkSqlCondExp::AddTerm(std::unique_ptr<TzkSqlCondTerm> term) {
  terms_.push_back(std::move(term));
  staticDecided_ = false;
  return terms_.back().get();
}

std::unique_ptr<TzkSqlNode> TzkSqlCondExp::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCondExp>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlCondExp::Assign(const TzkSqlNode& source) {
  const auto& c = AssignSource<TzkSqlCondExp>(source);
  terms_.clear();
  for (const auto& t : c.terms_) terms_.push_back(CloneChildAs(t.get()));
  staticDecided_ = false;
}

bool TzkSqlCondExp::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& c = static_cast<const TzkSqlCondExp&>(other);
  if (c.terms_.size() != terms_.size()) return false;
  for (size_t i = 0; i < terms_.size(); ++i)
    if (!terms_[i]->Equals(*c.terms_[i])) return false;
  return true;
}

int32_t TzkSqlCondExp::GetDecimals(TzkSqlContext* context) {
  return terms_.size() == 1 ? terms_[0]->GetDecimals(context) : 0;
}
int32_t TzkSqlCondExp::GetSize(TzkSqlContext* context) { return terms_.size() == 1 ? terms_[0]->GetSize(context) : 1; }
TzkFieldType TzkSqlCondExp::GetType(TzkSqlContext* context) {
  if (terms_.size() == 1) return terms_[0]->GetType(context);
  // Under OR each term has to be Boolean by itself, so a term that is only a number raises a type
  // mismatch here; as the sole term it would pass through as a value.
  for (const auto& t : terms_)
    if (t->GetType(context) != zktBoolean) RaiseTypeMismatch("");
  return zktBoolean;
}

void TzkSqlCondExp::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  terms_.clear();
  for (int32_t i = 0; i < count; ++i) terms_.push_back(reader.ReadNodeAs<TzkSqlCondTerm>(this));
}

void TzkSqlCondExp::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(GetTermCount());
  for (const auto& t : terms_) writer.WriteNode(*t);
}

void TzkSqlCondExp::EmitSQL(TzkWideString& text) const {
  text.clear();
  TzkWideString part;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (i > 0) text += u" OR";
    terms_[i]->EmitSQL(part);
    text += part;
  }
}

void TzkSqlCondExp::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  for (const auto& t : terms_) t->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkSqlCondExp::IsTruthFolded(TzkSqlContext* context) {
  return terms_.size() != 1 || terms_[0]->IsTruthFolded(context);
}

void TzkSqlCondExp::CheckStatic(TzkSqlContext* context) {
  staticDecided_ = true;
  static_ = false;
  for (const auto& t : terms_)
    if (!t->IsStatic(context)) return;
  truthFolded_ = IsTruthFolded(context);
  if (truthFolded_) {
    // Starting at level 0 leaves no factor out, because AssignLevels gives no Level below 0.
    cachedTruth_ = Fold(context, 0);
  } else {
    TzkVariant value;
    terms_[0]->GetValue(context, value);
    cachedValue_ = std::move(value);
  }
  static_ = true;
}

bool TzkSqlCondExp::IsAggregateValue(bool strict) { return terms_.size() == 1 && terms_[0]->IsAggregateValue(strict); }

TzkSqlTruth TzkSqlCondExp::Fold(TzkSqlContext* context, int32_t level) {
  // An expression without terms is UNKNOWN, unlike a term without factors, which is true.
  if (terms_.empty()) return stUnknown;
  TzkSqlTruth result = stFalse;
  // OR in three-valued logic: the first true term ends the loop, and UNKNOWN is kept because FALSE
  // OR UNKNOWN is UNKNOWN while a later true still wins. A term whose factors all lie below the
  // level counts as true, so the OR cannot reject a row on tables that the term does not cover.
  for (const auto& t : terms_) {
    const TzkSqlTruth truth = t->EvaluateFromLevel(level, context);
    if (truth == stTrue) return stTrue;
    if (truth == stUnknown) result = stUnknown;
  }
  return result;
}

TzkSqlTruth TzkSqlCondExp::Evaluate(TzkSqlContext* context) { return EvaluateFromLevel(0, context); }

// The expression has no forced truth of its own; forced terms take effect inside Fold, through
// their EvaluateFromLevel. A static expression gives its cached result whatever the level.
TzkSqlTruth TzkSqlCondExp::EvaluateFromLevel(int32_t level, TzkSqlContext* context) {
  if (IsStatic(context)) {
    if (truthFolded_) return cachedTruth_;
    return ValueTruth(cachedValue_, false);
  }
  return Fold(context, level);
}

void TzkSqlCondExp::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (IsStatic(context)) {
    if (truthFolded_)
      zkSqlTruthToValue(cachedTruth_, value);
    else
      value = cachedValue_;
    return;
  }
  if (terms_.size() == 1)
    terms_[0]->GetValue(context, value);
  else
    zkSqlTruthToValue(Evaluate(context), value);
}

void TzkSqlCondExp::CheckType(TzkSqlContext* context, TzkFieldType expected) {
  if (terms_.size() == 1)
    terms_[0]->CheckType(context, expected);
  else if (expected != zktBoolean)
    RaiseTypeMismatch("");
}

std::string TzkSqlCondExp::GetName(TzkSqlContext*) { return terms_.size() == 1 ? terms_[0]->GetName() : "COND"; }

const TzkLocaleDescriptor* TzkSqlCondExp::GetLocale(TzkSqlContext* context) {
  return terms_.size() == 1 ? terms_[0]->GetLocale(context) : nullptr;
}

void TzkSqlCondExp::Unprepare() {
  for (const auto& t : terms_) t->Unprepare();
}

void TzkSqlCondExp::BindLocale(TzkSqlContext* context) {
  // Reaches past term and factor straight to the predicates, as those two levels hold no locale of
  // their own.
  for (const auto& t : terms_)
    for (int32_t i = 0; i < t->GetFactorCount(); ++i) t->GetFactor(i)->Predicate()->BindLocale(context);
}

bool TzkSqlCondExp::IsSimpleValue(bool allowColumns) {
  // One predicate that is not simple decides the answer; an expression without any predicate
  // counts as simple.
  for (const auto& t : terms_)
    for (int32_t i = 0; i < t->GetFactorCount(); ++i)
      if (!t->GetFactor(i)->Predicate()->IsSimpleValue(nullptr, allowColumns)) return false;
  return true;
}

bool TzkSqlCondExp::BlocksOrDistribution() {
  for (const auto& t : terms_)
    for (int32_t i = 0; i < t->GetFactorCount(); ++i)
      if (t->GetFactor(i)->Predicate()->BlocksOrDistribution()) return true;
  return false;
}

bool TzkSqlCondExp::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  // The NOT flag plays no part: a negated predicate reads the same columns and so depends on the
  // same tables.
  for (const auto& t : terms_)
    for (int32_t i = 0; i < t->GetFactorCount(); ++i)
      if (t->GetFactor(i)->Predicate()->DependsOnTable(context, table)) return true;
  return false;
}

bool TzkSqlCondExp::Simplify() {
  // Distribution multiplies terms: (a OR b) AND (c OR d) ends as 4 terms, and each further pair
  // doubles that. Above the limit the expression gets no rewrite at all, not even the removal of
  // duplicates, and evaluation works on it as it stands.
  if (GetTermCount() > zkSqlMaxRewriteTerms) return false;
  // Duplicate terms: the later one goes.
  for (size_t i = 0; i + 1 < terms_.size(); ++i)
    for (size_t j = terms_.size() - 1; j > i; --j)
      if (terms_[i]->Equals(*terms_[j])) {
        terms_.erase(terms_.begin() + static_cast<std::ptrdiff_t>(j));
        staticDecided_ = false;
        return true;
      }
  size_t distributeTerm = terms_.size();
  int32_t distributeFactor = -1;
  for (size_t i = 0; i < terms_.size(); ++i) {
    TzkSqlCondTerm& term = *terms_[i];
    // Flattening: a term that is one parenthesised single term.
    if (term.GetFactorCount() == 1 && !term.GetFactor(0)->Negated) {
      TzkSqlCondExp* inner = BareParenthesised(*term.GetFactor(0));
      if (inner && inner->GetTermCount() == 1) {
        // Cloned into a local first, because inner lives in the term that the assignment below
        // destroys. The reference term is dead after it, hence the immediate return.
        auto copy = CloneChildAs(inner->GetTerm(0));
        terms_[i] = std::move(copy);
        staticDecided_ = false;
        return true;
      }
    }
    // Terms are simplified before anything is distributed, so a factor's inner flaws are rewritten
    // once and not in each of the copies that distribution makes.
    if (term.Simplify()) {
      staticDecided_ = false;
      return true;
    }
    for (int32_t k = 0; k < term.GetFactorCount(); ++k) {
      TzkSqlCondFactor& factor = *term.GetFactor(k);
      if (factor.Negated) continue;
      TzkSqlCondExp* inner = BareParenthesised(factor);
      // Without a NOT, an inner OR can be multiplied out, unless one of its predicates refuses to
      // be copied that way. A negated one is skipped, as NOT (a OR b) is no OR.
      if (inner && !inner->BlocksOrDistribution()) {
        distributeTerm = i;
        distributeFactor = k;
        break;
      }
    }
    if (distributeFactor >= 0) break;
  }
  if (distributeFactor >= 0) {
    // (a OR b) AND c: one new term per inner term, the inner term's factors
    // first, then the other factors of the term in their order.
    std::unique_ptr<TzkSqlCondTerm> source = std::move(terms_[distributeTerm]);
    // The term was moved into source before this erase, so its factors live on as the model for
    // the clones below.
    terms_.erase(terms_.begin() + static_cast<std::ptrdiff_t>(distributeTerm));
    TzkSqlCondExp* inner = BareParenthesised(*source->GetFactor(distributeFactor));
    // For (a OR b) AND c OR d the list is first left with d, then gains a AND c and b AND c. Each
    // new term gets its own clones of the other factors, since a node has one owner and one
    // parent.
    for (int32_t t = 0; t < inner->GetTermCount(); ++t) {
      auto term = CloneChildAs(inner->GetTerm(t));
      for (int32_t k = 0; k < source->GetFactorCount(); ++k)
        if (k != distributeFactor) term->AddFactor(std::unique_ptr<TzkSqlCondFactor>(
                                        static_cast<TzkSqlCondFactor*>(source->GetFactor(k)->Clone(term.get()).release())));
      terms_.push_back(std::move(term));
    }
    staticDecided_ = false;
    return true;
  }
  // Absorption: a OR (a AND b) is a.
  for (size_t j = 0; j < terms_.size(); ++j)
    for (size_t k = 0; k < terms_.size(); ++k) {
      // Only a strictly longer term can be absorbed, which also stops two terms from removing each
      // other. Terms of equal length, such as a AND b beside b AND a, both stay.
      if (k == j || terms_[k]->GetFactorCount() <= terms_[j]->GetFactorCount()) continue;
      bool covered = true;
      // Term k is redundant when every factor of term j occurs in it, in whatever position:
      // whenever k is true, j is true too. In a OR (b AND a) the factor a is found at b = 1, so
      // the second term goes.
      for (int32_t a = 0; a < terms_[j]->GetFactorCount() && covered; ++a) {
        bool found = false;
        for (int32_t b = 0; b < terms_[k]->GetFactorCount() && !found; ++b)
          found = terms_[j]->GetFactor(a)->Equals(*terms_[k]->GetFactor(b));
        covered = found;
      }
      if (covered) {
        terms_.erase(terms_.begin() + static_cast<std::ptrdiff_t>(k));
        staticDecided_ = false;
        return true;
      }
    }
  return false;
}

// ---- Nested-loop levels ---------------------------------------------------------------

void TzkSqlCondTerm::AssignLevels(TzkSqlContext* context, const TzkSqlRowRangeList& ranges) {
  for (auto& factor : factors_) {
    // Starting value for a predicate that depends on none of the ranges: being as high as the
    // count, Fold does not skip it at any level up to there.
    factor->Level = ranges.GetCount();
    // Walking down and overwriting leaves the lowest index on which the predicate depends. With
    // ranges 0 to 2 and a predicate on 0 and 2, Level is first 2 and then 0. A fold from level L
    // therefore takes a factor only if all its ranges stand at L or later.
    for (int32_t i = ranges.GetCount() - 1; i >= 0; --i) {
      if (factor->Predicate()->DependsOnTable(context, ranges.GetItem(i)->Table)) factor->Level = i;
    }
  }
}

void TzkSqlCondExp::AssignLevels(TzkSqlContext* context, const TzkSqlRowRangeList& ranges) {
  for (auto& term : terms_) term->AssignLevels(context, ranges);
}

// ---- CONTAINS hand-over ---------------------------------------------------------------------

TzkSqlCPContains* TzkSqlCondFactor::GetContainsPredicate() const noexcept {
  // A negated CONTAINS is not handed over: it would be answered as if
  // positive. Evaluated, it raises.
  // The class is final: its class record's address (a failed cross cast
  // walked the class tree, and a type_info compare of two other classes
  // compares their names, on every execution of every condition).
  TzkSqlCP* predicate = predicate_.get();
  if (Negated || !predicate || &predicate->ClassInfo() != &TzkSqlCPContains::StaticClassInfo()) return nullptr;
  return static_cast<TzkSqlCPContains*>(predicate);
}

TzkSqlCPContains* TzkSqlCondTerm::GetContainsPredicate() const {
  // Only a CONTAINS that is the whole term can be handed over. Beside other factors it raises an
  // error, because returning it would silently lose the rest of the AND.
  if (factors_.size() == 1) return factors_.front()->GetContainsPredicate();
  for (const auto& factor : factors_) {
    if (factor->GetContainsPredicate()) throw Exception(SSqlContainsAnd);
  }
  return nullptr;
}

TzkSqlCPContains* TzkSqlCondExp::GetContainsPredicate() const {
  if (terms_.size() == 1) return terms_.front()->GetContainsPredicate();
  // The same rule for OR. A term that mixes CONTAINS with other factors raises the AND error from
  // its own check first, before the OR error here is reached.
  for (const auto& term : terms_) {
    if (term->GetContainsPredicate()) throw Exception(SSqlContainsOr);
  }
  return nullptr;
}
