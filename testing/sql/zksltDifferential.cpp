#include "zksltDifferential.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "zksltEngines.h"
#include "zksqlRowBuilder.h"

namespace {

struct TColumn {
  std::string name;
  char type;  // I, R or T
  bool nullable;
  // An integer column's declared type: at times of another width than
  // INTEGER's 32 bits, so that keys, lookups and IN sets over 16- and
  // 64-bit integers meet the same values (SQLite stores all alike).
  const char* integer = "INTEGER";
};
struct TTable {
  std::string name;
  std::vector<TColumn> columns;
  // Text columns of 300 characters, some values long: result rows of
  // such a table are wide (variable records), and rows of mixed widths
  // test that results keep their order.
  bool wide = false;
  // What a FROM clause names it by: a derived table's or view's stand-in
  // for a query has its own text ("(SELECT ...) d0"); else the name.
  std::string from{};
  std::string From() const { return from.empty() ? name : from; }
  // A unique index on the first column (an INTEGER NOT NULL): its rows get
  // the keys nextKey, nextKey + 1, ... (from -2 on, so the literals meet
  // them), and an equality on it is a lookup by one index entry.
  bool keyed = false;
  int nextKey = -2;
};
struct TIndex {
  std::string name;
  std::string table;
  std::string column;
};
// What the generator knows of a database: its tables as they are now,
// its views (each a stand-in table over the columns it names, with its
// text) and its indexes; the counters name new columns and indexes.
struct TSchema {
  std::vector<TTable> tables;
  std::vector<TTable> views;
  std::vector<std::string> viewTexts;
  std::vector<TIndex> indexes;
  int columnsAdded = 0;
  int indexesMade = 0;
  // What queries read: the tables, then the views.
  std::vector<TTable> Sources() const {
    std::vector<TTable> sources = tables;
    sources.insert(sources.end(), views.begin(), views.end());
    return sources;
  }
};

// Whether `text` names `name` as a whole word (not a part of a longer one).
bool Names(const std::string& text, const std::string& name) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if ((at == 0 || !word(text[at - 1])) && (at + name.size() == text.size() || !word(text[at + name.size()])))
      return true;
  }
  return false;
}

using TQuery = TzkSltQuery;

// A change the generator made: a statement, and for a data change its head
// and WHERE conjuncts (for the shrinker).
struct TChange {
  TzkSltStatement statement;
  TQuery data;
  bool isData = false;
};

class TGenerator {
 public:
  explicit TGenerator(uint64_t seed) : random_(seed) {}

  int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  std::vector<TTable> Schema() {
    std::vector<TTable> tables;
    const int count = 2 + Pick(3);
    for (int t = 0; t < count; ++t) {
      TTable table{std::string("t").append(std::to_string(t)), {}};
      table.wide = Chance(25);
      table.keyed = Chance(40);
      const int columns = 2 + Pick(3);
      for (int c = 0; c < columns; ++c) {
        const char type = c == 0 ? 'I' : "IIRT"[Pick(4)];
        std::string name(1, static_cast<char>('a' + c));
        name += std::to_string(t);
        table.columns.push_back({name, type, c != 0, IntegerWidth()});
      }
      tables.push_back(table);
    }
    return tables;
  }

  static std::string TypeName(const TColumn& column, bool wide = false) {
    return column.type == 'I' ? column.integer
           : column.type == 'R' ? "DOUBLE PRECISION"
           : wide               ? "VARCHAR(300)"
                                : "VARCHAR(8)";
  }
  // An integer column's declared type (the values, -2 to 9 and keys from -2
  // on, fit each).
  const char* IntegerWidth() { return Chance(75) ? "INTEGER" : Chance(50) ? "SMALLINT" : "BIGINT"; }

  // A row's values for an INSERT into `table` (a keyed table's first
  // column takes its next key).
  std::string RowValues(TTable& table) {
    std::string values;
    for (size_t c = 0; c < table.columns.size(); ++c) {
      const TColumn& column = table.columns[c];
      values += (values.empty() ? "" : ", ") +
                (c == 0 && table.keyed ? std::to_string(table.nextKey++) : Value(column.type, column.nullable, table.wide));
    }
    return values;
  }

  std::string Value(char type, bool nullable, bool wide = false) {
    if (nullable && Chance(15)) return "NULL";
    switch (type) {
      case 'I':
        return std::to_string(Pick(12) - 2);
      case 'R':
        // At times a whole number in the integers' range, so a real
        // column meets integer columns and literals as equal values.
        if (Chance(25)) return std::to_string(Pick(12) - 2) + ".0";
        return std::to_string(Pick(40) - 8) + ".5";
      default: {
        std::string text = "'ab'";
        text[1] = static_cast<char>('a' + Pick(5));
        text[2] = static_cast<char>('a' + Pick(3));
        // A long value keeps its two letters first, so comparisons with
        // the short literals order it as they order its prefix.
        if (wide && Chance(50)) text.insert(3, std::string(static_cast<size_t>(1 + Pick(290)), 'z'));
        return text;
      }
    }
  }

  // A literal for comparisons: never NULL. While parameters are being
  // made, a new parameter slot of the type instead (its marker).
  std::string Literal(char type) {
    // An integer at times written as an integral real ("3.0"): equal to
    // the integer, so an IN list may hold one value twice in two kinds.
    if (!parameters_) return Value(type, false) + (type == 'I' && Chance(15) ? ".0" : "");
    slots_.push_back(type);
    return kzkSltSlotOpen + std::to_string(slots_.size() - 1) + kzkSltSlotClose;
  }

  // A query whose literals of comparisons are parameter slots when
  // `parameters` says so, with first values for them.
  TQuery ParameterisedQuery(const std::vector<TTable>& tables, bool parameters) {
    parameters_ = parameters;
    slots_.clear();
    TQuery query = Query(tables);
    parameters_ = false;
    query.params = std::move(slots_);
    slots_.clear();
    query.values = Values(query.params);
    return query;
  }

  // A value per slot of the types. An integer slot's value is at times an
  // integral real ("3.0"): it compares as the integer does, and a kept
  // statement bound with it (a double) between integer bindings must
  // answer each binding as a fresh statement would.
  std::vector<std::string> Values(const std::vector<char>& types) {
    std::vector<std::string> values;
    for (const char type : types) {
      values.push_back(Value(type, false));
      if (type == 'I' && Chance(20)) values.back() += ".0";
    }
    return values;
  }

  // A numeric value over the column `col`: unary minus over parenthesised
  // operands, nested parentheses, +, - and * (no division: the dialects'
  // integer quotients and division by zero differ; no unary plus and no
  // sign right after another sign: the dialect has neither). Small
  // operands, so no product leaves the 64-bit range.
  std::string Arithmetic(const std::string& col, int depth = 0) {
    switch (Pick(depth < 2 ? 7 : 3)) {
      case 0:
        return col;
      case 1:
        return std::to_string(Pick(9) - 2);
      case 2:
        return "(" + col + ")";
      case 3:
        return "-(" + Arithmetic(col, depth + 1) + ")";
      case 4:
        return "(" + Arithmetic(col, depth + 1) + ")";
      case 5: {
        static const char* const kOps[] = {" + ", " - ", " * "};
        return Arithmetic(col, depth + 1) + kOps[Pick(3)] + Arithmetic(col, depth + 1);
      }
      default:
        return "-(" + Arithmetic(col, depth + 1) + ") * " + std::to_string(1 + Pick(3));
    }
  }

  std::string Comparison(const TTable& table) {
    const TColumn& c = table.columns[static_cast<size_t>(Pick(static_cast<int>(table.columns.size())))];
    const std::string col = table.name + "." + c.name;
    switch (Pick(7)) {
      case 0:
        return col + " IS " + (Chance(50) ? "NOT " : "") + "NULL";
      case 1: {
        std::string low = Literal(c.type), high = Literal(c.type);
        return col + (Chance(30) ? " NOT" : "") + " BETWEEN " + low + " AND " + high;
      }
      case 2: {
        std::string list = Literal(c.type);
        for (int i = Pick(3); i > 0; --i) list += ", " + Literal(c.type);
        return col + (Chance(30) ? " NOT" : "") + " IN (" + list + ")";
      }
      case 3:
        if (c.type == 'T') return col + " LIKE '" + std::string(1, static_cast<char>('a' + Pick(5))) + "%'";
        [[fallthrough]];
      default: {
        static const char* const kOps[] = {"=", "<>", "<", "<=", ">", ">="};
        // A numeric column also as an expression of it.
        const std::string left = c.type != 'T' && Chance(30) ? Arithmetic(col) : col;
        return left + " " + kOps[Pick(6)] + " " + Literal(c.type);
      }
    }
  }

