// The JOIN node of unit zksqlTableExp (zksqlJoin.cpp): one joined table
// (left CROSS JOIN right, or left [NATURAL] [INNER | LEFT | RIGHT | FULL
// [OUTER]] JOIN right [ON c | USING (cols)]), its USING list, and the
// result table it materialises through the row builder.
//
// A join is always the operand of a query expression (TzkSqlTableExp),
// which a FROM item holds as its derived query or which is a statement.
// Chains are left-deep: a JOIN b JOIN c is (a JOIN b) JOIN c, the left item
// of the outer join being a FROM item over a query expression holding the
// inner one.
//
// Result: one column per result name (NATURAL/USING pairs merged into one
// column), rows written by the row builder with the outer-join kind. The
// result is valid for one execution of the request: a later execution, a
// correlated join and a join inside a routine or loop refill it in place
// (same table object, so that the SELECT reading it keeps its fields).
//
// Threads: a running statement uses the join between BeginUse and EndUse;
// a close request from another user of a source table unprepares the join
// only while its use count is 0 and its request is not executing.
//
// Stream body (class version 1): Int32 join type (0-4, else the stream read
// error); byte NATURAL; node left item; node right item; byte 1 + ON node or
// byte 0; byte 1 + USING list node or byte 0. See
// docs/formats/node-stream.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksqlTableExp.h"

class TzkSqlCondExp;
class TzkSqlFieldProxy;
class TzkSqlSimpleExpression;

enum TzkSqlJoinType : uint8_t {
  jtCross = 0,
  jtInner = 1,
  jtLeftOuter = 2,
  jtRightOuter = 3,
  jtFullOuter = 4,
};

inline constexpr const char* SSqlNaturalWithOn = "ON clause on natural joins not allowed";
inline constexpr const char* SSqlNaturalWithUsing = "USING clause on natural joins not allowed";
inline constexpr const char* SSqlOnOrUsingExpected = "ON or USING clause expected";
inline constexpr const char* SSqlJoinOnNotBoolean = "An ON condition of a JOIN must be an expression of Boolean type: ";

// One column name of a USING list.
class TzkSqlUsingItem : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  // Names compared without regard to case.
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  // A blank and the name.
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName name_;
};

class TzkSqlUsingList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  // Only USING items ("Invalid class typecast").
  TzkSqlNode* Add(std::unique_ptr<TzkSqlNode> node) override;
  TzkSqlUsingItem* GetItem(int32_t index) const { return static_cast<TzkSqlUsingItem*>(TzkSqlNodeList::GetItem(index)); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Contains(const std::string& name) const;
};

// Join keys read straight from a plain column's bytes in the record
// buffer, bypassing the variant a value read makes: the integer types
// (their "=" is exact). Not for calculated columns or meta-table fields,
// whose values come from elsewhere. `Int32Range`: every value of the type
// fits a signed 32-bit integer.
enum class TzkSqlNativeKey : uint8_t { None, Int64Range, Int32Range };
TzkSqlNativeKey zkSqlNativeKeyKind(const TzkSqlFieldProxy& field);
// The value of a column zkSqlNativeKeyKind accepts in the owner's current
// record; false when it is NULL.
bool zkSqlReadNativeKey(const TzkSqlFieldProxy& field, int64_t& value);
// The stored value of an integer column of such a type: the type's fixed
// size, little-endian, as zkStoreIntegerNative writes it.
int64_t zkSqlLoadNativeKey(TzkFieldType type, const uint8_t* data) noexcept;

// Tests only: JOIN node results handed over to their reading SELECT's
// result (TzkSqlJoinTableExp::HandOverResult) since the process began.
uint64_t zkSqlJoinResultsHandedOverForTesting() noexcept;

