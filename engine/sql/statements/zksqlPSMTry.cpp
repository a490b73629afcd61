// ASSERT, TRY / CATCH and SIGNAL.
#include <exception>

#include "zkllFormat.h"
#include "zkllWideString.h"
#include "zksqlCondExp.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlNodeStream.h"
#include "zksqlPSM.h"
#include "zksqlProxies.h"
#include "zksqlValueCompare.h"

namespace {

TzkWideString TryWide(std::string_view text) { return zkStringToWideString(text); }

// Reads a child that may be absent and returns null in that case. The class test comes before the
// release, so a node of the wrong class is freed when the error is raised.
template <class T>
std::unique_ptr<T> TryReadOptional(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  std::unique_ptr<TzkSqlNode> node = reader.ReadOptionalNode(parent);
  if (node && !node->InheritsFrom(T::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

// Pops the scope it pushed on every path.
class TzkPushedScope {
 public:
  // The context is borrowed: it must not be null and must outlive this object. If PushScope
  // throws, the destructor does not run, so no scope is popped that was never pushed.
  TzkPushedScope(TzkSqlContext* context, uint8_t kind) : context_(context) {
    context_->PushScope(std::make_unique<TzkSqlExecScope>(kind));
  }
  ~TzkPushedScope() { context_->PopScope(); }
  // A copy would pop the same scope a second time, so copying is ruled out.
  TzkPushedScope(const TzkPushedScope&) = delete;
  TzkPushedScope& operator=(const TzkPushedScope&) = delete;

 private:
  TzkSqlContext* context_;
};

}  // namespace

// Text of a value for use in messages. Null reads "<null>", which keeps it apart from an empty
// string. A failed conversion yields a placeholder, so that it cannot replace the error whose
// message is being built.
std::string zkSqlValueText(const TzkVariant& value) {
  if (value.IsNull()) return "<null>";
  try {
    return value.AsAnsiString();
  } catch (const Exception&) {
    return "<cannot convert to string>";
  }
}

// ---- ASSERT ----------------------------------------------------------------------------------

namespace {

// One table of an assertion: its proxy (owned) and its rows as read.
struct TzkAssertSide {
  std::string name;
  std::unique_ptr<TzkSqlTableProxy> table;
  // Counts the rows read so far, not those in the table; it is the full count only once the table
  // has reached its end.
  int64_t rows = 0;

  // Copies every field of the current row, so the values remain usable after the table moves on.
  // The table must stand on a row, not at its end.
  std::vector<TzkVariant> Row() const {
    std::vector<TzkVariant> values(static_cast<size_t>(table->GetFieldCount()));
    for (int32_t k = 0; k < table->GetFieldCount(); ++k) table->GetField(k)->GetValue(nullptr, values[k]);
    return values;
  }
};

bool SameValue(const TzkVariant& a, const TzkVariant& b, TzkSqlFieldProxy& fa, TzkSqlFieldProxy& fb) {
  // Two nulls count as equal here, unlike in an SQL comparison, because the assertion asks whether
  // the contents agree. Null against a value, even an empty string, is a difference.
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  TzkSqlCompareOptions options;
  options.TrimLeft = fa.GetDecimals() != 0;
  options.TrimRight = fb.GetDecimals() != 0;
  return CompareValues(roEqual, a, b, fa.GetLocale(), fb.GetLocale(), options);
}

// The first column where the rows differ; -1 when they are equal.
int32_t FirstDifference(const std::vector<TzkVariant>& a, const std::vector<TzkVariant>& b, const TzkAssertSide& sa,
                        const TzkAssertSide& sb) {
  // Indexes both rows by the length of the first. That holds because Execute refuses tables with
  // different column counts before any row is read.
  for (size_t k = 0; k < a.size(); ++k) {
    const auto i = static_cast<int32_t>(k);
    if (!SameValue(a[k], b[k], *sa.table->GetField(i), *sb.table->GetField(i))) return i;
  }
  return -1;
}

// The field number in the message counts from 0, as in the column loops, while the row number
// counts from 1. The field name is taken from the first table. Callers rely on this not returning.
[[noreturn]] void RaiseValueDifference(int32_t k, const TzkAssertSide& first, int64_t row, const TzkVariant& a,
                                       const TzkVariant& b) {
  throw EzkSqlTestException(zkFormat("Value of field %d (%s) differs in row %d (%s vs %s)", k,
                                     first.table->GetField(k)->GetName(), row, zkSqlValueText(a),
                                     zkSqlValueText(b)));
}

// The rows from the current one on that tie with it on every sortable
// column (the key of the sorted copy); the table stands after them.
std::vector<std::vector<TzkVariant>> ReadTiedRun(TzkAssertSide& side) {
  std::vector<std::vector<TzkVariant>> run;
  // A table at its end gives an empty run and leaves the count alone, which lets Execute keep
  // calling this for the shorter table.
  if (side.table->IsAtEnd()) return run;
  run.push_back(side.Row());
  ++side.rows;
  TzkSqlTableProxy& t = *side.table;
  // The row that breaks the tie is neither stored nor counted, and the table stays on it, so the
  // next call begins there. With keys 1, 1, 2 the first call returns two rows, sets rows to 2 and
  // stops on the row with key 2.
  for (t.Next(); !t.IsAtEnd(); t.Next()) {
    std::vector<TzkVariant> row = side.Row();
    bool tied = true;
    for (int32_t k = 0; k < t.GetFieldCount() && tied; ++k) {
      // BLOB columns are no part of the sort key, so they cannot decide where a run ends. They are
      // compared later, when the runs are matched.
      if (zkIsBlobType(t.GetField(k)->GetType())) continue;
      // Each row is compared with the first one of the run rather than with its neighbour, so the
      // whole run shares one key.
      tied = SameValue(run.front()[static_cast<size_t>(k)], row[static_cast<size_t>(k)], *t.GetField(k), *t.GetField(k));
    }
    if (!tied) break;
    run.push_back(std::move(row));
    ++side.rows;
  }
  return run;
}

}  // namespace

const TzkSqlNode::TClass& TzkSqlAssertion::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlAssertion", &TzkSqlRootNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlAssertion>);
  return info;
}

TzkSqlAssertion::TzkSqlAssertion(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlAssertion::~TzkSqlAssertion() = default;

// Both tables are owned here and freed on every way out. With IGNORE ORDER
// the sorted copies order by the sortable columns only (no BLOB column is
// a key): rows tied there are matched as a multiset, so equal tables whose
// tied rows differ only in a BLOB column's order still agree.
TzkErrorCode TzkSqlAssertion::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  TzkSqlDatabaseProxy& database = GetDatabaseProxy();
  TzkAssertSide sides[2] = {{GetFirstName(), nullptr}, {GetSecondName(), nullptr}};
  for (TzkAssertSide& side : sides) {
    side.table = database.OpenTable(this, {}, {}, false, 0, {}, side.name);
    // Raising here also frees the first table when it is the second that cannot be opened, since
    // both belong to the array.
    if (!side.table) RaiseCannotOpenTable(side.name);
  }
  TzkAssertSide& a = sides[0];
  TzkAssertSide& b = sides[1];
  const int32_t count = a.table->GetFieldCount();
  // Comes before the column loop, which uses the same index on both tables.
  if (count != b.table->GetFieldCount()) throw EzkSqlTestException("Column counts differ");
  bool anyBlob = false;
  for (int32_t k = 0; k < count; ++k) {
    TzkSqlFieldProxy& fa = *a.table->GetField(k);
    TzkSqlFieldProxy& fb = *b.table->GetField(k);
    // Column names are compared exactly, not with zkSameTextAscii as table names are elsewhere in
    // this class.
    if (fa.GetName() != fb.GetName())
      throw EzkSqlTestException(zkFormat("The names of column #%d differs (%s <> %s)", k, fa.GetName(), fb.GetName()));
    if (fa.GetType() != fb.GetType())
      throw EzkSqlTestException(zkFormat("The type of column #%d (%s) differs", k, fa.GetName()));
    if (fa.GetUnits() != fb.GetUnits())
      throw EzkSqlTestException(zkFormat("The size of column #%d (%s) differs", k, fa.GetName()));
    // Testing one side is enough, since the types were found equal just above.
    anyBlob = anyBlob || zkIsBlobType(fa.GetType());
  }
  if (IgnoreOrder) {
    // The copy is made while the original is still open; the assignment then frees the original.
    // From here on row numbers refer to the sorted order, not to the stored one.
    for (TzkAssertSide& side : sides) side.table = side.table->CreateSortedCopy(this);
  }
  a.table->First();
  b.table->First();
  // Only this combination needs matching by runs. Without BLOB columns the sort key covers every
  // column, and without IGNORE ORDER the position of a row counts, so the other branch compares
  // row by row.
  if (IgnoreOrder && anyBlob) {
    // Goes on until both tables are at their end, so the row counts are complete when they are
    // compared below.
    while (!a.table->IsAtEnd() || !b.table->IsAtEnd()) {
      // Taken before ReadTiedRun moves the count on. With 4 rows already read, firstRow is 5, and
      // the run's second row, i = 1, is reported as row 6.
      const int64_t firstRow = a.rows + 1;
      std::vector<std::vector<TzkVariant>> runA = ReadTiedRun(a);
      std::vector<std::vector<TzkVariant>> runB = ReadTiedRun(b);
      // Each row of the first run takes an equal row of the second; the
      // rows left over are compared in order. A run holds rows tied on
      // every sortable column, so it is short unless the table repeats.
      std::vector<bool> taken(runB.size(), false);
      // Positions in runA that found no equal partner in runB.
      std::vector<size_t> leftA;
      for (size_t i = 0; i < runA.size(); ++i) {
        bool matched = false;
        for (size_t j = 0; j < runB.size() && !matched; ++j) {
          // A row of runB may be used once, so duplicates must occur as often on both sides of the
          // match. If runA holds the BLOBs X, Y and runB holds Y, X, then i = 0 takes j = 1 and i
          // = 1 takes j = 0, and nothing is left over.
          if (!taken[j] && FirstDifference(runA[i], runB[j], a, b) < 0) taken[j] = matched = true;
        }
        if (!matched) leftA.push_back(i);
      }
      size_t j = 0;
      for (size_t i : leftA) {
        while (j < runB.size() && taken[j]) ++j;
        if (j == runB.size()) break;
        // k cannot be -1: row i was compared with every row of runB then free and equalled none,
        // and row j is still free. The index below therefore stays in range.
        const int32_t k = FirstDifference(runA[i], runB[j], a, b);
        RaiseValueDifference(k, a, firstRow + static_cast<int64_t>(i), runA[i][static_cast<size_t>(k)],
                             runB[j][static_cast<size_t>(k)]);
      }
    }
  } else {
    // Rows are paired by position. When one table ends first, the other is still read to its end,
    // but only to be counted.
    while (!a.table->IsAtEnd() || !b.table->IsAtEnd()) {
      const bool hasA = !a.table->IsAtEnd();
      const bool hasB = !b.table->IsAtEnd();
      if (hasA) ++a.rows;
      if (hasB) ++b.rows;
      if (hasA && hasB) {
        const std::vector<TzkVariant> rowA = a.Row();
        const std::vector<TzkVariant> rowB = b.Row();
        // A differing value is reported at once, so it takes precedence over a differing number of
        // rows. With 3 rows against 5, the first three pairs are compared, and the count error
        // follows only if they agree.
        if (const int32_t k = FirstDifference(rowA, rowB, a, b); k >= 0)
          RaiseValueDifference(k, a, a.rows, rowA[static_cast<size_t>(k)], rowB[static_cast<size_t>(k)]);
      }
      if (hasA) a.table->Next();
      if (hasB) b.table->Next();
    }
  }
  // Reached only when no value difference was raised. Both counters were advanced during reading,
  // so no separate count of the tables is needed.
  if (a.rows != b.rows)
    throw EzkSqlTestException(zkFormat("Number of rows differ. Table %s has %d rows whereas table %s has %d rows",
                                       a.name, a.rows, b.name, b.rows));
  return 0;
}

// The assertion refers to exactly the two tables it compares, so their names are all there is to
// test.
bool TzkSqlAssertion::ReferencesTable(const std::string& table) {
  return zkSameTextAscii(GetFirstName(), table) || zkSameTextAscii(GetSecondName(), table);
}

void TzkSqlAssertion::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlAssertion>(source);
  first_.Assign(s.first_);
  second_.Assign(s.second_);
  IgnoreOrder = s.IgnoreOrder;
}

std::unique_ptr<TzkSqlNode> TzkSqlAssertion::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlAssertion>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlAssertion::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlAssertion&>(other);
  return zkSameTextAscii(GetFirstName(), o.GetFirstName()) && zkSameTextAscii(GetSecondName(), o.GetSecondName()) &&
         IgnoreOrder == o.IgnoreOrder;
}