  // An UPDATE's new value from the old one: signs and parentheses, or the
  // bare column plus or minus a literal (an integer column's stepped SET
  // reads it from the stored bytes), no growth beyond a small step per
  // change.
  std::string UpdateValue(const std::string& col) {
    const std::string k = std::to_string(1 + Pick(5));
    switch (Pick(7)) {
      case 5:
        return col + " + " + k;
      case 6:
        return col + " - " + k;
      case 0:
        return "-(" + col + ") + " + k;
      case 1:
        return "-(" + col + " - " + k + ")";
      case 2:
        return "(" + col + ") * -1";
      case 3:
        return "-(-(" + col + "))";
      default:
        return "((" + col + ") + " + k + ")";
    }
  }

  // A HAVING condition: COUNT(*) against a number, also through NULLIF,
  // or a function of an aggregate of a numeric column.
  std::string Having(const TTable& table) {
    const std::string k = std::to_string(Pick(3));
    const TColumn& c = table.columns[static_cast<size_t>(Pick(static_cast<int>(table.columns.size())))];
    switch (Pick(5)) {
      case 0:
        return " HAVING COUNT(*) <> NULLIF(" + k + ", 0)";
      case 1:
        if (c.type != 'T') return " HAVING COALESCE(MAX(" + c.name + "), 0) > " + k;
        [[fallthrough]];
      case 2:
        if (c.type != 'T') return " HAVING -(MIN(" + c.name + ")) < " + k;
        [[fallthrough]];
      default:
        return " HAVING COUNT(*) > " + k;
    }
  }

  // Every aggregate over one column of a table, over the rows of a
  // condition that may leave none (or only NULLs of the column): COUNT(*),
  // COUNT, MIN, MAX and, over numbers, SUM and AVG (of an integer column
  // an integer in our dialect, a real in SQLite's; both print as I).
  TQuery Aggregates(const TTable& table) {
    TQuery query;
    const TColumn& c = table.columns[static_cast<size_t>(Pick(static_cast<int>(table.columns.size())))];
    query.head = "SELECT COUNT(*), COUNT(" + c.name + "), MIN(" + c.name + "), MAX(" + c.name + ")";
    query.types = std::string("II") + c.type + c.type;
    if (c.type != 'T') {
      query.head += ", SUM(" + c.name + "), AVG(" + c.name + ")";
      query.types += std::string(1, c.type) + c.type;
    }
    // Distinct values of an integer column, some rows' (those another
    // column picks) as integral reals: 3 and 3.0 are one value.
    if (c.type == 'I' && Chance(30)) {
      const TColumn& other = table.columns[static_cast<size_t>(Pick(static_cast<int>(table.columns.size())))];
      const std::string pick = other.type == 'T' ? other.name + " < 'c'" : other.name + " > " + std::to_string(Pick(8) - 1);
      query.head += ", COUNT(DISTINCT CASE WHEN " + pick + " THEN " + c.name + " ELSE " + c.name + " * 1.0 END)";
      query.types += "I";
    }
    query.head += " FROM " + table.From();
    switch (Pick(4)) {
      case 0:  // no row
        query.where.push_back(table.name + "." + table.columns[0].name + " > 100");
        break;
      case 1:  // NULLs only (none, where the column holds no NULL)
        query.where.push_back(table.name + "." + c.name + " IS NULL");
        break;
      case 2: {
        std::vector<const TTable*> from{&table};
        query.where.push_back(Condition(from));
        break;
      }
      default:
        break;
    }
    return query;
  }

  // A range on column `c` of `table` (its bounds literals of its type):
  // one or both sides, BETWEEN, a single value, or none.
  std::string Range(const TTable& table, const TColumn& c) {
    const std::string col = table.name + "." + c.name;
    switch (Pick(6)) {
      case 0:
        return col + " >= " + Literal(c.type) + " AND " + col + " < " + Literal(c.type);
      case 1:
        return col + " BETWEEN " + Literal(c.type) + " AND " + Literal(c.type);
      case 2:
        return col + (Chance(50) ? " > " : " <= ") + Literal(c.type);
      case 3: {
        const std::string k = Literal(c.type);
        return col + " >= " + k + " AND " + col + " <= " + k;
      }
      case 4:
        return col + (Chance(50) ? " < " : " >= ") + Literal(c.type) + " AND " + Comparison(table);
      default:
        return "";
    }
  }

  // One aggregate or a few over one column with a range on that column
  // (what an index on it answers from its keys or from one entry).
  TQuery IndexAggregate(const TTable& table) {
    TQuery query;
    const TColumn& c = table.columns[static_cast<size_t>(Pick(static_cast<int>(table.columns.size())))];
    const std::string t(1, c.type);
    switch (Pick(c.type == 'T' ? 3 : 5)) {
      case 0:
        query.head = "SELECT MIN(" + c.name + ")", query.types = t;
        break;
      case 1:
        query.head = "SELECT MAX(" + c.name + ")", query.types = t;
        break;
      case 2:
        query.head = "SELECT COUNT(*), COUNT(" + c.name + "), MIN(" + c.name + "), MAX(" + c.name + ")";
        query.types = "II" + t + t;
        break;
      case 3:
        query.head = "SELECT COUNT(*), SUM(" + c.name + ")", query.types = "I" + t;
        break;
      default:
        query.head = "SELECT AVG(" + c.name + "), COUNT(" + c.name + ")", query.types = t + "I";
    }
    query.head += " FROM " + table.From();
    const std::string range = Range(table, c);
    if (!range.empty()) query.where.push_back(range);
    return query;
  }

  // A keyed table's row by its key: every column (`*`) or some, under the
  // key's equality (one index entry answers it), written either way round;
  // at times ANDed with other factors on the row (a comparison, a
  // correlated EXISTS or NOT EXISTS over another table) in any place, and
  // with a correlated or plain scalar sub-query (an aggregate) among the
  // columns: the keyed read then evaluates the rest on the row it found.
  TQuery KeyLookup(const TTable& table, const std::vector<TTable>& tables) {
    TQuery query;
    std::string list;
    const bool star = Chance(40);
    for (const TColumn& c : table.columns) {
      if (!star && !list.empty() && Chance(40)) continue;
      list += (list.empty() ? "" : ", ") + table.name + "." + c.name;
      query.types += c.type;
    }
    const std::string key = table.name + "." + table.columns[0].name;
    const TTable& sub = tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
    const bool other = sub.name != table.name;
    std::string columns = star ? std::string("*") : list;
    if (other && Chance(25)) {
      const TColumn& c = sub.columns[static_cast<size_t>(Pick(static_cast<int>(sub.columns.size())))];
      const bool count = c.type == 'T' || Chance(50);
      std::string bound = Chance(70) ? "= " : "< ";
      bound += bound[0] == '=' ? key : Literal('I');
      columns += ", (SELECT " + std::string(count ? "COUNT(" : "MAX(") + sub.name + "." + c.name + ") FROM " +
                 sub.name + " WHERE " + sub.name + "." + sub.columns[0].name + " " + bound + ")";
      query.types += count ? 'I' : c.type;
    }
    query.head = "SELECT " + columns + " FROM " + table.name;
    if (Chance(30))
      query.where.push_back(Literal('I').append(" = ").append(key));
    else
      query.where.push_back(std::string(key).append(" = ").append(Literal('I')));
    if (Chance(35)) query.where.push_back(Comparison(table));
    if (other && Chance(20))
      query.where.push_back(std::string(Chance(40) ? "NOT " : "") + "EXISTS (SELECT * FROM " + sub.name + " WHERE " +
                            sub.name + "." + sub.columns[0].name + " = " + key + ")");
    std::shuffle(query.where.begin(), query.where.end(), random_);
    return query;
  }

