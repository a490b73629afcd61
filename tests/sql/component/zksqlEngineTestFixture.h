// Fixture of the SQL engine component tests: a started SQL library, a
// server engine linked to a TzkSqlEngine over a fresh folder, a session of
// a chosen client version and its database. The request builder is
// replaced by one that answers hand-built requests of test statements for
// texts the test registers (the real builder comes with the tree builder);
// the texts still go through the real scanner and parser.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkllStreams.h"
#include "zksqlBlock.h"
#include "zksqlEngine.h"
#include "zksqlRequestTestNodes.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerSession.h"
#include "zksrStartup.h"

// A test statement that can also hand out a cursor on a table of the
// request's database (open mode as the test sets).
class TzkSqlCursorTestStatement : public TzkSqlTestStatement {
 public:
  using TzkSqlTestStatement::TzkSqlTestStatement;
  TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor, int32_t& rowsRead,
                       int32_t& rowsAffected) override {
    if (!resultTable.empty()) {
      TzkServerObjectPtr<TzkAbstractCursor> opened;
      const TzkErrorCode code = GetDatabase()->ServerDatabase()->OpenCursor(opened, resultTable, false, 0,
                                                                            zkShareShared, openMode, "");
      if (code != 0) return code;
      cursor = opened.release();
      if (!keepLive) live = false;
    }
    return TzkSqlTestStatement::Execute(context, live, cursor, rowsRead, rowsAffected);
  }
  std::string resultTable;
  uint8_t openMode = zkOpenReadWrite;
  bool keepLive = true;
};

class SqlEngineTest : public ::testing::Test {
 protected:
  // What the builder makes of a registered text: statements added to the
  // block (each returned statement configured by the recipe).
  using TRecipe = std::function<void(TzkSqlBlock&)>;

  SqlEngineTest() {
    folder_ = std::filesystem::temp_directory_path() /
              ("zksql_engine_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    previousBuilder_ = zkSetSqlRequestBuilder(&Build);
    Recipes().clear();
    engine_->SetName("Engine");
    engine_->SetMaxRAM(16);
    engine_->SetTempStoreSize(0);
    sql_->SetName("Sql");
    engine_->SetSqlEngine(sql_.get());
  }
  ~SqlEngineTest() override {
    database_.reset();
    session_.reset();
    engine_.reset();
    sql_.reset();
    zkSetSqlRequestBuilder(previousBuilder_);
    Recipes().clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void Open(int32_t clientVersion = 20706) {
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    ASSERT_EQ(0, engine_->OpenSessionEx(session, "tester", clientVersion, 0, "", ""));
    session_.reset(static_cast<TzkServerSession*>(session.release()));
    ASSERT_EQ(0, session_->OpenDatabase(database_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                        folder_.string()));
  }
  TzkServerDatabase& Database() { return static_cast<TzkServerDatabase&>(*database_); }

  TzkServerObjectPtr<TzkAbstractStatement> NewStatement() {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    EXPECT_EQ(0, database_->AllocStatement(statement, 0));
    return statement;
  }

  // Registers what `text` builds into.
  static void On(const std::string& text, TRecipe recipe) { Recipes()[text] = std::move(recipe); }
  // A statement of the block, for recipes.
  template <class T = TzkSqlCursorTestStatement>
  static T& AddStatement(TzkSqlBlock& block) {
    auto statement = std::make_unique<T>(&block);
    T& ref = *statement;
    block.AddStatement(std::move(statement));
    return ref;
  }

  // A table of one Int32 field "ID" with `rows` rows 1..rows.
  void MakeTable(const std::string& name, int32_t rows) {
    TzkDataDictionary dictionary;
    dictionary.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    ASSERT_EQ(0, database_->CreateTable(false, name, false, 0, &dictionary, "")) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    ASSERT_EQ(0, database_->OpenCursor(cursor, name, false, 0, zkShareShared, zkOpenReadWrite, ""));
    TzksdCursorWrapper wrapper(std::move(cursor));
    for (int32_t i = 1; i <= rows; ++i) {
      wrapper.Append();
      wrapper.SetFieldValue("ID", TzkVariant::FromInteger(i));
      wrapper.Post();
    }
  }

  static std::vector<uint8_t> Bytes(TzkMemoryStream& stream) {
    const auto* data = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(data, data + stream.Size());
  }
  static int32_t Int32At(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes.at(offset + static_cast<size_t>(i));
    return static_cast<int32_t>(value);
  }
  static std::string Parked() {
    TzkErrorCode code = 0;
    std::string message;
    EzkBaseException::GetParkedError(code, message);
    return message;
  }

  TzkStorageStarted storage_;
  TzkSqlStarted started_;
  std::filesystem::path folder_;
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkComponentPtr<TzkSqlEngine> sql_ = TComponent::Create<TzkSqlEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> database_;

 private:
  static std::map<std::string, TRecipe>& Recipes() {
    static std::map<std::string, TRecipe> recipes;
    return recipes;
  }
  static std::unique_ptr<TzkSqlBlock> Build(TBaseParser&, std::u16string_view text) {
    auto block = std::make_unique<TzkSqlBlock>();
    const auto it = Recipes().find(std::string(text.begin(), text.end()));
    if (it == Recipes().end()) throw Exception("no recipe for the text");
    it->second(*block);
    return block;
  }

  TzkSqlRequestBuilder previousBuilder_ = nullptr;
};

// The same over the real tree builder: statements from SQL text.
class SqlEngineTextTest : public SqlEngineTest {
 protected:
  SqlEngineTextTest() { zkSetSqlRequestBuilder(&zkSqlBuild); }

  // An Int32 parameter (nullopt: NULL), its value as 4 little-endian bytes;
  // direction 1 is input.
  static TzkSqlParamDesc IntParam(uint8_t direction, std::optional<int32_t> value) {
    TzkSqlParamDesc param;
    param.direction = direction;
    param.dataType = zktInt32;
    if (value) {
      const auto v = static_cast<uint32_t>(*value);
      param.value = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)};
    }
    return param;
  }

