// Error codes, standard texts, the engine exception's message shapes, info
// segments, the parked error and the conversion of exceptions to codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zkllException.h"
#include "zkllFormat.h"

namespace {

// Kept as std::string so that the rows below can build their messages with +. The exact bytes of
// the markers are pinned in the SegmentShape test.
const std::string kOrg(zkStdTextPlaceholder);
const std::string kStart(SzkInfoStart);
const std::string kEnd(SzkInfoEnd);

// Wraps name=value in the start and end markers, the form in which extra details travel inside a
// message text.
std::string Seg(std::string_view name, std::string_view value) { return zkMakeInfoSegment(name, value); }

// Copies the list into a vector, so one comparison covers the number of entries, their order and
// their content.
std::vector<std::string> Lines(const TStringList& list) { return {list.begin(), list.end()}; }

// Each test starts and ends with an empty parked error on its thread.
class ExceptionTest : public ::testing::Test {
 protected:
  // An exception built from a code alone picks up a parked message of the same code, so a leftover
  // from one test could change the texts expected in the next.
  void SetUp() override { EzkBaseException::ClearParkedError(); }
  void TearDown() override { EzkBaseException::ClearParkedError(); }

  // Reading does not consume the parked error, so a test can ask for the message and the code one
  // after the other in either order.
  static std::string ParkedMessage() {
    TzkErrorCode code;
    std::string message;
    EzkBaseException::GetParkedError(code, message);
    return message;
  }
  static TzkErrorCode ParkedCode() {
    TzkErrorCode code;
    std::string message;
    EzkBaseException::GetParkedError(code, message);
    return code;
  }
};

// A derived type with no behaviour of its own, used to check that conversion and CreateOSError
// work for subclasses as well as for the base class.
ZK_DECLARE_ENGINE_EXCEPTION(EzkTestStorageException, EzkBaseException);

}  // namespace

// ---- Standard texts ---------------------------------------------------------

