#include "zkdbQuery.h"

#include <cstring>
#include <utility>

#include "zkllBde.h"
#include "zkllConst.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdNativeVariantConverter.h"

// ---- Comma text ------------------------------------------------------------------------

void zkSetCommaText(TStringList& list, std::string_view text) {
  list.Clear();
  size_t i = 0;
  const size_t n = text.size();
  auto skipBlanks = [&] {
    while (i < n && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  };
  skipBlanks();
  while (i < n) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      while (i < n && text[i] != ',' && static_cast<unsigned char>(text[i]) > ' ') item += text[i++];
    }
    list.Add(std::move(item));
    skipBlanks();
    if (i < n && text[i] == ',') {
      ++i;
      skipBlanks();
    }
  }
}

// ---- Text scanner ----------------------------------------------------------------------

TzkSqlTextScanner::TzkSqlTextScanner(std::string_view text) noexcept : text_(text) {
  const size_t zero = text.find('\0');
  end_ = zero == std::string_view::npos ? text.size() : zero;
}

size_t TzkSqlTextScanner::Next() noexcept {
  while (position_ < end_) {
    const char c = text_[position_];
    if (lineComment_) {
      if (c != '\n' && c != '\r') {
        ++position_;
        continue;
      }
      lineComment_ = false;
    }
    if (blockDepth_ > 0) {
      if (c == '*' && previous_ == '/') {
        ++blockDepth_;
        previous_ = 0;
      } else if (c == '/' && previous_ == '*') {
        --blockDepth_;
        previous_ = 0;
      } else {
        previous_ = c;
      }
      ++position_;
      continue;
    }
    if (c == '*' && previous_ == '/') {
      blockDepth_ = 1;
      previous_ = 0;
      ++position_;
      continue;
    }
    if ((c == '-' || c == '/') && previous_ == c) {
      lineComment_ = true;
      previous_ = 0;
      ++position_;
      continue;
    }
    previous_ = c;
    if (c == '\'' || c == '"') {
      // Only the opening quote character ends the run: a quote of the other
      // kind inside it is text.
      const size_t close = text_.substr(0, end_).find(c, position_ + 1);
      position_ = close == std::string_view::npos ? end_ : close + 1;
      continue;
    }
    return position_++;
  }
  return std::string_view::npos;
}

// ---- Master link ------------------------------------------------------------------------

TDataSet* TzkStatementDataSetDataLink::DetailDataSet() const { return dataSet_; }

void TzkStatementDataSetDataLink::Reopen() {
  if (!dataSet_->Active()) return;
  TDataSet* master = DataSet();
  if (master != nullptr && master->State() == dsSetKey) return;
  dataSet_->DisableControls();
  try {
    dataSet_->Close();
    dataSet_->Open();
  } catch (...) {
    dataSet_->EnableControls();
    throw;
  }
  dataSet_->EnableControls();
}

void TzkStatementDataSetDataLink::ActiveChanged() {
  if (Active()) Reopen();
}

void TzkStatementDataSetDataLink::RecordChanged(TField* field) {
  if (field == nullptr) Reopen();
}

void TzkStatementDataSetDataLink::CheckBrowseMode() {
  if (dataSet_->Active()) dataSet_->CheckBrowseMode();
}

// ---- Statement dataset ------------------------------------------------------------------

const TzkClassInfo& TzkStatementDataSet::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkStatementDataSet", &TzkDataset::StaticClassInfo());
  return info;
}

TzkStatementDataSet::TzkStatementDataSet() = default;

TzkStatementDataSet::~TzkStatementDataSet() = default;

void TzkStatementDataSet::BeforeDestruction() {
  statement_.reset();
  masterLink_.SetDataSource(nullptr);
  TzkDataset::BeforeDestruction();
}

void TzkStatementDataSet::SetRequestLive(bool value) {
  if (value == requestLive_) return;
  CheckInactive();
  ReleaseStatement();
  requestLive_ = value;
}