void TzkSqlAssertion::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Same order as in SaveToPSM: first table, second table, flag. The values carry no names in the
  // stream, so both methods must change together.
  first_.Set(reader.ReadString());
  second_.Set(reader.ReadString());
  IgnoreOrder = reader.ReadBoolean();
}

void TzkSqlAssertion::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetFirstName());
  writer.WriteString(GetSecondName());
  writer.WriteBoolean(IgnoreOrder);
}

void TzkSqlAssertion::EmitSQL(TzkWideString& text) const {
  text = u"ASSERT TABLE " + TryWide(GetFirstName()) + u" = " + TryWide(GetSecondName());
  if (IgnoreOrder) text += u" IGNORE ORDER";
}

void TzkSqlAssertion::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- CATCH -----------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCatchBlock::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCatchBlock", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCatchBlock>);
  return info;
}

TzkSqlCatchBlock::TzkSqlCatchBlock(TzkSqlNode* parent) : TzkSqlNode(parent) {}
TzkSqlCatchBlock::~TzkSqlCatchBlock() = default;

void TzkSqlCatchBlock::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlCatchBlock>(source);
  Condition = CloneChildAs(s.Condition.get());
  Block = CloneChildAs(s.Block.get());
  // The Atomic flag is carried over explicitly after cloning, as in AddCatch and
  // TzkSqlTRY::Assign. Keep the three alike, or a copied block may run differently from its
  // source.
  if (Block && s.Block) Block->SetAtomic(s.Block->Atomic());
}

