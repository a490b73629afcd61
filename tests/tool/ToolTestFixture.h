// The tool's test fixture: the storage started on a fault-injecting
// in-memory file system, the scripted SQL engine installed as the engine
// sets' SQL engine, recording status and message sinks, and helpers that
// make hotel tables through an engine set's database.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ToolEngineSet.h"
#include "ToolInterfaces.h"
#include "zksdDataDictionary.h"
#include "zksrFakeSqlEngine.h"
#include "zksrFaultFileSystem.h"
#include "zksrStartup.h"

// Every (line, text) in order.
class TRecordingStatus : public IzkStatusSink {
 public:
  void SetStatus(int line, const std::string& text) override { lines.emplace_back(line, text); }
  // The texts of one line, in order.
  std::vector<std::string> Of(int line) const {
    std::vector<std::string> texts;
    for (const auto& [l, text] : lines) {
      if (l == line) texts.push_back(text);
    }
    return texts;
  }
  std::vector<std::pair<int, std::string>> lines;
};

class TRecordingMessages : public IzkMessageSink {
 public:
  void Message(const std::string& text) override { messages.push_back(text); }
  void Error(const std::string& text) override { errors.push_back(text); }
  void Beep() override { ++beeps; }
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  int beeps = 0;
};

// A column of a test table: name, engine type, units (text types).
struct TTestColumn {
  const char* Name;
  TzkFieldType Type;
  int32_t Units = 0;
};

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() { previousFactory_ = zkSetToolSqlEngineFactory(&MakeFakeSqlEngine); }
  ~ToolTest() override { zkSetToolSqlEngineFactory(previousFactory_); }

  static TzkComponentPtr<TzkBaseSqlEngine> MakeFakeSqlEngine() { return TComponent::Create<TzkFakeSqlEngine>(); }
  static TzkFakeSqlEngine& FakeSql(TzkToolEngineSet& engines) {
    return *static_cast<TzkFakeSqlEngine*>(engines.SqlEngine());
  }
  // The statements the scripted engine prepared, without the line end the
  // query adds.
  static std::vector<std::string> Statements(TzkToolEngineSet& engines) {
    std::vector<std::string> texts;
    for (std::string text : FakeSql(engines).prepared) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      texts.push_back(text);
    }
    return texts;
  }

  // A small cache; the engine is started by the first database activation.
  static void Configure(TzkToolEngineSet& engines) {
    engines.ServerEngine().SetMaxRAM(16);
    engines.ServerEngine().SetTempStoreSize(0);
  }

  // Creates `name` in the folder `path` through the engine set's database.
  static void CreateTable(TzkToolEngineSet& engines, const std::string& path, const std::string& name,
                          const std::vector<TTestColumn>& columns) {
    engines.OpenFolder(path);
    TzkDataDictionary dict;
    for (const TTestColumn& c : columns)
      dict.GetFieldsDescriptor()->AddField(c.Name, "", nullptr, c.Type, c.Units, 0, false);
    ASSERT_EQ(0, engines.Database().EngineDatabase()->CreateTable(false, name, false, 0, &dict, ""));
  }

  // Appends rows of texts (one per column, in order; nullptr leaves NULL).
  static void AddRows(TzkToolEngineSet& engines, const std::string& path, const std::string& name,
                      const std::vector<std::vector<const char*>>& rows) {
    engines.OpenFolder(path);
    TzkTable& table = engines.Table();
    table.SetTableName(name);
    table.Open();
    for (const auto& row : rows) {
      table.Append();
      for (size_t i = 0; i < row.size(); ++i) {
        if (row[i] != nullptr) table.Fields(static_cast<int>(i))->SetAsString(row[i]);
      }
      table.Post();
    }
    table.Close();
  }

  // The texts of `column` from the first row to the last.
  static std::vector<std::string> Column(TzkToolEngineSet& engines, const std::string& path, const std::string& name,
                                         const char* column) {
    engines.OpenFolder(path);
    TzkTable& table = engines.Table();
    table.SetTableName(name);
    table.Open();
    std::vector<std::string> values;
    for (table.First(); !table.Eof(); table.Next()) values.push_back(table.FieldByName(column)->AsString());
    table.Close();
    return values;
  }

  // The message of what `f` raises; empty when it raises nothing.
  template <class F>
  static std::string MessageOf(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  TzkStorageStarted started_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkToolSqlEngineFactory previousFactory_ = nullptr;
};