void TzkStatementDataSet::SetDataSource(TDataSource* source) {
  if (source != nullptr && IsLinkedTo(source)) RaiseMsg(zkFormat(SCircularDataLink, source->Name()));
  masterLink_.SetDataSource(source);
}

bool TzkStatementDataSet::GetCanModify() const {
  if (!Active() || !live_ || readOnly_) return false;
  TzkDatabase* database = Database();
  return database == nullptr || !database->ReadOnly();
}

void TzkStatementDataSet::SetActive(bool value) {
  TzkDataset::SetActive(value);
  // A statement without result rows leaves nothing to browse: the dataset
  // does not stay open on a missing cursor.
  if (value && Active() && EngineCursor() == nullptr) SetState(dsInactive);
}

void TzkStatementDataSet::ResetResults() noexcept {
  rowsAffected_ = -1;
  rowsRead_ = 0;
  live_ = false;
}

TzkAbstractDatabase* TzkStatementDataSet::EngineDatabaseChecked() {
  TzkDatabase* database = Database();
  TzkAbstractDatabase* engine = database != nullptr ? database->EngineDatabase() : nullptr;
  if (engine == nullptr) RaiseMsg(SzkDataSetNoDatabase);
  return engine;
}

void TzkStatementDataSet::Prepare() {
  if (statement_) return;
  try {
    CursorHolder()->Activate();
    ResetResults();
    int32_t language = 0;
    std::string text;
    GetStatementText(language, text);
    if (text.empty()) RaiseMsg(SzkNoSQLStatement);
    CheckEngine(EngineDatabaseChecked()->AllocStatement(statement_, GetEffectiveTimeout()));
    TzkMemoryStream errors;
    CheckStatementError(statement_->Prepare(language, text, &errors), SzkQueryPrepareFailed, &errors);
    // The statement now stands before any open: closing keeps it.
    preparedAtOpen_ = true;
  } catch (...) {
    statement_.reset();
    throw;
  }
}

void TzkStatementDataSet::ReleaseStatement() {
  statement_.reset();
  TzkCursor* holder = CursorHolder();
  if (holder != nullptr && !Active() && holder->Step() == TzkStateStep::None &&
      holder->State() != TzkComponentState::Inactive)
    holder->Deactivate();
}

void TzkStatementDataSet::CheckDatasetInactive() {
  TzkDataset::CheckDatasetInactive();
  statement_.reset();
}

void TzkStatementDataSet::CursorHolderStopped() {
  TzkDataset::CursorHolderStopped();
  if (!preparedAtOpen_) statement_.reset();
}

void TzkStatementDataSet::Execute() {
  CheckInactive();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  RunStatement(cursor);
  cursor.reset();
}

void TzkStatementDataSet::OpenEngineCursor() {
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  RunStatement(cursor);
  TakeEngineCursor(std::move(cursor));
}

void TzkStatementDataSet::CheckStatementError(TzkErrorCode code, const char* format, TStream* stream) {
  if (code == 0) return;
  std::string text;
  if (stream != nullptr) {
    const int64_t size = stream->Size();
    if (size >= 4) {
      stream->SetPosition(0);
      uint8_t word[4];
      stream->ReadBuffer(word, 4);
      const int32_t length = static_cast<int32_t>(zkLoadLE32(word));
      if (length > 0) {
        // A length beyond the stream's bytes is a damaged stream, not a
        // reason to read past it.
        if (length > size - 4) RaiseCode(zkErrIncompatibleStream);
        text.resize(static_cast<size_t>(length));
        stream->ReadBuffer(text.data(), length);
      }
    }
  }
  if (text.empty()) RaiseCode(code);
  throw EzkDatabaseError::CreateCodeFmt(this, code, format, {"\r\n", text});
}

