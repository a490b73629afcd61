#include "zksltDifferential.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "zksltEngines.h"
#include "zksqlRowBuilder.h"

namespace {

struct TColumn {
  std::string name;
  char type;  // I, R or T
  bool nullable;
};
struct TTable {
  std::string name;
  std::vector<TColumn> columns;
};

// One generated query: its parts kept apart so the shrinker can drop
// WHERE conjuncts.
struct TQuery {
  std::string head;                 // "SELECT ... FROM ..."
  std::vector<std::string> where;   // conjuncts
  std::string tail;                 // GROUP BY / set operation / ORDER BY
  std::string types;                // type letter per result column
  std::string Text() const {
    std::string text = head;
    for (size_t i = 0; i < where.size(); ++i) text += (i == 0 ? " WHERE " : " AND ") + where[i];
    return text + tail;
  }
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
      TTable table{"t" + std::to_string(t), {}};
      const int columns = 2 + Pick(3);
      for (int c = 0; c < columns; ++c) {
        const char type = c == 0 ? 'I' : "IIRT"[Pick(4)];
        table.columns.push_back({std::string(1, static_cast<char>('a' + c)) + std::to_string(t), type, c != 0});
      }
      tables.push_back(table);
    }
    return tables;
  }

  static std::string TypeName(char type) {
    return type == 'I' ? "INTEGER" : type == 'R' ? "DOUBLE PRECISION" : "VARCHAR(8)";
  }

  std::string Value(char type, bool nullable) {
    if (nullable && Chance(15)) return "NULL";
    switch (type) {
      case 'I':
        return std::to_string(Pick(12) - 2);
      case 'R':
        return std::to_string(Pick(40) - 8) + ".5";
      default:
        return "'" + std::string(1, static_cast<char>('a' + Pick(5))) + std::string(1, static_cast<char>('a' + Pick(3))) +
               "'";
    }
  }

  // A literal for comparisons: never NULL.
  std::string Literal(char type) { return Value(type, false); }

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
        return col + " " + kOps[Pick(6)] + " " + Literal(c.type);
      }
    }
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

  TQuery Query(const std::vector<TTable>& tables) {
    TQuery query;
    const int kind = Pick(10);
    std::vector<const TTable*> from{&tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))]};
    if (kind >= 5 && tables.size() > 1) {
      const TTable* other = &tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
      if (other != from[0]) from.push_back(other);
    }
    const TTable& first = *from[0];
    if (kind == 9 && from.size() == 1) {
      // Grouping with aggregates.
      const TColumn& group = first.columns[static_cast<size_t>(Pick(static_cast<int>(first.columns.size())))];
      query.head = "SELECT " + group.name + ", COUNT(*), MIN(" + first.columns[0].name + "), MAX(" +
                   first.columns[0].name + ") FROM " + first.name;
      query.types = std::string(1, group.type) + "III";
      if (Chance(50)) query.where.push_back(Condition(from));
      query.tail = " GROUP BY " + group.name;
      if (Chance(40)) query.tail += " HAVING COUNT(*) > " + std::to_string(Pick(3));
      return query;
    }
    if (kind == 8 && from.size() == 1) {
      // A set operation over two single-column queries of the same type.
      const TTable& other = tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
      static const char* const kOps[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
      std::vector<const TTable*> otherFrom{&other};
      query.head = "SELECT " + first.columns[0].name + " FROM " + first.name + " WHERE " + Condition(from) +
                   kOps[Pick(4)] + "SELECT " + other.columns[0].name + " FROM " + other.name + " WHERE " +
                   Condition(otherFrom);
      query.types = "I";
      return query;
    }
    std::string select;
    for (const TTable* table : from) {
      for (const TColumn& column : table->columns) {
        if (!select.empty() && Chance(40)) continue;
        select += (select.empty() ? "" : ", ") + table->name + "." + column.name;
        query.types += column.type;
      }
    }
    const bool distinct = Chance(20);
    query.head = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + select + " FROM " + first.name;
    for (size_t i = 1; i < from.size(); ++i) query.head += ", " + from[i]->name;
    if (from.size() == 2 && Chance(70)) query.where.push_back(JoinCondition(*from[0], *from[1]));
    for (int i = Pick(3); i > 0; --i) query.where.push_back(Condition(from));
    if (Chance(20) && tables.size() > 1) {
      // Sub-queries: IN, EXISTS (correlated), scalar.
      const TTable& sub = tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
      const std::string subColumn = sub.name + "." + sub.columns[0].name;
      const std::string outer = first.name + "." + first.columns[0].name;
      switch (Pick(3)) {
        case 0:
          // The first column is never NULL, so NOT IN reads alike.
          query.where.push_back(outer + (Chance(40) ? " NOT" : "") + " IN (SELECT " + subColumn + " FROM " + sub.name +
                                ")");
          break;
        case 1:
          if (&sub != &first)
            query.where.push_back(std::string(Chance(40) ? "NOT " : "") + "EXISTS (SELECT " + subColumn + " FROM " +
                                  sub.name + " WHERE " + subColumn + " = " + outer + ")");
          break;
        default:
          query.where.push_back(outer + " >= (SELECT MIN(" + subColumn + ") FROM " + sub.name + ")");
      }
    }
    if (Chance(30)) query.tail = " ORDER BY 1";
    return query;
  }

 private:
  std::mt19937_64 random_;
};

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

