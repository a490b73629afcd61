// Literal nodes (part of unit zksqlCondExp): NULL, truth values, integers,
// floats, DATE, TIME, TIMESTAMP, INTERVAL, GUID, binary strings, character
// strings and Unicode strings.
//
// A literal keeps its source text (the token of the parsed text, or a stored
// text once set or loaded) apart from the value converted from it. The text
// is converted once, when a value, type or size is first asked for; a
// malformed literal is reported then, not while parsing. Assign, Clone and
// the node stream copy the source text, never the value, so a copy converts
// on its own and gives the same value; CheckAssignableTo never converts a
// text twice.
//
// Character strings: the source text is the parts' texts without their
// enclosing quotes and with doubled quotes kept, joined; the value has every
// doubled quote collapsed (and, for Unicode strings, escape sequences
// decoded). A plain string goes through the ANSI code page (characters it
// cannot hold become "?"); a national one (N'...') keeps every character.
// A literal built from a value (SetConvertedText: LIKE keys) stores as its
// source the value with quotes doubled (and, for Unicode strings, escape
// characters doubled), so copies convert back to the same value. EmitSQL
// quotes the value (N'...' for national and Unicode strings) so that the
// text parses back to the same value.
//
// Binary strings in several parts (X'0A' 'FF') join their hexadecimal digits
// into one quoted run ('0AFF'), which is how they are kept, compared and
// streamed; a run holding quote pairs ('0A''FF', as older streams hold it)
// converts skipping them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllRandom.h"
#include "zkllVariant.h"
#include "zksqlNode.h"

class TzkLocaleDescriptor;

// `text` with every single quote doubled, enclosed in single quotes.
TzkWideString zkSqlQuotedText(std::u16string_view text);

class TzkSqlLiteral : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;

  // Nothing for every literal.
  virtual void Prepare(TzkSqlContext* context);
  // Interval arithmetic: "Internal error: Type Mismatch" for every literal
  // but the interval.
  virtual TDateTime AddToDateTime(TDateTime value);
  virtual void GetValue(TzkSqlContext* context, TzkVariant& value) = 0;
  // The locale of the value: the context's for character strings, else none.
  virtual const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  // Raises "Error in statement: Type mismatch..." when the literal cannot be
  // given to a value of `type`.
  virtual void CheckAssignableTo(TzkFieldType type) = 0;
  virtual TDateTime SubtractFromDateTime(TDateTime value);

  // " at line %d, pos %d" of the literal's token; empty without one.
  virtual std::string GetPosText() const { return std::string(); }

  // Reports the literal itself (the NULL literal reports nothing).
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlNullLiteral : public TzkSqlLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlLiteral::TzkSqlLiteral;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  // Boolean while the context allows a bare NULL, else "Literal NULL cannot
  // be used in this context".
  TzkFieldType GetType(TzkSqlContext* context) override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  void CheckAssignableTo(TzkFieldType type) override;
};

class TzkSqlBooleanLiteral : public TzkSqlLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlLiteral::TzkSqlLiteral;

  // True, false or NULL (UNKNOWN).
  void SetValue(const TzkVariant& value) { value_ = value; }
  const TzkVariant& Value() const noexcept { return value_; }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  // One Boolean. UNKNOWN has no stream form: EVariantTypeCastError "Could
  // not convert variant of type (Null) into type (Boolean)", raised before
  // anything is written.
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  void CheckAssignableTo(TzkFieldType type) override;

 private:
  TzkVariant value_;
};

class TzkSqlIntegerLiteral : public TzkSqlLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlLiteral::TzkSqlLiteral;

  void SetValue(int64_t value) noexcept { value_ = value; }
  int64_t Value() const noexcept { return value_; }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  // Int32 for -2147483647 .. 2147483647, else Int64.
  TzkFieldType GetType(TzkSqlContext* context) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  // Numbers, the text types, BCD; Boolean only under NONSTRICTASSIGNMENT.
  void CheckAssignableTo(TzkFieldType type) override;

 private:
  int64_t value_ = 0;
};

// Base of the literals kept as an 8-bit text: the token's raw text while it
// is present, else the stored text.
class TzkSqlTextLiteral : public TzkSqlLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlLiteral::TzkSqlLiteral;

  void SetToken(const TToken* token) noexcept;
  const TToken* Token() const noexcept { return token_; }
  virtual std::string GetText() const;
  // A different text is stored, drops the token and forgets the value.
  void SetText(std::string_view text);
  std::string GetPosText() const override { return GetTokenPosText(token_); }

  void EmitSQL(TzkWideString& text) const override;
  // The texts compared ignoring case.
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;

 protected:
  // The SQL text of the literal before its text (" DATE ", ...).
  virtual std::string_view Keyword() const { return {}; }
  void AssignText(const TzkSqlTextLiteral& source) { SetText(source.GetText()); }

  mutable bool converted_ = false;

 private:
  const TToken* token_ = nullptr;
  std::string text_;
};

