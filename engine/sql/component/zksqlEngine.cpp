#include "zksqlEngine.h"

#include <atomic>
#include <cstring>
#include <typeinfo>

#include "CocoaBaseW.h"
#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkllBde.h"
#include "zkllBdeStrings.h"
#include "zkllConvertException.h"
#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllStreams.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"
#include "zksdNativeVariantConverter.h"
#include "zksqlBlock.h"
#include "zksqlColumnCalculator.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlPSM.h"
#include "zksqlSchema.h"
#include "zksrServerDatabase.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"

// ---- Engine --------------------------------------------------------------------------------

const TzkClassInfo& TzkSqlEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkSqlEngine", &TzkBaseSqlEngine::StaticClassInfo());
  return info;
}

TzkSqlEngine::TzkSqlEngine() = default;

TzkSqlEngine::~TzkSqlEngine() {
  // Statements still linked belong to their databases: they stay alive
  // without an engine.
  TzkPadlockGuard guard(statementLock_);
  CloseLogObjects();
  while (oldest_) {
    TzkSqlStatement* statement = oldest_;
    statement->FreeRequest();
    Unlink(*statement);
    statement->engine_ = nullptr;
  }
}

void TzkSqlEngine::SetDictionaryMode(TzkSqlPSMDictionaryMode mode) {
  CheckInactive();
  dictionaryMode_ = mode;
}

void TzkSqlEngine::DefineSettings(TzkSettingList& settings) const {
  TzkBaseSqlEngine::DefineSettings(settings);
  settings.push_back({"StmtLogTableName", "StmtLogTableName", "", TzkSettingKind::String});
  settings.push_back({"StmtLogPathName", "StmtLogPathName", "", TzkSettingKind::String});
  settings.push_back({"StmtLogging", "StmtLogging", "", TzkSettingKind::Boolean});
}

void TzkSqlEngine::ReadSettings(const IzkSettingsStore& store) {
  TzkBaseSqlEngine::ReadSettings(store);
  StmtLogTableName = store.ReadString("StmtLogTableName", StmtLogTableName);
  StmtLogPathName = store.ReadString("StmtLogPathName", StmtLogPathName);
  StmtLogging = store.ReadBoolean("StmtLogging", StmtLogging);
}

void TzkSqlEngine::WriteSettings(IzkSettingsStore& store) const {
  TzkBaseSqlEngine::WriteSettings(store);
  store.WriteString("StmtLogTableName", StmtLogTableName);
  store.WriteString("StmtLogPathName", StmtLogPathName);
  store.WriteBoolean("StmtLogging", StmtLogging);
}

void TzkSqlEngine::ReleaseResources() {
  TzkPadlockGuard guard(statementLock_);
  CloseLogObjects();
}

void TzkSqlEngine::DoStop() {
  {
    TzkPadlockGuard guard(statementLock_);
    CloseLogObjects();
  }
  TzkBaseSqlEngine::DoStop();
  // The statements belong to their databases (and the clients holding
  // them): stopping releases what each prepared and unlinks it, oldest
  // first; the statement object itself stays valid for its owner and
  // answers 12289 from then on.
  TzkPadlockGuard guard(statementLock_);
  while (oldest_) {
    TzkSqlStatement* statement = oldest_;
    statement->FreeRequest();
    Unlink(*statement);
    statement->engine_ = nullptr;
  }
}

TzkErrorCode TzkSqlEngine::CreateStatement(TzkAbstractDatabase* database,
                                           TzkServerObjectPtr<TzkAbstractStatement>& statement, uint32_t timeout) {
  // The exact type spares the cast's search of the class tree.
  auto* server = database && typeid(*database) == typeid(TzkServerDatabase)
                     ? static_cast<TzkServerDatabase*>(database)
                     : dynamic_cast<TzkServerDatabase*>(database);
  if (server == nullptr) throw EInvalidCast("Invalid class typecast");
  statement = zkMakeServerObject<TzkSqlStatement>(*this, *server, timeout);
  return 0;
}

int32_t TzkSqlEngine::StatementCount() const {
  TzkPadlockGuard guard(statementLock_);
  int32_t count = 0;
  for (TzkSqlStatement* s = oldest_; s; s = s->newer_) ++count;
  return count;
}

TzkSqlStatement* TzkSqlEngine::NewestStatement() const {
  TzkPadlockGuard guard(statementLock_);
  return newest_;
}

