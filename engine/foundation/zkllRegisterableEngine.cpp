#include "zkllRegisterableEngine.h"

// The persistent base has no record of its own: the two registrable roots
// are the roots of their class chains.
const TzkClassInfo& TzkBaseRegisterableEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkBaseRegisterableEngine", nullptr);
  return info;
}

const TzkClassInfo& TzkBaseRegisterableDescriptor::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkBaseRegisterableDescriptor", nullptr);
  return info;
}
