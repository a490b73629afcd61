/*
 * Holds the changing state of one SQL execution: variables, statement time, control-flow scopes
 * and column callbacks. DeclareVariables has to run before variables can be read or set; it sorts
 * the names, and an index into that sorted list is also the index of the value slot. Scopes form a
 * stack that the statement runners push, step and pop, while BREAK, CONTINUE and RETURN only mark
 * scopes as ended and leave popping to their owners. Column reads are forwarded to the registered
 * callbacks together with the caller's data pointer.
 */
#include "zksqlContext.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"

// ---- TzkSqlExecScope -----------------------------------------------------------

void TzkSqlExecScope::ContinueHere() {
  // Only the counter moves, done_ stays false, which sets a continued loop apart from a broken
  // one. With end 3 the counter becomes 3, and the next Next() gives 4 < 3, so this pass stops.
  if (kind_ != zkScopeLoop) throw Exception("Continue is not allowed here");
  pc_ = end_;
}

// ---- TzkSqlContext -------------------------------------------------------------

TzkSqlContext::TzkSqlContext(TzkLocaleDescriptor* locale, TDateTime statementTime)
    : locale_(locale), statementTime_(statementTime) {}

TzkSqlContext::~TzkSqlContext() = default;

void TzkSqlContext::RaiseNotFound(std::string_view operation, std::string_view name) {
  throw Exception(zkFormat("Error in TzkSqlContext.%s - local variable %s not found", operation, name));
}

// Sorted with the comparer the lookups use, whatever order the caller
// handed in: a binary search over a list sorted by another comparer would
// miss names.
void TzkSqlContext::DeclareVariables(const std::vector<TzkSqlVariableName>& names) {
  std::vector<TzkSqlVariableName> copy = names;
  // The sort is stable, so names differing only in case keep the order given, and lookups find the
  // first of them.
  std::stable_sort(copy.begin(), copy.end(), [](const TzkSqlVariableName& a, const TzkSqlVariableName& b) {
    return zkCompareTextAscii(a.Name, b.Name) < 0;
  });
  names_ = std::move(copy);
  values_ = zkMakeRef<TzkVariantList>(static_cast<int32_t>(names_.size()));
  // Each slot is NULL before the first default is evaluated, because a default literal receives
  // this context and could look at a variable not yet reset.
  for (int32_t i = 0; i < static_cast<int32_t>(names_.size()); ++i) values_->SetValue(i, TzkVariant::Null(), nullptr);
  // Walks a copy, so the name views passed on stay valid even if evaluating a default were to
  // change names_.
  for (const TzkSqlVariableName& entry : std::vector<TzkSqlVariableName>(names_)) ResetVariable(entry.Name);
}

int32_t TzkSqlContext::FindIndex(std::string_view name) const noexcept {
  // lower_bound gives the first name not below the one sought, which need not be equal: with 'a'
  // and 'c' declared, 'b' lands on 'c' and the check after it returns -1.
  auto it = std::lower_bound(names_.begin(), names_.end(), name, [](const TzkSqlVariableName& a, std::string_view b) {
    return zkCompareTextAscii(a.Name, b) < 0;
  });
  if (it == names_.end() || zkCompareTextAscii(it->Name, name) != 0) return -1;
  return static_cast<int32_t>(it - names_.begin());
}

// An index of 0 or more therefore implies that values_ exists, and the other methods use it
// without a test of their own.
int32_t TzkSqlContext::IndexOfVariable(std::string_view name) const { return values_ ? FindIndex(name) : -1; }

TVariantListEntry* TzkSqlContext::FindVariable(std::string_view name, TzkSqlParmDef*& declaration) const {
  declaration = nullptr;
  const int32_t index = IndexOfVariable(name);
  if (index < 0) return nullptr;
  declaration = names_[static_cast<size_t>(index)].Declaration;
  return values_->GetItem(index);
}

// Evaluates the declared default anew on each call and clears the slot's locale. A variable
// without a declaration, or with a kind not handled here, becomes NULL.
void TzkSqlContext::ResetVariable(std::string_view name) {
  const int32_t index = IndexOfVariable(name);
  if (index < 0) RaiseNotFound("SetValue", name);
  TzkSqlParmDef* declaration = names_[static_cast<size_t>(index)].Declaration;
  TzkVariant value = TzkVariant::Null();
  switch (declaration ? declaration->DefaultKind : 0) {
    case 1:
      if (declaration->DefaultLiteral) declaration->DefaultLiteral->GetDefaultValue(this, value);
      break;
    case 3:
      // The stamp counts days, with the time as fraction: 45000.75 gives the date 45000 here and
      // the time 0.75 in the next case.
      value = TzkVariant::FromDate(std::trunc(statementTime_));
      break;
    case 4:
      value = TzkVariant::FromDate(statementTime_ - std::trunc(statementTime_));
      break;
    case 5:
      value = TzkVariant::FromDate(statementTime_);
      break;
    case 6:
      // Made per reset, so two variables with this default get different texts.
      value = TzkVariant::FromString(zkGuidToString(zkNewGuid()));
      break;
    default:
      break;
  }
  values_->SetValue(index, value, nullptr);
}