TzkSqlStatement* TzkSqlEngine::OldestStatement() const {
  TzkPadlockGuard guard(statementLock_);
  return oldest_;
}

void TzkSqlEngine::Link(TzkSqlStatement& statement) {
  TzkPadlockGuard guard(statementLock_);
  statement.older_ = newest_;
  statement.newer_ = nullptr;
  if (newest_) newest_->newer_ = &statement;
  newest_ = &statement;
  if (!oldest_) oldest_ = &statement;
}

void TzkSqlEngine::Unlink(TzkSqlStatement& statement) noexcept {
  TzkPadlockGuard guard(statementLock_);
  if (statement.older_) {
    statement.older_->newer_ = statement.newer_;
  } else if (oldest_ == &statement) {
    oldest_ = statement.newer_;
  }
  if (statement.newer_) {
    statement.newer_->older_ = statement.older_;
  } else if (newest_ == &statement) {
    newest_ = statement.older_;
  }
  statement.older_ = statement.newer_ = nullptr;
}

// ---- Request builder seam ----------------------------------------------------------------------

namespace {

// The tree builder; tests install hand-built requests instead.
std::atomic<TzkSqlRequestBuilder> gRequestBuilder{&zkSqlBuild};

}  // namespace

TzkSqlRequestBuilder zkSetSqlRequestBuilder(TzkSqlRequestBuilder builder) noexcept {
  return gRequestBuilder.exchange(builder);
}

TzkSqlRequestBuilder zkGetSqlRequestBuilder() noexcept { return gRequestBuilder.load(); }

// ---- Statement -----------------------------------------------------------------------------

