// Referential-integrity engines on the fake cursors: one table of cases
// (action x operation x data), the first-check refusals, nested violations,
// the nesting limit, set default and clear edge cases, filtered cursors with
// a clone target and a target restructured between two checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zksdDefaultValues.h"
#include "zksrRefIntegrityTestFixture.h"

namespace {

using TAction = TzkBaseActionDescriptor::TClass;

// The class infos are held by reference and compared by address, as in c.action ==
// &kTargetRequired. They stand before kCases because its rows take their addresses while the
// file's variables are initialized in order.
const TAction& kCascadeDelete = TzkCascadeDeleteActionDescriptor::StaticClassInfo();
const TAction& kClearDelete = TzkClearDeleteActionDescriptor::StaticClassInfo();
const TAction& kSetDefaultDelete = TzkSetDefaultDeleteActionDescriptor::StaticClassInfo();
const TAction& kBlockDelete = TzkBlockDeleteActionDescriptor::StaticClassInfo();
const TAction& kCascadeModify = TzkCascadeModifyActionDescriptor::StaticClassInfo();
const TAction& kClearModify = TzkClearModifyActionDescriptor::StaticClassInfo();
const TAction& kSetDefaultModify = TzkSetDefaultModifyActionDescriptor::StaticClassInfo();
const TAction& kBlockModify = TzkBlockModifyActionDescriptor::StaticClassInfo();
const TAction& kTargetRequired = TzkTargetRequiredActionDescriptor::StaticClassInfo();
const TzkBaseTargetCursorDescriptor::TClass& kTableTarget = TzkTableTargetCursorDescriptor::StaticClassInfo();
// A clone target works on the table that has the reference, so the tests pass an empty table name
// with it.
const TzkBaseTargetCursorDescriptor::TClass& kCloneTarget = TzkCloneTargetCursorDescriptor::StaticClassInfo();

// The text is built from the reference: source table and fields, target table and the fields of
// its index, then the cause. Blocked deletes and blocked modifies share it.
constexpr const char* kBlocked =
    "Referential Integrity Violation. Master(ID) -> Detail(MasterID): Master has detail records. Cannot delete or "
    "modify.";
// The direction is reversed here, because this reference belongs to the detail and points to the
// master.
constexpr const char* kMissing = "Referential Integrity Violation. Detail(MasterID) -> Master(ID): Master record missing.";

// The enumerators index the name arrays in CaseName, as those of TData and TFlags do. Adding or
// moving one means changing the matching array as well.
enum TOp { InsertDetail, ModifyDetailKey, ModifyMasterKey, ModifyMasterOther, DeleteMaster };
enum TData { Present, Absent, NullKeys };
enum TFlags { NoFlag, NullDisablesCheck, NullDisablesAction };

// One row: a reference with a single action, the operation, the data it meets, and the expected
// outcome. The two row texts describe the tables after the operation, so for a refused operation
// they repeat the starting rows and prove that nothing of the change remained.
struct TCase {
  const TAction* action;  // TargetRequired: on the detail side; else on the master side
  TOp op;
  TData data;
  TFlags flags;
  TzkErrorCode code;
  const char* message;  // nullptr for success
  const char* masters;
  const char* details;
  // Whether the database is marked corrupt afterwards. In the table below, a refused modify or
  // insert sets the mark and a refused delete does not.
  bool corrupt;
  bool opened;  // whether the engine opened a target cursor
};

// Master (ID, Val; unique "ByID") and Detail (ID, MasterID, Note; "ByMaster"
// on MasterID), the reference under test on the master side (to Detail) or,
// for target required, on the detail side (to Master).
struct TMasterDetail : TzkRefTables {
  explicit TMasterDetail(const TCase& c) {
    TzkDataDictionary& master = AddTable("Master", {"ID", "Val"}, {{"ByID", 0, true}});
    TzkDataDictionary& detail = AddTable("Detail", {"ID", "MasterID", "Note"}, {{"ByMaster", 1, false}});
    // Target required hangs the reference on the detail with field 1 (MasterID) as its source, to
    // be looked up in the master's "ByID". The other actions hang it on the master with field 0
    // (ID), to be looked up in the detail's "ByMaster".
    TzkReferenceDescriptor& ref =
        c.action == &kTargetRequired ? AddReference(detail, kTableTarget, "Master", "ByID", {1}, {c.action})
                                     : AddReference(master, kTableTarget, "Detail", "ByMaster", {0}, {c.action});
    // Both flags are set in each case, to false unless the row asks for one, so a row does not
    // depend on the descriptors' initial values.
    ref.GetSource(0)->SetNullDisablesCheck(c.flags == NullDisablesCheck);
    ref.GetAction(0)->SetNullDisablesAction(c.flags == NullDisablesAction);
    // On the master side, the record that the operations change has a NULL key itself and is
    // recognizable by its Val of 100. Detail 10 has a NULL MasterID and matches it.
    if (c.data == NullKeys && c.action != &kTargetRequired) {
      Put("Master", {std::nullopt, 100});
      Put("Master", {2, 200});
      Put("Detail", {10, std::nullopt, 0});
      Put("Detail", {12, 2, 0});
    } else if (c.data == NullKeys) {
      // For target required, the masters keep their keys, and the NULL key comes with the detail
      // that is inserted or changed.
      Put("Master", {1, 100});
      Put("Master", {2, 200});
      Put("Detail", {10, std::nullopt, 0});
      Put("Detail", {12, 2, 0});
    } else {
      Put("Master", {1, 100});
      Put("Master", {2, 200});
      if (c.data == Present) {
        // Two details for master 1 make a cascade or clear walk past its first record. Detail 12
        // belongs to master 2 and shows whether an action reaches beyond its key.
        Put("Detail", {10, 1, 0});
        Put("Detail", {11, 1, 0});
      }
      Put("Detail", {12, 2, 0});
    }
  }