std::unique_ptr<TzkSqlNode> TzkSqlCatchBlock::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCatchBlock>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlCatchBlock::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlCatchBlock&>(other);
  return zkSqlNodesEqual(Condition.get(), o.Condition.get()) && zkSqlNodesEqual(Block.get(), o.Block.get());
}

void TzkSqlCatchBlock::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The condition is required while the block is optional, which matches SaveToPSM.
  // TzkSqlTRY::Execute gives a missing block a meaning: the error is caught and nothing is run.
  Condition = reader.ReadNodeAs<TzkSqlCondExp>(this);
  Block = TryReadOptional<TzkSqlStatementBlock>(reader, this);
}

void TzkSqlCatchBlock::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // Tested before anything is written, so a refused phrase adds nothing to the stream.
  if (!Condition) throw EWriteError("A CATCH phrase without a condition cannot be written");
  writer.WriteNode(*Condition);
  writer.WriteOptionalNode(Block.get());
}

void TzkSqlCatchBlock::EmitSQL(TzkWideString& text) const {
  text = u" CATCH ";
  TzkWideString part;
  if (Condition) Condition->EmitSQL(part);
  text += part + u" ";
  // Cleared so that a phrase without a block adds nothing here, instead of showing its condition a
  // second time.
  part.clear();
  if (Block) Block->EmitSQL(part);
  text += part;
}