namespace {

// Int32 little-endian at the stream's position.
void WriteInt32(TStream& stream, int32_t value) {
  uint8_t word[4];
  zkStoreLE32(word, static_cast<uint32_t>(value));
  stream.WriteBuffer(word, 4);
}

// Int32 length, then the bytes (none for an empty text).
void WriteText(TStream& stream, std::string_view text) {
  WriteInt32(stream, static_cast<int32_t>(text.size()));
  if (!text.empty()) stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

bool IsValueKind(uint8_t kind) noexcept { return kind == 0 || kind == 1 || kind == 3; }
bool IsReturnedKind(uint8_t kind) noexcept { return kind == 2 || kind == 3 || kind == 4; }

// The highest field type code a parameter may carry.
constexpr uint8_t kLastFieldType = 30;

// Units and decimals of a parameter's native encoding: the client sends
// BCD with 16 units and 4 decimals, everything else sized by its bytes.
void ParamShape(TzkFieldType type, int& units, int& decimals) noexcept {
  units = 0;
  decimals = 0;
  if (type == zktBCD || type == zktFmtBCD) units = 16, decimals = 4;
}

// The 8-bit text of a parse or execution failure: the parked message when
// it belongs to the code, else the exception's own.
std::string FailureMessage(TzkErrorCode code, const char* own) {
  TzkErrorCode parkedCode = 0;
  std::string parked;
  EzkBaseException::GetParkedError(parkedCode, parked);
  if (parkedCode == code && !parked.empty()) return parked;
  return own ? std::string(own) : std::string();
}

}  // namespace

TzkSqlStatement::TzkSqlStatement(TzkSqlEngine& engine, TzkServerDatabase& database, uint32_t timeout)
    : TzkServerStatement(&database, timeout), engine_(&engine), database_(database) {
  engine.Link(*this);
}

TzkSqlStatement::~TzkSqlStatement() {
  if (engine_) engine_->Unlink(*this);
  FreeRequest();
  if (proxy_) proxy_->ClearAll();
}

void TzkSqlStatement::Close() noexcept {
  TzkServerStatement::Close();
  try {
    if (block_) block_->StatementClosed();
    if (procedure_) procedure_->StatementClosed();
  } catch (...) {
    // Closing never raises; what the request held is freed with it.
  }
}

void TzkSqlStatement::FreeRequest() noexcept {
  block_.reset();
  tokens_.reset();
  arena_.Reset();
  procedure_.reset();
  arguments_ = TzkRef<TzkTypedVariantList>();
  variables_.clear();
  variablesCollected_ = false;
  paramRoots_.clear();
  paramRootsBlock_ = nullptr;
}

void TzkSqlStatement::PrepareStoredProc(const std::string& name) {
  TzkSqlDatabaseProxy& proxy = EnsureProxy();
  FreeRequest();
  TzkSqlDatabaseResolvers* resolvers = zkSqlDatabaseResolvers(proxy);
  if (!resolvers) throw Exception(zkFormat("A stored procedure with the name %s does not exist", name));
  std::unique_ptr<TzkSqlAbstractFunc> routine = resolvers->StoredProcs().LoadRoutine(proxy, name, false);
  if (!routine->IsProcedure()) throw EInvalidCast("Invalid class typecast");
  procedure_.reset(static_cast<TzkSqlCREATEPROC*>(routine.release()));
  statementText_ = zkAnsiToWide(name);
  if (procedure_->ParamCount() > 0)
    arguments_ = zkMakeRef<TzkTypedVariantList>(procedure_->ParamCount());
}

const std::vector<TzkSqlVariableName>& TzkSqlStatement::CollectVariables() {
  if (!variablesCollected_) {
    variables_ = block_ && mayDeclare_ ? zkSqlGatherVariables({}, block_.get()) : std::vector<TzkSqlVariableName>{};
    variablesCollected_ = true;
  }
  return variables_;
}

TzkSqlEngine& TzkSqlStatement::CheckedEngine() const {
  if (!engine_) throw EzkBaseException(static_cast<TzkErrorCode>(zkErrNotSupported), "An SQL Engine is required");
  return *engine_;
}

TzkSqlDatabaseProxy& TzkSqlStatement::EnsureProxy() {
  if (!proxy_) {
    TzkSqlEngine& engine = CheckedEngine();
    proxy_ = &zkGetSqlDatabaseProxy(database_, engine.GetLocaleId(), engine.GetDictionaryMode());
  }
  return *proxy_;
}

TzkServerSession& TzkSqlStatement::CheckedSession() const {
  TzkAbstractSession* own = database_.GetSession();
  auto* session = own && typeid(*own) == typeid(TzkServerSession) ? static_cast<TzkServerSession*>(own)
                                                                   : dynamic_cast<TzkServerSession*>(own);
  zkAssert(session != nullptr, "The statement's session must be a server session");
  return *session;
}

void TzkSqlStatement::ParseText(TzkWideString text) {
  FreeRequest();
  // A statement run once (ExecDirect) is freed right after its run: its
  // tree's nodes come from an arena of its own, freed whole with the
  // request. A kept statement's nodes come from the node store, as do the
  // nodes made when a statement is prepared and run: an arena does not
  // reuse freed blocks, and its chunks would outlive a small tree.
  TzkSqlNodeArenaHold arena = ExecutedOnce() ? TzkSqlNodeArenaHold::Make() : TzkSqlNodeArenaHold();
  const TzkSqlNodeArenaScope scope(arena);
  TzkSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> list;
  if (!tokenizer.Tokenize(text.data(), text.size(), list, false)) throw Exception(list->InvalidTokenMessage());
  // DECLARE statements are written with the word, a keyword in any case:
  // a list without a token of its kind declares nothing.
  mayDeclare_ = list->HasKind(zktkDeclare);
  std::unique_ptr<TzkSqlBlock> block;
  {
    TzkSQLParser parser(list.get());
    if (!parser.Parse()) throw Exception(zkSqlSyntaxErrorMessage(*list, parser));
    const TzkSqlRequestBuilder builder = zkGetSqlRequestBuilder();
    if (!builder) throw EzkBaseException(static_cast<TzkErrorCode>(zkErrNotSupported), "SQL text cannot be built");
    block = builder(parser, text);
  }
  zkAssert(block != nullptr, "The builder hands out a request block");
  tokens_ = std::move(list);
  block_ = std::move(block);
  statementText_ = std::move(text);
  arena_ = std::move(arena);
  block_->SetStatementObject(this);
  block_->Simplify();
}

void TzkSqlStatement::PrepareBlock() {
  if (!block_) {
    if (procedure_) procedure_->Bind(*proxy_);
    return;
  }
  zkAssert(proxy_ != nullptr, "A prepared request needs the database proxy");
  block_->PrepareRequest(proxy_, CheckedSession().GetDefaultLocale());
}

void TzkSqlStatement::ReadStatementOptions() {
  // Missing or not a number: 0, never reduce.
  std::string reduction;
  priorityReduction_ = 0;
  if (!AnyPropertySet()) {
    // Nothing set anywhere: both options at their defaults.
    if (block_) block_->SetAutoCommitOnDDL(false);
    return;
  }
  if (LockedFindProperty("PRIORITY_REDUCTION_TIMEOUT", reduction) && !reduction.empty()) {
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(reduction.c_str(), &end, 10);
    if (end && *end == '\0' && parsed <= 0xFFFFFFFFull) priorityReduction_ = static_cast<uint32_t>(parsed);
  }
  // On when present, not empty and not starting with "0".
  if (block_) {
    std::string autoCommit;
    block_->SetAutoCommitOnDDL(FindProperty("AUTOCOMMITONDDL", autoCommit) && !autoCommit.empty() &&
                               autoCommit[0] != '0');
  }
}

TzkErrorCode TzkSqlStatement::InternalPrepare(int32_t language, std::string_view text, TStream* reply) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Int(language), TzkNotifyArg::Str(text), TzkNotifyArg::Ptr(reply)};
  if (const TzkErrorCode veto = NotifyExtenders(zkeaSqlPrepare, true, 2, args)) return veto;
  TzkErrorCode code = 0;
  {
    TzkTimeoutNesting nesting;
    try {
      EnsureProxy();
      if (language == 0) {
        ParseText(zkAnsiToWide(text));
      } else {
        // Language 1 names a stored procedure; any other language prepares
        // nothing, and nothing prepared before stays for Exec.
        FreeRequest();
        if (language == 1) PrepareStoredProc(std::string(text));
      }
      PrepareBlock();
      ReadStatementOptions();
    } catch (const std::exception& e) {
      code = HandleCurrentException();
      FreeRequest();
      // The exception's own message, as raised.
      if (reply) WriteText(*reply, e.what());
    } catch (...) {
      code = HandleCurrentException();
      FreeRequest();
      if (reply) WriteText(*reply, FailureMessage(code, nullptr));
    }
  }
  if (code == 0) (void)NotifyExtenders(zkeaSqlPrepare, false, 2, args);
  return code;
}

