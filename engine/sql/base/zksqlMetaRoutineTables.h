// The row sources of the catalogue tables over the routine store and the
// system lists: "#FUNCTIONS", "#PROCEDURES", "#VIEWS", "#TRIGGERS",
// "#PROCEDURE_ARGUMENTS", "#FUNCTION_ARGUMENTS", "#SCHEMAS",
// "#COLLATIONS" and "#CODEPAGES".
//
// A row source walks its rows with First and Next and answers a column's
// value by its value selector; its column list gives name, type, units and
// selector in column order. The meta table of a name holds one source and
// makes one dictionary field per column whose value is the source's value
// of that selector.
//
// Store access: every read (name list, info, node stream) runs between the
// store's Lock and Unlock (TzkSqlPSMStoreGuard), never across a scan. Name
// lists are loaded once, at First.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllConst.h"
#include "zkllStringList.h"
#include "zkllVariant.h"
#include "zksqlMetaRoutineNodes.h"
#include "zksqlMetaTables.h"
#include "zksqlPSMDictionary.h"

// One column of a catalogue table.
struct TzkSqlMetaColumn {
  std::string Name;
  TzkFieldType Type;
  int32_t Units;
  int32_t Selector;
};

class TzkSqlMetaRows {
 public:
  virtual ~TzkSqlMetaRows() = default;
  virtual const std::vector<TzkSqlMetaColumn>& Columns() const noexcept = 0;
  virtual bool First() = 0;
  virtual bool Next() = 0;
  // The current row's value of the column with this selector (Null for
  // none); only valid after a First or Next that answered true.
  virtual TzkVariant GetValue(int32_t selector) const = 0;
};

// Holds the store for the guard's life.
class TzkSqlPSMStoreGuard {
 public:
  explicit TzkSqlPSMStoreGuard(TzkSqlPSMDictionary& store) : store_(store) { store_.Lock(); }
  ~TzkSqlPSMStoreGuard() { store_.Unlock(); }
  TzkSqlPSMStoreGuard(const TzkSqlPSMStoreGuard&) = delete;
  TzkSqlPSMStoreGuard& operator=(const TzkSqlPSMStoreGuard&) = delete;

 private:
  TzkSqlPSMDictionary& store_;
};

// ---- Value texts -----------------------------------------------------------------------

// "INSERT ", "UPDATE ", "DELETE " for the bits set, in that order.
std::u16string zkSqlTriggerEventsText(int32_t events);
// "BEFORE" for timing 0, "AFTER" otherwise.
std::u16string zkSqlTriggerTimingText(int32_t timing);
// "IN", "OUT", "INOUT" for kinds 0, 1, 2; empty for another kind.
std::u16string zkSqlArgumentKindText(uint8_t kind);
// The SQL type name; the "VARYING" name for the short, null-terminated and
// wide strings with decimals 0.
std::u16string zkSqlArgumentTypeText(TzkFieldType type, int32_t decimals);
// The type text of a function's result row: "<TABLE>" for a function that
// returns a table, else by the result type kind.
std::u16string zkSqlFunctionResultTypeText(const IzkSqlRoutineSignature& signature);
// The text without leading and trailing characters up to the blank.
std::string zkSqlTrimBlanks(std::string_view text);
// Wide text of an 8-bit catalogue text, cut to its first `limit` characters.
std::u16string zkSqlMetaText(std::string_view text, size_t limit = 128);

// ---- Stored routines ---------------------------------------------------------------------

// "#FUNCTIONS", "#PROCEDURES" (kind Function / Procedure) and "#VIEWS"
// (kind View, with TABLE_SCHEMA = `alias`).
class TzkSqlMetaRoutineRows final : public TzkSqlMetaRows {
 public:
  TzkSqlMetaRoutineRows(TzkSqlPSMDictionary& store, TzkSqlPSMKind kind, std::string alias);
  const std::vector<TzkSqlMetaColumn>& Columns() const noexcept override { return columns_; }
  bool First() override;
  bool Next() override;
  TzkVariant GetValue(int32_t selector) const override;

 private:
  TzkSqlPSMDictionary& store_;
  TzkSqlPSMKind kind_;
  std::string alias_;
  std::vector<TzkSqlMetaColumn> columns_;
  std::unique_ptr<TStringList> names_;
  int32_t position_ = 0;
};

