// The constraint catalogue: rule texts of referential-integrity actions,
// "#CHECK_CONSTRAINTS", "#REFERENCES", "#FOREIGNKEY_CONSTRAINTS" and its
// two column lists.
#include "zksqlMetaReferenceTables.h"

#include <vector>

#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zksdValidations.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlMetaTables.h"
#include "zksrServerDatabase.h"

namespace {

// The test goes by runtime type, so an action of a class derived from T matches as well.
template <class T>
bool Is(const TzkBaseActionDescriptor& action) {
  return dynamic_cast<const T*>(&action) != nullptr;
}

// Scans the actions in stored order and stops at the first of the wanted kind: modify picks the
// update rules, otherwise the delete rules. Null actions are passed over, and text keeps its old
// content when the result is false.
bool FirstRule(const TzkReferenceDescriptor& reference, bool modify, std::u16string& text) {
  for (int32_t i = 0; i < reference.GetActionCount(); ++i) {
    const TzkBaseActionDescriptor* action = reference.GetAction(i);
    if (action && (modify ? zkSqlIsModifyRule(*action) : zkSqlIsDeleteRule(*action))) {
      text = zkSqlRuleText(*action);
      return true;
    }
  }
  return false;
}

}  // namespace

// The delete and modify variants of an action share one word, so the text alone does not tell
// which side it belongs to; callers separate them first with zkSqlIsModifyRule or
// zkSqlIsDeleteRule. An action of any other class gives an empty string.
std::u16string zkSqlRuleText(const TzkBaseActionDescriptor& action) {
  if (Is<TzkCascadeDeleteActionDescriptor>(action) || Is<TzkCascadeModifyActionDescriptor>(action)) return u"CASCADE";
  if (Is<TzkClearDeleteActionDescriptor>(action) || Is<TzkClearModifyActionDescriptor>(action)) return u"SET NULL";
  if (Is<TzkSetDefaultDeleteActionDescriptor>(action) || Is<TzkSetDefaultModifyActionDescriptor>(action))
    return u"SET DEFAULT";
  if (Is<TzkBlockDeleteActionDescriptor>(action) || Is<TzkBlockModifyActionDescriptor>(action)) return u"RESTRICT";
  return {};
}

// Must stay in step with zkSqlRuleText: a class accepted here but not handled there would make
// FirstRule succeed with an empty rule text.
bool zkSqlIsModifyRule(const TzkBaseActionDescriptor& action) {
  return Is<TzkCascadeModifyActionDescriptor>(action) || Is<TzkClearModifyActionDescriptor>(action) ||
         Is<TzkSetDefaultModifyActionDescriptor>(action) || Is<TzkBlockModifyActionDescriptor>(action);
}

bool zkSqlIsDeleteRule(const TzkBaseActionDescriptor& action) {
  return Is<TzkCascadeDeleteActionDescriptor>(action) || Is<TzkClearDeleteActionDescriptor>(action) ||
         Is<TzkSetDefaultDeleteActionDescriptor>(action) || Is<TzkBlockDeleteActionDescriptor>(action);
}

// Collect of the foreign key table uses this as its filter, so each listed reference has an update
// rule, a delete rule or both.
bool zkSqlHasRuleActions(const TzkReferenceDescriptor& reference) {
  for (int32_t i = 0; i < reference.GetActionCount(); ++i) {
    const TzkBaseActionDescriptor* action = reference.GetAction(i);
    if (action && (zkSqlIsModifyRule(*action) || zkSqlIsDeleteRule(*action))) return true;
  }
  return false;
}

// False means that no action sets an update rule; GetMetaValue then leaves the column's value
// alone instead of storing an empty text.
bool zkSqlUpdateRule(const TzkReferenceDescriptor& reference, std::u16string& text) {
  return FirstRule(reference, true, text);
}

bool zkSqlDeleteRule(const TzkReferenceDescriptor& reference, std::u16string& text) {
  return FirstRule(reference, false, text);
}

// ---- #CHECK_CONSTRAINTS, #REFERENCES -----------------------------------------------------