TzkErrorCode TzkSqlStatement::InternalSetParams(TzkSqlParamList& params, TStream* reply) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Ptr(&params), TzkNotifyArg::Ptr(reply)};
  if (const TzkErrorCode veto = NotifyExtenders(zkeaSetParameters, true, 1, args)) return veto;
  TzkErrorCode code = 0;
  try {
    for (size_t i = 0; i < params.size(); ++i) {
      TzkSqlParamDesc& entry = params[i];
      if (entry.dataType > kLastFieldType || entry.dataType == zktInterval)
        throw EzkBaseException(zkErrInvalidParameter, zkFormat("Invalid parameter type %d", static_cast<int32_t>(entry.dataType)));
      const auto type = static_cast<TzkFieldType>(entry.dataType);
      if (entry.name.empty() && block_ && !procedure_) entry.name = zkFormat(":%d", static_cast<int32_t>(i + 1));
      // A request's parameter is decoded straight into its slot: the value
      // the nodes read (a text reuses the slot's buffer), without a copy.
      // A decoding failure leaves the slot NULL.
      TVariantListEntry* slot = block_ && !procedure_ ? block_->ParamSlot(static_cast<int32_t>(i)) : nullptr;
      if (slot) {
        slot->Size = 0;
        slot->FieldType = type;
        slot->Locale = nullptr;
        if (IsValueKind(entry.direction) && !entry.value.empty()) {
          try {
            zkNativeToVariant(type, 65001, 0, slot->Value, static_cast<int32_t>(entry.value.size()), entry.value.data(),
                              0);
          } catch (...) {
            slot->Value = TzkVariant::Null();
            throw;
          }
        } else {
          slot->Value = TzkVariant::Null();
        }
        continue;
      }
      if (paramScratch_.size() <= i) paramScratch_.resize(i + 1);
      TzkVariant& value = paramScratch_[i];
      if (IsValueKind(entry.direction) && !entry.value.empty()) {
        int units = 0;
        int decimals = 0;
        ParamShape(type, units, decimals);
        zkNativeToVariant(type, 65001, 0, value, static_cast<int32_t>(entry.value.size()), entry.value.data(), 0);
      } else {
        value = TzkVariant::Null();
      }
      if (procedure_) {
        // One slot per procedure parameter; an entry past them fails as
        // one past a request's parameters.
        if (!arguments_) throw Exception("Error: Attempt to set parameter on non-parameterized query");
        if (i >= static_cast<size_t>(arguments_->GetCount()))
          throw EListError(zkFormat(SListIndexError, static_cast<int32_t>(i)));
        arguments_->SetTypedValue(static_cast<int32_t>(i), value, 0, type, nullptr);
        continue;
      }
      if (!block_) throw Exception("Error: Attempt to set parameter on non-parameterized query");
      if (entry.name.empty()) entry.name = zkFormat(":%d", static_cast<int32_t>(i + 1));
      block_->SetParam(static_cast<int32_t>(i), value, type, nullptr);
      constexpr size_t kKeptTextUnits = 1024;
      if ((value.IsString() || value.IsByteArray()) &&
          (value.VarType() != varOleStr || value.WideValue().size() > kKeptTextUnits))
        value = TzkVariant::Null();
    }
    // An empty list sets no value: no query's parameters changed (a text
    // run once without parameters walked its whole tree here for nothing).
    if (block_ && !params.empty()) {
      const uint64_t shape = TzkSqlRootNode::ShapeGeneration();
      if (paramRootsBlock_ != block_.get() || paramRootsShape_ != shape) {
        paramRoots_.clear();
        paramRootsBlock_ = nullptr;
        block_->EnumerateNodes(
            [](void* roots, TzkSqlNode* node, void*) {
              if (node->IsRootNode()) static_cast<std::vector<TzkSqlRootNode*>*>(roots)->push_back(static_cast<TzkSqlRootNode*>(node));
            },
            &paramRoots_, nullptr, true);
        paramRootsBlock_ = block_.get();
        paramRootsShape_ = shape;
      }
      for (TzkSqlRootNode* root : paramRoots_)
        if (root->GetParamCount() > 0) root->ParamsChanged();
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code == 0) (void)NotifyExtenders(zkeaSetParameters, false, 1, args);
  return code;
}