std::string Describe(const TzkSltAnswer& answer) {
  if (!answer.ok) return "error: " + answer.message;
  std::string text = std::to_string(answer.values.size()) + " values:";
  const auto rows = Rows(answer);
  for (size_t i = 0; i < rows.size() && i < 12; ++i) text += " [" + rows[i] + "]";
  return text;
}

constexpr uint32_t kMasks[] = {zkSqlJoinAllStrategies, zkSqlJoinNestedLoopOnly, zkSqlJoinHashAllowed,
                               zkSqlJoinMergeAllowed};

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
  const uint32_t previousMask = zkSqlJoinStrategyMask();
  while (done < options.queries) {
    // A database: schema, rows, then queries with index changes and data
    // changes between them.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / "ours");
    std::filesystem::create_directories(work / "theirs");
    ours->Open(work / "ours");
    theirs->Open(work / "theirs");
    std::vector<std::string> script;  // every statement so far, for reproducers
    auto both = [&](const std::string& oursText, const std::string& theirsText) {
      ++statements;
      const TzkSltAnswer a = ours->Run(oursText, "");
      const TzkSltAnswer b = theirs->Run(theirsText, "");
      script.push_back(oursText);
      if (a.ok != b.ok) {
        ++mismatches;
        out << "mismatch (seed " << options.seed << "): " << oursText << "\n  ours: " << Describe(a)
            << "\n  sqlite: " << Describe(b) << "\n";
      }
    };
    const std::vector<TTable> tables = generator.Schema();
    for (const TTable& table : tables) {
      std::string create = "CREATE TABLE " + table.name + " (";
      for (size_t c = 0; c < table.columns.size(); ++c)
        create += (c ? ", " : "") + table.columns[c].name + " " + TGenerator::TypeName(table.columns[c].type) +
                  (table.columns[c].nullable ? "" : " NOT NULL");
      both(create + ")", create + ")");
      for (int r = 4 + generator.Pick(24); r > 0; --r) {
        std::string values;
        for (const TColumn& column : table.columns)
          values += (values.empty() ? "" : ", ") + generator.Value(column.type, column.nullable);
        both("INSERT INTO " + table.name + " VALUES (" + values + ")",
             "INSERT INTO " + table.name + " VALUES (" + values + ")");
      }
    }
    int indexes = 0;
    for (int q = 0; q < 40 && done < options.queries; ++q) {
      const TTable& some = tables[static_cast<size_t>(generator.Pick(static_cast<int>(tables.size())))];
      if (generator.Chance(10)) {
        const std::string name = "i" + std::to_string(indexes++);
        const std::string column = some.columns[static_cast<size_t>(generator.Pick(static_cast<int>(some.columns.size())))].name;
        both("CREATE INDEX " + name + " ON " + some.name + " (" + column + ")",
             "CREATE INDEX " + name + " ON " + some.name + " (" + column + ")");
        if (generator.Chance(30)) both("DROP INDEX " + some.name + "." + name, "DROP INDEX " + name);
      }
      if (generator.Chance(8)) {
        std::vector<const TTable*> from{&some};
        const std::string condition = generator.Condition(from);
        if (generator.Chance(50)) {
          both("DELETE FROM " + some.name + " WHERE " + condition, "DELETE FROM " + some.name + " WHERE " + condition);
        } else {
          const TColumn& column = some.columns.back();
          const std::string value = generator.Value(column.type, column.nullable);
          const std::string text = "UPDATE " + some.name + " SET " + column.name + " = " + value + " WHERE " + condition;
          both(text, text);
        }
      }
      TQuery query = generator.Query(tables);
      ++done;
      const TzkSltAnswer expected = theirs->Run(query.Text(), query.types);
      if (options.verbose) out << query.Text() << "\n  " << Describe(expected) << "\n";
      bool differs = false;
      std::string report;
      for (const uint32_t mask : kMasks) {
        zkSqlSetJoinStrategyMaskForTesting(mask);
        const TzkSltAnswer got = ours->Run(query.Text(), query.types);
        const bool same = got.ok == expected.ok && (!got.ok || Rows(got) == Rows(expected));
        if (!got.ok && !expected.ok) ++refusedByBoth;
        if (!same) {
          differs = true;
          report = "  ours (mask " + std::to_string(mask) + "): " + Describe(got) + "\n  sqlite: " + Describe(expected) + "\n";
          break;
        }
      }
      zkSqlSetJoinStrategyMaskForTesting(previousMask);
      if (!differs) continue;
      ++mismatches;
      // Shrink: drop WHERE conjuncts while ours still differs.
      for (size_t i = 0; i < query.where.size();) {
        TQuery smaller = query;
        smaller.where.erase(smaller.where.begin() + static_cast<std::ptrdiff_t>(i));
        const TzkSltAnswer a = ours->Run(smaller.Text(), smaller.types);
        const TzkSltAnswer b = theirs->Run(smaller.Text(), smaller.types);
        if (a.ok != b.ok || (a.ok && Rows(a) != Rows(b))) {
          query = smaller;
          report = "  ours: " + Describe(a) + "\n  sqlite: " + Describe(b) + "\n";
        } else {
          ++i;
        }
      }
      out << "mismatch (seed " << options.seed << ", query " << done << "):\n";
      for (const std::string& statement : script) out << "  " << statement << ";\n";
      out << "  " << query.Text() << ";\n" << report;
    }
    ours->Close();
    theirs->Close();
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  out << "differential: seed " << options.seed << ", " << done << " queries x " << std::size(kMasks)
      << " strategy masks, " << statements << " other statements, " << refusedByBoth << " refused by both, "
      << mismatches << " mismatches\n";
  return mismatches;
}
