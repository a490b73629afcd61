/*
 * Answers client requests on a pooled engine: rows for opens, a count for statements and posted
 * changes. The three handlers check the permission flags, resolve the data folder from the
 * request's state, lease an engine and point it at that folder before they touch its query. Opens
 * and statements share SetUpQuery, which types and binds the client's parameters; ResolveChange
 * builds its own SQL from the table's columns and binds through the same SetParam. The lease is a
 * local of the handler, so results must be copied out before it returns.
 */
#include "Unit2.h"

#include "LocalDM.h"
#include "zkllFormat.h"
#include "zkllStringList.h"

namespace {

// The parameter type a client's value travels as.
TFieldType TypeOfValue(const TzkVariant& value) {
  // Small kinds are widened to the next parameter type, a byte becoming a smallint for instance.
  // The result counts only where no published type replaces it in SetUpQuery.
  switch (value.VarType()) {
    case varShortInt:
    case varByte:
    case varSmallint:
      return ftSmallint;
    case varWord:
      return ftWord;
    case varInteger:
    case varLongWord:
      return ftInteger;
    case varInt64:
    case varUInt64:
      return ftLargeint;
    case varSingle:
    case varDouble:
      return ftFloat;
    case varCurrency:
      return ftCurrency;
    case varDate:
      return ftDateTime;
    case varBoolean:
      return ftBoolean;
    case varOleStr:
      return ftWideString;
    case varDecimal:
    case varFMTBcd:
      return ftBCD;
    default:
      break;
  }
  if (value.IsByteArray()) return ftBlob;
  return ftString;
}

// The variant kind a parameter of `type` holds.
TzkVariant ValueForType(const TzkVariant& value, TFieldType type) {
  // Tested before the switch so that a missing value is never converted; SetParam still sets the
  // type, so the parameter is a typed NULL.
  if (value.IsNullOrEmpty()) return TzkVariant::Null();
  switch (type) {
    case ftSmallint:
      return value.AsType(varSmallint);
    case ftWord:
      return value.AsType(varWord);
    case ftInteger:
    case ftAutoInc:
      return value.AsType(varInteger);
    case ftLargeint:
      return value.AsType(varInt64);
    case ftFloat:
      return value.AsType(varDouble);
    case ftCurrency:
      return value.AsType(varCurrency);
    case ftBoolean:
      return value.AsType(varBoolean);
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp:
      return value.AsType(varDate);
    case ftWideString:
      return value.AsType(varOleStr);
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftFmtMemo:
      return value.IsByteArray() ? value : value.AsType(varString);
    default:
      return value;
  }
}

// Converts the value to the kind that the type holds. Bound is set for NULL as well, so a
// deliberately empty parameter counts as supplied.
void SetParam(TParam& param, const TzkVariant& value, TFieldType type) {
  param.DataType = type;
  param.ParamType = ptInput;
  param.Value = ValueForType(value, type);
  param.Bound = true;
}

// The request's value of `name` (case-insensitive); nullptr when absent.
const TzkVariant* FindValue(const TmwNamedValues& values, const std::string& name) {
  for (const auto& [n, v] : values) {
    if (zkSameTextAscii(n, name)) return &v;
  }
  return nullptr;
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Zero and a string of blanks count as values here; null, empty and a zero-length string do not.
bool EmptyKey(const TzkVariant& value) {
  if (value.IsNullOrEmpty()) return true;
  if (value.IsString()) return value.AsWideString().empty();
  return false;
}

}  // namespace

// Each published name is entered twice: PublishQuery takes its text, queries_ its parameter types
// for SetUpQuery. The names must agree, or parameters fall back to the types of the client's
// values.
TTestQuery::TTestQuery(TLocalDM& module) : module_(module) {
  PublishQuery("SELECTED_EVENT", "select * from events where eventno=:EventID and eventno=:EventID");
  queries_["SELECTED_EVENT"] = TPublished{"events", "EventNo", {{"EventID", ftSmallint}}};
  PublishQuery("ALL_EVENTS", "select * from events");
  queries_["ALL_EVENTS"] = TPublished{"events", "EventNo", {}};
}

uint8_t TTestQuery::kbmMWQueryServiceAuthenticateMetaData(TmwServiceContext& /*context*/,
                                                          const TmwRequest& /*request*/) {
  return mpExecute;
}

void TTestQuery::kbmMWZelkorResolver1Delete(const TmwRequest& /*request*/, bool& /*skip*/) {}

void TTestQuery::SetUpQuery(TLocalEngineSession& engine, const TmwRequest& request, const std::string& statement) {
  TzkQuery& query = engine.Query();
  // Close comes first because an OpenQuery that threw part-way never reached its own Close.
  query.Close();
  query.SetSQL(statement);
  const TPublished* published = nullptr;
  if (request.Kind == rkOpenNamed) {
    const auto it = queries_.find(request.Text);
    if (it != queries_.end()) published = &it->second;
  }
  for (const auto& [name, value] : request.Params) {
    bool found = false;
    for (int i = 0; i < query.Params().Count(); ++i) {
      TParam& param = query.Params()[i];
      // The scan goes on after a match: a name such as :EventID, which SELECTED_EVENT uses twice,
      // may be listed more than once, and each entry needs the value.
      if (!zkSameTextAscii(param.Name, name)) continue;
      found = true;
      // An EventID of 7 sent as a 32-bit integer starts as ftInteger; for SELECTED_EVENT the
      // published ftSmallint then replaces it, and SetParam converts the 7 to match.
      TFieldType type = TypeOfValue(value);
      if (published != nullptr) {
        for (const auto& [pn, pt] : published->Params) {
          if (zkSameTextAscii(pn, name)) type = pt;
        }
      }
      SetParam(param, value, type);
    }
    // A name that the statement lacks is refused rather than ignored, so a misspelt parameter
    // cannot silently run as unset.
    if (!found) {
      throw EmwException(zkFormat(STestQueryUnknownParam, request.Kind == rkOpenNamed ? request.Text : DefaultQuery, name));
    }
  }
  // Parameters the client left out are NULL of the published type.
  if (published != nullptr) {
    for (const auto& [pn, pt] : published->Params) {
      if (FindValue(request.Params, pn) != nullptr) continue;
      for (int i = 0; i < query.Params().Count(); ++i) {
        if (zkSameTextAscii(query.Params()[i].Name, pn)) SetParam(query.Params()[i], TzkVariant::Null(), pt);
      }
    }
  }
}

void TTestQuery::OpenQuery(TmwServiceContext& context, const TmwRequest& request, const std::string& statement,
                           TmwAnswer& answer) {
  if (request.Kind == rkOpen && !AllowClientStatement) throw EmwException("Client statements are not allowed");
  if (request.Kind == rkOpenNamed && !AllowClientNamedQuery) throw EmwException("Named queries are not allowed");
  const std::string folder = zkLocalResolveFolder(module_.DataFolder(), request.State);
  TLocalEnginePool::TLease engine = module_.PooledSession().Pool->Acquire();
  engine->UseFolder(folder);
  SetUpQuery(*engine, request, statement);
  TzkQuery& query = engine->Query();
  query.Open();
  std::vector<TField*> fields;
  for (int i = 0; i < query.FieldCount(); ++i) {
    TField* f = query.Fields(i);
    // Only data fields are sent. Descriptions and row values follow the same list, so the values
    // of a row stand in the order of the descriptions.
    if (f->FieldKind() != fkData) continue;
    fields.push_back(f);
    answer.Fields.push_back(TmwFieldDesc{f->FieldName(), f->DataType(), f->Size(), f->Required()});
  }
  uint32_t n = 0;
  for (query.First(); !query.Eof(); query.Next()) {
    // The low ten bits are zero at rows 1024, 2048 and so on, so a shutdown can interrupt a long
    // result without a check on every row.
    if ((++n & 1023u) == 0 && context.Terminated()) throw EmwException("The middleware server is shutting down");
    std::vector<TzkVariant> row;
    row.reserve(fields.size());
    for (TField* f : fields) row.push_back(f->IsNull() ? TzkVariant::Null() : f->AsVariant());
    answer.Rows.push_back(std::move(row));
  }
  query.Close();
}

int64_t TTestQuery::ExecQuery(TmwServiceContext& /*context*/, const TmwRequest& request, const std::string& statement) {
  if (!AllowClientStatement) throw EmwException("Client statements are not allowed");
  const std::string folder = zkLocalResolveFolder(module_.DataFolder(), request.State);
  TLocalEnginePool::TLease engine = module_.PooledSession().Pool->Acquire();
  engine->UseFolder(folder);
  SetUpQuery(*engine, request, statement);
  engine->Query().ExecSQL();
  return engine->Query().RowsAffected();
}

int64_t TTestQuery::ResolveChange(TmwServiceContext& /*context*/, const TmwRequest& request) {
  const std::string& table = request.Table;
  if (table.empty()) throw EmwException(STestQueryNoTable);
  if (!AllowClientTableName) throw EmwException("Client table names are not allowed");
  // With the flag off, one dot anywhere in the name is enough: "a.events" is refused, "events"
  // passes.
  if (!AllowClientSchemaName && table.find('.') != std::string::npos)
    throw EmwException(zkFormat(STestQuerySchemaName, table));
  const bool byKey = request.Change == ckUpdate || request.Change == ckDelete;
  if (byKey) {
    // Names and values pair up by index, so their counts must agree. Refusing an empty list also
    // ensures that an update or delete gets a WHERE clause.
    if (request.KeyFields.empty() || request.KeyFields.size() != request.KeyValues.size())
      throw EmwException(zkFormat(STestQueryNoKey, table));
    for (size_t k = 0; k < request.KeyFields.size(); ++k) {
      if (EmptyKey(request.KeyValues[k])) throw EmwException(zkFormat(STestQueryBadKey, request.KeyFields[k], table));
    }
  }
  if (request.Change == ckDelete) {
    bool skip = false;
    kbmMWZelkorResolver1Delete(request, skip);
    // Skipping reports one row, the same as a successful delete, though nothing has run.
    if (skip) return 1;
  }
  const TLocalMetaData& meta = module_.MetaData();
  const std::string folder = zkLocalResolveFolder(module_.DataFolder(), request.State);
  TLocalEnginePool::TLease engine = module_.PooledSession().Pool->Acquire();
  engine->UseFolder(folder);

  // The table's own field names and types: values are sent typed as the
  // columns they go to, so a NULL or a text reaches its column unconverted.
  std::map<std::string, std::pair<std::string, TFieldType>> columns;
  {
    TzkTable& t = engine->Table();
    t.SetTableName(table);
    t.Open();
    for (int i = 0; i < t.FieldCount(); ++i) {
      TField* f = t.Fields(i);
      // Keyed without regard to ASCII case but holding the table's own spelling: "eventno" finds a
      // column EventNo, and EventNo is what goes into the SQL.
      columns[UpperAscii(f->FieldName())] = {f->FieldName(), f->DataType()};
    }
    t.Close();
  }
  // Every column name in the statement passes through here, so a name that the table lacks stops
  // the change before a transaction starts.
  auto column = [&](const std::string& name) -> const std::pair<std::string, TFieldType>& {
    const auto it = columns.find(UpperAscii(name));
    if (it == columns.end()) throw EmwException(zkFormat("Field '%s' not found in table %s", name, table));
    return it->second;
  };

  std::string sql;
  struct TBinding {
    std::string Param;
    const TzkVariant* Value;
    TFieldType Type;
  };
  std::vector<TBinding> bindings;
  const std::string quotedTable = meta.QuoteName(table);
  if (request.Change == ckInsert) {
    if (request.Values.empty()) throw EmwException(zkFormat("No values to insert into table %s", table));
    std::string names;
    std::string params;
    for (size_t i = 0; i < request.Values.size(); ++i) {
      const auto& [name, type] = column(request.Values[i].first);
      // Parameters are numbered, not named after columns. Leaving quoting aside, values for A and
      // B give (A, B) VALUES (:P0, :P1).
      std::string p(1, 'P');
      p.append(std::to_string(i));
      if (i > 0) {
        names.append(", ");
        params.append(", ");
      }
      names.append(meta.QuoteName(name));
      params.append(":").append(p);
      bindings.push_back({p, &request.Values[i].second, type});
    }
    sql.append("INSERT INTO ").append(quotedTable).append(" (").append(names).append(") VALUES (").append(params).append(")");
  } else {
    if (request.Change == ckUpdate) {
      // Without values the SET list would be empty, so the update counts as one row done and
      // nothing runs.
      if (request.Values.empty()) return 1;
      std::string sets;
      for (size_t i = 0; i < request.Values.size(); ++i) {
        const auto& [name, type] = column(request.Values[i].first);
        std::string p(1, 'P');
      p.append(std::to_string(i));
        if (i > 0) sets.append(", ");
        sets.append(meta.QuoteName(name)).append(" = :").append(p);
        bindings.push_back({p, &request.Values[i].second, type});
      }
      sql.append("UPDATE ").append(quotedTable).append(" SET ").append(sets);
    } else {
      sql.append("DELETE FROM ").append(quotedTable);
    }
    for (size_t k = 0; k < request.KeyFields.size(); ++k) {
      const auto& [name, type] = column(request.KeyFields[k]);
      // The K prefix keeps keys apart from new values: changing key column ID from 5 to 6 gives
      // SET ID = :P0 WHERE ID = :K0, with 6 in P0 and 5 in K0.
      std::string p(1, 'K');
      p.append(std::to_string(k));
      sql.append(k > 0 ? " AND " : " WHERE ").append(meta.QuoteName(name)).append(" = :").append(p);
      bindings.push_back({p, &request.KeyValues[k], type});
    }
  }

  TzkQuery& query = engine->Query();
  query.SetSQL(sql);
  for (const TBinding& b : bindings) SetParam(query.Params().ParamByName(b.Param), *b.Value, b.Type);
  TzkDatabase& database = engine->Database();
  database.StartTransaction();
  int64_t affected = 0;
  try {
    query.ExecSQL();
    affected = query.RowsAffected();
    // For an update or delete, zero rows means that the key matched nothing, and two or more that
    // it is not unique. Either way the exception leads to the rollback below.
    if (affected != 1) {
      std::string shown;
      for (size_t k = 0; k < request.KeyFields.size(); ++k) {
        shown.append(k > 0 ? " AND " : " (").append(meta.QuoteName(column(request.KeyFields[k]).first)).append(" = ");
        shown.append(meta.ValueText(request.KeyValues[k], column(request.KeyFields[k]).second));
      }
      if (!shown.empty()) shown.append(")");
      throw EmwException(zkFormat(STestQueryRowCount, table, shown, affected));
    }
    database.Commit();
  } catch (...) {
    // The exception can also come from Commit, when the transaction may already be over, so the
    // state is tested before rolling back.
    if (database.InTransaction()) database.Rollback();
    throw;
  }
  return affected;
}
