// Our engine as a user reaches it: a server engine with the SQL engine
// component, a session and a database over the file's folder, with the
// engines' defaults. Each record is one statement: prepared, executed, its
// result cursor walked, then freed (so a later DDL statement finds its
// table closed). A kept statement stays prepared across records; each of
// its runs sets its parameters and frees its cursor.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "zkllException.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksltEngines.h"
#include "zksqlEngine.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerSession.h"

namespace {

// The client version the sessions claim (the current one).
constexpr int32_t kClientVersion = 20706;
// TzkAbstractCursor::Next at the end of the table.
constexpr TzkErrorCode kEndOfTable = 8706;

// The first line of the user's message: an exception the statement
// caught arrives wrapped ("Unexpected exception object raised: [Class]
// text<[--!...!--]>"); its text is the message.
std::string FirstLine(std::string message) {
  static constexpr std::string_view kWrapped = "Unexpected exception object raised: [";
  if (message.starts_with(kWrapped)) {
    const size_t text = message.find("] ", kWrapped.size());
    if (text != std::string::npos) message = message.substr(text + 2, message.find("<[--!") - text - 2);
  }
  return message.substr(0, message.find('\n'));
}

// The parked message; one holding the standard-text placeholder (a lock
// failure parks only the placeholder and its reasons) is read as the
// client's exception reads it, with the code's standard text in its place.
std::string ParkedMessage(TzkErrorCode code) {
  TzkErrorCode parked = 0;
  std::string message;
  EzkBaseException::GetParkedError(parked, message);
  if (message.find(SzkStdTextPlaceholder) != std::string::npos) message = EzkBaseException(code).GetBodyText();
  if (message.empty()) message = "error " + std::to_string(code);
  std::string first = FirstLine(message);
  while (!first.empty() && first.back() == '\r') first.pop_back();
  return first;
}

std::string Print(const TzkVariant& value, char letter) {
  if (value.IsNullOrEmpty()) return std::string(kzkSltNull);
  const bool text = value.IsString();
  const bool real = value.IsFloat() || value.VarType() == varDecimal || value.VarType() == varFMTBcd;
  switch (letter) {
    case 'I':
      if (text) return zkSltPrintInteger(zkSltTextToInteger(value.AsAnsiString()));
      if (value.VarType() == varBoolean) return value.AsBoolean() ? "1" : "0";
      if (real) return zkSltPrintInteger(zkSltRealToInteger(value.AsDouble()));
      return zkSltPrintInteger(value.AsInt64());
    case 'R':
      if (text) return zkSltPrintReal(zkSltTextToReal(value.AsAnsiString()));
      if (value.VarType() == varBoolean) return zkSltPrintReal(value.AsBoolean() ? 1 : 0);
      return zkSltPrintReal(value.AsDouble());
    default:
      if (value.VarType() == varBoolean) return value.AsBoolean() ? "1" : "0";
      if (real) return zkSltPrintText(zkSltRealAsText(value.AsDouble()));
      return zkSltPrintText(value.AsAnsiString());
  }
}

class TzkSltZelkor : public TzkSltEngine {
 public:
  ~TzkSltZelkor() override { Close(); }
  std::string Name() const override { return "zelkor"; }

  void Open(const std::filesystem::path& folder) override {
    Close();
    engine_ = TComponent::Create<TzkServerEngine>();
    sql_ = TComponent::Create<TzkSqlEngine>();
    engine_->SetName("SltEngine");
    sql_->SetName("SltSql");
    engine_->SetSqlEngine(sql_.get());
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    if (engine_->OpenSessionEx(session, "slt", kClientVersion, 0, "", "") != 0)
      throw std::runtime_error("no session: " + ParkedMessage(1));
    session_ = std::move(session);
    if (session_->OpenDatabase(database_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder.string()) != 0)
      throw std::runtime_error("no database: " + ParkedMessage(1));
  }

  void Close() noexcept override {
    Unkeep();
    database_.reset();
    session_.reset();
    if (engine_) engine_->SetActive(false);
    engine_.reset();
    sql_.reset();
  }

