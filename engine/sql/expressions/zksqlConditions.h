// Search conditions (part of unit zksqlCondExp): an OR-list of AND-terms of
// factors, each factor an optional NOT over one predicate.
//
// Three-valued logic. A factor is UNKNOWN when its predicate is NULL (NOT
// keeps UNKNOWN). A term (AND) is FALSE when some factor is FALSE, else
// UNKNOWN when some factor is UNKNOWN, else TRUE (no factors: TRUE);
// evaluation stops at the first FALSE. A condition (OR) is TRUE when some
// term is TRUE, else UNKNOWN when some term is UNKNOWN, else FALSE (no
// terms: UNKNOWN); evaluation stops at the first TRUE. A CHECK passes
// unless its condition is FALSE; a WHERE keeps TRUE rows only.
//
// A condition, term or negated factor used as a value gives TRUE, FALSE or
// NULL for UNKNOWN (static caches too).
//
// Static parts are folded once per node (the first IsStatic or Evaluate);
// Unprepare reaches the predicates, never these caches.
//
// Simplify runs one rewrite step and answers whether it changed the tree;
// the statement repeats it until it answers false. Steps, in order:
// condition: (more than 30 terms: none) duplicate terms, flattening of a
// parenthesised single term, the term's own step, OR-distribution,
// absorption; term: duplicate factors, BETWEEN split (x BETWEEN and
// NOT x NOT BETWEEN only), parenthesised term, the factor's own step,
// implied relations; factor: unwrapping, NOT folding, the predicate's step.
//
// Node stream bodies: condition Int32 count + terms; term Int32 count +
// factors; factor Int32 NOT flag (1 = NOT, any other value none) +
// predicate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksqlExprNodes.h"
#include "zksqlNativeComparers.h"
#include "zksqlPredicates.h"


inline constexpr const char* SSqlFactorNotFound = "Factor not found";
// More terms than this and a condition is not rewritten.
inline constexpr int32_t zkSqlMaxRewriteTerms = 30;

// The structural comparisons the calling thread made so far while looking
// for duplicate factors of AND-terms (tests: simplification stays near
// linear in the factors).
int64_t zkSqlDuplicateFactorComparisons() noexcept;

// The value of a truth: TRUE, FALSE, or NULL for UNKNOWN.
void zkSqlTruthToValue(TzkSqlTruth truth, TzkVariant& value);

class TzkSqlCPContains;
class TzkSqlRowRangeList;

class TzkSqlCondFactor : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;
  ~TzkSqlCondFactor() override;

  bool Negated = false;
  // The nested-loop level from which the factor can be evaluated.
  int32_t Level = 0;

  TzkSqlCP* Predicate() const noexcept { return predicate_.get(); }
  void SetPredicate(std::unique_ptr<TzkSqlCP> predicate);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override;

  TzkSqlTruth Evaluate(TzkSqlContext* context);
  void GetValue(TzkSqlContext* context, TzkVariant& value);
  void ForceTrue();
  void ForceFalse();
  void ClearForced();
  TzkSqlTruth ForcedTruth() const noexcept { return forced_; }
  bool Simplify();
  void CheckType(TzkSqlContext* context, TzkFieldType expected);
  bool IsTruthFolded(TzkSqlContext* context);
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  std::string GetName() { return predicate_->GetName(); }
  void Unprepare() { predicate_->Unprepare(); }
  // Optimiser queries (zksqlPredicateQueries.cpp), forwarded to the
  // predicate; any exception answers false. A negated factor is no join
  // relation. RestrictsTable: one side a column of the table, the other a
  // simple value without columns (the predicate's IsSimpleRestriction).
  bool IsJoinRelation(TzkSqlContext* context, TzkSqlTableProxy* first, TzkSqlTableProxy* second,
                      TzkSqlFieldProxy*& firstField, TzkSqlFieldProxy*& secondField) noexcept;
  bool RestrictsTable(TzkSqlContext* context, TzkSqlTableProxy* table) noexcept;
  bool IsTableRestriction(TzkSqlContext* context, TzkSqlTableProxy* table, std::string& fieldName) noexcept;
  bool RetargetColumn(const std::string& table, const std::string& column) noexcept;
  // The predicate when it is a CONTAINS, else nullptr (a negated one too:
  // the caller refuses it).
  TzkSqlCPContains* GetContainsPredicate() const noexcept;

 private:
  void SetForced(TzkSqlTruth truth);

  std::unique_ptr<TzkSqlCP> predicate_;
  TzkSqlTruth cachedTruth_ = stUnknown;
  TzkVariant cachedValue_;
  bool truthFolded_ = false;
  TzkSqlTruth forced_ = stUnknown;  // stUnknown: none
  TzkVariant work_;
};

