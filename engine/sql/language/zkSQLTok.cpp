#include "zkSQLTok.h"

#include <memory>

namespace {

// Symbol names by kind; the keyword table is built from kinds 34 to 302.
constexpr std::u16string_view kSymbolNames[zkSqlTokenKindCount] = {
    u"<eof>", u"<identifier>", u"<float_literal>", u"<integer_literal>", u"<character_string_literal>", u"<quoted_temp_name>",
    u"<quoted_name>", u"<bracketed_binary_string_literal>", u"<comment1>", u"<comment2>", u"<comment3>", u"<white_space>",
    u"%%", u"::", u"<=", u">=", u"<>", u"||",
    u"%", u"&", u"/", u";", u"?", u":",
    u".", u"=", u")", u"(", u"*", u"<",
    u">", u",", u"+", u"-", u"COUNT", u"ALL",
    u"DISTINCT", u"MIN", u"MAX", u"SUM", u"AVG", u"MED",
    u"STD", u"LIST", u"ANY", u"SOME", u"ALTER", u"IF",
    u"EXISTS", u"IGNORE", u"TABLE", u"COLUMN", u"SET", u"DEFAULT",
    u"DROP", u"CONSTRAINT", u"NOT", u"NULL", u"CAST", u"AS",
    u"TO", u"ASSERT", u"ORDER", u"EMPTY", u"PRIMARY", u"UNIQUE",
    u"CHECK", u"REFERENCES", u"ON", u"UPDATE", u"DELETE", u"BETWEEN",
    u"AND", u"TRUE", u"FALSE", u"UNKNOWN", u"LEAVE", u"START",
    u"COMMIT", u"ROLLBACK", u"ELSE", u"END", u"OR", u"ITERATE",
    u"CREATE", u"ASSEMBLY", u"AUTHORIZATION", u"FROM", u"FUNCTION", u"RETURNS",
    u"RETURN", u"EXTERNAL", u"IN", u"OUT", u"INOUT", u"LANGUAGE",
    u"SQL", u"DETERMINISTIC", u"NO", u"CONTAINS", u"READS", u"MODIFIES",
    u"CALLED", u"PROCEDURE", u"INDEX", u"GLOBAL", u"LOCAL", u"WITH",
    u"CHARACTER", u"LOCALE", u"LIKE", u"TRIGGER", u"INSERT", u"OF",
    u"REFERENCING", u"ROW", u"FOR", u"EACH", u"WHEN", u"TEXT",
    u"LARGE", u"CHAR", u"CLOB", u"SHORTSTRING", u"VARYING", u"VARCHAR",
    u"SINGLECHAR", u"NULLSTRING", u"NCHAR", u"NVARCHAR", u"NATIONAL", u"NTEXT",
    u"NCLOB", u"NSINGLECHAR", u"COLLATE", u"BLOB", u"BINARY", u"IMAGE",
    u"BYTEARRAY", u"TINYINT", u"BYTE", u"WORD", u"DWORD", u"INT",
    u"INTEGER", u"SMALLINT", u"SHORTINT", u"LARGEINT", u"BIGINT", u"AUTOINC",
    u"FLOAT", u"REAL", u"DOUBLE", u"PRECISION", u"EXTENDED", u"MONEY",
    u"NUMERIC", u"DECIMAL", u"DEC", u"DATE", u"TIME", u"DATETIME",
    u"TIMESTAMP", u"BOOL", u"BOOLEAN", u"RECREV", u"GUID", u"DECLARE",
    u"WHERE", u"CALL", u"THEN", u"ELSEIF", u"CASE", u"INTO",
    u"VALUES", u"INTERVAL", u"IS", u"CROSS", u"JOIN", u"NATURAL",
    u"INNER", u"LEFT", u"RIGHT", u"FULL", u"USING", u"ESCAPE",
    u"MATCH", u"INTERSECT", u"REPEAT", u"UNTIL", u"CHARACTER_LENGTH", u"CHAR_LENGTH",
    u"OCTET_LENGTH", u"COALESCE", u"EXTRACT", u"NULLIF", u"POSITION", u"SUBSTRING",
    u"SYSTEM_ROW#", u"TRIM", u"LEADING", u"TRAILING", u"BOTH", u"SELECT",
    u"GROUP", u"BY", u"HAVING", u"PASSWORDS", u"BEGIN", u"ATOMIC",
    u"FOREIGN", u"UNION", u"EXCEPT", u"SIGNAL", u"TRY", u"CATCH",
    u"WHILE", u"DO", u"YEAR", u"MONTH", u"DAY", u"HOUR",
    u"MINUTE", u"SECOND", u"#B", u"#I", u"#L", u"#OPT",
    u"#S", u"#T", u"#V", u"ADD", u"AFTER", u"ASC",
    u"BEFORE", u"BLOCK", u"BLOCKSIZE", u"CASCADE", u"CHARACTERS", u"CLR",
    u"CODEPAGE", u"COLLATION", u"CURRENT_DATE", u"CURRENT_TIME", u"CURRENT_TIMESTAMP", u"CURRENT_USER",
    u"DATA", u"DESC", u"DESCRIPTION", u"ENCRYPT", u"ENCRYPTION", u"ENGINE",
    u"FIRST", u"GROW", u"GROWSIZE", u"INITIAL", u"INITIALSIZE", u"INPUT",
    u"KANA", u"KEY", u"LAST", u"LOCALTIME", u"LOCALTIMESTAMP", u"LOGMESSAGE",
    u"N", u"NAME", u"NEW", u"NEWGUID", u"NONSPACE", u"NORESTRICT",
    u"NULLS", u"OBJECT", u"OCTETS", u"OLD", u"ONLY", u"OUTER",
    u"PARTIAL", u"PERCENT", u"REMOVE", u"RENAME", u"RESTRICT", u"ROUTINE",
    u"SERIALIZABLE", u"SESSION_USER", u"SIMPLE", u"SIZE", u"SNAPSHOT", u"SORT",
    u"STORAGE", u"STRING", u"SYMBOLS", u"TEMPORARY", u"TOP", u"TRANSACTION",
    u"TYPE", u"U", u"UESCAPE", u"USE", u"USER", u"VIEW",
    u"WIDTH", u"WORK", u"X",
};

static_assert(kSymbolNames[zktkDeclare] == u"DECLARE");

// The keywords by a hash of their text with ASCII letters in upper case,
// open addressing: a word is folded and hashed once and compared with the
// one or two names its probe meets.
constexpr size_t LongestKeyword() {
  size_t longest = 0;
  for (int32_t kind = zktkFirstReserved; kind <= zktkLastNonReserved; ++kind)
    longest = kSymbolNames[kind].size() > longest ? kSymbolNames[kind].size() : longest;
  return longest;
}

class TKeywordTable {
 public:
  void Add(int32_t kind) {
    const std::u16string_view name = kSymbolNames[kind];
    if (name.size() > maxLength_) maxLength_ = name.size();
    for (size_t slot = Hash(name) & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
      if (kinds_[slot] == 0 || kSymbolNames[kinds_[slot]] == name) {
        kinds_[slot] = static_cast<uint16_t>(kind);
        return;
      }
    }
  }
  // ASCII letters match either case; every other unit must match exactly
  // (whole 16-bit units); a NUL inside a word matches nothing.
  int32_t Find(std::u16string_view word) const noexcept {
    if (word.empty() || word.size() > maxLength_) return 0;
    // Folded and hashed in one pass (the hash Add gave the name).
    char16_t folded[kMaxLength];
    uint32_t hash = kHashStart;
    for (size_t i = 0; i < word.size(); ++i) {
      char16_t c = word[i];
      if (c == 0) return 0;
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      folded[i] = c;
      hash = HashStep(hash, c);
    }
    const std::u16string_view key(folded, word.size());
    for (size_t slot = HashEnd(hash) & (kSlots - 1); kinds_[slot] != 0; slot = (slot + 1) & (kSlots - 1))
      if (kSymbolNames[kinds_[slot]] == key) return kinds_[slot];
    return 0;
  }