void TzkSqlCatchBlock::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  // Visits the phrase itself, then its condition, then its block, so that searches through a TRY
  // reach the expressions as well as the statements.
  callback(userData, this, data);
  if (Condition) Condition->EnumerateNodes(callback, userData, data, includeQueries);
  if (Block) Block->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TRY -------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlTRY::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTRY", &TzkSqlRootNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTRY>);
  return info;
}

TzkSqlTRY::TzkSqlTRY(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlTRY::~TzkSqlTRY() = default;

// Builds a phrase from parts made elsewhere. Each part is cloned with the phrase as its parent,
// and the originals are freed on return, so callers must not keep pointers to them. Either part
// may be null and then stays null in the phrase.
TzkSqlCatchBlock& TzkSqlTRY::AddCatch(std::unique_ptr<TzkSqlCondExp> condition,
                                      std::unique_ptr<TzkSqlStatementBlock> block) {
  auto phrase = std::make_unique<TzkSqlCatchBlock>(this);
  phrase->Condition = std::unique_ptr<TzkSqlCondExp>(
      condition ? static_cast<TzkSqlCondExp*>(condition->Clone(phrase.get()).release()) : nullptr);
  if (block) {
    // Read from the original and set on the clone below, so the flag does not depend on what Clone
    // copies.
    const bool atomic = block->Atomic();
    phrase->Block.reset(static_cast<TzkSqlStatementBlock*>(block->Clone(phrase.get()).release()));
    phrase->Block->SetAtomic(atomic);
  }
  return AddCatch(std::move(phrase));
}

// Takes the phrase over as it is, without cloning. The reference returned stays valid when more
// phrases are added, because the vector moves pointers and not the phrases themselves. Order of
// adding matters: Execute takes the first phrase that fits.
TzkSqlCatchBlock& TzkSqlTRY::AddCatch(std::unique_ptr<TzkSqlCatchBlock> phrase) {
  catches_.push_back(std::move(phrase));
  return *catches_.back();
}

// Refuses a phrase whose condition is missing or not Boolean. Execute evaluates the conditions
// without a null test and so depends on this rule.
void TzkSqlTRY::Prepare(bool, TzkSqlContext* context) {
  for (auto& phrase : catches_) {
    if (!phrase->Condition || phrase->Condition->GetType(context) != zktBoolean)
      throw EzkSqlTestException("CATCH phrases must be Boolean expressions");
  }
}

namespace {

// What ERROR_MESSAGE reads after a catch: a SIGNAL's own text, else the
// exception's full message (a foreign exception's as the engine converts
// it: 9473 for an allocation failure, else 15521).
std::string CaughtMessage(std::exception_ptr caught) {
  // Throwing the stored exception again is how its type is found out; none of the handlers lets it
  // go further.
  try {
    std::rethrow_exception(caught);
  } catch (const EzkBaseException& e) {
    // 15507 is the code TzkSqlTHROW::Execute raises with. After SIGNAL 'No stock' the condition
    // therefore reads just "No stock", without the surroundings of a full message. The two places
    // must use the same number.
    if (e.GetErrorCode() == 15507) return e.GetBodyText();
    return e.Message();
  } catch (const Exception& e) {
    return e.Message();
  } catch (...) {
    // Has to be called inside the handler, since it works on the exception being handled at that
    // moment.
    const TzkErrorCode code = zkConvertCurrentException();
    return EzkBaseException(code).Message();
  }
}

}  // namespace

TzkErrorCode TzkSqlTRY::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor, int32_t& rowsRead,
                                int32_t& rowsAffected) {
  // Stands in when the caller passes no context, as the scopes, the error message and the
  // conditions all need one. It is declared ahead of the try so that it outlives both scopes.
  TzkSqlContext fallback(nullptr, zkNow());
  if (!context) context = &fallback;
  // Holds the error beyond the handler. The CATCH phrases run after the handler has ended, so an
  // error raised by a condition or a CATCH block leaves this method and is not offered to the
  // remaining phrases.
  std::exception_ptr caught;
  try {
    // Lives inside the try, so it is popped before any condition is evaluated: the CATCH phrases
    // do not run in the scope of the failed block.
    TzkPushedScope scope(context, zkScopeRoutine);
    if (Block) {
      Block->SetDatabase(GetDatabase());
      const TzkErrorCode code = Block->Execute(context, live, cursor, rowsRead, rowsAffected);
      // A block can fail by returning a code as well as by throwing. Turning the code into an
      // exception sends both kinds of failure down the same path.
      if (code != 0) throw EzkSqlTestException(code);
    }
    return 0;
  } catch (...) {
    caught = std::current_exception();
  }
  // Must come before the loop, because the conditions may read the message through ERROR_MESSAGE.
  context->SetErrorMessage(CaughtMessage(caught));
  for (auto& phrase : catches_) {
    // Only a clear true selects a phrase; false and unknown both move on. With results unknown,
    // true, true the second phrase runs and the third is never evaluated.
    if (phrase->Condition->Evaluate(context) != stTrue) continue;
    // A fitting phrase without a block swallows the error, and the statement counts as successful.
    if (!phrase->Block) return 0;
    TzkPushedScope scope(context, zkScopeRoutine);
    phrase->Block->SetDatabase(GetDatabase());
    // The result code goes straight to the caller. Unlike the code of the TRY block, it is not
    // turned into an exception here.
    return phrase->Block->Execute(context, live, cursor, rowsRead, rowsAffected);
  }
  // No phrase fitted, so the original exception continues with its own type, as if there had been
  // no TRY. The message set in the context remains.
  std::rethrow_exception(caught);
}