TEST(ErrorTexts, EveryCodeHasItsStandardText) {
  struct Row {
    TzkErrorCode code;
    const char* text;
  };
  // The rows must stand in the same order as the library's table, because the last loop compares
  // them by position. A new code needs a row at the matching place here.
  const Row rows[] = {
      {8455, "System has been illegally re-entered."},
      {8705, "At beginning of table."},
      {8706, "At end of table."},
      {8708, "Record/Key deleted."},
      {8709, "No current record."},
      {8710, "Could not find record."},
      {8711, "End of BLOB."},
      {8712, "Could not find object."},
      {8961, "Corrupt table/index header."},
      {8962, "Corrupt file - other than header."},
      {8965, "Corrupt index."},
      {9217, "Read failure."},
      {9218, "Write failure."},
      {9221, "Cannot access file. File may be in use by another process."},
      {9473, "Insufficient memory for this operation."},
      {9479, "Table is full."},
      {9486, "Too many clients."},
      {9487, "Too many indexes on table."},
      {9729, "Key violation."},
      {9730, "Minimum validity check failed."},
      {9731, "Maximum validity check failed."},
      {9732, "Field value required."},
      {9733, "Master record missing."},
      {9734, "Master has detail records. Cannot delete or modify."},
      {9740, "Field is blank."},
      {9751, "Expression validity check failed."},
      {9985, "Number is out of range."},
      {9986, "Invalid parameter."},
      {9990, "Invalid handle to the function."},
      {9992, "Cannot open file."},
      {9997, "Index does not exist."},
      {9998, "Invalid offset into the BLOB."},
      {9999, "Invalid descriptor number."},
      {10000, "Invalid field type."},
      {10001, "Invalid field descriptor."},
      {10002, "Invalid field transformation."},
      {10003, "Invalid record structure."},
      {10004, "Invalid descriptor."},
      {10005, "Invalid array of index descriptors."},
      {10009, "Name not unique in this context."},
      {10014, "Unknown database."},
      {10015, "Invalid password given."},
      {10018, "The alias references a directory that does not exist."},
      {10019, "Translate Error. Value out of bounds."},
      {10020, "Cannot set cursor of one table to another."},
      {10021, "Bookmarks do not match table."},
      {10022, "Invalid index name."},
      {10023, "Invalid index descriptor."},
      {10024, "Table does not exist."},
      {10027, "Index already exists."},
      {10029, "Invalid BLOB length."},
      {10030, "Invalid BLOB handle in record buffer."},
      {10031, "Table is open."},
      {10036, "Unknown user name or password."},
      {10038, "Invalid field name."},
      {10039, "Invalid table name."},
      {10042, "Invalid file extension."},
      {10043, "Invalid language Driver."},
      {10050, "Filter handle is invalid"},
      {10051, "Invalid Filter"},
      {10067, "Invalid alias name."},
      {10068, "Invalid name."},
      {10241, "Record locked by another user."},
      {10245, "File is locked."},
      {10249, "Lock time out."},
      {10253, "Object cannot be opened for exclusive use."},
      {10254, "Conflicting lock in this session."},
      {10255, "A deadlock was detected. You need to rollback this transaction."},
      {10256, "A user transaction is already in progress."},
      {10257, "No user transaction is currently in progress."},
      {10258, "Record lock failed."},
      {10259, "Couldn't perform the edit because another user changed the record."},
      {10260, "Couldn't perform the edit because another user deleted or moved the record."},
      {10498, "Insufficient table rights for operation."},
      {10501, "Database is read only."},
      {10502, "Trying to modify read-only field."},
      {10503, "Encrypted tables not supported."},
      {10753, "Field is not a BLOB."},
      {10756, "Operation not applicable."},
      {10757, "Table is not indexed."},
      {10760, "Objects are not owned by the same session."},
      {10763, "Table is read only."},
      {10764, "No associated index."},
      {11047, "Unknown internal operating system error."},
      {11114, "No ServerEngine is connected to the CommandHandler."},
      {11276, "Lost communication with network server."},
      {11278, "Cannot locate or connect to network server."},
      {11896, "General BLOB error."},
      {12039, "Server is incompatible version."},
      {12040, "Higher table level required"},
      {12289, "Capability not supported."},
      {13058, "BLOB has been modified."},
      {13060, "Table already exists."},
      {13062, "Update aborted."},
      {15360, "TzkBaseFile contains invalid data"},
      {15363, "File could not be closed"},
      {15392, "Error when copying a file"},
      {15393, "Error when deleting a file"},
      {15394, "Error when renaming a file"},
      {15409, "Block number is either < 0, or >= number of blocks in file"},
      {15412, "Record reference number is invalid"},
      {15413, "Block read from file is not a data block"},
      {15414, "A TzkServerEngine without file header access factories has been detected. Please add \"zkseAllEngines\" to your program's USES clause, and recompile."},
      {15415, "The table cannot be opened because it was created with a newer version of Zelkor."},
      {15416, "Block read from file is not a heap block"},
      {15421, "Block read from file is not a stream block"},
      {15424, "Block read from file is not an index block"},
      {15425, "Index number passed to routine is out of range"},
      {15440, "An error occurred when opening the external file for a file BLOB"},
      {15441, "An error occurred when reading the external file for a file BLOB"},
      {15442, "An error occurred when closing the external file for a file BLOB"},
      {15443, "The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback this transaction."},
      {15444, "The filter timed out."},
      {15461, "The operation could not be completed in the allotted time."},
      {15465, "The session is not connected to a server engine."},
      {15488, "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and decimal places have been specified."},
      {15489, "The cursors may not reference the same table for this operation."},
      {15490, "BLOB size exceeds maximum size."},
      {15491, "Sub-Engine is incompatible with the selected file header structure."},
      {15492, "Invalid segment number"},
      {15493, "Segment has been deleted"},
      {15494, "Maximum key size has been exceeded"},
      {15495, "Maximum record size has been exceeded"},
      {15496, "Temporary Storage: Invalid block number"},
      {15497, "Temporary Storage: Full"},
      {15498, "Incompatible stream"},
      {15499, "Unsupported dictionary descriptor"},
      {15500, "The data dictionary is read only"},
      {15501, "Duplicated autoinc field"},
      {15502, "Object is currently in use"},
      {15503, "Specified sub-engine is not supported"},
      {15504, "Specified file header access is not supported"},
      {15505, "Servername of the transport is not set"},
      {15506, "Duplicated RecRev field"},
      {15507, "A SIGNAL has be raised"},
      {15508, "The databases may not reference the same folder for this operation."},
      {15509, "Recovery failed."},
      {15521, "Unknown (unexpected exception object raised)"},
      {15522, "Message is unrecognized."},
  };
  for (const Row& r : rows) EXPECT_EQ(r.text, zkGetErrorText(r.code)) << r.code;
  // No code beyond those has a text.
  ASSERT_EQ(std::size(rows), zkErrorTextCount());
  // The size check above keeps the index within both tables. Together with the text check it
  // proves that the two hold the same codes and not merely the same number of them.
  for (size_t i = 0; i < zkErrorTextCount(); ++i) EXPECT_EQ(rows[i].code, zkErrorTextCode(i));
}

TEST(ErrorTexts, CodesWithoutTextShowTheUnknownText) {
  const std::string unknown = "Unknown (server exception object has unknown error code)";
  // The values probe the gaps and the ends of the table: 8704 and 8707 are missing neighbours of
  // 8705, 8706 and 8708. 0x12107 has 8455 in its low 16 bits, a code with a text, so the lookup
  // must compare the whole value and not just the low part.
  for (TzkErrorCode code : {0u, 1u, 8704u, 8707u, 15520u, 15523u, 0xFFFFu, 0x12107u, 0xFFFFFFFFu})
    EXPECT_EQ(unknown, zkGetErrorText(code)) << code;
}

