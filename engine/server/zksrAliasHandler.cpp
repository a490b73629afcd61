/*
 * Keeps alias names with their paths and moves them to and from a settings string and a component
 * stream. The base class does both conversions through the virtual add, list and clear methods and
 * holds no list itself; the simple handler supplies those methods over a map guarded by a portal.
 * Loading settings adds to the aliases already held, while loading a stream replaces them. Lookups
 * copy strings out under the read guard, so callers never hold references into the map.
 */
#include "zksrAliasHandler.h"

#include "zkllStreams.h"

namespace {

// A path the setting "Aliases" could not hold: its entries are split at
// ";" and line breaks.
bool IsStorablePath(std::string_view path) noexcept { return path.find_first_of(";\r\n") == std::string_view::npos; }

// An alias name the "name=path" form could not hold.
bool IsStorableName(std::string_view name) noexcept { return name.find_first_of("=;\r\n") == std::string_view::npos; }

}  // namespace

const TzkClassInfo& TzkBaseAliasHandler::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkBaseAliasHandler", &TzkComponent::StaticClassInfo());
  return info;
}

const TzkClassInfo& TzkSimpleAliasHandler::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkSimpleAliasHandler", &TzkBaseAliasHandler::StaticClassInfo());
  return info;
}

// ---- Settings and stream ---------------------------------------------------------------

void TzkBaseAliasHandler::DefineSettings(TzkSettingList& settings) const {
  TzkComponent::DefineSettings(settings);
  settings.push_back({"Aliases", "Aliases", "", TzkSettingKind::String});
}

void TzkBaseAliasHandler::ReadSettings(const IzkSettingsStore& store) {
  TzkComponent::ReadSettings(store);
  const std::string value = store.ReadString("Aliases", "");
  size_t start = 0;
  // Walks the entries between semicolons. In "A=one;B=two" the first ends at 5, giving "A=one",
  // and the next starts at 6; the last one ends at the end of the string.
  while (start < value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    const std::string_view entry = std::string_view(value).substr(start, end - start);
    const size_t equals = entry.find('=');
    // Splits at the first equals sign, so a path may contain one but a name may not. An entry
    // without one, such as the empty text between two semicolons, is passed over. A refused entry
    // does not stop the rest.
    if (equals != std::string_view::npos) (void)AddAlias(entry.substr(0, equals), entry.substr(equals + 1));
    start = end + 1;
  }
}

void TzkBaseAliasHandler::WriteSettings(IzkSettingsStore& store) const {
  TzkComponent::WriteSettings(store);
  TzkAliasList aliases;
  std::string value;
  // The cast is needed because ListAliases is not declared const.
  if (const_cast<TzkBaseAliasHandler*>(this)->ListAliases(aliases) == 0) {
    for (const TzkAliasDescriptor& alias : aliases) {
      // The text is non-empty after the first entry in any case, since the equals sign is always
      // added, so this test puts separators only between entries.
      if (!value.empty()) value += ';';
      value += alias.Name;
      value += '=';
      value += alias.Path;
    }
  }
  store.WriteString("Aliases", value);
}

void TzkBaseAliasHandler::ReadFromStream(TzkReader& reader) {
  TzkComponent::ReadFromStream(reader);
  // Clearing comes before the number is checked, so a refused stream leaves the handler without
  // aliases.
  ClearAliases();
  if (reader.ReadInteger() != 1) RaiseError(zkErrIncompatibleStream);
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    // Two separate statements fix the order name, then path; as arguments of one call the reads
    // could happen in either order.
    const std::string name = reader.ReadString();
    const std::string path = reader.ReadString();
    (void)AddAlias(name, path);
  }
  reader.ReadListEnd();
}

void TzkBaseAliasHandler::WriteToStream(TzkWriter& writer) const {
  TzkComponent::WriteToStream(writer);
  writer.WriteInteger(1);
  TzkAliasList aliases;
  (void)const_cast<TzkBaseAliasHandler*>(this)->ListAliases(aliases);
  writer.WriteListBegin();
  for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) {
    writer.WriteString(it->Name);
    writer.WriteString(it->Path);
  }
  writer.WriteListEnd();
}

// ---- Simple handler ------------------------------------------------------------------------

TzkSimpleAliasHandler::~TzkSimpleAliasHandler() { ClearAliases(); }

void TzkSimpleAliasHandler::ClearAliases() {
  TzkPortalWriteGuard g(portal_);
  aliases_.clear();
}

TzkErrorCode TzkSimpleAliasHandler::AddAlias(std::string_view alias, std::string_view path) {
  // Checked before the portal is taken, since only the arguments are involved.
  if (!IsStorablePath(path) || !IsStorableName(alias)) return EzkBaseException::ParkError(zkErrInvalidParameter, {});
  TzkPortalWriteGuard g(portal_);
  // On an equal name emplace leaves the stored path as it is. The map's order ignores letter case,
  // so adding "DATA" when "Data" exists is refused.
  if (!aliases_.emplace(std::string(alias), std::string(path)).second)
    return EzkBaseException::ParkError(zkErrNameNotUnique, {});
  return 0;
}

TzkErrorCode TzkSimpleAliasHandler::DeleteAlias(std::string_view alias) {
  TzkPortalWriteGuard g(portal_);
  const auto it = aliases_.find(alias);
  if (it == aliases_.end()) return EzkBaseException::ParkError(zkErrUnknownDatabase, {});
  aliases_.erase(it);
  return 0;
}

TzkErrorCode TzkSimpleAliasHandler::GetAliasPath(std::string_view alias, std::string& path) {
  TzkPortalReadGuard g(portal_);
  const auto it = aliases_.find(alias);
  if (it == aliases_.end()) return EzkBaseException::ParkError(zkErrUnknownDatabase, {});
  // The caller's string is written only on success.
  path = it->second;
  return 0;
}

TzkErrorCode TzkSimpleAliasHandler::ListAliases(TzkAliasList& list) {
  TzkPortalReadGuard g(portal_);
  list.clear();
  list.reserve(aliases_.size());
  for (const auto& [name, path] : aliases_) list.push_back({name, path});
  return 0;
}

TzkErrorCode TzkSimpleAliasHandler::ModifyAlias(std::string_view alias, std::string_view newAlias,
                                                std::string_view newPath) {
  // Empty arguments pass these checks, as they mean "keep the current one" below.
  if (!IsStorablePath(newPath) || !IsStorableName(newAlias))
    return EzkBaseException::ParkError(zkErrInvalidParameter, {});
  TzkPortalWriteGuard g(portal_);
  const auto it = aliases_.find(alias);
  if (it == aliases_.end()) return EzkBaseException::ParkError(zkErrUnknownDatabase, {});
  // Copied rather than referenced, because the rename below erases the entry that holds the old
  // path.
  const std::string path = newPath.empty() ? it->second : std::string(newPath);
  // This comparison is case-sensitive although the map's is not, so "data" to "Data" counts as a
  // rename: the lookup then finds the alias itself, which is no clash.
  if (!newAlias.empty() && newAlias != it->first) {
    // The new name is checked before anything changes, the alias itself
    // excepted (a change of letter case only), so a clash keeps the alias.
    const auto clash = aliases_.find(newAlias);
    if (clash != aliases_.end() && clash != it) return EzkBaseException::ParkError(zkErrNameNotUnique, {});
    // Map keys cannot be changed in place, so a rename erases and inserts. Both happen under one
    // write guard, so no lookup sees the alias missing.
    aliases_.erase(it);
    aliases_.emplace(std::string(newAlias), path);
    return 0;
  }
  it->second = path;
  return 0;
}