// Conditions are searched along with the blocks, since an expression can name a table too. Stops
// at the first hit.
bool TzkSqlTRY::ReferencesTable(const std::string& table) {
  if (Block && Block->ReferencesTable(table)) return true;
  for (auto& phrase : catches_) {
    if (zkSqlTreeReferencesTable(phrase->Condition.get(), table)) return true;
    if (phrase->Block && phrase->Block->ReferencesTable(table)) return true;
  }
  return false;
}

bool TzkSqlTRY::ReferencesColumn(const std::string& table, const std::string& column) {
  if (Block && Block->ReferencesColumn(table, column)) return true;
  for (auto& phrase : catches_) {
    if (zkSqlTreeReferencesColumn(phrase->Condition.get(), table, column)) return true;
    if (phrase->Block && phrase->Block->ReferencesColumn(table, column)) return true;
  }
  return false;
}

// Returns at the first part that changed and leaves the later ones untouched in that call. A
// caller that wants everything simplified has to call again until the answer is false.
bool TzkSqlTRY::Simplify() {
  if (Block && Block->Simplify()) return true;
  for (auto& phrase : catches_) {
    if (phrase->Block && phrase->Block->Simplify()) return true;
    if (phrase->Condition && phrase->Condition->Simplify()) return true;
  }
  return false;
}

