// The middleware actions of the hotel selection window: the script of mode
// "23", the user of mode "24" and the code additions of modes "25", "27",
// "28" and "29".
#include "MyGlobals.h"
#include "Reports.h"
#include "zkllNumConvert.h"

// The per-hotel frame shared by AddUser and the code additions. `work` runs only after the hotel
// is loaded and the pool is aimed at it, so it can open qTable1 straight away. A return inside
// `work` ends that hotel only and the loop goes on; an exception leaves the loop and the remaining
// hotels are not visited.
template <class F>
void TReports::ForEachZk1Hotel(int statusLine, F&& work) {
  // A copy: an action never changes the selection, but the loop must not
  // depend on that.
  const std::vector<std::string> codes = SelectedHotelCodes;
  for (const std::string& code : codes) {
    // Shown before the type test, so a hotel that is then skipped still appears in the status
    // line.
    Status(statusLine, code);
    LoadCurrentHotel(code);
    if (CurHotelDbType != "ZK1") continue;
    ConnectHotel();
    work(code);
  }
}

// Does not use ForEachZk1Hotel: the script goes to every selected hotel, whatever its database
// type. With an empty memo no hotel is loaded and only the finished status appears.
void TReports::RunSQL() {
  TmwClientQuery& q = *qTable1_;
  q.Close();
  // Set once for all hotels; the loop closes and executes the query again without setting the text
  // anew.
  q.SetText(inputs_.SqlMemo);
  if (!inputs_.SqlMemo.empty()) {
    const std::vector<std::string> codes = SelectedHotelCodes;
    for (const std::string& code : codes) {
      LoadCurrentHotel(code);
      Status(rlProcess, SProcessing + code);
      ConnectHotel();
      q.Close();
      q.ExecSQL();
    }
  }
  Status(rlProcess, SReportsAllFinished);
}

// A hotel that already has a user with the same first and last name is passed over without a
// message. Login and id are not compared.
void TReports::AddUser() {
  const TReportsInputs& in = inputs_;
  TmwClientQuery& q = *qTable1_;
  ForEachZk1Hotel(rlUser, [&](const std::string&) {
    OpenHotelTable(q, "USERS");
    const TzkVariant name = TzkVariant::FromArray(
        {TzkVariant::FromString(in.UserFirstName), TzkVariant::FromString(in.UserLastName)});
    if (q.Locate("FIRSTNAME;LASTNAME", name, {})) return;
    q.Append();
    q.FieldByName("userlogon")->SetAsString(in.UserLogin);
    q.FieldByName("password")->SetAsString(in.UserPassword);
    q.FieldByName("firstname")->SetAsString(in.UserFirstName);
    q.FieldByName("lastname")->SetAsString(in.UserLastName);
    q.FieldByName("name")->SetAsString(in.UserDisplayName);
    q.FieldByName("sid")->SetAsString(in.UserId);
    // Made anew inside the loop, so the same user gets a different GUID in each hotel.
    q.FieldByName("sguid")->SetAsString(NewGuidText());
    size_t box = 0;
    for (const TzkUserRight& right : zkUserRights) {
      // `box` advances only on entries with a check box, because Rights has 74 slots for the 79
      // entries. A fixed value takes Initial and uses no slot: after three boxes and one fixed
      // value, the next box still reads Rights[3]. Reordering zkUserRights therefore also changes
      // which slot belongs to which right.
      const bool value = right.Component != nullptr ? in.Rights[box++] : right.Initial;
      q.FieldByName(right.Field)->SetAsBoolean(value);
    }
    q.Post();
  });
}

namespace {

// Locates `key` = `value` in the open query; true (and the duplicate
// message shown) when the hotel already has it.
bool HasCode(TmwClientQuery& q, const char* key, const std::string& value, const std::string& code,
             IzkMessageSink& messages) {
  if (!q.Locate(key, TzkVariant::FromString(value), {})) return false;
  messages.Message(code + SAlreadyHasCode);
  return true;
}

}  // namespace