  // Every column of a table, ordered by all of them in some order and
  // direction, the first rows kept; sometimes over a range of the first
  // ordered column.
  TQuery TopOrdered(const TTable& table) {
    TQuery query;
    std::string select;
    for (const TColumn& column : table.columns) {
      select += (select.empty() ? "" : ", ") + table.name + "." + column.name;
      query.types += column.type;
    }
    query.head = "SELECT " + select + " FROM " + table.From();
    std::vector<size_t> order(table.columns.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random_);
    for (const size_t column : order) {
      TzkSltOrderItem item{column, Chance(40), ""};
      if (item.descending || Chance(30)) item.nulls = Chance(50) ? " NULLS FIRST" : " NULLS LAST";
      query.orderBy.push_back(item);
    }
    query.top = Chance(80) ? Pick(6) : Pick(40);
    if (Chance(40)) {
      const std::string range = Range(table, table.columns[order[0]]);
      if (!range.empty()) query.where.push_back(range);
    }
    return query;
  }

  // SELECT * over CROSS JOIN mixed with commas (each table at most once,
  // some with a correlation name), the tables tied by their first columns
  // so the rows stay few; the columns come in FROM order.
  TQuery CrossJoin(const std::vector<TTable>& tables) {
    TQuery query;
    std::vector<const TTable*> from;
    for (const TTable& table : tables) from.push_back(&table);
    std::shuffle(from.begin(), from.end(), random_);
    from.resize(std::min<size_t>(from.size(), 2 + static_cast<size_t>(Pick(2))));
    std::vector<std::string> names;
    std::string list;
    for (size_t i = 0; i < from.size(); ++i) {
      const bool alias = Chance(40);
      names.push_back(alias ? "x" + std::to_string(i) : from[i]->name);
      if (i > 0) list += Chance(50) ? " CROSS JOIN " : ", ";
      list += from[i]->name + (alias ? " " + names.back() : "");
      for (const TColumn& column : from[i]->columns) query.types += column.type;
    }
    query.head = std::string("SELECT ") + (Chance(20) ? "DISTINCT " : "") + "* FROM " + list;
    for (size_t i = 1; i < from.size(); ++i)
      query.where.push_back(names[i - 1] + "." + from[i - 1]->columns[0].name + " = " + names[i] + "." +
                            from[i]->columns[0].name);
    return query;
  }

  // Three or more tables chained by equalities of columns (mostly integer), any of
  // them (not only the first: the joins then need automatic indexes, and
  // the planner chooses among several ways to walk the chain), written in
  // either direction, with restrictions, a correlated EXISTS or a
  // correlated scalar sub-query in the select list at times.
  TQuery Chain(const std::vector<TTable>& tables) {
    TQuery query;
    std::vector<const TTable*> from;
    for (const TTable& table : tables) from.push_back(&table);
    std::shuffle(from.begin(), from.end(), random_);
    from.resize(std::min<size_t>(from.size(), 3 + static_cast<size_t>(Pick(2))));
    // A column of `table` of one of the types in `kinds`, or empty when it
    // has none (every table has an integer column).
    const auto columnOf = [&](const TTable& table, std::string_view kinds) {
      std::vector<const TColumn*> columns;
      for (const TColumn& column : table.columns)
        if (kinds.find(column.type) != std::string_view::npos) columns.push_back(&column);
      if (columns.empty()) return std::string();
      return table.name + "." + columns[static_cast<size_t>(Pick(static_cast<int>(columns.size())))]->name;
    };
    const auto integerColumn = [&](const TTable& table) { return columnOf(table, "I"); };
    std::string select;
    for (const TTable* table : from) {
      const TColumn& column = table->columns[static_cast<size_t>(Pick(static_cast<int>(table->columns.size())))];
      select += (select.empty() ? "" : ", ") + table->name + "." + column.name;
      query.types += column.type;
    }
    const TTable& sub = tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
    const std::string outer = integerColumn(*from[static_cast<size_t>(Pick(static_cast<int>(from.size())))]);
    if (Chance(30)) {
      // A correlated scalar sub-query of one value (an aggregate).
      const TColumn& c = sub.columns[static_cast<size_t>(Pick(static_cast<int>(sub.columns.size())))];
      const bool count = c.type == 'T' || Chance(50);
      select += ", (SELECT " + std::string(count ? "COUNT(" : "MIN(") + sub.name + "." + c.name + ") FROM " + sub.name +
                " WHERE " + integerColumn(sub) + " = " + outer + ")";
      query.types += count ? 'I' : c.type;
    }
    query.head = std::string("SELECT ") + (Chance(15) ? "DISTINCT " : "") + select + " FROM ";
    for (size_t i = 0; i < from.size(); ++i) query.head += (i ? ", " : "") + from[i]->name;
    // Each table after the first tied to one before it: mostly integer to
    // integer; at times any numeric column to any (a whole-number real
    // meets an integer as an equal value, so a join step that builds the
    // inner key from the outer row's value must convert it, not copy it),
    // or text to text (keys of two widths).
    for (size_t i = 1; i < from.size(); ++i) {
      const TTable& before = *from[static_cast<size_t>(Pick(static_cast<int>(i)))];
      const int kind = Pick(100);
      std::string left, right;
      if (kind < 12) {
        left = columnOf(before, "IR");
        right = columnOf(*from[i], "IR");
      } else if (kind < 24) {
        // A keyed table's unique key against the other's real column: the
        // lookup in that key gets a real value (2.5 must find no key 2).
        const bool keyLeft = before.keyed && (!from[i]->keyed || Chance(50));
        const TTable& keyed = keyLeft ? before : *from[i];
        if (keyed.keyed) {
          left = keyed.name + "." + keyed.columns[0].name;
          right = columnOf(keyLeft ? *from[i] : before, "R");
        }
      } else if (kind < 35) {
        left = columnOf(before, "T");
        right = columnOf(*from[i], "T");
      }
      if (left.empty() || right.empty()) {
        left = integerColumn(before);
        right = integerColumn(*from[i]);
      }
      query.where.push_back(Chance(50) ? left + " = " + right : right + " = " + left);
    }
    if (Chance(40)) query.where.push_back(Comparison(*from[static_cast<size_t>(Pick(static_cast<int>(from.size())))]));
    if (Chance(25) && std::find(from.begin(), from.end(), &sub) == from.end())
      query.where.push_back(std::string(Chance(40) ? "NOT " : "") + "EXISTS (SELECT * FROM " + sub.name + " WHERE " +
                            integerColumn(sub) + " = " + outer + ")");
    if (Chance(30)) Order(query);
    return query;
  }

  std::string Condition(const std::vector<const TTable*>& from, int depth = 0) {
    const TTable& table = *from[static_cast<size_t>(Pick(static_cast<int>(from.size())))];
    if (depth < 2 && Chance(25))
      return "(" + Condition(from, depth + 1) + (Chance(50) ? " OR " : " AND ") + Condition(from, depth + 1) + ")";
    if (depth < 2 && Chance(10)) return "NOT (" + Condition(from, depth + 1) + ")";
    return Comparison(table);
  }

  // A join condition between two tables on integer columns, when both have
  // one besides the first.
  std::string JoinCondition(const TTable& a, const TTable& b) {
    return a.name + "." + a.columns[0].name + " = " + b.name + "." + b.columns[0].name;
  }

  // A view over `table` under `name`: its first column (joins and
  // sub-queries tie sources by it) and some others by name, over the rows
  // of a condition at times. Its CREATE VIEW, and its stand-in.
  std::pair<std::string, TTable> View(const TTable& table, const std::string& name) {
    TTable view{name, {}, table.wide, ""};
    std::string list;
    for (size_t c = 0; c < table.columns.size(); ++c) {
      if (c > 0 && !Chance(60)) continue;
      list += (list.empty() ? "" : ", ") + table.name + "." + table.columns[c].name;
      view.columns.push_back(table.columns[c]);
    }
    std::string text = "CREATE VIEW " + name + " AS SELECT " + list + " FROM " + table.name;
    std::vector<const TTable*> from{&table};
    if (Chance(50)) text += " WHERE " + Condition(from);
    return {text, view};
  }

