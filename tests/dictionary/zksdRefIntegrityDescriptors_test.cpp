// Referential-integrity descriptors: every class through the "DICT" stream
// (byte round trips at both engine generations), the old form's refusals,
// the reader's refusals, field notices, relative paths, IsRelatedTo,
// IsEqual and the lookup functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zkllBde.h"
#include "zkllSysUtils.h"
#include "zksdDataDictionary.h"
#include "zksdDictStreamTestUtils.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zkTestSample.h"

namespace {

using TActionClass = TzkBaseActionDescriptor::TClass;

// Runs f and returns the code of the engine exception it throws, or 0 when it returns normally, so
// expecting 0 means expecting success. Any other exception type passes through and fails the test.
template <class F>
TzkErrorCode CodeOf(F&& f) {
  try {
    f();
  } catch (const EzkBaseException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

// Counterpart of CodeOf for the text. It returns an empty string when nothing is thrown, so a
// later search for an expected phrase fails then too.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const EzkBaseException& e) {
    return e.what();
  }
  return {};
}

// The order matters: BuildEveryClass adds the actions in this order, the round trip compares
// action i with entry i, and the old-form test picks action 3, the block-delete one. The count 9
// is written out in the round trip, so a new entry needs a change there.
const TActionClass* const kActionClasses[] = {
    &TzkCascadeDeleteActionDescriptor::StaticClassInfo(), &TzkClearDeleteActionDescriptor::StaticClassInfo(),
    &TzkSetDefaultDeleteActionDescriptor::StaticClassInfo(), &TzkBlockDeleteActionDescriptor::StaticClassInfo(),
    &TzkCascadeModifyActionDescriptor::StaticClassInfo(), &TzkClearModifyActionDescriptor::StaticClassInfo(),
    &TzkSetDefaultModifyActionDescriptor::StaticClassInfo(), &TzkBlockModifyActionDescriptor::StaticClassInfo(),
    &TzkTargetRequiredActionDescriptor::StaticClassInfo(),
};

// Master (ID, Parent, Name; index "ByParent" on Parent) with nested tables
// Child (MasterID; index "ByMaster") and Other (none for the flat form).
void BuildTables(TzkDataDictionary& d, bool nested = true) {
  // Resolved relative paths start with this name, as in "Master:Other".
  d.SetBaseName("Master");
  TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  // Other code here refers to these fields by position: ID is 0, Parent 1, Name 2. A reorder would
  // change what the key fields and field sources point at.
  f.AddField("ID", "", nullptr, zktInt32, 0, 0, true);
  f.AddField("Parent", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("Name", "", nullptr, zktNullString, 20, 0, false);
  auto* byParent = d.EnsureIndicesDescriptor()->AddIndex("ByParent", 0, zkDuplicatesAllowed);
  // The key field is given by position, so 1 is Parent.
  static_cast<TzkCompKeyDescriptor*>(byParent->GetKeyDescriptor())->AddKeyField(1);
  if (!nested) return;
  TzkNestedTableDescriptor* child = d.GetTablesDescriptor()->AddTable("Child");
  child->GetFieldsDescriptor()->AddField("MasterID", "", nullptr, zktInt32, 0, 0, false);
  auto* byMaster = child->EnsureIndicesDescriptor()->AddIndex("ByMaster", 0, zkDuplicatesAllowed);
  static_cast<TzkCompKeyDescriptor*>(byMaster->GetKeyDescriptor())->AddKeyField(0);
  child->AddRecordDescriptor();
  TzkNestedTableDescriptor* other = d.GetTablesDescriptor()->AddTable("Other");
  other->GetFieldsDescriptor()->AddField("X", "", nullptr, zktInt32, 0, 0, false);
  other->AddRecordDescriptor();
}

// Every class: a clone reference with every action (flags set when `flags`),
// a table reference (with a password when `flags`), a relative reference
// from the nested table Child to its sibling (the flat form, which holds no
// nested tables: from the root to itself).
void BuildEveryClass(TzkDataDictionary& d, bool flags, bool nested = true) {
  BuildTables(d, nested);
  TzkRefIntegrityDescriptor& ri = zkEnsureRefIntegrityDescriptor(d);
  // A clone target gets no table name: it points back into the table that owns the reference, so
  // its index "ByParent" is one of Master's own.
  TzkReferenceDescriptor* self = ri.AddReference(nullptr, &TzkCloneTargetCursorDescriptor::StaticClassInfo());
  self->SetTargetIndex("ByParent");
  auto* source = static_cast<TzkFieldSourceDescriptor*>(self->AddSource());
  source->SetFieldNumber(0);
  source->SetNullDisablesCheck(flags);
  // Adds nine actions to this single reference, so one stream covers each action class.
  for (const TActionClass* cls : kActionClasses) self->AddAction(cls)->SetNullDisablesAction(flags);

  TzkReferenceDescriptor* table = ri.AddReference();
  // AddReference without a class creates a table target, which is what makes this cast valid.
  auto& target = static_cast<TzkTableTargetCursorDescriptor&>(table->GetTargetCursor());
  target.SetTableName("Customers:Addresses");
  // Only set with the flags, because saving in the old form refuses a password.
  if (flags) target.SetPassword("secret");
  table->SetTargetIndex("ByCustomer");
  static_cast<TzkFieldSourceDescriptor*>(table->AddSource())->SetFieldNumber(1);
  table->AddAction();

  // The cast gives both branches one pointer type. With nested tables the relative reference
  // belongs to Child and the root keeps two references; in the flat form the root gets it as a
  // third.
  TzkBaseTableDescriptor* owner = nested ? static_cast<TzkBaseTableDescriptor*>(d.GetTablesDescriptor()->GetTable("Child")) : &d;
  TzkReferenceDescriptor* relative =
      zkEnsureRefIntegrityDescriptor(*owner).AddReference(nullptr, &TzkRelativeTargetCursorDescriptor::StaticClassInfo());
  // From Child, ".." climbs to Master and "Other" goes down to the sibling; "." names the owning
  // table itself.
  static_cast<TzkRelativeTargetCursorDescriptor&>(relative->GetTargetCursor()).SetTableName(nested ? "..:Other" : ".");
  relative->SetTargetIndex("Primary");
  static_cast<TzkFieldSourceDescriptor*>(relative->AddSource())->SetFieldNumber(0);
  relative->AddAction(&TzkTargetRequiredActionDescriptor::StaticClassInfo());
}

TEST(RefIntegrityDescriptorTest, EveryClassRoundTripsByteForByteAtBothGenerations) {
  // The checks below split at 20000: from there on the stream holds nested tables, passwords and
  // null flags, while 19000 selects the flat old form.
  for (const int version : {zkEngineVersion, 19000}) {
    SCOPED_TRACE(version);
    TzkDataDictionary d;
    // The old form has no place for passwords, null flags, nested tables.
    BuildEveryClass(d, version >= 20000, version >= 20000);
    const TBytes first = SaveDictionary(d, version);
    TzkDataDictionary again;
    LoadDictionary(again, first, "Master");
    // IsEqual ignores passwords and null flags: the bytes tell.
    const TBytes second = SaveDictionary(again, version);
    if (version >= 20000) {
      EXPECT_EQ(second, first);
    } else {
      // The flat reader adds default parts the flat frame does not hold (a
      // BLOB descriptor): the custom descriptors at the frame's end must
      // come back unchanged.
      const std::string_view a = AsText(first), b = AsText(second);
      // Takes the last occurrence and compares everything from there to the end. If the marker
      // stood at 700 of 1000 bytes, the last 300 bytes of both streams would have to match,
      // however much longer the second one is.
      const size_t at = a.rfind("CustomDescriptor");
      ASSERT_NE(at, std::string_view::npos);
      EXPECT_EQ(b.substr(b.size() - (a.size() - at)), a.substr(at));
    }
    // The loaded copy must also pass the dictionary's own check, not merely repeat the bytes.
    EXPECT_EQ(CodeOf([&] { again.CheckDictionary(false); }), 0);
    if (version >= 20000) {
      EXPECT_TRUE(again.IsEqual(d));
      const TzkRefIntegrityDescriptor* ri = zkFindRefIntegrityDescriptor(again);
      ASSERT_NE(ri, nullptr);
      ASSERT_EQ(ri->GetReferenceCount(), 2);
      // Read directly, since IsEqual above would not notice a lost password.
      EXPECT_EQ(static_cast<TzkTableTargetCursorDescriptor&>(ri->GetReference(1)->GetTargetCursor()).GetPassword(),
                "secret");
      EXPECT_TRUE(ri->GetReference(0)->GetSource(0)->GetNullDisablesCheck());
      EXPECT_EQ(ri->GetReference(0)->GetActionCount(), 9);
      for (int32_t i = 0; i < 9; ++i) {
        // Compares addresses: a class has one static class-info object, so the same pointer means
        // the same class.
        EXPECT_EQ(&ri->GetReference(0)->GetAction(i)->ClassInfo(), kActionClasses[i]);
        EXPECT_TRUE(ri->GetReference(0)->GetAction(i)->GetNullDisablesAction());
      }
      EXPECT_EQ(ri->GetReference(1)->GetTargetCursor().GetTableName(), "Customers:Addresses");
      const TzkRefIntegrityDescriptor* childRi =
          zkFindRefIntegrityDescriptor(*again.GetTablesDescriptor()->GetTable("Child"));
      ASSERT_NE(childRi, nullptr);
      // The path was set as "..:Other"; the getter returns it resolved from the root.
      EXPECT_EQ(childRi->GetReference(0)->GetTargetCursor().GetTableName(), "Master:Other");
    }
  }
}

TEST(RefIntegrityDescriptorTest, TheOldFormRefusesPasswordsAndNullFlags) {
  // Builds the plain flat dictionary and then adds exactly one thing the old form can't hold,
  // chosen by `what`, so each refusal has a single cause. The lookup is dereferenced without a
  // check because BuildEveryClass has just created the descriptor.
  const auto set = [](TzkDataDictionary& d, int what) {
    BuildEveryClass(d, false, false);
    TzkRefIntegrityDescriptor& ri = *zkFindRefIntegrityDescriptor(d);
    if (what == 0) static_cast<TzkTableTargetCursorDescriptor&>(ri.GetReference(1)->GetTargetCursor()).SetPassword("p");
    if (what == 1) ri.GetReference(0)->GetSource(0)->SetNullDisablesCheck(true);
    if (what == 2) ri.GetReference(0)->GetAction(3)->SetNullDisablesAction(true);
  };
  for (int what = 0; what < 3; ++what) {
    SCOPED_TRACE(what);
    TzkDataDictionary d;
    set(d, what);
    EXPECT_EQ(CodeOf([&] { SaveDictionary(d, 19000); }), zkErrIncompatibleServer);
    // The same dictionary saves in the newer form, so the refusal came from the version alone, and
    // a refused save leaves the dictionary usable.
    EXPECT_EQ(CodeOf([&] { SaveDictionary(d, 20000); }), 0);
  }
}

// A body read on its own from hand-made tagged bytes.
template <class Item>
TzkErrorCode LoadBody(Item& item, const TTagged& bytes) {
  // The item reads its body with no dictionary frame around it, so a test can change one format
  // number at a time. A refusal comes back as its code, 0 means the body was read.
  return CodeOf([&] {
    TzkStaticMemoryStream stream(static_cast<const void*>(bytes.Bytes().data()),
                                 static_cast<int64_t>(bytes.Bytes().size()));
    TzkReader reader(stream);
    item.LoadFromReader(reader);
  });
}

TEST(RefIntegrityDescriptorTest, AFieldSourceBodyIsWrittenAsDocumented) {
  TzkDataDictionary d;
  BuildTables(d);
  TzkBaseSourceDescriptor* source = zkEnsureRefIntegrityDescriptor(d).AddReference()->AddSource();
  // A fixed ID makes the expected bytes predictable.
  source->SetID(12);
  static_cast<TzkFieldSourceDescriptor*>(source)->SetFieldNumber(2);
  source->SetNullDisablesCheck(true);
  TzkMemoryStream stream;
  {
    TzkWriter writer(stream);
    source->SaveToWriter(writer, zkEngineVersion);
  }
  // In order: the ID 12, format 2 of the common part, its null flag, format 1 of the field part,
  // and field number 2. The two 2s mean different things.
  EXPECT_EQ(StreamBytes(stream), TTagged().Item(12).Int(2).Bool(true).Int(1).Int(2).Bytes());
}

TEST(RefIntegrityDescriptorTest, BodiesWithAnUnknownFormatAreRefused) {
  TzkDataDictionary d;
  BuildTables(d);
  TzkReferenceDescriptor* ref = zkEnsureRefIntegrityDescriptor(d).AddReference();
  TzkBaseSourceDescriptor* source = ref->AddSource();
  TzkBaseActionDescriptor* action = ref->AddAction();
  auto& target = static_cast<TzkTableTargetCursorDescriptor&>(ref->GetTargetCursor());

  // Well-formed bodies first, so the refusals below are the format's.
  EXPECT_EQ(LoadBody(*source, TTagged().Item(50).Int(2).Bool(true).Int(1).Int(2)), 0);
  // The values show that the body was really taken in, not just passed over without an error.
  EXPECT_EQ(static_cast<TzkFieldSourceDescriptor*>(source)->GetFieldNumber(), 2);
  EXPECT_TRUE(source->GetNullDisablesCheck());
  // Format 1 of the common part has no null flag, so the next format number follows at once;
  // compare the format 2 bodies below, which carry a Bool.
  EXPECT_EQ(LoadBody(*action, TTagged().Item(51).Int(1).Int(1)), 0);
  EXPECT_EQ(LoadBody(target, TTagged().Item(52).Int(1).Int(1).Str("T")), 0);
  // A format 1 table target ends after the name, and its password reads as empty.
  EXPECT_EQ(target.GetPassword(), "");

  // Each refused body raises one format number past what is accepted: first the common part's,
  // here 3, and on the next line the field part's, 2 instead of 1. Both levels must check their
  // own number.
  EXPECT_EQ(LoadBody(*source, TTagged().Item(50).Int(3).Bool(true).Int(1).Int(2)), zkErrIncompatibleStream);
  EXPECT_EQ(LoadBody(*source, TTagged().Item(50).Int(2).Bool(true).Int(2).Int(2)), zkErrIncompatibleStream);
  EXPECT_EQ(LoadBody(*action, TTagged().Item(51).Int(3).Bool(false).Int(1)), zkErrIncompatibleStream);
  EXPECT_EQ(LoadBody(*action, TTagged().Item(51).Int(2).Bool(false).Int(2)), zkErrIncompatibleStream);
  // The first number is the accepted 1; the second, the table target's own format, is what gets
  // refused.
  EXPECT_EQ(LoadBody(target, TTagged().Item(52).Int(1).Int(3).Str("T").Str("")), zkErrIncompatibleStream);
  EXPECT_EQ(LoadBody(*ref, TTagged().Item(53).Int(2)), zkErrIncompatibleStream);
}

TEST(RefIntegrityDescriptorTest, UnknownClassesAreRefusedWithTheirFamilysText) {
  struct TCase {
    const char* stored;
    const char* family;
  };
  // Each row pairs a class name as the stream stores it with the word its family uses in the
  // message. One member per family is enough, as the text names the family and not the class.
  const TCase cases[] = {
      {"TzkReferenceDescriptor", "ReferenceDescriptor"},
      {"TzkCloneTargetCursorDescriptor", "TargetCursorDescriptor"},
      {"TzkFieldSourceDescriptor", "SourceDescriptor"},
      {"TzkBlockDeleteActionDescriptor", "ActionDescriptor"},
  };
  TzkDataDictionary d;
  BuildEveryClass(d, true);
  const TBytes bytes = SaveDictionary(d);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string renamed = c.stored;
    // For example, TzkReferenceDescriptor becomes TzkReferenceDescriptoX.
    renamed.back() = 'X';  // same length: the string's length byte stays right
    const TBytes patched = Patched(bytes, c.stored, renamed);
    TzkDataDictionary again;
    const std::string message = MessageOf([&] { LoadDictionary(again, patched, "Master"); });
    // Searches for the phrase instead of comparing the whole message, so text around it doesn't
    // matter.
    EXPECT_NE(message.find(std::string(c.family) + " class is not supported: " + renamed), std::string::npos)
        << message;
    // Loads into the same dictionary again: the first refusal must leave it fit for another
    // attempt, which is refused in the same way.
    EXPECT_EQ(CodeOf([&] { LoadDictionary(again, patched, "Master"); }), zkErrUnsupportedDescriptor);
  }
}

// FieldChanged by (held, old, new): check refusals and apply renumbering.
TEST(RefIntegrityDescriptorTest, FieldSourcesFollowTheirField) {
  // An oldPos of -1 means an insertion, a newPos of -1 a removal, and two real positions a move. A
  // move acts like a removal followed by an insertion: held 2 with 4 to 1 stays 2 when 4 is taken
  // out, then becomes 3 when the field goes in at 1.
  struct TCase {
    int32_t held, oldPos, newPos, expected;
  };
  const TCase cases[] = {
      {2, 2, 4, 4},    // the field itself moves
      {2, 0, -1, 1},   // a field before it removed
      {2, 3, -1, 2},   // a field after it removed
      {2, -1, 2, 3},   // inserted at it
      {2, -1, 0, 3},   // inserted before it
      {2, -1, 3, 2},   // inserted after it
      {2, 4, 1, 3},    // moved from after it to before it
      {2, 4, 2, 3},    // moved from after it onto its place
      {2, 0, 4, 1},    // moved from before it to after it
      {-1, -1, 0, -1}, // unset stays unset
  };
  TzkDataDictionary d;
  BuildTables(d);
  auto* source = static_cast<TzkFieldSourceDescriptor*>(zkEnsureRefIntegrityDescriptor(d).AddReference()->AddSource());
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held << " " << c.oldPos << " " << c.newPos);
    // Set again for each row, because the previous row's apply may have changed it.
    source->SetFieldNumber(c.held);
    // The check pass must neither throw nor renumber. If it did shift, apply would shift a second
    // time: held 2 with field 0 removed would end at 0 instead of 1.
    source->FieldChanged(zkcpCheck, c.oldPos, c.newPos);
    source->FieldChanged(zkcpApply, c.oldPos, c.newPos);
    EXPECT_EQ(source->GetFieldNumber(), c.expected);
  }

  // Through the fields list: the used field cannot go, one before it can.
  source->SetFieldNumber(2);
  TzkFieldsDescriptor& fields = *d.GetFieldsDescriptor();
  const std::string message = MessageOf([&] { fields.RemoveField(2); });
  EXPECT_NE(message.find("Cannot remove field Name because it is still referenced by an index"), std::string::npos)
      << message;
  // The second attempt gives the code, since MessageOf returns only the text; the first refusal
  // must not have removed anything.
  EXPECT_EQ(CodeOf([&] { fields.RemoveField(2); }), zkErrObjectInUse);
  EXPECT_EQ(fields.GetFieldCount(), 3);
  // Field 0 is not used by the source, so it may go, and the source moves from 2 to 1 while still
  // naming the same field.
  fields.RemoveField(0);
  EXPECT_EQ(source->GetFieldNumber(), 1);
  EXPECT_EQ(source->GetField()->GetName(), "Name");
  // The setter takes any number without looking at the fields list; only two fields are left, so 7
  // is caught when the field is fetched or checked.
  source->SetFieldNumber(7);
  EXPECT_EQ(CodeOf([&] { static_cast<void>(source->GetField()); }), zkErrInvalidDescriptor);
  EXPECT_EQ(CodeOf([&] { source->CheckValid(); }), zkErrInvalidDescriptor);
}