namespace {
// Reads the fields of an execution reply from the stream's bytes between
// its position and its end, refusing any read past the end (a position
// outside the bytes leaves none to read).
class TReplyReader {
 public:
  TReplyReader(TzkCustomMemoryStream& stream, const TzkDataset& owner) : owner_(owner) {
    const int64_t size = stream.Size();
    const int64_t position = stream.Position();
    const auto* memory = static_cast<const uint8_t*>(stream.Memory());
    if (memory != nullptr && position >= 0 && position <= size) {
      at_ = memory + position;
      end_ = memory + size;
    }
  }
  int64_t Remaining() const noexcept { return end_ - at_; }
  void Need(int64_t count) const {
    if (count < 0 || Remaining() < count) owner_.RaiseCode(zkErrIncompatibleStream);
  }
  int32_t Int32() {
    Need(4);
    const auto value = static_cast<int32_t>(zkLoadLE32(at_));
    at_ += 4;
    return value;
  }
  uint8_t Byte() {
    Need(1);
    return *at_++;
  }
  std::string Text(int32_t length) {
    Need(length);
    std::string text(reinterpret_cast<const char*>(at_), static_cast<size_t>(length));
    at_ += length;
    return text;
  }

 private:
  const TzkDataset& owner_;
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};
}  // namespace

namespace {
// The execution reply and the direct execution's statement text of the
// thread's statement datasets. A reply is a few bytes, yet a new stream per
// execution took a page from the C heap and gave it back (a free that merged
// the heap's small chunks, which the statement had just left by the
// hundred); the text's copy (the engine reads a copy: a callback of the
// execution may change the query's SQL) took and gave back a heap block of
// its own. One execution at a time writes into the thread's kept stream and
// text, emptied first; a nested one (run from a callback of the execution)
// takes its own. More than 64 KB of room (a long statement log, a long
// text) is not kept.
thread_local bool tExecutionBusy = false;
constexpr int64_t kKeptReplyRoom = 64 * 1024;
constexpr size_t kKeptTextRoom = 64 * 1024;

struct TKeptExecution {
  TzkMemoryStream reply;
  std::string text;
};

TKeptExecution& KeptExecution() {
  thread_local TKeptExecution kept;
  return kept;
}

class TExecutionLease {
 public:
  TExecutionLease() : kept_(!tExecutionBusy) {
    if (!kept_) return;
    tExecutionBusy = true;
    TKeptExecution& kept = KeptExecution();
    stream_ = &kept.reply;
    stream_->SetSize(0);
    stream_->SetPosition(0);
    text_ = &kept.text;
    text_->clear();
  }
  ~TExecutionLease() {
    if (!kept_) return;
    if (stream_->Capacity() > kKeptReplyRoom) stream_->Clear();
    if (text_->capacity() > kKeptTextRoom) std::string().swap(*text_);
    tExecutionBusy = false;
  }
  TExecutionLease(const TExecutionLease&) = delete;
  TExecutionLease& operator=(const TExecutionLease&) = delete;
  TzkMemoryStream& Stream() noexcept { return *stream_; }
  std::string& Text() noexcept { return *text_; }

 private:
  bool kept_;
  TzkMemoryStream own_;
  TzkMemoryStream* stream_ = &own_;
  std::string ownText_;
  std::string* text_ = &ownText_;
};
}  // namespace

void TzkStatementDataSet::ReadReply(TzkCustomMemoryStream& reply, bool withCursor) {
  TReplyReader reader(reply, *this);
  live_ = false;
  if (withCursor) {
    const uint8_t live = reader.Byte();
    live_ = requestLive_ && live != 0;
    static_cast<void>(reader.Int32());  // the result cursor's index number: not used
  } else {
    rowsAffected_ = reader.Int32();
  }
  rowsRead_ = reader.Int32();
  const int32_t count = reader.Int32();
  // Each line takes at least its length word.
  if (count < 0 || count > reader.Remaining() / 4) RaiseCode(zkErrIncompatibleStream);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t length = reader.Int32();
    if (length <= 0) continue;
    logLines_.Add(reader.Text(length));
  }
}