void TzkSqlTRY::Unprepare() {
  // Conditions are released as well as blocks, so nothing under this node stays prepared.
  if (Block) Block->Unprepare();
  for (auto& phrase : catches_) {
    if (phrase->Block) phrase->Block->Unprepare();
    if (phrase->Condition) phrase->Condition->Unprepare();
  }
}

void TzkSqlTRY::SetDatabase(IzkSqlDatabaseLink* database) {
  TzkSqlRootNode::SetDatabase(database);
  // Hands the link to the blocks; Execute sets it once more on a block just before running it.
  if (Block) Block->SetDatabase(database);
  for (auto& phrase : catches_) {
    if (phrase->Block) phrase->Block->SetDatabase(database);
  }
}

void TzkSqlTRY::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlTRY>(source);
  Block = CloneChildAs(s.Block.get());
  if (Block && s.Block) Block->SetAtomic(s.Block->Atomic());
  // Phrases already present are dropped first, so the result is a copy of the source and not a
  // mixture. Each clone gets this node as its parent.
  catches_.clear();
  for (const auto& phrase : s.catches_)
    catches_.emplace_back(static_cast<TzkSqlCatchBlock*>(phrase->Clone(this).release()));
}

std::unique_ptr<TzkSqlNode> TzkSqlTRY::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlTRY>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlTRY::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlTRY&>(other);
  // The count is compared first because the loop uses one index for both lists. Phrases are
  // compared in order: the same phrases in another order are not equal, since order decides which
  // one Execute picks.
  if (!zkSqlNodesEqual(Block.get(), o.Block.get()) || catches_.size() != o.catches_.size()) return false;
  for (size_t i = 0; i < catches_.size(); ++i) {
    if (!catches_[i]->Equals(*o.catches_[i])) return false;
  }
  return true;
}

void TzkSqlTRY::LoadFromPSM(TzkSqlPSMReader& reader) {
  Block = reader.ReadNodeAs<TzkSqlStatementBlock>(this);
  // Loading into a node that already has phrases replaces them instead of adding to them.
  catches_.clear();
  const int32_t count = reader.ReadCount(1);
  for (int32_t i = 0; i < count; ++i) catches_.push_back(reader.ReadNodeAs<TzkSqlCatchBlock>(this));
}