void TzkSqlContext::GetValue(std::string_view name, TzkVariant& value) const {
  const int32_t index = IndexOfVariable(name);
  if (index < 0) RaiseNotFound("GetValue", name);
  TVariantListEntry* entry = values_->GetItem(index);
  value = entry ? entry->Value : TzkVariant::Null();
}

// An unknown name gives nullptr here, whereas GetValue and SetValue raise.
TzkLocaleDescriptor* TzkSqlContext::GetValueLocale(std::string_view name) const {
  const int32_t index = IndexOfVariable(name);
  if (index < 0) return nullptr;
  TVariantListEntry* entry = values_->GetItem(index);
  return entry ? entry->Locale : nullptr;
}

void TzkSqlContext::SetValue(std::string_view name, const TzkVariant& value, TzkLocaleDescriptor* locale) {
  const int32_t index = IndexOfVariable(name);
  if (index < 0) RaiseNotFound("SetValue", name);
  values_->SetValue(index, value, locale);
}

void TzkSqlContext::SetStatementTime() noexcept {
  // Reads and clears the mark in one step, so it spares a single clock reading.
  if (std::exchange(statementTimeFresh_, false)) return;
  statementTime_ = zkNow();
}

// ---- Scopes ----

void TzkSqlContext::PushScope(std::unique_ptr<TzkSqlExecScope> scope) {
  zkAssert(scope != nullptr, "PushScope without a scope");
  scopes_.push_back(std::move(scope));
}

void TzkSqlContext::PopScope() {
  zkAssert(!scopes_.empty(), "PopScope on an empty scope stack");
  scopes_.pop_back();
  // Clearing the last scope also asks the vector to give back its buffer.
  if (scopes_.empty()) scopes_.shrink_to_fit();
}

void TzkSqlContext::SetScopeEnd(int32_t count) {
  zkAssert(!scopes_.empty(), "no scope");
  scopes_.back()->SetEnd(count);
}

// The counter starts at -1, so the first call moves to statement 0: with an end of 3, calls give
// true for 0, 1 and 2, then false. Set the end first, as the initial end of -1 yields false at
// once.
bool TzkSqlContext::NextInScope() {
  zkAssert(!scopes_.empty(), "no scope");
  return scopes_.back()->Next();
}

int32_t TzkSqlContext::GetProgramCounter() const {
  zkAssert(!scopes_.empty(), "no scope");
  return scopes_.back()->ProgramCounter();
}

bool TzkSqlContext::IsScopeDone() const {
  zkAssert(!scopes_.empty(), "no scope");
  return scopes_.back()->Done();
}

// The target is found before any scope changes, so a caught error leaves
// the stack as it was.
void TzkSqlContext::BreakLoop() {
  auto target = std::find_if(scopes_.rbegin(), scopes_.rend(), [](const auto& s) { return s->Kind() == zkScopeLoop; });
  if (target == scopes_.rend()) throw Exception("BREAK may not appear outside loops");
  // The bound target + 1 includes the loop itself. For routine, loop, block (innermost last) this
  // ends block and loop, and the routine runs on. The scopes stay on the stack until their owners
  // pop them.
  for (auto it = scopes_.rbegin(); it != target + 1; ++it) (*it)->EndScope();
}

TzkSqlExecScope* TzkSqlContext::ContinueLoop() {
  auto target = std::find_if(scopes_.rbegin(), scopes_.rend(), [](const auto& s) { return s->Kind() == zkScopeLoop; });
  if (target == scopes_.rend()) throw Exception("CONTINUE may not appear outside loops");
  // Stops short of the target: the inner scopes are done, but the loop must stay alive for its
  // next pass.
  for (auto it = scopes_.rbegin(); it != target; ++it) (*it)->EndScope();
  (*target)->ContinueHere();
  // The stack keeps ownership; the pointer is valid until that scope is popped.
  return target->get();
}

// Ends everything up to and including the innermost routine scope; scopes of an outer routine are
// not touched, so a nested call returns to its caller.
void TzkSqlContext::ReturnFromRoutine() {
  auto target =
      std::find_if(scopes_.rbegin(), scopes_.rend(), [](const auto& s) { return s->Kind() == zkScopeRoutine; });
  if (target == scopes_.rend()) throw Exception("RETURN may not appear outside loops");
  for (auto it = scopes_.rbegin(); it != target + 1; ++it) (*it)->EndScope();
}

// ---- Callbacks ----

int32_t TzkSqlContext::ResolveCallbackColumn(const std::string& name, TzkFieldType& type, int32_t& size,
                                             int32_t& decimals, TzkLocaleDescriptor*& locale) const {
  // The output parameters are left as the caller set them when there is no resolver.
  if (!resolver_) return -1;
  return resolver_(callbackData_, name, type, size, decimals, locale);
}

void TzkSqlContext::ReadCallbackColumn(int32_t fieldIndex, TzkVariant& value) const {
  // A missing reader is a programming error, not a lookup miss: fieldIndex has to come from a
  // resolver registered along with this reader.
  zkAssert(reader_ != nullptr, "no column reader");
  reader_(callbackData_, fieldIndex, value);
}
