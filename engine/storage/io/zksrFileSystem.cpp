/*
 * Implements the platform-independent half of the file-system layer on top of the Do...
 * primitives, which return 0 or an error number. A path typically goes through three steps:
 * conversion from the engine's ANSI encoding to UTF-8, Resolve to find the stored spelling
 * whatever its letter case, then the primitive. Operations turn a nonzero result into an
 * exception, while queries such as GetInfo or FreeSpace turn it into an empty or neutral value.
 * The process uses one file system at a time, held in an atomic pointer that falls back to the
 * POSIX one.
 */
#include "zksrFileSystem.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zksrFileSystemPosix.h"

namespace {

bool IsAscii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keeps a lone "/" so that the root does not become an empty path: "a/b//" gives "a/b", "//" gives
// "/".
std::string StripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Splits "a/b/c" into "a/b" and "c", "/c" into "/" and "c", "c" into "" and "c".
std::pair<std::string, std::string> SplitPath(const std::string& p) {
  const size_t pos = p.rfind('/');
  if (pos == std::string::npos) return {std::string(), p};
  if (pos == 0) return {std::string("/"), p.substr(1)};
  return {p.substr(0, pos), p.substr(pos + 1)};
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Strips first, so that "db/" counts as the entry "db" and not as an empty name inside "db". A
// bare name has no folder part and yields ".", which a primitive can open.
std::string OsFolderOf(const std::string& osPath) {
  const std::string folder = SplitPath(StripTrailingSlashes(osPath)).first;
  return folder.empty() ? std::string(".") : folder;
}

// Null stands for the POSIX file system. The object is not owned here, so it must outlive its use.
std::atomic<TzkFileSystem*> gFileSystem{nullptr};

}  // namespace

// ---- Names -------------------------------------------------------------------

std::string zkFileNameToOS(std::string_view name) {
  // ASCII bytes are the same in both encodings, so only names with higher bytes take the way
  // through wide characters.
  if (IsAscii(name)) return std::string(name);
  return zkWideToUtf8(zkAnsiToWide(name));
}

std::string zkFileNameFromOS(std::string_view osName) {
  if (IsAscii(osName)) return std::string(osName);
  return zkWideToAnsi(zkUtf8ToWide(osName));
}

// Compares one code point at a time after simple case folding, so names of different byte length
// can still match. Folding maps one character to one character: "ß" does not match "ss", and a
// precomposed accent does not match a combining one.
bool zkSameFileNameOS(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  const int32_t na = static_cast<int32_t>(a.size());
  const int32_t nb = static_cast<int32_t>(b.size());
  int32_t ia = 0, ib = 0;
  while (ia < na && ib < nb) {
    // U8_NEXT moves the index past the sequence, so the start is kept for the ill-formed case
    // below.
    const int32_t startA = ia, startB = ib;
    UChar32 ca, cb;
    U8_NEXT(pa, ia, na, ca);
    U8_NEXT(pb, ib, nb, cb);
    // An ill-formed sequence compares by its first byte, kept apart from any
    // character by an offset past the Unicode range.
    ca = ca < 0 ? 0x110000 + pa[startA] : u_foldCase(ca, U_FOLD_CASE_DEFAULT);
    cb = cb < 0 ? 0x110000 + pb[startB] : u_foldCase(cb, U_FOLD_CASE_DEFAULT);
    if (ca != cb) return false;
  }
  // Both names must be used up: "ab" against "abc" leaves the loop with no difference found, but
  // one byte is left over.
  return ia == na && ib == nb;
}

std::string zkSystemTempFolder() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string folder = env && *env ? std::string(env) : std::string("/tmp");
  return zkFileNameFromOS(StripTrailingSlashes(folder));
}

