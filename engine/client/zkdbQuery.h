// The statement dataset and the query: SQL text run on a database.
//
// TzkStatementDataSet is a dataset whose engine cursor is the result of an
// SQL statement. A statement can be prepared once (an engine statement
// kept by the dataset) or run in one direct engine call; either way its
// parameters travel by position in a TzkSqlParamList and its prepare, set-
// parameters, execute and get-parameters stages report their messages in
// streams. TzkQuery adds the SQL lines and the parameter scanner, which
// replaces every ":name" outside quotes and comments by "?".
//
// Execution reply, as the client reads it (little-endian, from the
// position the engine left):
//
//   with a result cursor     Int8 live, Int32 current index number (unused)
//   without one              Int32 rows affected
//   then                     Int32 rows read, Int32 log line count n,
//                            n x (Int32 length, length bytes of text;
//                            a length of 0 or less carries no bytes)
//
// Error streams of the four stages: Int32 length, then that many bytes of
// the engine's message (empty stream: no message). Every length and count
// is checked against the bytes the stream holds (15498 when it lies).
//
// Statement lifetime: an explicit Prepare keeps the engine statement until
// the SQL changes, RequestLive changes, the database stops or the dataset
// is freed; a direct execution allocates none on the client side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zkdbDataset.h"
#include "zkllStringList.h"
#include "zkplDB.h"

class TzkStatementDataSet;

inline constexpr const char* SzkNoSQLStatement = "No SQL statement specified";
inline constexpr const char* SzkQueryPrepareFailed = "Query preparation failed: %s%s";
inline constexpr const char* SzkQuerySetParamsFailed = "Query set parameters failed: %s%s";
inline constexpr const char* SzkQueryGetParamsFailed = "Query get parameters failed: %s%s";
inline constexpr const char* SzkQueryExecFailed = "Query execution failed: %s%s";
// The info entry of a failed execution that holds the statement log lines
// as comma text.
inline constexpr const char* SzkSqlLogInfoName = "SqlLog";
// The code page of parameter texts.
inline constexpr int zkParamCodePage = 65001;

// The lines of a comma text: items separated by commas or blanks, an item
// in double quotes keeps its blanks and commas ("" is one quote).
void zkSetCommaText(TStringList& list, std::string_view text);

// Walks SQL text skipping quoted runs and comments; Next answers the
// position of the next character outside them, npos at the end of the text
// or at its first character 0.
//
// Rules: "--" and "//" open a line comment, ended by a line feed or
// carriage return (which is then an ordinary character); "/*" opens a block
// comment, block comments nest and "*/" closes one level; a quote
// character (' or ") opens a run that only the same quote character ends
// (a doubled quote ends the run and opens the next at once).
class TzkSqlTextScanner {
 public:
  explicit TzkSqlTextScanner(std::string_view text) noexcept;
  size_t Next() noexcept;
  // Scanning resumes at `position`, which lies outside quotes and comments.
  void SetPosition(size_t position) noexcept { position_ = position; }
  // The end of the scanned text (the first character 0 or the size).
  size_t End() const noexcept { return end_; }

 private:
  std::string_view text_;
  size_t end_;
  size_t position_ = 0;
  int blockDepth_ = 0;
  bool lineComment_ = false;
  char previous_ = 0;
};

// The master link of a statement dataset: a record change or activation of
// the master reopens an open statement dataset with the master's values.
class TzkStatementDataSetDataLink : public TDetailDataLink {
 public:
  explicit TzkStatementDataSetDataLink(TzkStatementDataSet* dataSet) noexcept : dataSet_(dataSet) {}
  TDataSet* DetailDataSet() const override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;

 private:
  void Reopen();
  TzkStatementDataSet* dataSet_;
};

class TzkStatementDataSet : public TzkDataset {
  ZK_CLASS_INFO(TzkClassInfo)
  friend class TzkStatementDataSetDataLink;