void TzkStatementDataSet::RunStatement(TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  try {
    RunStatementSteps(cursor);
  } catch (const IzkCodedException& error) {
    cursor.reset();
    if (logLines_.Empty()) zkSetCommaText(logLines_, error.GetInfo().Values(SzkSqlLogInfoName));
    throw;
  } catch (...) {
    cursor.reset();
    throw;
  }
}

void TzkStatementDataSet::RunStatementSteps(TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  paramList_.clear();
  returnsValues_ = false;
  preparedAtOpen_ = statement_ != nullptr;
  if (masterLink_.Active()) SetParamsFromMaster();
  if (params_.Count() > 0) {
    BuildParamList();
    if (statement_) {
      TzkMemoryStream errors;
      CheckStatementError(statement_->SetParams(paramList_, &errors), SzkQuerySetParamsFailed, &errors);
    }
  }
  const uint8_t openMode = requestLive_ ? zkOpenReadWrite : zkOpenReadOnly;
  TExecutionLease lease;
  TzkMemoryStream& reply = lease.Stream();
  TzkMemoryStream outParams;
  logLines_.Clear();
  TzkErrorCode code = 0;
  if (statement_) {
    code = statement_->Exec(cursor, openMode, &reply);
  } else {
    int32_t language = 0;
    std::string& text = lease.Text();
    GetStatementText(language, text);
    if (text.empty()) RaiseMsg(SzkNoSQLStatement);
    // The call needs the database started. The holder keeps nothing of a
    // direct execution (an open brought it up before): with the database
    // started already it stays as it is, instead of two state steps now,
    // each told to the database, and two more at the dataset's end.
    TzkDatabase* database = Database();
    if (database == nullptr || database->State() != TzkComponentState::Started) CursorHolder()->Activate();
    ResetResults();
    TzkMemoryStream prepareErrors;
    TzkMemoryStream setParamsErrors;
    int32_t stage = zkesNone;
    code = EngineDatabaseChecked()->ExecDirect(GetEffectiveTimeout(), language, stage,
                                               returnsValues_ ? &outParams : nullptr, &reply, openMode, cursor,
                                               &setParamsErrors, &paramList_, &prepareErrors, text);
    switch (stage) {
      case zkesAllocated:
        CheckStatementError(code, SzkQueryPrepareFailed, &prepareErrors);
        break;
      case zkesPrepared:
        CheckStatementError(code, SzkQuerySetParamsFailed, &setParamsErrors);
        break;
      case zkesExecuted:
        CheckStatementError(code, SzkQueryGetParamsFailed, &outParams);
        break;
      case zkesParamsSet:
        break;  // the execution's own code, below
      default:
        CheckEngine(code);
        break;
    }
  }
  CheckStatementError(code, SzkQueryExecFailed, &reply);
  ReadReply(reply, cursor != nullptr);
  if (returnsValues_) {
    if (statement_) {
      outParams.SetSize(0);
      CheckStatementError(statement_->GetParams(paramList_, &outParams), SzkQueryGetParamsFailed, &outParams);
    }
    ReadOutParams(paramList_);
  }
}

namespace {
// The data size of a parameter as the platform reckons it: the characters
// and a terminator of a text, the bytes of a byte value, else the size set.
int ParamDataSize(const TParam& param) {
  switch (param.DataType) {
    case ftString:
    case ftFixedChar:
    case ftMemo:
      return param.IsNull() ? 0 : static_cast<int>(param.Value.AsAnsiString().size()) + 1;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
      if (param.IsNull()) return 0;
      if (param.Value.IsByteArray()) return static_cast<int>(param.Value.Bytes().size());
      return static_cast<int>(param.Value.AsAnsiString().size());
    default:
      return param.Size;
  }
}

bool ReturnsValue(uint8_t direction) noexcept {
  return direction == ptOutput || direction == ptInputOutput || direction == ptResult;
}
}  // namespace