// Yields local time, using the UTC offset in force at that moment, daylight saving included. For
// example, 0 seconds at an offset of 3600 gives 25569 + 3600/86400, about 25569.0417.
TDateTime zkUnixTimeToDateTime(int64_t seconds, int64_t nanoseconds) {
  const time_t secs = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&secs, &local);
  // Local seconds since the Unix epoch, then days since 1899-12-30 (25569
  // days before 1970-01-01).
  const double localSecs =
      static_cast<double>(seconds + local.tm_gmtoff) + static_cast<double>(nanoseconds) / 1e9;
  return 25569.0 + localSecs / 86400.0;
}

// ---- Errors --------------------------------------------------------------------

void zkRaiseFileErrorText(TzkErrorCode code, std::string_view actionText, int errorNumber) {
  // Copy, delete and rename get their own exception class, so callers can catch them apart from
  // access, read and write errors.
  if (code == zkFsErrCopy || code == zkFsErrDelete || code == zkFsErrRename)
    throw EzkBaseException::CreateOSError<EzkFileManagementException>(code, actionText, errorNumber);
  throw EzkBaseException::CreateOSError<EzkFileSystemException>(code, actionText, errorNumber);
}

void zkRaiseFileError(TzkErrorCode code, std::string_view action, std::string_view name, int errorNumber) {
  zkRaiseFileErrorText(code, zkFormat("%s (\"%s\")", action, name), errorNumber);
}

// A short read, as at the end of the file, is an error here, whereas ReadAt just returns the
// smaller count. The buffer may then be partly filled.
void IzkFile::ReadExactAt(void* buffer, size_t count, int64_t offset) {
  const size_t got = ReadAt(buffer, count, offset);
  if (got != count)
    throw EzkFileSystemException(
        zkFsErrRead, zkFormat("INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]", Name(), count));
}

// ---- Letter-case lookup -----------------------------------------------------------

std::string TzkFileSystem::FindEntry(const std::string& osFolder, const std::string& name) {
  std::vector<std::pair<std::string, TzkEntryType>> entries;
  // A folder that cannot be listed leaves the name as given, so the lookup itself reports no
  // error.
  if (DoList(osFolder.empty() ? std::string(".") : osFolder, entries) != 0) return name;
  // Several spellings can exist when something else created them; the
  // byte-wise smallest wins so that the choice does not depend on the order
  // of the listing.
  const std::string* best = nullptr;
  for (const auto& entry : entries)
    if (zkSameFileNameOS(entry.first, name) && (!best || entry.first < *best)) best = &entry.first;
  // Without a match the requested spelling is returned, which is how a new file gets the letter
  // case its creator asked for.
  return best ? *best : name;
}

// Tries the path as given first, so an exact spelling wins and costs one DoStat. Otherwise the
// parent is resolved recursively and the leaf looked up in it. With "/Data/Orders.dat" stored on a
// case-sensitive volume, "/data/orders.dat" fails, "/data" becomes "/Data" through the listing of
// "/", and the leaf then becomes "Orders.dat".
std::string TzkFileSystem::Resolve(const std::string& osPath) {
  std::string p = StripTrailingSlashes(osPath);
  if (p.empty()) return p;
  TzkFileInfo info;
  if (DoStat(p, info) == 0) return p;
  auto [parent, leaf] = SplitPath(p);
  // These have no spelling to look up, and the recursion must not treat them as names.
  if (leaf.empty() || leaf == "." || leaf == "..") return p;
  const std::string folder = (parent.empty() || parent == "/") ? parent : Resolve(parent);
  return JoinPath(folder, FindEntry(folder, leaf));
}

// ---- Files -----------------------------------------------------------------------

std::unique_ptr<IzkFile> TzkFileSystem::Open(std::string_view path, const TzkOpenOptions& options) {
  const std::string os = Resolve(zkFileNameToOS(path));
  const std::string display = zkFileNameFromOS(os);
  // Resolve has already returned the spelling of an existing entry, so creating "a.dat" is refused
  // when "A.DAT" is there.
  if (options.Creation == TzkFileCreation::CreateNew) {
    TzkFileInfo info;
    if (DoStat(os, info) == 0) zkRaiseFileError(zkFsErrAccess, "OpenFile", display, EEXIST);
  }
  std::unique_ptr<IzkFile> file;
  if (const int err = DoOpen(os, display, options, file)) zkRaiseFileError(zkFsErrAccess, "OpenFile", display, err);
  return file;
}