TEST(RefIntegrityDescriptorTest, RelativePathsResolveFromTheOwningTableOrTheRoot) {
  // `resolves` is the full path expected from the getter, or nullptr when the path must be
  // refused; then only `code` is compared.
  struct TCase {
    const char* path;
    bool fromChild;
    const char* resolves;  // nullptr: refused
    TzkErrorCode code;
  };
  // A first part of "." or ".." starts at the owning table, anything else at the root. In "..:.."
  // the first step reaches Master and the second would leave the root, so no table is found; an
  // empty part, as in "..::Other", is a malformed name instead.
  const TCase cases[] = {
      {"..:Other", true, "Master:Other", 0},
      {".", true, "Master:Child", 0},
      {"..", true, "Master", 0},
      {"Other", true, "Master:Other", 0},  // no leading ".": from the root
      {".:Child", false, "Master:Child", 0},
      {"..", false, nullptr, zkErrTableNotFound},        // the root has no owner
      {"..:..", true, nullptr, zkErrTableNotFound},
      {"..:Missing", true, nullptr, zkErrTableNotFound}, // no such child
      {"..::Other", true, nullptr, zkErrInvalidTableName},
      {"", true, nullptr, zkErrInvalidTableName},
      {"..:Bad name?", true, nullptr, zkErrInvalidTableName},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    // A new dictionary for each path, so no reference from an earlier row is left over.
    TzkDataDictionary d;
    BuildTables(d);
    TzkBaseTableDescriptor& owner = c.fromChild ? *d.GetTablesDescriptor()->GetTable("Child")
                                                : static_cast<TzkBaseTableDescriptor&>(d);
    auto& target = static_cast<TzkRelativeTargetCursorDescriptor&>(
        zkEnsureRefIntegrityDescriptor(owner)
            .AddReference(nullptr, &TzkRelativeTargetCursorDescriptor::StaticClassInfo())
            ->GetTargetCursor());
    // Called outside CodeOf on purpose: setting a relative path must not throw, even for a bad
    // one. The path is judged by CheckValid, unlike a table target's name, which is refused when
    // set.
    target.SetTableName(c.path);
    EXPECT_EQ(CodeOf([&] { target.CheckValid(); }), c.code);
    // Only valid paths are asked for their resolved name.
    if (c.resolves) {
      EXPECT_EQ(target.GetTableName(), c.resolves);
    }
  }
}

