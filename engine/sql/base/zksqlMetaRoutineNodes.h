// What the catalogue reads from the stored CREATE FUNCTION, CREATE
// PROCEDURE and CREATE TRIGGER nodes. The statement node classes implement
// these interfaces beside their node base; the catalogue rebuilds a node
// from its stored node stream and reaches these services through a checked
// cast (a node of another class raises EInvalidCast).
#pragma once

#include <cstdint>
#include <string>

#include "zkllConst.h"

// One parameter of a stored routine. Kind: 0 IN, 1 OUT, 2 INOUT.
struct TzkSqlRoutineArgument {
  std::string Name;
  TzkFieldType Type = zktWideString;
  int32_t Units = 0;
  int32_t Decimals = 0;
  uint8_t Kind = 0;
};

// A stored function or procedure. The result members are meaningful for
// functions only.
class IzkSqlRoutineSignature {
 public:
  virtual ~IzkSqlRoutineSignature() = default;
  virtual int32_t GetArgumentCount() const = 0;
  virtual TzkSqlRoutineArgument GetArgument(int32_t index) const = 0;
  virtual TzkFieldType GetResultType() const = 0;
  // 0 the result type itself, 1 the type of the first argument, 2 that of
  // the second, 6 a table.
  virtual int32_t GetResultTypeKind() const = 0;
  virtual int32_t GetResultUnits() const = 0;
  virtual int32_t GetResultDecimals() const = 0;
  virtual bool GetReturnsTable() const = 0;
};

// A stored trigger.
inline constexpr int32_t zkSqlTriggerBefore = 0;
inline constexpr int32_t zkSqlTriggerAfter = 1;
inline constexpr int32_t zkSqlTriggerOnInsert = 1;
inline constexpr int32_t zkSqlTriggerOnUpdate = 2;
inline constexpr int32_t zkSqlTriggerOnDelete = 4;

class IzkSqlTriggerDefinition {
 public:
  virtual ~IzkSqlTriggerDefinition() = default;
  // The SQL text of the WHEN condition; false when the trigger has none.
  virtual bool GetConditionText(std::string& text) const = 0;
  // The SQL text of the UPDATE OF column list; false without one.
  virtual bool GetUpdateOfText(std::string& text) const = 0;
  // zkSqlTriggerBefore or zkSqlTriggerAfter.
  virtual int32_t GetTiming() const = 0;
  // A set of the zkSqlTriggerOn* bits.
  virtual int32_t GetEvents() const = 0;
  virtual std::string GetNewAlias() const = 0;
  virtual std::string GetOldAlias() const = 0;
};
