// The query service of the in-process middleware server ("KBMMW_QUERY",
// version "kbmMW_1.0"): runs the client's statements and the published
// queries SELECTED_EVENT and ALL_EVENTS on the database the state value
// chooses (zkLocalResolveFolder), and resolves the client's posted changes.
//
// The server makes one instance per request from the class it registered,
// so an instance serves one thread; its engine session is leased from the
// module's pool for the whole request.
//
// Resolver: every value and key reaches the engine as a parameter, never as
// text; a resolve runs in its own transaction and must affect exactly one
// row, else it is rolled back and raises; a NULL or empty key value is
// refused before anything runs. Key fields are written on insert and
// update; deletes go ahead (kbmMWZelkorResolver1Delete does nothing).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zkmwServer.h"

class TLocalDM;
class TLocalEngineSession;

// Texts of the service's refusals.
inline constexpr const char* STestQuerySchemaName = "Schema names are not allowed: '%s'";
inline constexpr const char* STestQueryNoTable = "No table name to resolve the change to";
inline constexpr const char* STestQueryBadKey = "Key field %s of table %s has no value";
inline constexpr const char* STestQueryNoKey = "No key fields to resolve the change to table %s";
// Table, the key as shown by the metadata ("SGUID = \"{A}\""; empty for an
// insert), rows affected.
inline constexpr const char* STestQueryRowCount = "The change to table %s%s affected %d rows instead of one";
inline constexpr const char* STestQueryUnknownParam = "Query '%s' has no parameter '%s'";

class TTestQuery : public TmwQueryServiceBase {
 public:
  // The module's instance made at start-up, and the server's per request.
  explicit TTestQuery(TLocalDM& module);
  TTestQuery(const TTestQuery&) = delete;
  TTestQuery& operator=(const TTestQuery&) = delete;

  // The class's version, what the clients ask for.
  static constexpr const char* kClassVersion = "kbmMW_1.0";
  static constexpr const char* kFormatVersion = "1.04";

  // Settings.
  bool GatherStatistics = true;
  bool AllowClientStatement = true;
  bool AllowClientKeyFields = true;
  bool AllowClientNamedQuery = true;
  bool AllowClientTableName = true;
  bool AllowClientSchemaName = false;
  std::string DefaultQuery = "ClientSideQuery";

  // Every metadata request: {execute}.
  uint8_t kbmMWQueryServiceAuthenticateMetaData(TmwServiceContext& context, const TmwRequest& request);
  // Deletes go ahead.
  void kbmMWZelkorResolver1Delete(const TmwRequest& request, bool& skip);

  TLocalDM& Module() const noexcept { return module_; }

 protected:
  void OpenQuery(TmwServiceContext& context, const TmwRequest& request, const std::string& statement,
                 TmwAnswer& answer) override;
  int64_t ExecQuery(TmwServiceContext& context, const TmwRequest& request, const std::string& statement) override;
  int64_t ResolveChange(TmwServiceContext& context, const TmwRequest& request) override;
  uint8_t AuthenticateMetaData(TmwServiceContext& context, const TmwRequest& request) override {
    return kbmMWQueryServiceAuthenticateMetaData(context, request);
  }

 private:
  struct TPublished {
    std::string Table;
    std::string KeyFields;
    // Input parameters and their types.
    std::vector<std::pair<std::string, TFieldType>> Params;
  };
  // Prepares the lease's query for `statement` with the request's
  // parameters (typed as published, or by their values).
  void SetUpQuery(TLocalEngineSession& engine, const TmwRequest& request, const std::string& statement);

  TLocalDM& module_;
  std::map<std::string, TPublished> queries_;
};