// "#TRIGGERS". TRIGGER_CONDITION and TRIGGER_FOR_UPDATE_OF_COLUMN_LIST are
// as wide as the longest such text among the triggers stored when the
// source is made (at least 1), so that a copy of the rows keeps them whole.
class TzkSqlMetaTriggerRows final : public TzkSqlMetaRows {
 public:
  TzkSqlMetaTriggerRows(TzkSqlPSMDictionary& store, std::string alias);
  ~TzkSqlMetaTriggerRows() override;
  const std::vector<TzkSqlMetaColumn>& Columns() const noexcept override { return columns_; }
  bool First() override;
  bool Next() override;
  TzkVariant GetValue(int32_t selector) const override;

 private:
  // Rebuilds the current trigger's node (EInvalidCast for a node that is
  // no trigger definition) and reads its stored info.
  void LoadCurrent();

  TzkSqlPSMDictionary& store_;
  std::string alias_;
  std::vector<TzkSqlMetaColumn> columns_;
  std::unique_ptr<TStringList> names_;
  int32_t position_ = 0;
  std::unique_ptr<TzkSqlNode> node_;
  const IzkSqlTriggerDefinition* trigger_ = nullptr;
  bool found_ = false;
  std::string target_;
  std::u16string source_;
  std::u16string description_;
};

// "#PROCEDURE_ARGUMENTS" (kind Procedure) and "#FUNCTION_ARGUMENTS" (kind
// Function; each function has its result row before its arguments).
class TzkSqlMetaArgumentRows final : public TzkSqlMetaRows {
 public:
  TzkSqlMetaArgumentRows(TzkSqlPSMDictionary& store, TzkSqlPSMKind kind);
  ~TzkSqlMetaArgumentRows() override;
  const std::vector<TzkSqlMetaColumn>& Columns() const noexcept override { return columns_; }
  bool First() override;
  bool Next() override;
  TzkVariant GetValue(int32_t selector) const override;

 private:
  // Loads routines from `position` on until one has a row (a function
  // always has its result row); false after the last.
  bool SeekRoutine(int32_t position);
  void LoadRoutine();

  TzkSqlPSMDictionary& store_;
  TzkSqlPSMKind kind_;
  std::vector<TzkSqlMetaColumn> columns_;
  std::unique_ptr<TStringList> names_;
  int32_t routine_ = 0;
  // -1: the result row of a function.
  int32_t argument_ = 0;
  std::unique_ptr<TzkSqlNode> node_;
  const IzkSqlRoutineSignature* signature_ = nullptr;
};

// ---- System lists ------------------------------------------------------------------------

// A fixed list of (number, name) rows: "#COLLATIONS" and "#CODEPAGES"
// (number Word32, name WideString 128), "#SCHEMAS" (alias name 128, path
// as wide as the larger of 260 and the longest path).
class TzkSqlMetaListRows final : public TzkSqlMetaRows {
 public:
  struct TRow {
    int32_t Number;
    std::u16string Name;
    std::u16string Path;
  };
  const std::vector<TzkSqlMetaColumn>& Columns() const noexcept override { return columns_; }
  bool First() override;
  bool Next() override;
  TzkVariant GetValue(int32_t selector) const override;

  static std::unique_ptr<TzkSqlMetaListRows> Collations();
  static std::unique_ptr<TzkSqlMetaListRows> CodePages();
  // The aliases as the session lists them now ("name=path" lines), in the
  // session's order.
  static std::unique_ptr<TzkSqlMetaListRows> Schemas(const TStringList& aliasLines);

 private:
  TzkSqlMetaListRows(std::vector<TzkSqlMetaColumn> columns, std::vector<TRow> rows, bool schemas);
  std::vector<TzkSqlMetaColumn> columns_;
  std::vector<TRow> rows_;
  bool schemas_;
  size_t position_ = 0;
};

// ---- The meta tables over a row source ---------------------------------------------------

// A meta table whose columns and rows are those of its row source; the
// per-name classes only choose the source.
class TzkSqlDicTableRows : public TzkSqlDicTable {
 public:
  TzkSqlDicTableRows(TzkSqlNode* owner, TzkSqlDatabaseProxy& database, std::string_view name,
                     std::unique_ptr<TzkSqlMetaRows> rows);
  void GetMetaValue(int32_t column, TzkVariant& value) override;

 protected:
  bool DoFirst() override { return rows_->First(); }
  bool DoNext() override { return rows_->Next(); }

 private:
  std::unique_ptr<TzkSqlMetaRows> rows_;
  std::vector<int32_t> selectors_;
};

// The database proxy's routine store (a proxy always has one).
TzkSqlPSMDictionary& zkSqlMetaStoreOf(TzkSqlDatabaseProxy& database);