class TzkSqlJoinTableExp : public TzkSqlLockNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlJoinTableExp(TzkSqlNode* parent);
  ~TzkSqlJoinTableExp() override;

  TzkSqlJoinType JoinType = jtInner;
  bool Natural = false;
  std::unique_ptr<TzkSqlCondExp> OnCondition;
  std::unique_ptr<TzkSqlUsingList> Using;

  TzkSqlTableRef* LeftItem() const noexcept { return left_.get(); }
  TzkSqlTableRef* RightItem() const noexcept { return right_.get(); }
  // Free the item they replace.
  void SetLeftTable(std::unique_ptr<TzkSqlTableRef> item);
  void SetRightTable(std::unique_ptr<TzkSqlTableRef> item);
  // Hands an item out (the rewrites move items of a flattened join).
  std::unique_ptr<TzkSqlTableRef> TakeLeftTable();
  std::unique_ptr<TzkSqlTableRef> TakeRightTable();

  bool IsPrepared() const noexcept { return prepared_; }
  // Counts the join's preparations: an enclosing SELECT that read the
  // join's result prepares again when the join was prepared again (a close
  // request unprepared it), since its star expansions name the columns of
  // the old preparation.
  uint64_t Preparations() const noexcept { return preparations_; }
  TzkSqlTableProxy* LeftTableProxy() const noexcept { return leftTable_; }
  TzkSqlTableProxy* RightTableProxy() const noexcept { return rightTable_; }
  TzkSqlCondExp* GeneratedCondition() const noexcept { return generated_.get(); }
  // The result names in order.
  std::vector<std::string> GetResultNames() const;

  void Prepare(TzkSqlContext* context);
  // The filled result (cached for the execution; refilled in place when
  // older, correlated or inside a routine or loop).
  TzkSqlTableProxy* GetResultTable(TzkSqlContext* context);
  // A fresh result; its cursor goes to the caller.
  void Execute(TzkSqlContext* context, bool& live, int32_t& rowsRead, TzkAbstractCursor*& cursor);
  // Structure only (execute false) or filled.
  void EnsureResult(bool execute, TzkSqlContext* context);
  TzkSqlTableProxy* ResultTable() const noexcept { return result_.get(); }
  // The filled result's rows become `target`'s (a reader's result table of
  // the same layout: the two tables exchange cursors, nothing is copied);
  // this join's result is then empty and marked unfilled, so the next
  // reader fills it again. False, and nothing changed, when there is no
  // filled result of this execution or the layouts differ.
  bool HandOverResult(TzkSqlTableProxy& target);

  TzkSqlTableProxy* FindTableProxy(TzkSqlContext* context, TzkSqlNode* requester, const std::string& qualifier);
  TzkSqlFieldProxy* FindColumn(const std::string& qualifier, const std::string& name, TzkSqlContext* context,
                               const std::string& posText);
  TzkSqlFieldProxy* MapSourceField(TzkSqlFieldProxy* field, TzkSqlContext* context);
  TzkSqlTableProxy* CollectTableColumns(const std::string& qualifier, std::vector<TzkSqlFieldProxy*>& list,
                                        TzkSqlContext* context);
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& column);
  bool IsCorrelated(TzkSqlContext* context);
  bool Simplify();
  bool UsesTemporaryTable();
  bool UsesTable(const TzkSqlTableProxy* table);
  bool IsAmbiguousColumn(const std::string& name);
  // Some FROM item of the owning statement (sub-queries included) opened a
  // meta table; computed once.
  bool ContainsMetaTable();
  TzkSqlReexecuteHook GetReexecuteHook();
  void Reexecute(TzkSqlContext* context);
  void Unprepare();
  // A source table's close request: unprepares only while nobody uses the
  // join and its request is not executing; true when it did.
  static bool TableCloseRequested(void* data, TzkAbstractCursor* cursor);
  // The item's alias, else its table name, names the qualifier (either
  // side, or a join below a derived side).
  bool CanResolveQualifier(const std::string& qualifier, TzkSqlContext* context);
  bool IsInRoutineOrLoop() const;
  // Some item, or an item of a join below a derived side, has the
  // qualifier as alias or table name.
  bool NamesTable(const std::string& qualifier) const;
  // The result names of the columns that come from the side named
  // `qualifier` (looking into joins below derived sides), in result order:
  // what `qualifier.*` stands for.
  std::vector<std::string> SideColumnNames(const std::string& qualifier, TzkSqlContext* context);

  // ---- TzkSqlNode ----
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext* context, bool inAggregate, const std::string& qualifier,
                                  const std::string& name, const std::string& posText, TzkSqlNode* requester,
                                  int32_t depth, bool& isOuterReference, bool raiseIfMissing) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  // The cached join test asked through a result table's owner:
  // ContainsMetaTable.
  bool QueryJoinTest() override { return ContainsMetaTable(); }

 private:
  struct TResultColumn {
    std::string Name;
    TzkSqlFieldProxy* Field = nullptr;                    // a source field, or
    std::unique_ptr<TzkSqlSimpleExpression> Coalesce;     // FULL OUTER merged pair
    bool Merged = false;
    TzkSqlFieldProxy* LeftSource = nullptr;               // both sources of a merged pair
    TzkSqlFieldProxy* RightSource = nullptr;
    int32_t Slot = -1;  // its field in the result table; -1: left out (no reference names it)
  };

  void DoPrepare(TzkSqlContext* context);
  // The result table's fields standing for the side named `qualifier`.
  void SideFields(const std::string& qualifier, TzkSqlContext* context, std::vector<TzkSqlFieldProxy*>& out);
  void DoUnprepare() noexcept;
  // Refills the result of each derived side that no re-execute hook runs
  // (a query not correlated to an outer one) for this execution; true when
  // one of them is another table, or has other fields, now (its query was
  // prepared again).
  bool RefreshDerivedSides(TzkSqlContext* context);
  void FreeResultColumns() noexcept;
  bool HasResultName(const std::string& name) const;
  std::string ExposedName(const TzkSqlTableRef& item) const;
  std::unique_ptr<TzkSqlSimpleExpression> ColumnExpression(TzkSqlNode* parent, const std::string& qualifier,
                                                           TzkSqlFieldProxy* field);
  // One merged pair: the equality into `term`, the result column.
  void MergePair(TzkSqlContext* context, class TzkSqlCondTerm& term, TzkSqlFieldProxy* left, TzkSqlFieldProxy* right);
  void BuildNaturalColumns(TzkSqlContext* context);
  void BuildUsingColumns(TzkSqlContext* context);
  void BuildOnColumns();
  void CheckQualifiedUsingReferences();
  // Which result columns the result table holds (Slot).
  void AssignResultSlots();
  // The result table's field of column i (a column left out raises).
  TzkSqlFieldProxy* ResultField(size_t i) const;
  std::unique_ptr<TzkSqlTableProxy> BuildResult(bool execute, TzkSqlContext* context,
                                                std::unique_ptr<TzkSqlTableProxy> reuse, int32_t& rowsRead);
  TzkSqlDatabaseProxy& Database() const;
  TzkSqlRootNode* Statement() const;

  TzkSqlSELECT* EnclosingSelect() const;
  // A side's table freed elsewhere (a derived side unprepared by its own
  // close request): forgotten, and the join prepares again at its next use.
  static void SideFreed(void* data, TzkSqlTableProxy* table);
  void ReleaseSides() noexcept;

  std::unique_ptr<TzkSqlTableRef> left_;
  std::unique_ptr<TzkSqlTableRef> right_;
  bool prepared_ = false;
  uint64_t preparations_ = 0;
  TzkSqlTableProxy* leftTable_ = nullptr;
  TzkSqlTableProxy* rightTable_ = nullptr;
  // The sides' fields as the preparation bound them (the ON condition and
  // the row builder point at them): a derived side whose query was
  // prepared again may hand out the same table with other fields.
  std::vector<TzkSqlFieldProxy*> leftFields_;
  std::vector<TzkSqlFieldProxy*> rightFields_;
  TzkSqlReexecuteHook leftHook_;
  TzkSqlReexecuteHook rightHook_;
  std::vector<TResultColumn> columns_;
  std::unique_ptr<TzkSqlRowBuilder, TzkSqlRowBuilderDeleter> rowBuilder_;
  std::unique_ptr<TzkSqlCondExp> generated_;
  std::unique_ptr<TzkSqlTableProxy> result_;
  // The result of before an Unprepare: an enclosing SELECT may hold its
  // field proxies, so a new result of the same layout moves its cursor
  // into this object instead of replacing it.
  std::unique_ptr<TzkSqlTableProxy> spare_;
  bool resultFilled_ = false;
  int64_t resultExecution_ = 0;
  bool outerResolved_ = false;
  bool metaTable_ = false;
  bool metaTableComputed_ = false;
};