 private:
  // A power of two, over three times the keywords.
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMaxLength = 32;
  static_assert(LongestKeyword() <= kMaxLength);
  static constexpr uint32_t kHashStart = 2166136261u;
  static uint32_t HashStep(uint32_t hash, char16_t c) noexcept { return (hash ^ c) * 16777619u; }
  static size_t HashEnd(uint32_t hash) noexcept { return hash ^ (hash >> 15); }
  static size_t Hash(std::u16string_view key) noexcept {
    uint32_t hash = kHashStart;
    for (char16_t c : key) hash = HashStep(hash, c);
    return HashEnd(hash);
  }

  uint16_t kinds_[kSlots] = {};
  size_t maxLength_ = 0;
};

std::unique_ptr<TKeywordTable> gKeywords;

constexpr char16_t kNul = 0;
constexpr char16_t kTab = 9;
constexpr char16_t kTokLineFeed = 10;
constexpr char16_t kCarriageReturn = 13;

constexpr bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

bool IsHexDigit(char16_t c) noexcept {
  return IsDigit(c) || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Name characters: all but the controls and the blank, the double quote,
// % & ' ( ) * + , - . / digits : ; < = > ? @ [ ] and the vertical bar.
constexpr bool IsNameChar(char16_t c) noexcept {
  if (c <= 32) return false;
  if (c >= 127) return true;
  switch (c) {
    case u'"': case u'%': case u'&': case u'\'': case u'(': case u')': case u'*': case u'+':
    case u',': case u'-': case u'.': case u'/': case u':': case u';': case u'<': case u'=':
    case u'>': case u'?': case u'@': case u'[': case u']': case u'|':
      return false;
    default:
      return !IsDigit(c);
  }
}

// Characters that may stand in a double-quoted name (ASCII only).
bool IsQuotedNameChar(char16_t c) noexcept {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || IsDigit(c)) return true;
  switch (c) {
    case u' ': case u'!': case u'#': case u'$': case u'%': case u'&': case u'(': case u')':
    case u'+': case u'-': case u'.': case u':': case u'@': case u'[': case u'\\': case u']':
    case u'^': case u'_': case u'{': case u'}': case u'~':
      return true;
    default:
      return false;
  }
}

// The characters after a word's first: name characters, digits and "@"
// (ASCII by a table; every unit from 127 on is one).
constexpr bool IsWordTailAscii(char16_t c) noexcept { return IsNameChar(c) || IsDigit(c) || c == u'@'; }

struct TWordTailTable {
  bool Ascii[128] = {};
  constexpr TWordTailTable() {
    for (char16_t c = 0; c < 128; ++c) Ascii[c] = IsWordTailAscii(c);
  }
};
constexpr TWordTailTable kWordTail;

bool IsWordTail(char16_t c) noexcept { return c >= 128 || kWordTail.Ascii[c]; }

bool IsWhiteSpace(char16_t c) noexcept {
  return c == kTab || c == kTokLineFeed || c == kCarriageReturn || c == u' ';
}

// First characters of a word that may be a keyword: letters but Q and Z,
// and "#".
bool StartsKeyword(char16_t c) noexcept {
  if (c == u'#') return true;
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return c >= u'A' && c <= u'Y' && c != u'Q';
}

}  // namespace

