/*
 * Exercises a server session on a started engine: alias and password tables, opening databases by
 * path or alias, transaction contexts, share modes, class lists, the default locale and the lock
 * conflict text. The tests reach the engine mostly through the fixture's session and read the
 * effect back through lists, counts, paths or folder identity. Aliases and folders are seen
 * through the engine as well, so some tests use its alias handler or folder count directly.
 * Table-driven tests come in two kinds: the alias and password steps build on one another and must
 * keep their order, while the share mode cases each open their databases afresh.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "zkllStreams.h"
#include "zksdDataDictionary.h"
#include "zksrAliasHandler.h"
#include "zksrFileSystemPosix.h"
#include "zksrServerEngineTestUtils.h"

namespace {

// Every test begins with Start() from the base fixture, so a session and engine are in place
// before the test body runs.
class SessionTest : public ServerEngineTest {
 protected:
  void SetUp() override { Start(); }
  // Joins the session's alias lines into one string, so that a single comparison covers names,
  // paths and order: the lines abc=/data/a and Other=/data/o give "abc=/data/a;Other=/data/o;",
  // and no aliases give "". It uses EXPECT because ASSERT can't be used in a function that returns
  // a value.
  std::string Aliases() {
    TStringList list;
    EXPECT_EQ(0, Session().ListAliases(list));
    std::string text;
    for (const std::string& line : list) text += line + ";";
    return text;
  }
};

TEST_F(SessionTest, AliasTable) {
  TzkServerSession& s = Session();
  struct Step {
    const char* what;
    // The call is stored, not run, when the table is built; it runs in the loop below, so each
    // step meets the state left by the steps before it.
    std::function<TzkErrorCode()> call;
    TzkErrorCode code;
    const char* aliases;  // after the step
  };
  // A refused step repeats the alias text of the step before it, which proves that an error
  // changes nothing. Names match without regard to case but keep their given spelling: "ABC" is a
  // duplicate of "abc" when added, yet renaming abc to ABC succeeds, since the only match is the
  // alias itself. An empty argument to ModifyAlias leaves that part alone, so ("ABC", "",
  // "/data/b") changes the path and the name stays abc. Inserting or moving a step means reworking
  // the expected text of those after it.
  const Step steps[] = {
      {"add", [&] { return s.AddAlias("abc", "/data/a"); }, 0, "abc=/data/a;"},
      {"add a second", [&] { return s.AddAlias("Other", "/data/o"); }, 0, "abc=/data/a;Other=/data/o;"},
      {"case-only duplicate", [&] { return s.AddAlias("ABC", "/x"); }, zkErrNameNotUnique, "abc=/data/a;Other=/data/o;"},
      {"empty name to add", [&] { return s.AddAlias("", "/x"); }, zkErrInvalidAliasName, "abc=/data/a;Other=/data/o;"},
      {"invalid name", [&] { return s.AddAlias(" x", "/x"); }, zkErrInvalidAliasName, "abc=/data/a;Other=/data/o;"},
      {"path with ;", [&] { return s.AddAlias("semi", "/data/a;b"); }, zkErrInvalidParameter,
       "abc=/data/a;Other=/data/o;"},
      {"path with a line break", [&] { return s.AddAlias("nl", "/data/a\nb"); }, zkErrInvalidParameter,
       "abc=/data/a;Other=/data/o;"},
      {"modify with empty arguments", [&] { return s.ModifyAlias("abc", "", ""); }, 0, "abc=/data/a;Other=/data/o;"},
      {"modify the path", [&] { return s.ModifyAlias("ABC", "", "/data/b"); }, 0, "abc=/data/b;Other=/data/o;"},
      {"rename onto another alias", [&] { return s.ModifyAlias("abc", "other", ""); }, zkErrNameNotUnique,
       "abc=/data/b;Other=/data/o;"},
      {"modify to a path with ;", [&] { return s.ModifyAlias("abc", "", "/a;b"); }, zkErrInvalidParameter,
       "abc=/data/b;Other=/data/o;"},
      {"case-only rename", [&] { return s.ModifyAlias("abc", "ABC", ""); }, 0, "ABC=/data/b;Other=/data/o;"},
      {"rename and move", [&] { return s.ModifyAlias("abc", "Third", "/data/t"); }, 0,
       "Other=/data/o;Third=/data/t;"},
      {"modify unknown", [&] { return s.ModifyAlias("none", "", "/x"); }, zkErrUnknownDatabase,
       "Other=/data/o;Third=/data/t;"},
      {"modify empty name", [&] { return s.ModifyAlias("", "x", ""); }, zkErrUnknownDatabase,
       "Other=/data/o;Third=/data/t;"},
      {"delete unknown", [&] { return s.DeleteAlias("none"); }, zkErrUnknownDatabase, "Other=/data/o;Third=/data/t;"},
      {"delete empty name", [&] { return s.DeleteAlias(""); }, zkErrUnknownDatabase, "Other=/data/o;Third=/data/t;"},
      {"delete", [&] { return s.DeleteAlias("OTHER"); }, 0, "Third=/data/t;"},
  };
  for (const Step& step : steps) {
    // The step must run in a statement before the one that calls Aliases(), because the listing is
    // expected to show its effect.
    EXPECT_EQ(step.code, step.call()) << step.what;
    EXPECT_EQ(step.aliases, Aliases()) << step.what;
  }
  std::string path;
  EXPECT_EQ(0, s.GetAliasPath("third", path));
  EXPECT_EQ("/data/t", path);
  EXPECT_EQ(zkErrUnknownDatabase, s.GetAliasPath("gone", path));
}

// Takes aliases through both stored forms, the settings text and the stream. The handler belongs
// to the session's engine, so what is changed on it shows up in the session's listing.
TEST_F(SessionTest, AliasSettingsAndStream) {
  TzkBaseAliasHandler& handler = *engine_->AliasHandler();
  TStringList lines;
  TzkStringListSettingsStore store(lines);
  store.WriteString("Aliases", "Hotel=/data/h;Main=/data/m");
  handler.ReadSettings(store);
  EXPECT_EQ("Hotel=/data/h;Main=/data/m;", Aliases());
  ASSERT_EQ(0, handler.AddAlias("Zed", "/data/z"));
  handler.WriteSettings(store);
  // The settings value separates entries with ";" and has none at the end; the final one in the
  // listings above comes from the Aliases() helper. This separator is also why a path such as
  // "/data/a;b" could not be read back as one entry.
  EXPECT_EQ("Hotel=/data/h;Main=/data/m;Zed=/data/z", lines.Values("Aliases"));

  // An alias whose name is no valid object name is kept but not listed.
  ASSERT_EQ(0, handler.AddAlias("$sys", "/data/s"));
  ASSERT_EQ(0, handler.AddAlias("bad*name", "/data/b"));
  EXPECT_EQ("$sys=/data/s;Hotel=/data/h;Main=/data/m;Zed=/data/z;", Aliases());
  // Removed before the stream is written, so the four aliases listed above are the whole table and
  // the count of 4 below holds.
  ASSERT_EQ(0, handler.DeleteAlias("bad*name"));

  TzkMemoryStream stream;
  {
    // The inner block destroys the writer before the stream is rewound, so all its work on the
    // stream is over when reading starts.
    TzkWriter writer(stream);
    handler.WriteToStream(writer);
  }
  auto other = TComponent::Create<TzkServerEngine>();
  other->SetName("Engine");
  stream.SetPosition(0);
  {
    TzkReader reader(stream);
    other->AliasHandler()->ReadFromStream(reader);
  }
  TzkAliasList aliases;
  ASSERT_EQ(0, other->AliasHandler()->ListAliases(aliases));
  // Stops the test on a wrong count, since index 3 below needs four entries.
  ASSERT_EQ(4u, aliases.size());
  EXPECT_EQ("$sys", aliases[0].Name);
  EXPECT_EQ("/data/z", aliases[3].Path);
}

// Passwords, unlike alias names, are told apart by case: "Secret" and "secret" count as two, and
// removing "SECRET" finds neither. The count after a refused step equals the one before it.
TEST_F(SessionTest, Passwords) {
  TzkServerSession& s = Session();
  struct Step {
    const char* what;
    std::function<TzkErrorCode()> call;
    TzkErrorCode code;
    int count;
  };
  const Step steps[] = {
      {"add", [&] { return s.AddPassword("Secret"); }, 0, 1},
      {"case differs", [&] { return s.AddPassword("secret"); }, 0, 2},
      {"duplicate", [&] { return s.AddPassword("Secret"); }, zkErrNameNotUnique, 2},
      {"empty add", [&] { return s.AddPassword(""); }, zkErrInvalidParameter, 2},
      {"empty remove", [&] { return s.RemovePassword(""); }, zkErrInvalidParameter, 2},
      {"remove unknown", [&] { return s.RemovePassword("SECRET"); }, zkErrObjectNotFound, 2},
      {"remove", [&] { return s.RemovePassword("Secret"); }, 0, 1},
      {"clear", [&] { return s.ClearPasswords(); }, 0, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.code, step.call()) << step.what;
    EXPECT_EQ(step.count, s.Passwords().Count()) << step.what;
  }
}

// Folders are compared by identity: different spellings of one directory must lead to the same
// folder object. The blanks around the alias path, the ".." part, the trailing slash and the
// letter case all make no difference here.
TEST_F(SessionTest, OpenDatabaseFindsOneFolderPerDirectory) {
  fs_.CreateFolder("/data/db");
  fs_.CreateFolder("/data/x");
  ASSERT_EQ(0, Session().AddAlias("Hotel", "  /data/db  "));
  TzkServerObjectPtr<TzkAbstractDatabase> byAlias, byPath, dotted, caseVariant, memory, memory2, hashed;
  ASSERT_EQ(0, Open(byAlias, "hotel", "name"));
  ASSERT_EQ(0, Open(byPath, "/data/db"));
  ASSERT_EQ(0, Open(dotted, "/data/x/../db/"));
  ASSERT_EQ(0, Open(caseVariant, "/DATA/Db"));
  EXPECT_EQ("hotel", static_cast<TzkServerDatabase*>(byAlias.get())->AliasName());  // as the caller wrote it
  for (auto* d : {&byPath, &dotted, &caseVariant}) EXPECT_EQ(FolderOf(byAlias), FolderOf(*d));
  // The folder has one normalized path ending in a slash. The database opened as "/DATA/Db"
  // reports this same path, not its own spelling.
  EXPECT_EQ("/data/db/", FolderOf(byAlias)->Path());
  std::string path;
  ASSERT_EQ(0, caseVariant->GetPath(path));
  EXPECT_EQ("/data/db/", path);

  ASSERT_EQ(0, Open(memory, ""));
  // A path of blanks counts as empty and so shares the unnamed in-memory folder. A name after "#"
  // gives a separate in-memory folder, again matched without regard to case.
  ASSERT_EQ(0, Open(memory2, "  "));
  ASSERT_EQ(0, Open(hashed, "#Mem"));
  EXPECT_TRUE(FolderOf(memory)->IsInMemory());
  EXPECT_EQ(FolderOf(memory), FolderOf(memory2));
  EXPECT_NE(FolderOf(memory), FolderOf(hashed));
  TzkServerObjectPtr<TzkAbstractDatabase> hashed2;
  ASSERT_EQ(0, Open(hashed2, "#MEM"));
  EXPECT_EQ(FolderOf(hashed), FolderOf(hashed2));
  // Eight open databases rest on three folders: /data/db, the unnamed in-memory one and #Mem.
  EXPECT_EQ(3, engine_->FolderCount());

  struct Case {
    const char* what;
    std::string_view path, kind;
    TzkErrorCode code;
  };
  // An empty string is an error only as an alias name; as a path it opened the in-memory folder
  // above.
  const Case failures[] = {
      {"missing folder", "/data/none", "Path", zkErrAliasFolderMissing},
      {"a file, not a folder", "/data/file", "Path", zkErrAliasFolderMissing},
      {"unknown alias", "Nobody", "Name", zkErrUnknownDatabase},
      {"empty alias", "", "Name", zkErrUnknownDatabase},
      {"unknown kind", "/data/db", "Folder", zkErrNotSupported},
  };
  WriteRaw("/data/file", {1});
  for (const Case& c : failures) {
    TzkServerObjectPtr<TzkAbstractDatabase> database;
    EXPECT_EQ(c.code, Open(database, c.path, c.kind)) << c.what;
    EXPECT_EQ(nullptr, database) << c.what;
  }
  // The count is still 3, so the failed opens left no folder behind in the engine.
  EXPECT_EQ(3, engine_->FolderCount());
}

TEST_F(SessionTest, OpenDatabaseKeepsCaseVariantDirectoriesApart) {
  // Both spellings exist on disk: two directories, two folders.
  TzkPosixFileSystem posix;
  // Declared after posix, so it is destroyed first and never outlives the file system it refers
  // to.
  TzkFileSystemOverride override(posix);
  std::string pattern = (std::filesystem::temp_directory_path() / "zksrsession_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so from here on the string holds the real
  // directory name. The test needs a disk that tells "A" from "a".
  ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
  std::filesystem::create_directory(pattern + "/A");
  std::filesystem::create_directory(pattern + "/a");
  {
    TzkServerObjectPtr<TzkAbstractDatabase> upper, lower;
    ASSERT_EQ(0, Open(upper, pattern + "/A"));
    ASSERT_EQ(0, Open(lower, pattern + "/a/"));
    EXPECT_NE(FolderOf(upper), FolderOf(lower));
  }
  // The order matters: the block above has released the databases, then the session goes, then the
  // engine is deactivated, and only then is the directory removed.
  session_.reset();
  engine_->SetActive(false);  // the folders write their numbers while the disk is installed
  std::filesystem::remove_all(pattern);
}

// A database accepts a transaction context only from the session that opens it. A refused open
// leaves the pointer null, which lets the test use it for both refusals.
TEST_F(SessionTest, OpenDatabaseChecksTheTransactionContext) {
  TzkAbstractTransContext* own = nullptr;
  ASSERT_EQ(0, Session().CreateTransContext(own, 0));
  TzkServerObjectPtr<TzkAbstractDatabase> database;
  ASSERT_EQ(0, Open(database, "/data", "Path", own));
  EXPECT_EQ(own, database->GetTransContext());

  TzkServerObjectPtr<TzkAbstractSession> other;
  ASSERT_EQ(0, engine_->OpenSession(other, "", 0, "", ""));
  TzkAbstractTransContext* foreign = nullptr;
  ASSERT_EQ(0, other->CreateTransContext(foreign, 0));
  TzkServerObjectPtr<TzkAbstractDatabase> refused;
  EXPECT_EQ(zkErrDifferentSessions, Open(refused, "/data", "Path", foreign));
  EXPECT_EQ(nullptr, refused);

  // Memory that holds no live object of the class.
  alignas(16) unsigned char junk[256] = {};
  EXPECT_EQ(zkErrInvalidHandle, Open(refused, "/data", "Path", reinterpret_cast<TzkAbstractTransContext*>(junk)));
  EXPECT_EQ(nullptr, refused);
}

// The expected code is that of the second open. The check works both ways: the second open mode
// must suit the first share mode, and the second share mode must suit the first open mode. So a
// no-writers share admits a later reader but refuses a later writer, and is itself refused while a
// writer is open. A share mode of 0 admits nobody, not even a reader.
TEST_F(SessionTest, ShareModesOfOneFolder) {
  struct Case {
    const char* what;
    uint8_t firstShare, firstOpen, secondShare, secondOpen;
    TzkErrorCode code;
  };
  const Case cases[] = {
      {"shared twice", zkShareShared, zkOpenReadWrite, zkShareShared, zkOpenReadWrite, 0},
      {"exclusive first", 0, zkOpenReadWrite, zkShareShared, zkOpenReadOnly, zkErrNeedExclusive},
      {"exclusive second", zkShareShared, zkOpenReadOnly, 0, zkOpenReadOnly, zkErrNeedExclusive},
      {"writer after no-writers", zkShareNoWriters, zkOpenReadOnly, zkShareShared, zkOpenReadWrite,
       zkErrNeedExclusive},
      {"reader after no-writers", zkShareNoWriters, zkOpenReadOnly, zkShareShared, zkOpenReadOnly, 0},
      {"no-writers after a writer", zkShareShared, zkOpenReadWrite, zkShareNoWriters, zkOpenReadOnly,
       zkErrNeedExclusive},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that both databases are released before the next case; otherwise
    // their share modes would affect its result.
    TzkServerObjectPtr<TzkAbstractDatabase> first, second;
    ASSERT_EQ(0, Session().OpenDatabase(first, "Path", 0, c.firstShare, c.firstOpen, nullptr, "/data")) << c.what;
    EXPECT_EQ(c.code, Session().OpenDatabase(second, "Path", 0, c.secondShare, c.secondOpen, nullptr, "/data"))
        << c.what;
  }
}

TEST_F(SessionTest, ListEngineClasses) {
  TStringList list;
  ASSERT_EQ(0, Session().ListEngineClasses(zkEngineClassesEncryption, list));
  ASSERT_GE(list.Count(), 2);
  // For encryption, entry 0 is an empty name and the named classes start at 1, which is where the
  // loop below begins.
  EXPECT_EQ("", list[0]);
  EXPECT_NE("", list[1]);
  for (int i = 1; i < list.Count(); ++i) EXPECT_NE("", list[i]);

  for (int32_t kind : {zkEngineClassesAutoInc, zkEngineClassesRecord, zkEngineClassesBlob,
                       zkEngineClassesDefaultValue, zkEngineClassesValidation}) {
    ASSERT_EQ(0, Session().ListEngineClasses(kind, list)) << kind;
    EXPECT_GT(list.Count(), 0) << kind;
  }
  // The extra line makes sure the list is not empty, so the count of 0 shows that a refused kind
  // clears what the caller passed in.
  list.Add("stale");
  EXPECT_EQ(zkErrObjectNotFound, Session().ListEngineClasses(2, list));
  EXPECT_EQ(0, list.Count());
  EXPECT_EQ(zkErrObjectNotFound, Session().ListEngineClasses(8, list));
}

// The first GetDefaultLocale call settles the result for the life of the session. Setting the
// property later still succeeds, but the same object with 1033 comes back, not 1031. A failed
// first read is kept too: after "not a number" a valid "1033" still gives null. The second half
// needs a session of its own because the first has already read its locale.
TEST_F(SessionTest, DefaultLocaleIsReadOnce) {
  TzkServerSession& s = Session();
  ASSERT_EQ(0, s.SetProperty("SQL_DEFAULT_LOCALE", "1033"));
  TzkLocaleDescriptor* locale = s.GetDefaultLocale();
  ASSERT_NE(nullptr, locale);
  EXPECT_EQ(1033, locale->GetLocale());
  ASSERT_EQ(0, s.SetProperty("SQL_DEFAULT_LOCALE", "1031"));
  EXPECT_EQ(locale, s.GetDefaultLocale());
  EXPECT_EQ(1033, s.GetDefaultLocale()->GetLocale());

  TzkServerObjectPtr<TzkAbstractSession> other;
  ASSERT_EQ(0, engine_->OpenSession(other, "", 0, "", ""));
  auto& second = static_cast<TzkServerSession&>(*other);
  ASSERT_EQ(0, second.SetProperty("SQL_DEFAULT_LOCALE", "not a number"));
  EXPECT_EQ(nullptr, second.GetDefaultLocale());
  ASSERT_EQ(0, second.SetProperty("SQL_DEFAULT_LOCALE", "1033"));
  EXPECT_EQ(nullptr, second.GetDefaultLocale());  // read once, also when it gave none
}

TEST_F(SessionTest, LockConflictLinesAreTheStatusText) {
  TzkServerObjectPtr<TzkAbstractSession> session;
  ASSERT_EQ(0, engine_->OpenSession(session, "Clerk", 0, "Desk 4", ""));
  TStringList lines, status;
  // The first cast goes down to the concrete session, the second selects its lock interface,
  // through which the description is requested.
  static_cast<const IzkLockSession&>(static_cast<TzkServerSession&>(*session)).AddLockConflictDescription(lines);
  session->GetStatusText(status);
  EXPECT_EQ(status, lines);
  EXPECT_NE(std::string::npos, lines.Text().find("Clerk"));
  EXPECT_EQ(20706, static_cast<TzkServerSession&>(*session).GetClientVersion());
}

}  // namespace
