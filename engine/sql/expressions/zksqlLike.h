// LIKE (part of unit zksqlCondExp): the compiled pattern, the wide-string
// search helpers it shares with POSITION and Unicode literals, and the
// predicate value [NOT] LIKE pattern [ESCAPE e] [IGNORE CASE].
//
// A pattern compiles into a fixed head (before the first '%'), a fixed tail
// (after the last '%') and a chain of floating parts between '%' signs. A
// part keeps a mask of its length when it holds a '_' wildcard: '_' in the
// mask is "any one character", any other mask character requires equality.
// Escapes are read left to right: the escape character makes the next
// character literal (a doubled escape is one literal escape character; an
// escape at the very end is a literal itself).
//
// Node stream body of TzkSqlCPLike: optional node Escape; Boolean
// IgnoreCase; Boolean Negated; node Pattern; node Value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksqlPredicates.h"

class TzkLocaleDescriptor;

// ---- Wide-string search helpers ---------------------------------------------------------

// 1-based position of the first `c` in `s`, 0 when absent.
int32_t WidePosChar(char16_t c, std::u16string_view s) noexcept;
// 1-based position of the first occurrence of `sub` in `s`; 1 for an empty
// `sub`, 0 when absent.
int32_t WidePosStr(std::u16string_view sub, std::u16string_view s) noexcept;
// The part matches the text at the 0-based `index`: false when the text is
// shorter than index + partLength; else every character whose mask is not
// '_' equals the text character.
bool MatchMaskedAt(const char16_t* part, const char16_t* mask, int32_t partLength, int32_t index, int32_t textLength,
                   const char16_t* text) noexcept;
bool MatchExactAt(const char16_t* part, int32_t partLength, const char16_t* text, int32_t index,
                  int32_t textLength) noexcept;
// The index just after the leftmost occurrence at a position from `start`
// whose end does not pass `limit`; -1 when there is none.
int32_t FindMaskedFrom(const char16_t* part, const char16_t* mask, int32_t partLength, const char16_t* text,
                       int32_t limit, int32_t start) noexcept;
int32_t FindExactFrom(const char16_t* part, int32_t partLength, const char16_t* text, int32_t limit,
                      int32_t start) noexcept;

// ---- Compiled pattern ------------------------------------------------------------------

inline constexpr const char* SSqlLikeTypeMismatch = "Type mismatch";
inline constexpr const char* SSqlLikeWrongType = "The LIKE operator cannot be applied to columns of type %s";

struct TzkSqlFloatPattern {
  std::u16string Text;
  std::u16string Mask;  // empty: exact comparison
};

class TzkSqlLikePattern {
 public:
  // `locale` upper-cases the pattern (and the escape character) under
  // IGNORE CASE; the system default locale without one.
  TzkSqlLikePattern(std::u16string_view pattern, bool ignoreCase, std::u16string_view escape,
                    const TzkLocaleDescriptor* locale);

  // MatchAll gives true; a byte array raises Exception "Type mismatch";
  // other values go through their wide text (upper-cased with the value's
  // locale under IGNORE CASE).
  bool Matches(const TzkVariant& value, const TzkLocaleDescriptor* valueLocale) const;
  bool MatchText(const TzkVariant& value, const TzkLocaleDescriptor* valueLocale) const;
  bool MatchString(std::u16string_view s) const;
  bool Match(const char16_t* text, int32_t n) const;
  // A pattern of 7-bit characters (no NUL) without '_' and without IGNORE
  // CASE keeps its head, tail and parts as bytes too: it matches 8-bit text
  // in which the 7-bit characters of the wide text are exactly its 7-bit
  // bytes, in order (see TzkSqlCPLike::Truth), by the same steps on the
  // bytes as Match takes on the wide text, with the same answer.
  bool Narrow() const noexcept { return narrow_; }
  bool MatchBytes(std::string_view s) const;

  const std::u16string& Head() const noexcept { return head_; }
  const std::u16string& HeadMask() const noexcept { return headMask_; }
  const std::u16string& Tail() const noexcept { return tail_; }
  const std::u16string& TailMask() const noexcept { return tailMask_; }
  const std::vector<TzkSqlFloatPattern>& Parts() const noexcept { return parts_; }
  bool ExactLength() const noexcept { return exactLength_; }
  bool MatchAll() const noexcept { return matchAll_; }
  bool IgnoreCase() const noexcept { return ignoreCase_; }

