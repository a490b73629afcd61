/*
 * Turns a filter text, or the key fields and values of a search, into an expression tree for the
 * engine. Filter text passes through a scanner and a recursive-descent parser with one token of
 * look-ahead; a search builds one test per field and joins them with AND. Both routes hold a
 * constant as a TLiteral until its field is known, since the field's type code decides the native
 * form that ConstantFor gives it. What the tree cannot express is refused with a database error.
 * Blank text or an empty field list gives an empty expression.
 */
#include "zkdbFilterExpr.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>

#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkplDBError.h"
#include "zksdDateTimeParser.h"

namespace {

using TNode = TzkCANExprBuilder::TNode;

// A constant before it meets its field: the text of a quoted literal or of
// a number, a Boolean, or a date-time value (searches only).
struct TLiteral {
  enum TKind { Text, Number, Boolean, DateTime } kind = Text;
  // A number stays text until its field is known, so 9007199254740993 reaches a 64-bit field
  // without being rounded through a double.
  std::string text;  // Text, Number
  bool flag = false;  // Boolean
  TDateTime dateTime = 0;  // DateTime
};

// The type codes that may stand in a comparison. ConstantFor needs a case for each code accepted
// here.
bool IsComparableCode(uint16_t code) noexcept {
  switch (code) {
    case 1: case 2: case 4: case 5: case 6: case 7: case 8: case 10: case 11: case 12: case 18:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void Refuse(const char* format, std::string_view detail) { DatabaseError(zkFormat(format, detail)); }

// The field's number and name, refusing calculated fields.
TNode FieldNode(TzkCANExprBuilder& builder, const TField& field) {
  // The test for a positive number also keeps a negative one from turning into a large column
  // number in the cast below.
  if (field.FieldKind() == fkCalculated || field.FieldNo() <= 0)
    Refuse(SzkFilterCalcField, field.FieldName());
  return builder.Field(static_cast<uint16_t>(field.FieldNo()), field.FieldName());
}

// Integer literal text within [low, high]; false when it is not a whole
// number or lies outside.
bool ParseInteger(std::string_view text, int64_t low, int64_t high, int64_t& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // from_chars stops at the first character it cannot use, so the end test rejects "1.5" and "12
  // ". A number beyond 64 bits fails through ec.
  return ec == std::errc() && end == last && value >= low && value <= high;
}

bool ParseFloat(std::string_view text, double& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // from_chars also reads "inf" and "nan", which a search value may produce through to_chars; the
  // finite test refuses them.
  return ec == std::errc() && end == last && std::isfinite(value);
}

TTimeStamp StampOf(TDateTime value, const TField& field) {
  TTimeStamp stamp;
  if (!zkTryDateTimeToTimeStamp(value, stamp)) Refuse(SzkFilterConstant, field.FieldName());
  return stamp;
}

// The constant `literal` in the native form of `field`'s code.
TNode ConstantFor(TzkCANExprBuilder& builder, const TField& field, const TLiteral& literal) {
  const uint16_t code = zkFilterFieldTypeCode(field.DataType());
  const std::string_view name = field.FieldName();
  auto integer = [&](int64_t low, int64_t high) {
    int64_t value = 0;
    if (literal.kind == TLiteral::Boolean || literal.kind == TLiteral::DateTime) Refuse(SzkFilterConstant, name);
    // Quoted whole numbers are accepted, so '12' fits an integer field, but quoted text gets no
    // float fallback: '1e3' is refused.
    if (literal.kind == TLiteral::Text && !ParseInteger(literal.text, low, high, value)) Refuse(SzkFilterConstant, name);
    if (literal.kind == TLiteral::Number && !ParseInteger(literal.text, low, high, value)) {
      // A search value given as a float that is a whole number still fits.
      double d = 0;
      // The number 1e3 fails as an integer text, reads as 1000.0 and is taken as 1000. 1.5 is
      // refused for its fraction, and 40000 for a 16-bit field because of the range.
      if (!ParseFloat(literal.text, d) || d != std::floor(d) || d < static_cast<double>(low) ||
          d > static_cast<double>(high))
        Refuse(SzkFilterConstant, name);
      value = static_cast<int64_t>(d);
    }
    return value;
  };
  // A date-time value: a variant date, or an ISO literal of the accepted
  // forms.
  auto dateTime = [&](bool (*test)(std::string_view) noexcept, TDateTime (*convert)(std::string_view) noexcept,
                      bool dateToo) {
    if (literal.kind == TLiteral::DateTime) return StampOf(literal.dateTime, field);
    if (literal.kind != TLiteral::Text) Refuse(SzkFilterConstant, name);
    if (test(literal.text)) return StampOf(convert(literal.text), field);
    // The date-and-time code alone passes dateToo, so such a field also accepts a literal that
    // holds just a date.
    if (dateToo && zkIsDateLiteral(literal.text)) return StampOf(zkDateLiteralToDate(literal.text), field);
    Refuse(SzkFilterConstant, name);
  };
  switch (code) {
    case 1:
      // An unquoted number in a filter is refused for a text field. Searches do not meet this,
      // because LiteralOf turns each value for a text field into text.
      if (literal.kind != TLiteral::Text) Refuse(SzkFilterConstant, name);
      return builder.Text(literal.text);
    case 2:
      // The day half of the stamp is used, so the time of day in a date-time search value is
      // dropped.
      return builder.Date(dateTime(zkIsDateLiteral, zkDateLiteralToDate, false).Date);
    case 4:
      if (literal.kind != TLiteral::Boolean) Refuse(SzkFilterConstant, name);
      return builder.Boolean(literal.flag);
    case 5:
      return builder.Int16(static_cast<int16_t>(integer(INT16_MIN, INT16_MAX)));
    case 6:
      return builder.Int32(static_cast<int32_t>(integer(INT32_MIN, INT32_MAX)));
    case 12:
      return builder.UInt16(static_cast<uint16_t>(integer(0, UINT16_MAX)));
    case 18:
      return builder.Int64(integer(INT64_MIN, INT64_MAX));
    case 7:
    case 8: {
      // BCD fields compare as floats in the engine, which has no BCD
      // constant: they take a float constant.
      double value = 0;
      // Quoted numbers are not accepted here, unlike for the integer codes: 1.5 converts, '1.5' is
      // refused.
      if (literal.kind != TLiteral::Number || !ParseFloat(literal.text, value)) Refuse(SzkFilterConstant, name);
      return builder.Float(value);
    }
    case 10:
      return builder.Time(dateTime(zkIsTimeLiteral, zkTimeLiteralToTime, false).Time);
    case 11: {
      const TTimeStamp stamp = dateTime(zkIsTimeStampLiteral, zkTimeStampLiteralToDateTime, true);
      // Joins days and milliseconds into one count of milliseconds: day 2 with time 500 gives
      // 172800500.
      return builder.DateTime(static_cast<double>(stamp.Date) * 86400000.0 + static_cast<double>(stamp.Time));
    }
    case 3:
      // Both callers refuse BLOB and other incomparable codes before they get here, so these last
      // cases are a second barrier.
      Refuse(SzkFilterBlobField, name);
    default:
      Refuse(SzkFilterFieldKind, name);
  }
}

// ---- Scanner ------------------------------------------------------------------------

enum class TTok { End, Name, QuotedName, Text, Number, LParen, RParen, Op, Other };

// The position counts from 1 because it is shown in error messages. The default kind is what the
// scanner returns at the end of the text.
struct TToken {
  TTok kind = TTok::End;
  std::string text;  // the name, the unquoted text, the number or the operator
  size_t pos = 0;
};

// Bytes from 128 up count as letters, so names with non-ASCII letters stay in one piece. The
// parameter is unsigned because isalpha is undefined for negative values.
bool IsNameStart(unsigned char c) noexcept { return std::isalpha(c) != 0 || c == '_' || c >= 128; }
bool IsNameChar(unsigned char c) noexcept { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Cuts the text into tokens on request. It keeps a view, so the text must outlive it, and pos_
// rests just past the last token returned.
class TScanner {
 public:
  explicit TScanner(std::string_view text) : text_(text) {}

  // The flag tells a sign from an operator. In "A = -5" the minus is read where an operand is due
  // and joins the number; in "A -5" it becomes a token of its own, which the parser refuses as
  // arithmetic.
  TToken Next(bool operandExpected) {
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ') ++pos_;
    TToken t;
    t.pos = pos_ + 1;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    if (c == '(' || c == ')') {
      t.kind = c == '(' ? TTok::LParen : TTok::RParen;
      ++pos_;
      return t;
    }
    if (c == '\'' || c == '"') {
      t.kind = c == '\'' ? TTok::Text : TTok::QuotedName;
      t.text = Quoted(c);
      return t;
    }
    if (c == '[') {
      // The name runs to the first closing bracket, with no way to escape one. Double quotes do
      // allow their own quote character, by doubling it.
      const size_t close = text_.find(']', pos_ + 1);
      if (close == std::string_view::npos) Refuse(SzkFilterSyntax, "missing ]");
      t.kind = TTok::QuotedName;
      t.text = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      return t;
    }
    const bool numberStart = IsDigit(c) || (c == '.' && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1]));
    const bool negative = operandExpected && c == '-' && pos_ + 1 < text_.size() &&
                          (IsDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '.');
    if (numberStart || negative) {
      t.kind = TTok::Number;
      t.text = Number();
      return t;
    }
    if (IsNameStart(static_cast<unsigned char>(c))) {
      const size_t start = pos_;
      while (pos_ < text_.size() && IsNameChar(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      t.kind = TTok::Name;
      t.text = text_.substr(start, pos_ - start);
      return t;
    }
    // Tried before the single characters; otherwise "<=" would split into "<" and "=".
    static constexpr std::string_view kTwo[] = {"<>", "<=", ">="};
    for (std::string_view op : kTwo) {
      if (text_.substr(pos_, 2) == op) {
        t.kind = TTok::Op;
        t.text = op;
        pos_ += 2;
        return t;
      }
    }
    // An unknown character is no error yet. It becomes an Other token so that the parser can
    // choose the message.
    t.kind = (c == '=' || c == '<' || c == '>') ? TTok::Op : TTok::Other;
    t.text = std::string(1, c);
    ++pos_;
    return t;
  }

  // Whether the next non-blank character is "(" (a name before it is a
  // function).
  bool ParenFollows() const noexcept {
    // Looks ahead with a copy of the position, so the next call of Next is not affected.
    size_t p = pos_;
    while (p < text_.size() && static_cast<unsigned char>(text_[p]) <= ' ') ++p;
    return p < text_.size() && text_[p] == '(';
  }

 private:
  std::string Quoted(char quote) {
    std::string out;
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) Refuse(SzkFilterSyntax, quote == '\'' ? "unterminated text" : "unterminated name");
      const char c = text_[pos_++];
      if (c == quote) {
        // A doubled quote stands for one quote character: 'it''s' gives it's.
        if (pos_ < text_.size() && text_[pos_] == quote) {
          out += quote;
          ++pos_;
          continue;
        }
        return out;
      }
      out += c;
    }
  }

  std::string Number() {
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      // The exponent is taken when at least one digit follows. In "1e+" the position stays on the
      // "e", and the test below refuses the number.
      size_t p = pos_ + 1;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (p < text_.size() && IsDigit(text_[p])) {
        while (p < text_.size() && IsDigit(text_[p])) ++p;
        pos_ = p;
      }
    }
    // Refuses "12abc" as a bad number instead of splitting it into 12 and a name.
    if (pos_ < text_.size() && IsNameChar(static_cast<unsigned char>(text_[pos_])))
      Refuse(SzkFilterSyntax, zkFormat("bad number at position %d", static_cast<int>(start + 1)));
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// ---- Parser -------------------------------------------------------------------------

bool IsKeyword(const TToken& t, std::string_view word) {
  // The kind is tested too, so a quoted name or text such as [AND] or 'AND' does not count as a
  // keyword.
  return t.kind == TTok::Name && zkSameTextAscii(t.text, word);
}

// Each grammar method starts with token_ on its first token and leaves it on the first one it does
// not use. The nodes gather in builder_, and Parse hands out the finished tree.
class TParser {
 public:
  TParser(const TDataSet& dataSet, std::string_view text, TFilterOptions options)
      : dataSet_(dataSet), scanner_(text), options_(options) {}

  TzkCANExpr Parse() {
    Advance(true);
    const TNode root = Condition();
    // A full condition must use up the text, so a stray ")" or a second comparison without AND or
    // OR is refused.
    if (token_.kind != TTok::End) Unexpected();
    return builder_.Build(root);
  }

 private:
  // Holds one of three things: a field, which belongs to the dataset, the word NULL, or a literal.
  struct TOperand {
    const TField* field = nullptr;  // a field, else a constant
    bool isNull = false;
    TLiteral literal;
  };

  void Advance(bool operandExpected) { token_ = scanner_.Next(operandExpected); }

  // Picks the most telling message for the current token. "A + 1 = 2" is reported as unsupported
  // arithmetic and "A IN (1)" as unsupported IN; the rest is a syntax error with its position.
  [[noreturn]] void Unexpected() const {
    if (token_.kind == TTok::End) Refuse(SzkFilterSyntax, "unexpected end");
    if (token_.kind == TTok::Other) {
      const char c = token_.text[0];
      if (c == '+' || c == '-' || c == '*' || c == '/') Refuse(SzkFilterNotSupported, "arithmetic");
      if (c == ',') Refuse(SzkFilterNotSupported, "lists");
    }
    if (IsKeyword(token_, "IN")) Refuse(SzkFilterNotSupported, "IN");
    Refuse(SzkFilterSyntax, zkFormat("unexpected '%s' at position %d", token_.text, static_cast<int>(token_.pos)));
  }

  // OR binds weakest, since AND is gathered one level down in Term: A=1 OR B=2 AND C=3 reads as
  // A=1 OR (B=2 AND C=3). Chains group from the left.
  TNode Condition() {
    TNode left = Term();
    while (IsKeyword(token_, "OR")) {
      Advance(true);
      left = builder_.Binary(zkcoOr, left, Term());
    }
    return left;
  }

  TNode Term() {
    TNode left = Factor();
    while (IsKeyword(token_, "AND")) {
      Advance(true);
      left = builder_.Binary(zkcoAnd, left, Factor());
    }
    return left;
  }

  TNode Factor() {
    // NOT covers just the next factor: NOT A=1 AND B=2 negates A=1 alone.
    if (IsKeyword(token_, "NOT")) {
      Advance(true);
      return builder_.Unary(zkcoNot, Factor());
    }
    if (token_.kind == TTok::LParen) {
      // Parentheses enclose a whole condition, not a single operand, so "(A) = 1" is refused at
      // the closing one.
      Advance(true);
      const TNode inner = Condition();
      if (token_.kind != TTok::RParen) Unexpected();
      Advance(false);
      return inner;
    }
    return Comparison();
  }

  TOperand Operand() {
    TOperand o;
    switch (token_.kind) {
      case TTok::Text:
        o.literal.text = token_.text;
        break;
      case TTok::Number:
        o.literal.kind = TLiteral::Number;
        o.literal.text = token_.text;
        break;
      case TTok::QuotedName:
        o.field = Field(token_.text);
        break;
      case TTok::Name:
        if (IsKeyword(token_, "TRUE") || IsKeyword(token_, "FALSE")) {
          o.literal.kind = TLiteral::Boolean;
          o.literal.flag = IsKeyword(token_, "TRUE");
        } else if (IsKeyword(token_, "NULL")) {
          o.isNull = true;
        } else if (scanner_.ParenFollows()) {
          Refuse(SzkFilterNotSupported, zkFormat("function %s", token_.text));
        } else {
          static constexpr std::string_view kReserved[] = {"AND", "OR", "NOT", "LIKE", "IS", "IN"};
          // A field named like one of these words has to be written in brackets or double quotes,
          // as in [LIKE]. The same goes for TRUE, FALSE and NULL, taken above as constants.
          for (std::string_view word : kReserved)
            if (IsKeyword(token_, word)) Unexpected();
          o.field = Field(token_.text);
        }
        break;
      default:
        Unexpected();
    }
    // An operator is due after an operand, so a following minus must not be read as a sign.
    Advance(false);
    return o;
  }

  const TField* Field(std::string_view name) const {
    const TField* field = dataSet_.FindField(name);
    if (field == nullptr) DatabaseError(zkFormat(SFieldNotFound, name));
    if (field->FieldKind() == fkCalculated || field->FieldNo() <= 0)
      Refuse(SzkFilterCalcField, field->FieldName());
    return field;
  }

  TNode Comparison() {
    const TOperand left = Operand();
    if (IsKeyword(token_, "IS")) {
      Advance(false);
      bool negated = false;
      if (IsKeyword(token_, "NOT")) {
        negated = true;
        Advance(false);
      }
      if (!IsKeyword(token_, "NULL")) Unexpected();
      Advance(false);
      return NullTest(left, negated);
    }
    uint32_t op = 0;
    if (IsKeyword(token_, "LIKE")) {
      op = zkcoLike;
    } else if (token_.kind == TTok::Op) {
      static constexpr struct {
        std::string_view text;
        uint32_t op;
      } kOps[] = {{"=", zkcoEQ}, {"<>", zkcoNE}, {">", zkcoGT}, {"<", zkcoLT}, {">=", zkcoGE}, {"<=", zkcoLE}};
      // The scanner marks exactly these six texts as Op, so one entry matches and op does not stay
      // 0.
      for (const auto& entry : kOps)
        if (token_.text == entry.text) op = entry.op;
    } else {
      Unexpected();
    }
    Advance(true);
    const TOperand right = Operand();
    // NULL may stand on either side: "A = NULL" becomes the blank test and "NULL <> A" the
    // not-blank test. Other operators, LIKE included, are refused.
    if (left.isNull || right.isNull) {
      if (op != zkcoEQ && op != zkcoNE) Refuse(SzkFilterNotSupported, "NULL compared by order");
      return NullTest(left.isNull ? right : left, op == zkcoNE);
    }
    return Compare(op, left, right);
  }

  TNode NullTest(const TOperand& operand, bool negated) {
    // "5 IS NULL" and "NULL = NULL" end here, because neither names a field.
    if (operand.field == nullptr) Refuse(SzkFilterNotSupported, "NULL test of a constant");
    return builder_.Unary(negated ? zkcoNotBlank : zkcoIsBlank, FieldNode(builder_, *operand.field));
  }

  // Memo fields share code 3 with the BLOBs, so they cannot be compared. NULL tests skip this
  // check and still work on them.
  static void CheckComparable(const TField& field) {
    const uint16_t code = zkFilterFieldTypeCode(field.DataType());
    if (code == 3) Refuse(SzkFilterBlobField, field.FieldName());
    if (!IsComparableCode(code)) Refuse(SzkFilterFieldKind, field.FieldName());
  }

  TNode Compare(uint32_t op, const TOperand& left, const TOperand& right) {
    if (left.field == nullptr && right.field == nullptr) Refuse(SzkFilterNotSupported, "comparison without a field");
    const TField& field = left.field != nullptr ? *left.field : *right.field;
    CheckComparable(field);
    if (left.field != nullptr && right.field != nullptr) CheckComparable(*right.field);
    const bool caseInsensitive = (options_ & foCaseInsensitive) != 0;
    const bool textField = zkFilterFieldTypeCode(field.DataType()) == 1;
    if (op == zkcoLike) {
      const TOperand& other = left.field != nullptr ? right : left;
      if (!textField || (other.field == nullptr && other.literal.kind != TLiteral::Text))
        Refuse(SzkFilterNotSupported, "LIKE on a field that holds no text");
    }
    // The text constant of a partial comparison.
    const TOperand& constant = left.field == nullptr ? left : right;
    // A copy, because the star may be cut off below while the operands are const.
    TLiteral literal = constant.literal;
    uint16_t partial = 0;
    bool isPartial = false;
    if (constant.field == nullptr && textField && literal.kind == TLiteral::Text && (op == zkcoEQ || op == zkcoNE) &&
        (options_ & foNoPartialCompare) == 0 && !literal.text.empty() && literal.text.back() == '*') {
      // With the pattern 'Ab*' the star is removed and partial becomes 2, so the comparison covers
      // the first two bytes. LIKE is left out of this and keeps its star.
      literal.text.pop_back();
      // A star alone asks for any content, so = becomes the not-blank test and <> the blank test.
      if (literal.text.empty()) return builder_.Unary(op == zkcoEQ ? zkcoNotBlank : zkcoIsBlank, FieldNode(builder_, field));
      // The prefix length travels in 16 bits; a longer text is refused, as the cast would cut its
      // length.
      if (literal.text.size() > UINT16_MAX) Refuse(SzkFilterConstant, field.FieldName());
      partial = static_cast<uint16_t>(literal.text.size());
      isPartial = true;
    }
    auto operandNode = [&](const TOperand& o) {
      if (o.field != nullptr) return FieldNode(builder_, *o.field);
      // The constant is replaced by the copy that may have lost its star. It is converted for the
      // field on the other side.
      return ConstantFor(builder_, field, &o == &constant ? literal : o.literal);
    };
    const TNode l = operandNode(left);
    const TNode r = operandNode(right);
    // The option alone selects this form, so with foCaseInsensitive even a number comparison goes
    // through Compare, with a partial length of 0.
    if (caseInsensitive || isPartial) return builder_.Compare(op, l, r, caseInsensitive, partial);
    return builder_.Binary(op, l, r);
  }

  const TDataSet& dataSet_;
  TScanner scanner_;
  TFilterOptions options_;
  TToken token_;
  TzkCANExprBuilder builder_;
};

// A search value as a literal for `field`.
TLiteral LiteralOf(const TField& field, const TzkVariant& value) {
  TLiteral literal;
  const uint16_t code = zkFilterFieldTypeCode(field.DataType());
  // A text field takes any value as text, so the integer 5 searches for '5'. A string for another
  // field also stays text and is parsed later by ConstantFor.
  if (code == 1 || value.IsString()) {
    literal.text = value.AsAnsiString();
  } else if (value.VarType() == varBoolean) {
    literal.kind = TLiteral::Boolean;
    literal.flag = value.AsBoolean();
  } else if (value.VarType() == varDate) {
    literal.kind = TLiteral::DateTime;
    literal.dateTime = value.AsDate();
  } else if (value.IsInteger()) {
    // Tested before the general numeric case, so 64-bit integers do not pass through a double.
    literal.kind = TLiteral::Number;
    literal.text = std::to_string(value.AsInt64());
  } else if (value.IsNumeric() || value.VarType() == varFMTBcd || value.VarType() == varDecimal) {
    literal.kind = TLiteral::Number;
    char buffer[32];
    // Writes the shortest text that reads back as the same double, which fits the buffer. 100000.0
    // becomes 1e+05, which ConstantFor's float fallback turns back into 100000 for an integer
    // field.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.AsDouble());
    literal.text.assign(buffer, result.ptr);
  } else {
    Refuse(SzkFilterConstant, field.FieldName());
  }
  // ConstantFor wants a Boolean literal for a Boolean field, so a numeric search value is
  // converted here.
  if (literal.kind != TLiteral::Text && code == 4 && literal.kind == TLiteral::Number) {
    literal.kind = TLiteral::Boolean;
    literal.flag = value.AsBoolean();
  }
  return literal;
}

}  // namespace

// Maps the field types to the codes that the comparability test and ConstantFor work with. 0 marks
// a type without a code, which comparisons refuse.
uint16_t zkFilterFieldTypeCode(TFieldType type) noexcept {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      return 1;
    case ftDate:
      return 2;
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
    case ftTypedBinary: case ftOraBlob: case ftOraClob:
      return 3;
    case ftBoolean:
      return 4;
    case ftSmallint:
      return 5;
    case ftInteger: case ftAutoInc:
      return 6;
    case ftFloat: case ftCurrency:
      return 7;
    case ftBCD: case ftFMTBcd:
      return 8;
    case ftBytes:
      return 9;
    case ftTime:
      return 10;
    case ftDateTime: case ftTimeStamp:
      return 11;
    case ftWord:
      return 12;
    case ftVarBytes:
      return 15;
    case ftCursor:
      return 17;
    case ftLargeint:
      return 18;
    case ftADT:
      return 20;
    case ftArray:
      return 21;
    case ftReference:
      return 22;
    case ftDataSet:
      return 23;
    default:
      return 0;
  }
}

TzkCANExpr zkParseFilterExpr(const TDataSet& dataSet, std::string_view text, TFilterOptions options) {
  bool blank = true;
  // Uses the scanner's idea of a blank, any character up to the space. Without this exit the
  // parser would refuse blank text as an unexpected end.
  for (char c : text) blank = blank && static_cast<unsigned char>(c) <= ' ';
  if (blank) return {};
  return TParser(dataSet, text, options).Parse();
}

TzkCANExpr zkBuildLocateExpr(const std::vector<TField*>& fields, const TzkVariant& values, TLocateOptions options) {
  TzkCANExprBuilder builder;
  const bool caseInsensitive = (options & loCaseInsensitive) != 0;
  // -1 means that there is no node yet, which relies on the builder's nodes not being negative.
  TNode root = -1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const TField& field = *fields[i];
    const TzkVariant* value = &values;
    if (values.IsArray()) {
      // A byte array is one binary value, not a list of keys, so it is refused along with a list
      // that has too few values.
      if (values.IsByteArray() || i >= values.ArrayCount()) DatabaseError(zkFormat(SzkFilterConstant, field.FieldName()));
      // Elements count from the array's own low bound: with a low bound of 1 the first field takes
      // element 1.
      value = &values.Item(values.ArrayLowBound() + static_cast<int32_t>(i));
    } else if (i > 0) {
      // A single value serves one field, so a second field without an array is an error.
      DatabaseError(zkFormat(SzkFilterConstant, field.FieldName()));
    }
    TNode node = 0;
    if (value->IsNullOrEmpty()) {
      // This comes before the type checks, so a BLOB field can be searched for blank though not
      // for a value.
      node = builder.Unary(zkcoIsBlank, FieldNode(builder, field));
    } else {
      const uint16_t code = zkFilterFieldTypeCode(field.DataType());
      if (code == 3) Refuse(SzkFilterBlobField, field.FieldName());
      if (!IsComparableCode(code)) Refuse(SzkFilterFieldKind, field.FieldName());
      const TLiteral literal = LiteralOf(field, *value);
      // A partial key applies to the last field, and just when it holds text. With the values
      // 'Lon' and 'Sm' the first field must equal 'Lon' and the second must start with 'Sm'.
      const bool partial = (options & loPartialKey) != 0 && i + 1 == fields.size() && code == 1;
      if (partial && literal.text.empty()) {
        // Every text starts with the empty text.
        FieldNode(builder, field);  // refuses calculated fields
        // A length of 0 is what Compare gets for a whole-text comparison, so an empty prefix needs
        // this separate node.
        node = builder.Continue(true);
      } else if (partial || caseInsensitive) {
        if (literal.text.size() > UINT16_MAX) Refuse(SzkFilterConstant, field.FieldName());
        const auto length = partial ? static_cast<uint16_t>(literal.text.size()) : uint16_t{0};
        node = builder.Compare(zkcoEQ, FieldNode(builder, field), ConstantFor(builder, field, literal), caseInsensitive, length);
      } else {
        node = builder.Binary(zkcoEQ, FieldNode(builder, field), ConstantFor(builder, field, literal));
      }
    }
    // The first test becomes the root and later ones are added on the right: (n0 AND n1) AND n2.
    root = root < 0 ? node : builder.Binary(zkcoAnd, root, node);
  }
  if (root < 0) return {};
  return builder.Build(root);
}
