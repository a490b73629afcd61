// Fixture of the nested-loop tests over real indexed disk tables: a root
// that resolves "qualifier.name" against named table proxies, a context,
// key relations built by hand from a term's factors (as the optimiser
// will), and a brute-force oracle (every row of the table against the
// term) for the rows a run must give.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zksqlContext.h"
#include "zksqlExprTestHelper.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlServerTableTestFixture.h"

// A statement root resolving columns to the fields of the table proxies
// registered under their qualifiers ("" for the default table).
class TzkSqlRangeTestRoot : public TzkSqlTestStatement {
 public:
  using TzkSqlTestStatement::TzkSqlTestStatement;
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext*, bool, const std::string& qualifier, const std::string& name,
                                  const std::string&, TzkSqlNode*, int32_t, bool& outer, bool) override {
    outer = false;
    auto it = tables.find(qualifier);
    return it == tables.end() ? nullptr : it->second->FieldByName(name);
  }
  // Parameters in place of a request root's list: numbered as their
  // factors are made (from `numbered`), values and declared types by number.
  int32_t GetParamCount() const override { return numbered; }
  void IncParamCount() override { ++numbered; }
  TzkVariant* GetParamValue(int32_t number) override {
    return number >= 0 && number < static_cast<int32_t>(params.size()) ? &params[static_cast<size_t>(number)].first
                                                                       : nullptr;
  }
  TzkFieldType GetParamType(int32_t number) const override { return params.at(static_cast<size_t>(number)).second; }

  std::map<std::string, TzkSqlTableProxy*> tables;
  std::vector<std::pair<TzkVariant, TzkFieldType>> params;
  int32_t numbered = 0;
};

class SqlRowRangeTestBase : public SqlServerTableTest {
 protected:
  void SetUp() override {
    SqlServerTableTest::SetUp();
    Session().OwnerLock().Enter();
  }
  void TearDown() override {
    proxies_.clear();
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  // A proxy over a new disk table of `dict`, registered for `qualifier`.
  TzkSqlTableProxy& Table(const std::string& name, TzkDataDictionary& dict, const std::string& qualifier) {
    TzkServerRootTable& table = MakeDiskTable(name, dict);
    proxies_.push_back(Proxy(OpenCursor(table), name));
    root_.tables[qualifier] = proxies_.back().get();
    return *proxies_.back();
  }

  // Adds one index of key fields (field number, ascending, text ignoring
  // case), duplicates allowed unless `duplicates` says otherwise.
  struct KeyField {
    int32_t field;
    bool ascending = true;
    bool text = false;
    bool ignoreCase = false;
  };
  static void AddIndex(TzkDataDictionary& dict, const char* name, std::vector<KeyField> keys,
                       uint8_t duplicates = zkDuplicatesAllowed) {
    TzkIndexDescriptor* index =
        dict.EnsureIndicesDescriptor()->AddIndex(name, 0, duplicates, "", &TzkCompKeyDescriptor::StaticClassInfo());
    auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (const KeyField& k : keys) {
      TzkKeyFieldDescriptor* field =
          key->AddKeyField(k.field, k.text ? &TzkTextKeyFieldDescriptor::StaticClassInfo() : nullptr);
      field->SetAscend(k.ascending);
      if (k.ignoreCase) static_cast<TzkTextKeyFieldDescriptor*>(field)->SetIgnoreCase(true);
    }
  }

  static void Insert(TzkSqlTableProxy& table, const std::vector<std::pair<const char*, TzkVariant>>& values) {
    table.InitRecord();
    for (const auto& [name, value] : values) table.FieldByName(name)->SetValue(value, true, false);
    ASSERT_EQ(0, table.InsertRecord(true)) << Parked();
  }

  // A relation on `index` of `table` whose segments come from the term's
  // factors `segments` (in key order); `second`: the factor giving the last
  // segment its second bound, or -1.
  std::shared_ptr<TzkSqlKeyRelation> Relation(TzkSqlTableProxy& table, const std::string& index,
                                              TzkSqlCondTerm& term, std::vector<int32_t> segments,
                                              int32_t second = -1) {
    auto relation = std::make_shared<TzkSqlKeyRelation>();
    relation->IndexName = index;
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray info;
    int32_t count = 0;
    bool filtered = false;
    table.GetIndexInfo(index, duplicates, constraint, info, count, filtered);
    relation->IndexSegmentCount = count;
    for (size_t i = 0; i < segments.size(); ++i) {
      TzkSqlCondFactor* factor = term.GetFactor(segments[i]);
      if (i == 0) relation->Factor = factor;
      TzkSqlKeySegment& s = relation->AddSegment();
      TzkSqlNode* value = nullptr;
      bool nullRelation = false;
      EXPECT_TRUE(FactorKeyRelation(factor, &context_, &table, s.Field, s.Operator, value, s.Exact, nullRelation,
                                    true));
      s.Value = value;
      s.NullAllowed = nullRelation;
      s.Ascending = info[i].ascending != 0;
      s.IgnoreCase = info[i].ignoreCase != 0;
      s.IsString = i == 0 && IsStringType(s.Field->GetType());
    }
    if (second >= 0) {
      TzkSqlKeySegment& last = *relation->Current();
      TzkSqlFieldProxy* field = nullptr;
      TzkSqlNode* value = nullptr;
      bool nullRelation = false;
      last.SecondFactor = term.GetFactor(second);
      EXPECT_TRUE(FactorKeyRelation(last.SecondFactor, &context_, &table, field, last.SecondOperator, value,
                                    last.SecondExact, nullRelation, true));
      last.SecondValue = value;
    }
    return relation;
  }

  // The rows of a run as the callback saw them: the listed columns of
  // each qualifier's current record, "|" between tables.
  struct Collector {
    std::vector<std::pair<TzkSqlTableProxy*, std::vector<std::string>>> columns;
    std::vector<std::string> rows;
    int stopAfter = -1;
    bool throwAt = false;
    static bool Callback(void* data, void*) {
      auto& c = *static_cast<Collector*>(data);
      if (c.throwAt) throw Exception("callback failed");
      std::string row;
      for (auto& [table, names] : c.columns) {
        if (!row.empty()) row.push_back('|');
        for (size_t i = 0; i < names.size(); ++i) {
          TzkVariant v;
          table->FieldByName(names[i])->GetValue(nullptr, v);
          if (i > 0) row.push_back(',');
          row.append(v.IsNull() ? std::string("N") : v.AsAnsiString());
        }
      }
      c.rows.push_back(row);
      return c.stopAfter < 0 || static_cast<int>(c.rows.size()) < c.stopAfter;
    }
  };

  // Every row of `table` (natural order, no range) whose term is TRUE.
  std::vector<std::string> BruteForce(TzkSqlTableProxy& table, TzkSqlCondTerm& term,
                                      const std::vector<std::string>& names) {
    TzkSqlRowRangeList list;
    list.Add(std::make_unique<TzkSqlRowRange>(&table));
    Collector c;
    c.columns = {{&table, names}};
    list.Run(&context_, &term, false, nullptr, &Collector::Callback, &c);
    std::sort(c.rows.begin(), c.rows.end());
    return c.rows;
  }

  TzkSqlContext context_{nullptr, 0};
  TzkSqlRangeTestRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
  std::vector<std::unique_ptr<TzkSqlTableProxy>> proxies_;
};