TEST(RefIntegrityDescriptorTest, TableTargetNamesAreCheckedWhenSetAndByCheckValid) {
  TzkDataDictionary d;
  BuildTables(d);
  TzkReferenceDescriptor* ref = zkEnsureRefIntegrityDescriptor(d).AddReference();
  auto& target = static_cast<TzkTableTargetCursorDescriptor&>(ref->GetTargetCursor());
  EXPECT_EQ(CodeOf([&] { target.CheckValid(); }), zkErrTableNotFound);  // still empty
  // Setting an empty name gives the same code as never having set one; a name with bad characters
  // gives a different code.
  EXPECT_EQ(CodeOf([&] { target.SetTableName(""); }), zkErrTableNotFound);
  EXPECT_EQ(CodeOf([&] { target.SetTableName("a b?"); }), zkErrInvalidTableName);
  // No dictionary in this test holds such a table: CheckValid accepts the name without looking for
  // the table.
  target.SetTableName("Orders:Lines");
  EXPECT_EQ(CodeOf([&] { target.CheckValid(); }), 0);

  // From here on changes through the descriptors are refused as well, not only those made on the
  // dictionary itself.
  d.SetReadOnly(true);
  EXPECT_EQ(CodeOf([&] { target.SetTableName("Other"); }), zkErrDictionaryReadOnly);
  EXPECT_EQ(CodeOf([&] { ref->AddSource()->SetNullDisablesCheck(true); }), zkErrDictionaryReadOnly);
  // The refused call must leave the earlier name in place.
  EXPECT_EQ(target.GetTableName(), "Orders:Lines");
}