std::unique_ptr<IzkFile> TzkFileSystem::CreateTempFile(std::string_view folder, std::string_view nameHint) {
  // An empty folder argument selects the system's temporary folder.
  const std::string osFolder = Resolve(zkFileNameToOS(folder.empty() ? zkSystemTempFolder() : std::string(folder)));
  const std::string display = JoinPath(zkFileNameFromOS(osFolder), std::string(nameHint));
  std::unique_ptr<IzkFile> file;
  if (const int err = DoCreateTemp(osFolder.empty() ? std::string(".") : osFolder, zkFileNameToOS(nameHint),
                                   display, file))
    zkRaiseFileError(zkFsErrAccess, "CreateTempFile", display, err);
  return file;
}

// ---- Names and folders ----------------------------------------------------------------

std::optional<TzkFileInfo> TzkFileSystem::GetInfo(std::string_view path) {
  TzkFileInfo info;
  // Every DoStat error ends here, not just a missing entry, so FileExists and FolderExists also
  // answer false when the entry cannot be examined.
  if (DoStat(Resolve(zkFileNameToOS(path)), info) != 0) return std::nullopt;
  return info;
}

bool TzkFileSystem::FileExists(std::string_view path) {
  const auto info = GetInfo(path);
  return info && info->Type == TzkEntryType::File;
}

bool TzkFileSystem::FolderExists(std::string_view path) {
  const auto info = GetInfo(path);
  return info && info->Type == TzkEntryType::Folder;
}

// Corrects letter case and drops trailing slashes, nothing more: a relative path stays relative,
// ".." stays in place and missing components keep the given spelling.
std::string TzkFileSystem::ExpandName(std::string_view path) {
  return zkFileNameFromOS(Resolve(zkFileNameToOS(path)));
}

std::optional<std::string> TzkFileSystem::CanonicalPath(std::string_view path) {
  // Each component in its stored spelling, resolved left to right so that
  // a ".." follows the component it leaves.
  const std::string os = zkFileNameToOS(path);
  // The leading slash is put back by hand, because the split below skips empty components and
  // would make the path relative.
  std::string spelled = !os.empty() && os.front() == '/' ? std::string("/") : std::string();
  size_t start = 0;
  while (start < os.size()) {
    size_t end = os.find('/', start);
    if (end == std::string::npos) end = os.size();
    if (end > start) spelled = Resolve(JoinPath(spelled, os.substr(start, end - start)));
    start = end + 1;
  }
  std::string real;
  if (DoRealPath(spelled, real) != 0) return std::nullopt;
  TzkFileInfo info;
  if (DoStat(real, info) != 0) return std::nullopt;
  // A folder's result ends in "/", a file's does not. The root already has its slash.
  if (info.Type == TzkEntryType::Folder && (real.empty() || real.back() != '/')) real += '/';
  return zkFileNameFromOS(real);
}

// Works on the path's text and DoStat alone. It starts from the root, so "a/b" gives "/a/b", and a
// ".." at the root stays there. Prefixes are checked without Resolve, so components should arrive
// in their stored spelling, as CanonicalPath passes them. realPath is set only on success.
int TzkFileSystem::DoRealPath(const std::string& osPath, std::string& realPath) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= osPath.size()) {
    size_t end = osPath.find('/', start);
    if (end == std::string::npos) end = osPath.size();
    const std::string part = osPath.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
      // A component that is not there cannot be left by a later "..".
      std::string prefix;
      for (const std::string& p : parts) prefix += "/" + p;
      TzkFileInfo info;
      if (const int err = DoStat(prefix, info)) return err;
    }
    start = end + 1;
  }
  std::string result(1, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(parts[i]);
  }
  result = Resolve(result);
  TzkFileInfo info;
  if (const int err = DoStat(result, info)) return err;
  realPath = result;
  return 0;
}