  // A derived table standing in for `source` under `alias`: all the
  // columns of what it reads through a star or some by name (the first
  // always, first), over the rows of a condition at times, over a derived
  // table of its own at times (nested).
  TTable Derived(const TTable& source, const std::string& alias, int depth = 0) {
    TTable inner = source;
    if (depth < 2 && Chance(30)) inner = Derived(source, alias + "n", depth + 1);
    TTable result{alias, {}, source.wide, ""};
    std::string list;
    if (Chance(40)) {
      list = Chance(50) ? "*" : inner.name + ".*";
      result.columns = inner.columns;
    } else {
      for (size_t c = 0; c < inner.columns.size(); ++c) {
        if (c > 0 && !Chance(60)) continue;
        list += (list.empty() ? "" : ", ") + inner.name + "." + inner.columns[c].name;
        result.columns.push_back(inner.columns[c]);
      }
    }
    std::string text = "SELECT " + list + " FROM " + inner.From();
    std::vector<const TTable*> from{&inner};
    if (Chance(50)) text += " WHERE " + Condition(from);
    result.from = "(" + text + ") " + alias;
    return result;
  }

  // An index on a column of `table`, ascending or descending.
  TzkSltStatement CreateIndex(TSchema& schema, const TTable& table) {
    const TIndex index{"i" + std::to_string(schema.indexesMade++), table.name,
                       table.columns[static_cast<size_t>(Pick(static_cast<int>(table.columns.size())))].name};
    schema.indexes.push_back(index);
    const std::string create =
        "CREATE INDEX " + index.name + " ON " + table.name + " (" + index.column + (Chance(30) ? " DESC" : "") + ")";
    return {create, create, table.name, false};
  }

  // Drops the index `at` of the schema's.
  static TzkSltStatement DropIndex(TSchema& schema, size_t at) {
    const TIndex index = schema.indexes[at];
    schema.indexes.erase(schema.indexes.begin() + static_cast<std::ptrdiff_t>(at));
    return {"DROP INDEX " + index.table + "." + index.name, "DROP INDEX " + index.name, index.table, false};
  }

  // A DELETE or an UPDATE of the last column over the rows of a condition.
  TQuery DataChange(const TTable& table) {
    std::vector<const TTable*> from{&table};
    // A keyed table's row by its key at times (one index entry finds it).
    const std::string condition =
        table.keyed && Chance(30) ? table.columns[0].name + " = " + Literal('I') : Condition(from);
    TQuery change;
    if (Chance(50)) {
      change.head = "DELETE FROM " + table.name;
    } else {
      const TColumn& column = table.columns.back();
      // A new value, or one computed from the old (kept small: at most
      // one doubling or so per change).
      const std::string value = column.type != 'T' && Chance(50) ? UpdateValue(column.name)
                                                                  : Value(column.type, column.nullable);
      change.head = "UPDATE " + table.name + " SET " + column.name + " = " + value;
    }
    change.where.push_back(condition);
    return change;
  }

  // A change between executions of a kept statement whose text (with its
  // values) is `kept`, on one of the schema's tables: rows inserted,
  // updated or deleted, an index made or dropped, a column added, or one
  // dropped that neither `kept`, an index nor a view names (nor the first).
  // Without `schemaChanges`: rows only (our engine runs no schema change inside a
  // transaction).
  TChange Change(TSchema& schema, const std::string& kept, bool schemaChanges) {
    TTable& table = schema.tables[static_cast<size_t>(Pick(static_cast<int>(schema.tables.size())))];
    TChange change;
    switch (schemaChanges ? Pick(8) : Pick(2) * 7) {  // rows only: an INSERT or the data change
      case 0:
      case 1: {
        std::string rows;
        for (int r = 1 + Pick(3); r > 0; --r) rows += (rows.empty() ? "(" : ", (") + RowValues(table) + ")";
        const std::string insert = "INSERT INTO " + table.name + " VALUES " + rows;
        change.statement = {insert, insert, table.name, false};
        return change;
      }
      case 2:
        change.statement = CreateIndex(schema, table);
        return change;
      case 3:
        if (!schema.indexes.empty()) {
          change.statement = DropIndex(schema, static_cast<size_t>(Pick(static_cast<int>(schema.indexes.size()))));
          return change;
        }
        break;
      case 4: {
        const TColumn column{"n" + std::to_string(schema.columnsAdded++), "IIRT"[Pick(4)], true, IntegerWidth()};
        const std::string add =
            "ALTER TABLE " + table.name + " ADD COLUMN " + column.name + " " + TypeName(column, table.wide);
        table.columns.push_back(column);
        change.statement = {add, add, table.name, false};
        return change;
      }
      case 5: {
        std::vector<size_t> droppable;
        for (size_t c = 1; c < table.columns.size(); ++c) {
          const std::string& name = table.columns[c].name;
          bool named = Names(kept, name);
          for (const TIndex& index : schema.indexes) named = named || (index.table == table.name && index.column == name);
          for (const std::string& view : schema.viewTexts) named = named || Names(view, name);
          if (!named) droppable.push_back(c);
        }
        // Two columns at least stay (a table's last column takes the updates).
        if (!droppable.empty() && table.columns.size() > 2) {
          const size_t c = droppable[static_cast<size_t>(Pick(static_cast<int>(droppable.size())))];
          const std::string drop = "ALTER TABLE " + table.name + " DROP COLUMN " + table.columns[c].name;
          table.columns.erase(table.columns.begin() + static_cast<std::ptrdiff_t>(c));
          change.statement = {drop, drop, table.name, false};
          return change;
        }
        break;
      }
      default:
        break;
    }
    change.data = DataChange(table);
    change.isData = true;
    change.statement = {change.data.Text(), change.data.Text(), table.name, false};
    return change;
  }