  // Carries out the row's operation through a cursor on the table it changes and returns the
  // cursor's code. The engine runs inside that call, so the code is also the engine's verdict.
  TzkErrorCode Run(const TCase& c) {
    // The key the operation gives or looks for: 1 exists (Present), 3 does
    // not (Absent), NULL (NullKeys).
    const std::optional<int32_t> key = c.data == Present ? std::optional<int32_t>(1)
                                       : c.data == Absent ? std::optional<int32_t>(3)
                                                          : std::nullopt;
    std::vector<uint8_t> record;
    const bool onDetail = c.op == InsertDetail || c.op == ModifyDetailKey;
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Open(onDetail ? "Detail" : "Master");
    // Counted after the test's own cursor is open, so whatever is opened later was opened by the
    // engine.
    openedBefore = database.Opened().size();
    switch (c.op) {
      case InsertDetail:
        record = Record("Detail", {13, key, 0});
        return cursor->Insert(false, record.data());
      case ModifyDetailKey:
        // Detail 12 exists with each kind of data, so it is the one whose key changes. Its
        // MasterID goes from 2 to 1, 3 or NULL.
        PositionOn(*cursor, "Detail", 12, record);
        if (key) {
          Fields("Detail").SetFieldAsVariant(record.data(), 1, TzkVariant::FromInteger(*key));
        } else {
          Fields("Detail").SetFieldNull(1, record.data(), true);
        }
        return cursor->Modify(record.data(), true);
      case ModifyMasterKey:
      case ModifyMasterOther:
        // Searches field 1 (Val) for 100 instead of the ID, because the ID is NULL in the NullKeys
        // rows.
        PositionOn(*cursor, "Master", 100, record, 1);
        // One statement serves both operations: the key change writes 5 into ID, the other writes
        // 101 into Val and leaves the key as it was.
        Fields("Master").SetFieldAsVariant(record.data(), c.op == ModifyMasterKey ? 0 : 1,
                                           TzkVariant::FromInteger(c.op == ModifyMasterKey ? 5 : 101));
        return cursor->Modify(record.data(), true);
      case DeleteMaster:
        PositionOn(*cursor, "Master", 100, record, 1);
        return cursor->Delete();
    }
    // Not reached with the enumerators above, since each case returns. It gives the function a
    // value for the path after the switch.
    return 0;
  }