std::vector<TzkFolderEntry> TzkFileSystem::ListFolder(std::string_view path) {
  const std::string os = Resolve(zkFileNameToOS(path));
  std::vector<std::pair<std::string, TzkEntryType>> entries;
  if (const int err = DoList(os.empty() ? std::string(".") : os, entries))
    zkRaiseFileError(zkFsErrRead, "ListFolder", path, err);
  std::vector<TzkFolderEntry> result;
  result.reserve(entries.size());
  for (auto& entry : entries) result.push_back({zkFileNameFromOS(entry.first), entry.second});
  // Sorts by the bytes of the converted name, so the result does not depend on the order the
  // system lists entries in.
  std::sort(result.begin(), result.end(),
            [](const TzkFolderEntry& a, const TzkFolderEntry& b) { return a.Name < b.Name; });
  return result;
}

void TzkFileSystem::CreateFolder(std::string_view path) {
  const std::string os = Resolve(zkFileNameToOS(path));
  TzkFileInfo info;
  // Any entry blocks the name, file or folder, even one that differs only in letter case.
  if (DoStat(os, info) == 0) zkRaiseFileError(zkFsErrAccess, "CreateFolder", path, EEXIST);
  if (const int err = DoCreateFolder(os)) zkRaiseFileError(zkFsErrAccess, "CreateFolder", path, err);
}

void TzkFileSystem::DeleteFile(std::string_view path) {
  // Without an exact match, the entry that differs only in letter case is the one deleted.
  if (const int err = DoUnlink(Resolve(zkFileNameToOS(path)))) zkRaiseFileError(zkFsErrDelete, "DeleteFile", path, err);
}

void TzkFileSystem::RenameFile(std::string_view from, std::string_view to) {
  const auto fail = [&](int err) {
    zkRaiseFileErrorText(zkFsErrRename, zkFormat("RenameFile (from \"%s\" to \"%s\")", from, to), err);
  };
  const std::string osFrom = Resolve(zkFileNameToOS(from));
  const auto [parent, leaf] = SplitPath(StripTrailingSlashes(zkFileNameToOS(to)));
  // Only the folder is resolved; the leaf keeps the requested letter case, as it is to become the
  // new spelling.
  const std::string folder = (parent.empty() || parent == "/") ? parent : Resolve(parent);
  // Renaming "/d/a.dat" to "/d/A.dat" on a case-sensitive volume finds "/d/a.dat" here, which is
  // the source itself and so no obstacle. The target "/d/A.dat" still differs from the source, so
  // the rename goes ahead.
  const std::string existing = Resolve(JoinPath(folder, leaf));
  TzkFileInfo info;
  // Only the entry being renamed may answer to the target name (a change of
  // letter case); anything else is in the way.
  if (existing != osFrom && DoStat(existing, info) == 0) fail(EEXIST);
  const std::string target = JoinPath(folder, leaf);
  if (target == osFrom) return;
  if (const int err = DoRename(osFrom, target, false)) fail(err);
}

void TzkFileSystem::ReplaceFile(std::string_view from, std::string_view to) {
  const auto fail = [&](int err) {
    zkRaiseFileErrorText(zkFsErrRename, zkFormat("ReplaceFile (from \"%s\" to \"%s\")", from, to), err);
  };
  const std::string osFrom = Resolve(zkFileNameToOS(from));
  // The target is resolved in full, unlike in RenameFile, so a replaced file's stored spelling
  // lives on.
  const std::string osTo = Resolve(zkFileNameToOS(to));
  if (osFrom == osTo) return;
  if (const int err = DoRename(osFrom, osTo, true)) fail(err);
  // A rename changes folder entries, which need their own sync to survive a crash. An error raised
  // from here on comes after the rename has taken place.
  const std::string folderTo = OsFolderOf(osTo);
  const std::string folderFrom = OsFolderOf(osFrom);
  if (const int err = DoSyncFolder(folderTo)) fail(err);
  if (folderFrom != folderTo)
    if (const int err = DoSyncFolder(folderFrom)) fail(err);
}