  TQuery Query(const std::vector<TTable>& tables) {
    TQuery query;
    const int kind = Pick(10);
    std::vector<const TTable*> from{&tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))]};
    if (kind >= 5 && tables.size() > 1) {
      const TTable* other = &tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
      if (other != from[0]) from.push_back(other);
    }
    // Derived tables standing in for the sources at times (the stand-ins
    // live in `derived`).
    std::deque<TTable> derived;
    for (const TTable*& source : from) {
      if (!Chance(15)) continue;
      derived.push_back(Derived(*source, "d" + std::to_string(derived.size())));
      source = &derived.back();
    }
    const TTable& first = *from[0];
    if (first.keyed && Chance(8)) return KeyLookup(first, tables);
    if (kind == 7 && Chance(50)) return Chance(50) ? Aggregates(first) : CrossJoin(tables);
    if (kind == 6 && Chance(60)) return Chance(50) ? IndexAggregate(first) : TopOrdered(first);
    if (kind == 6 && tables.size() >= 3 && Chance(60)) return Chain(tables);
    if (kind == 9 && from.size() == 1 && Chance(30)) {
      // DISTINCT over grouped rows: a constant, a count or one of two
      // grouping columns, so that groups give equal rows.
      const TColumn& group = first.columns[static_cast<size_t>(Pick(static_cast<int>(first.columns.size())))];
      const TColumn& other = first.columns[static_cast<size_t>(Pick(static_cast<int>(first.columns.size())))];
      switch (Pick(3)) {
        case 0:
          query.head = "SELECT DISTINCT " + std::to_string(Pick(5));
          query.types = "I";
          break;
        case 1:
          query.head = "SELECT DISTINCT COUNT(*)";
          query.types = "I";
          break;
        default:
          query.head = "SELECT DISTINCT " + group.name;
          query.types = std::string(1, group.type);
      }
      query.head += " FROM " + first.From();
      if (Chance(50)) query.where.push_back(Condition(from));
      query.group = " GROUP BY " + group.name + (other.name != group.name ? ", " + other.name : "");
      if (Chance(40)) query.having = Having(first);
      if (Chance(40)) Order(query);
      return query;
    }
    if (kind == 9 && from.size() == 1) {
      // Grouping with aggregates.
      const TColumn& group = first.columns[static_cast<size_t>(Pick(static_cast<int>(first.columns.size())))];
      query.head = "SELECT " + group.name + ", COUNT(*), MIN(" + first.columns[0].name + "), MAX(" +
                   first.columns[0].name + ")";
      query.types = std::string(1, group.type) + "III";
      // One more aggregate over any column: COUNT and, over numbers, SUM
      // and AVG (of an integer column an integer in our dialect, a real in
      // SQLite's: both print as I, truncated).
      const TColumn& c = first.columns[static_cast<size_t>(Pick(static_cast<int>(first.columns.size())))];
      size_t unorderable = std::string::npos;
      switch (Pick(3)) {
        case 0:
          query.head += ", COUNT(" + c.name + ")";
          query.types += 'I';
          break;
        case 1:
          if (c.type != 'T') {
            query.head += ", SUM(" + c.name + ")";
            query.types += c.type;
          }
          break;
        default:
          if (c.type != 'T') {
            query.head += ", AVG(" + c.name + ")";
            query.types += c.type;
            // Equal printed, the two averages order apart (6 and 6.5).
            if (c.type == 'I') unorderable = query.types.size() - 1;
          }
      }
      query.head += " FROM " + first.From();
      if (Chance(50)) query.where.push_back(Condition(from));
      query.group = " GROUP BY " + group.name;
      if (Chance(40)) query.having = Having(first);
      if (Chance(40)) Order(query, unorderable);
      return query;
    }
    if (kind == 8 && from.size() == 1) {
      // A set operation over two single-column queries of the same type.
      const TTable& other = tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
      static const char* const kOps[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
      std::vector<const TTable*> otherFrom{&other};
      query.head = "SELECT " + first.columns[0].name + " FROM " + first.From() + " WHERE " + Condition(from) +
                   kOps[Pick(4)] + "SELECT " + other.columns[0].name + " FROM " + other.From() + " WHERE " +
                   Condition(otherFrom);
      query.types = "I";
      return query;
    }
    std::string select;
    const bool star = Chance(12);
    if (star) {
      // A star: every column of the sources in FROM order, or the first's.
      const bool all = Chance(60);
      select = all ? "*" : first.name + ".*";
      for (size_t i = 0; i < (all ? from.size() : 1); ++i)
        for (const TColumn& column : from[i]->columns) query.types += column.type;
    }
    for (const TTable* table : from) {
      if (star) break;
      for (const TColumn& column : table->columns) {
        if (!select.empty() && Chance(40)) continue;
        const std::string col = table->name + "." + column.name;
        select += (select.empty() ? "" : ", ") + (column.type != 'T' && Chance(25) ? Arithmetic(col) : col);
        query.types += column.type;
      }
    }
    const bool distinct = Chance(20);
    bool nullable = false;  // an outer join may pad the first table's columns with NULL
    query.head = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + select + " FROM " + first.From();
    if (from.size() == 2 && Chance(40)) {
      // An explicit join, inner or outer, on the first columns or on the
      // first column and another integer column.
      static const char* const kJoins[] = {" JOIN ", " LEFT JOIN ", " LEFT OUTER JOIN ", " RIGHT JOIN ", " FULL JOIN "};
      std::string on = JoinCondition(*from[0], *from[1]);
      const TTable& second = *from[1];
      const TColumn& other = second.columns[static_cast<size_t>(Pick(static_cast<int>(second.columns.size())))];
      if (other.type != 'T' && Chance(40)) on = first.name + "." + first.columns[0].name + " = " + second.name + "." + other.name;
      if (Chance(25)) on += " AND " + Comparison(second);
      const int join = Pick(5);
      nullable = join > 0;
      query.head += kJoins[join] + second.From() + " ON " + on;
    } else {
      for (size_t i = 1; i < from.size(); ++i) query.head += ", " + from[i]->From();
      if (from.size() == 2 && Chance(70)) query.where.push_back(JoinCondition(*from[0], *from[1]));
    }
    for (int i = Pick(3); i > 0; --i) query.where.push_back(Condition(from));
    if (Chance(20) && tables.size() > 1) {
      // Sub-queries: IN, EXISTS (correlated), scalar.
      const TTable& sub = tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
      const std::string subColumn = sub.name + "." + sub.columns[0].name;
      const std::string outer = first.name + "." + first.columns[0].name;
      switch (Pick(4)) {
        case 0:
          // The first column holds no NULL, so NOT IN reads alike, except
          // where an outer join pads it with NULL: our engine's IN gives
          // NULL for a NULL value whatever the list or sub-query holds (an
          // empty one included), SQLite's NOT IN over no rows is TRUE.
          query.where.push_back(outer + (!nullable && Chance(40) ? " NOT" : "") + " IN (SELECT " + subColumn +
                                " FROM " + sub.name + ")");
          break;
        case 1:
          if (&sub != &first)
            query.where.push_back(std::string(Chance(40) ? "NOT " : "") + "EXISTS (SELECT " + subColumn + " FROM " +
                                  sub.name + " WHERE " + subColumn + " = " + outer + ")");
          break;
        case 2: {
          // A correlated scalar sub-query (NULL when no row matches).
          const TColumn& c = sub.columns[static_cast<size_t>(Pick(static_cast<int>(sub.columns.size())))];
          if (&sub != &first && c.type != 'T')
            query.where.push_back(outer + " <= (SELECT " + (Chance(50) ? "MAX(" : "SUM(") + sub.name + "." + c.name +
                                  ") FROM " + sub.name + " WHERE " + subColumn + " = " + outer + ")");
          break;
        }
        default:
          query.where.push_back(outer + " >= (SELECT MIN(" + subColumn + ") FROM " + sub.name + ")");
      }
    }
    if (Chance(40)) Order(query);
    return query;
  }

  // ORDER BY one or two result columns by position, each ascending or
  // descending, a descending one always with its NULLS clause.
  // Orders by one or two result columns, never by `unorderable`.
  void Order(TQuery& query, size_t unorderable = std::string::npos) {
    const int columns = static_cast<int>(query.types.size());
    for (int i = 1 + Pick(2); i > 0; --i) {
      const size_t column = static_cast<size_t>(Pick(columns));
      bool seen = column == unorderable;
      for (const TzkSltOrderItem& item : query.orderBy) seen = seen || item.column == column;
      if (seen) continue;
      TzkSltOrderItem item{column, Chance(40), ""};
      if (item.descending || Chance(30)) item.nulls = Chance(50) ? " NULLS FIRST" : " NULLS LAST";
      query.orderBy.push_back(item);
    }
  }

 private:
  std::mt19937_64 random_;
  bool parameters_ = false;
  std::vector<char> slots_;
};

// The printed rows of an answer in the order given.
std::vector<std::vector<std::string>> RowsInOrder(const TzkSltAnswer& answer) {
  std::vector<std::vector<std::string>> rows;
  const size_t columns = static_cast<size_t>(std::max(answer.columns, 1));
  for (size_t i = 0; i + columns <= answer.values.size(); i += columns)
    rows.emplace_back(answer.values.begin() + static_cast<std::ptrdiff_t>(i),
                      answer.values.begin() + static_cast<std::ptrdiff_t>(i + columns));
  return rows;
}

// The printed rows of an answer, sorted: the multiset compared.
std::vector<std::string> Rows(const TzkSltAnswer& answer) {
  std::vector<std::string> rows;
  const size_t columns = static_cast<size_t>(std::max(answer.columns, 1));
  for (size_t i = 0; i + columns <= answer.values.size(); i += columns) {
    std::string row;
    for (size_t c = 0; c < columns; ++c) row += (c ? "|" : "") + answer.values[i + c];
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// An answer in a line: its first rows, in the order given when the query
// orders, else sorted.
std::string Describe(const TzkSltAnswer& answer, const TQuery& query) {
  if (!answer.ok) return "error: " + answer.message;
  std::string text = std::to_string(answer.values.size()) + " values:";
  std::vector<std::string> rows;
  if (query.orderBy.empty()) {
    rows = Rows(answer);
  } else {
    for (const auto& row : RowsInOrder(answer)) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c) line += (c ? "|" : "") + row[c];
      rows.push_back(line);
    }
  }
  for (size_t i = 0; i < rows.size() && i < 12; ++i) text += " [" + rows[i] + "]";
  return text;
}

