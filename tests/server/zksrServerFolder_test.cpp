/*
 * Checks what the engine's folders do on disk: transaction numbers, journal recovery, table
 * operations and extender calls. A test starts the engine, opens a database on a path, takes the
 * folder behind it and compares results with the file list of the fixture's simulated file system,
 * which can fail single operations or drop unsynced changes in a crash. The journal class
 * installed by the constructor reports to gProbe, so recoveries and journal names can be checked.
 * Databases in databases_ keep their folders in use; tests that stop the engine clear them first,
 * then the session.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zksdServerDataDict.h"
#include "zksdServerTestUtils.h"
#include "zksrServerEngineTestUtils.h"
#include "zksrServerRootTable.h"
#include "zksrTestTable.h"

namespace {

// A journal class that counts folder recoveries (and can fail them) and
// records the journal names its engines get.
struct TJournalProbe {
  // Raised before a failure is thrown, so failed attempts count too.
  int recoveries = 0;
  bool failRecovery = false;
  std::string alias;
  std::vector<std::string> journals;
};
// A global because the journal class is given plain functions; the fixture's constructor resets it
// for each test.
TJournalProbe gProbe;

std::unique_ptr<TzkBaseJournalEngine> ProbeCreate(std::string fileName) {
  // Recorded before the move below takes the string away.
  gProbe.journals.push_back(fileName);
  return std::make_unique<Tzk1xRollbackJournalEngine>(std::move(fileName));
}
void ProbeRecover(std::string_view alias, std::string_view folder) {
  ++gProbe.recoveries;
  gProbe.alias = alias;
  if (gProbe.failRecovery) throw EzkBaseException(zkFsErrRead, "recovery failed");
  Tzk1xRollbackJournalEngine::Recover(alias, folder);
}
const TzkJournalEngineClass& ProbeClass() {
  static const TzkJournalEngineClass info("TJournalProbe", &Tzk1xRollbackJournalEngine::StaticClassInfo(),
                                          TzkJournalEngineClassOps{&ProbeCreate, &ProbeRecover});
  return info;
}

class FolderTest : public ServerEngineTest {
 protected:
  FolderTest() {
    gProbe = TJournalProbe{};
    // Installed before the engine starts, so folders opened later recover and journal through the
    // probe.
    zkSetJournalEngineClass(&ProbeClass());
  }
  // A started engine's folder for `path` (a database keeps it open).
  TzkServerFolder& OpenFolder(const std::string& path) {
    // Growing the vector may move the pointers in it, but not the folder whose reference is
    // returned; that one is good until the folder closes.
    databases_.emplace_back();
    EXPECT_EQ(0, Open(databases_.back(), path));
    return *FolderOf(databases_.back());
  }
  static std::unique_ptr<TzkServerDataDict> Dictionary(int files = 1) {
    auto dict = std::make_unique<TzkServerDataDict>();
    dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    // `files` counts the main file too, hence the start at 1: three files give the extensions x1
    // and x2 besides the main one.
    for (int i = 1; i < files; i++) {
      std::string extension = std::to_string(i);
      extension.insert(extension.begin(), 'x');
      dict->GetFilesDescriptor()->AddFile(extension, 0);
    }
    return dict;
  }
  static TzkErrorCode Create(TzkServerFolder& folder, const std::string& name, int files = 1,
                             const std::string& password = "", bool overwrite = false) {
    auto dict = Dictionary(files);
    return folder.CreateTable(overwrite, name, zkTableKindDisk, dict.get(), 0, password);
  }
  // The folder's files but the transaction number file and the journal
  // its transaction manager keeps between commits, which must never be
  // left complete there.
  std::vector<std::string> Files(const std::string& folder) {
    EXPECT_FALSE(zkFolderHasCompleteJournal(folder)) << folder;
    std::vector<std::string> names;
    for (const TzkFolderEntry& e : fs_.ListFolder(folder))
      if (e.Name != "zkTrans.cfg" && !IsJournal(e.Name)) names.push_back(e.Name);
    return names;
  }
  std::vector<std::string> Journals(const std::string& folder) {
    std::vector<std::string> names;
    for (const TzkFolderEntry& e : fs_.ListFolder(folder))
      if (IsJournal(e.Name)) names.push_back(e.Name);
    return names;
  }
  static bool IsJournal(const std::string& name) {
    // The length check comes first since size() - 4 would wrap around for shorter names. A bare
    // ".n$2" does not count, "12.n$2" does.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".n$2") == 0;
  }
  static std::string Names(TzkServerFolder& folder) {
    TStringList list;
    EXPECT_EQ(0, folder.GetTableNames(list));
    std::string text;
    for (const std::string& name : list) text += name + ";";
    return text;
  }
  ~FolderTest() override { databases_.clear(); }

  std::vector<TzkServerObjectPtr<TzkAbstractDatabase>> databases_;
};

// ---- Transaction numbers ------------------------------------------------------------------

TEST_F(FolderTest, TransactionNumberFileIsTrustedOnlyWhenCurrent) {
  // The stored number is used only if the file has exactly 8 bytes, holds a positive value and is
  // not older than a table file. In the other cases the folder rebuilds it as the highest table
  // stamp plus one: stamps 41 and 7 give 42. Were C.other counted, the result would be 901.
  Start();
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> prepare;
    int64_t expected;
  };
  auto cfg = [](const std::string& dir) { return dir + "/zkTrans.cfg"; };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, 42},
      {"seven bytes", [&](const std::string& d) { WriteRaw(cfg(d), std::vector<uint8_t>(7, 1)); }, 42},
      {"nine bytes", [&](const std::string& d) { WriteRaw(cfg(d), std::vector<uint8_t>(9, 1)); }, 42},
      {"older than a table file",
       [&](const std::string& d) {
         // 500 would be accepted on its own; only the table file written after it makes it
         // outdated. Swapping these two writes would turn the case into the valid one.
         WriteRaw(cfg(d), Int64Bytes(500));
         WriteTableStamp(d + "/A.zk1", 41);  // written after the number
       },
       42},
      {"value 0", [&](const std::string& d) { WriteRaw(cfg(d), Int64Bytes(0)); }, 42},
      {"negative", [&](const std::string& d) { WriteRaw(cfg(d), Int64Bytes(-5)); }, 42},
      {"valid", [&](const std::string& d) { WriteRaw(cfg(d), Int64Bytes(500)); }, 500},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "/data/t" + std::to_string(n++);
    fs_.CreateFolder(dir);
    WriteTableStamp(dir + "/A.zk1", 41);
    WriteTableStamp(dir + "/B.ZK1", 7);
    WriteTableStamp(dir + "/C.other", 900);  // not a table file
    // Runs after the stamps, so that a number file it writes is newer than those table files.
    c.prepare(dir);
    TzkServerFolder& folder = OpenFolder(dir);
    EXPECT_EQ(c.expected, folder.TransactionMgr().LoadedNumber()) << c.what;
    EXPECT_FALSE(folder.IsReadOnly()) << c.what;
    EXPECT_GE(engine_->BufferManager()->GetTransactionNumber(), c.expected) << c.what;
    // Saved at once: 8 bytes, above the number loaded.
    const auto bytes = ReadRaw(cfg(dir));
    ASSERT_EQ(8u, bytes.size()) << c.what;
    EXPECT_GT(Int64Of(bytes), c.expected) << c.what;
  }
  // A folder without table files starts at 1.
  fs_.CreateFolder("/data/empty");
  EXPECT_EQ(1, OpenFolder("/data/empty").TransactionMgr().LoadedNumber());
}

TEST_F(FolderTest, NumberIsWrittenAtCloseAndAnUnwritableFileMakesTheFolderReadOnly) {
  Start();
  fs_.CreateFolder("/data/w");
  TzkServerFolder& folder = OpenFolder("/data/w");
  const int64_t loaded = Int64Of(ReadRaw("/data/w/zkTrans.cfg"));
  const int64_t counter = engine_->BufferManager()->GetTransactionNumber();
  EXPECT_GE(counter, loaded);
  (void)folder;
  // A database belongs to a session and both to the engine, so they go in this order. `folder`
  // dangles once the engine stops.
  databases_.clear();
  session_.reset();
  engine_->SetActive(false);
  // Above the counter read while running, so the next start cannot give out a number used before.
  EXPECT_GT(Int64Of(ReadRaw("/data/w/zkTrans.cfg")), counter);

  // A transaction-number file that can be neither read as current nor
  // rewritten: the folder becomes read-only, databases open read-only.
  fs_.CreateFolder("/data/ro");
  WriteTableStamp("/data/ro/A.zk1", 41);
  // Seven bytes make the number unusable and the read-only mark blocks its replacement. Loading
  // still works out 41 + 1 = 42, but since that cannot be saved the folder, and the database on
  // it, turn read-only.
  WriteRaw("/data/ro/zkTrans.cfg", std::vector<uint8_t>(7, 0));
  fs_.SetReadOnly("/data/ro/zkTrans.cfg", true);
  Start();
  TzkServerFolder& ro = OpenFolder("/data/ro");
  EXPECT_TRUE(ro.IsReadOnly());
  EXPECT_EQ(42, ro.TransactionMgr().LoadedNumber());
  EXPECT_EQ(zkOpenReadOnly, static_cast<TzkServerDatabase*>(databases_.back().get())->OpenMode());
  EXPECT_EQ(nullptr, ro.TransactionMgr().CreateJournal(7));
  databases_.clear();
  session_.reset();
  engine_->SetActive(false);
  EXPECT_EQ(std::vector<uint8_t>(7, 0), ReadRaw("/data/ro/zkTrans.cfg"));
}

TEST_F(FolderTest, ReadOnlyEngineOnlyReadsAndMemoryFolderWritesNothing) {
  engine_->SetOptions(zkOption(seoReadOnly));
  Start();
  fs_.CreateFolder("/data/r");
  WriteRaw("/data/r/zkTrans.cfg", Int64Bytes(77));
  TzkServerFolder& folder = OpenFolder("/data/r");
  EXPECT_TRUE(folder.IsReadOnly());
  EXPECT_EQ(77, folder.TransactionMgr().LoadedNumber());
  TzkServerFolder& memory = OpenFolder("#Mem");
  EXPECT_TRUE(memory.IsInMemory());
  EXPECT_FALSE(memory.IsReadOnly());  // the read-only option is for disk folders
  EXPECT_EQ(1, memory.TransactionMgr().LoadedNumber());
  EXPECT_EQ(nullptr, memory.TransactionMgr().CreateJournal(7));
  databases_.clear();
  session_.reset();
  engine_->SetActive(false);
  // Neither opening nor closing advanced the stored number.
  EXPECT_EQ(Int64Bytes(77), ReadRaw("/data/r/zkTrans.cfg"));
  // The memory folder has no path; joining the file name to an empty one would put a file in the
  // root.
  EXPECT_FALSE(fs_.FileExists("/zkTrans.cfg"));
}

// ---- Journals and recovery ------------------------------------------------------------------

TEST_F(FolderTest, RecoveryRunsOnceAndAFailedOneIsRetried) {
  // Recovery belongs to the first opening of a folder. The count is 1 after the two openings of
  // /data/j, 2 after the failed try on /data/k, 3 after its retry, and stays 3 for the memory
  // folder. A failure leaves the folder unchecked, or the retry would skip recovery.
  Start();
  fs_.CreateFolder("/data/j");
  ASSERT_EQ(0, Session().AddAlias("Journal", "/data/j"));
  TzkServerObjectPtr<TzkAbstractDatabase> a, b;
  ASSERT_EQ(0, Open(a, "Journal", "Name"));
  // Alias and path lead to the same folder, so this opening recovers nothing; the probe keeps the
  // alias of the first one.
  ASSERT_EQ(0, Open(b, "/data/j"));
  EXPECT_EQ(1, gProbe.recoveries);
  EXPECT_EQ("Journal", gProbe.alias);
  EXPECT_TRUE(FolderOf(a)->JournalsChecked());
  a.reset();
  b.reset();

  fs_.CreateFolder("/data/k");
  gProbe.failRecovery = true;
  TzkServerObjectPtr<TzkAbstractDatabase> c;
  EXPECT_EQ(zkFsErrRead, Open(c, "/data/k"));
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(2, gProbe.recoveries);
  gProbe.failRecovery = false;
  ASSERT_EQ(0, Open(c, "/data/k"));
  EXPECT_EQ(3, gProbe.recoveries);
  EXPECT_TRUE(FolderOf(c)->JournalsChecked());
  // An in-memory folder has nothing to recover.
  TzkServerObjectPtr<TzkAbstractDatabase> m;
  ASSERT_EQ(0, Open(m, ""));
  EXPECT_EQ(3, gProbe.recoveries);
}

TEST_F(FolderTest, ReadOnlyFolderRefusesACompleteJournal) {
  engine_->SetOptions(zkOption(seoReadOnly));
  Start();
  const std::vector<uint8_t> complete = {'Z', 'K', 'J', 'H', 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  // Differs from the complete one only in bytes five to eight, which decide whether this read-only
  // folder can be opened.
  const std::vector<uint8_t> incomplete = {'Z', 'K', 'J', 'H', 0, 0, 0, 0, 2, 0, 0, 0};
  fs_.CreateFolder("/data/torn");
  WriteRaw("/data/torn/12.n$2", complete);
  TzkServerObjectPtr<TzkAbstractDatabase> database;
  EXPECT_EQ(zkErrDatabaseReadOnly, Open(database, "/data/torn"));
  TzkErrorCode code = 0;
  std::string message;
  // Open() returns just a code; the text with the folder's path is parked and fetched separately.
  EzkBaseException::GetParkedError(code, message);
  EXPECT_NE(std::string::npos, message.find("/data/torn/")) << message;
  EXPECT_EQ(0, gProbe.recoveries);  // a read-only folder never recovers

  fs_.CreateFolder("/data/clean");
  WriteRaw("/data/clean/12.n$2", incomplete);
  EXPECT_EQ(0, Open(database, "/data/clean"));
  EXPECT_EQ(0, gProbe.recoveries);
}

TEST_F(FolderTest, CommitOfAFileBoundToTheFolderJournalsInThatFolder) {
  Start();
  fs_.CreateFolder("/data/c");
  TzkServerFolder& folder = OpenFolder("/data/c");
  TzkTableFileOptions options;
  // Binding the file to the folder's transaction manager is what sends its journals to /data/c.
  options.Transactions = &folder.TransactionMgr();
  options.SyncAtCommit = true;
  auto file = zkCreateTableFile(*engine_->BufferManager(), "/data/c/T.zk1", options);
  zkCloseTableFile(*engine_->BufferManager(), file);
  // Must stop here when empty, as the loop below would then pass without checking a name.
  ASSERT_FALSE(gProbe.journals.empty());
  for (const std::string& name : gProbe.journals) {
    EXPECT_EQ(0u, name.rfind("/data/c/", 0)) << name;
    EXPECT_EQ(".n$2", name.substr(name.size() - 4)) << name;
  }
  // The journal stays for the folder's next commit, invalidated.
  EXPECT_EQ(std::vector<std::string>{"T.zk1"}, Files("/data/c"));
  EXPECT_EQ(1u, Journals("/data/c").size());
}

// ---- Table operations -----------------------------------------------------------------------

TEST_F(FolderTest, UniqueNamesRenameDeleteAndNames) {
  Start();
  TzkServerFolder& folder = OpenFolder("/data");
  ASSERT_EQ(0, Create(folder, "_PACK"));
  ASSERT_EQ(0, Create(folder, "_PACK1"));
  std::string name;
  // _PACK and _PACK1 are taken, so the suffix counts up to 2; a free name such as _REST comes back
  // without one.
  ASSERT_EQ(0, folder.GetUniqueTableName("_PACK", name));
  EXPECT_EQ("_PACK2", name);
  ASSERT_EQ(0, folder.GetUniqueTableName("_REST", name));
  EXPECT_EQ("_REST", name);

  // A lookup ignores case and accepts the table extension, but a name with a path in it is not
  // followed, even though it leads back to an existing file.
  EXPECT_EQ(0, folder.TableExists("_pack.ZK1"));
  EXPECT_EQ(zkErrObjectNotFound, folder.TableExists("_PACK3"));
  EXPECT_EQ(zkErrObjectNotFound, folder.TableExists("../data/_PACK"));

  // Onto an existing name: nothing renamed.
  EXPECT_EQ(zkErrTableExists, folder.RenameTable("_PACK", "_pack1", 0, TStringList()));
  EXPECT_EQ((std::vector<std::string>{"_PACK.zk1", "_PACK1.zk1"}), Files("/data"));
  // A case-only rename is no clash.
  ASSERT_EQ(0, folder.RenameTable("_PACK1", "_Pack1", 0, TStringList()));
  EXPECT_EQ((std::vector<std::string>{"_PACK.zk1", "_Pack1.zk1"}), Files("/data"));
  EXPECT_EQ(zkErrInvalidTableName, folder.RenameTable("_PACK", "a/b", 0, TStringList()));

  ASSERT_EQ(0, folder.DeleteTable("_Pack1", TStringList(), 0));
  EXPECT_EQ(std::vector<std::string>{"_PACK.zk1"}, Files("/data"));
  EXPECT_EQ(zkErrTableNotFound, folder.DeleteTable("_Pack1", TStringList(), 0));
  EXPECT_EQ(zkErrInvalidTableName, folder.DeleteTable("", TStringList(), 0));

  // Names: disk files and open tables merged; temporary kinds hidden.
  TzkServerRootTable* memory = nullptr;
  TzkServerRootTable* temporary = nullptr;
  auto dict = Dictionary();
  ASSERT_EQ(0, folder.CreateRootTable("<Mem>", "", memory, zkTableKindMemory, dict.get(), 0));
  ASSERT_EQ(0, folder.CreateRootTable("", "", temporary, zkTableKindDatabaseTemp, dict.get(), 0));
  WriteRaw("/data/Loose.ZK1", {});
  // <Mem> is open without a file, _PACK and Loose have files. Compared as lower-case letters, '_'
  // comes before 'l'; by plain character codes 'L' would come before '_', as in the file list at
  // the end of the test.
  EXPECT_EQ("<Mem>;_PACK;Loose;", Names(folder));  // sorted without regard to case
  EXPECT_EQ(zkErrObjectNotFound, folder.TableExists(temporary->TableName()));
  // An open table without files is renamed and deleted in memory.
  ASSERT_EQ(0, folder.RenameTable("<Mem>", "<Other>", 0, TStringList()));
  EXPECT_EQ(memory, folder.FindTable("<Other>"));
  ASSERT_EQ(0, folder.DeleteTable("<Other>", TStringList(), 0));
  EXPECT_EQ(nullptr, folder.FindTable("<Other>"));
  EXPECT_EQ((std::vector<std::string>{"Loose.ZK1", "_PACK.zk1"}), Files("/data"));
}

TEST_F(FolderTest, FailedThirdRenameIsUndoneAndAReportedRenameSurvivesACrash) {
  Start();
  TzkServerFolder& folder = OpenFolder("/data");
  ASSERT_EQ(0, Create(folder, "Three", 3));
  const std::vector<std::string> before = {"Three.x1", "Three.x2", "Three.zk1"};
  ASSERT_EQ(before, Files("/data"));
  // The third folder operation from here fails: two files of the table are already renamed and
  // must get their old names back.
  fs_.FailOperation(3, EIO, false, TzkFaultFileSystem::opFolder);
  EXPECT_EQ(zkErrFileRenameFailed, folder.RenameTable("Three", "Four", 0, TStringList()));
  fs_.ClearFaults();
  EXPECT_EQ(before, Files("/data"));
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  EXPECT_EQ(before, Files("/data"));  // the undo was synced

  databases_.clear();
  session_.reset();
  engine_->SetActive(false);
  Start();
  TzkServerFolder& again = OpenFolder("/data");
  // The test syncs nothing itself, so after the crash the new names survive only if RenameTable()
  // had made them durable before it returned 0.
  ASSERT_EQ(0, again.RenameTable("Three", "Four", 0, TStringList()));
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  EXPECT_EQ((std::vector<std::string>{"Four.x1", "Four.x2", "Four.zk1"}), Files("/data"));
  EXPECT_EQ(0, again.TableExists("Four"));
  EXPECT_EQ(zkErrObjectNotFound, again.TableExists("Three"));
}

TEST_F(FolderTest, DeleteWithAWrongPasswordDeletesTheMainFileOnly) {
  Start();
  TzkServerFolder& folder = OpenFolder("/data");
  ASSERT_EQ(0, Create(folder, "Secret", 2, "pw"));
  TStringList wrong;
  wrong.Add("nope");
  TzkServerDataDict dict;
  EXPECT_NE(0, folder.GetTableDictionary("Secret", wrong, nullptr, dict, 0));
  // Without the password the dictionary cannot be read, and it is the dictionary that lists the
  // further files. The main file goes and success is reported, while Secret.x1 stays behind.
  EXPECT_EQ(0, folder.DeleteTable("Secret", wrong, 0));
  EXPECT_EQ(std::vector<std::string>{"Secret.x1"}, Files("/data"));

  ASSERT_EQ(0, Create(folder, "Open", 2, "pw"));
  TStringList right;
  right.Add("pw");
  std::string password;
  ASSERT_EQ(0, folder.GetTableDictionary("open.zk1", right, &password, dict, 0));
  // The list may hold several passwords; this tells which one fitted.
  EXPECT_EQ("pw", password);
  EXPECT_EQ(2, dict.GetFilesDescriptor()->GetFileCount());
  ASSERT_EQ(0, folder.DeleteTable("Open", right, 0));
  EXPECT_EQ(std::vector<std::string>{"Secret.x1"}, Files("/data"));
}

// A parked table's list entry is taken out whole and put back under a new
// name (its node reused): only the entry of the name that holds the table
// is taken; a name in use refuses the entry as AddTable refuses the table,
// the entry kept for another try.
TEST_F(FolderTest, AListEntryTakenOutComesBackUnderANewName) {
  Start();
  TzkServerFolder& folder = OpenFolder("/data");
  auto dict = Dictionary();
  TzkServerRootTable* first = nullptr;
  TzkServerRootTable* second = nullptr;
  ASSERT_EQ(0, folder.CreateRootTable("First", "", first, zkTableKindDisk, dict.get(), 0));
  ASSERT_EQ(0, folder.CreateRootTable("Second", "", second, zkTableKindDisk, dict.get(), 0));
  const size_t count = folder.TableCount();
  // The name is in the list but holds another table; taking it would detach the wrong one.
  EXPECT_FALSE(folder.TakeTableEntry("First", second));
  EXPECT_FALSE(folder.TakeTableEntry("Nothing", first));
  EXPECT_EQ(count, folder.TableCount());
  TzkServerFolder::TTableEntry entry = folder.TakeTableEntry("FIRST", first);
  ASSERT_TRUE(entry);
  EXPECT_EQ(nullptr, folder.FindTable("First"));
  EXPECT_EQ(count - 1, folder.TableCount());
  TzkErrorCode refused = 0;
  try {
    // The entry is passed by reference: a refusal leaves it filled, a success empties it, so the
    // same variable serves for the next try.
    folder.PutTableEntry(entry, "second");
  } catch (const EzkBaseException& e) {
    refused = e.GetErrorCode();
  }
  EXPECT_EQ(zkErrNameNotUnique, refused);
  ASSERT_TRUE(entry);
  EXPECT_EQ(second, folder.FindTable("Second"));
  // Only the key in the list changes; the table still carries its own name First.
  folder.PutTableEntry(entry, "Third");
  EXPECT_FALSE(entry);
  EXPECT_EQ(first, folder.FindTable("third"));
  EXPECT_EQ(count, folder.TableCount());
  // Back under the table's own name, which its close removes.
  entry = folder.TakeTableEntry("Third", first);
  ASSERT_TRUE(entry);
  folder.PutTableEntry(entry, "First");
  EXPECT_EQ(first, folder.FindTable("First"));
  EXPECT_EQ(nullptr, folder.FindTable("Third"));
}

TEST_F(FolderTest, TablesInUseAreNotReplacedDeletedOrRenamed) {
  Start();
  TzkServerFolder& folder = OpenFolder("/data");
  auto dict = Dictionary();
  TzkServerRootTable* table = nullptr;
  ASSERT_EQ(0, folder.CreateRootTable("Busy", "", table, zkTableKindDisk, dict.get(), 0));
  // While in use, the table refuses the four operations below, the overwriting Create included,
  // and it does so before anything is changed: the list and the files are the same afterwards.
  table->IncUse();  // a cursor works on it
  EXPECT_EQ(zkErrTableOpen, Create(folder, "Busy", 1, "", true));
  EXPECT_EQ(zkErrTableOpen, folder.DeleteTable("Busy", TStringList(), 0));
  EXPECT_EQ(zkErrTableOpen, folder.EmptyTable("Busy", TStringList(), 0));
  EXPECT_EQ(zkErrTableOpen, folder.RenameTable("Busy", "Idle", 0, TStringList()));
  EXPECT_EQ(table, folder.FindTable("Busy"));
  EXPECT_EQ(std::vector<std::string>{"Busy.zk1"}, Files("/data"));
  table->DecUse();
  EXPECT_EQ(zkErrTableExists, Create(folder, "Busy"));
  // `table` points to a closed table from here on.
  ASSERT_EQ(0, Create(folder, "Busy", 2, "", true));  // replaced: the open table went first
  EXPECT_EQ(nullptr, folder.FindTable("Busy"));
  EXPECT_EQ((std::vector<std::string>{"Busy.x1", "Busy.zk1"}), Files("/data"));
  EXPECT_EQ(zkErrInvalidTableName, Create(folder, "a.b"));
  EXPECT_EQ(zkErrInvalidTableName, Create(folder, ""));
}

TEST_F(FolderTest, ReadOnlyAndMemoryFoldersRefuseDiskTables) {
  engine_->SetOptions(zkOption(seoReadOnly));
  Start();
  TzkServerFolder& folder = OpenFolder("/data");
  // T does not exist, yet the answer is read-only rather than not found: the folder's state is
  // checked before the table.
  EXPECT_EQ(zkErrDatabaseReadOnly, Create(folder, "T"));
  EXPECT_EQ(zkErrDatabaseReadOnly, folder.DeleteTable("T", TStringList(), 0));
  EXPECT_EQ(zkErrDatabaseReadOnly, folder.RenameTable("T", "U", 0, TStringList()));
  EXPECT_EQ(zkErrDatabaseReadOnly, folder.EmptyTable("T", TStringList(), 0));
  TzkServerFolder& memory = OpenFolder("");
  TzkServerRootTable* table = nullptr;
  auto dict = Dictionary();
  EXPECT_EQ(zkErrNotSupported, memory.CreateRootTable("T", "", table, zkTableKindDisk, dict.get(), 0));
  ASSERT_EQ(0, memory.CreateTable(false, "T", zkTableKindMemory, dict.get(), 0, ""));
  TzkServerDataDict read;
  EXPECT_EQ(zkErrTableNotFound, memory.GetTableDictionary("Gone", TStringList(), nullptr, read, 0));
  TzkErrorCode code = 0;
  std::string message;
  EzkBaseException::GetParkedError(code, message);
  EXPECT_EQ(std::string(zkStdTextPlaceholder) + " Root table \"Gone\" not found", message);
}

TEST_F(FolderTest, CloseInactiveFoldersAndTables) {
  engine_->SetOptions(zkOption(seoCloseInactiveFolders));
  Start();
  fs_.CreateFolder("/data/a");
  {
    TzkServerObjectPtr<TzkAbstractDatabase> database;
    ASSERT_EQ(0, Open(database, "/data/a"));
    EXPECT_EQ(1, engine_->FolderCount());
  }
  EXPECT_EQ(0, engine_->FolderCount());  // the last database left an idle folder

  // The option is off from now on, so the folder outlives its last database until
  // CloseInactiveFolders() is called.
  engine_->SetOptions(0);
  TzkServerFolder& folder = OpenFolder("/data/a");
  auto dict = Dictionary();
  TzkServerRootTable* table = nullptr;
  ASSERT_EQ(0, folder.CreateRootTable("Kept", "", table, zkTableKindDisk, dict.get(), 0));
  EXPECT_EQ(1u, folder.TableCount());
  EXPECT_EQ(1, engine_->TableCount());
  EXPECT_FALSE(folder.IsIdle(false, true));  // a database is linked
  // Closes the unused table although a database still holds the folder.
  ASSERT_EQ(0, Session().CloseInactiveTables());
  EXPECT_EQ(0u, folder.TableCount());
  databases_.clear();
  EXPECT_EQ(1, engine_->FolderCount());
  EXPECT_EQ(1u, Journals("/data/a").size());  // kept by the folder between commits
  ASSERT_EQ(0, Session().CloseInactiveFolders());
  EXPECT_EQ(0, engine_->FolderCount());
  EXPECT_TRUE(Journals("/data/a").empty());  // removed with the folder's transaction manager
}

TEST_F(FolderTest, ExtendersSeeTableOperationsAndMayVetoThem) {
  Start();
  TzkServerFolder& folder = OpenFolder("/data");
  TJournal journal;
  // Writes to `journal` even as it is freed, so the folder must go before that variable does; the
  // test stops the engine at its end for this.
  auto* extender = new TRecExtender(journal, "x", &folder);  // owned by the folder
  ASSERT_EQ(0, Create(folder, "T"));
  ASSERT_EQ(0, folder.RenameTable("T", "U", 0, TStringList()));
  ASSERT_EQ(0, folder.EmptyTable("U", TStringList(), 0));
  ASSERT_EQ(0, folder.DeleteTable("U", TStringList(), 0));
  // Codes 15, 22, 24 and 25 belong to create, rename, delete and empty. EmptyTable() is nested: it
  // creates the table anew over the old one, and that creation deletes the old files, so 24 lies
  // inside 15 and 15 inside 25.
  EXPECT_EQ((TJournal{"x 15 before args", "x 15 after args", "x 22 before args", "x 22 after args",
                      "x 25 before args", "x 15 before args", "x 24 before args", "x 24 after args",
                      "x 15 after args", "x 25 after args", "x 24 before args", "x 24 after args"}),
            journal);

  // A table without files: renamed and deleted in memory, with no
  // after-notification.
  journal.clear();
  TzkServerRootTable* memory = nullptr;
  auto dict = Dictionary();
  ASSERT_EQ(0, folder.CreateRootTable("<M>", "", memory, zkTableKindMemory, dict.get(), 0));
  ASSERT_EQ(0, folder.RenameTable("<M>", "<N>", 0, TStringList()));
  ASSERT_EQ(0, folder.DeleteTable("<N>", TStringList(), 0));
  EXPECT_EQ((TJournal{"x 22 before args", "x 24 before args"}), journal);

  // The answer to the notification before the action becomes the result as it stands, and the
  // action does not happen.
  extender->answers[zkeaCreateTable] = 4711;
  EXPECT_EQ(4711, Create(folder, "V"));
  EXPECT_EQ(zkErrObjectNotFound, folder.TableExists("V"));
  extender->answers[zkeaRenameTable] = 4712;
  ASSERT_EQ(0, folder.CreateRootTable("<M>", "", memory, zkTableKindMemory, dict.get(), 0));
  EXPECT_EQ(4712, folder.RenameTable("<M>", "<N>", 0, TStringList()));
  // The veto came before the list was touched.
  EXPECT_EQ(memory, folder.FindTable("<M>"));
  databases_.clear();
  session_.reset();
  engine_->SetActive(false);  // the folder and its extender go while the journal lives
  EXPECT_EQ("x freed", journal.back());
}

TEST_F(FolderTest, EmptyKeepsDictionaryAndPasswordAndADeleteIsDurable) {
  Start();
  TzkServerFolder& folder = OpenFolder("/data");
  ASSERT_EQ(0, Create(folder, "Full", 2, "pw"));
  TStringList right;
  right.Add("pw");
  ASSERT_EQ(0, folder.EmptyTable("Full", right, 0));
  TzkServerDataDict dict;
  std::string password;
  ASSERT_EQ(0, folder.GetTableDictionary("Full", right, &password, dict, 0));
  // Emptying replaces the table by a new one, so password, file and field descriptions must have
  // been carried over.
  EXPECT_EQ("pw", password);
  EXPECT_EQ(2, dict.GetFilesDescriptor()->GetFileCount());
  EXPECT_EQ(1, dict.GetFieldsDescriptor()->GetFieldCount());
  // Makes the created files durable first; otherwise the crash itself could remove them and the
  // last check would pass even if the delete were not.
  fs_.SyncFolder("/data");
  ASSERT_EQ(0, folder.DeleteTable("Full", right, 0));
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  EXPECT_EQ(std::vector<std::string>{}, Files("/data"));
}

}  // namespace