void TzkFileSystem::LinkFile(std::string_view existing, std::string_view newPath) {
  const auto fail = [&](int err) {
    zkRaiseFileErrorText(zkFsErrCopy, zkFormat("LinkFile (from \"%s\" to \"%s\")", existing, newPath), err);
  };
  const std::string osExisting = Resolve(zkFileNameToOS(existing));
  const std::string osNew = Resolve(zkFileNameToOS(newPath));
  TzkFileInfo info;
  if (DoStat(osNew, info) == 0) fail(EEXIST);
  if (const int err = DoLink(osExisting, osNew)) fail(err);
}

void TzkFileSystem::CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  // Declared outside the try block so that the handler can tell how far the copy got. While it is
  // null the target was not opened, and nothing may be deleted.
  std::unique_ptr<IzkFile> target;
  try {
    std::unique_ptr<IzkFile> source = Open(from, {TzkFileAccess::Read, TzkFileCreation::OpenExisting, false});
    target = Open(to, {TzkFileAccess::Write,
                       failIfExists ? TzkFileCreation::CreateNew : TzkFileCreation::CreateAlways, false});
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> buffer(kChunk);
    int64_t offset = 0;
    for (;;) {
      // The offset advances by what was really read, so short reads are fine and only a count of 0
      // ends the loop. With full reads, a 2.5 MiB file takes chunks of 1, 1 and 0.5 MiB, then the
      // 0.
      const size_t got = source->ReadAt(buffer.data(), kChunk, offset);
      if (got == 0) break;
      target->WriteAt(buffer.data(), got, offset);
      offset += static_cast<int64_t>(got);
    }
    // Syncing and closing inside the try block makes a late write error count as a failed copy.
    target->DataSync();
    target->Close();
    source->Close();
  } catch (const EzkBaseException& e) {
    if (target) {
      // The copy is incomplete: take it away again.
      const std::string name = target->Name();
      // The name is copied first because reset destroys the object. The result of DoUnlink is
      // ignored, so the error reported is the one that stopped the copy.
      target.reset();
      DoUnlink(zkFileNameToOS(name));
    }
    zkRaiseFileErrorText(zkFsErrCopy, zkFormat("CopyFile (from \"%s\" to \"%s\")", from, to), e.GetOSError());
  }
}

void TzkFileSystem::SyncFolder(std::string_view path) {
  const std::string os = Resolve(zkFileNameToOS(path));
  if (const int err = DoSyncFolder(os.empty() ? std::string(".") : os))
    zkRaiseFileError(zkFsErrWrite, "SyncFolder", path, err);
}

// ---- Volumes -----------------------------------------------------------------------

int64_t TzkFileSystem::MaxFileSize(std::string_view path) {
  int64_t maxFileSize = 0, freeSpace = -1;
  if (DoVolumeInfo(Resolve(zkFileNameToOS(path)), maxFileSize, freeSpace) != 0) return 0;
  return maxFileSize;
}

int64_t TzkFileSystem::FreeSpace(std::string_view path) {
  // Failure is reported as -1, since 0 is a valid answer for a full volume; MaxFileSize uses 0 for
  // unknown.
  int64_t maxFileSize = 0, freeSpace = -1;
  if (DoVolumeInfo(Resolve(zkFileNameToOS(path)), maxFileSize, freeSpace) != 0) return -1;
  return freeSpace;
}

// ---- The process's file system --------------------------------------------------------

TzkFileSystem& zkFileSystem() noexcept {
  // The acquire load pairs with the exchange in zkSetFileSystem, so a thread that sees a new
  // pointer also sees the object fully built.
  TzkFileSystem* fs = gFileSystem.load(std::memory_order_acquire);
  return fs ? *fs : zkPosixFileSystem();
}

TzkFileSystem* zkSetFileSystem(TzkFileSystem* fs) noexcept {
  TzkFileSystem* previous = gFileSystem.exchange(fs, std::memory_order_acq_rel);
  // Never returns null, so a caller can restore the earlier state by passing the result back in.
  return previous ? previous : &zkPosixFileSystem();
}
