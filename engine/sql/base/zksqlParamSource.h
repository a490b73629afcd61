// The request's parameters as a parameter factor reads them.
#pragma once

#include <cstdint>

#include "zkllConst.h"
#include "zkllVariant.h"

class TzkLocaleDescriptor;

// Answered by the statement root (TzkSqlRootNode, through its request
// root's parameter list). Slots stay valid for the life of the root; a
// slot's value is read at every evaluation, and a parameter factor may
// replace it (a typed envelope is unpacked in place).
class IzkSqlParamSource {
 public:
  virtual ~IzkSqlParamSource() = default;
  virtual int32_t GetParamCount() const = 0;
  virtual void IncParamCount() = 0;
  // The stored value of parameter `number`; nullptr when none is given.
  virtual TzkVariant* GetParamValue(int32_t number) = 0;
  virtual TzkFieldType GetParamType(int32_t number) const = 0;
  virtual const TzkLocaleDescriptor* GetParamLocale(int32_t number) const = 0;
};