TEST(ErrorTexts, CategoryIsTheHighByteOfTheLow16Bits) {
  EXPECT_EQ(0x23, zkErrorCategory(zkErrFileCorrupt));
  EXPECT_EQ(0x3C, zkErrorCategory(zkErrUnexpectedException));
  EXPECT_EQ(0x21, zkErrorCategory(8455));
  // The bits above the low 16 are ignored: 0x7F2305 has the low part 0x2305, whose high byte is
  // 0x23. Likewise 8455 is 0x2107 and gives 0x21.
  EXPECT_EQ(0x23, zkErrorCategory(0x7F2305));
  EXPECT_EQ(0, zkErrorCategory(0));
}

// ---- Message shapes ---------------------------------------------------------

TEST_F(ExceptionTest, CodedAndUncodedMessageShapes) {
  // With a code alone the standard text fills the message, and the suffix shows the code twice:
  // 8706 is hexadecimal 2202. GetHasBody stays false because no text was supplied.
  const EzkBaseException bare(zkErrEndOfTable);
  EXPECT_STREQ("Zelkor: At end of table. [$2202/8706]", bare.what());
  EXPECT_FALSE(bare.GetHasBody());
  EXPECT_EQ("", bare.GetMessageBody());
  EXPECT_EQ(0, bare.GetInfo().Count());
  EXPECT_EQ(0, bare.GetOSError());

  // A supplied text takes the place of the standard text "Key violation." entirely. To keep the
  // standard text as well, the caller has to include the placeholder.
  const EzkBaseException withText(zkErrKeyViolation, "Duplicate key in index \"ByName\"");
  EXPECT_STREQ("Zelkor: Duplicate key in index \"ByName\" [$2601/9729]", withText.what());
  EXPECT_TRUE(withText.GetHasBody());

  // An empty text displays like no text at all, yet GetHasBody is true. The flag records that a
  // body was passed, not that it has content.
  const EzkBaseException emptyText(zkErrKeyViolation, "");
  EXPECT_STREQ("Zelkor: Key violation. [$2601/9729]", emptyText.what());
  EXPECT_TRUE(emptyText.GetHasBody());

  const EzkBaseException uncoded("Something odd");
  EXPECT_STREQ("Zelkor: Something odd [no error code]", uncoded.what());
  EXPECT_EQ(0u, uncoded.GetErrorCode());

  // Without a code there is no standard text of its own to fall back on, so an empty message shows
  // the unknown-code text. The suffix still says that there is no code.
  const EzkBaseException uncodedEmpty("");
  EXPECT_STREQ("Zelkor: Unknown (server exception object has unknown error code) [no error code]",
               uncodedEmpty.what());
  EXPECT_TRUE(uncodedEmpty.GetHasBody());

  // Hexadecimal upper case without padding; unknown code shows the default.
  const EzkBaseException unknown(0xABCu);
  EXPECT_STREQ("Zelkor: Unknown (server exception object has unknown error code) [$ABC/2748]", unknown.what());
}

TEST_F(ExceptionTest, BodyTextReplacesTheFirstPlaceholder) {
  // Each row gives a code, the body handed to the constructor and the text expected after trimming
  // and placeholder replacement. The same expected text is checked through GetBodyText and inside
  // what().
  struct Row {
    TzkErrorCode code;
    std::string body;
    std::string expected;
  } rows[] = {
      {zkErrEndOfTable, "", "At end of table."},
      {zkErrEndOfTable, " \t ", "At end of table."},
      {zkErrEndOfTable, "  detail with blanks  ", "detail with blanks"},
      {zkErrInvalidName, kOrg + " Empty string is not allowed.", "Invalid name. Empty string is not allowed."},
      {zkErrInvalidName, kOrg, "Invalid name."},
      // The lead-in stays in front; no second "." after a text ending in ".".
      {zkErrEndOfTable, "Table \"x\": " + kOrg + " more", "Table \"x\": At end of table. more"},
      // A standard text without "." gets one before the rest.
      {zkErrInvalidFilterHandle, kOrg + " (filter 3)", "Filter handle is invalid. (filter 3)"},
      {zkErrInvalidFilterHandle, "In X: " + kOrg, "In X: Filter handle is invalid."},
      // Only the first placeholder is replaced.
      {zkErrEndOfTable, kOrg + " / " + kOrg, "At end of table. / " + kOrg},
      {0x1234, kOrg + " x", "Unknown (server exception object has unknown error code). x"},
      // A broken placeholder is plain text.
      {zkErrEndOfTable, "<[!Org!> x", "<[!Org!> x"},
  };
  for (const Row& r : rows) {
    const EzkBaseException e(r.code, r.body);
    EXPECT_EQ(r.expected, e.GetBodyText()) << r.body;
    // The stored body stays exactly as passed, with its blanks and its placeholder. Only
    // GetBodyText and what() show the resolved form, which lets a body be parked and resolved
    // later by another exception.
    EXPECT_EQ(r.body, e.GetMessageBody());
    // The row with code 0x1234 ends in [$1234/4660], because an unknown code still appears in the
    // suffix.
    EXPECT_EQ("Zelkor: " + r.expected + zkFormat(" [$%x/%d]", r.code, r.code), e.what());
  }
}

