/*
 * Compiles one SQL expression into a request block and evaluates it against whichever record
 * buffer is handed in. The constructor parses the text, ties the block to the cursor's database if
 * that is a server database, and registers two callbacks on the context. Evaluate stores the
 * record and asks the block for its value; column values come back through those callbacks, which
 * read the stored record. The fields descriptor and the cursor are referenced, not owned, so both
 * must outlive the calculator.
 */
#include "zksqlColumnCalculator.h"

#include "zkllClock.h"
#include "zkllException.h"
#include "zksdDataDictionary.h"
#include "zksdNativeVariantConverter.h"
#include "zksqlBlock.h"
#include "zksqlContext.h"
#include "zksqlEngine.h"
#include "zksqlFieldProxy.h"
#include "zksqlTableExp.h"
#include "zksrServerCursor.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"

namespace {

// The prefix is 22 characters long, so the first character of the expression sits at zero-based
// offset 22 of the statement text.
constexpr std::u16string_view kPrefix = u"SELECT * FROM x WHERE ";

// A server cursor's BLOBs through its own operations (no deadline, no
// lock), any other cursor's through its public ones.
TzkBlobFieldReader BlobReaderOf(TzkAbstractCursor* cursor) {
  // A null cursor also fails this cast and takes the public reader. ResolveColumn then refuses
  // BLOB columns, so no name resolves to one.
  auto* server = dynamic_cast<TzkServerBaseCursor*>(cursor);
  if (!server) return zkCursorBlobFieldReader(cursor);
  return zkBlobFieldReader(
      [server](int32_t field, TzkBlobNumber blob, uint32_t& length, bool old) {
        return server->InternalGetBlobLength(field, blob, length, old);
      },
      [server](int32_t field, TzkBlobNumber blob, uint32_t offset, uint32_t length, TStream& target, bool old) {
        return server->InternalReadBlob(field, blob, offset, length, target, old);
      });
}

}  // namespace

TzkSqlColumnCalculator::TzkSqlColumnCalculator(const TzkFieldsDescriptor& fields, std::u16string_view expression,
                                               TzkAbstractCursor* cursor)
    : fields_(fields), cursor_(cursor), blobReader_(BlobReaderOf(cursor)) {
  statementText_ = std::u16string(kPrefix);
  statementText_.append(expression);
  statementText_ += u';';
  block_ = zkParseConditionText(expression, tokens_);
  zkAssert(block_ != nullptr, "zksqlColumnCalculator: no request block");
  if (auto* database = cursor ? dynamic_cast<TzkServerDatabase*>(cursor->GetDatabase()) : nullptr) {
    // Locale and mode stay zero when the engine's SQL engine is not a TzkSqlEngine.
    TzkLCID locale = 0;
    TzkSqlPSMDictionaryMode mode = static_cast<TzkSqlPSMDictionaryMode>(0);
    if (auto* sql = dynamic_cast<TzkSqlEngine*>(database->Folder()->Engine().SqlEngine())) {
      locale = sql->GetLocaleId();
      mode = sql->GetDictionaryMode();
    }
    block_->SetDatabase(&zkGetSqlDatabaseProxy(*database, locale, mode));
  }
  // The time is taken once, at construction, and not renewed for later records.
  context_ = std::make_unique<TzkSqlContext>(nullptr, zkNow());
  // The lambdas capture nothing and get the calculator back as self. The context thus holds a raw
  // pointer to this object, which must stay at its address.
  context_->SetColumnCallbacks(
      [](void* self, const std::string& name, TzkFieldType& type, int32_t& size, int32_t& decimals,
         TzkLocaleDescriptor*& locale) -> int32_t {
        return static_cast<TzkSqlColumnCalculator*>(self)->ResolveColumn(name, type, size, decimals, locale);
      },
      [](void* self, int32_t field, TzkVariant& value) {
        static_cast<TzkSqlColumnCalculator*>(self)->GetColumnValue(field, value);
      },
      this);
}

// Releases in reverse order of creation, so that the block goes before the tokens its nodes may
// point to.
TzkSqlColumnCalculator::~TzkSqlColumnCalculator() {
  context_.reset();
  block_.reset();
  tokens_.reset();
}

void TzkSqlColumnCalculator::Evaluate(const void* record, TzkVariant& value) {
  // Must be set before the block runs, because GetColumnValue reads from it. The pointer is kept
  // after the call.
  record_ = record;
  block_->GetFilterValue(context_.get(), value);
}

int32_t TzkSqlColumnCalculator::ResolveColumn(const std::string& name, TzkFieldType& type, int32_t& units,
                                              int32_t& decimals, TzkLocaleDescriptor*& locale) const {
  const int32_t index = fields_.GetFieldIndex(name);
  // On a negative result the output parameters are left unchanged.
  if (index < 0) return index;
  const TzkFieldDescriptor& field = *fields_.GetField(index);
  if (zkIsBlobType(field.GetFieldType()) && !cursor_) return -1;
  type = field.GetFieldType();
  units = field.GetUnits();
  decimals = field.GetDecimals();
  locale = field.GetLocaleDescriptor();
  return index;
}

void TzkSqlColumnCalculator::GetColumnValue(int32_t index, TzkVariant& value) {
  // Set first, so that each early return below yields NULL.
  value = TzkVariant::Null();
  if (!record_ || index < 0 || index >= fields_.GetFieldCount()) return;
  const void* data = nullptr;
  int32_t length = 0;
  TzkFieldType type = zktInt32;
  if (!fields_.GetFieldPointer(index, record_, data, length, type) || !data) return;
  const TzkFieldDescriptor& field = *fields_.GetField(index);
  if (zkIsBlobType(type)) {
    try {
      // For a BLOB the record holds only its 64-bit little-endian number; the content is fetched
      // by the reader.
      blobReader_(field, false, zkLoadLE64(static_cast<const uint8_t*>(data)), value);
    } catch (const IzkCodedException& e) {
      throw EzkSqlCheckStatementException(e.GetErrorCode());
    }
    return;
  }
  zkNativeToVariant(type, field.GetStorageCodePage(), field.GetUnits(), value, length, data, field.GetDecimals());
}

std::unique_ptr<IzkSqlColumnCalculator> zkSqlMakeColumnCalculator(TzkSqlTableProxy& table, TzkSqlNode& expression,
                                                                 TzkSqlContext* context) {
  static_cast<void>(context);
  const TzkWideString text = zkSqlNodeText16(expression);
  return std::make_unique<TzkSqlColumnCalculator>(*table.GetFieldsDescriptor(),
                                                  std::u16string_view(text.data(), text.size()), table.GetCursor());
}