  size_t openedBefore = 0;
};

class RefIntegrityCases : public ::testing::TestWithParam<TCase> {};

// Runs one row and compares the code, the message, the rows of both tables, the corrupt mark and
// whether the engine opened a target. The last two catch an engine that gives the right answer but
// does needless work or marks the transaction wrongly.
TEST_P(RefIntegrityCases, GiveTheirCodeMessageRowsAndMarks) {
  const TCase& c = GetParam();
  TMasterDetail tables(c);
  const TzkErrorCode code = tables.Run(c);
  EXPECT_EQ(code, c.code);
  // Successful rows have no message to compare.
  if (c.message) {
    EXPECT_EQ(TzkRefTables::MessageFor(code), c.message);
  }
  EXPECT_EQ(tables.Rows("Master"), c.masters);
  EXPECT_EQ(tables.Rows("Detail"), c.details);
  EXPECT_EQ(tables.database.IsCorrupt(), c.corrupt);
  EXPECT_EQ(tables.database.Opened().size() > tables.openedBefore, c.opened);
}

// The texts list a table's records separated by blanks, with the fields separated by slashes and
// "-" for NULL. "1/100 2/200" is master 1 with Val 100 and master 2 with Val 200. The details read
// ID/MasterID/Note.
constexpr const char* kM = "1/100 2/200";
constexpr const char* kDp = "10/1/0 11/1/0 12/2/0";
constexpr const char* kDa = "12/2/0";
constexpr const char* kMn = "-/100 2/200";
constexpr const char* kDn = "10/-/0 12/2/0";

// The first row, traced: with Present data, master 1 has details 10 and 11. Deleting it with a
// cascade removes both, so "2/200" and "12/2/0" remain, the code is 0, nothing is marked corrupt
// and the detail table was opened. The set default rows end with NULL keys because the fields of
// this fixture have no default.
const TCase kCases[] = {
    // Delete the master.
    {&kCascadeDelete, DeleteMaster, Present, NoFlag, 0, nullptr, "2/200", kDa, false, true},
    {&kClearDelete, DeleteMaster, Present, NoFlag, 0, nullptr, "2/200", "10/-/0 11/-/0 12/2/0", false, true},
    {&kSetDefaultDelete, DeleteMaster, Present, NoFlag, 0, nullptr, "2/200", "10/-/0 11/-/0 12/2/0", false, true},
    {&kBlockDelete, DeleteMaster, Present, NoFlag, zkErrMasterHasDetails, kBlocked, kM, kDp, false, true},
    {&kCascadeDelete, DeleteMaster, Absent, NoFlag, 0, nullptr, "2/200", kDa, false, true},
    {&kClearDelete, DeleteMaster, Absent, NoFlag, 0, nullptr, "2/200", kDa, false, true},
    {&kBlockDelete, DeleteMaster, Absent, NoFlag, 0, nullptr, "2/200", kDa, false, true},
    {&kCascadeModify, DeleteMaster, Present, NoFlag, 0, nullptr, "2/200", kDp, false, false},
    {&kBlockModify, DeleteMaster, Present, NoFlag, 0, nullptr, "2/200", kDp, false, false},
    {&kTargetRequired, DeleteMaster, Present, NoFlag, 0, nullptr, "2/200", kDp, false, false},
    // NULL keys: the NULL master's NULL-keyed details.
    {&kBlockDelete, DeleteMaster, NullKeys, NoFlag, zkErrMasterHasDetails, kBlocked, kMn, kDn, false, true},
    {&kBlockDelete, DeleteMaster, NullKeys, NullDisablesAction, 0, nullptr, "2/200", kDn, false, true},
    // (The check prepares, and so opens the target, before it reads the key.)
    {&kBlockDelete, DeleteMaster, NullKeys, NullDisablesCheck, 0, nullptr, "2/200", kDn, false, true},
    {&kCascadeDelete, DeleteMaster, NullKeys, NoFlag, 0, nullptr, "2/200", kDa, false, true},
    {&kCascadeDelete, DeleteMaster, NullKeys, NullDisablesAction, 0, nullptr, "2/200", kDn, false, true},

    // Change the master's key 1 -> 5.
    {&kCascadeModify, ModifyMasterKey, Present, NoFlag, 0, nullptr, "5/100 2/200", "10/5/0 11/5/0 12/2/0", false, true},
    {&kClearModify, ModifyMasterKey, Present, NoFlag, 0, nullptr, "5/100 2/200", "10/-/0 11/-/0 12/2/0", false, true},
    {&kSetDefaultModify, ModifyMasterKey, Present, NoFlag, 0, nullptr, "5/100 2/200", "10/-/0 11/-/0 12/2/0", false,
     true},
    {&kBlockModify, ModifyMasterKey, Present, NoFlag, zkErrMasterHasDetails, kBlocked, kM, kDp, true, true},
    {&kCascadeModify, ModifyMasterKey, Absent, NoFlag, 0, nullptr, "5/100 2/200", kDa, false, true},
    {&kBlockModify, ModifyMasterKey, Absent, NoFlag, 0, nullptr, "5/100 2/200", kDa, false, true},
    {&kCascadeDelete, ModifyMasterKey, Present, NoFlag, 0, nullptr, "5/100 2/200", kDp, false, false},
    {&kBlockDelete, ModifyMasterKey, Present, NoFlag, 0, nullptr, "5/100 2/200", kDp, false, false},

    // Change a field of the master that is not its key: the keys do not
    // differ, nothing runs (the check opens the target to compare them).
    {&kCascadeModify, ModifyMasterOther, Present, NoFlag, 0, nullptr, "1/101 2/200", kDp, false, true},
    {&kClearModify, ModifyMasterOther, Present, NoFlag, 0, nullptr, "1/101 2/200", kDp, false, true},
    {&kBlockModify, ModifyMasterOther, Present, NoFlag, 0, nullptr, "1/101 2/200", kDp, false, true},
    {&kBlockDelete, ModifyMasterOther, Present, NoFlag, 0, nullptr, "1/101 2/200", kDp, false, false},

    // A detail needs its master.
    {&kTargetRequired, InsertDetail, Present, NoFlag, 0, nullptr, kM, "10/1/0 11/1/0 12/2/0 13/1/0", false, true},
    {&kTargetRequired, InsertDetail, Absent, NoFlag, zkErrMasterMissing, kMissing, kM, kDa, true, true},
    {&kTargetRequired, InsertDetail, NullKeys, NoFlag, zkErrMasterMissing, kMissing, kM, kDn, true, true},
    {&kTargetRequired, InsertDetail, NullKeys, NullDisablesAction, 0, nullptr, kM, "10/-/0 12/2/0 13/-/0", false,
     true},
    {&kTargetRequired, InsertDetail, NullKeys, NullDisablesCheck, 0, nullptr, kM, "10/-/0 12/2/0 13/-/0", false,
     true},
    {&kTargetRequired, ModifyDetailKey, Present, NoFlag, 0, nullptr, kM, "10/1/0 11/1/0 12/1/0", false, true},
    {&kTargetRequired, ModifyDetailKey, Absent, NoFlag, zkErrMasterMissing, kMissing, kM, kDa, true, true},
    {&kTargetRequired, ModifyDetailKey, NullKeys, NullDisablesCheck, 0, nullptr, kM, "10/-/0 12/-/0", false, true},
    {&kTargetRequired, ModifyDetailKey, NullKeys, NoFlag, zkErrMasterMissing, kMissing, kM, kDn, true, true},
    // Master-side references do not look at detail changes.
    {&kBlockDelete, InsertDetail, Absent, NoFlag, 0, nullptr, kM, "12/2/0 13/3/0", false, false},
    {&kCascadeModify, ModifyDetailKey, Absent, NoFlag, 0, nullptr, kM, "12/3/0", false, false},
    {&kCascadeDelete, InsertDetail, Present, NoFlag, 0, nullptr, kM, "10/1/0 11/1/0 12/2/0 13/1/0", false, false},
    {&kClearModify, InsertDetail, Present, NoFlag, 0, nullptr, kM, "10/1/0 11/1/0 12/2/0 13/1/0", false, false},
    {&kSetDefaultDelete, ModifyDetailKey, Present, NoFlag, 0, nullptr, kM, "10/1/0 11/1/0 12/1/0", false, false},
    {&kBlockModify, ModifyDetailKey, Present, NoFlag, 0, nullptr, kM, "10/1/0 11/1/0 12/1/0", false, false},
    // Actions of the other operation do nothing and open nothing.
    {&kClearModify, DeleteMaster, Present, NoFlag, 0, nullptr, "2/200", kDp, false, false},
    {&kSetDefaultModify, DeleteMaster, Present, NoFlag, 0, nullptr, "2/200", kDp, false, false},
    {&kClearDelete, ModifyMasterKey, Present, NoFlag, 0, nullptr, "5/100 2/200", kDp, false, false},
    {&kSetDefaultDelete, ModifyMasterKey, Present, NoFlag, 0, nullptr, "5/100 2/200", kDp, false, false},
    {&kTargetRequired, ModifyMasterKey, Present, NoFlag, 0, nullptr, "5/100 2/200", kDp, false, false},
    {&kCascadeDelete, ModifyMasterOther, Present, NoFlag, 0, nullptr, "1/101 2/200", kDp, false, false},
    {&kSetDefaultModify, ModifyMasterOther, Present, NoFlag, 0, nullptr, "1/101 2/200", kDp, false, true},
    {&kTargetRequired, ModifyMasterOther, Present, NoFlag, 0, nullptr, "1/101 2/200", kDp, false, false},
    // NULL keys of the modify actions: a NULL old key finds the NULL details.
    {&kClearModify, ModifyMasterKey, NullKeys, NoFlag, 0, nullptr, "5/100 2/200", kDn, false, true},
    {&kCascadeModify, ModifyMasterKey, NullKeys, NoFlag, 0, nullptr, "5/100 2/200", "10/5/0 12/2/0", false, true},
    {&kCascadeModify, ModifyMasterKey, NullKeys, NullDisablesAction, 0, nullptr, "5/100 2/200", kDn, false, true},
    {&kBlockModify, ModifyMasterKey, NullKeys, NoFlag, zkErrMasterHasDetails, kBlocked, kMn, kDn, true, true},
};

// Case names: the row's place in the table (rows may repeat a combination),
// the action, the operation, the data and the flags.
std::string CaseName(const ::testing::TestParamInfo<TCase>& info) {
  const TCase& c = info.param;
  const std::pair<const TAction*, const char*> actions[] = {
      {&kCascadeDelete, "CascadeDelete"}, {&kClearDelete, "ClearDelete"},   {&kSetDefaultDelete, "SetDefaultDelete"},
      {&kBlockDelete, "BlockDelete"},     {&kCascadeModify, "CascadeModify"}, {&kClearModify, "ClearModify"},
      {&kSetDefaultModify, "SetDefaultModify"}, {&kBlockModify, "BlockModify"}, {&kTargetRequired, "TargetRequired"}};
  // The name for an action that the table above does not list, so a new action still gets a usable
  // case name.
  std::string action = "OtherAction";
  for (const auto& [a, name] : actions)
    if (a == c.action) action = name;
  const char* ops[] = {"InsertDetail", "ModifyDetailKey", "ModifyMasterKey", "ModifyMasterOther", "DeleteMaster"};
  const char* data[] = {"Present", "Absent", "NullKeys"};
  const char* flags[] = {"", "_NullDisablesCheck", "_NullDisablesAction"};
  // Gives "0_CascadeDelete_DeleteMaster_Present" for the first row. GoogleTest wants unique names
  // of letters, digits and underscores; the leading index makes them unique.
  return std::to_string(info.index) + "_" + action + "_" + ops[c.op] + "_" + data[c.data] + flags[c.flags];
}

// CaseName takes the place of GoogleTest's default names, which are plain indices.
INSTANTIATE_TEST_SUITE_P(Table, RefIntegrityCases, ::testing::ValuesIn(kCases), CaseName);

// ---- The first check's refusals -------------------------------------------------------------

TEST(RefIntegrityEngine, TargetIndexProblemsSurfaceAtTheFirstCheck) {
  struct TBad {
    const char* index;
    int32_t sources;
    TzkErrorCode code;
    const char* message;
  };
  // Three ways in which the target index can be unusable: no index of that name, an index whose
  // key is not composite, and a reference with two source fields for an index with one key field.
  const TBad bads[] = {
      {"Missing", 1, zkErrIndexNotFound, "Index does not exist."},
      {"Sequential", 1, zkErrInvalidIndexDescriptor, "A composite index is required"},
      {"ByMaster", 2, zkErrInvalidDescriptor, "The reference descriptor has more fields than the target index."},
  };
  for (const TBad& bad : bads) {
    SCOPED_TRACE(bad.index);
    TzkRefTables tables;
    TzkDataDictionary& master = tables.AddTable("Master", {"ID", "Val"}, {{"ByID", 0, true}});
    TzkDataDictionary& detail = tables.AddTable("Detail", {"ID", "MasterID"}, {{"ByMaster", 1, false}});
    // The key descriptor class passed here replaces the composite key the engine needs, so the
    // index exists but cannot be searched by field values.
    detail.GetIndicesDescriptor()->AddIndex("Sequential", 0, zkDuplicatesNone, "",
                                            &TzkRefKeyDescriptor::StaticClassInfo());
    // Two sources become {0, 0}, the ID twice. Just their number matters, since it exceeds the one
    // key field of "ByMaster".
    std::vector<int32_t> sources(static_cast<size_t>(bad.sources), 0);
    TzkRefTables::AddReference(master, kTableTarget, "Detail", bad.index, sources, {&kBlockDelete});
    tables.Put("Master", {1, 100});
    auto cursor = tables.Open("Master");
    std::vector<uint8_t> record;
    tables.PositionOn(*cursor, "Master", 1, record);
    // Opening the cursor and positioning it went through. The index is looked at when the first
    // check needs it, so the delete is what reports the problem.
    const TzkErrorCode code = cursor->Delete();
    EXPECT_EQ(code, bad.code);
    EXPECT_EQ(TzkRefTables::MessageFor(code), bad.message);
    // The failed preparation must stop the delete. Going on without a check would remove a master
    // whose reference could not be verified.
    EXPECT_EQ(tables.Rows("Master"), "1/100");
  }
}

// A relative target names the table from the own table (".") or the root:
// the server resolves "." and ".." in the name it is given.
TEST(RefIntegrityEngine, RelativeTargetsOpenTheTableTheirPathLeadsTo) {
  for (const char* path : {".:Child", "Child"}) {
    SCOPED_TRACE(path);
    TzkRefTables tables;
    TzkDataDictionary& master = tables.AddTable("Master", {"ID"}, {{"ByID", 0, true}});
    // The child appears twice: as a nested table in the master's dictionary, and below as a fake
    // table of its own named "Master:Child", which holds the record that blocks the delete.
    TzkNestedTableDescriptor* child = master.GetTablesDescriptor()->AddTable("Child");
    child->GetFieldsDescriptor()->AddField("MasterID", "", nullptr, zktInt32, 0, 0, false);
    tables.AddTable("Master:Child", {"ID", "MasterID"}, {{"ByMaster", 1, false}});
    TzkRefTables::AddReference(master, TzkRelativeTargetCursorDescriptor::StaticClassInfo(), path, "ByMaster", {0},
                               {&kBlockDelete});
    tables.Put("Master", {1});
    tables.Put("Master:Child", {10, 1});
    auto cursor = tables.Open("Master");
    std::vector<uint8_t> record;
    tables.PositionOn(*cursor, "Master", 1, record);
    const TzkErrorCode code = cursor->Delete();
    EXPECT_EQ(code, zkErrMasterHasDetails);
    // Both paths give the same text, with the resolved table name and without the "." of the first
    // path.
    EXPECT_EQ(TzkRefTables::MessageFor(code),
              "Referential Integrity Violation. Master(ID) -> Master:Child(MasterID): Master has detail records. "
              "Cannot delete or modify.");
    // The engine puts the own table's name before the path and leaves the resolving to the
    // database. The name asked for is "Master:.:Child" in the first round and "Master:Child" in
    // the second.
    EXPECT_EQ(tables.database.Opened().back(), std::string("Master:") + path);
  }
}

TEST(RefIntegrityEngine, AnUnknownTargetTableIsAViolationOfTheReference) {
  TzkRefTables tables;
  TzkDataDictionary& master = tables.AddTable("Master", {"ID"}, {{"ByID", 0, true}});
  // No table "Nowhere" is ever added. The reference can still be described and the cursor opened,
  // as the target is looked for at the first check.
  TzkRefTables::AddReference(master, kTableTarget, "Nowhere", "ByID", {0}, {&kBlockDelete});
  tables.Put("Master", {1});
  auto cursor = tables.Open("Master");
  std::vector<uint8_t> record;
  tables.PositionOn(*cursor, "Master", 1, record);
  const TzkErrorCode code = cursor->Delete();
  // The code remains that of the failed open, while the message gets the reference's prefix. The
  // parentheses after "Nowhere" are empty because there is no index to take field names from.
  EXPECT_EQ(code, zkErrTableNotFound);
  EXPECT_EQ(TzkRefTables::MessageFor(code),
            "Referential Integrity Violation. Master(ID) -> Nowhere(): Table does not exist: Nowhere");
}

// Only "at end of table" means no record: a lock time-out while looking is
// reported as itself, through the reference.
TEST(RefIntegrityEngine, OtherAnswersOfTheRangeWalkAreReportedAsThemselves) {
  // Covers the ways an engine looks for records: a master that must exist, details that must not
  // exist before a delete or a modify, and a walk that changes what it finds.
  for (const TAction* action : {&kTargetRequired, &kBlockDelete, &kBlockModify, &kClearDelete}) {
    SCOPED_TRACE(action->Name());
    TzkRefTables tables;
    TzkDataDictionary& master = tables.AddTable("Master", {"ID"}, {{"ByID", 0, true}});
    TzkDataDictionary& detail = tables.AddTable("Detail", {"ID", "MasterID"}, {{"ByMaster", 1, false}});
    // Decides throughout the loop which table has the reference, which operation triggers it and
    // which table the engine opens as its target.
    const bool detailSide = action == &kTargetRequired;
    if (detailSide) {
      TzkRefTables::AddReference(detail, kTableTarget, "Master", "ByID", {1}, {action});
    } else {
      TzkRefTables::AddReference(master, kTableTarget, "Detail", "ByMaster", {0}, {action});
    }
    tables.Put("Master", {1});
    tables.Put("Master", {2});
    tables.Put("Detail", {10, 1});
    auto cursor = tables.Open(detailSide ? "Detail" : "Master");
    // A first change opens the target cursor; its walks then time out.
    std::vector<uint8_t> record = tables.Record("Detail", {11, 1});
    if (detailSide) {
      // The new detail refers to master 1, which exists, so this insert passes its check.
      ASSERT_EQ(cursor->Insert(false, record.data()), 0u);
    } else if (action == &kBlockModify) {
      tables.PositionOn(*cursor, "Master", 2, record);
      tables.Fields("Master").SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(8));
      // Master 2 has no details, so its key may change to 8. The row texts at the end depend on
      // this.
      ASSERT_EQ(cursor->Modify(record.data(), true), 0u);
    } else {
      tables.PositionOn(*cursor, "Master", 2, record);
      ASSERT_EQ(cursor->Delete(), 0u);
    }
    // The latest cursor opened on the other table is the engine's target. The fault has to be set
    // on this one, not on the test's own cursor.
    TzkFakeCursor* target = tables.lastCursor[detailSide ? "Master" : "Detail"];
    ASSERT_NE(target, nullptr);
    // Makes the target's walk answer with a time-out instead of a record or the end of the table.
    // Read as "no record", it would let a blocked delete through; for target required it would be
    // reported as a missing master.
    target->nextAnswer = zkErrLockTimeout;
    TzkErrorCode code = 0;
    if (detailSide) {
      record = tables.Record("Detail", {12, 1});
      code = cursor->Insert(false, record.data());
    } else if (action == &kBlockModify) {
      // Master 1 has detail 10, so without the time-out this change would be refused for a
      // different reason and with a different code.
      tables.PositionOn(*cursor, "Master", 1, record);
      tables.Fields("Master").SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(7));
      code = cursor->Modify(record.data(), true);
    } else {
      tables.PositionOn(*cursor, "Master", 1, record);
      code = cursor->Delete();
    }
    EXPECT_EQ(code, zkErrLockTimeout);
    // rfind with position 0 asks whether the message begins with the prefix.
    EXPECT_EQ(TzkRefTables::MessageFor(code).rfind("Referential Integrity Violation. ", 0), 0u);
    EXPECT_NE(TzkRefTables::MessageFor(code).find("Lock time out."), std::string::npos);
    // The first change has already taken effect: the block modify turned master 2 into 8, and the
    // delete actions removed it. Master 1 must still be there in each case, and the insert does
    // not touch the masters.
    EXPECT_EQ(tables.Rows("Master"), detailSide ? "1 2" : action == &kBlockModify ? "1 8" : "1");
    // Unlike the violations of target required and block modify in the table above, a time-out
    // does not mark the transaction as corrupt.
    EXPECT_FALSE(tables.database.IsCorrupt());
  }
}

