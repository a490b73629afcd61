// SQL filters and CHECK conditions: the condition wrapped in a SELECT,
// parsed, bound to the database proxy of the cursor's database and
// evaluated against the record the server layer supplies through the
// context's column callbacks.
#include "CocoaBaseW.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkllBde.h"
#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zksqlBlock.h"
#include "zksqlEngine.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"

namespace {

// The condition's first character sits at index 22 of the wrapped text, so a position reported for
// that text is 22 more than the position in the condition itself.
constexpr std::u16string_view kConditionPrefix = u"SELECT * FROM x WHERE ";
// Changing the prefix without changing zkSqlConditionPrefixLength to match stops the build here.
static_assert(kConditionPrefix.size() == zkSqlConditionPrefixLength);

// Scans, parses and builds `text`; the tokens go to the caller.
std::unique_ptr<TzkSqlBlock> ParseWrapped(const std::u16string& text, std::unique_ptr<TTokenList>& tokens) {
  // Cleared first, so a caller whose text fails to scan, parse or build is left with no token list
  // rather than an earlier one.
  tokens.reset();
  std::unique_ptr<TTokenList> list;
  {
    TzkSQLTokenizer tokenizer;
    // The message comes from the list, so the tokenizer has to hand the list out even when it
    // fails.
    if (!tokenizer.Tokenize(text.data(), text.size(), list, false)) throw Exception(list->InvalidTokenMessage());
  }
  std::unique_ptr<TzkSqlBlock> block;
  {
    TzkSQLParser parser(list.get());
    if (!parser.Parse()) throw Exception(zkSqlSyntaxErrorMessage(*list, parser));
    const TzkSqlRequestBuilder builder = zkGetSqlRequestBuilder();
    if (!builder) throw EzkBaseException(zkErrNotSupported, "SQL text cannot be built");
    block = builder(parser, text);
  }
  zkAssert(block != nullptr, "The builder hands out a request block");
  // The list outlives the parser and goes to the caller only once the block exists; both statement
  // classes keep it in tokens_ for as long as they keep the block.
  tokens = std::move(list);
  return block;
}

// The locale id and routine-store mode of the cursor's server engine's SQL
// engine; none and 0 without a TzkSqlEngine.
void EngineSettings(TzkServerDatabase& database, TzkLCID& locale, TzkSqlPSMDictionaryMode& mode) {
  locale = 0;
  mode = dmPersistant;
  if (auto* sql = dynamic_cast<TzkSqlEngine*>(database.Folder()->Engine().SqlEngine())) {
    locale = sql->GetLocaleId();
    mode = sql->GetDictionaryMode();
  }
}

// The request bound to the proxy of the cursor's database, when it is a
// server database; nullptr otherwise.
TzkServerSession* Bind(TzkSqlBlock& block, TzkAbstractCursor* cursor) {
  auto* database = cursor ? dynamic_cast<TzkServerDatabase*>(cursor->GetDatabase()) : nullptr;
  // Without a server database the block gets no proxy, and the constructors then make their
  // context with a null default locale.
  if (!database) return nullptr;
  TzkLCID locale = 0;
  TzkSqlPSMDictionaryMode mode = dmPersistant;
  EngineSettings(*database, locale, mode);
  block.SetDatabase(&zkGetSqlDatabaseProxy(*database, locale, mode));
  auto* session = dynamic_cast<TzkServerSession*>(database->GetSession());
  // Once the cursor has a server database, a session of another kind is a programming error, not a
  // reason to carry on unbound.
  zkAssert(session != nullptr, "An SQL condition needs a server session");
  return session;
}

}  // namespace

// Builds a full statement around the bare condition: "a > 1" becomes "SELECT * FROM x WHERE a >
// 1;". The x is only a placeholder table that lets the ordinary parser accept the text.
std::unique_ptr<TzkSqlBlock> zkParseConditionText(std::u16string_view condition,
                                                  std::unique_ptr<TTokenList>& tokens) {
  std::u16string text(kConditionPrefix);
  text.append(condition);
  text += u';';
  return ParseWrapped(text, tokens);
}

// ---- Filter ----------------------------------------------------------------------------------