bool TzkStatementDataSet::BuildParamList() {
  paramList_.clear();
  paramList_.reserve(static_cast<size_t>(params_.Count()));
  returnsValues_ = false;
  for (int i = 0; i < params_.Count(); ++i) {
    const TParam& param = params_[i];
    TzkSqlParamDesc desc;
    desc.name = param.Name;
    desc.direction = static_cast<uint8_t>(param.ParamType);
    if (ReturnsValue(desc.direction)) returnsValues_ = true;
    int size = 0;
    switch (param.DataType) {
      case ftWideString:
        size = param.IsNull() ? 0 : static_cast<int>(param.Value.AsWideString().size());
        break;
      case ftLargeint:
        size = 8;
        break;
      case ftGuid:
        size = 16;
        break;
      default:
        size = ParamDataSize(param);
        break;
    }
    int32_t length = 0;
    TzkFieldType engineType = static_cast<TzkFieldType>(0);
    TzkBaseVclFieldMapper::EngineTypeForVclType(param.DataType, size, length, engineType);
    desc.dataType = static_cast<uint8_t>(engineType);
    if (!param.IsNull()) {
      switch (engineType) {
        case zktBlob:
        case zktBlobGraphic:
          if (param.Value.IsByteArray()) {
            desc.value = param.Value.Bytes();
          } else {
            const std::string raw = param.Value.AsAnsiString();
            desc.value.assign(raw.begin(), raw.end());
          }
          break;
        case zktBCD:
          zkVariantToBytes(engineType, zkParamCodePage, 16, desc.value, param.Value, 4);
          break;
        default:
          zkVariantToBytes(engineType, zkParamCodePage, length, desc.value, param.Value, 0);
          break;
      }
    }
    paramList_.push_back(std::move(desc));
  }
  return returnsValues_;
}

void TzkStatementDataSet::ReadOutParams(const TzkSqlParamList& list) {
  if (list.size() != static_cast<size_t>(params_.Count())) RaiseCode(zkErrInvalidParameter);
  for (int i = 0; i < params_.Count(); ++i)
    if (list[static_cast<size_t>(i)].direction != static_cast<uint8_t>(params_[i].ParamType))
      RaiseCode(zkErrInvalidParameter);
  for (int i = 0; i < params_.Count(); ++i) {
    const TzkSqlParamDesc& desc = list[static_cast<size_t>(i)];
    if (!ReturnsValue(desc.direction)) continue;
    TParam& param = params_[i];
    if (desc.value.empty()) {
      param.Clear();
      continue;
    }
    TzkVariant value;
    zkNativeToVariant(static_cast<TzkFieldType>(desc.dataType), zkParamCodePage, 0, value,
                      static_cast<int32_t>(desc.value.size()), desc.value.data(), 0);
    param.Value = std::move(value);
  }
}

void TzkStatementDataSet::SetParamsFromMaster() {
  TDataSet* master = masterLink_.DataSet();
  if (master == nullptr) return;
  for (int i = 0; i < params_.Count(); ++i) {
    TParam& param = params_[i];
    if (param.Bound) continue;
    const TField* field = master->FieldByName(param.Name);
    const bool bound = param.Bound;
    param.DataType = field->DataType();
    param.Value = field->AsVariant();
    param.Bound = bound;
  }
}

void TzkStatementDataSet::CopyParams(const TParams& source) {
  params_.Clear();
  for (int i = 0; i < source.Count(); ++i) {
    TParam& param = params_.CreateParam(source[i].DataType, source[i].Name, source[i].ParamType);
    param.Assign(source[i]);
    param.Bound = source[i].Bound;
  }
}

void TzkStatementDataSet::PSSetParams(const TParams& params) {
  if (params.Count() > 0) CopyParams(params);
  Close();
}

// ---- SQL lines -------------------------------------------------------------------------------

