/*
 * Holds the parse tree of a full-text search predicate and runs the search itself. The predicate
 * owns OR-ed terms, a term owns AND-ed factors, and a factor owns one word expression; copying,
 * comparing, streaming and text output walk down that chain, each level handling its own data and
 * delegating to its children. Evaluation bypasses the usual per-row path: GetValue throws, and
 * zkSqlRunContainsSearch reads the words, turns each into a set of record references from the
 * active index, combines the sets and then visits the matching records. The table's word range is
 * state shared by those steps, so it is reset between uses.
 */
#include "zksqlContains.h"

#include <utility>

#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zkllWideString.h"
#include "zksqlNodeStream.h"
#include "zksqlRefNrSet.h"

// The function-local static is built on first call and asks the base class for its info first, so
// static initialisation order between source files does not matter. There is one object per class,
// which lets Equals compare classes by address.
const TzkSqlNode::TClass& TzkSqlCPContains::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPContains", &TzkSqlCP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPContains>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFullTextSearchTerm::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFullTextSearchTerm", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlFullTextSearchTerm>);
  return info;
}
const TzkSqlNode::TClass& TzkSqlFullTextSearchFactor::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFullTextSearchFactor", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlFullTextSearchFactor>);
  return info;
}

// ---- TzkSqlFullTextSearchFactor -------------------------------------------------------------

TzkSqlFullTextSearchFactor::~TzkSqlFullTextSearchFactor() = default;

// The negation travels with a clone of the word expression, so the two factors share no
// expression.
void TzkSqlFullTextSearchFactor::Assign(const TzkSqlNode& source) {
  const auto& factor = AssignSource<TzkSqlFullTextSearchFactor>(source);
  Expression = CloneChildAs(factor.Expression.get());
  Negated = factor.Negated;
}

std::unique_ptr<TzkSqlNode> TzkSqlFullTextSearchFactor::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlFullTextSearchFactor>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlFullTextSearchFactor::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& factor = static_cast<const TzkSqlFullTextSearchFactor&>(other);
  return factor.Negated == Negated && zkSqlNodesEqual(Expression.get(), factor.Expression.get());
}

void TzkSqlFullTextSearchFactor::LoadFromPSM(TzkSqlPSMReader& reader) {
  Expression = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  Negated = reader.ReadBoolean();
}

// Expression must be set here, unlike in EmitSQL and EnumerateNodes, which accept a factor without
// one. The order of the two writes must match LoadFromPSM.
void TzkSqlFullTextSearchFactor::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Expression);
  writer.WriteBoolean(Negated);
}

void TzkSqlFullTextSearchFactor::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  if (Expression) Expression->EmitSQL(part);
  text = Negated ? u" NOT " : u" ";
  text += part;
}

void TzkSqlFullTextSearchFactor::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                                bool includeQueries) {
  callback(userData, this, data);
  if (Expression) Expression->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlFullTextSearchTerm ---------------------------------------------------------------

TzkSqlFullTextSearchTerm::~TzkSqlFullTextSearchTerm() = default;

// The term takes ownership; the returned pointer is borrowed and lasts until the factor list is
// cleared, as Assign and LoadFromPSM do.
TzkSqlFullTextSearchFactor* TzkSqlFullTextSearchTerm::AddFactor(std::unique_ptr<TzkSqlFullTextSearchFactor> factor) {
  factors_.push_back(std::move(factor));
  return factors_.back().get();
}

void TzkSqlFullTextSearchTerm::Assign(const TzkSqlNode& source) {
  const auto& term = AssignSource<TzkSqlFullTextSearchTerm>(source);
  // The old factors go before the new ones are cloned, so the source must be a different node.
  factors_.clear();
  for (const auto& factor : term.factors_) factors_.push_back(CloneChildAs(factor.get()));
}

std::unique_ptr<TzkSqlNode> TzkSqlFullTextSearchTerm::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlFullTextSearchTerm>(parent);
  copy->Assign(*this);
  return copy;
}

// Factors are compared position by position, so the same words in another order count as
// different.
bool TzkSqlFullTextSearchTerm::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& term = static_cast<const TzkSqlFullTextSearchTerm&>(other);
  if (term.factors_.size() != factors_.size()) return false;
  for (size_t i = 0; i < factors_.size(); ++i) {
    if (!zkSqlNodesEqual(factors_[i].get(), term.factors_[i].get())) return false;
  }
  return true;
}

