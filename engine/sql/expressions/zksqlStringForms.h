// String and date special forms (part of unit zksqlCondExp): POSITION,
// SUBSTRING, TRIM, EXTRACT, CHAR_LENGTH and OCTET_LENGTH.
//
// Texts are UTF-16; a byte-array operand is read as 8-bit text (one
// character per byte) and widened. Positions are 1-based. The unit OCTETS
// (1) differs from CHARACTERS (0) only for WideChar and WideString operands
// (two octets per character). A form is static when all its present
// operands are; its value is then computed once.
//
// TRIM checks a static trim character when its type is resolved and any
// other when it is evaluated ("... First parameter character must be of
// type CHAR or a string of length 1!"); an empty trim text trims nothing.
// TRIM(LEADING FROM x) is kept, and streamed, as TRIM(LEADING x): the text
// as the first operand and no string operand (the same result).
//
// Node stream bodies:
//   TzkSqlsfPosition   node substring; optional node string; Int32 unit
//   TzkSqlsfSubString  node string; node start; optional node length;
//                      Int32 unit
//   TzkSqlsfTrim       node first operand; optional node string; Int32 kind
//   TzkSqlsfExtract    node operand; Int32 field (0-6)
//   TzkSqlsfCharLen    node operand; Int32 unit
//   TzkSqlsfOctetLen   node operand
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksqlSimpleFunc.h"

inline constexpr const char* SSqlTrimCharacter =
    " in Trim. First parameter character must be of type CHAR or a string of length 1!";

enum TzkSqlLengthUnit : int32_t { luCharacters = 0, luOctets = 1 };
enum TzkSqlTrimKind : int32_t { tkBoth = 0, tkLeading = 1, tkTrailing = 2 };
enum TzkSqlExtractField : int32_t { efUnspec = 0, efYear, efMonth, efDay, efHour, efMinute, efSecond };

// The operand plumbing of the forms: questions go to the operands a form
// names for them.
class TzkSqlOperandForm : public TzkSqlSimpleFunc {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlSimpleFunc::TzkSqlSimpleFunc;

  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool Simplify() override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  bool IsSimpleValue(bool allowColumns) override;
  void Unprepare() override;
  TzkFieldType GetType(TzkSqlContext* context) override;

 protected:
  // Every present operand, in field order.
  virtual std::vector<TzkSqlSimpleExpression*> AllOperands() const = 0;
  // The operands asked by ReferencesTable, ReferencesColumn, IsCorrelated
  // and IsSimpleValue (all unless a form says otherwise).
  virtual std::vector<TzkSqlSimpleExpression*> AskedOperands() const { return AllOperands(); }
  // Operand type checks, then the form's type.
  virtual TzkFieldType ResolveType(TzkSqlContext* context) = 0;
  bool Cached(TzkVariant& value) const;
  bool OperandsEqual(const TzkSqlOperandForm& other) const;

  TzkFieldType resultType_ = zktInt32;
  bool typeKnown_ = false;
};

class TzkSqlsfPosition : public TzkSqlOperandForm {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlOperandForm::TzkSqlOperandForm;
  ~TzkSqlsfPosition() override;

  std::unique_ptr<TzkSqlSimpleExpression> SubString;
  std::unique_ptr<TzkSqlSimpleExpression> String;
  int32_t Unit = luCharacters;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  std::string GetName(TzkSqlContext*) override { return "POSITION"; }
  void CheckType(TzkSqlContext*, TzkFieldType expected) override { CheckTypeFixed(zktInt32, expected); }
  // 0 when either operand is NULL.
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;

 protected:
  std::vector<TzkSqlSimpleExpression*> AllOperands() const override;
  TzkFieldType ResolveType(TzkSqlContext* context) override;

 private:
  TzkVariant a_, b_;
};

class TzkSqlsfSubString : public TzkSqlOperandForm {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlOperandForm::TzkSqlOperandForm;
  ~TzkSqlsfSubString() override;