// ---- Info segments ----------------------------------------------------------

TEST_F(ExceptionTest, InfoSegmentsAreCutOutOfTheText) {
  // Each row gives the raw text, the body left once the segments are cut out, the list entries in
  // order and the resulting OS error. A malformed segment without '=', name or value is removed
  // from the text but adds no entry.
  struct Row {
    const char* what;
    std::string text;
    std::string body;
    std::vector<std::string> info;
    int32_t osError;
  } rows[] = {
      {"OSError sets the OS error", "Failed" + Seg("OSError", "5"), "Failed", {"OSError=5"}, 5},
      {"several segments in order", Seg("A", "1") + "x" + Seg("B", "two") + "y", "xy", {"A=1", "B=two"}, 0},
      {"no '=' is dropped", "a" + kStart + "noequal" + kEnd + "b", "ab", {}, 0},
      {"empty name is dropped", "a" + Seg("", "v") + "b", "ab", {}, 0},
      {"empty value is dropped", "a" + Seg("n", "") + "b", "ab", {}, 0},
      {"value keeps further '='", Seg("K", "a=b") + "t", "t", {"K=a=b"}, 0},
      {"a later value wins", Seg("A", "1") + Seg("A", "2"), "", {"A=2"}, 0},
      {"missing end runs to the end", "head" + kStart + "X=1 tail", "head", {"X=1 tail"}, 0},
      {"OSError not a number", Seg("OSError", "abc"), "", {"OSError=abc"}, 0},
      {"OSError out of range", Seg("OSError", "99999999999"), "", {"OSError=99999999999"}, 0},
      {"negative OSError", Seg("OSError", "-3"), "", {"OSError=-3"}, -3},
      {"no markers", "plain text", "plain text", {}, 0},
      {"text joined by a removal forms a new segment", "<[-" + Seg("A", "1") + "-!\xFE" "B=2" + kEnd, "",
       {"A=1", "B=2"}, 0},
  };
  // In the last row, cutting out A=1 joins "<[-" and "-!\xFE" into a new start marker, and B=2
  // must then be found as well. The search therefore has to look again at text before the cut and
  // cannot simply continue behind it.
  for (const Row& r : rows) {
    const EzkBaseException e(zkErrInvalidParameter, r.text);
    EXPECT_EQ(r.body, e.GetMessageBody()) << r.what;
    EXPECT_EQ(r.info, Lines(e.GetInfo())) << r.what;
    // The OS error is filled only from a value that is a number and fits 32 bits. "abc" and
    // 99999999999 leave it at 0, although both stay in the list as text.
    EXPECT_EQ(r.osError, e.GetOSError()) << r.what;
  }
}

TEST_F(ExceptionTest, EndMarkerBeforeTheStartMarkerIsPlainText) {
  // An end marker that precedes the start marker does not close the segment
  // (and must not make the extraction loop forever).
  const std::string text = "x" + kEnd + "y" + Seg("A", "1") + "z";
  // The search for the end has to begin behind the start marker. Here the first end marker stays
  // in the body, A=1 is cut out, and the y and z around it close up.
  const EzkBaseException e(zkErrInvalidParameter, text);
  EXPECT_EQ("x" + kEnd + "yz", e.GetMessageBody());
  EXPECT_EQ(std::vector<std::string>{"A=1"}, Lines(e.GetInfo()));

  // The only end marker stands before the start, so the segment counts as unclosed and runs to the
  // end of the text.
  const EzkBaseException open(zkErrInvalidParameter, "x" + kEnd + "y" + kStart + "B=2");
  EXPECT_EQ("x" + kEnd + "y", open.GetMessageBody());
  EXPECT_EQ(std::vector<std::string>{"B=2"}, Lines(open.GetInfo()));

  // The constructor without a code extracts segments by the same rules: the leading end marker and
  // the "!" remain, and C=3 moves to the list.
  const EzkBaseException uncoded(kEnd + kStart + "C=3" + kEnd + "!");
  EXPECT_EQ(kEnd + "!", uncoded.GetMessageBody());
  EXPECT_EQ(std::vector<std::string>{"C=3"}, Lines(uncoded.GetInfo()));
}

