// Unit zksqlGroupColumn: the GROUP BY clause's nodes.
//
//   TzkSqlGroupColumn      one grouping column: optional table qualifier,
//                          the column name and the comparison clause
//                          written after it (compare flags, LOCALE number,
//                          COLLATE name). The clause is kept and streamed
//                          but grouping does not read it: text groups
//                          compare case-sensitively.
//   TzkSqlGroupColumnList  the clause: a list owning its columns.
//
// Node stream bodies: docs/formats/node-stream-queries.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zksqlFieldRef.h"
#include "zksqlNode.h"

class TzkSqlCompareFlags;

class TzkSqlGroupColumn : public TzkSqlBaseColumn {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlBaseColumn::TzkSqlBaseColumn;
  ~TzkSqlGroupColumn() override;

  std::unique_ptr<TzkSqlCompareFlags> CompareFlags;
  // 0 when no LOCALE was written.
  int32_t LocaleNumber = 0;

  std::string GetCollationName() const { return collation_.Get(); }
  // A different name drops the token.
  void SetCollationName(std::string_view name) { collation_.Set(name); }
  void SetCollationToken(const TToken* token) noexcept { collation_.SetToken(token); }
  // "qualifier.column", or the column alone.
  std::string GetQualifiedName() const;

  // Copies the qualifier and the column name only (the comparison clause
  // stays with the original).
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  // Qualifier and column name, both ignoring case.
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  // " " then "qualifier." when qualified, then the column name.
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName collation_;
};

class TzkSqlGroupColumnList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  // Only GROUP BY columns ("Invalid class typecast").
  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  TzkSqlGroupColumn* GetItem(int32_t index) const {
    return static_cast<TzkSqlGroupColumn*>(TzkSqlNodeList::GetItem(index));
  }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  // "*", or some item's column name equal to `name` ignoring case.
  bool ContainsColumn(std::string_view name) const;
};

// Splits at the first `separator` into the parts before and after it, both
// upper-cased; without a separator the whole name is the first part.
std::pair<std::string, std::string> zkSqlSplitQualifiedName(std::string_view name, char separator);