  TzkSltAnswer Run(const std::string& sql, std::string_view types) override {
    TzkSltAnswer answer;
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    TzkErrorCode code = database_->AllocStatement(statement, 0);
    if (code != 0) return Failed(answer, code);
    TzkMemoryStream reply;
    code = statement->Prepare(0, sql, &reply);
    if (code != 0) return Failed(answer, code);
    return ExecAndRead(*statement, types, reply, answer);
  }

  bool Keep(const std::string& sql, TzkSltAnswer& failure) override {
    Unkeep();
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    TzkErrorCode code = database_->AllocStatement(statement, 0);
    TzkMemoryStream reply;
    if (code == 0) code = statement->Prepare(0, sql, &reply);
    if (code != 0) {
      Failed(failure, code);
      return false;
    }
    kept_ = std::move(statement);
    return true;
  }

  TzkSltAnswer RunKept(const std::vector<std::pair<char, std::string>>& params, std::string_view types) override {
    TzkSltAnswer answer;
    if (!kept_) return TzkSltEngine::RunKept(params, types);
    TzkSqlParamList list;
    for (const auto& [type, literal] : params) list.push_back(Param(type, literal));
    TzkMemoryStream reply;
    const TzkErrorCode code = kept_->SetParams(list, &reply);
    if (code != 0) return Failed(answer, code);
    return ExecAndRead(*kept_, types, reply, answer);
  }

  void Unkeep() noexcept override { kept_.reset(); }

 private:
  // An input parameter of a literal: an integer as a 32-bit one (the
  // INTEGER columns' type), a real as a double, a quoted text (no quote
  // inside) as its UTF-8 bytes.
  static TzkSqlParamDesc Param(char type, const std::string& literal) {
    TzkSqlParamDesc param;
    param.direction = 1;
    const auto bytes = [&param](const auto value) {
      param.value.resize(sizeof(value));
      std::memcpy(param.value.data(), &value, sizeof(value));
    };
    switch (type) {
      case 'I':
        param.dataType = zktInt32;
        bytes(static_cast<int32_t>(std::stol(literal)));
        break;
      case 'R':
        param.dataType = zktDouble;
        bytes(std::stod(literal));
        break;
      default:
        param.dataType = zktNullString;
        param.value.assign(literal.begin() + 1, literal.end() - 1);
    }
    return param;
  }

  // Runs a prepared statement and reads its rows by the type letters.
  static TzkSltAnswer ExecAndRead(TzkAbstractStatement& statement, std::string_view types, TzkMemoryStream& reply,
                                  TzkSltAnswer& answer) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkErrorCode code = statement.Exec(cursor, zkOpenReadOnly, &reply);
    if (code != 0) return Failed(answer, code);
    if (cursor && !types.empty()) {
      code = Read(*cursor, types, answer);
      if (code != 0) return Failed(answer, code);
    }
    answer.ok = true;
    return answer;
  }

  static TzkSltAnswer& Failed(TzkSltAnswer& answer, TzkErrorCode code) {
    answer.ok = false;
    answer.message = ParkedMessage(code);
    answer.values.clear();
    return answer;
  }

  static TzkErrorCode Read(TzkAbstractCursor& cursor, std::string_view types, TzkSltAnswer& answer) {
    const TzkFieldsDescriptor& fields = *cursor.GetDataDictionary()->GetFieldsDescriptor();
    std::vector<int32_t> visible;
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
      if (!fields.GetField(i)->GetHidden()) visible.push_back(i);
    }
    answer.columns = static_cast<int32_t>(visible.size());
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    TzkErrorCode code = cursor.SetToBegin();
    if (code != 0) return code;
    TzkVariant value;
    while ((code = cursor.Next(false, record.data())) == 0) {
      for (size_t column = 0; column < visible.size(); ++column) {
        cursor.GetFieldValue(record.data(), visible[column], value);
        answer.values.push_back(Print(value, column < types.size() ? types[column] : 'T'));
      }
    }
    return code == kEndOfTable ? 0 : code;
  }

  TzkComponentPtr<TzkServerEngine> engine_;
  TzkComponentPtr<TzkSqlEngine> sql_;
  TzkServerObjectPtr<TzkAbstractSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> database_;
  TzkServerObjectPtr<TzkAbstractStatement> kept_;
};

}  // namespace

std::unique_ptr<TzkSltEngine> zkSltMakeZelkorEngine() { return std::make_unique<TzkSltZelkor>(); }
