// Views: CREATE VIEW stores its own node (with the source text and the
// description) in the database's view store; DROP VIEW removes it after
// checking that no stored object refers to it; zkOpenView runs a stored
// view for a FROM item.
//
// A stored view is the node stream of its CREATE VIEW node. Opening reads
// a private copy under the request block, runs its query to a result table
// and hands the FROM item a clone of that table, so the rows stay readable
// after the copy is freed. An opening counts one level of the routine
// nesting limit: a view that reads itself (directly or through other
// views; CREATE VIEW never prepares its query, so a view dropped and
// re-created can come to read itself) stops at the limit instead of
// exhausting the stack.
//
// Neither statement calls CheckNotInAtomicBlock: both run inside ATOMIC
// blocks. Every store access holds the store's lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zksqlDataDef.h"
#include "zksqlRootNode.h"

class TzkSqlTableExp;
class TzkSqlTableProxy;
class TzkSqlDatabaseProxy;

class TzkSqlCREATEVIEW : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlCREATEVIEW(TzkSqlNode* parent);
  ~TzkSqlCREATEVIEW() override;

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  void SetDatabaseName(std::string_view name) { databaseName_.Set(name); }
  void SetDatabaseNameToken(const TToken* token) noexcept { databaseName_.SetToken(token); }
  // The description: the token's unquoted text while a token is held.
  std::u16string GetDescription() const;
  void SetDescription(std::u16string_view text);
  void SetDescriptionToken(const TToken* token) noexcept { descriptionToken_ = token; }
  // " at line %d, pos %d" of the name token; empty without one.
  std::string GetPositionText() const { return name_.PosText(); }

  // The view's column names (TzkSqlInsertItem), optional; and its query.
  std::unique_ptr<TzkSqlNodeList> Columns;
  std::unique_ptr<TzkSqlTableExp> Query;
  // The statement as written (8-bit), set by the tree builder; stored with
  // the view, never streamed.
  std::string SourceText;

  // The view's database and that of every root node of the query.
  void SetDatabase(IzkSqlDatabaseLink* database) override;

  void Prepare(bool, TzkSqlContext*) override {}
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool IsDDL() override { return true; }
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName name_;
  TzkSqlTokenName databaseName_;
  const TToken* descriptionToken_ = nullptr;
  std::u16string description_;
};

class TzkSqlDROPVIEW : public TzkSqlDROP {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlDROPVIEW(TzkSqlNode* parent);
  ~TzkSqlDROPVIEW() override;

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  void SetDatabaseName(std::string_view name) { databaseName_.Set(name); }
  void SetDatabaseNameToken(const TToken* token) noexcept { databaseName_.SetToken(token); }
  bool IfExists = false;

  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName name_;
  TzkSqlTokenName databaseName_;
};

// Stores the view under the store lock: nothing is stored when writing the
// node fails. The store refuses a blank or taken name.
void zkStoreView(TzkSqlDatabaseProxy& database, std::string_view name, std::u16string_view description,
                 const TzkSqlCREATEVIEW& view, std::string_view sourceText);
// The view's rows for a FROM item (`requester`, the owner of the answered
// table); nullptr when the database has no view of the name.
std::unique_ptr<TzkSqlTableProxy> zkOpenView(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                             TzkSqlNode* requester, const std::string& name);

// Registers the two classes, makes the view store's searches read CREATE
// VIEW nodes and installs zkOpenView for the FROM items.
void zksqlViewsRegisterClasses();
void zksqlViewsUnregisterClasses() noexcept;