std::u16string_view zkSqlSymbolName(int32_t kind) noexcept {
  if (kind < 0 || kind >= zkSqlTokenKindCount) return {};
  return kSymbolNames[kind];
}

void zkInitSqlKeywords() {
  if (gKeywords) return;
  auto table = std::make_unique<TKeywordTable>();
  for (int32_t kind = zktkFirstReserved; kind <= zktkLastReserved; ++kind) table->Add(kind);
  for (int32_t kind = zktkFirstNonReserved; kind <= zktkLastNonReserved; ++kind) table->Add(kind);
  gKeywords = std::move(table);
}

void zkFreeSqlKeywords() noexcept { gKeywords.reset(); }

int32_t zkSqlKeywordKind(std::u16string_view word) noexcept { return gKeywords ? gKeywords->Find(word) : 0; }

bool zkIsReservedWord(std::u16string_view word) noexcept {
  const int32_t kind = zkSqlKeywordKind(word);
  return kind >= zktkFirstReserved && kind <= zktkLastReserved;
}

// ---- TzkSQLTokenizer -------------------------------------------------------------

bool TzkSQLTokenizer::Tokenize(const char16_t* text, size_t length, std::unique_ptr<TTokenList>& list,
                               bool includeWhiteSpace) {
  try {
    list = std::make_unique<TTokenList>(text, length);
  } catch (...) {
    list = std::make_unique<TTokenList>(u"", 0);
    return false;
  }
  TTokenList& tokens = *list;
  try {
    // The list's own copy is scanned: the caller's text is never touched.
    Begin(tokens.Text(), tokens.TextLength());
    while (!AtEnd()) {
      if (!includeWhiteSpace && *pos_ == u' ') {
        // Blanks between tokens make no token here: skipped in place, each
        // one a column as Advance counts it (a line feed still goes
        // through the white-space rule, which counts lines).
        do {
          ++pos_;
          ++column_;
        } while (pos_ < end_ && *pos_ == u' ');
        continue;
      }
      StartToken();
      if (*pos_ == kNul) {
        // The end of the text when only NULs follow; else a NUL where a
        // token would start is an error (it must not hide the rest).
        for (const char16_t* p = pos_; p < end_; ++p) {
          if (*p != kNul) return false;
        }
        tokens.AddToken(pos_, pos_, zktkEof, line_, column_);
        return true;
      }
      const int32_t kind = ScanToken();
      if (kind < 0) return false;
      if (includeWhiteSpace || kind < zktkComment1 || kind > zktkWhiteSpace) {
        tokens.AddToken(start_, pos_, kind, startLine_, startColumn_);
      }
    }
    tokens.AddToken(pos_, pos_, zktkEof, line_, column_);
    return true;
  } catch (...) {
    return false;
  }
}