// A source value the target field cannot hold fails the check with the
// conversion's code instead of checking a zeroed key.
TEST(RefIntegrityEngine, AFailedKeyConversionFailsTheCheck) {
  TzkRefTables tables;
  TzkDataDictionary& master = tables.AddTable("Master", {}, {});
  // The master's key is a 16-bit integer, while the detail's MasterID takes 70000, more than the
  // 32767 such a field can hold.
  master.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt16, 0, 0, false);
  auto* byId = master.EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone);
  static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
  TzkDataDictionary& detail = tables.AddTable("Detail", {"ID", "MasterID"}, {});
  TzkRefTables::AddReference(detail, kTableTarget, "Master", "ByID", {1}, {&kTargetRequired});
  std::vector<uint8_t> zero(static_cast<size_t>(master.GetFieldsDescriptor()->GetRecordLength()));
  master.GetFieldsDescriptor()->InitRecord(zero.data());
  // A master with key 0 exists on purpose. If the failed conversion left a zeroed key, the check
  // would find this record and accept the insert.
  master.GetFieldsDescriptor()->SetFieldAsVariant(zero.data(), 0, TzkVariant::FromInteger(0));
  tables.Table("Master").AddRecord(zero.data());
  auto cursor = tables.Open("Detail");
  std::vector<uint8_t> record = tables.Record("Detail", {10, 70000});
  EXPECT_EQ(cursor->Insert(false, record.data()), zkErrInvalidFieldTransformation);
  // The detail must not stay in the table after its check failed.
  EXPECT_EQ(tables.Rows("Detail"), "");
}