class TzkSqlFloatLiteral : public TzkSqlTextLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTextLiteral::TzkSqlTextLiteral;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext*) override { return 4; }
  int32_t GetDecimals(TzkSqlContext*) override { return 4; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  void CheckAssignableTo(TzkFieldType type) override;

 private:
  // The whole text as a Double ("."), else EConvertError "'%s' is not a
  // valid floating point value".
  void Convert();
  double value_ = 0;
};

// DATE, TIME and TIMESTAMP: the text is the quoted-string token, quotes
// included.
class TzkSqlDateTimeLiteral : public TzkSqlTextLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTextLiteral::TzkSqlTextLiteral;

  TzkFieldType GetType(TzkSqlContext*) override { return FieldType(); }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  void CheckAssignableTo(TzkFieldType type) override;
  TDateTime GetDateTime();

 protected:
  virtual TzkFieldType FieldType() const = 0;

 private:
  void Convert();
  TDateTime value_ = 0;
};

class TzkSqlDateLiteral : public TzkSqlDateTimeLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDateTimeLiteral::TzkSqlDateTimeLiteral;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;

 protected:
  TzkFieldType FieldType() const override { return zktDate; }
  std::string_view Keyword() const override { return " DATE "; }
};

class TzkSqlTimeLiteral : public TzkSqlDateTimeLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDateTimeLiteral::TzkSqlDateTimeLiteral;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;

 protected:
  TzkFieldType FieldType() const override { return zktTime; }
  std::string_view Keyword() const override { return " TIME "; }
};

class TzkSqlTimestampLiteral : public TzkSqlDateTimeLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDateTimeLiteral::TzkSqlDateTimeLiteral;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;

 protected:
  TzkFieldType FieldType() const override { return zktDateTime; }
  std::string_view Keyword() const override { return " TIMESTAMP "; }
};

class TzkSqlGuidLiteral : public TzkSqlTextLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTextLiteral::TzkSqlTextLiteral;

  // The token's text without its quotes, or the stored text; upper-cased.
  std::string GetText() const override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  TzkFieldType GetType(TzkSqlContext*) override { return zktGuid; }
  // " GUID " and the quoted text.
  void EmitSQL(TzkWideString& text) const override;
  // The upper-cased text, once it converts to a GUID.
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  void CheckAssignableTo(TzkFieldType type) override;
  TGUID GetGuid();

 private:
  void Convert();
  TGUID value_{};
};

// Interval field codes (EXTRACT uses them too).
enum TzkSqlIntervalField : uint8_t {
  ifUnspec = 0,
  ifYear = 1,
  ifMonth = 2,
  ifDay = 3,
  ifHour = 4,
  ifMinute = 5,
  ifSecond = 6,
};
// "Unspec", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND".
std::string_view zkSqlIntervalFieldName(int field) noexcept;

class TzkSqlIntervalLiteral : public TzkSqlTextLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTextLiteral::TzkSqlTextLiteral;

  void SetFields(uint8_t start, uint8_t end) noexcept;
  void SetNegative(bool negative) noexcept { negative_ = negative; }
  uint8_t StartField() const noexcept { return start_; }
  uint8_t EndField() const noexcept { return end_; }
  bool Negative() const noexcept { return negative_; }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  TzkFieldType GetType(TzkSqlContext*) override { return zktInterval; }
  // Int32 end field, Int32 start field, string text, Boolean negative.
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  // An empty wide text: intervals take part only in date arithmetic.
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  void CheckAssignableTo(TzkFieldType type) override;
  TDateTime AddToDateTime(TDateTime value) override;
  TDateTime SubtractFromDateTime(TDateTime value) override;

 private:
  void Convert();
  TDateTime Apply(TDateTime value, int sign);

  uint8_t start_ = 0;
  uint8_t end_ = 0;
  bool negative_ = false;
  int32_t years_ = 0;
  int32_t months_ = 0;
  int32_t days_ = 0;
  int32_t hours_ = 0;
  int32_t minutes_ = 0;
  int32_t seconds_ = 0;
};

