/*
 * Classifies table names by their markers and validates table, child and alias names. A full name
 * is split at its first colon: the root and each child piece go separately to
 * zkValidateObjectName, with "." and ".." exempt among the children. The first failure is returned
 * at once, and 0 means that the name passed.
 */
#include "zkllTableName.h"

#include <string>

#include "zkllBde.h"
#include "zkllUtils.h"

namespace {

bool StartsWithHashes(std::string_view name, size_t count) noexcept {
  // Requires a character after the hashes, which also keeps name[count] below in range.
  if (name.size() <= count) return false;
  for (size_t i = 0; i < count; ++i)
    if (name[i] != '#') return false;
  // The count is exact, so the classes do not overlap: "##a" passes for 2 but not for 1.
  return name[count] != '#';
}

bool IsBracketed(std::string_view name) noexcept {
  return name.size() > 2 && name.front() == '<' && name.back() == '>';
}

// An empty name that the caller treats as "no such table". The parked
// message is cleared so that the standard text is used.
[[nodiscard]] TzkErrorCode EmptyIsUnknown(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

}  // namespace

bool zkIsInMemoryTableName(std::string_view name) noexcept {
  return IsBracketed(name) || (name.size() > 3 && StartsWithHashes(name, 3));
}

bool zkIsDoubleHashName(std::string_view name) noexcept { return name.size() > 2 && StartsWithHashes(name, 2); }

bool zkIsSingleHashName(std::string_view name) noexcept { return name.size() >= 2 && StartsWithHashes(name, 1); }

[[nodiscard]] TzkErrorCode zkCheckTableNamePart(std::string_view name, bool emptyIsUnknown, bool allowReserved) {
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (colon + 1 < name.size()) {
      return EzkBaseException::ParkError(
          zkErrInvalidTableName,
          std::string(zkStdTextPlaceholder) + " Child name separators \":\" are not allowed.");
    }
    name = name.substr(0, colon);  // a lone trailing separator
  }
  // Tested after the separator is cut, so a lone ":" counts as empty here too.
  if (name.empty() && emptyIsUnknown) return EmptyIsUnknown(zkErrTableNotFound);
  // Only the inner text is validated: "<a>" is checked as "a".
  if (IsBracketed(name)) name = name.substr(1, name.size() - 2);
  return zkValidateObjectName(name, zkErrInvalidTableName, false, allowReserved);
}

[[nodiscard]] TzkErrorCode zkCheckChildTableNames(std::string_view childPart) {
  // "a:..:b" gives the pieces "a", ".." and "b". A trailing colon leaves one last empty piece,
  // which is validated as well.
  for (;;) {
    const size_t colon = childPart.find(':');
    const std::string_view piece = childPart.substr(0, colon);
    if (piece != "." && piece != "..") {
      if (TzkErrorCode code = zkValidateObjectName(piece, zkErrInvalidTableName, false, true)) return code;
    }
    if (colon == std::string_view::npos) return 0;
    childPart.remove_prefix(colon + 1);
  }
}

[[nodiscard]] TzkErrorCode zkCheckTableName(std::string_view name, bool emptyIsUnknown, bool allowReserved) {
  if (name.empty() && emptyIsUnknown) return EmptyIsUnknown(zkErrTableNotFound);
  const size_t colon = name.find(':');
  const std::string_view root = name.substr(0, colon);
  // Passes false because only a wholly empty name means an unknown table; in ":a" the empty root
  // goes to the validator instead.
  if (TzkErrorCode code = zkCheckTableNamePart(root, false, allowReserved)) return code;
  if (colon == std::string_view::npos || colon + 1 == name.size()) return 0;
  return zkCheckChildTableNames(name.substr(colon + 1));
}

[[nodiscard]] TzkErrorCode zkCheckAliasName(std::string_view name, bool emptyIsUnknown) {
  if (name.empty() && emptyIsUnknown) return EmptyIsUnknown(zkErrUnknownDatabase);
  return zkValidateObjectName(name, zkErrInvalidAliasName, false, true);
}