// ---- Nested violations and the nesting limit ---------------------------------------------------

TEST(RefIntegrityEngine, ACascadeIntoATableThatBlocksKeepsTheInnerMessage) {
  TzkRefTables tables;
  TzkDataDictionary& master = tables.AddTable("Master", {"ID"}, {{"ByID", 0, true}});
  TzkDataDictionary& detail = tables.AddTable("Detail", {"ID", "MasterID"}, {{"ByMaster", 1, false}});
  tables.AddTable("Sub", {"ID", "DetailID"}, {{"ByDetail", 1, false}});
  TzkRefTables::AddReference(master, kTableTarget, "Detail", "ByMaster", {0}, {&kCascadeDelete});
  // Makes the second level: a detail that the cascade wants to delete is itself protected by its
  // Sub records.
  TzkRefTables::AddReference(detail, kTableTarget, "Sub", "ByDetail", {0}, {&kBlockDelete});
  tables.Put("Master", {1});
  tables.Put("Detail", {10, 1});
  tables.Put("Detail", {11, 1});
  // The Sub record hangs on detail 11, not 10. The cascade thus deletes detail 10 first and fails
  // at the second one, which leaves something to roll back.
  tables.Put("Sub", {100, 11});
  auto cursor = tables.Open("Master");
  std::vector<uint8_t> record;
  tables.PositionOn(*cursor, "Master", 1, record);
  const TzkErrorCode code = cursor->Delete();
  EXPECT_EQ(code, zkErrMasterHasDetails);
  // The inner message stays whole and the outer reference puts its own prefix before it, so the
  // text shows the path from the master to the table that blocked.
  EXPECT_EQ(TzkRefTables::MessageFor(code),
            "Referential Integrity Violation. Master(ID) -> Detail(MasterID): Referential Integrity Violation. "
            "Detail(ID) -> Sub(DetailID): Master has detail records. Cannot delete or modify.");
  EXPECT_EQ(tables.Rows("Master"), "1");
  EXPECT_EQ(tables.Rows("Detail"), "10/1 11/1");  // the first detail's delete rolled back too
  EXPECT_TRUE(tables.database.IsCorrupt());       // the cascade delete marks the transaction
}