TEST(RefIntegrityDescriptorTest, ReferencesRelateToTheirTargetIndex) {
  TzkDataDictionary master;
  BuildTables(master);
  TzkDataDictionary customers;
  // The reference finds its target by this name, so it has to match the table name set below,
  // apart from case.
  customers.SetBaseName("Customers");
  customers.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, true);
  auto* byId = customers.EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone);
  auto* other = customers.EnsureIndicesDescriptor()->AddIndex("Other", 0, zkDuplicatesNone);

  TzkRefIntegrityDescriptor& ri = zkEnsureRefIntegrityDescriptor(master);
  TzkReferenceDescriptor* toCustomers = ri.AddReference();
  // Table and index names are given in another case than they were declared in, so the relation
  // must be found without regard to case.
  static_cast<TzkTableTargetCursorDescriptor&>(toCustomers->GetTargetCursor()).SetTableName("CUSTOMERS");
  toCustomers->SetTargetIndex("byid");
  TzkReferenceDescriptor* self = ri.AddReference(nullptr, &TzkCloneTargetCursorDescriptor::StaticClassInfo());
  self->SetTargetIndex("ByParent");

  EXPECT_TRUE(toCustomers->IsRelatedTo(byId));
  EXPECT_FALSE(toCustomers->IsRelatedTo(other));
  // The index exists, but in Master, which is not this reference's target table.
  EXPECT_FALSE(toCustomers->IsRelatedTo(master.GetIndicesDescriptor()->FindIndex("ByParent")));
  // The clone reference relates to an index of its own table, as its target is that table.
  EXPECT_TRUE(self->IsRelatedTo(master.GetIndicesDescriptor()->FindIndex("ByParent")));
  EXPECT_FALSE(self->IsRelatedTo(byId));
  // The target cursor can be asked about a whole table too, not only about an index.
  EXPECT_TRUE(toCustomers->GetTargetCursor().IsRelatedTo(&customers));

  // The dictionary walk an index drop asks finds exactly the reference.
  int found = 0;
  // The callback takes the counter as a void pointer because it captures nothing and so converts
  // to a plain function pointer. The clone reference must not be counted, as it targets another
  // index.
  master.ForEachChild(nullptr, byId, true,
                      [](void* counter, TzkDictionaryItem* child, void*) {
                        ++*static_cast<int*>(counter);
                        EXPECT_TRUE(child->IsOfClass(TzkReferenceDescriptor::StaticClassInfo()));
                        return false;
                      },
                      &found);
  EXPECT_EQ(found, 1);
}

