// Data-definition statements.
//
// TzkSqlDDLRootNode is the base of every data-definition statement: it
// answers IsDDL, so the request root refuses to mix it with other work in
// one transaction, and it can check that it does not run inside an ATOMIC
// block, whose all-or-nothing promise a schema change (which commits on its
// own) would break. TzkSqlCREATE, TzkSqlDROP and TzkSqlALTER only group the
// statement families; they add nothing.
//
// The statement nodes (ALTER TABLE, CREATE TABLE, CREATE INDEX, DROP TABLE,
// DROP INDEX) and the element nodes they hold (column definitions, table
// constraints, LIKE clauses, index columns) keep their settings in public
// fields: the tree builder fills them, the statements read them. Names are
// TzkSqlTokenName (the token of the parsed text, or a text once set).
//
// Every statement opens its table exclusively (open mode 2) through the
// database proxy; the open is a unique_ptr, released on every way out.
// Schema changes restructure the table into a new file that replaces the
// old one only on success, so a failed change leaves the table as it was.
// Stream bodies: docs/formats/node-stream-statements.md.
//
// Threads: a statement runs on its request's thread; nothing is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksqlCast.h"
#include "zksqlConditions.h"
#include "zksqlDefinitions.h"
#include "zksqlFieldRef.h"
#include "zksqlLiterals.h"
#include "zksqlRootNode.h"

class TzkSqlDatabaseProxy;
class TzkSqlTableProxy;
class TzkSqlSELECT;
class TzkSqlFieldDefList;

class TzkSqlDDLRootNode : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;

  bool IsDDL() override;
  // Walks up the parents; the first enclosing request or statement block
  // whose ATOMIC flag is set raises "DDL statements not allowed in ATOMIC
  // blocks". Nothing when the statement does not answer IsDDL.
  void CheckNotInAtomicBlock();

  // Defaults of the DDL statements: nothing to prepare, simplify or
  // unprepare; no table or column reference (their dependants are found
  // through the routine store, not through them).
  void Prepare(bool preliminary, TzkSqlContext* context) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  // The proxy of the named database (the statement's own for an empty
  // name).
  TzkSqlDatabaseProxy& TargetDatabase(std::string_view databaseName) const;
  // Opens the table exclusively; a failure raises "Error in statement:
  // Unable to open table "<name>" " and the name's position text.
  std::unique_ptr<TzkSqlTableProxy> OpenExclusiveAt(TzkSqlDatabaseProxy& database, const TzkSqlTokenName& name);
  // The same with "Error in statement: Unable to open table: "<name>"".
  std::unique_ptr<TzkSqlTableProxy> OpenExclusive(TzkSqlDatabaseProxy& database, std::string_view name);
};

class TzkSqlCREATE : public TzkSqlDDLRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDDLRootNode::TzkSqlDDLRootNode;
};

class TzkSqlDROP : public TzkSqlDDLRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDDLRootNode::TzkSqlDDLRootNode;
};

class TzkSqlALTER : public TzkSqlDDLRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDDLRootNode::TzkSqlDDLRootNode;
};

// Referential actions of REFERENCES and FOREIGN KEY.
enum : int32_t { zkSqlRuleCascade = 0, zkSqlRuleRestrict = 1, zkSqlRuleSetNull = 2, zkSqlRuleSetDefault = 3 };

// ---- Column definition -----------------------------------------------------------------

