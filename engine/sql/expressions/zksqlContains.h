// Full-text CONTAINS (part of unit zksqlCondExp): CONTAINS(index, term
// { OR term }) with term = factor { AND factor } and factor = [NOT] simple
// expression, one word each.
//
// The predicate is never evaluated row by row: a one-table SELECT whose
// WHERE is the predicate alone hands it to its row builder, which answers
// it with zkSqlRunContainsSearch over record-reference sets; anywhere else
// GetValue raises "CONTAINS cannot be called in this context". A negated
// CONTAINS is not handed over (the condition's GetContainsPredicate
// answers nothing for it), so it reaches GetValue and raises.
//
// Node stream bodies:
//   TzkSqlCPContains            String (8-bit) index name; Int32 term count;
//                               that many TzkSqlFullTextSearchTerm nodes
//   TzkSqlFullTextSearchTerm    Int32 factor count; that many
//                               TzkSqlFullTextSearchFactor nodes
//   TzkSqlFullTextSearchFactor  node Expression (a TzkSqlSimpleExpression);
//                               Boolean Negated
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksqlExprNodes.h"
#include "zksqlFieldProxy.h"
#include "zksqlPredicates.h"

class TzkSqlRefNrSet;

inline constexpr const char* SSqlContainsNotHere = "CONTAINS cannot be called in this context";
inline constexpr const char* SSqlContainsAnd =
    "Combining separate CONTAINS clauses with AND in a single table expression is not currently supported";
inline constexpr const char* SSqlContainsOr =
    "Combining separate CONTAINS phrases with OR in a single table expression is not currently supported";
inline constexpr const char* SSqlContainsNotFulltext =
    "The index \"%s\" is not a full-text index. Only full-text indices can be used in a CONTAINS clause";

class TzkSqlFullTextSearchFactor : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  ~TzkSqlFullTextSearchFactor() override;

  std::unique_ptr<TzkSqlSimpleExpression> Expression;  // the word
  bool Negated = false;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlFullTextSearchTerm : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  ~TzkSqlFullTextSearchTerm() override;

  TzkSqlFullTextSearchFactor* AddFactor(std::unique_ptr<TzkSqlFullTextSearchFactor> factor);
  int32_t GetFactorCount() const noexcept { return static_cast<int32_t>(factors_.size()); }
  TzkSqlFullTextSearchFactor* GetFactor(int32_t index) const { return factors_.at(static_cast<size_t>(index)).get(); }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  std::vector<std::unique_ptr<TzkSqlFullTextSearchFactor>> factors_;
};

class TzkSqlCPContains final : public TzkSqlCP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCP::TzkSqlCP;
  ~TzkSqlCPContains() override;

  TzkSqlFullTextSearchTerm* AddTerm(std::unique_ptr<TzkSqlFullTextSearchTerm> term);
  int32_t GetTermCount() const noexcept { return static_cast<int32_t>(terms_.size()); }
  TzkSqlFullTextSearchTerm* GetTerm(int32_t index) const { return terms_.at(static_cast<size_t>(index)).get(); }
  // The token's unquoted text when a token is set, else the stored text.
  std::string GetIndexName() const { return indexName_.Get(); }
  // A text other than GetIndexName (exact comparison) drops the token.
  void SetIndexName(std::string_view name) { indexName_.Set(name); }
  void SetIndexNameToken(const TToken* token) noexcept { indexName_.SetToken(token); }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  // Index names compare ignoring case.
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  void FreeOperands() override { terms_.clear(); }
  bool DependsOnTable(TzkSqlContext*, TzkSqlTableProxy*) override { return false; }
  std::string GetName() override { return "CONTAINS"; }
  // "CONTAINS cannot be called in this context".
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool HasCorrelatedSubquery(TzkSqlContext*) override { return false; }
  bool IsSimpleValue(TzkSqlContext*, bool) override { return true; }
  bool IsValidFilter() override { return false; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool IsCorrelated(TzkSqlContext*) override { return false; }
  // True at the first word expression that changed.
  bool Simplify() override;
  void Unprepare() override;
  void BindLocale(TzkSqlContext*) override {}

 private:
  TzkSqlTokenName indexName_;
  std::vector<std::unique_ptr<TzkSqlFullTextSearchTerm>> terms_;
};

// The full-text search of `predicate` on `table` (the row builder's CONTAINS
// lookup): the predicate's index is made active (EzkSqlException when it is
// not a full-text index); per term the words' record sets are intersected
// (a negated word subtracted; a negated first word starts from every record
// the index holds), the terms' sets united into `result` (cleared first),
// and each record of the result is read (GotoRecordByID) and handed to
// `callback` until it answers false. A word that is NULL makes its term
// contribute no records. Sets are freed on every path; the index stays
// active and no range is left set.
void zkSqlRunContainsSearch(TzkSqlTableProxy& table, TzkSqlCPContains& predicate, TzkSqlContext* context,
                            TzkSqlRefNrSet& result, TzkSqlTableProxy::TIterateCallback callback, void* data);
