// The constraint catalogue: rule texts of referential-integrity actions,
// "#CHECK_CONSTRAINTS" and "#REFERENCES".
#include "zksqlMetaReferenceTables.h"

#include <vector>

#include "zkllLanguage.h"
#include "zksdValidations.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlMetaTables.h"
#include "zksrServerDatabase.h"

namespace {

template <class T>
bool Is(const TzkBaseActionDescriptor& action) {
  return dynamic_cast<const T*>(&action) != nullptr;
}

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

std::u16string zkSqlRuleText(const TzkBaseActionDescriptor& action) {
  if (Is<TzkCascadeDeleteActionDescriptor>(action) || Is<TzkCascadeModifyActionDescriptor>(action)) return u"CASCADE";
  if (Is<TzkClearDeleteActionDescriptor>(action) || Is<TzkClearModifyActionDescriptor>(action)) return u"SET NULL";
  if (Is<TzkSetDefaultDeleteActionDescriptor>(action) || Is<TzkSetDefaultModifyActionDescriptor>(action))
    return u"SET DEFAULT";
  if (Is<TzkBlockDeleteActionDescriptor>(action) || Is<TzkBlockModifyActionDescriptor>(action)) return u"RESTRICT";
  return {};
}

bool zkSqlIsModifyRule(const TzkBaseActionDescriptor& action) {
  return Is<TzkCascadeModifyActionDescriptor>(action) || Is<TzkClearModifyActionDescriptor>(action) ||
         Is<TzkSetDefaultModifyActionDescriptor>(action) || Is<TzkBlockModifyActionDescriptor>(action);
}

bool zkSqlIsDeleteRule(const TzkBaseActionDescriptor& action) {
  return Is<TzkCascadeDeleteActionDescriptor>(action) || Is<TzkClearDeleteActionDescriptor>(action) ||
         Is<TzkSetDefaultDeleteActionDescriptor>(action) || Is<TzkBlockDeleteActionDescriptor>(action);
}

bool zkSqlHasRuleActions(const TzkReferenceDescriptor& reference) {
  for (int32_t i = 0; i < reference.GetActionCount(); ++i) {
    const TzkBaseActionDescriptor* action = reference.GetAction(i);
    if (action && (zkSqlIsModifyRule(*action) || zkSqlIsDeleteRule(*action))) return true;
  }
  return false;
}

bool zkSqlUpdateRule(const TzkReferenceDescriptor& reference, std::u16string& text) {
  return FirstRule(reference, true, text);
}

bool zkSqlDeleteRule(const TzkReferenceDescriptor& reference, std::u16string& text) {
  return FirstRule(reference, false, text);
}

// ---- #CHECK_CONSTRAINTS, #REFERENCES -----------------------------------------------------

namespace {

std::u16string TrimWide(std::u16string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && text[begin] <= u' ') ++begin;
  while (end > begin && text[end - 1] <= u' ') --end;
  return std::u16string(text.substr(begin, end - begin));
}

std::u16string Wide(std::string_view text) { return zkAnsiToWide(text); }

// Walks the working table list, one row per collected item of a table;
// tables whose dictionary cannot be read or that have no item are passed.
class TzkSqlDicTableItemScan : public TzkSqlDicTable {
 public:
  using TzkSqlDicTable::TzkSqlDicTable;

 protected:
  virtual void Collect(const TzkDataDictionary& dictionary, std::vector<const TzkDictionaryItem*>& items) = 0;

  bool DoFirst() override { return SeekTable(0); }
  bool DoNext() override {
    if (tablePosition_ >= WorkingCount()) return false;
    if (++item_ < items_.size()) return true;
    return SeekTable(tablePosition_ + 1);
  }
  // The current item; nullptr past the end.
  const TzkDictionaryItem* Item() const { return item_ < items_.size() ? items_[item_] : nullptr; }
  const std::string& AliasName() { return Database().ServerDatabaseRef().AliasName(); }

 private:
  bool SeekTable(int32_t position) {
    items_.clear();
    item_ = 0;
    for (tablePosition_ = position; tablePosition_ < WorkingCount(); ++tablePosition_) {
      if (TzkDataDictionary* dictionary = GetCurrentDictionary()) Collect(*dictionary, items_);
      if (!items_.empty()) return true;
    }
    return false;
  }

  std::vector<const TzkDictionaryItem*> items_;
  size_t item_ = 0;
};

class TzkSqlDicTableChecks final : public TzkSqlDicTableItemScan {
 public:
  TzkSqlDicTableChecks(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableItemScan(owner, database, "#CHECK_CONSTRAINTS") {
    AddColumn("CHECK_CONSTRAINT_NAME", zktWideString, 128);
    AddColumn("CHECK_CONSTRAINT_TABLE_NAME", zktWideString, 128);
    AddColumn("CHECK_CONSTRAINT_CHECK_CLAUSE", zktBlobWideMemo, 0);
    AddColumn("CHECK_CONSTRAINT_DATABASEALIAS", zktWideString, 128);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    const auto* check = static_cast<const TzkSqlCheckValidationDescriptor*>(Item());
    if (!check) return;
    switch (column) {
      case 0:
        value = TzkVariant::FromWideString(Wide(check->GetName()));
        break;
      case 1:
        value = TzkVariant::FromWideString(Wide(WorkingName(tablePosition_)));
        break;
      case 2:
        value = TzkVariant::FromWideString(TrimWide(check->GetCondition()));
        break;
      case 3:
        value = TzkVariant::FromWideString(Wide(AliasName()));
        break;
      default:
        break;
    }
  }

 protected:
  void Collect(const TzkDataDictionary& dictionary, std::vector<const TzkDictionaryItem*>& items) override {
    const TzkFieldsValidationsDescriptor* validations = dictionary.GetFieldsDescriptor()->GetFieldsValidations();
    if (!validations) return;
    for (int32_t i = 0; i < validations->GetCount(); ++i)
      if (const auto* check = dynamic_cast<const TzkSqlCheckValidationDescriptor*>(validations->GetItem(i)))
        items.push_back(check);
  }
};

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
        value = TzkVariant::FromWideString(Wide(WorkingName(tablePosition_)));
        break;
      case 1:
        value = TzkVariant::FromInteger(refint->GetReferenceCount());
        break;
      case 2:
        value = TzkVariant::FromWideString(Wide(AliasName()));
        break;
      default:
        break;
    }
  }

 protected:
  void Collect(const TzkDataDictionary& dictionary, std::vector<const TzkDictionaryItem*>& items) override {
    const TzkCustomDescsDescriptor* customs = dictionary.GetCustomDescsDescriptor();
    if (!customs) return;
    for (int32_t i = 0; i < customs->GetCount(); ++i)
      if (const auto* refint = dynamic_cast<const TzkRefIntegrityDescriptor*>(customs->GetItem(i)))
        items.push_back(refint);
  }
};

}  // namespace

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableChecks(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableChecks>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableReferences(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableReferences>(owner, database);
}