void TzkSqlTRY::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // Checked before the first write. LoadFromPSM reads the block as a required node, so a stream
  // without one could not be loaded.
  if (!Block) throw EWriteError("A TRY without statements cannot be written");
  writer.WriteNode(*Block);
  // The count precedes the phrases, because LoadFromPSM has no other sign of where the list ends.
  writer.WriteInteger(static_cast<int32_t>(catches_.size()));
  for (const auto& phrase : catches_) writer.WriteNode(*phrase);
}

void TzkSqlTRY::EmitSQL(TzkWideString& text) const {
  text = u"TRY ";
  TzkWideString part;
  if (Block) Block->EmitSQL(part);
  text += part;
  for (const auto& phrase : catches_) {
    // part is reused without being cleared, which works because TzkSqlCatchBlock::EmitSQL assigns
    // its argument. If it appended, every phrase would repeat the text before it.
    phrase->EmitSQL(part);
    text += part;
  }
  text += u"END";
}

void TzkSqlTRY::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  // The TRY node comes first, then its block, then the phrases in the order Execute tests them.
  callback(userData, this, data);
  if (Block) Block->EnumerateNodes(callback, userData, data, includeQueries);
  for (auto& phrase : catches_) phrase->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- SIGNAL ----------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlTHROW::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTHROW", &TzkSqlRootNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTHROW>);
  return info;
}

TzkSqlTHROW::TzkSqlTHROW(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlTHROW::~TzkSqlTHROW() = default;

// Has no normal return: the statement always ends in an exception, which an enclosing TRY can
// catch. A missing or null value gives an empty message, and other values are converted to text.
TzkErrorCode TzkSqlTHROW::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  TzkVariant value;
  if (Value) Value->GetValue(context, value);
  throw EzkSqlSignalException(15507, value.IsNull() ? std::string() : value.AsAnsiString());
}

bool TzkSqlTHROW::Simplify() { return Value && Value->Simplify(); }

void TzkSqlTHROW::Unprepare() {
  if (Value) Value->Unprepare();
}

void TzkSqlTHROW::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlTHROW>(source);
  // Replaces the old value with a clone, so the two nodes share no expression and can be changed
  // or freed separately.
  Value = CloneChildAs(s.Value.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlTHROW::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlTHROW>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlTHROW::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  return zkSqlNodesEqual(Value.get(), static_cast<const TzkSqlTHROW&>(other).Value.get());
}

// The value is read as a required node, which is why SaveToPSM refuses to write a SIGNAL without
// one.
void TzkSqlTHROW::LoadFromPSM(TzkSqlPSMReader& reader) { Value = reader.ReadNodeAs<TzkSqlSimpleExpression>(this); }

void TzkSqlTHROW::SaveToPSM(TzkSqlPSMWriter& writer) const {
  if (!Value) throw EWriteError("A SIGNAL without a value cannot be written");
  writer.WriteNode(*Value);
}

void TzkSqlTHROW::EmitSQL(TzkWideString& text) const {
  text = u"SIGNAL ";
  // A separate string is needed because the expression's EmitSQL may overwrite its argument, which
  // would lose the keyword.
  TzkWideString value;
  if (Value) Value->EmitSQL(value);
  text += value;
}

void TzkSqlTHROW::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Value) Value->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- Registration ----------------------------------------------------------------------------

void zksqlPSMTryRegisterClasses() {
  // TzkSqlCatchBlock is listed although it is no statement of its own: a stored TRY contains such
  // nodes, and they are streamed as nodes in their own right.
  for (const TzkSqlNode::TClass* cls : {&TzkSqlAssertion::StaticClassInfo(), &TzkSqlCatchBlock::StaticClassInfo(),
                                        &TzkSqlTHROW::StaticClassInfo(), &TzkSqlTRY::StaticClassInfo()})
    zkRegisterPSMClass(*cls);
}

// Node classes stay registered until the registry is freed.
void zksqlPSMTryUnregisterClasses() noexcept {}