class TzkSqlTableElement : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlTableElement(TzkSqlNode* parent);
  ~TzkSqlTableElement() override;

  std::unique_ptr<TzkSqlColumn> Column;
  TzkFieldType Type = zktInt32;
  int32_t Units = 1;
  int32_t Decimals = 0;
  int32_t AutoIncSeed = 1;
  int32_t AutoIncStep = 1;
  // zkSqlDefault* kinds; the literal belongs to kind 1.
  int32_t DefaultKind = 0;
  std::unique_ptr<TzkSqlLiteral> DefaultLiteral;
  bool NotNull = false;
  bool PrimaryKey = false;
  bool Unique = false;
  std::string PrimaryKeyName;
  std::string UniqueName;
  std::unique_ptr<TzkSqlCondExp> Check;
  std::string CheckName;
  bool References = false;
  TzkSqlTokenName ReferencedTable;
  std::unique_ptr<TzkSqlColumn> ReferencedColumn;
  int32_t OnUpdate = zkSqlRuleRestrict;
  int32_t OnDelete = zkSqlRuleRestrict;
  std::string ReferencesName;
  TzkWideString Description;
  // COLLATE 'name' or LOCALE n; CHARACTER SET 'name' or CODEPAGE n.
  std::string CollationName;
  int32_t LocaleId = 0;
  std::string CharacterSetName;
  int32_t CodePage = 0;
  std::unique_ptr<TzkSqlCompareFlags> CompareFlags;

  std::string GetName() const { return Column ? Column->GetName() : std::string(); }
  // Resolved from the name on first use: "Invalid collation name:%s",
  // "Invalid character set:%s" when no locale (code page) has it.
  int32_t ResolveLocale();
  int32_t ResolveCodePage();
  // Any locale setting given (locale, collation, code page, character set
  // or compare flags).
  bool HasLocaleOptions() const;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

// ---- Table constraint ------------------------------------------------------------------

// CHECK (condition), PRIMARY KEY (...), UNIQUE (...), or, with neither flag
// nor condition, FOREIGN KEY (...) REFERENCES table [(...)].
class TzkSqlTableConstraint : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlTableConstraint(TzkSqlNode* parent);
  ~TzkSqlTableConstraint() override;

  std::unique_ptr<TzkSqlCondExp> Check;
  std::string Name;
  std::vector<std::unique_ptr<TzkSqlColumn>> Columns;
  bool PrimaryKey = false;
  bool Unique = false;
  TzkSqlTokenName ReferencedTable;
  std::vector<std::unique_ptr<TzkSqlColumn>> ReferencedColumns;
  int32_t OnUpdate = zkSqlRuleRestrict;
  int32_t OnDelete = zkSqlRuleRestrict;

  bool IsForeignKey() const noexcept { return !PrimaryKey && !Unique && !Check; }
  TzkSqlColumn* AddColumn(std::string_view name);
  TzkSqlColumn* AddReferencedColumn(std::string_view name);

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

// ---- LIKE clause -----------------------------------------------------------------------

class TzkSqlCloneName : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;

  TzkSqlTokenName DatabaseName;
  TzkSqlTokenName TableName;
  // The number of column definitions written before the clause.
  int32_t Position = 0;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

// ---- ALTER TABLE -----------------------------------------------------------------------

enum class TzkSqlAlterKind : int32_t {
  AddColumn = 0,
  AlterColumn = 1,
  DropColumn = 2,
  AddConstraint = 3,
  DropConstraint = 4,
  ColumnDescription = 5,
  TableDescription = 6,
  RenameTable = 7,
};

// The restrict option of RENAME and CAST.
enum : uint8_t { zkSqlRestrictNone = 0, zkSqlRestrictIgnore = 1, zkSqlRestrictRestrict = 2 };

class TzkSqlALTERTABLE : public TzkSqlALTER {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlALTERTABLE(TzkSqlNode* parent);
  ~TzkSqlALTERTABLE() override;