int32_t TzkSQLTokenizer::ScanToken() {
  const char16_t c = CurrentChar();
  if (IsWhiteSpace(c)) {
    while (!AtEnd() && IsWhiteSpace(*pos_)) Advance();
    return zktkWhiteSpace;
  }
  if (IsWordTail(c) && !IsDigit(c)) {  // a name character or "@"
    ScanIdentifier();
    if (StartsKeyword(c)) {
      const int32_t kind = zkSqlKeywordKind(std::u16string_view(start_, static_cast<size_t>(pos_ - start_)));
      if (kind != 0) return kind;
    }
    return zktkIdentifier;
  }
  if (IsDigit(c)) {
    int32_t kind = zktkInteger;
    return ScanNumber(kind) ? kind : -1;
  }
  switch (c) {
    case u'"':
      if (ScanQuotedName(true)) return zktkQuotedTempName;
      return ScanQuotedName(false) ? zktkQuotedName : -1;
    case u'\'':
      return ScanString() ? zktkString : -1;
    case u'[':
      return ScanBinaryString() ? zktkBinaryString : -1;
    case u'.': {
      int32_t kind = zktkFloat;
      if (ScanNumber(kind)) return kind;
      Advance();
      return 24;
    }
    case u'-':
      if (PeekChar(1) == u'-') return ScanLineComment() ? zktkComment2 : -1;
      Advance();
      return 33;
    case u'/':
      if (PeekChar(1) == u'/') return ScanLineComment() ? zktkComment1 : -1;
      if (PeekChar(1) == u'*') return ScanBlockComment() ? zktkComment3 : -1;
      Advance();
      return 20;
    case u'<':
      Advance();
      if (ExpectChar(u'=')) return 14;
      if (ExpectChar(u'>')) return 16;
      return 29;
    case u'>':
      Advance();
      return ExpectChar(u'=') ? 15 : 30;
    case u':':
      Advance();
      return ExpectChar(u':') ? 13 : 23;
    case u'%':
      Advance();
      return ExpectChar(u'%') ? 12 : 18;
    case u'|':
      if (PeekChar(1) != u'|') return -1;
      AdvanceBy(2);
      return 17;
    case u'&': Advance(); return 19;
    case u'(': Advance(); return 27;
    case u')': Advance(); return 26;
    case u'*': Advance(); return 28;
    case u'+': Advance(); return 32;
    case u',': Advance(); return 31;
    case u';': Advance(); return 21;
    case u'=': Advance(); return 25;
    case u'?': Advance(); return 22;
    default:
      return -1;  // controls and "]"
  }
}

