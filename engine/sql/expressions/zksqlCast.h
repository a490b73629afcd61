// CAST and the string comparison options (part of unit zksqlCondExp).
//
// CAST (operand AS type [CODEPAGE ...] [LOCALE ...] [options]) converts by
// target type and the operand value's kind. Reals, dates and date-times go
// to integers through a checked truncation (NaN, infinities and values
// beyond 64 bits raise EInvalidOp) before the target's range check; MONEY
// and DECIMAL round value x 10000 (checked) and go through a BCD of the
// target's precision and scale (digits below the scale cut, too many integer
// digits "BCD overflow" 9985); Single targets narrow with a range check.
// Text forms: reals in the 15-digit general form, "." separator; a fixed
// form strictly between -1 and 1 drops only its leading "0" (".5", "-.5")
// and is cut to the size without error; other texts longer than the size
// raise the truncation error; CHAR(n) targets are padded with blanks.
//
// The locale a string result carries (code page, locale, comparison
// options) is built once per node and is not streamed.
//
// Node stream bodies:
//   TzkSqlsfCast        Int32 target type; Int32 decimals; optional node
//                       operand; Int32 size
//   TzkSqlCompareFlags  Boolean IgnoreKanaType, IgnoreNonSpace,
//                       IgnoreSymbols, IgnoreWidth, UseStringSort
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zksqlSimpleFunc.h"

class TzkLocaleDescriptor;

inline constexpr const char* SSqlInvalidCast = "Invalid cast";
inline constexpr const char* SSqlCastTruncation = " string data truncation";
inline constexpr const char* SSqlDecimalPrecision = "DECIMAL precision must be greater than scale";
inline constexpr const char* SSqlCastNotDate = "Cast error: The string \"%s\" does not represent a valid SQL date";
inline constexpr const char* SSqlCastNotTime = "Cast error: The string \"%s\" does not represent a valid SQL time";
inline constexpr const char* SSqlCastNotTimestamp =
    "Cast error: The string \"%s\" does not represent a valid SQL timestamp";
inline constexpr const char* SSqlCastByteRange = "Range error while casting: byte value out of range:%d";
inline constexpr const char* SSqlCastWordRange = "Range error while casting: word value out of range:%d";
inline constexpr const char* SSqlCastDWordRange = "Range error while casting: dword value out of range:%d";
inline constexpr const char* SSqlCastShortIntRange = "Range error while casting: shortint value out of range:%d";
inline constexpr const char* SSqlCastSmallIntRange = "Range error while casting: smallint value out of range:%d";
inline constexpr const char* SSqlCastIntegerRange = "Range error while casting: integer value out of range:%d";

class TzkSqlCompareFlags : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;

  bool IgnoreSymbols = false;
  bool IgnoreNonSpace = false;
  bool IgnoreWidth = false;
  bool IgnoreKanaType = false;
  bool UseStringSort = false;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  // Reports nothing, not even itself.
  void EnumerateNodes(TzkSqlNodeCallback, void*, void*, bool) override {}
};

class TzkSqlsfCast : public TzkSqlSimpleFunc {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlsfCast(TzkSqlNode* parent);
  ~TzkSqlsfCast() override;

  std::unique_ptr<TzkSqlSimpleExpression> Operand;  // none: CAST(NULL AS ...)
  TzkFieldType TargetType = zktInt32;
  // Decimals of the target; for character targets > 0 means fixed length.
  int32_t Decimals = 0;
  int32_t Size = 0;
  int32_t CodePage = 0;
  int32_t LocaleId = 0;
  std::string CodePageName;
  std::string LocaleName;
  std::unique_ptr<TzkSqlCompareFlags> CompareFlags;
  const TToken* CastToken = nullptr;

  // The code page / locale id, resolved from the name once when not given
  // as a number (-1 for an unknown name).
  int32_t GetCodePage();
  int32_t GetLocaleId();

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  bool IsAggregateValue(bool strict) override { return Operand && Operand->IsAggregateValue(strict); }
  TzkFieldType GetType(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext*) override { return Decimals; }
  int32_t GetSize(TzkSqlContext*) override { return Size; }

  std::string GetName(TzkSqlContext*) override { return "CAST"; }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override { return Operand && Operand->Simplify(); }
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  bool IsSimpleValue(bool allowColumns) override { return Operand && Operand->IsSimpleValue(allowColumns); }
  void Unprepare() override;

 private:
  [[noreturn]] void RaiseInvalidCast(bool truncation = false) const;
  void ToInteger(const TzkVariant& source, TzkVariant& value) const;
  void ToNumber(const TzkVariant& source, TzkVariant& value) const;
  void ToText(const TzkVariant& source, TzkSqlContext* context, TzkVariant& value) const;
  void ToDate(const TzkVariant& source, TzkVariant& value) const;

  std::unique_ptr<TzkLocaleDescriptor> locale_;
  bool localeBuilt_ = false;
  bool typeKnown_ = false;
  TzkVariant work_;
};