// These literals fix the marker bytes. Code that parks a message and code that reads it back must
// agree on them, so a change here changes the format of messages carrying details.
TEST(InfoSegments, SegmentShape) {
  EXPECT_EQ(std::string("<[--!\xFE" "Name=Value\xFE!--]>"), zkMakeInfoSegment("Name", "Value"));
  // Ten bytes: seven printable characters would be a wrong count, as the two \xFE bytes and the
  // closing bracket belong to it too.
  EXPECT_EQ(10u, zkStdTextPlaceholder.size());
  EXPECT_EQ(std::string("<[!\xFE" "Org\xFE!>"), kOrg);
}

// ---- Parked error -----------------------------------------------------------

TEST_F(ExceptionTest, ParkedMessageIsTakenOnceBySameCode) {
  // ParkError hands back the code it was given, so a function can park a detail text and return
  // the code in one statement.
  EXPECT_EQ(zkErrInvalidName, EzkBaseException::ParkError(zkErrInvalidName, kOrg + " Empty string is not allowed."));
  // Only the code is passed, so the constructor looks for a parked message with the same code and
  // adopts it as its body. The placeholder in it is then replaced by the standard text, giving
  // "Invalid name." followed by the detail.
  const EzkBaseException first(zkErrInvalidName);
  EXPECT_TRUE(first.GetHasBody());
  EXPECT_EQ("Invalid name. Empty string is not allowed.", first.GetBodyText());
  EXPECT_STREQ("Zelkor: Invalid name. Empty string is not allowed. [$2754/10068]", first.what());
  // The message is consumed; the code stays.
  EXPECT_EQ("", ParkedMessage());
  EXPECT_EQ(zkErrInvalidName, ParkedCode());

  // The message was used up by the first exception, so the second falls back to the standard text
  // although the parked code still matches.
  const EzkBaseException second(zkErrInvalidName);
  EXPECT_FALSE(second.GetHasBody());
  EXPECT_STREQ("Zelkor: Invalid name. [$2754/10068]", second.what());
}

TEST_F(ExceptionTest, ParkedMessageOfAnotherCodeIsNotUsed) {
  EzkBaseException::SetParkedError(zkErrInvalidName, "detail for names");
  // The codes differ, so the parked detail must not appear under the wrong error. It is still
  // discarded, otherwise a later exception with the first code could pick up a stale text.
  const EzkBaseException other(zkErrKeyViolation);
  EXPECT_FALSE(other.GetHasBody());
  EXPECT_STREQ("Zelkor: Key violation. [$2601/9729]", other.what());
  // Every base constructor clears the parked message.
  EXPECT_EQ("", ParkedMessage());
  EXPECT_EQ(zkErrInvalidName, ParkedCode());

  // An explicit text wins over a parked message of the same code.
  EzkBaseException::SetParkedError(zkErrInvalidName, "parked");
  // The parked text is dropped even though it was not needed, for the same reason.
  const EzkBaseException explicitText(zkErrInvalidName, "given");
  EXPECT_EQ("given", explicitText.GetMessageBody());
  EXPECT_EQ("", ParkedMessage());
}

TEST_F(ExceptionTest, ParkedErrorBelongsToItsThread) {
  EzkBaseException::SetParkedError(zkErrLockTimeout, "main thread");
  // The variables start with values other than the expected ones, so the checks prove that
  // GetParkedError overwrote them with the new thread's empty state.
  TzkErrorCode otherCode = 1;
  std::string otherMessage = "x";
  std::string otherWhat;
  std::thread t([&] {
    EzkBaseException::GetParkedError(otherCode, otherMessage);
    otherWhat = EzkBaseException(zkErrLockTimeout).what();
    EzkBaseException::SetParkedError(zkErrDeadlock, "other thread");
  });
  // Joining first makes the worker's writes visible here. The worker has by then parked an error
  // of its own, so the checks below show that neither thread disturbed the other's.
  t.join();
  EXPECT_EQ(0u, otherCode);
  EXPECT_EQ("", otherMessage);
  EXPECT_EQ("Zelkor: Lock time out. [$2809/10249]", otherWhat);
  EXPECT_EQ(zkErrLockTimeout, ParkedCode());
  EXPECT_EQ("main thread", ParkedMessage());
}

// ---- Conversion -------------------------------------------------------------

namespace {
// Copies each text into a string, since a string_view does not own its characters and may refer to
// a buffer that is gone after the call.
struct TRecordingLog : IzkLog {
  std::vector<std::pair<std::string, TzkErrorCode>> lines;
  void zkLog(std::string_view text, TzkErrorCode code) override { lines.emplace_back(std::string(text), code); }
};
// Stands for a log that fails at the moment an error is being converted.
struct TThrowingLog : IzkLog {
  void zkLog(std::string_view, TzkErrorCode) override { throw std::runtime_error("log is full"); }
};
}  // namespace