TzkErrorCode TzkSqlStatement::InternalGetParams(TzkSqlParamList& params, TStream* reply) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Ptr(&params), TzkNotifyArg::Ptr(reply)};
  if (const TzkErrorCode veto = NotifyExtenders(zkeaGetParameters, true, 1, args)) return veto;
  TzkErrorCode code = 0;
  try {
    for (size_t i = 0; i < params.size(); ++i) {
      TzkSqlParamDesc& entry = params[i];
      if (!IsReturnedKind(entry.direction)) continue;
      if (entry.dataType > kLastFieldType || entry.dataType == zktInterval)
        throw EzkBaseException(zkErrInvalidParameter, zkFormat("Invalid parameter type %d", static_cast<int32_t>(entry.dataType)));
      TzkVariant value;
      if (procedure_) {
        if (!arguments_) throw Exception("Error: Attempt to get parameter on non-parameterized query");
        if (i >= static_cast<size_t>(arguments_->GetCount()))
          throw EListError(zkFormat(SListIndexError, static_cast<int32_t>(i)));
        const TVariantListEntry* slot = arguments_->GetItem(static_cast<int32_t>(i));
        value = slot ? slot->Value : TzkVariant::Null();
      } else {
        if (!block_) throw Exception("Error: Attempt to get parameter on non-parameterized query");
        block_->GetParam(static_cast<int32_t>(i), value);
      }
      const auto type = static_cast<TzkFieldType>(entry.dataType);
      int units = 0;
      int decimals = 0;
      ParamShape(type, units, decimals);
      std::vector<uint8_t> bytes;
      zkVariantToBytesFmt(EnsureProxy().GetFormatSettings(), type, 65001, units, bytes, value, decimals);
      entry.value = std::move(bytes);
    }
    if (reply) {
      TzkWriter writer(*reply);
      writer.WriteInteger(static_cast<int32_t>(params.size()));
      for (const TzkSqlParamDesc& entry : params) {
        writer.WriteInteger(entry.dataType);
        if (!IsReturnedKind(entry.direction)) {
          writer.WriteInteger(0);
          continue;
        }
        writer.WriteInteger(static_cast<int32_t>(entry.value.size()));
        if (!entry.value.empty()) {
          writer.WriteListBegin();
          writer.Write(entry.value.data(), static_cast<int64_t>(entry.value.size()));
          writer.WriteListEnd();
        }
      }
      writer.FlushBuffer();
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code == 0) (void)NotifyExtenders(zkeaGetParameters, false, 1, args);
  return code;
}