class TzkSqlCondTerm : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;
  ~TzkSqlCondTerm() override;

  TzkSqlCondFactor* AddFactor(std::unique_ptr<TzkSqlCondFactor> factor);
  void InsertFactor(int32_t index, std::unique_ptr<TzkSqlCondFactor> factor);
  int32_t GetFactorCount() const noexcept { return static_cast<int32_t>(factors_.size()); }
  TzkSqlCondFactor* GetFactor(int32_t index) const { return factors_.at(static_cast<size_t>(index)).get(); }
  // Takes the factor out without freeing it; "Factor not found" when absent.
  std::unique_ptr<TzkSqlCondFactor> RemoveFactor(TzkSqlCondFactor* factor);
  void Clear() {
    factors_.clear();
    forcedFactors_ = 0;
  }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override;

  TzkSqlTruth Evaluate(TzkSqlContext* context);
  // Only factors whose Level is at least `level`.
  TzkSqlTruth EvaluateFromLevel(int32_t level, TzkSqlContext* context);
  void GetValue(TzkSqlContext* context, TzkVariant& value);
  // The term's forced truth: the factors' when all carry the same one.
  void RefreshForced();
  // A factor of the term was forced or cleared: the count of forced
  // factors follows, and the factors are compared only when every one of
  // them may be forced.
  void ForcedChanged(bool wasForced, bool isForced);
  TzkSqlTruth ForcedTruth() const noexcept { return forced_; }
  bool Simplify();
  // Transitive closure of column comparisons (t1.a = t2.b AND t2.b = 5
  // gains t1.a = 5); columns of different type classes, locales or trim
  // flags derive nothing.
  bool DeriveImpliedRelations();
  void CheckType(TzkSqlContext* context, TzkFieldType expected);
  bool IsTruthFolded(TzkSqlContext* context);
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  std::string GetName();
  void Unprepare();
  // Each factor's Level: the lowest index of a range of `ranges` whose
  // table it depends on, else the range count (decidable at every level).
  void AssignLevels(TzkSqlContext* context, const TzkSqlRowRangeList& ranges);
  // The one factor's CONTAINS predicate; with several factors "Combining
  // separate CONTAINS clauses with AND ..." when any holds one; else nullptr.
  TzkSqlCPContains* GetContainsPredicate() const;

 private:
  TzkSqlTruth Fold(TzkSqlContext* context, int32_t level);

  TzkSqlNodeVector<std::unique_ptr<TzkSqlCondFactor>> factors_;
  TzkSqlTruth cachedTruth_ = stUnknown;
  TzkVariant cachedValue_;
  bool truthFolded_ = false;
  TzkSqlTruth forced_ = stUnknown;
  // Factors of the term with a forced truth (ForcedChanged).
  int32_t forcedFactors_ = 0;
};

class TzkSqlCondExp : public TzkSqlExprNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlExprNode::TzkSqlExprNode;
  ~TzkSqlCondExp() override;

  TzkSqlCondTerm* AddTerm(std::unique_ptr<TzkSqlCondTerm> term);
  int32_t GetTermCount() const noexcept { return static_cast<int32_t>(terms_.size()); }
  TzkSqlCondTerm* GetTerm(int32_t index) const { return terms_.at(static_cast<size_t>(index)).get(); }
  void Clear() { terms_.clear(); }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override;

  TzkSqlTruth Evaluate(TzkSqlContext* context);
  TzkSqlTruth EvaluateFromLevel(int32_t level, TzkSqlContext* context);
  void GetValue(TzkSqlContext* context, TzkVariant& value);
  void CheckType(TzkSqlContext* context, TzkFieldType expected);
  std::string GetName(TzkSqlContext* context);
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  bool Simplify();
  void Unprepare();
  void BindLocale(TzkSqlContext* context);
  bool IsSimpleValue(bool allowColumns);
  bool BlocksOrDistribution();
  // Whether some factor of some term depends on the table.
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table);
  bool IsTruthFolded(TzkSqlContext* context);
  void AssignLevels(TzkSqlContext* context, const TzkSqlRowRangeList& ranges);
  // The one term's CONTAINS predicate; with several terms "Combining
  // separate CONTAINS phrases with OR ..." when any holds one (a term's own
  // AND error first); else nullptr.
  TzkSqlCPContains* GetContainsPredicate() const;

 private:
  TzkSqlTruth Fold(TzkSqlContext* context, int32_t level);

  TzkSqlNodeVector<std::unique_ptr<TzkSqlCondTerm>> terms_;
  TzkSqlTruth cachedTruth_ = stUnknown;
  TzkVariant cachedValue_;
  bool truthFolded_ = false;
};