void TReports::AddCall() {
  const TReportsInputs& in = inputs_;
  TmwClientQuery& q = *qTable1_;
  ForEachZk1Hotel(rlCall, [&](const std::string& code) {
    OpenHotelTable(q, "SALECODE");
    if (HasCode(q, "sale_code", in.CallCode, code, messages_)) return;
    q.Append();
    q.FieldByName("sale_code")->SetAsString(in.CallCode);
    q.FieldByName("sale_desc")->SetAsString(in.CallDescription);
    // Converted between Append and Post, so points text that fails to convert ends the action
    // before this hotel's row is posted.
    q.FieldByName("points")->SetAsInteger(zkStrToInt32(in.CallPoints));
    q.FieldByName("key_code")->SetAsString(in.CallWeekly);
    q.FieldByName("revreport")->SetAsString(in.CallRevenue);
    q.FieldByName("sguid")->SetAsString(NewGuidText());
    q.Post();
  });
}

// Only the sales id decides whether the person exists; an equal name under another id is still
// added.
void TReports::AddSalesperson() {
  const TReportsInputs& in = inputs_;
  TmwClientQuery& q = *qTable1_;
  ForEachZk1Hotel(rlSalesperson, [&](const std::string& code) {
    OpenHotelTable(q, "MASTPER");
    if (HasCode(q, "sales_id", in.SalesId, code, messages_)) return;
    q.Append();
    q.FieldByName("sales_id")->SetAsString(in.SalesId);
    q.FieldByName("sfirst")->SetAsString(in.SalesFirstName);
    q.FieldByName("slast")->SetAsString(in.SalesLastName);
    q.FieldByName("title")->SetAsString(in.SalesTitle);
    q.FieldByName("email")->SetAsString(in.SalesEmail);
    q.FieldByName("phone")->SetAsString(in.SalesPhone);
    q.FieldByName("sguid")->SetAsString(NewGuidText());
    q.Post();
  });
}

void TReports::AddCode() {
  TReportsInputs& in = inputs_;
  TmwClientQuery& q = *qTable1_;
  ForEachZk1Hotel(rlCode, [&](const std::string& code) {
    // With no kind chosen (-1) each hotel is still loaded and connected, but nothing is opened or
    // written.
    if (in.CodeKind < 0 || in.CodeKind >= static_cast<int>(std::size(zkCodeKinds))) return;
    const TzkCodeKind& kind = zkCodeKinds[in.CodeKind];
    // Changes the shared inputs, not the row: the limit goes from its initial 25 to 30 once a
    // hotel gets this far, and the view picks it up after the handler.
    in.CodeDescriptionMaxLength = 30;
    OpenHotelTable(q, kind.Table);
    if (HasCode(q, kind.KeyField, in.Code, code, messages_)) return;
    q.Append();
    q.FieldByName(kind.CodeField)->SetAsString(in.Code);
    q.FieldByName(kind.DescField)->SetAsString(in.CodeDescription);
    // Comparing addresses works because `kind` is a reference into zkCodeKinds, not a copy. Only
    // the entry at index 2 gets these two extra fields, so the test depends on the array's order.
    if (&kind == &zkCodeKinds[2]) {
      q.FieldByName("TYPE")->SetAsString(in.CodeType);
      q.FieldByName("PREFSEG")->SetAsString(in.CodePreferred);
    }
    q.FieldByName("sguid")->SetAsString(NewGuidText());
    q.Post();
  });
}

// Makes no duplicate test, unlike the other additions: each run appends one more row per hotel,
// even for a file name already present.
void TReports::AddMergeFile() {
  TReportsInputs& in = inputs_;
  TmwClientQuery& q = *qTable1_;
  ForEachZk1Hotel(rlCode, [&](const std::string&) {
    // Without a kind the table name stays what it was (empty in a fresh
    // window: the hotel's server rejects the statement).
    if (in.MergeKind >= 0 && in.MergeKind < static_cast<int>(std::size(zkMergeKinds)))
      q.TableName = zkMergeKinds[in.MergeKind].Table;
    in.DocumentNameMaxLength = 40;
    in.DocumentDescriptionMaxLength = 40;
    q.Close();
    q.KeyFields = "SGUID";
    q.SetText("Select * From " + q.TableName);
    q.Open();
    q.Append();
    q.FieldByName("file_name")->SetAsString(in.DocumentName);
    q.FieldByName("file_desc")->SetAsString(in.DocumentDescription);
    q.FieldByName("sguid")->SetAsString(NewGuidText());
    q.Post();
  });
}