constexpr uint32_t kMasks[] = {zkSqlJoinAllStrategies, zkSqlJoinNestedLoopOnly, zkSqlJoinHashAllowed,
                               zkSqlJoinMergeAllowed};

// How a query's answers differ; a shrunk reproducer must keep the kind
// (and, for a refusal, the message), so that shrinking does not wander off
// to another difference.
enum class TDifference { None, OursRefused, TheirsRefused, Rows };

TDifference Compare(const TzkSltAnswer& ours, const TzkSltAnswer& theirs, const TQuery& query) {
  if (zkSltSameAnswer(ours, theirs, query)) return TDifference::None;
  if (!ours.ok) return TDifference::OursRefused;
  if (!theirs.ok) return TDifference::TheirsRefused;
  return TDifference::Rows;
}

}  // namespace

bool zkSltReplayFresh(const std::filesystem::path& folder, const std::vector<TzkSltStatement>& script,
                      const TzkSltQuery* kept, bool throughKept, const std::string& ours, const std::string& theirs,
                      const std::string& types, uint32_t mask, TzkSltAnswer& got, TzkSltAnswer& want) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "ours");
  std::filesystem::create_directories(folder / "theirs");
  auto a = zkSltMakeZelkorEngine();
  auto b = zkSltMakeSqliteEngine();
  a->Open(folder / "ours");
  b->Open(folder / "theirs");
  struct TClose {
    TzkSltEngine& a;
    TzkSltEngine& b;
    ~TClose() {
      a.Close();
      b.Close();
    }
  } close{*a, *b};
  const uint32_t previous = zkSqlSetJoinStrategyMaskForTesting(mask);
  struct TRestore {
    uint32_t mask;
    ~TRestore() { zkSqlSetJoinStrategyMaskForTesting(mask); }
  } restore{previous};
  // The kept statement: prepared (or refused, `refusal` its answer) at
  // the first step that needs it.
  bool prepared = false;
  TzkSltAnswer refusal;
  const auto prepare = [&] {
    if (!prepared) prepared = a->Keep(kept->KeptText(), refusal);
    return prepared;
  };
  for (const TzkSltStatement& statement : script) {
    switch (statement.step) {
      case TzkSltStep::Prepare:
        prepared = false;
        prepare();
        break;
      case TzkSltStep::Execute:
        if (prepare()) a->RunKept(kept->Params(statement.values), types);
        break;
      default:
        zkSqlSetJoinStrategyMaskForTesting(previous);
        if (a->Run(statement.ours, "").ok != b->Run(statement.theirs, "").ok) return false;
        zkSqlSetJoinStrategyMaskForTesting(mask);
    }
  }
  if (throughKept)
    got = prepare() ? a->RunKept(kept->Params(kept->values), types) : refusal;
  else
    got = a->Run(ours, types);
  zkSqlSetJoinStrategyMaskForTesting(previous);
  want = b->Run(theirs, types);
  return true;
}

namespace {

// Whether the answers differ as `kind` says (a refusal of ours with the
// same message).
bool DiffersAs(const TzkSltAnswer& got, const TzkSltAnswer& want, const TQuery& query, TDifference kind,
               const std::string& message) {
  return Compare(got, want, query) == kind && (kind != TDifference::OursRefused || got.message == message);
}

}  // namespace

namespace {

// `text` with each slot marker replaced by what `put` gives for its slot.
template <typename TPut>
std::string Unmarked(const std::string& text, const TPut& put) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t open = text.find(kzkSltSlotOpen, at);
    if (open == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    const size_t close = text.find(kzkSltSlotClose, open);
    out.append(text, at, open - at);
    out += put(static_cast<size_t>(std::stoul(text.substr(open + 1, close - open - 1))));
    at = close + 1;
  }
  return out;
}

}  // namespace

std::string TzkSltQuery::Text(bool sqlite) const {
  return Unmarked(Marked(sqlite), [this](size_t slot) { return slot < values.size() ? values[slot] : "?"; });
}

std::string TzkSltQuery::KeptText() const {
  return Unmarked(Marked(false), [](size_t) { return "?"; });
}

std::vector<std::pair<char, std::string>> TzkSltQuery::Params(const std::vector<std::string>& slotValues) const {
  std::vector<std::pair<char, std::string>> list;
  Unmarked(Marked(false), [&](size_t slot) {
    // An integer slot's integral real is bound as a real.
    const std::string& value = slotValues.at(slot);
    const char type = params.at(slot) == 'I' && value.find('.') != std::string::npos ? 'R' : params.at(slot);
    list.emplace_back(type, value);
    return "";
  });
  return list;
}

std::string TzkSltQuery::Marked(bool sqlite) const {
  std::string text = head;
  if (top >= 0 && !sqlite) {
    // TOP follows SELECT (and DISTINCT).
    size_t at = text.find("SELECT ") + 7;
    if (text.compare(at, 9, "DISTINCT ") == 0) at += 9;
    text.insert(at, "TOP " + std::to_string(top) + " ");
  }
  for (size_t i = 0; i < where.size(); ++i) text += (i == 0 ? " WHERE " : " AND ") + where[i];
  text += group + having;
  for (size_t i = 0; i < orderBy.size(); ++i)
    text += (i == 0 ? " ORDER BY " : ", ") + std::to_string(orderBy[i].column + 1) + (orderBy[i].descending ? " DESC" : "") +
            orderBy[i].nulls;
  if (top >= 0 && sqlite) text += " LIMIT " + std::to_string(top);
  return text;
}

namespace {

// An ORDER BY value as it sorts: a printed zero with a minus sign ("-0",
// "-0.000") is the zero it ties with.
std::string_view SortValue(const std::string& value) {
  if (value.size() >= 2 && value[0] == '-' &&
      value.find_first_not_of("0.", 1) == std::string::npos && value.find('0', 1) != std::string::npos)
    return std::string_view(value).substr(1);
  return value;
}

}  // namespace

bool zkSltSameAnswer(const TzkSltAnswer& ours, const TzkSltAnswer& theirs, const TzkSltQuery& query) {
  if (ours.ok != theirs.ok) return false;
  if (!ours.ok) return true;
  if (ours.columns != theirs.columns || Rows(ours) != Rows(theirs)) return false;
  if (query.orderBy.empty()) return true;
  // Same multiset: the sequences of the ORDER BY columns' values must
  // match too.
  const auto a = RowsInOrder(ours);
  const auto b = RowsInOrder(theirs);
  for (size_t r = 0; r < a.size(); ++r) {
    for (const TzkSltOrderItem& item : query.orderBy) {
      if (item.column < a[r].size() && SortValue(a[r][item.column]) != SortValue(b[r][item.column])) return false;
    }
  }
  return true;
}