// Follows an error across a boundary that passes only a number: the exception is turned into a
// code, its body and details wait in the thread's parked error, and a new exception built from the
// code takes them up again.
TEST_F(ExceptionTest, EngineExceptionSurvivesConversionAndBack) {
  const std::string text = "Block 17 of \"orders.zk1\" is not a data block" + Seg("File", "orders.zk1");
  TzkErrorCode code = 0;
  try {
    throw EzkTestStorageException(zkErrNotADataBlock, text + Seg("OSError", "5"));
  } catch (...) {
    code = zkConvertCurrentException();
  }
  EXPECT_EQ(zkErrNotADataBlock, code);
  EXPECT_EQ(zkErrNotADataBlock, ParkedCode());

  // The new object is a plain EzkBaseException. The code, body, info list and OS error come back,
  // but not the derived class that was thrown.
  const EzkBaseException again(code);
  EXPECT_EQ("Block 17 of \"orders.zk1\" is not a data block", again.GetBodyText());
  EXPECT_EQ((std::vector<std::string>{"File=orders.zk1", "OSError=5"}), Lines(again.GetInfo()));
  EXPECT_EQ(5, again.GetOSError());
  EXPECT_STREQ("Zelkor: Block 17 of \"orders.zk1\" is not a data block [$3C35/15413]", again.what());

  // The placeholder travels unreplaced and is resolved on the other side.
  EzkBaseException withOrg(zkErrInvalidTableName, kOrg + " Reserved Identifier not allowed.");
  // Parking the already resolved text would lose the placeholder, so the raw body is what travels.
  // The receiving constructor then inserts the standard text for its own code.
  EXPECT_EQ(zkErrInvalidTableName, zkConvertException(withOrg));
  EXPECT_EQ("Invalid table name. Reserved Identifier not allowed.",
            EzkBaseException(zkErrInvalidTableName).GetBodyText());
}

TEST_F(ExceptionTest, ConversionOfEachKindOfException) {
  // Coded without a body: nothing to park.
  EXPECT_EQ(zkErrEndOfTable, zkConvertException(EzkBaseException(zkErrEndOfTable)));
  // With no parked text the receiver uses the standard text for the code, which is what the
  // original showed.
  EXPECT_EQ("", ParkedMessage());

  // Coded with code 0: 15520 with the whole message.
  EXPECT_EQ(zkErrZeroCodedException, zkConvertException(EzkBaseException("odd")));
  // A code of 0 would read as success to a caller that tests for non-zero, so another code
  // replaces it. The full message is parked as a body, which is why the prefix "Zelkor:" appears
  // twice in the next check.
  EXPECT_EQ("Zelkor: odd [no error code]", ParkedMessage());
  EXPECT_STREQ("Zelkor: Zelkor: odd [no error code] [$3CA0/15520]", EzkBaseException(zkErrZeroCodedException).what());

  // Operating-system error of the run-time.
  EXPECT_EQ(zkErrOSError, zkConvertException(EOSError("No space left", 28)));
  {
    // Building the exception splits the parked text again: the system's message becomes the body,
    // while the number, class name and original message become list entries. The OSError entry
    // also sets GetOSError to 28.
    const EzkBaseException e(zkErrOSError);
    EXPECT_EQ("No space left", e.GetBodyText());
    EXPECT_EQ((std::vector<std::string>{"OSError=28", "Exception.Class=EOSError", "Exception.Message=No space left"}),
              Lines(e.GetInfo()));
    EXPECT_EQ(28, e.GetOSError());
  }

  // Out of memory, both kinds.
  EXPECT_EQ(zkErrNoMemory, zkConvertException(std::bad_alloc()));
  EXPECT_EQ("", ParkedMessage());
  EXPECT_EQ(zkErrNoMemory, zkConvertException(EOutOfMemory(SOutOfMemory)));
  // The message is the plain standard text, because neither of the two memory exceptions parks
  // one.
  EXPECT_STREQ("Zelkor: Insufficient memory for this operation. [$2501/9473]", EzkBaseException(zkErrNoMemory).what());

  // Anything else: 15521 with class and message.
  EXPECT_EQ(zkErrUnexpectedException, zkConvertException(std::runtime_error("boom")));
  // The parked text still holds its segments in raw form. They are cut out only when an exception
  // is built from the code, as the block below shows.
  EXPECT_EQ("Unexpected exception object raised: [std::runtime_error] boom" + Seg("Exception.Class", "std::runtime_error") +
                Seg("Exception.Message", "boom"),
            ParkedMessage());
  {
    const EzkBaseException e(zkErrUnexpectedException);
    EXPECT_EQ("Unexpected exception object raised: [std::runtime_error] boom", e.GetBodyText());
    EXPECT_EQ((std::vector<std::string>{"Exception.Class=std::runtime_error", "Exception.Message=boom"}),
              Lines(e.GetInfo()));
  }
  EXPECT_EQ(zkErrUnexpectedException, zkConvertException(EAssertionFailed("x (u.cpp, line 3)")));
  EXPECT_EQ("Unexpected exception object raised: [EAssertionFailed] x (u.cpp, line 3)",
            EzkBaseException(zkErrUnexpectedException).GetBodyText());

  // A thrown object that is not a std::exception.
  try {
    // An int offers neither a class name nor a message. It cannot be passed to zkConvertException
    // as an exception object, so the catch block uses the variant that works on the exception
    // being handled.
    throw 42;
  } catch (...) {
    EXPECT_EQ(zkErrUnexpectedException, zkConvertCurrentException());
  }
  EXPECT_EQ("<non-standard exception>", EzkBaseException(zkErrUnexpectedException).GetInfo().Values("Exception.Class"));
}