namespace {

// Strips every character up to U+0020 from both ends, so tabs, line breaks and other control
// characters go along with blanks. For " \tA > 0\n" begin stops at 2 and end at 7, which leaves
// the five characters "A > 0". In an all-blank text begin reaches end, and the second loop's bound
// keeps the length at 0.
std::u16string TrimWide(std::u16string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && text[begin] <= u' ') ++begin;
  while (end > begin && text[end - 1] <= u' ') --end;
  return std::u16string(text.substr(begin, end - begin));
}

std::u16string RefTablesWide(std::string_view text) { return zkAnsiToWide(text); }

// Walks the working table list, one row per collected item of a table;
// tables whose dictionary cannot be read or that have no item are passed.
class TzkSqlDicTableItemScan : public TzkSqlDicTable {
 public:
  using TzkSqlDicTable::TzkSqlDicTable;

 protected:
  // An override appends its items in row order and may append none. The pointers are kept in
  // items_ and read by later GetMetaValue calls, so they must stay valid until the scan moves to
  // another table.
  virtual void Collect(const TzkDataDictionary& dictionary, std::vector<const TzkDictionaryItem*>& items) = 0;

  bool DoFirst() override { return SeekTable(0); }
  // Steps through the items of the current table first and turns to the following tables only when
  // they are used up. With two items, item_ goes from 0 to 1 and gives a row; the next call makes
  // it 2 and seeks from the next table.
  bool DoNext() override {
    // After the last table tablePosition_ equals WorkingCount(), so further calls keep returning
    // false and change nothing.
    if (tablePosition_ >= WorkingCount()) return false;
    if (++item_ < items_.size()) return true;
    return SeekTable(tablePosition_ + 1);
  }
  // The current item; nullptr past the end.
  const TzkDictionaryItem* Item() const { return item_ < items_.size() ? items_[item_] : nullptr; }
  const std::string& AliasName() { return Database().ServerDatabaseRef().AliasName(); }

 private:
  // Finds the first table at or after position that yields an item and stands on item 0. On
  // failure items_ is empty, so Item() gives nullptr.
  bool SeekTable(int32_t position) {
    items_.clear();
    item_ = 0;
    // The loop runs on the member itself and not on a local, because the row's table name is later
    // read through tablePosition_.
    for (tablePosition_ = position; tablePosition_ < WorkingCount(); ++tablePosition_) {
      // A null dictionary leaves items_ empty, which passes the table just like one without items.
      // Since the loop goes on only while items_ is empty, it needs no clearing between tables.
      if (TzkDataDictionary* dictionary = GetCurrentDictionary()) Collect(*dictionary, items_);
      if (!items_.empty()) return true;
    }
    return false;
  }

  // Pointers to items of the current table's dictionary; this class does not delete them.
  std::vector<const TzkDictionaryItem*> items_;
  size_t item_ = 0;
};

