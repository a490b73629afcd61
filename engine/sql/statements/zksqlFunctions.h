// The built-in scalar functions: 44 names, each with its own shared object
// registered (active) with the internal resolver of the process-wide hub
// when the SQL layer starts, and unregistered (freed) when it ends.
//
// A built-in keeps no per-call state: evaluation reads only the argument
// list (values with their field types and locales), the calling reference
// (its statement's database) and the context. The result size a call
// binds (TOSTRING) is answered to the reference, which keeps it.
//
// Unless a function says otherwise, a NULL argument (checked in order
// before any other check) gives NULL, numeric arguments are checked by
// zkCheckNumeric and computed in floating point; float errors are the
// run-time's (EInvalidOp for NaN, EOverflow for an infinity, EZeroDivide
// at a pole such as LN(0)).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zkllVariant.h"
#include "zksqlPSM.h"

class TzkSqlDatabaseProxy;

// ---- Argument checks (plain exceptions naming the function) ----
void zkCheckNumeric(TzkFieldType type, std::string_view name);
void zkCheckIntegerArgument(std::string_view name, double value);
void zkCheckWordArgument(double value, std::string_view name);
void zkCheckNotZero(double value, std::string_view name);
void zkCheckNotNegative(std::string_view name, double value);

// ---- Helpers ----
// Halves away from zero: 2.5 -> 3, -2.5 -> -3.
double zkRoundHalfAway(double x);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a new GUID.
std::string zkNewGuidString();
// "<null>"; "[" hex bytes "]" for a byte array; a date-time value by the
// field type ("yyyy-mm-dd", "hh:nn:ss.zzz", "yyyy-mm-dd hh:nn:ss.zzz",
// the time separator of the process's settings; empty for another type);
// else the value's text.
std::u16string zkValueToDisplayText(const TzkVariant& value, TzkFieldType type);

// ---- The function base ----
class TzkSqlBuiltinFunc : public TzkSqlAbstractFunc {
 public:
  ZK_CLASS_INFO(TClass)
  TzkSqlBuiltinFunc(int32_t argumentCount, TzkFieldType resultType, uint8_t resultSource, int32_t size,
                    int32_t decimals);

  int32_t ParamCount() const override { return argumentCount_; }
  // Arguments of any type are accepted at binding: the functions check
  // their values themselves.
  TzkFieldType ParamType(int32_t index) const override;
  // Shared: giving it back does nothing.
  void Release() noexcept override {}

  // A built-in is never streamed, copied or printed.
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool Simplify() override;
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  void Unprepare() override {}

 protected:
  // Argument i's value (NULL for a missing list or slot) and its type.
  static TzkVariant Arg(TzkTypedVariantList* arguments, int32_t index);
  static TzkFieldType ArgType(TzkTypedVariantList* arguments, int32_t index);
  // NULL rule: true (result NULL) when an argument is NULL.
  bool AnyNull(TzkTypedVariantList* arguments, TzkVariant& result) const;
  // The numeric check of each argument under `name`, then argument i as a
  // double.
  double Numeric(TzkTypedVariantList* arguments, int32_t index, std::string_view name) const;
  // The calling statement's database proxy; nullptr without one.
  static TzkSqlDatabaseProxy* CallerDatabase(TzkSqlFieldRef& caller);

 private:
  int32_t argumentCount_;
};

// The start-up slot: registers / unregisters the 44 names through the
// process-wide hub's internal resolver (no database).
void zkRegisterBuiltinFunctions(TzkSqlDatabaseProxy* database);
void zkUnregisterBuiltinFunctions(TzkSqlDatabaseProxy* database);
// The names in registration order.
int32_t zkBuiltinFunctionCount() noexcept;
std::string_view zkBuiltinFunctionName(int32_t index);
