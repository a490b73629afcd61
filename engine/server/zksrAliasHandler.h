// Aliases: names for folder paths, kept by an alias handler component that
// the server engine owns and its sessions consult.
//
// TzkSimpleAliasHandler keeps a sorted list of names (ASCII case ignored,
// no duplicates) under a reader/writer portal: lookups share it, changes
// take it alone. Its setting "Aliases" holds the entries as name=path
// joined with ";"; its stream holds Integer 1 and the (name, path) pairs
// from the last alias to the first. A path holding ";" or a line break
// would not survive the setting, so AddAlias and ModifyAlias refuse it
// (9986).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllComponent.h"
#include "zkllException.h"
#include "zkllStringList.h"
#include "zkllSyncPortal.h"
#include "zksrServerFolder.h"

// One alias as ListAliases hands it out.
struct TzkAliasDescriptor {
  std::string Name;
  std::string Path;
};
using TzkAliasList = std::vector<TzkAliasDescriptor>;

class TzkBaseAliasHandler : public TzkComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  virtual void ClearAliases() = 0;
  [[nodiscard]] virtual TzkErrorCode AddAlias(std::string_view alias, std::string_view path) = 0;
  [[nodiscard]] virtual TzkErrorCode DeleteAlias(std::string_view alias) = 0;
  // An empty new name or path keeps the current one.
  [[nodiscard]] virtual TzkErrorCode ModifyAlias(std::string_view alias, std::string_view newAlias,
                                                 std::string_view newPath) = 0;
  [[nodiscard]] virtual TzkErrorCode ListAliases(TzkAliasList& list) = 0;
  [[nodiscard]] virtual TzkErrorCode GetAliasPath(std::string_view alias, std::string& path) = 0;

  // The setting "Aliases": name=path entries joined with ";".
  void DefineSettings(TzkSettingList& settings) const override;
  void ReadSettings(const IzkSettingsStore& store) override;
  void WriteSettings(IzkSettingsStore& store) const override;
  // After the component's part: Integer 1, then a list of name, path
  // pairs, last alias first.
  void ReadFromStream(TzkReader& reader) override;
  void WriteToStream(TzkWriter& writer) const override;

 protected:
  TzkBaseAliasHandler() = default;
};

class TzkSimpleAliasHandler : public TzkBaseAliasHandler {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkSimpleAliasHandler() = default;
  ~TzkSimpleAliasHandler() override;

  void ClearAliases() override;
  [[nodiscard]] TzkErrorCode AddAlias(std::string_view alias, std::string_view path) override;
  [[nodiscard]] TzkErrorCode DeleteAlias(std::string_view alias) override;
  [[nodiscard]] TzkErrorCode ModifyAlias(std::string_view alias, std::string_view newAlias,
                                         std::string_view newPath) override;
  [[nodiscard]] TzkErrorCode ListAliases(TzkAliasList& list) override;
  [[nodiscard]] TzkErrorCode GetAliasPath(std::string_view alias, std::string& path) override;

 private:
  mutable TzkInternalReadWritePortal portal_;
  std::map<std::string, std::string, TzkTableNameLess> aliases_;  // name -> path; guarded by portal_
};