namespace {
// The room of a freed query's SQL text, kept by the thread for the next
// text set whole: a one-shot query took a heap block for its text and gave
// it back with itself. Only the room passes on (emptied when taken); up to
// 4 KB of it is kept. Once the thread's room is gone (its end, or the main
// thread's exit) nothing is kept or taken.
thread_local bool tTextRoomGone = false;
struct TTextRoom {
  std::string text;
  ~TTextRoom() { tTextRoomGone = true; }
};
thread_local TTextRoom tTextRoom;
constexpr size_t kKeptSqlTextRoom = 4096;

// Leaves the room of `text` (its content dropped) to the thread when the
// thread keeps less. (Moves, not swaps: a swap copies the strings' inline
// buffers.)
void KeepTextRoom(std::string& text) noexcept {
  if (tTextRoomGone || text.capacity() > kKeptSqlTextRoom) return;
  std::string& kept = tTextRoom.text;
  if (text.capacity() > kept.capacity()) kept = std::move(text);
}

// The thread's kept room, emptied (an empty string when none is kept).
std::string TakeTextRoom() noexcept {
  std::string room;
  if (!tTextRoomGone) room = std::move(tTextRoom.text);
  room.clear();
  return room;
}
}  // namespace

TzkSQLLines::~TzkSQLLines() { KeepTextRoom(text_); }

void TzkSQLLines::Changed() {
  if (updateCount_ > 0) {
    pending_ = true;
    return;
  }
  pending_ = false;
  if (OnChange) OnChange();
}

void TzkSQLLines::EndUpdate() {
  if (updateCount_ > 0) --updateCount_;
  if (updateCount_ == 0 && pending_) Changed();
}

namespace {
// What TStringList::SetText followed by Text makes of `text`: every line
// (ended by CR, LF or CR LF, or by the end of a non-empty rest) followed
// by CR LF.
void NormalizedLines(std::string_view text, std::string& out) {
  out.reserve(text.size() + 2);
  const char* const last = text.data() + text.size();
  // The next CR at or after the current line's start (nullptr: none left);
  // searched again only once a line starts past it, so each character is
  // looked at a bounded number of times.
  const char* cr = text.data();
  bool crSearched = false;
  size_t i = 0;
  while (i < text.size()) {
    // The line's end: the first CR or LF from i, else the text's end.
    const char* from = text.data() + i;
    if (!crSearched || (cr != nullptr && cr < from)) {
      cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(last - from)));
      crSearched = true;
    }
    const auto* lf =
        static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>((cr != nullptr ? cr : last) - from)));
    const char* end = lf != nullptr ? lf : cr;
    size_t j = end != nullptr ? static_cast<size_t>(end - text.data()) : text.size();
    out.append(text.substr(i, j - i));
    out += "\r\n";
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') ++j;
    i = j;
  }
}
}  // namespace

const TStringList& TzkSQLLines::Lines() const {
  if (!linesValid_) {
    lines_.SetText(text_);
    linesValid_ = true;
  }
  return lines_;
}

const std::string& TzkSQLLines::Text() const {
  if (!textValid_) {
    text_ = lines_.Text();
    textValid_ = true;
  }
  return text_;
}

void TzkSQLLines::EndLoan() {
  if (keeper_ == nullptr) return;
  // While lent the text stands (every change ends the loan first).
  *keeper_ = text_;
  keeper_ = nullptr;
}

TStringList& TzkSQLLines::EditLines() {
  EndLoan();
  Lines();
  textValid_ = false;
  return lines_;
}

bool TzkSQLLines::TextEquals(std::string_view text) const noexcept {
  if (textValid_) return text_ == text;
  size_t at = 0;
  for (int i = 0; i < lines_.Count(); ++i) {
    const std::string& line = lines_[i];
    if (text.size() - at < line.size() + 2 || text.compare(at, line.size(), line) != 0 ||
        text.compare(at + line.size(), 2, "\r\n") != 0)
      return false;
    at += line.size() + 2;
  }
  return at == text.size();
}