class TzkSqlDicTableChecks final : public TzkSqlDicTableItemScan {
 public:
  TzkSqlDicTableChecks(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableItemScan(owner, database, "#CHECK_CONSTRAINTS") {
    // The order of the AddColumn calls fixes the column positions, and these are the case numbers
    // in GetMetaValue. Adding or moving a column means changing both.
    AddColumn("CHECK_CONSTRAINT_NAME", zktWideString, 128);
    AddColumn("CHECK_CONSTRAINT_TABLE_NAME", zktWideString, 128);
    AddColumn("CHECK_CONSTRAINT_CHECK_CLAUSE", zktBlobWideMemo, 0);
    AddColumn("CHECK_CONSTRAINT_DATABASEALIAS", zktWideString, 128);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    // The static cast holds because Collect below puts only check validations into the list.
    const auto* check = static_cast<const TzkSqlCheckValidationDescriptor*>(Item());
    // Without a current row the value is left as the caller passed it.
    if (!check) return;
    switch (column) {
      case 0:
        value = TzkVariant::FromWideString(RefTablesWide(check->GetName()));
        break;
      case 1:
        value = TzkVariant::FromWideString(RefTablesWide(WorkingName(tablePosition_)));
        break;
      case 2:
        value = TzkVariant::FromWideString(TrimWide(check->GetCondition()));
        break;
      case 3:
        value = TzkVariant::FromWideString(RefTablesWide(AliasName()));
        break;
      default:
        break;
    }
  }

 protected:
  void Collect(const TzkDataDictionary& dictionary, std::vector<const TzkDictionaryItem*>& items) override {
    const TzkFieldsValidationsDescriptor* validations = dictionary.GetFieldsDescriptor()->GetFieldsValidations();
    if (!validations) return;
    // The validation list can hold other kinds too; only those that pass the cast become rows.
    for (int32_t i = 0; i < validations->GetCount(); ++i)
      if (const auto* check = dynamic_cast<const TzkSqlCheckValidationDescriptor*>(validations->GetItem(i)))
        items.push_back(check);
  }
};

// Gives one row per referential-integrity descriptor with its number of references, not one row
// per reference. A descriptor with no references still gets a row, with count 0.
class TzkSqlDicTableReferences final : public TzkSqlDicTableItemScan {
 public:
  TzkSqlDicTableReferences(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableItemScan(owner, database, "#REFERENCES") {
    AddColumn("REFERENCING_TABLE", zktWideString, 128);
    AddColumn("REFERENCE_COUNT", zktInt32, 4);
    AddColumn("TABLE_SCHEMA", zktWideString, 128);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    const auto* refint = static_cast<const TzkRefIntegrityDescriptor*>(Item());
    if (!refint) return;
    switch (column) {
      case 0:
        value = TzkVariant::FromWideString(RefTablesWide(WorkingName(tablePosition_)));
        break;
      case 1:
        value = TzkVariant::FromInteger(refint->GetReferenceCount());
        break;
      case 2:
        value = TzkVariant::FromWideString(RefTablesWide(AliasName()));
        break;
      default:
        break;
    }
  }

 protected:
  void Collect(const TzkDataDictionary& dictionary, std::vector<const TzkDictionaryItem*>& items) override {
    const TzkCustomDescsDescriptor* customs = dictionary.GetCustomDescsDescriptor();
    if (!customs) return;
    // Unlike the foreign key table's Collect, this one does not test the descriptor's name, only
    // its class.
    for (int32_t i = 0; i < customs->GetCount(); ++i)
      if (const auto* refint = dynamic_cast<const TzkRefIntegrityDescriptor*>(customs->GetItem(i)))
        items.push_back(refint);
  }
};

// ---- #FOREIGNKEY_CONSTRAINTS and its column lists ---------------------------------------

// A foreign key is stored on the referenced (master) table: a reference of
// its "RefIntegrity" descriptor whose target is the referencing (detail)
// table and its detail index, with the rules as actions. The detail side's
// own reference (target-required only) has no rule and is not listed.

const TzkCompKeyDescriptor* RefTablesCompositeKey(const TzkIndexDescriptor* index) {
  // A missing index and an index with another kind of key both give nullptr, so callers need a
  // single test.
  return index ? dynamic_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
}

// A number outside 0 to GetFieldCount() - 1 gives an empty name instead of reaching GetField. The
// column lists still show a row for such a field, so the positions of the others do not shift.
std::string FieldName(const TzkDataDictionary& dictionary, int32_t number) {
  const TzkFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  if (!fields || number < 0 || number >= fields->GetFieldCount()) return {};
  return fields->GetField(number)->GetName();
}

// A constraint name takes precedence; an index without one is shown under its own name.
std::string ConstraintOrIndexName(const TzkIndexDescriptor& index) {
  return index.GetConstraintName().empty() ? index.GetName() : index.GetConstraintName();
}

// A column whose value selector differs from its position: it asks the
// owner for its selector's value, while the copy, whose columns follow the
// table's, is still read at its position.
class TzkSqlDicFieldForeignKey final : public TzkSqlDicField {
 public:
  TzkSqlDicFieldForeignKey(TzkSqlDicTable* owner, std::string_view name, int32_t units, TzkFieldType type,
                           int32_t position, int32_t selector)
      : TzkSqlDicField(owner, name, units, type, position), selector_(selector) {}

 protected:
  // Passes selector_ where the position would otherwise be used. FK_CONSTRAINT_TABLE_NAME sits at
  // position 0 with selector 1, so it gets its value from case 1 of the owner's GetMetaValue.
  void GetMetaValue(TzkVariant& value) override { GetDicTable()->GetMetaValue(selector_, value); }

