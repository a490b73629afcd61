// The query-service module of the in-process middleware server. Its query
// service comes with the in-process server; until then the module is empty.
#pragma once

class TTestQuery {
 public:
  TTestQuery() = default;
  TTestQuery(const TTestQuery&) = delete;
  TTestQuery& operator=(const TTestQuery&) = delete;
};