void TzkSQLLines::SetText(std::string_view text) {
  EndLoan();
  // The normalized lines are appended to the room taken.
  std::string normalized = TakeTextRoom();
  NormalizedLines(text, normalized);
  KeepTextRoom(text_);
  text_ = std::move(normalized);
  textValid_ = true;
  linesValid_ = false;
  Changed();
}

void TzkSQLLines::Add(std::string line) {
  EditLines().Add(std::move(line));
  Changed();
}

void TzkSQLLines::Clear() {
  EditLines().Clear();
  Changed();
}

void TzkSQLLines::Assign(const TStringList& lines) {
  EditLines().Assign(lines);
  Changed();
}

// ---- Query -----------------------------------------------------------------------------------

const TzkClassInfo& TzkQuery::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkQuery", &TzkStatementDataSet::StaticClassInfo());
  return info;
}

TzkQuery::TzkQuery() {
  sql_.OnChange = [this] { SQLChanged(); };
}

namespace {
bool IsNameTerminator(char c) noexcept {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '/':
    case ';':
    case '<':
    case '=':
    case '>':
      return true;
    default:
      return false;
  }
}
}  // namespace

void TzkQuery::ParseSQL(std::string_view text, bool createParams, std::string& processed, TParams& params) {
  if (text.empty()) return;
  // Only a ':' starts a parameter: a text without one is sent as it is.
  if (text.find(':') == std::string_view::npos) {
    processed.assign(text);
    return;
  }
  std::string out;
  out.reserve(text.size());
  TzkSqlTextScanner scanner(text);
  const size_t end = scanner.End();
  size_t copied = 0;
  for (size_t p = scanner.Next(); p != std::string_view::npos; p = scanner.Next()) {
    if (text[p] != ':' || p + 1 >= end) continue;
    if (text[p + 1] == ':') {
      scanner.SetPosition(p + 2);
      continue;
    }
    std::string_view name;
    size_t after = 0;
    if (text[p + 1] == '"') {
      const size_t close = text.substr(0, end).find('"', p + 2);
      name = text.substr(p + 2, (close == std::string_view::npos ? end : close) - (p + 2));
      after = close == std::string_view::npos ? end : close + 1;
    } else {
      size_t e = p + 2;
      while (e < end && !IsNameTerminator(text[e])) ++e;
      name = text.substr(p + 1, e - (p + 1));
      after = e;
    }
    if (createParams) params.CreateParam(ftUnknown, name, ptUnknown);
    out.append(text.substr(copied, p - copied));
    out += '?';
    copied = after;
    scanner.SetPosition(after);
  }
  out.append(text.substr(copied));
  processed = std::move(out);
}

void TzkQuery::StopForNewText() {
  // An inactive holder with no statement is what both calls leave: a new
  // query (every one-shot text) skips them.
  TzkCursor* holder = CursorHolder();
  if (holder->State() == TzkComponentState::Inactive && !Prepared()) return;
  holder->Deactivate();
  ReleaseStatement();
}

void TzkQuery::SetSQL(std::string_view text) {
  if (sql_.TextEquals(text)) return;
  StopForNewText();
  sql_.BeginUpdate();
  try {
    sql_.SetText(text);
  } catch (...) {
    sql_.EndUpdate();
    throw;
  }
  sql_.EndUpdate();
}

void TzkQuery::SQLChanged() {
  const std::string& text = sql_.Text();
  const bool loading = IsLoading();
  if (!loading) StopForNewText();
  // A text the scanner sends as it is (no ':' to start a parameter, or no
  // scan) and without a character 0 to cut it is the processed text: the
  // lines lend it instead of a copy (a one-shot query's heap block).
  const bool asIs = (text.find(':') == std::string::npos || (!loading && !paramCheck_)) &&
                    text.find('\0') == std::string::npos;
  // The parameter scanner leaves an empty text's result as it is.
  if (text.empty() || asIs) processedText_.clear();
  sql_.LendText(asIs ? &processedText_ : nullptr);
  if (loading) {
    TParams none;
    if (!asIs) ParseSQL(text, false, processedText_, none);
  } else if (paramCheck_) {
    if (asIs) {
      // No parameter in the text: what the scan's empty list and the values
      // assigned to it would leave.
      Params().Clear();
    } else {
      TParams fresh;
      ParseSQL(text, true, processedText_, fresh);
      fresh.AssignValues(Params());
      Params() = std::move(fresh);
    }
  } else if (!asIs) {
    processedText_ = text;
  }
  if (!asIs) {
    const size_t zero = processedText_.find('\0');
    if (zero != std::string::npos) processedText_.resize(zero);
  }
  if (!loading) DataEvent(dePropertyChange, 0);
}