TEST(RefIntegrityDescriptorTest, EqualityIgnoresPasswordsAndFlagsButNotNamesOrFields) {
  TzkDataDictionary a;
  TzkDataDictionary b;
  BuildEveryClass(a, true);
  // Same structure, but without the password and null flags that `a` has.
  BuildEveryClass(b, false);
  EXPECT_TRUE(a.IsEqual(b));
  TzkReferenceDescriptor& ref = *zkFindRefIntegrityDescriptor(b)->GetReference(1);
  // Only the case differs from the name BuildEveryClass set, so the two still count as equal.
  static_cast<TzkTableTargetCursorDescriptor&>(ref.GetTargetCursor()).SetTableName("customers:ADDRESSES");
  EXPECT_TRUE(a.IsEqual(b));
  static_cast<TzkFieldSourceDescriptor*>(ref.GetSource(0))->SetFieldNumber(2);
  EXPECT_FALSE(a.IsEqual(b));
  // Put back first, so that the next inequality comes from the added action alone.
  static_cast<TzkFieldSourceDescriptor*>(ref.GetSource(0))->SetFieldNumber(1);
  ref.AddAction(&TzkTargetRequiredActionDescriptor::StaticClassInfo());
  EXPECT_FALSE(a.IsEqual(b));
}

TEST(RefIntegrityDescriptorTest, EnsureAddsOnceFindOnlyFinds) {
  TzkDataDictionary d;
  BuildTables(d);
  // Finding must not create: a null result before the first Ensure shows that it has no side
  // effect.
  EXPECT_EQ(zkFindRefIntegrityDescriptor(d), nullptr);
  TzkRefIntegrityDescriptor& ri = zkEnsureRefIntegrityDescriptor(d);
  // Compares addresses: a second Ensure returns the existing descriptor and does not add another.
  EXPECT_EQ(&zkEnsureRefIntegrityDescriptor(d), &ri);
  EXPECT_EQ(zkFindRefIntegrityDescriptor(d), &ri);
  EXPECT_EQ(ri.GetName(), "RefIntegrity");
  ri.AddReference();
  ri.AddReference();
  // An index past the end is ignored without an error; of the two references only number 0 is
  // removed, which leaves one.
  ri.RemoveReference(5);
  ri.RemoveReference(0);
  EXPECT_EQ(ri.GetReferenceCount(), 1);
  // These three lines fix the classes used when none is named. BuildEveryClass and several casts
  // in this file rely on them.
  EXPECT_EQ(&ri.GetReference(0)->AddAction()->ClassInfo(), &TzkBlockDeleteActionDescriptor::StaticClassInfo());
  EXPECT_EQ(&ri.GetReference(0)->AddSource()->ClassInfo(), &TzkFieldSourceDescriptor::StaticClassInfo());
  EXPECT_EQ(&ri.GetReference(0)->GetTargetCursor().ClassInfo(), &TzkTableTargetCursorDescriptor::StaticClassInfo());

  // A custom descriptor of that name and another class.
  TzkDataDictionary other;
  // The lower-case name still collides with "RefIntegrity", so the lookup ignores case. A
  // descriptor of another class is neither replaced nor reported as absent; both functions throw.
  other.GetCustomDescsDescriptor()->AddCustomDescriptor("refintegrity");
  EXPECT_THROW(zkEnsureRefIntegrityDescriptor(other), EInvalidCast);
  EXPECT_THROW(zkFindRefIntegrityDescriptor(other), EInvalidCast);
}