 public:
  // ---- Properties
  TParams& Params() noexcept { return params_; }
  const TParams& Params() const noexcept { return params_; }
  // Assigns the values only (by name).
  void SetParams(const TParams& value) { params_.AssignValues(value); }
  TParam& ParamByName(std::string_view name) const { return params_.ParamByName(name); }
  bool RequestLive() const noexcept { return requestLive_; }
  // The dataset must be inactive; the prepared statement is released.
  void SetRequestLive(bool value);
  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool value) noexcept { readOnly_ = value; }
  // The master data source; a source leading back to this dataset raises
  // "Circular data link with data source [%s]".
  TDataSource* DataSource() const noexcept { return masterLink_.DataSource(); }
  void SetDataSource(TDataSource* source);
  TDataSource* GetDataSource() const override { return masterLink_.DataSource(); }

  // ---- Results of the last execution
  // -1 until a statement without result cursor ran.
  int32_t RowsAffected() const noexcept { return rowsAffected_; }
  int32_t RowsRead() const noexcept { return rowsRead_; }
  // The statement log lines of the last execution or of its error.
  const TStringList& LogLines() const noexcept { return logLines_; }
  // The engine returned an updatable result cursor.
  bool Live() const noexcept { return live_; }
  // The parameter list of the last execution.
  const TzkSqlParamList& ParamList() const noexcept { return paramList_; }

  // ---- Statements
  bool Prepared() const noexcept { return statement_ != nullptr; }
  // Prepares explicitly (nothing when prepared); the statement is freed
  // when anything raises.
  virtual void Prepare();
  // Frees the prepared statement; a closed dataset whose holder is not in
  // a state step also deactivates its holder.
  void ReleaseStatement();
  void UnPrepare() { ReleaseStatement(); }
  // Runs the statement on an inactive dataset; a result cursor is freed at
  // once.
  void Execute();

  // One entry per parameter into ParamList (see zkdbQuery.cpp); answers
  // whether a parameter returns a value.
  bool BuildParamList();
  // Takes the returned values of `list` into the parameters: 9986 when the
  // list does not match them in count and direction.
  void ReadOutParams(const TzkSqlParamList& list);

  // ---- Dataset operations
  // Open, the result live, neither the dataset nor its database read-only.
  bool GetCanModify() const override;
  void SetActive(bool value) override;

  // ---- Provider operations
  void PSExecute() { Execute(); }
  TParams& PSGetParams() noexcept { return params_; }
  // With parameters: they replace Params (names and all); the dataset
  // closes and resets.
  void PSSetParams(const TParams& params);

 protected:
  TzkStatementDataSet();
  ~TzkStatementDataSet() override;
  void BeforeDestruction() override;

  // The statement's language (0 SQL) and text.
  virtual void GetStatementText(int32_t& language, std::string& text) const = 0;
  // Raises `code` with `format` and the message at the start of `stream`
  // ("\r\n" + text); without a message the plain code. Nothing for 0.
  void CheckStatementError(TzkErrorCode code, const char* format, TStream* stream);

  IzkDatabaseCursorHolder::TzkKind HolderKind() const override {
    return IzkDatabaseCursorHolder::TzkKind::Statement;
  }
  void OpenEngineCursor() override;
  // Only a live result takes writes (a result that is not is never
  // modifiable): no client-side defaults and validations for the others.
  bool MayWriteRecords() const override { return live_; }
  // A result of the same fields takes the previous open's fields,
  // definitions and mappers again.
  bool KeepsLayout() const override { return true; }
  void CursorHolderStopped() override;
  void CheckDatasetInactive() override;
  void ReleaseEngineStatement() override { ReleaseStatement(); }
  // The master's fields' values into every parameter not bound.
  void SetParamsFromMaster();
  // Replaces the parameters by copies of `source`.
  void CopyParams(const TParams& source);

 private:
  // Runs the statement; a result cursor comes back in `cursor`.
  void RunStatement(TzkServerObjectPtr<TzkAbstractCursor>& cursor);
  void RunStatementSteps(TzkServerObjectPtr<TzkAbstractCursor>& cursor);
  void ReadReply(TzkCustomMemoryStream& reply, bool withCursor);
  void ResetResults() noexcept;
  TzkAbstractDatabase* EngineDatabaseChecked();

  TzkServerObjectPtr<TzkAbstractStatement> statement_;
  TzkStatementDataSetDataLink masterLink_{this};
  int32_t rowsAffected_ = -1;
  int32_t rowsRead_ = 0;
  TParams params_;
  bool requestLive_ = false;
  bool readOnly_ = false;
  bool live_ = false;
  bool preparedAtOpen_ = false;
  TStringList logLines_;
  TzkSqlParamList paramList_;
  bool returnsValues_ = false;
};

