/*
 * Handles paths as plain text, without looking at the disk, and passes delete, rename and the size
 * limit on to whichever file system zkFileSystem() returns at the time of the call.
 */
#include "zksrFilePaths.h"

#include "zksrFileSystem.h"

// ---- Path helpers ---------------------------------------------------------------------

std::string zkJoinPath(std::string_view folder, std::string_view name) {
  std::string result(folder);
  if (!result.empty() && result.back() != '/') result += '/';
  result += name;
  return result;
}

std::string zkAddExtension(std::string_view name, std::string_view extension) {
  std::string result(name);
  result += '.';
  result += extension;
  return result;
}

void zkDeleteFile(std::string_view name) { zkFileSystem().DeleteFile(name); }

void zkRenameFile(std::string_view oldName, std::string_view newName) { zkFileSystem().RenameFile(oldName, newName); }

int64_t zkGetMaxFileSize(std::string_view path) { return zkFileSystem().MaxFileSize(path); }

// The cut falls after the last slash: "/db/a.dat" gives "/db/" and "/a" gives "/".
std::string zkFolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash + 1));
}