void TzkSqlFullTextSearchTerm::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  factors_.clear();
  for (int32_t i = 0; i < count; ++i) factors_.push_back(reader.ReadNodeAs<TzkSqlFullTextSearchFactor>(this));
}

void TzkSqlFullTextSearchTerm::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(GetFactorCount());
  for (const auto& factor : factors_) writer.WriteNode(*factor);
}

void TzkSqlFullTextSearchTerm::EmitSQL(TzkWideString& text) const {
  text.clear();
  TzkWideString part;
  for (size_t i = 0; i < factors_.size(); ++i) {
    if (i > 0) text += u"AND ";
    // The factor overwrites its argument, which is why one buffer can serve the whole loop.
    factors_[i]->EmitSQL(part);
    text += part;
  }
}

void TzkSqlFullTextSearchTerm::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                              bool includeQueries) {
  callback(userData, this, data);
  for (auto& factor : factors_) factor->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlCPContains -------------------------------------------------------------------------

TzkSqlCPContains::~TzkSqlCPContains() = default;

TzkSqlFullTextSearchTerm* TzkSqlCPContains::AddTerm(std::unique_ptr<TzkSqlFullTextSearchTerm> term) {
  terms_.push_back(std::move(term));
  return terms_.back().get();
}

void TzkSqlCPContains::Assign(const TzkSqlNode& source) {
  const auto& contains = AssignSource<TzkSqlCPContains>(source);
  terms_.clear();
  SetIndexName(contains.GetIndexName());
  for (const auto& term : contains.terms_) terms_.push_back(CloneChildAs(term.get()));
  // A flag earned by the old terms says nothing about the ones just cloned.
  prepared_ = false;
}

std::unique_ptr<TzkSqlNode> TzkSqlCPContains::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPContains>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlCPContains::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& contains = static_cast<const TzkSqlCPContains&>(other);
  if (!zkAnsiSameText(GetIndexName(), contains.GetIndexName())) return false;
  if (terms_.size() != contains.terms_.size()) return false;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (!zkSqlNodesEqual(terms_[i].get(), contains.terms_[i].get())) return false;
  }
  return true;
}

void TzkSqlCPContains::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Starting from a fresh name drops any token. Set alone would keep a token whose text equals the
  // name read from the stream.
  indexName_ = TzkSqlTokenName();
  indexName_.Set(reader.ReadString());
  const int32_t count = reader.ReadCount();
  terms_.clear();
  for (int32_t i = 0; i < count; ++i) terms_.push_back(reader.ReadNodeAs<TzkSqlFullTextSearchTerm>(this));
}

void TzkSqlCPContains::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetIndexName());
  writer.WriteInteger(GetTermCount());
  for (const auto& term : terms_) writer.WriteNode(*term);
}

void TzkSqlCPContains::EmitSQL(TzkWideString& text) const {
  const std::string name = GetIndexName();
  text = u"CONTAINS(";
  text += zkStringToWideString(name);
  text += u",";
  TzkWideString part;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (i > 0) text += u"OR ";
    terms_[i]->EmitSQL(part);
    text += part;
  }
  text += u")";
}

// Visits parents before children: the predicate, then each term followed by its factors and their
// expressions.
void TzkSqlCPContains::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                      bool includeQueries) {
  callback(userData, this, data);
  for (auto& term : terms_) term->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlCPContains::GetValue(TzkSqlContext*, TzkVariant&) { throw Exception(SSqlContainsNotHere); }

// Rewrites word expressions only; terms and factors are neither merged nor removed. Each call
// starts again at the first word and stops after one change, so the caller repeats it until it
// answers false.
bool TzkSqlCPContains::Simplify() {
  for (auto& term : terms_) {
    for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
      TzkSqlFullTextSearchFactor* factor = term->GetFactor(i);
      if (factor->Expression && factor->Expression->Simplify()) return true;
    }
  }
  return false;
}

void TzkSqlCPContains::Unprepare() {
  for (auto& term : terms_) {
    for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
      if (TzkSqlFullTextSearchFactor* factor = term->GetFactor(i); factor->Expression) factor->Expression->Unprepare();
    }
  }
  prepared_ = false;
}