 private:
  int32_t selector_;
};

class TzkSqlDicTableForeignKeys : public TzkSqlDicTableItemScan {
 public:
  // Adds only the two columns shared with the column lists, so derived tables continue at position
  // 2 with columns of their own.
  TzkSqlDicTableForeignKeys(TzkSqlNode* owner, TzkSqlDatabaseProxy& database, std::string_view name)
      : TzkSqlDicTableItemScan(owner, database, name) {
    // The first two columns are stored in the opposite order of their
    // selectors.
    AddColumn(std::make_unique<TzkSqlDicFieldForeignKey>(this, "FK_CONSTRAINT_TABLE_NAME", 128, zktWideString, 0, 1));
    AddColumn(std::make_unique<TzkSqlDicFieldForeignKey>(this, "FK_CONSTRAINT_NAME", 128, zktWideString, 1, 0));
  }
  // The delegated constructor runs first, which puts the four columns added here at positions 2 to
  // 5, matching cases 2 to 5 of GetMetaValue.
  TzkSqlDicTableForeignKeys(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableForeignKeys(owner, database, "#FOREIGNKEY_CONSTRAINTS") {
    AddColumn("FK_CONSTRAINT_REFERENCES_TABLE_NAME", zktWideString, 128);
    AddColumn("FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME", zktWideString, 128);
    AddColumn("FK_CONSTRAINT_UPDATE_RULE", zktWideString, 128);
    AddColumn("FK_CONSTRAINT_DELETE_RULE", zktWideString, 128);
  }

  // A column whose source cannot be found leaves value untouched while the row itself stays. Cases
  // 0 and 1 describe the referencing table, cases 2 and 3 the current table, which holds the
  // reference.
  void GetMetaValue(int32_t column, TzkVariant& value) override {
    const TzkReferenceDescriptor* reference = Reference();
    if (!reference) return;
    std::string text;
    std::u16string rule;
    switch (column) {
      case 0:
        if (const TzkIndexDescriptor* index = TargetIndex(*reference))
          value = TzkVariant::FromWideString(RefTablesWide(ConstraintOrIndexName(*index)));
        break;
      case 1:
        if (TargetTableName(*reference, text)) value = TzkVariant::FromWideString(RefTablesWide(text));
        break;
      case 2:
        value = TzkVariant::FromWideString(RefTablesWide(WorkingName(tablePosition_)));
        break;
      case 3:
        if (const TzkIndexDescriptor* index = MatchingIndex(*reference))
          value = TzkVariant::FromWideString(RefTablesWide(ConstraintOrIndexName(*index)));
        break;
      case 4:
        if (zkSqlUpdateRule(*reference, rule)) value = TzkVariant::FromWideString(rule);
        break;
      case 5:
        if (zkSqlDeleteRule(*reference, rule)) value = TzkVariant::FromWideString(rule);
        break;
      default:
        break;
    }
  }

 protected:
  // The cast relies on Collect storing nothing but references. The column list classes inherit
  // that Collect, so it holds for them too; an override storing other items would break it.
  const TzkReferenceDescriptor* Reference() const { return static_cast<const TzkReferenceDescriptor*>(Item()); }

  // The references with rule actions of the "RefIntegrity" descriptor.
  void Collect(const TzkDataDictionary& dictionary, std::vector<const TzkDictionaryItem*>& items) override {
    const TzkCustomDescsDescriptor* customs = dictionary.GetCustomDescsDescriptor();
    if (!customs) return;
    for (int32_t i = 0; i < customs->GetCount(); ++i) {
      const auto* refint = dynamic_cast<const TzkRefIntegrityDescriptor*>(customs->GetItem(i));
      // Takes only the descriptor with the expected name, even if others of the same class exist.
      if (!refint || !zkSameTextAscii(refint->GetName(), zkRefIntegrityDescriptorName)) continue;
      for (int32_t r = 0; r < refint->GetReferenceCount(); ++r)
        if (const TzkReferenceDescriptor* reference = refint->GetReference(r); reference && zkSqlHasRuleActions(*reference))
          items.push_back(reference);
    }
  }

  // Asking for the target cursor or its table name may throw. The exception is turned into false
  // here, so one unresolvable target costs its own values but does not end the whole scan.
  static bool TargetTableName(const TzkReferenceDescriptor& reference, std::string& name) {
    try {
      name = reference.GetTargetCursor().GetTableName();
    } catch (const std::exception&) {
      return false;  // a target that cannot be named
    }
    return true;
  }

  // The referencing table's index the reference names; nullptr when that
  // table's dictionary, its indexes or the index cannot be found.
  const TzkIndexDescriptor* TargetIndex(const TzkReferenceDescriptor& reference) {
    return TargetIndex(reference, target_);
  }
  const TzkIndexDescriptor* TargetIndex(const TzkReferenceDescriptor& reference, const TzkDataDictionary*& target) {
    // Cleared first so that an early return leaves no dictionary from a previous call. A non-null
    // index implies a non-null target, but target may be set while the result is nullptr.
    target = nullptr;
    std::string name;
    if (!TargetTableName(reference, name)) return nullptr;
    target = Database().GetCachedDictionary(name);
    const TzkMainIndicesDescriptor* indices = target ? target->GetIndicesDescriptor() : nullptr;
    return indices ? indices->FindIndex(reference.GetTargetIndex()) : nullptr;
  }

  // The first index of the current table that is not duplicates mode 2 and
  // whose composite key runs over exactly the reference's source fields,
  // in order.
  const TzkIndexDescriptor* MatchingIndex(const TzkReferenceDescriptor& reference) {
    // For source fields 3 and 5 a key over (3, 5) matches, (5, 3) fails at the first field, and
    // (3, 5, 7) is already rejected by its field count.
    const TzkDataDictionary* dictionary = GetCurrentDictionary();
    const TzkMainIndicesDescriptor* indices = dictionary ? dictionary->GetIndicesDescriptor() : nullptr;
    for (int32_t i = 0; indices && i < indices->GetIndexCount(); ++i) {
      const TzkIndexDescriptor* index = indices->GetIndex(i);
      const TzkCompKeyDescriptor* key = RefTablesCompositeKey(index);
      // The equal counts also keep GetSource(k) within range in the loop below.
      if (!key || index->GetDuplicates() == 2 || key->GetKeyFieldCount() != reference.GetSourceCount()) continue;
      bool same = true;
      for (int32_t k = 0; same && k < key->GetKeyFieldCount(); ++k) {
        const auto* source = dynamic_cast<const TzkFieldSourceDescriptor*>(reference.GetSource(k));
        // A source that is not a field source gives a null cast and rules the index out.
        same = source && source->GetFieldNumber() == key->GetKeyField(k)->GetFieldNumber();
      }
      if (same) return index;
    }
    return nullptr;
  }

 private:
  // Receives the dictionary in the one-argument TargetIndex, whose caller needs only the index.
  const TzkDataDictionary* target_ = nullptr;
};

// One row per column of each listed reference's column list; references
// whose list is empty are passed.
class TzkSqlDicTableForeignKeysColumns : public TzkSqlDicTableForeignKeys {
 public:
  TzkSqlDicTableForeignKeysColumns(TzkSqlNode* owner, TzkSqlDatabaseProxy& database, std::string_view name,
                                   std::string_view prefix)
      : TzkSqlDicTableForeignKeys(owner, database, name) {
    const std::string text(prefix);
    // These two columns follow the two from the base constructor and so get positions 2 and 3.
    AddColumn(text + "_INDEX", zktInt32, 0);
    AddColumn(text + "_NAME", zktWideString, 128);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    // Only selectors 0 and 1 go to the base. There 2 and 3 mean the referenced table and its
    // constraint, while here they are the column's index and name.
    if (column < 2) {
      TzkSqlDicTableForeignKeys::GetMetaValue(column, value);
      return;
    }
    if (column_ >= columns_.size()) return;
    // The index counts from 0 and starts again for each reference.
    if (column == 2) value = TzkVariant::FromInteger(static_cast<int32_t>(column_));
    if (column == 3) value = TzkVariant::FromWideString(RefTablesWide(columns_[column_]));
  }