void zkSltShrink(std::vector<TzkSltStatement>& script, TzkSltQuery& query,
                 const std::function<bool(const std::vector<TzkSltStatement>&, const TzkSltQuery&)>& differs) {
  for (bool dropped = true; dropped;) {
    dropped = false;
    // Whole tables, with every statement on them.
    std::vector<std::string> tables;
    for (const TzkSltStatement& statement : script)
      if (statement.creates) tables.push_back(statement.table);
    for (const std::string& table : tables) {
      std::vector<TzkSltStatement> smaller;
      for (const TzkSltStatement& statement : script)
        if (statement.table != table) smaller.push_back(statement);
      if (differs(smaller, query)) {
        script = std::move(smaller);
        dropped = true;
      }
    }
    // Runs of statements other than CREATE TABLE, halving the run length
    // down to one statement (rows, index changes, data changes).
    std::vector<size_t> droppable;
    for (size_t i = 0; i < script.size(); ++i)
      if (!script[i].creates) droppable.push_back(i);
    for (size_t run = std::max<size_t>(droppable.size() / 2, 1); run >= 1 && !droppable.empty(); run /= 2) {
      for (size_t from = 0; from < droppable.size();) {
        const size_t to = std::min(from + run, droppable.size());
        std::vector<bool> gone(script.size(), false);
        for (size_t k = from; k < to; ++k) gone[droppable[k]] = true;
        std::vector<TzkSltStatement> smaller;
        for (size_t i = 0; i < script.size(); ++i)
          if (!gone[i]) smaller.push_back(script[i]);
        if (differs(smaller, query)) {
          script = std::move(smaller);
          dropped = true;
          droppable.clear();
          for (size_t i = 0; i < script.size(); ++i)
            if (!script[i].creates) droppable.push_back(i);
          // The same start now names the statements after the dropped run.
        } else {
          from = to;
        }
      }
      if (run == 1) break;
    }
    // Clauses: WHERE conjuncts, HAVING, ORDER BY.
    for (size_t i = 0; i < query.where.size();) {
      TzkSltQuery smaller = query;
      smaller.where.erase(smaller.where.begin() + static_cast<std::ptrdiff_t>(i));
      if (differs(script, smaller)) {
        query = std::move(smaller);
        dropped = true;
      } else {
        ++i;
      }
    }
    if (!query.having.empty()) {
      TzkSltQuery smaller = query;
      smaller.having.clear();
      if (differs(script, smaller)) {
        query = std::move(smaller);
        dropped = true;
      }
    }
    // A cut query keeps its ORDER BY: without it the rows kept are any.
    if (!query.orderBy.empty() && query.top < 0) {
      TzkSltQuery smaller = query;
      smaller.orderBy.clear();
      if (differs(script, smaller)) {
        query = std::move(smaller);
        dropped = true;
      }
    }
  }
}

void zkSltShrinkDisagreement(const std::filesystem::path& folder, std::vector<TzkSltStatement>& script,
                             TzkSltQuery& change, const std::string& theirs, const TzkSltQuery* kept) {
  const auto texts = [&](const TzkSltQuery& q) {
    const std::string ours = q.Text();
    return std::make_pair(ours, theirs.empty() ? ours : theirs);
  };
  TzkSltAnswer got, want;
  const auto [ours, their] = texts(change);
  const uint32_t mask = zkSqlJoinStrategyMask();
  if (!zkSltReplayFresh(folder, script, kept, false, ours, their, "", mask, got, want)) return;
  const TDifference kind = Compare(got, want, TQuery());
  if (kind == TDifference::None) return;
  const std::string message = got.message;
  zkSltShrink(script, change, [&](const std::vector<TzkSltStatement>& s, const TzkSltQuery& q) {
    // SQLite's own text is taken whole: its clauses are not dropped.
    if (!theirs.empty() && q.where.size() != change.where.size()) return false;
    const auto [a, b] = texts(q);
    TzkSltAnswer g, w;
    return zkSltReplayFresh(folder, s, kept, false, a, b, "", mask, g, w) && DiffersAs(g, w, TQuery(), kind, message);
  });
}

namespace {

// A step of a reproducer as it is printed: a statement in our words, or
// what is done with the kept statement (prepared from `kept`'s text).
std::string StepText(const TzkSltStatement& statement, const TQuery* kept) {
  const auto withValues = [kept](const std::vector<std::string>& values) {
    std::string list;
    if (kept)
      for (const auto& [type, literal] : kept->Params(values)) list += (list.empty() ? "" : ", ") + literal;
    return "(" + list + ")";
  };
  switch (statement.step) {
    case TzkSltStep::Prepare:
      return "-- prepare and keep: " + (kept ? kept->KeptText() : std::string());
    case TzkSltStep::Execute:
      return "-- run the kept statement with " + withValues(statement.values);
    default:
      return statement.ours;
  }
}

// The request a reproducer ends with, as it is printed.
std::string RequestText(const TQuery& query) {
  if (!query.kept) return query.Text();
  std::string list;
  for (const auto& [type, literal] : query.Params(query.values)) list += (list.empty() ? "" : ", ") + literal;
  return "-- run the kept statement with (" + list + "), against SQLite's " + query.Text(true);
}

}  // namespace