// Node (ID, Parent; "ByParent"), each node the parent of the next: deleting
// the first cascades down the chain, one nested check per node.
TEST(RefIntegrityEngine, SelfReferencingCascadesStopAfter64Levels) {
  // The chain has as many nodes as there are checks. A chain of 64 must pass and one of 65 must
  // fail, which pins the limit on both sides.
  for (const int32_t length : {zkMaxRefIntegrityNesting, zkMaxRefIntegrityNesting + 1}) {
    SCOPED_TRACE(length);
    TzkRefTables tables;
    TzkDataDictionary& node = tables.AddTable("Node", {"ID", "Parent"}, {{"ByParent", 1, false}});
    TzkRefTables::AddReference(node, kCloneTarget, "", "ByParent", {0}, {&kCascadeDelete});
    tables.Put("Node", {1, std::nullopt});
    // Node 2 has parent 1, node 3 has parent 2, and so on up to the length. Each node has one
    // child at most, so the cascade goes down without branching.
    for (int32_t id = 2; id <= length; ++id) tables.Put("Node", {id, id - 1});
    // The stack each level takes: the deepest notification's frame against
    // the first one's.
    uintptr_t top = 0;
    // Starts at the largest address so that the first notification lowers it. The two variables
    // then enclose the addresses seen.
    uintptr_t bottom = UINTPTR_MAX;
    // The hook that calls the engine is kept and called from the new one. Without that call no
    // reference would be checked and the chain would not cascade.
    TzkFakeNotifyHook inner = tables.Table("Node").notify;
    tables.Table("Node").notify = [&](TzkFakeCursor& c, int32_t a, int32_t w, int32_t n, const TzkNotifyArg* args) {
      // Being volatile and having its address taken, the marker gets a real place in the
      // notification's stack frame. Its address stands for the stack depth of this call.
      const volatile int marker = 0;
      const auto here = reinterpret_cast<uintptr_t>(&marker);
      top = std::max(top, here);
      bottom = std::min(bottom, here);
      return inner(c, a, w, n, args);
    };
    auto cursor = tables.Open("Node");
    std::vector<uint8_t> record;
    tables.PositionOn(*cursor, "Node", 1, record);
    const TzkErrorCode code = cursor->Delete();
    // Checked after the successful and the failed chain alike. A level that was entered but not
    // left would lower the limit for later operations.
    EXPECT_EQ(zkRefIntegrityNesting(), 0);
    if (length <= zkMaxRefIntegrityNesting) {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(tables.Table("Node").records.size(), 0u);
      // The notifications of a chain of 64 span 63 gaps, hence length - 1. The value is printed
      // and recorded but not compared, since it depends on the platform and the build.
      const uintptr_t perLevel = (top - bottom) / static_cast<uintptr_t>(length - 1);
      ::testing::Test::RecordProperty("StackBytesPerLevel", std::to_string(perLevel));
      std::printf("referential-integrity nesting: %zu stack bytes per level, %zu for %d levels\n",
                  static_cast<size_t>(perLevel), static_cast<size_t>(top - bottom), length);
      continue;
    }
    EXPECT_EQ(code, zkErrNoMemory);
    // Every level puts its prefix before the innermost message.
    const std::string message = TzkRefTables::MessageFor(code);
    const std::string prefix = "Referential Integrity Violation. Node(ID) -> Node(Parent): ";
    const std::string last = "Referential integrity actions nested more than 64 levels deep";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // Compares the end of the message, because the prefixes before it repeat once per level.
    EXPECT_EQ(message.substr(message.size() - last.size()), last);
    EXPECT_EQ(tables.Table("Node").records.size(), static_cast<size_t>(length));  // nothing changed
  }
}

// ---- Set default and clear --------------------------------------------------------------------

struct TDefaults : TzkRefTables {
  // Master (ID; "ByID") and Detail (ID, MasterID, Other; "ByMaster"), the
  // detail's Other with a default of 7 and, when `masterDefault`, its
  // MasterID with that default.
  explicit TDefaults(std::optional<int32_t> masterDefault, const TAction& action) {
    // Field 1 of the detail is the key that the action resets, and field 2 is a bystander whose
    // own default must not be applied.
    TzkDataDictionary& master = AddTable("Master", {"ID"}, {{"ByID", 0, true}});
    TzkDataDictionary& detail = AddTable("Detail", {"ID", "MasterID", "Other"}, {{"ByMaster", 1, false}});
    // Gives one field of the detail a constant default. AddDefaultValue creates the descriptor
    // from the class info passed, which is why the cast to the constant kind holds.
    const auto addDefault = [&](int32_t field, int32_t value) {
      auto* d = static_cast<TzkConstDefaultValueDescriptor*>(detail.GetFieldsDescriptor()->GetField(field)->AddDefaultValue(
          &TzkConstDefaultValueDescriptor::StaticClassInfo()));
      d->SetValueAsVariant(TzkVariant::FromInteger(value));
    };
    // This default exists in each case, so the table has defaults even when MasterID has none. The
    // records store 1 in Other, and a 7 there would show that the engine reset too many fields.
    addDefault(2, 7);
    if (masterDefault) addDefault(1, *masterDefault);
    // Made after the defaults were added, since it is built from the fields as they are described
    // at this point.
    handler = TzkDefaultValueHandler::CreateHandler(*detail.GetFieldsDescriptor(), zkServerSide, nullptr);
    Table("Detail").defaults = handler.get();
    AddReference(master, kTableTarget, "Detail", "ByMaster", {0}, {&action});
  }
  // Owns the handler. The fake table gets just a raw pointer to it, so it has to live while
  // cursors use that table.
  std::unique_ptr<TzkDefaultValueHandler> handler;
};