  std::unique_ptr<TzkSqlSimpleExpression> String;
  std::unique_ptr<TzkSqlSimpleExpression> Start;
  std::unique_ptr<TzkSqlSimpleExpression> Length;  // none without FOR
  int32_t Unit = luCharacters;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  int32_t GetSize(TzkSqlContext* context) override { return String->GetSize(context); }
  std::string GetName(TzkSqlContext*) override { return "SUBSTRING"; }
  void CheckType(TzkSqlContext*, TzkFieldType expected) override { CheckTypeString(expected); }
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override { return String->GetLocale(context); }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;

 protected:
  std::vector<TzkSqlSimpleExpression*> AllOperands() const override;
  std::vector<TzkSqlSimpleExpression*> AskedOperands() const override;
  TzkFieldType ResolveType(TzkSqlContext* context) override;

 private:
  TzkVariant s_, n_;
};

class TzkSqlsfTrim : public TzkSqlOperandForm {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlOperandForm::TzkSqlOperandForm;
  ~TzkSqlsfTrim() override;

  // The trim character, or the text when String is absent.
  std::unique_ptr<TzkSqlSimpleExpression> First;
  std::unique_ptr<TzkSqlSimpleExpression> String;  // present when FROM was written
  int32_t Kind = tkBoth;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  bool IsAggregateValue(bool strict) override;
  int32_t GetSize(TzkSqlContext* context) override { return Text()->GetSize(context); }
  std::string GetName(TzkSqlContext*) override { return "TRIM"; }
  void CheckType(TzkSqlContext*, TzkFieldType expected) override { CheckTypeString(expected); }
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;

 protected:
  std::vector<TzkSqlSimpleExpression*> AllOperands() const override;
  TzkFieldType ResolveType(TzkSqlContext* context) override;

 private:
  // The text to trim and the trim character's operand (none: blank).
  TzkSqlSimpleExpression* Text() const { return First && String ? String.get() : First ? First.get() : String.get(); }
  TzkSqlSimpleExpression* Character() const { return First && String ? First.get() : nullptr; }
  void CheckTrimCharacter(TzkFieldType type, const TzkVariant& value) const;

  TzkFieldType charType_ = zktChar;
  TzkVariant t_, c_;
};

class TzkSqlsfExtract : public TzkSqlOperandForm {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlOperandForm::TzkSqlOperandForm;
  ~TzkSqlsfExtract() override;

  std::unique_ptr<TzkSqlSimpleExpression> Operand;
  int32_t Field = efUnspec;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  std::string GetName(TzkSqlContext*) override { return "EXTRACT"; }
  void CheckType(TzkSqlContext* context, TzkFieldType expected) override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;

 protected:
  std::vector<TzkSqlSimpleExpression*> AllOperands() const override { return {Operand.get()}; }
  TzkFieldType ResolveType(TzkSqlContext* context) override;

 private:
  TzkVariant v_;
};

class TzkSqlsfCharLen : public TzkSqlOperandForm {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlOperandForm::TzkSqlOperandForm;
  ~TzkSqlsfCharLen() override;

  std::unique_ptr<TzkSqlSimpleExpression> Operand;
  int32_t Unit = luCharacters;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  bool IsAggregateValue(bool strict) override { return Operand->IsAggregateValue(strict); }
  std::string GetName(TzkSqlContext*) override { return "CHARACTER_LENGTH"; }
  void CheckType(TzkSqlContext*, TzkFieldType expected) override { CheckTypeFixed(zktInt32, expected); }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;

 protected:
  std::vector<TzkSqlSimpleExpression*> AllOperands() const override { return {Operand.get()}; }
  TzkFieldType ResolveType(TzkSqlContext* context) override;

 private:
  TzkVariant v_;
};

class TzkSqlsfOctetLen : public TzkSqlOperandForm {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlOperandForm::TzkSqlOperandForm;
  ~TzkSqlsfOctetLen() override;

  std::unique_ptr<TzkSqlSimpleExpression> Operand;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  bool IsAggregateValue(bool strict) override { return Operand->IsAggregateValue(strict); }
  std::string GetName(TzkSqlContext*) override { return "OCTET_LENGTH"; }
  void CheckType(TzkSqlContext*, TzkFieldType expected) override { CheckTypeFixed(zktInt32, expected); }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;

 protected:
  std::vector<TzkSqlSimpleExpression*> AllOperands() const override { return {Operand.get()}; }
  TzkFieldType ResolveType(TzkSqlContext* context) override;

 private:
  TzkVariant v_;
};