// Every truncation and every flipped byte of a stream with every class
// either loads (and can be written again) or is refused with an engine
// error.
TEST(RefIntegrityDescriptorTest, DamagedStreamsAreRefusedCleanly) {
  TzkDataDictionary d;
  BuildEveryClass(d, true);
  const TBytes bytes = SaveDictionary(d);
  // Catches engine errors only, so any other exception from the load escapes and fails the test.
  // The save stands outside the try: once a damaged stream has been accepted, a failure to write
  // it again is an error too.
  const auto tryLoad = [](const TBytes& input) {
    TzkDataDictionary loaded;
    try {
      LoadDictionary(loaded, input, "Master");
    } catch (const EzkBaseException&) {
      return;
    }
    static_cast<void>(SaveDictionary(loaded));
  };
  // Sampled under the sanitizers: cuts at 0, n, 2n, ..., flips at 1, n + 1, ...
  const uint64_t stride = zkTestSampleStride(3);
  // Starts with an empty stream and stops short of the full length, so each input here really is
  // cut.
  for (size_t i = 0; i < bytes.size(); i += stride) {
    tryLoad(TBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(i)));
  }
  // With stride 1 the flips start at byte 0 and cover each byte; with a larger stride they start
  // at 1 and fall on other positions than the cuts.
  for (size_t i = stride > 1 ? 1 : 0; i < bytes.size(); i += stride) {
    TBytes flipped = bytes;
    // Inverts all eight bits, so the byte always changes: 05 becomes FA.
    flipped[i] ^= 0xFF;
    tryLoad(flipped);
  }
}

// With ZK_WRITE_FUZZ_CORPUS set to a folder, writes dictionaries with every
// class there as seeds of the dictionary stream fuzz target.
TEST(RefIntegrityDescriptorTest, WritesFuzzSeedsWhenAsked) {
  const char* folder = std::getenv("ZK_WRITE_FUZZ_CORPUS");
  // GTEST_SKIP also leaves the test here, so the null pointer never reaches the path below.
  if (!folder) GTEST_SKIP() << "ZK_WRITE_FUZZ_CORPUS not set";
  for (const int version : {zkEngineVersion, 19000}) {
    TzkDataDictionary d;
    // The old form can hold neither the flags nor the nested tables, so both are left out for
    // 19000, as in the round trip.
    BuildEveryClass(d, version >= 20000, version >= 20000);
    const TBytes bytes = SaveDictionary(d, version);
    // Each version gets its own file name, or the second pass would overwrite the first. The
    // folder must exist already, because opening a file does not create it.
    std::ofstream out(std::string(folder) + (version >= 20000 ? "/refintegrity-v3" : "/refintegrity-flat-19000"),
                      std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Also catches a file that could not be opened, since the stream is then already in a failed
    // state.
    ASSERT_TRUE(out.good());
  }
}

}  // namespace