TEST_F(ExceptionTest, ConversionWritesToTheLog) {
  TRecordingLog log;
  // The log receives the original message behind a fixed lead-in, together with the code the
  // conversion returns and not one taken from the exception, since std::logic_error has none.
  EXPECT_EQ(zkErrUnexpectedException, zkConvertException(std::logic_error("bad state"), &log));
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("Exception Cvt: bad state", log.lines[0].first);
  EXPECT_EQ(zkErrUnexpectedException, log.lines[0].second);

  // A failing log does not change the code or the parked message.
  TThrowingLog broken;
  // The exception thrown by the log must not leave the conversion, because the caller expects a
  // code and would otherwise lose the original error.
  EXPECT_EQ(zkErrKeyViolation, zkConvertException(EzkBaseException(zkErrKeyViolation, "dup"), &broken));
  EXPECT_EQ("dup", ParkedMessage());
}

// ---- OS-error exceptions ----------------------------------------------------

TEST_F(ExceptionTest, OSErrorBodies) {
  // A row with code 0 expects the general code zkErrOSError, while any other code is kept. The OS
  // error decides the wording: 0 means that no system text is available.
  struct Row {
    int osError;
    std::string action;
    TzkErrorCode code;
    TzkErrorCode expectedCode;
    std::string body;
  } rows[] = {
      {0, "", 0, zkErrOSError, "A call to an OS function failed."},
      {0, "closing \"a.zk1\"", 0, zkErrOSError, "A call to an OS function failed in closing \"a.zk1\""},
      {ENOENT, "opening \"a.zk1\"", zkErrCannotOpenFile, zkErrCannotOpenFile,
       "Operating system error in opening \"a.zk1\": " + zkSysErrorMessage(ENOENT) + " ($2/2)"},
      {EACCES, "", 0, zkErrOSError, "Operating system error: " + zkSysErrorMessage(EACCES) + " ($D/13)"},
  };
  for (const Row& r : rows) {
    // The system's text comes from zkSysErrorMessage on both sides because its wording differs
    // between platforms. The number is shown in both bases, so EACCES appears as $D/13.
    const EzkBaseException e = EzkBaseException::CreateOSError(r.code, r.action, r.osError);
    EXPECT_EQ(r.expectedCode, e.GetErrorCode());
    EXPECT_EQ(r.body, e.GetBodyText());
    EXPECT_EQ(r.osError, e.GetOSError());
    // The entry is written even for OS error 0, where its value is "0" and not empty.
    EXPECT_EQ(std::to_string(r.osError), e.GetInfo().Values("OSError"));
    EXPECT_EQ(r.action, e.GetInfo().Values("Action"));
  }
}

TEST_F(ExceptionTest, OSErrorActionSegmentsGoToTheInfoList) {
  // The action text brings two segments of its own. They have to be taken out before the action is
  // put into the sentence, otherwise the markers would end up in the middle of the body.
  const auto e = EzkBaseException::CreateOSError<EzkTestStorageException>(
      zkErrReadFailure, "reading" + Seg("File", "a.zk1") + Seg("OSError", "99"), EIO);
  EXPECT_STREQ("EzkTestStorageException", e.ClassName());
  EXPECT_EQ("Operating system error in reading: " + zkSysErrorMessage(EIO) + " ($5/5)", e.GetBodyText());
  EXPECT_EQ("a.zk1", e.GetInfo().Values("File"));
  EXPECT_EQ("reading", e.GetInfo().Values("Action"));
  // The real number wins over one hidden in the action.
  EXPECT_EQ(EIO, e.GetOSError());
  EXPECT_EQ("5", e.GetInfo().Values("OSError"));

  // The info travels through the conversion intact.
  EXPECT_EQ(zkErrReadFailure, zkConvertException(e));
  // The receiver knows only the code, so equal body, list and OS error show that everything else
  // went through the parked text, in the same order.
  const EzkBaseException again(zkErrReadFailure);
  EXPECT_EQ(e.GetBodyText(), again.GetBodyText());
  EXPECT_EQ(Lines(e.GetInfo()), Lines(again.GetInfo()));
  EXPECT_EQ(EIO, again.GetOSError());
}