 protected:
  // The current reference's column list.
  virtual void FillColumnList(const TzkReferenceDescriptor& reference, std::vector<std::string>& columns) = 0;

  // The base has to stand on a reference before its list can be built, so the order of the two
  // calls matters.
  bool DoFirst() override { return TzkSqlDicTableForeignKeys::DoFirst() && SkipEmptyLists(); }
  bool DoNext() override {
    // Adding 1 on the left avoids size() - 1, which would wrap to a huge unsigned value for an
    // empty list.
    if (column_ + 1 < columns_.size()) {
      ++column_;
      return true;
    }
    return TzkSqlDicTableForeignKeys::DoNext() && SkipEmptyLists();
  }

 private:
  // On a reference: builds its list, moving on while it is empty.
  bool SkipEmptyLists() {
    // Tries reference after reference until one gives a list. If the first has no columns and the
    // second has two, the scan stops on the second with column_ 0. It returns false with an empty
    // list once the base scan ends.
    for (;;) {
      // FillColumnList appends, so names of the previous reference would remain without this.
      columns_.clear();
      column_ = 0;
      if (const TzkReferenceDescriptor* reference = Reference()) FillColumnList(*reference, columns_);
      if (!columns_.empty()) return true;
      // The qualified call moves on by one reference. A plain DoNext() would be dispatched to the
      // override above, which calls back into this function.
      if (!TzkSqlDicTableForeignKeys::DoNext()) return false;
    }
  }

