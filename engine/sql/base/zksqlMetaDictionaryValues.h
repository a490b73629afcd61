// The value texts of the table-structure catalogue (#TABLES, #FIELDS,
// #INDICES, #INDEXFIELDS), shared with their tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zkllConst.h"
#include "zkllVariant.h"

class TzkFieldDescriptor;

// "BASE TABLE" without a leading "#"; "GLOBAL TEMPORARY" for names of more
// than three characters starting with "###"; else "LOCAL TEMPORARY".
std::string zkSqlMetaTableType(std::string_view name);
// The default record engine's name shows as "Static".
std::string zkSqlMetaRecordEngineText(std::string_view engine);
// blocks x block size in 64 bits, clamped to a Word32.
uint32_t zkSqlMetaFileBytes(int64_t blocks, int64_t blockSize);
// The SQL type name; the varying name for the three string types with
// decimals 0.
std::string zkSqlMetaSqlTypeName(TzkFieldType type, int32_t decimals);
// "NO", "NO (NULLS IGNORED)", "YES" by duplicates mode.
std::string zkSqlMetaDuplicatesText(uint8_t duplicates);
std::string zkSqlMetaNullBehaviourText(int32_t behaviour);
// 15 significant digits in exponent form without trailing mantissa zeros,
// exponent sign "+" or leading exponent zeros: 2 -> "2E0", 1.5 -> "1.5E0",
// -1E-5 -> "-1E-5".
std::string zkSqlMetaFloatText(double value);
// A constant default as SQL literal text by the field type; false for NULL.
bool zkSqlMetaConstantText(TzkFieldType type, const TzkVariant& value, std::u16string& text);
// FIELD_DEFAULTVALUE: false (NULL) without a default or for a date-time
// default on a field that is no date, time or timestamp.
bool zkSqlMetaDefaultValueText(TzkFieldDescriptor& field, std::u16string& text);
