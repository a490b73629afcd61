// A scripted SQL engine for the client tests: its statements run on the
// real server database but answer from canned replies instead of parsing
// SQL. A reply is chosen by the statement text (exact match), else the
// default one.
//
// What a statement writes, as the SQL engine's statements do:
//   error streams  Int32 length + the stage's error text (nothing when the
//                  text is empty); the code is parked with `parkedText`
//   exec reply     without a result cursor: Int32 0, then from the left
//                  position Int32 rows affected; with one: Int32 1 (the
//                  stand-in for the cursor's dictionary), then Int8 live
//                  and Int32 index number (-1); then Int32 rows read,
//                  Int32 line count, per line Int32 length + bytes. The
//                  position is left after the leading Int32.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zksrServerCursor.h"
#include "zksrSqlEngineBase.h"

struct TzkFakeSqlReply {
  // The failing stage: 0 none, 1 prepare, 2 set parameters, 3 execute,
  // 4 get parameters.
  int failAt = 0;
  TzkErrorCode failure = 0;
  // Written to the failing stage's stream; empty: the stream stays empty.
  std::string errorText;
  // Written as it is instead of the length and the text (damaged streams).
  std::string rawError;
  // Parked with the failure (info segments included).
  std::string parkedText;
  int32_t rowsAffected = 0;
  int32_t rowsRead = 0;
  std::vector<std::string> logLines;
  // A table of the database opened as the result cursor (open mode as
  // asked); empty: no result cursor.
  std::string resultTable;
  bool live = false;
  // Fills the returned values (get parameters); nullptr: the list stays.
  std::function<void(TzkSqlParamList&)> outParams;
  // Replaces the whole exec reply (position left at 0); empty: the
  // standard reply above.
  std::string rawReply;
};

class TzkFakeSqlEngine : public TzkBaseSqlEngine {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkFakeSqlEngine() = default;

  void ReleaseResources() override { ++releaseCount; }
  [[nodiscard]] TzkErrorCode CreateStatement(TzkAbstractDatabase* database,
                                             TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                             uint32_t timeout) override;

  const TzkFakeSqlReply& ReplyFor(const std::string& text) const;

  TzkFakeSqlReply defaultReply;
  std::map<std::string, TzkFakeSqlReply> replies;
  // What the statements saw, in order.
  std::vector<std::string> prepared;
  std::vector<TzkSqlParamList> paramsSet;
  std::vector<uint8_t> openModes;
  // Runs once (then cleared) as the next statement's prepare starts,
  // before the statement reads its text.
  std::function<void()> onPrepare;
  int created = 0;
  int live = 0;  // statements not yet freed
  int releaseCount = 0;

 protected:
  ~TzkFakeSqlEngine() override = default;
};
