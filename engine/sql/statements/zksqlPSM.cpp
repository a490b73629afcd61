#include "zksqlPSM.h"

#include "CocoaBaseW.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"

// ---- Nesting limit ---------------------------------------------------------------------

namespace {
thread_local int32_t tRoutineDepth = 0;
}  // namespace

TzkSqlRoutineNestingGuard::TzkSqlRoutineNestingGuard() {
  if (tRoutineDepth >= zkSqlMaxRoutineNesting) {
    throw Exception("Maximum nesting depth of routines and views (64) exceeded");
  }
  ++tRoutineDepth;
}

TzkSqlRoutineNestingGuard::~TzkSqlRoutineNestingGuard() { --tRoutineDepth; }

int32_t TzkSqlRoutineNestingGuard::Depth() noexcept { return tRoutineDepth; }

// ---- Parameter definitions ---------------------------------------------------------------

std::unique_ptr<TzkSqlParmDef> zkCloneParmDef(const TzkSqlParmDef& source) {
  auto copy = std::make_unique<TzkSqlParmDef>();
  copy->Name = source.Name;
  copy->FieldType = source.FieldType;
  copy->Decimals = source.Decimals;
  copy->Size = source.Size;
  copy->DefaultKind = source.DefaultKind;
  copy->DefaultLiteral = source.DefaultLiteral;
  copy->CharacterSet = source.CharacterSet;
  copy->CodePage = source.CodePage;
  copy->Collation = source.Collation;
  copy->LocaleId = source.LocaleId;
  copy->Mode = source.Mode;
  return copy;
}

// The string options are not compared; default literals are compared by
// their nodes when both are nodes.
bool zkParmDefEquals(const TzkSqlParmDef& a, const TzkSqlParmDef& b) {
  if (!zkSameTextAscii(a.Name, b.Name) || a.FieldType != b.FieldType || a.Decimals != b.Decimals ||
      a.Size != b.Size || a.DefaultKind != b.DefaultKind || a.Mode != b.Mode) {
    return false;
  }
  if ((a.DefaultLiteral == nullptr) != (b.DefaultLiteral == nullptr)) return false;
  if (!a.DefaultLiteral) return true;
  const auto* na = dynamic_cast<const TzkSqlNode*>(a.DefaultLiteral);
  const auto* nb = dynamic_cast<const TzkSqlNode*>(b.DefaultLiteral);
  return na && nb ? zkSqlNodesEqual(na, nb) : a.DefaultLiteral == b.DefaultLiteral;
}

// ---- TzkSqlAbstractFunc ------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlAbstractFunc::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlAbstractFunc", &TzkSqlCREATE::StaticClassInfo());
  return info;
}

TzkSqlAbstractFunc::TzkSqlAbstractFunc(TzkSqlNode* parent) : TzkSqlCREATE(parent) {}

TzkSqlAbstractFunc::~TzkSqlAbstractFunc() = default;

TzkFieldType TzkSqlAbstractFunc::ParamType(int32_t index) const { return GetParam(index).FieldType; }

int32_t TzkSqlAbstractFunc::BindArguments(TzkSqlFieldRef& reference, TzkSqlContext* context) {
  (void)reference, (void)context;
  return ResultSize();
}

void TzkSqlAbstractFunc::Release() noexcept { delete this; }

TzkSqlParmDef& TzkSqlAbstractFunc::AddParam(std::string_view name, TzkFieldType type,
                                            IzkSqlDefaultValue* defaultLiteral, uint8_t defaultKind,
                                            int32_t localeId, std::string_view collation, int32_t codePage,
                                            std::string_view characterSet, int32_t size, int32_t decimals) {
  for (const auto& param : params_) {
    if (zkSameTextAscii(param->Name, name)) {
      throw Exception("Duplicate name in parameter list:\"" + std::string(name) + "\" " +
                      GetTokenPosText(name_.Token()));
    }
  }
  auto param = std::make_unique<TzkSqlParmDef>();
  param->Name = name;
  param->FieldType = type;
  param->DefaultLiteral = defaultLiteral;
  param->DefaultKind = defaultKind;
  param->LocaleId = localeId;
  param->Collation = collation;
  param->CodePage = codePage;
  param->CharacterSet = characterSet;
  param->Size = size;
  param->Decimals = decimals;
  param->Mode = zkParamIn;
  params_.push_back(std::move(param));
  return *params_.back();
}

void TzkSqlAbstractFunc::AssignRoutine(const TzkSqlAbstractFunc& source) {
  name_.Assign(source.name_);
  description_ = source.description_;
  resultType_ = source.resultType_;
  resultTypeSource_ = source.resultTypeSource_;
  resultDecimals_ = source.resultDecimals_;
  resultSize_ = source.resultSize_;
  resultLocale_ = source.resultLocale_;
  ResultCharacterSet = source.ResultCharacterSet;
  ResultCodePage = source.ResultCodePage;
  ResultCollation = source.ResultCollation;
  ResultLocaleId = source.ResultLocaleId;
  params_.clear();
  for (const auto& param : source.params_) params_.push_back(zkCloneParmDef(*param));
}

bool TzkSqlAbstractFunc::RoutineEquals(const TzkSqlAbstractFunc& other) const {
  if (!zkSameTextAscii(GetName(), other.GetName()) || params_.size() != other.params_.size()) return false;
  for (size_t i = 0; i < params_.size(); ++i) {
    if (!zkParmDefEquals(*params_[i], *other.params_[i])) return false;
  }
  return true;
}