  // Prepares and executes `text` on the fixture's database; the code, the
  // message (parked or written) in `message`.
  TzkErrorCode Run(const std::string& text, std::string* message = nullptr, uint8_t openMode = 0,
                   TzkServerObjectPtr<TzkAbstractCursor>* result = nullptr) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    TzkErrorCode code = statement->Prepare(0, text, &error);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    if (code == 0) code = statement->Exec(cursor, openMode, &reply);
    if (message) *message = code == 0 ? std::string() : Parked();
    if (result) *result = std::move(cursor);
    return code;
  }
  // What a client leaves on a result cursor before it frees it: a cursor
  // left read partly, with a property or with a filter is not handed out
  // again as a new one (the parked and kept result tests).
  enum TClientLeaves { kLeavesNothing, kReadsPartly, kSetsProperty, kSetsFilter };
  static void LeaveOnResultCursor(TzkAbstractCursor& cursor, TClientLeaves what, uint8_t* record) {
    static constexpr auto passNothing = [](void*, const void*) { return false; };
    uint32_t filter = 0;
    if (what == kReadsPartly) {
      ASSERT_EQ(0, cursor.SetToBegin());
      (void)cursor.Next(false, record);
    } else if (what == kSetsProperty) {
      ASSERT_EQ(0, cursor.SetProperty("CLIENTMARK", "1")) << Parked();
    } else if (what == kSetsFilter) {
      ASSERT_EQ(0, cursor.AddCallbackFilter(nullptr, +passNothing, filter)) << Parked();
      ASSERT_EQ(0, cursor.ActivateFilter(filter)) << Parked();
    }
  }
  // A result cursor as handed out: the one freed last (`last`) when the
  // run expects it back, one more cursor than the engine counted after the
  // first free (`held`, once known), no property of the last client.
  void ExpectHandedOutResultCursor(TzkAbstractCursor& cursor, bool reused, const void* last, int32_t held) {
    if (reused) {
      EXPECT_EQ(last, cursor.GetHandle());
    }
    if (held >= 0) {
      EXPECT_EQ(held + 1, engine_->GetCounter(TzkServerCounter::Cursors));
    }
    std::string value;
    EXPECT_NE(0, cursor.GetOwnProperty("CLIENTMARK", value));
  }
  // Frees a result cursor: its handle (kept in `last`) is no longer live,
  // and the engine counts the cursors it counted after the first such free
  // (`held`, taken then).
  void FreeResultCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, const void*& last, int32_t& held) {
    last = cursor->GetHandle();
    cursor.reset();
    EXPECT_FALSE(TzkAbstractServerObject::IsLiveHandle(last));
    if (held < 0) held = engine_->GetCounter(TzkServerCounter::Cursors);
    EXPECT_EQ(held, engine_->GetCounter(TzkServerCounter::Cursors));
  }
  // The visible columns of the rows the cursor walks, one text per row
  // ("v1|v2"), NULL as "-".
  static std::vector<std::string> TextRowsOf(TzkAbstractCursor& cursor) {
    std::vector<std::string> rows;
    const TzkFieldsDescriptor& fields = *cursor.GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor.SetToBegin());
    while (cursor.Next(false, record.data()) == 0) {
      std::string row;
      for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
        if (fields.GetField(i)->GetHidden()) continue;
        TzkVariant value;
        fields.ReadFieldAsVariant(record.data(), i, value);
        if (!row.empty()) row += "|";
        row += value.IsNull() ? std::string("-") : value.AsAnsiString();
      }
      rows.push_back(row);
    }
    return rows;
  }
  // The rows of a query that must succeed (TextRowsOf, in the cursor's
  // order); `reply` gets the request's reply stream bytes (its log).
  std::vector<std::string> QueryRows(const std::string& text, std::vector<uint8_t>* reply = nullptr) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    TzkErrorCode code = statement->Prepare(0, text, &error);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream stream;
    if (code == 0) code = statement->Exec(cursor, 0, &stream);
    EXPECT_EQ(0, code) << text << ": " << Parked();
    if (reply) *reply = Bytes(stream);
    if (code != 0 || !cursor) return {};
    return TextRowsOf(*cursor);
  }
  // The reply's bytes as text, wide characters narrowed.
  static std::string Narrowed(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t b : bytes)
      if (b != 0) text.push_back(static_cast<char>(b));
    return text;
  }
  // The Int32 column `field` (NULL as -1) of the rows the cursor walks.
  static std::vector<int32_t> ColumnOf(TzkAbstractCursor& cursor, const std::string& field) {
    std::vector<int32_t> values;
    const TzkFieldsDescriptor& fields = *cursor.GetDataDictionary()->GetFieldsDescriptor();
    const int32_t index = fields.GetFieldIndex(field);
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor.SetToBegin());
    TzkErrorCode code = 0;
    while ((code = cursor.Next(false, record.data())) == 0) {
      TzkVariant value;
      fields.ReadFieldAsVariant(record.data(), index, value);
      values.push_back(value.IsNull() ? -1 : value.AsInteger());
    }
    // The walk ends at the end of the table, not at a failure.
    EXPECT_EQ(8706, code) << Parked();
    return values;
  }
  std::vector<int32_t> Column(const std::string& table, const std::string& field) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, database_->OpenCursor(cursor, table, false, 0, zkShareShared, zkOpenReadOnly, "")) << Parked();
    return cursor ? ColumnOf(*cursor, field) : std::vector<int32_t>{};
  }
};