TEST(RefIntegrityEngine, SetDefaultUsesTheFieldsOwnDefaultOrNull) {
  struct TDefaultCase {
    std::optional<int32_t> masterDefault;
    const char* details;
  };
  // A missing default makes the key NULL. In the last row the new key equals the old one, so the
  // changed records stay in the range that the engine walks; starting again from the first record
  // after each change would not end.
  const TDefaultCase cases[] = {
      {std::nullopt, "10/-/1 11/-/1 12/2/1"},  // the table has defaults, but not for MasterID
      {9, "10/9/1 11/9/1 12/2/1"},
      {1, "10/1/1 11/1/1 12/2/1"},  // the default is the old key: each record once, then done
  };
  for (const TDefaultCase& c : cases) {
    SCOPED_TRACE(c.details);
    TDefaults tables(c.masterDefault, kSetDefaultDelete);
    tables.Put("Master", {1});
    tables.Put("Master", {2});
    tables.Put("Detail", {10, 1, 1});
    tables.Put("Detail", {11, 1, 1});
    tables.Put("Detail", {12, 2, 1});
    auto cursor = tables.Open("Master");
    std::vector<uint8_t> record;
    tables.PositionOn(*cursor, "Master", 1, record);
    EXPECT_EQ(cursor->Delete(), 0u);
    EXPECT_EQ(tables.Rows("Master"), "2");
    EXPECT_EQ(tables.Rows("Detail"), c.details);
    auto* target = tables.lastCursor["Detail"];
    ASSERT_NE(target, nullptr);
    const auto modifies = std::count(target->Calls().begin(), target->Calls().end(), "Modify");
    // One change each for details 10 and 11. More would mean that a record was visited twice, even
    // if the final rows look right.
    EXPECT_EQ(modifies, 2);
  }
}

TEST(RefIntegrityEngine, ClearOnAnAllNullKeyVisitsEachRecordOnce) {
  TzkRefTables tables;
  TzkDataDictionary& master = tables.AddTable("Master", {"ID", "Val"}, {{"ByVal", 1, false}});
  tables.AddTable("Detail", {"ID", "MasterID"}, {{"ByMaster", 1, false}});
  TzkRefTables::AddReference(master, kTableTarget, "Detail", "ByMaster", {0}, {&kClearDelete});
  // The master's key is NULL, so the engine looks for details with a NULL MasterID and finds 10
  // and 11. Clearing them writes NULL over NULL, and they do not leave the range.
  tables.Put("Master", {std::nullopt, 5});
  tables.Put("Detail", {10, std::nullopt});
  tables.Put("Detail", {11, std::nullopt});
  tables.Put("Detail", {12, 3});
  auto cursor = tables.Open("Master");
  std::vector<uint8_t> record;
  // The ID is NULL and no use for finding the record, so it is found by its Val of 5 in field 1.
  tables.PositionOn(*cursor, "Master", 5, record, 1);
  EXPECT_EQ(cursor->Delete(), 0u);
  EXPECT_EQ(tables.Rows("Detail"), "10/- 11/- 12/3");
  const auto& calls = tables.lastCursor["Detail"]->Calls();
  // Both records are written once although their content does not change. A higher count would
  // mean that the walk met its own changes again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Modify"), 2);
}

// ---- Clone targets and filtered own cursors ---------------------------------------------------------

TEST(RefIntegrityEngine, ACloneTargetSeesRecordsTheOwnCursorsFilterHides) {
  TzkRefTables tables;
  TzkDataDictionary& node = tables.AddTable("Node", {"ID", "Parent"}, {{"ByParent", 1, false}});
  TzkRefTables::AddReference(node, kCloneTarget, "", "ByParent", {0}, {&kBlockDelete});
  tables.Put("Node", {1, std::nullopt});
  // The child that must block the delete of node 1. Its parent is not NULL, so the filter below
  // hides it from the own cursor.
  tables.Put("Node", {2, 1});
  auto cursor = tables.Open("Node");
  // The own cursor shows only the roots.
  static TzkFieldsDescriptor* fields = nullptr;
  // The filter callback is a lambda without captures and reaches the fields through this static
  // pointer, which therefore has to be set before the filter runs.
  fields = &tables.Fields("Node");
  uint32_t handle = 0;
  ASSERT_EQ(cursor->AddCallbackFilter(
                nullptr, [](void*, const void* buffer) { return fields->IsFieldNull(1, buffer); }, handle),
            0u);
  // Adding a filter just gives its handle; it is activated separately here.
  ASSERT_EQ(cursor->ActivateFilter(handle), 0u);
  std::vector<uint8_t> record;
  tables.PositionOn(*cursor, "Node", 1, record);
  const TzkErrorCode code = cursor->Delete();
  // The refusal shows that the engine looked through its own clone. With the filtered cursor it
  // would have found no child and let node 1 go.
  EXPECT_EQ(code, zkErrMasterHasDetails);
  EXPECT_EQ(TzkRefTables::MessageFor(code),
            "Referential Integrity Violation. Node(ID) -> Node(Parent): Master has detail records. Cannot delete or "
            "modify.");
  EXPECT_EQ(tables.Rows("Node"), "1/- 2/1");
}

// ---- Releasing the target cursor ------------------------------------------------------------