TzkErrorCode TzkSqlStatement::InternalExec(TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                           TStream* reply) {
  TzkSqlEngine* engine = engine_;
  std::unique_ptr<uint8_t[]> logRow;
  if (engine && engine->StmtLogging) logRow = engine->LogStatementStart(*this);
  const TzkNotifyArg args[] = {TzkNotifyArg::Ptr(&cursor), TzkNotifyArg::Int(openMode), TzkNotifyArg::Ptr(reply)};
  if (const TzkErrorCode veto = NotifyExtenders(zkeaSqlExecute, true, 2, args)) {
    // The row stays unfinished; its reference is freed here.
    return veto;
  }
  std::string message;
  TzkErrorCode code = 0;
  bool raised = false;
  // Without a request nothing runs: 10756 is answered with nothing written.
  const bool hasRequest = block_ || procedure_;
  try {
    code = ExecRequest(cursor, openMode, reply);
  } catch (const std::exception& e) {
    raised = true;
    code = HandleCurrentException();
    message = FailureMessage(code, e.what());
  } catch (...) {
    raised = true;
    code = HandleCurrentException();
    message = FailureMessage(code, nullptr);
  }
  const bool failed = raised || (code != 0 && hasRequest);
  if (failed && !raised) {
    // A request that fails by its code fails as one that raises: the client
    // gets the parked message of that code with the code's standard text
    // in its place holder (the standard text alone when nothing is parked).
    message = zkExpandMessageBody(FailureMessage(code, nullptr), zkGetErrorText(code));
  }
  if (failed) {
    cursor.reset();
    // The request log goes back with the message.
    if (block_ && block_->LogLines() && block_->LogLines()->Count() > 0)
      message += zkMakeInfoSegment("SqlLog", block_->LogLines()->CommaText());
    if (reply) {
      reply->SetPosition(0);
      reply->SetSize(0);
      WriteText(*reply, message);
    }
    EzkBaseException::SetParkedError(code, message);
  }
  if (code == 0) (void)NotifyExtenders(zkeaSqlExecute, false, 2, args);
  if (engine && engine_ == engine && engine->StmtLogging) engine->LogStatementEnd(std::move(logRow), message, code);
  return code;
}

TzkErrorCode TzkSqlStatement::ExecRequest(TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                          TStream* reply) {
  TzkTimeoutNesting nesting;
  // The option as read at the last prepare.
  zkBeginPriorityReduction(priorityReduction_, -2);
  struct TEndReduction {
    ~TEndReduction() { zkEndPriorityReduction(); }
  } endReduction;

  if (!block_ && !procedure_) return EzkBaseException::ParkError(zkErrNotApplicable, {});
  cursor.reset();
  zkAssert(proxy_ != nullptr, "An executed request needs the database proxy");
  TzkServerSession& session = CheckedSession();
  TzkSqlContext context(session.GetDefaultLocale(), zkNow());
  context.MarkStatementTimeFresh();  // the first statement's time: one clock reading per short request
  context.ExecutedOnce = ExecutedOnce();
  // A request without DECLARE has no variables to set up.
  if (const auto& variables = CollectVariables(); !variables.empty()) context.DeclareVariables(variables);
  bool live = openMode == 2;
  TzkAbstractCursor* result = nullptr;
  int32_t rowsAffected = 0;
  int32_t rowsRead = 0;
  TzkErrorCode code = 0;
  try {
    if (procedure_) {
      procedure_->Unprepare();
      code = procedure_->ExecuteProc(&context, arguments_.Get(), live, result, rowsRead, rowsAffected);
    } else {
      code = block_->Execute(&context, live, result, rowsAffected, rowsRead);
    }
  } catch (const std::exception& e) {
    // A cursor made before the failure is freed, never handed out.
    TzkServerObjectPtr<TzkAbstractCursor>(result).reset();
    const TzkErrorCode failed = zkConvertException(e);
    if (engine_) {
      engine_->LogEvent(procedure_ ? zkFormat("Store procedure that failed:\r\n%s", procedure_->GetName())
                                   : zkFormat("Query that failed:\r\n%s", zkWideToAnsi(statementText_)),
                        failed);
    }
    throw;
  }
  cursor.reset(result);
  if (code != 0) {
    cursor.reset();
    return code;
  }
  if (reply) WriteExecReply(*reply, cursor.get(), live, rowsAffected, rowsRead);
  return 0;
}