// SQL lines whose changes are announced: OnChange runs after every change,
// once per update bracket.
//
// Text set whole (SetText: a one-shot query's text) is kept as the one
// string Text() answers, and split into lines only when someone asks for
// them (Count, operator[], Lines) or changes a line (Add, Clear, Assign).
// Invariant: the text, the lines or both stand for the content; when both
// do they agree (Text() is every line followed by a carriage return and a
// line feed, and the lines are what TStringList::SetText makes of it).
// The heap room of a freed query's text stays with the thread (up to 4 KB)
// and the next text set whole is written into it, emptied first.
class TzkSQLLines {
 public:
  TzkSQLLines() = default;
  // The text's room stays with the thread for the next query's text.
  ~TzkSQLLines();
  // Lines belong to their query (its change event, the text it borrows).
  TzkSQLLines(const TzkSQLLines&) = delete;
  TzkSQLLines& operator=(const TzkSQLLines&) = delete;
  int Count() const { return Lines().Count(); }
  const std::string& operator[](int index) const { return Lines()[index]; }
  const TStringList& Lines() const;
  // Every line followed by a carriage return and a line feed.
  const std::string& Text() const;
  // Whether Text() equals `text` (without building it).
  bool TextEquals(std::string_view text) const noexcept;
  void SetText(std::string_view text);
  void Add(std::string line);
  void Clear();
  void Assign(const TStringList& lines);
  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate();

  // Lends the text to `keeper` (nullptr: to no one): while lent, the text
  // stands for what the keeper would hold (a query's processed text when it
  // equals the text), and the first change copies the text into the keeper
  // before anything changes, and ends the loan. So a change inside an
  // update bracket leaves the keeper with the text of before the bracket.
  void LendText(std::string* keeper) noexcept { keeper_ = keeper; }
  // The lent text (valid while lent: every change ends the loan first).
  const std::string* LentText() const noexcept { return keeper_ != nullptr ? &text_ : nullptr; }

  std::function<void()> OnChange;

 private:
  void Changed();
  // Ends a loan of the text, its keeper given a copy first.
  void EndLoan();
  // The lines stand (split from the text when only it stood); the text
  // stands no more.
  TStringList& EditLines();
  mutable TStringList lines_;
  mutable std::string text_;
  mutable bool linesValid_ = true;
  mutable bool textValid_ = true;
  int updateCount_ = 0;
  bool pending_ = false;
  std::string* keeper_ = nullptr;
};

class TzkQuery : public TzkStatementDataSet {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkQuery();

  // The parameter scanner: replaces every parameter of `text` by "?" in
  // `processed` and, with `createParams`, adds one parameter of unknown
  // type and direction per occurrence to `params` (duplicates kept). An
  // empty text leaves `processed` untouched.
  static void ParseSQL(std::string_view text, bool createParams, std::string& processed, TParams& params);

  TzkSQLLines& SQL() noexcept { return sql_; }
  // Replaces the lines when the text differs (the query closes first).
  void SetSQL(std::string_view text);
  // The text sent to the engine (the SQL text itself, not a copy, while
  // it has no parameter to replace and no character 0).
  const std::string& ProcessedText() const noexcept {
    const std::string* lent = sql_.LentText();
    return lent != nullptr ? *lent : processedText_;
  }
  bool ParamCheck() const noexcept { return paramCheck_; }
  void SetParamCheck(bool value) noexcept { paramCheck_ = value; }
  void ExecSQL() { Execute(); }

  // ---- Provider operations
  // A non-empty text replaces the SQL.
  void PSSetCommandText(std::string_view text);
  std::string PSGetCommandText() const override { return sql_.Text(); }
  // The first table after FROM; empty when none.
  std::string PSGetTableName() const override;
  // The ORDER BY fields as an index definition without name; nullptr
  // without ORDER BY.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;

 protected:
  ~TzkQuery() override = default;
  void GetStatementText(int32_t& language, std::string& text) const override;
  // The change event of the SQL lines.
  void SQLChanged();
  // Closes the query and frees its prepared statement before its text
  // changes.
  void StopForNewText();

 private:
  TzkSQLLines sql_;
  std::string processedText_;
  bool paramCheck_ = true;
};

// The first table named after FROM (outside quotes and comments; a quoted
// name loses its quotes) and the field list after ORDER BY, ";"-separated;
// empty when absent.
std::string zkSqlTableNameFromText(std::string_view sql);
std::string zkSqlOrderByFromText(std::string_view sql);