TEST(RefIntegrityEngine, AReleasedTargetIsPreparedAgainFromItsNewDictionary) {
  TzkRefTables tables;
  TzkDataDictionary& master = tables.AddTable("Master", {"ID"}, {{"ByID", 0, true}});
  tables.AddTable("Detail", {"ID", "MasterID"}, {{"ByMaster", 1, false}});
  TzkRefTables::AddReference(master, kTableTarget, "Detail", "ByMaster", {0}, {&kCascadeDelete});
  tables.Put("Master", {1});
  tables.Put("Master", {2});
  tables.Put("Detail", {10, 1});
  auto cursor = tables.Open("Master");
  std::vector<uint8_t> record;
  tables.PositionOn(*cursor, "Master", 1, record);
  // This first delete opens and prepares the target: detail 10 goes with master 1, and the engine
  // keeps the cursor for later checks.
  ASSERT_EQ(cursor->Delete(), 0u);
  TzkFakeCursor* target = tables.lastCursor["Detail"];
  ASSERT_NE(target, nullptr);
  // The callback is how the engine learns that someone wants the table closed. Without one, the
  // cursor it keeps would stand in the way of the restructuring.
  ASSERT_TRUE(target->HasCloseCallback());
  ASSERT_TRUE(target->RequestClose());  // no check runs: the engine lets it go

  // The detail table is restructured: a wide field before the key, records
  // twice as long.
  TzkDataDictionary wider;
  wider.SetBaseName("Detail");
  wider.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  wider.GetFieldsDescriptor()->AddField("Pad", "", nullptr, zktNullString, 200, 0, false);
  wider.GetFieldsDescriptor()->AddField("MasterID", "", nullptr, zktInt32, 0, 0, false);
  // The index has its old name but now refers to field 2, as Pad comes between. What the engine
  // remembered about the old key field would lead it into Pad.
  auto* byMaster = wider.EnsureIndicesDescriptor()->AddIndex("ByMaster", 0, zkDuplicatesAllowed);
  static_cast<TzkCompKeyDescriptor*>(byMaster->GetKeyDescriptor())->AddKeyField(2);
  TzkFakeTable& detail = tables.Table("Detail");
  detail.dictionary = &wider;
  // The old rows have the shorter layout and cannot be read with the new dictionary. The record
  // ids are cleared with them, so that both lists keep the same length.
  detail.records.clear();
  detail.recordIds.clear();
  for (int32_t id : {20, 21}) {
    std::vector<uint8_t> row(static_cast<size_t>(wider.GetFieldsDescriptor()->GetRecordLength()));
    wider.GetFieldsDescriptor()->InitRecord(row.data());
    wider.GetFieldsDescriptor()->SetFieldAsVariant(row.data(), 0, TzkVariant::FromInteger(id));
    // Detail 20 belongs to master 2 and must be deleted with it. Detail 21 belongs to 9 and must
    // stay.
    wider.GetFieldsDescriptor()->SetFieldAsVariant(row.data(), 2, TzkVariant::FromInteger(id == 20 ? 2 : 9));
    detail.AddRecord(row.data());
  }

  tables.PositionOn(*cursor, "Master", 2, record);
  EXPECT_EQ(cursor->Delete(), 0u);
  // One record left, and it is 21: the cascade found the key at its new place and compared it with
  // the value of the right field.
  ASSERT_EQ(detail.records.size(), 1u);
  TzkVariant value;
  wider.GetFieldsDescriptor()->ReadFieldAsVariant(detail.records[0].data(), 0, value);
  EXPECT_EQ(value.AsInteger(), 21);
}

// An action class the engines do not know.
class TzkUnheardOfActionDescriptor : public TzkBaseActionDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseActionDescriptor::TClass)
  explicit TzkUnheardOfActionDescriptor(TzkDictionaryItem* owner) : TzkBaseActionDescriptor(owner) {}
};
const TzkBaseActionDescriptor::TClass& TzkUnheardOfActionDescriptor::StaticClassInfo() noexcept {
  // Registers the class under its name, with its parent and a function that constructs it. The
  // static local is created once, so its address can serve as the identity of the class.
  static const TClass info("TzkUnheardOfActionDescriptor", &TzkBaseActionDescriptor::StaticClassInfo(),
                           &zkConstruct<TzkUnheardOfActionDescriptor, TzkDictionaryItem, TzkDictionaryItem*>);
  return info;
}

TEST(RefIntegrityEngine, AnActionWithoutEngineIsRefusedWhenTheCursorIsMade) {
  TzkRefTables tables;
  TzkDataDictionary& master = tables.AddTable("Master", {"ID"}, {{"ByID", 0, true}});
  TzkRefTables::AddReference(master, kCloneTarget, "", "ByID", {0},
                             {&TzkUnheardOfActionDescriptor::StaticClassInfo()});
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  try {
    // The cursor is made directly, so the exception from its construction reaches the test.
    // tables[0] is the table added first, here "Master".
    cursor = zkMakeServerObject<TzkFakeCursor>(&tables.database, tables.tables[0]);
    ADD_FAILURE() << "made";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrUnknownSubEngine);
    // The engine's name is the action's class name with "Descriptor" replaced by "Engine". An
    // action class without a matching engine is refused here, before a record can be changed
    // without its check.
    EXPECT_EQ(e.GetBodyText(), "Unknown Action engine: \"TzkUnheardOfActionEngine\"");
  }
}

TEST(RefIntegrityEngine, TablesWithoutReferencesHaveNoEngine) {
  TzkRefTables tables;
  tables.AddTable("Plain", {"ID"}, {});
  auto cursor = tables.Open("Plain");
  // Without references nothing is attached to the cursor, and it does not ask for implicit
  // transactions either, in contrast to the table with a reference in the next test.
  EXPECT_EQ(tables.lastCursor["Plain"]->attachment, nullptr);
  EXPECT_FALSE(tables.lastCursor["Plain"]->ImplicitTransactions());
}

TEST(RefIntegrityEngine, NotifyChecksItsArgumentsAndPhase) {
  TzkRefTables tables;
  TzkDataDictionary& detail = tables.AddTable("Detail", {"ID", "MasterID"}, {});
  tables.AddTable("Master", {"ID"}, {{"ByID", 0, true}});
  TzkRefTables::AddReference(detail, kTableTarget, "Master", "ByID", {1}, {&kTargetRequired});
  auto cursor = tables.Open("Detail");
  // The cursor keeps its engine as a general attachment. The cast relies on the reference added
  // above being the reason for that attachment.
  auto* engine = static_cast<TzkBaseRefIntegrityEngine*>(tables.lastCursor["Detail"]->attachment.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(tables.lastCursor["Detail"]->ImplicitTransactions());
  // A single integer 0, which is not what an after-insert notification has to bring.
  const TzkNotifyArg one[] = {TzkNotifyArg::Int(0)};
  // The one call here that matches an action the engine handles after the change, so its arguments
  // are examined and refused.
  EXPECT_EQ(engine->Notify(zkRefActionInsert, zkRefWhenAfter, 0, one), zkErrInvalidParameter);
  // A phase that is neither before nor after is ignored with 0, even though the same argument was
  // refused above: the phase is decided before the arguments are looked at.
  EXPECT_EQ(engine->Notify(zkRefActionInsert, 2, 0, one), 0u);
  EXPECT_EQ(engine->Notify(zkRefActionInsert, zkRefWhenBefore, 0, one), 0u);  // no before-insert action
  // An action number that the engine does not handle is passed over in the same way, so other
  // notifications can go through it.
  EXPECT_EQ(engine->Notify(40, zkRefWhenAfter, 0, one), 0u);
  // None of the calls got as far as opening the master table.
  EXPECT_TRUE(tables.database.Opened().size() == 1u);  // only the test's own cursor
}

}  // namespace