  TzkSqlAlterKind Kind = TzkSqlAlterKind::AddColumn;
  bool IfExists = false;
  TzkSqlTokenName TableName;
  TzkSqlTokenName DatabaseName;
  // Kinds 1, 2, 5.
  std::unique_ptr<TzkSqlColumn> Column;
  // Kind 0.
  std::unique_ptr<TzkSqlTableElement> ColumnDefinition;
  // Kind 3.
  std::unique_ptr<TzkSqlTableConstraint> TableConstraint;
  // Kind 4.
  std::string ConstraintName;
  // Kind 1: SET DEFAULT (zkSqlDefault* kinds, 0 NULL) and its literal,
  // DROP DEFAULT, the NOT NULL changes.
  int32_t DefaultKind = 0;
  std::unique_ptr<TzkSqlLiteral> DefaultLiteral;
  bool DropDefault = false;
  bool AddNotNull = false;
  bool DropNotNull = false;
  // Kind 1: CAST [AS] type.
  bool Cast = false;
  TzkFieldType NewType = zktInt32;
  int32_t Units = 0;
  int32_t Decimals = 0;
  std::string CharacterSetName;
  int32_t CodePage = 0;
  std::string CollationName;
  int32_t LocaleId = 0;
  std::unique_ptr<TzkSqlCompareFlags> CompareFlags;
  // Kind 1: RENAME [TO] name; kind 7: the new table name.
  bool RenameColumn = false;
  std::string NewName;
  uint8_t RestrictOption = zkSqlRestrictNone;
  // Kinds 5 and 6.
  TzkWideString ColumnDescription;
  TzkWideString TableDescription;
  // Never set by the parser; copied, compared and streamed.
  std::string ExtraName;

  int32_t ResolveLocale();
  int32_t ResolveCodePage();

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  // Every kind but 7 answers 0 and raises on failure; kind 7 answers the
  // server rename's code.
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ClosesPreviousStatements() override;

 private:
  void AddColumnTo(TzkSqlContext* context, TzkSqlDatabaseProxy& database, std::unique_ptr<TzkSqlTableProxy>& table);
  TzkErrorCode AlterColumnOf(TzkSqlContext* context, TzkSqlDatabaseProxy& database, TzkSqlTableProxy& table);
  void DropColumnOf(TzkSqlDatabaseProxy& database, TzkSqlTableProxy& table);
  void AddConstraintTo(TzkSqlDatabaseProxy& database, std::unique_ptr<TzkSqlTableProxy>& table);
  void DropConstraintOf(TzkSqlDatabaseProxy& database, std::unique_ptr<TzkSqlTableProxy>& table);
  TzkErrorCode RenameTableTo(TzkSqlDatabaseProxy& database, std::unique_ptr<TzkSqlTableProxy>& table);
  // The dependency checks of renaming, recasting or dropping column
  // `column` ("renamed", "recast", "dropped").
  void CheckColumnDependants(TzkSqlDatabaseProxy& database, TzkSqlTableProxy& table, const std::string& column,
                             std::string_view verb);
};

// ---- CREATE TABLE ----------------------------------------------------------------------

class TzkSqlCREATETABLE : public TzkSqlCREATE {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlCREATETABLE(TzkSqlNode* parent);
  ~TzkSqlCREATETABLE() override;

  TzkSqlTokenName TableName;
  TzkSqlTokenName DatabaseName;
  // Kilobytes: 4, 8, 16, 32 or 64.
  int32_t BlockSize = 4;
  int32_t InitialSize = 4;
  int32_t GrowSize = 1;
  TzkWideString Description;
  std::string StorageEngine;
  std::string EncryptionEngine;
  std::string EncryptionPassword;
  // DEFAULT CHARACTER SET / CODEPAGE, DEFAULT COLLATE / LOCALE.
  std::string CharacterSetName;
  int32_t CodePage = 0;
  TzkSqlTokenName CollationName;
  int32_t LocaleId = 0;
  std::unique_ptr<TzkSqlCompareFlags> DefaultCompareFlags;
  std::vector<std::unique_ptr<TzkSqlTableElement>> Elements;
  std::vector<std::unique_ptr<TzkSqlTableConstraint>> Constraints;
  std::vector<std::unique_ptr<TzkSqlCloneName>> Likes;
  // AS query WITH [NO] DATA.
  std::unique_ptr<TzkSqlNode> Query;
  std::unique_ptr<TzkSqlNodeList> ColumnNames;
  bool NoData = false;