// ---- The search ---------------------------------------------------------------------------------

namespace {

// Adds one visited reference to the set and answers true each time, so it never asks for an early
// end.
bool CollectRef(void*, TzkSqlRefNrSet* set, int64_t refNr) {
  set->Add(refNr);
  return true;
}

}  // namespace

// Example: for 'a' AND NOT 'b' OR 'c' with a = {1,2,5}, b = {2} and c = {5,7}, the first term
// gives {1,5}, the second {5,7}, and the result is {1,5,7}; record 5 is visited once.
void zkSqlRunContainsSearch(TzkSqlTableProxy& table, TzkSqlCPContains& predicate, TzkSqlContext* context,
                            TzkSqlRefNrSet& result, TzkSqlTableProxy::TIterateCallback callback, void* data) {
  const std::string indexName = predicate.GetIndexName();
  // The full-text test looks at the active index, so activation comes first. When the test fails,
  // the active index has already been switched, while the result still has its previous contents.
  table.SetActiveIndex(indexName);
  if (!table.IsFullTextIndexActive()) {
    throw EzkSqlException(std::string_view(zkFormat(SSqlContainsNotFulltext, indexName)));
  }
  result.Clear();
  TzkVariant word;
  try {
    for (int32_t t = 0; t < predicate.GetTermCount(); ++t) {
      TzkSqlFullTextSearchTerm& term = *predicate.GetTerm(t);
      auto termSet = std::make_unique<TzkSqlRefNrSet>();
      // A term without factors adds nothing to the result.
      bool contributes = term.GetFactorCount() > 0;
      for (int32_t j = 0; j < term.GetFactorCount() && contributes; ++j) {
        TzkSqlFullTextSearchFactor& factor = *term.GetFactor(j);
        // The word is evaluated once per search, not per record, and needs an Expression in every
        // factor it reaches.
        factor.Expression->GetValue(context, word);
        // This check comes before the negation is looked at, so NOT over a NULL word also voids
        // the term, whatever earlier words matched. Other terms still count.
        if (word.IsNull()) {
          contributes = false;  // a NULL word holds for no record
          break;
        }
        auto wordSet = std::make_unique<TzkSqlRefNrSet>();
        table.SetWordRange(word.AsWideString());
        table.IterateWithRefNrSet(wordSet.get(), &CollectRef, nullptr);
        // The first plain word supplies the starting set; intersecting it with the still empty
        // termSet would leave nothing.
        if (j == 0 && !factor.Negated) {
          termSet = std::move(wordSet);
        } else if (j == 0) {
          // Every record holding at least one indexed word, less the word's.
          static_cast<void>(table.ResetRange());  // 0 for a table cursor
          // Without the reset above, this scan would still be limited to the negated word, and
          // subtracting that word's set would leave nothing. With {1,2,3} in the index and {2} for
          // the word, the term starts as {1,3}.
          table.IterateWithRefNrSet(termSet.get(), &CollectRef, nullptr);
          termSet->Restrict(*wordSet, true);
        } else {
          // With true, Restrict removes the word's records; with false, it keeps only the records
          // in both sets.
          termSet->Restrict(*wordSet, factor.Negated);
        }
      }
      if (contributes) result.AddAll(*termSet);
    }
  } catch (...) {
    // Evaluating a word or scanning may throw while a word range is set; it is cleared before the
    // exception goes on. The result may then hold the terms finished so far.
    static_cast<void>(table.ResetRange());  // 0 for a table cursor
    throw;
  }
  // The last word's range is still set here and is cleared before records are read and the
  // callback runs.
  static_cast<void>(table.ResetRange());  // 0 for a table cursor
  bool go = true;
  result.ForEach([&](int64_t refNr) {
    // The lambda returns nothing to ForEach, so it cannot end the loop; once the callback has
    // answered false, the remaining references are skipped without being read.
    if (!go) return;
    // A nonzero code ends the search with an exception, even if earlier records were already
    // handed to the callback.
    if (const TzkErrorCode code = table.GotoRecordByID(refNr)) throw EzkSqlTableProxyException(code);
    go = callback(data, context);
  });
}