void TzkSqlStatement::WriteExecReply(TStream& reply, TzkAbstractCursor* cursor, bool live, int32_t rowsAffected,
                                     int32_t rowsRead) {
  int64_t point = 0;
  // The fixed fields after the dictionary (or the empty handle) go out in
  // one write: live byte and index, or the rows affected; rows read and
  // the count of log lines.
  uint8_t tail[13];
  size_t used = 0;
  const auto put32 = [&](int32_t value) {
    zkStoreLE32(tail + used, static_cast<uint32_t>(value));
    used += 4;
  };
  if (cursor) {
    // A table cursor's internal forms run under this statement's own call,
    // which holds the session's owner lock the cursor's public forms would
    // take a second time.
    auto* table =
        typeid(*cursor) == typeid(TzkServerTableCursor) ? static_cast<TzkServerTableCursor*>(cursor) : nullptr;
    auto* server = table ? static_cast<TzkServerBaseCursor*>(table) : dynamic_cast<TzkServerBaseCursor*>(cursor);
    if (table)
      (void)table->InternalSetToBegin();
    else if (server)
      (void)server->SetToBegin();
    const auto handle = reinterpret_cast<uintptr_t>(cursor->GetHandle());
    WriteInt32(reply, static_cast<int32_t>(static_cast<uint32_t>(handle & 0xFFFFFFFFu)));
    const int32_t clientVersion = database_.GetSession()->GetClientVersion();
    if (TzkDataDictionary* dictionary = cursor->GetDataDictionary()) dictionary->SaveToStream(reply, clientVersion);
    point = reply.Position();
    if (!live && server) server->MarkReadOnly();
    tail[used++] = live ? 1 : 0;
    if (clientVersion >= 20000) {
      int32_t index = -1;
      if (table ? table->InternalGetIndexNumber(index) != 0 : !server || server->GetIndexNumber(index) != 0)
        index = -1;
      put32(index);
    }
  } else {
    WriteInt32(reply, 0);
    point = reply.Position();
    put32(rowsAffected);
  }
  put32(rowsRead);
  const TStringList* lines = block_ ? block_->LogLines() : nullptr;
  const int32_t count = lines ? lines->Count() : 0;
  put32(count);
  reply.WriteBuffer(tail, static_cast<int64_t>(used));
  for (int32_t i = 0; i < count; ++i) WriteText(reply, (*lines)[i]);
  reply.SetPosition(point);
  if (block_) block_->ClearLog();
}

// ---- Unit start ----------------------------------------------------------------------------

namespace {

std::unique_ptr<TzkBaseSqlFilterStatement> MakeFilterStatement(IzkFieldsSource* fieldsSource,
                                                              std::u16string_view condition) {
  return std::make_unique<TzkSqlFilterStatement>(fieldsSource, condition);
}

std::unique_ptr<TzkBaseSqlCheckStatement> MakeCheckStatement(const TzkFieldsDescriptor& fields,
                                                            std::u16string_view condition, TzkAbstractCursor* cursor,
                                                            const TzkFieldDescriptor* field,
                                                            const TzkBlobFieldReader& blobReader) {
  return std::make_unique<TzkSqlCheckStatement>(fields, condition, cursor, field, blobReader);
}

}  // namespace

void zksqlRegisterEngine() {
  // A statement factory another unit installed first stays installed.
  (void)zkInstallSqlFilterStatementFactory(&MakeFilterStatement);
  (void)zkInstallSqlCheckStatementFactory(&MakeCheckStatement);
  TzkRegisterableComponent::RegisterComponentClass<TzkSqlEngine>();
  zkSetSqlConditionReferencesHook(&zkSqlCheckConditionReferences);
  zkSetSqlColumnCalculatorFactory(&zkSqlMakeColumnCalculator);
}

void zksqlUnregisterEngine() noexcept {
  zkSetSqlColumnCalculatorFactory(nullptr);
  zkSetSqlConditionReferencesHook(nullptr);
  try {
    TzkRegisterableComponent::UnregisterComponentClass<TzkSqlEngine>();
  } catch (...) {
  }
  (void)zkRemoveSqlCheckStatementFactory(&MakeCheckStatement);
  (void)zkRemoveSqlFilterStatementFactory(&MakeFilterStatement);
}
