// Path helpers of the engine's files: joining and extending names, the
// folder of a path, and delete, rename and the volume's file-size limit
// through the file-system layer (zksrFileSystem). Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Joins a folder and a name with one "/" between them.
std::string zkJoinPath(std::string_view folder, std::string_view name);
std::string zkAddExtension(std::string_view name, std::string_view extension);
// Delete and rename through the file-system layer (15393 / 15394).
void zkDeleteFile(std::string_view name);
void zkRenameFile(std::string_view oldName, std::string_view newName);
// The largest file the volume of `path` allows; 0 when unknown.
int64_t zkGetMaxFileSize(std::string_view path);
// The folder part of a path including its trailing "/" ("" without one).
std::string zkFolderOf(std::string_view path);