  TzkSqlTableElement* AddElement(std::unique_ptr<TzkSqlTableElement> element);
  TzkSqlTableConstraint* AddConstraint(std::unique_ptr<TzkSqlTableConstraint> constraint);
  TzkSqlCloneName* AddLike(std::unique_ptr<TzkSqlCloneName> like);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  void Unprepare() override;
  // The database name and the default compare flags have no stream form.
  bool KeepsMeaningInNodeStream() const override;

 private:
  void CreateFromQuery(TzkSqlContext* context, TzkSqlDatabaseProxy& database, const std::string& name);
  void CreateFromDefinition(TzkSqlContext* context, TzkSqlDatabaseProxy& database, const std::string& name);
  bool prepared_ = false;
};

// ---- CREATE INDEX ----------------------------------------------------------------------

// Null placement of an index column.
enum : int32_t {
  zkSqlNullsAtTop = 0,
  zkSqlNullsAtBottom = 1,
  zkSqlNullsAsAscend = 2,
  zkSqlNoNulls = 3,
  zkSqlNullsOnly = 4,
};

class TzkSqlIndexElement : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlIndexElement(TzkSqlNode* parent);
  ~TzkSqlIndexElement() override;

  std::unique_ptr<TzkSqlColumn> Column;
  bool Descending = false;
  bool IgnoreCase = false;
  std::unique_ptr<TzkSqlCompareFlags> CompareFlags;
  std::string CollationName;
  int32_t LocaleId = 0;
  int32_t Nulls = zkSqlNullsAtTop;

  // The locale, from the collation name on first use: "Unknown
  // collation:%s" when no locale has it.
  int32_t ResolveLocale();

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  // Resolves a collation name first, so the stored locale is the one the
  // statement builds with (an unknown name raises before anything is
  // written).
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlCREATEINDEX : public TzkSqlCREATE {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlCREATEINDEX(TzkSqlNode* parent);
  ~TzkSqlCREATEINDEX() override;

  bool Unique = false;
  bool Primary = false;
  TzkSqlTokenName IndexName;
  TzkSqlTokenName TableName;
  TzkSqlTokenName DatabaseName;
  std::vector<std::unique_ptr<TzkSqlIndexElement>> Elements;

  TzkSqlIndexElement* AddElement(std::unique_ptr<TzkSqlIndexElement> element);

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
};

// ---- DROP TABLE, DROP INDEX ------------------------------------------------------------

class TzkSqlDROPTABLE : public TzkSqlDROP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDROP::TzkSqlDROP;

  bool IfExists = false;
  TzkSqlTokenName TableName;
  TzkSqlTokenName DatabaseName;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  // Earlier statements' cursors on the table must close first.
  bool ClosesPreviousStatements() override;
  // The database name has no stream form.
  bool KeepsMeaningInNodeStream() const override;
};

class TzkSqlDROPINDEX : public TzkSqlDROP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDROP::TzkSqlDROP;

  bool IfExists = false;
  TzkSqlTokenName IndexName;
  TzkSqlTokenName TableName;
  TzkSqlTokenName DatabaseName;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
};

// Registers the nine node classes with the node-stream registry (ALTER
// TABLE, CREATE INDEX, CREATE TABLE, DROP INDEX, DROP TABLE, index
// element, table constraint, table element, LIKE clause); the end
// unregisters them, so the library can start again in one process.
void zksqlDataDefRegisterClasses();
void zksqlDataDefUnregisterClasses() noexcept;

// Name prefixes of the indexes the SQL constraints make.
inline constexpr const char* zkSqlPrimaryKeyIndexPrefix = "$SQL$PRIMARYKEY$INDEX#";
inline constexpr const char* zkSqlUniqueIndexPrefix = "$SQL$UNIQUE$INDEX#";
inline constexpr const char* zkSqlForeignKeyIndexPrefix = "$SQL$FOREIGNKEY$DETAIL$INDEX#";
// The master table named by a foreign-key detail index: the text after the
// first "$" that follows the prefix; empty for another name.
std::string zkSqlMasterOfDetailIndex(std::string_view indexName);