void TzkQuery::GetStatementText(int32_t& language, std::string& text) const {
  language = 0;
  text = ProcessedText();
}

void TzkQuery::PSSetCommandText(std::string_view text) {
  if (!text.empty()) SetSQL(text);
}

std::string TzkQuery::PSGetTableName() const { return zkSqlTableNameFromText(sql_.Text()); }

std::unique_ptr<TIndexDef> TzkQuery::PSGetDefaultOrder() {
  std::string fields = zkSqlOrderByFromText(sql_.Text());
  if (fields.empty()) return nullptr;
  auto def = std::make_unique<TIndexDef>();
  def->Fields = std::move(fields);
  return def;
}

// ---- FROM and ORDER BY reader ----------------------------------------------------------------

namespace {
bool IsWordChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '#' || static_cast<unsigned char>(c) >= 128;
}

// The words and quoted names of SQL text outside comments, in order;
// quoted names keep their quotes; other characters are single tokens.
std::vector<std::string> SqlTokens(std::string_view sql) {
  std::vector<std::string> tokens;
  // Quoted runs are skipped by the scanner: find them by the positions it
  // jumps over.
  TzkSqlTextScanner scanner(sql);
  size_t last = 0;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
  };
  for (size_t p = scanner.Next(); p != std::string_view::npos; p = scanner.Next()) {
    // A jump over a quoted run leaves the run between `last` and `p`.
    if (p > last) {
      const size_t q = sql.find_first_of("'\"", last);
      if (q != std::string_view::npos && q < p) {
        flush();
        const size_t close = sql.find(sql[q], q + 1);
        if (close != std::string_view::npos && close < p) tokens.emplace_back(sql.substr(q, close + 1 - q));
      }
    }
    last = p + 1;
    const char c = sql[p];
    if (IsWordChar(c) || c == '.') {
      word += c;
    } else {
      flush();
      if (static_cast<unsigned char>(c) > ' ') tokens.emplace_back(1, c);
    }
  }
  flush();
  return tokens;
}

std::string Unquoted(std::string_view name) {
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
    return std::string(name.substr(1, name.size() - 2));
  return std::string(name);
}
}  // namespace

std::string zkSqlTableNameFromText(std::string_view sql) {
  const std::vector<std::string> tokens = SqlTokens(sql);
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (zkSameTextAscii(tokens[i], "FROM")) return Unquoted(tokens[i + 1]);
  return {};
}

std::string zkSqlOrderByFromText(std::string_view sql) {
  const std::vector<std::string> tokens = SqlTokens(sql);
  std::string fields;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!zkSameTextAscii(tokens[i], "ORDER") || !zkSameTextAscii(tokens[i + 1], "BY")) continue;
    for (size_t j = i + 2; j < tokens.size(); ++j) {
      const std::string& token = tokens[j];
      if (token == ",") continue;
      if (token == ";" || token == ")") break;
      if (zkSameTextAscii(token, "ASC") || zkSameTextAscii(token, "DESC") || zkSameTextAscii(token, "ASCENDING") ||
          zkSameTextAscii(token, "DESCENDING"))
        continue;
      if (j > i + 2 && tokens[j - 1] != ",") break;  // the list ended (LIMIT, TOP ...)
      if (!fields.empty()) fields += ';';
      fields += Unquoted(token);
    }
    break;
  }
  return fields;
}