TEST_F(ExceptionTest, RaisingHelpersReadErrno) {
  // Set directly before the call, since other library calls in between may change errno. The
  // helper must likewise read it before doing anything that could overwrite it.
  errno = ENOSPC;
  try {
    zkRaiseLastOSError("writing", zkErrWriteFailure);
    FAIL();
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(zkErrWriteFailure, e.GetErrorCode());
    EXPECT_EQ(ENOSPC, e.GetOSError());
  }
  // With errno at 0 the helper still raises, using the wording for a missing system error and
  // "[unknown]" as the action.
  errno = 0;
  try {
    zkRaiseLastOSErrorUnknown();
    FAIL();
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(zkErrOSError, e.GetErrorCode());
    EXPECT_EQ("A call to an OS function failed in [unknown]", e.GetBodyText());
  }
  // A successful result is handed back, so the check can be wrapped around a call. Only false
  // leads to reading errno and raising.
  EXPECT_TRUE(zkCheckOSResult(true, "x"));
  errno = EBADF;
  EXPECT_THROW(zkCheckOSResult(false, "closing"), EzkBaseException);
}

TEST_F(ExceptionTest, CheckErrorRaisesForNonZero) {
  // Zero means no error and is returned unchanged.
  EXPECT_EQ(0u, zkCheckError(0));
  EzkBaseException::SetParkedError(zkErrTableNotFound, "Table \"x\" does not exist");
  try {
    // Only the code is passed on, so the detail in the message proves that the raised exception
    // took over the parked text.
    zkCheckError(zkErrTableNotFound);
    FAIL();
  } catch (const EzkBaseException& e) {
    EXPECT_STREQ("Zelkor: Table \"x\" does not exist [$2728/10024]", e.what());
  }
}

// ---- Construct-then-init ----------------------------------------------------

namespace {
// A derived exception that builds its message itself: a name prefix, its
// own standard texts, and the parked message left in place.
class EzkTestNamedException : public EzkBaseException {
 public:
  // The base is first left blank and the message is built in this constructor's body. While a base
  // constructor runs, virtual calls do not reach the derived class, so building it there would
  // miss the GetStandardText below.
  EzkTestNamedException(std::string_view name, TzkErrorCode code) : EzkBaseException(TzkNoInit{}) {
    // No text is passed, so a parked message with the same code may supply the body. Because
    // clearParked is false it remains parked afterwards, unlike with the ordinary constructors.
    InitCoded(code, {}, false, /*takeParked=*/true, /*clearParked=*/false, name);
  }
  EzkTestNamedException(std::string_view name, std::string_view text) : EzkBaseException(TzkNoInit{}) {
    InitUncoded(text, /*clearParked=*/false, name);
  }
  // Accepts any number, including 0, which is what the uncoded form asks for when its text is
  // empty.
  std::string GetStandardText(TzkErrorCode code) const override { return zkFormat("Own text %d", code); }
  const char* ClassName() const noexcept override { return "EzkTestNamedException"; }
};
}  // namespace

TEST_F(ExceptionTest, DerivedClassBuildsItsMessageAfterConstruction) {
  const EzkBaseException::TzkNoInit noInit;
  // Until one of the Init methods runs, the object is valid but empty, with code 0 and a message
  // without even the prefix.
  const EzkBaseException blank(noInit);
  EXPECT_EQ(0u, blank.GetErrorCode());
  EXPECT_STREQ("", blank.what());

  EzkBaseException::SetParkedError(77, "parked " + kOrg);
  const EzkTestNamedException coded("Table1", 77);
  // The name comes right after the prefix, then the parked lead-in, then the class's own text in
  // place of the placeholder. "Own text 77" has no final period, so one is added.
  EXPECT_STREQ("Zelkor: Table1: parked Own text 77. [$4D/77]", coded.what());
  EXPECT_EQ("parked " + kOrg, ParkedMessage());  // left in place

  const EzkTestNamedException uncoded("Table1", "");
  // The empty text falls back to the class's own text for code 0. No period is added, as there was
  // no placeholder to replace, and the message still parked for code 77 is not used.
  EXPECT_STREQ("Zelkor: Table1: Own text 0 [no error code]", uncoded.what());
}