  // Names for the current reference only; column_ is the row's place in them. Both are reset
  // together in SkipEmptyLists.
  std::vector<std::string> columns_;
  size_t column_ = 0;
};

// If the target table, its index or a composite key cannot be found, the list stays empty and the
// reference has no rows here, though it is still listed in #FOREIGNKEY_CONSTRAINTS.
class TzkSqlDicTableForeignKeysReferencingColumns final : public TzkSqlDicTableForeignKeysColumns {
 public:
  TzkSqlDicTableForeignKeysReferencingColumns(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableForeignKeysColumns(owner, database, "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
                                         "FK_CONSTRAINT_REFERENCING_COLUMNS") {}

 protected:
  // The key fields of the referencing table's index (composite keys only).
  void FillColumnList(const TzkReferenceDescriptor& reference, std::vector<std::string>& columns) override {
    // Uses the two-argument TargetIndex because the field numbers belong to the referencing table
    // and must be named from its dictionary. The loop runs only with a key, and a key implies that
    // target is set.
    const TzkDataDictionary* target = nullptr;
    const TzkCompKeyDescriptor* key = RefTablesCompositeKey(TargetIndex(reference, target));
    for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k)
      columns.push_back(FieldName(*target, key->GetKeyField(k)->GetFieldNumber()));
  }
};

class TzkSqlDicTableForeignKeysReferencedColumns final : public TzkSqlDicTableForeignKeysColumns {
 public:
  TzkSqlDicTableForeignKeysReferencedColumns(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableForeignKeysColumns(owner, database, "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
                                         "FK_CONSTRAINT_REFERENCED_COLUMNS") {}

 protected:
  // The current table's field of each source; an empty name for a source
  // that is not a field source.
  void FillColumnList(const TzkReferenceDescriptor& reference, std::vector<std::string>& columns) override {
    const TzkDataDictionary* dictionary = GetCurrentDictionary();
    // Adds one entry per source whatever its kind, so a row's index always equals its source
    // number and no later column moves up.
    for (int32_t s = 0; s < reference.GetSourceCount(); ++s) {
      const auto* source = dynamic_cast<const TzkFieldSourceDescriptor*>(reference.GetSource(s));
      columns.push_back(source && dictionary ? FieldName(*dictionary, source->GetFieldNumber()) : std::string());
    }
  }
};

}  // namespace

// The table classes are local to this source file, so callers create them through these functions
// and see only the base class. Each call returns a new table that belongs to the caller.
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableChecks(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableChecks>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableReferences(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableReferences>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableForeignKeys(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableForeignKeys>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableForeignKeysReferencingColumns(TzkSqlNode* owner,
                                                                              TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableForeignKeysReferencingColumns>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableForeignKeysReferencedColumns(TzkSqlNode* owner,
                                                                             TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableForeignKeysReferencedColumns>(owner, database);
}