 private:
  // Sets narrow_ and the byte forms when the pattern qualifies.
  void KeepNarrow();

  std::u16string head_, headMask_, tail_, tailMask_;
  std::vector<TzkSqlFloatPattern> parts_;
  std::string head8_, tail8_;  // when narrow_
  std::vector<std::string> parts8_;
  bool narrow_ = false;
  bool exactLength_ = false;
  bool matchAll_ = false;
  bool ignoreCase_ = false;
};

// ---- The predicate ------------------------------------------------------------------------

class TzkSqlCPLike : public TzkSqlCP {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlCP::TzkSqlCP;
  ~TzkSqlCPLike() override;

  std::unique_ptr<TzkSqlSimpleExpression> Value;
  std::unique_ptr<TzkSqlSimpleExpression> Pattern;
  std::unique_ptr<TzkSqlSimpleExpression> Escape;  // may be absent
  bool IgnoreCase = false;
  bool Negated = false;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void CheckStatic(TzkSqlContext* context) override;

  void Prepare(TzkSqlContext* context) override;
  // A constant prefix gives (column % prefix) or, negated, %%; a pattern
  // without wildcards gives = (or <>). Taken from the wide pattern text.
  bool GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation, bool& exact,
                      TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field) override;
  void FreeOperands() override;
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  std::string GetName() override { return "LIKE"; }
  // NULL when the value, the pattern or the escape is NULL.
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  TzkSqlTruth GetTruth(TzkSqlContext* context) override;
  bool IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table) override;
  bool IsTableRestriction(TzkSqlContext* context, TzkSqlTableProxy* table, std::string& fieldName) override;
  bool HasCorrelatedSubquery(TzkSqlContext*) override { return false; }
  bool IsSimpleValue(TzkSqlContext* context, bool allowColumns) override;
  bool IsValidFilter() override { return true; }
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;
  bool IsCorrelated(TzkSqlContext* context) override;
  bool BlocksOrDistribution() override;
  bool RestrictsAlias(const std::string& alias) const override;
  // The operands' step; else UPPER(x) LIKE p becomes x LIKE p IGNORE CASE.
  bool Simplify() override;
  void Unprepare() override;
  void BindLocale(TzkSqlContext* context) override;

  const TzkSqlLikePattern* Compiled() const noexcept { return compiled_.get(); }

 private:
  // The answer when not static: UNKNOWN when the value, the pattern or the
  // escape is NULL.
  TzkSqlTruth Truth(TzkSqlContext* context);
  // Whether the field's stored bytes can be matched by a narrow pattern
  // (its page's answer kept for the next row).
  bool StoredBytesServed(const TzkSqlFieldProxy& field);
  // The static pattern's text: false when the pattern is not static or NULL.
  bool StaticPatternText(TzkSqlContext* context, std::u16string& text);

  // The key value of the pattern's prefix (or whole text) and that text:
  // made again only when the text changes, because the planner asks for
  // the relation once per index and per bound it pairs, and every key
  // relation built before keeps pointing at this expression.
  std::unique_ptr<TzkSqlSimpleExpression> keyValue_;
  std::u16string keyText_;
  std::unique_ptr<TzkSqlLikePattern> compiled_;
  // What compiled_ was made from (GetValue compares a changing pattern).
  std::u16string compiledText_, compiledEscape_;
  const TzkLocaleDescriptor* compiledLocale_ = nullptr;
  const TzkLocaleDescriptor* valueLocale_ = nullptr;
  bool trim_ = false;
  // A plain column value read from its field; a bare parameter pattern.
  TzkSqlStoredColumn valueColumn_;
  TzkSqlFacParm* patternParam_ = nullptr;
  TzkVariant staticValue_;  // NULL (UNKNOWN) or the Boolean
  // StoredBytesServed's answers for the bound field and for its page.
  const TzkSqlFieldProxy* bytesField_ = nullptr;
  bool bytesFieldServed_ = false;
  int bytesPage_ = -1;
  bool bytesPageServed_ = false;
  TzkVariant v_, p_, e_;
};