TzkSqlFilterStatement::TzkSqlFilterStatement(IzkFieldsSource* fieldsSource, std::u16string_view condition)
    : TzkBaseSqlFilterStatement(fieldsSource, condition) {
  block_ = zkParseConditionText(condition, tokens_);
  TzkServerSession* session = Bind(*block_, fieldsSource ? fieldsSource->GetCursor() : nullptr);
  context_ = std::make_unique<TzkSqlContext>(session ? session->GetDefaultLocale() : nullptr, zkNow());
  // The callbacks are plain functions without captures, so `this` travels as the user data and
  // comes back as `self`. The context therefore holds the address of this object and must not be
  // used after it is gone.
  context_->SetColumnCallbacks(
      [](void* self, const std::string& name, TzkFieldType& type, int32_t& size, int32_t& decimals,
         TzkLocaleDescriptor*& locale) -> int32_t {
        return static_cast<TzkSqlFilterStatement*>(self)->GetFieldInfo(name, type, size, decimals, locale);
      },
      [](void* self, int32_t field, TzkVariant& value) {
        static_cast<TzkSqlFilterStatement*>(self)->GetCurrentFieldValue(field, value);
      },
      this);
  // Sub-queries never reuse an earlier record's result.
  context_->ReEvaluate = true;
  // Tested before BindFilter, so a condition that cannot stand alone is reported with its own
  // text.
  if (!block_->IsValidFilter())
    throw Exception(zkFormat("The statement \"%s\" cannot be used as a stand-alone SQL filter statement",
                             zkWideToAnsi(condition)));
  // Bound once here, after the callbacks are set, so that Match only has to evaluate for each
  // record.
  block_->BindFilter(context_.get());
}

// Releases in the reverse order of construction: the context, then the block, then the tokens the
// block was built from.
TzkSqlFilterStatement::~TzkSqlFilterStatement() {
  context_.reset();
  block_.reset();
  tokens_.reset();
}

// Only the result 2 selects the record. Check below refuses only the result 1, so a result that is
// neither, SQL's unknown, drops a record from a filter but satisfies a CHECK.
bool TzkSqlFilterStatement::Match() { return block_->EvaluateFilter(context_.get()) == 2; }

// ---- CHECK -----------------------------------------------------------------------------------

TzkSqlCheckStatement::TzkSqlCheckStatement(const TzkFieldsDescriptor& fields, std::u16string_view condition,
                                           TzkAbstractCursor* cursor, const TzkFieldDescriptor* field,
                                           const TzkBlobFieldReader& blobReader)
    : TzkBaseSqlCheckStatement(fields, cursor, field, blobReader) {
  block_ = zkParseConditionText(condition, tokens_);
  TzkServerSession* session = Bind(*block_, cursor);
  context_ = std::make_unique<TzkSqlContext>(session ? session->GetDefaultLocale() : nullptr, zkNow());
  context_->SetColumnCallbacks(
      [](void* self, const std::string& name, TzkFieldType& type, int32_t& size, int32_t& decimals,
         TzkLocaleDescriptor*& locale) -> int32_t {
        // ResolveName takes locale, decimals and size in another order than the callback. Size and
        // decimals are both int32_t, so swapping them would still compile.
        return static_cast<TzkSqlCheckStatement*>(self)->ResolveName(name, type, locale, decimals, size);
      },
      [](void* self, int32_t reference, TzkVariant& value) {
        static_cast<TzkSqlCheckStatement*>(self)->GetValue(reference, value);
      },
      this);
}

TzkSqlCheckStatement::~TzkSqlCheckStatement() {
  context_.reset();
  block_.reset();
  tokens_.reset();
}

// Blob contents can be checked only when the statement was given a cursor.
bool TzkSqlCheckStatement::SupportsBlobs() const { return GetCursor() != nullptr; }

void TzkSqlCheckStatement::ReadBlobField(const TzkFieldDescriptor& field, bool old, TzkVariant& value,
                                         TzkBlobNumber blobNumber) {
  try {
    TzkBaseSqlCheckStatement::ReadBlobField(field, old, value, blobNumber);
  } catch (const IzkCodedException& e) {
    // Coded errors raised while reading the blob leave as EzkSqlCheckStatementException with the
    // same code; other exceptions pass through unchanged.
    throw EzkSqlCheckStatementException(e.GetErrorCode());
  }
}

bool TzkSqlCheckStatement::Check() {
  // Set at each call, because one statement can check a new record at one time and a changed one,
  // with its old record present, at another.
  context_->RowMode = HasOldRecord() ? zkRowModeUpdate : zkRowModeInsert;
  return block_->EvaluateFilter(context_.get()) != 1;
}

// ---- Condition references -------------------------------------------------------------------

bool zkSqlCheckConditionReferences(TzkSqlDatabaseProxy& database, std::u16string_view condition,
                                   std::string_view table, std::string_view column) {
  // The placeholder must not be mistaken for the table asked about.
  std::u16string text = zkSameTextAscii(table, "x") ? u"SELECT * FROM y WHERE " : std::u16string(kConditionPrefix);
  // The condition follows a placeholder table whose name differs from `table`: x normally, y when
  // the question is about a table called x. Otherwise the wrapper itself would count as a
  // reference.
  text.append(condition);
  text += u';';
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TzkSqlBlock> block;
  try {
    block = ParseWrapped(text, tokens);
    block->SetDatabase(&database);
    const std::string name(table);
    // An empty column asks whether the table is mentioned at all.
    const bool refers = column.empty() ? block->ReferencesTable(name) : block->ReferencesColumn(name, std::string(column));
    block.reset();
    return refers;
  } catch (const std::exception&) {
    block.reset();
    // A condition that fails to parse answers false, just as one without the reference does; the
    // caller cannot tell the two apart.
    return false;
  }
}
