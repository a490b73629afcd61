/*
 * Plays back scripted answers through the statement interface. CreateStatement hands out
 * statements bound to the engine; each one keeps the text from its prepare step and uses it at
 * every later stage to look up the reply, so prepare has to come first. Calls are logged in the
 * engine's shared lists before any scripted failure is applied, so failed stages show up there
 * too.
 */
#include "zksrFakeSqlEngine.h"

#include "zkllStreams.h"
#include "zkllTypes.h"

namespace {

void WriteInt32(TStream& stream, int32_t value) {
  uint8_t word[4];
  zkStoreLE32(word, static_cast<uint32_t>(value));
  stream.WriteBuffer(word, 4);
}

void WriteText(TStream* stream, const std::string& text) {
  if (stream == nullptr || text.empty()) return;
  WriteInt32(*stream, static_cast<int32_t>(text.size()));
  stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

class TFakeStatement : public TzkServerStatement {
 public:
  TFakeStatement(TzkAbstractDatabase* database, uint32_t timeout, TzkFakeSqlEngine& engine)
      : TzkServerStatement(database, timeout), engine_(engine) {
    ++engine_.created;
    ++engine_.live;
  }
  ~TFakeStatement() override { --engine_.live; }

 protected:
  // Returns 0 unless the reply names this stage, so with failAt 3 the prepare and parameter steps
  // pass and only execution writes its error and parks the code.
  TzkErrorCode Fail(int stage, TStream* stream) {
    const TzkFakeSqlReply& reply = engine_.ReplyFor(text_);
    if (reply.failAt != stage) return 0;
    if (!reply.rawError.empty() && stream != nullptr) {
      stream->WriteBuffer(reply.rawError.data(), static_cast<int64_t>(reply.rawError.size()));
    } else {
      WriteText(stream, reply.errorText);
    }
    return EzkBaseException::ParkError(reply.failure, reply.parkedText);
  }
  TzkErrorCode InternalPrepare(int32_t, std::string_view text, TStream* reply) override {
    if (engine_.onPrepare) {
      const std::function<void()> hook = std::move(engine_.onPrepare);
      // Cleared before the call, so a hook that prepares another statement does not run itself
      // again, and one that installs a new hook keeps it.
      engine_.onPrepare = nullptr;
      hook();
    }
    text_ = text;
    engine_.prepared.push_back(text_);
    return Fail(1, reply);
  }
  TzkErrorCode InternalSetParams(TzkSqlParamList& params, TStream* reply) override {
    engine_.paramsSet.push_back(params);
    return Fail(2, reply);
  }
  TzkErrorCode InternalExec(TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                            TStream* stream) override {
    engine_.openModes.push_back(openMode);
    if (const TzkErrorCode code = Fail(3, stream)) return code;
    const TzkFakeSqlReply& reply = engine_.ReplyFor(text_);
    // A raw reply ends the call here, so resultTable is ignored and no cursor is opened.
    if (!reply.rawReply.empty()) {
      stream->WriteBuffer(reply.rawReply.data(), static_cast<int64_t>(reply.rawReply.size()));
      stream->SetPosition(0);
      return 0;
    }
    if (!reply.resultTable.empty()) {
      if (const TzkErrorCode code =
              GetDatabase()->OpenCursor(cursor, reply.resultTable, false, GetTimeout(), zkShareShared, openMode, ""))
        return code;
    }
    WriteInt32(*stream, cursor ? 1 : 0);
    // With an empty stream, 3 rows affected, 5 rows read and one log line "ab", the reply is 0, 3,
    // 5, 1, 2, "ab": 22 bytes, with the position left at 4.
    const int64_t point = stream->Position();
    if (cursor) {
      const uint8_t live = reply.live ? 1 : 0;
      stream->WriteBuffer(&live, 1);
      WriteInt32(*stream, -1);
    } else {
      WriteInt32(*stream, reply.rowsAffected);
    }
    WriteInt32(*stream, reply.rowsRead);
    WriteInt32(*stream, static_cast<int32_t>(reply.logLines.size()));
    for (const std::string& line : reply.logLines) {
      WriteInt32(*stream, static_cast<int32_t>(line.size()));
      if (!line.empty()) stream->WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
    }
    stream->SetPosition(point);
    return 0;
  }
  TzkErrorCode InternalGetParams(TzkSqlParamList& params, TStream* reply) override {
    // Checked first, so a failing stage leaves the parameter list untouched.
    if (const TzkErrorCode code = Fail(4, reply)) return code;
    const TzkFakeSqlReply& canned = engine_.ReplyFor(text_);
    if (canned.outParams) canned.outParams(params);
    return 0;
  }

 private:
  // The destructor still counts down through this reference, so the engine must outlive its
  // statements.
  TzkFakeSqlEngine& engine_;
  std::string text_;
};

}  // namespace

const TzkClassInfo& TzkFakeSqlEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkFakeSqlEngine", &TzkBaseSqlEngine::StaticClassInfo());
  return info;
}

TzkErrorCode TzkFakeSqlEngine::CreateStatement(TzkAbstractDatabase* database,
                                               TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                               uint32_t timeout) {
  statement = zkMakeServerObject<TFakeStatement>(database, timeout, *this);
  return 0;
}

// The result refers to the engine's own entry, not a copy, so edits to a reply between stages
// affect statements already prepared.
const TzkFakeSqlReply& TzkFakeSqlEngine::ReplyFor(const std::string& text) const {
  const auto it = replies.find(text);
  return it != replies.end() ? it->second : defaultReply;
}