class TzkSqlBlobLiteral : public TzkSqlLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlLiteral::TzkSqlLiteral;

  // X'hex' parts, in order.
  void AddPart(const TToken* token);
  // The [hex] form.
  void SetBracketToken(const TToken* token) noexcept;
  // One quoted run: "'" + the parts' digits + "'".
  std::string GetPartsText() const;
  std::string GetBracketText() const;
  void SetPartsText(std::string_view text);
  void SetBracketText(std::string_view text);
  std::string GetPosText() const override;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  TzkFieldType GetType(TzkSqlContext*) override { return zktBlob; }
  int32_t GetSize(TzkSqlContext* context) override;
  // String parts text, string bracket text.
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  // "[" + two upper-case hexadecimal digits per byte + "]".
  void EmitSQL(TzkWideString& text) const override;
  // A byte array indexed from 1.
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  void CheckAssignableTo(TzkFieldType) override {}
  const std::vector<uint8_t>& GetBytes() const;

 private:
  void Convert() const;

  mutable std::string partsText_;
  mutable std::vector<const TToken*> partTokens_;
  const TToken* firstPartToken_ = nullptr;  // position of the parts
  const TToken* bracketToken_ = nullptr;
  std::string bracketText_;
  mutable bool converted_ = false;
  mutable std::vector<uint8_t> data_;
};

// Base of the character string literals.
class TzkSqlCharacterLiteral : public TzkSqlLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlLiteral::TzkSqlLiteral;

  // A part token: the first is kept alone, more make a list.
  void AddPart(const TToken* token);
  // The source text (parts without their quotes, doubled quotes kept).
  TzkWideString GetText() const;
  // A different text is stored, drops the tokens and forgets the value.
  void SetText(std::u16string_view text);
  // Builds the literal from a text that is already its value.
  virtual void SetConvertedText(std::u16string_view value) = 0;
  // The value (converting first).
  const TzkWideString& GetConvertedText() const;
  // Whether the value holds the character U+0000 (a text that does not
  // convert: whether the text does).
  bool HoldsNul() const;
  std::string GetPosText() const override;

  int32_t GetSize(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext* context) override { return GetSize(context); }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context) override;
  // The converted values compared exactly (the source texts where one does
  // not convert).
  bool Equals(const TzkSqlNode& other) const override;

 protected:
  virtual TzkWideString ConvertText(const TzkWideString& source) const = 0;
  // Whether the value converts; the value is cached.
  bool TryConvert() const;
  // GetText's text, kept (no copy).
  const TzkWideString& SourceText() const;
  void StoreConverted(std::u16string_view source, std::u16string_view value);
  void ForgetValue() noexcept { converted_ = false; }
  // Refuses the type unless it is one of the text or large-object types.
  void CheckCharacterTarget(TzkFieldType type, TzkFieldType own) const;

 private:
  mutable TzkWideString source_;
  mutable std::vector<const TToken*> partTokens_;
  const TToken* singleToken_ = nullptr;
  const TToken* firstToken_ = nullptr;  // position of the first part
  mutable bool converted_ = false;
  mutable TzkWideString value_;
};

class TzkSqlStringLiteral : public TzkSqlCharacterLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCharacterLiteral::TzkSqlCharacterLiteral;

  void SetNational(bool national) noexcept {
    national_ = national;
    ForgetValue();
  }
  bool National() const noexcept { return national_; }
  void SetConvertedText(std::u16string_view value) override;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  // WideString when national, else NullString.
  TzkFieldType GetType(TzkSqlContext* context) override;
  // Wide string text, Boolean national.
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void CheckAssignableTo(TzkFieldType type) override;

 protected:
  TzkWideString ConvertText(const TzkWideString& source) const override;

 private:
  bool national_ = false;
};

class TzkSqlUnicodeLiteral : public TzkSqlCharacterLiteral {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCharacterLiteral::TzkSqlCharacterLiteral;

  void SetEscapeToken(const TToken* token) noexcept {
    escapeToken_ = token;
    ForgetValue();
  }
  // The UESCAPE text as written (empty without one).
  TzkWideString GetEscape() const;
  void SetEscape(std::u16string_view escape);
  void SetConvertedText(std::u16string_view value) override;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  TzkFieldType GetType(TzkSqlContext*) override { return zktWideString; }
  // The values; where one does not convert, the texts and the escapes.
  bool Equals(const TzkSqlNode& other) const override;
  // Wide string text, wide string escape text.
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void CheckAssignableTo(TzkFieldType type) override;

 protected:
  TzkWideString ConvertText(const TzkWideString& source) const override;

 private:
  // The escape character in force ("\" without UESCAPE), checked.
  char16_t EscapeChar() const;

  const TToken* escapeToken_ = nullptr;
  TzkWideString escape_;
};

// Registers the node classes of the unit with the node stream (at SQL
// start-up); they stay registered until the registry is freed, so the end
// of the unit does nothing.
void zksqlCondExpRegisterClasses();
void zksqlCondExpUnregisterClasses() noexcept;