int64_t zkSltRunDifferential(const TzkSltDifferentialOptions& options, std::ostream& out) {
  TGenerator generator(options.seed);
  auto ours = zkSltMakeZelkorEngine();
  auto theirs = zkSltMakeSqliteEngine();
  const auto work = std::filesystem::temp_directory_path() / ("zkslt-diff-" + std::to_string(::getpid()));
  int64_t mismatches = 0;
  int64_t done = 0;
  int64_t statements = 0;
  int64_t refusedByBoth = 0;
  int64_t ordered = 0;
  int64_t keptQueries = 0;
  int64_t keptRuns = 0;
  const uint32_t previousMask = zkSqlJoinStrategyMask();

  // Replays a reproducer on fresh databases of both engines and tells
  // whether the query still differs the way it did (under `mask`). A
  // statement the two engines take differently is another difference: no.
  const auto shrinkFolder = work / "shrink";
  auto stillDiffers = [&](const std::vector<TzkSltStatement>& script, const TQuery& query, uint32_t mask,
                          TDifference kind, const std::string& message) {
    TzkSltAnswer got, want;
    return zkSltReplayFresh(shrinkFolder, script, &query, query.kept, query.Text(), query.Text(true), query.types,
                            mask, got, want) &&
           DiffersAs(got, want, query, kind, message);
  };

  while (done < options.queries) {
    // A database: schema, rows, views, then queries with index changes and
    // data changes between them, and at times a query kept prepared across
    // changes.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / "ours");
    std::filesystem::create_directories(work / "theirs");
    ours->Open(work / "ours");
    theirs->Open(work / "theirs");
    std::vector<TzkSltStatement> script;  // every statement so far, for reproducers
    // The query the script's kept steps run, while one is kept.
    const TQuery* keptNow = nullptr;
    // A statement on both engines; one only one of them accepts is printed
    // with a reproducer shrunk as a query's is (`change`: a data change's
    // head and WHERE conjuncts, else none).
    auto both = [&](TzkSltStatement statement, const TQuery* change = nullptr) {
      ++statements;
      if (options.verbose) out << statement.ours << std::endl;
      const TzkSltAnswer a = ours->Run(statement.ours, "");
      const TzkSltAnswer b = theirs->Run(statement.theirs, "");
      if (a.ok != b.ok) {
        ++mismatches;
        TQuery shrunk;
        if (change)
          shrunk = *change;
        else
          shrunk.head = statement.ours;
        const std::string theirText = statement.theirs == statement.ours ? std::string() : statement.theirs;
        std::vector<TzkSltStatement> reproducer = script;
        if (!options.shrink) {
          out << "mismatch (seed " << options.seed << ", statement " << statements << ", unshrunk): "
              << statement.ours << "; ours " << (a.ok ? "ok" : "error: " + a.message) << ", sqlite "
              << (b.ok ? "ok" : "error: " + b.message) << std::endl;
          script.push_back(std::move(statement));
          return;
        }
        zkSltShrinkDisagreement(shrinkFolder, reproducer, shrunk, theirText, keptNow);
        TzkSltAnswer got, want;
        zkSltReplayFresh(shrinkFolder, reproducer, keptNow, false, shrunk.Text(),
                         theirText.empty() ? shrunk.Text() : theirText, "", previousMask, got, want);
        const TQuery none;
        out << "mismatch (seed " << options.seed << ", statement " << statements << ", " << script.size()
            << " statements before it shrunk to " << reproducer.size() << "):\n";
        for (const TzkSltStatement& earlier : reproducer) out << "  " << StepText(earlier, keptNow) << ";\n";
        out << "  " << shrunk.Text() << ";\n  ours: " << Describe(got, none) << "\n  sqlite: " << Describe(want, none)
            << "\n";
      }
      script.push_back(std::move(statement));
    };
    // A query that answered unlike SQLite (`got`, under `mask`): printed
    // with the script shrunk, or unshrunk with the data changes before it.
    auto report = [&](TQuery query, const TzkSltAnswer& got, const TzkSltAnswer& expected, TDifference kind,
                      uint32_t mask) {
      ++mismatches;
      if (!options.shrink) {
        out << "mismatch (seed " << options.seed << ", query " << done << ", unshrunk): " << RequestText(query)
            << "\n  ours: " << Describe(got, query) << "\n  sqlite: " << Describe(expected, query) << "\n";
        // The data changes before it on the tables it reads (a difference
        // may come from the rows one of them left).
        const std::string text = query.Text() + " ";
        const auto reads = [&text](const std::string& table) {
          for (size_t at = text.find(table); at != std::string::npos; at = text.find(table, at + 1)) {
            const char before = at == 0 ? ' ' : text[at - 1];
            const char after = text[at + table.size()];
            if ((before == ' ' || before == '(') && (after == ' ' || after == '.' || after == ',' || after == ')'))
              return true;
          }
          return false;
        };
        for (const TzkSltStatement& statement : script) {
          const bool change = statement.ours.starts_with("UPDATE ") || statement.ours.starts_with("DELETE ") ||
                              statement.ours.starts_with("ALTER ");
          if (change && reads(statement.table)) out << "  after: " << statement.ours << "\n";
        }
        out << std::flush;
        return;
      }
      std::vector<TzkSltStatement> reproducer = script;
      const std::string message = got.message;
      zkSltShrink(reproducer, query, [&](const std::vector<TzkSltStatement>& s, const TQuery& q) {
        return stillDiffers(s, q, mask, kind, message);
      });
      // The shrunk reproducer's answers, replayed once more to show them.
      TzkSltAnswer shrunkGot, shrunkWant;
      zkSltReplayFresh(shrinkFolder, reproducer, &query, query.kept, query.Text(), query.Text(true), query.types, mask,
                       shrunkGot, shrunkWant);
      out << "mismatch (seed " << options.seed << ", query " << done << ", " << script.size() << " statements shrunk to "
          << reproducer.size() << "):\n";
      for (const TzkSltStatement& statement : reproducer) out << "  " << StepText(statement, &query) << ";\n";
      out << "  " << RequestText(query) << ";\n  ours (mask " << mask << "): " << Describe(shrunkGot, query)
          << "\n  sqlite: " << Describe(shrunkWant, query) << std::endl;
    };

    TSchema schema;
    schema.tables = generator.Schema();
    for (TTable& table : schema.tables) {
      std::string create = "CREATE TABLE " + table.name + " (";
      for (size_t c = 0; c < table.columns.size(); ++c)
        create += (c ? ", " : "") + table.columns[c].name + " " + TGenerator::TypeName(table.columns[c], table.wide) +
                  (table.columns[c].nullable ? "" : " NOT NULL");
      create += ")";
      both({create, create, table.name, true});
      if (table.keyed) {
        const std::string unique = "CREATE UNIQUE INDEX k" + table.name + " ON " + table.name + " (" +
                                   table.columns[0].name + ")";
        both({unique, unique, table.name, false});
      }
      for (int r = table.wide ? 30 + generator.Pick(60) : 4 + generator.Pick(24); r > 0; --r) {
        const std::string insert = "INSERT INTO " + table.name + " VALUES (" + generator.RowValues(table) + ")";
        both({insert, insert, table.name, false});
      }
    }
    for (int v = generator.Pick(3); v > 0; --v) {
      const TTable& table =
          schema.tables[static_cast<size_t>(generator.Pick(static_cast<int>(schema.tables.size())))];
      auto [text, view] = generator.View(table, "v" + std::to_string(schema.views.size()));
      both({text, text, table.name, false});
      schema.views.push_back(std::move(view));
      schema.viewTexts.push_back(std::move(text));
    }
    for (int q = 0; q < 40 && done < options.queries; ++q) {
      TTable& some = schema.tables[static_cast<size_t>(generator.Pick(static_cast<int>(schema.tables.size())))];
      if (generator.Chance(10)) {
        both(generator.CreateIndex(schema, some));
        if (generator.Chance(30)) both(TGenerator::DropIndex(schema, schema.indexes.size() - 1));
      }
      if (generator.Chance(8)) {
        const TQuery change = generator.DataChange(some);
        both({change.Text(), change.Text(), some.name, false}, &change);
      }
      if (generator.Chance(20)) {
        // A query kept prepared on ours (its comparisons' literals turned
        // into parameters at times), run, then run again after changes
        // (inside a transaction at times, then committed or rolled back)
        // with the same and with new values; each run against SQLite's
        // answer to the text anew.
        TQuery query = generator.ParameterisedQuery(schema.Sources(), generator.Chance(60));
        query.kept = true;
        keptNow = &query;
        ++done;
        ++keptQueries;
        if (!query.orderBy.empty()) ++ordered;
        if (done % 10000 == 0) out << "differential: " << done << " queries, " << mismatches << " mismatches" << std::endl;
        script.push_back({"", "", "", false, TzkSltStep::Prepare, {}});
        TzkSltAnswer refusal;
        const bool prepared = ours->Keep(query.KeptText(), refusal);
        bool differed = false;  // the kept query's later runs go unchecked: one reproducer is enough
        bool answered = false;  // the last run answered on our engine
        const auto run = [&] {
          if (differed) return;
          ++keptRuns;
          const TzkSltAnswer expected = theirs->Run(query.Text(true), query.types);
          const TzkSltAnswer got = prepared ? ours->RunKept(query.Params(query.values), query.types) : refusal;
          if (options.verbose) out << RequestText(query) << "\n  " << Describe(expected, query) << "\n";
          if (!got.ok && !expected.ok) ++refusedByBoth;
          answered = got.ok;
          const TDifference kind = Compare(got, expected, query);
          if (kind != TDifference::None) {
            differed = true;
            report(query, got, expected, kind, previousMask);
          }
          script.push_back({"", "", "", false, TzkSltStep::Execute, query.values});
        };
        run();
        for (int round = 1 + generator.Pick(2); round > 0; --round) {
          // A transaction only around runs with values the statement
          // answered: a statement our engine refuses inside a transaction
          // ends the transaction (SQLite's goes on), a difference of its
          // own.
          const bool transaction = answered && generator.Chance(35);
          const TSchema before = schema;
          if (transaction) both({"START TRANSACTION", "BEGIN", "", false});
          for (int k = 1 + generator.Pick(3); k > 0; --k) {
            const TChange change = generator.Change(schema, query.Text(), !transaction);
            both(change.statement, change.isData ? &change.data : nullptr);
          }
          run();
          if (transaction) {
            const bool rollback = generator.Chance(50);
            both({rollback ? "ROLLBACK" : "COMMIT", rollback ? "ROLLBACK" : "COMMIT", "", false});
            if (rollback) schema = before;
            run();
          }
          if (!query.params.empty()) {
            query.values = generator.Values(query.params);
            run();
          }
        }
        ours->Unkeep();
        keptNow = nullptr;
        // The kept steps mean nothing to the queries after.
        std::erase_if(script, [](const TzkSltStatement& statement) { return statement.step != TzkSltStep::Statement; });
        continue;
      }
      TQuery query = generator.Query(schema.Sources());
      ++done;
      if (!query.orderBy.empty()) ++ordered;
      if (done % 10000 == 0) out << "differential: " << done << " queries, " << mismatches << " mismatches" << std::endl;
      const TzkSltAnswer expected = theirs->Run(query.Text(true), query.types);
      if (options.verbose) out << query.Text() << "\n  " << Describe(expected, query) << "\n";
      for (const uint32_t mask : kMasks) {
        zkSqlSetJoinStrategyMaskForTesting(mask);
        const TzkSltAnswer got = ours->Run(query.Text(), query.types);
        zkSqlSetJoinStrategyMaskForTesting(previousMask);
        if (!got.ok && !expected.ok) ++refusedByBoth;
        const TDifference kind = Compare(got, expected, query);
        if (kind != TDifference::None) {
          report(query, got, expected, kind, mask);
          break;
        }
      }
    }
    ours->Close();
    theirs->Close();
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  out << "differential: seed " << options.seed << ", " << done << " queries (" << ordered << " ordered; " << keptQueries
      << " kept prepared across changes, run " << keptRuns << " times) x " << std::size(kMasks)
      << " strategy masks, " << statements << " other statements, " << refusedByBoth << " refused by both, "
      << mismatches << " mismatches" << std::endl;
  return mismatches;
}