bool TzkSQLTokenizer::ScanIdentifier() {
  // Called on the word's first character (a name character or "@", not
  // the end); no character of a word is a line feed, so the column counts
  // them all.
  const char16_t* p = pos_ + 1;
  while (p < end_ && IsWordTail(*p)) ++p;
  column_ += static_cast<int32_t>(p - pos_);
  pos_ = p;
  return true;
}

bool TzkSQLTokenizer::ScanQuotedName(bool temporary) {
  PushMark();
  Advance();  // the double quote
  if (temporary && !ExpectChar(u'<')) {
    PopMark(false);
    return false;
  }
  while (!AtEnd() && IsQuotedNameChar(*pos_)) Advance();
  if ((temporary && !ExpectChar(u'>')) || !ExpectChar(u'"')) {
    PopMark(false);
    return false;
  }
  PopMark(true);
  return true;
}

bool TzkSQLTokenizer::ScanString() {
  PushMark();
  Advance();
  while (!AtEnd()) {
    if (*pos_ != u'\'') {
      Advance();
    } else if (PeekChar(1) == u'\'') {
      AdvanceBy(2);
    } else {
      Advance();
      PopMark(true);
      return true;
    }
  }
  PopMark(false);
  return false;
}

bool TzkSQLTokenizer::ScanBinaryString() {
  PushMark();
  Advance();
  bool any = false;
  while (IsHexDigit(CurrentChar()) && IsHexDigit(PeekChar(1))) {
    AdvanceBy(2);
    any = true;
  }
  if (!any || !ExpectChar(u']')) {
    PopMark(false);
    return false;
  }
  PopMark(true);
  return true;
}

bool TzkSQLTokenizer::ScanDigits() {
  if (!IsDigit(CurrentChar())) return false;
  const char16_t* p = pos_;
  while (p < end_ && IsDigit(*p)) ++p;
  column_ += static_cast<int32_t>(p - pos_);
  pos_ = p;
  return true;
}

bool TzkSQLTokenizer::ScanExponent() {
  const char16_t e = CurrentChar();
  if (e != u'E' && e != u'e') return false;
  PushMark();
  Advance();
  if (CurrentChar() == u'+' || CurrentChar() == u'-') Advance();
  if (!ScanDigits()) {
    PopMark(false);
    return false;
  }
  PopMark(true);
  return true;
}

// Float forms, in order: digits, then a point, any digits and an optional
// exponent, or an exponent; a point, digits and an optional exponent. Else
// (starting with a digit) digits alone.
bool TzkSQLTokenizer::ScanNumber(int32_t& kind) {
  PushMark();
  if (IsDigit(CurrentChar())) {
    ScanDigits();
    if (ExpectChar(u'.')) {
      ScanDigits();
      ScanExponent();
      kind = zktkFloat;
    } else if (ScanExponent()) {
      kind = zktkFloat;
    } else {
      kind = zktkInteger;
    }
    PopMark(true);
    return true;
  }
  // A point followed by digits.
  if (CurrentChar() == u'.' && IsDigit(PeekChar(1))) {
    Advance();
    ScanDigits();
    ScanExponent();
    kind = zktkFloat;
    PopMark(true);
    return true;
  }
  PopMark(false);
  return false;
}

// "--" or "//" up to and including a carriage return or line feed, or to
// the end of the text.
bool TzkSQLTokenizer::ScanLineComment() {
  AdvanceBy(2);
  while (!AtEnd()) {
    const char16_t c = *pos_;
    Advance();
    if (c == kCarriageReturn || c == kTokLineFeed) break;
  }
  return true;
}

bool TzkSQLTokenizer::ScanBlockComment() {
  PushMark();
  AdvanceBy(2);
  while (!AtEnd()) {
    if (*pos_ == u'*' && PeekChar(1) == u'/') {
      AdvanceBy(2);
      PopMark(true);
      return true;
    }
    Advance();
  }
  PopMark(false);
  return false;
}
