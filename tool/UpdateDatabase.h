// The table-structure window's controller: one structural change or repair
// applied to the same table in many hotel data folders under a data root,
// through the window's own engine set (no middleware).
//
// The view copies its controls into `Inputs()` before calling a handler and
// shows the folder list after "Populate"; status texts go to the status sink
// at once. Handlers catch nothing: an engine, client or conversion error ends
// the run at the folder where it happened (the status keeps its last
// "Checking "/"Updating " text, earlier folders stay done) and reaches the
// window's error display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ToolEngineSet.h"
#include "ToolInterfaces.h"

// The status lines of the window, one per page and three on "Check Tables".
enum TUpdateDatabaseLine : int {
  udlUpdate = 0,   // "Update Database"
  udlAddress = 1,  // "TabSheet2"
  udlIndex = 2,    // "Index Maintenance"
  udlMisc5 = 3,    // "Update Misc5 Field"
  udlCheck1 = 4,   // "Check Tables": folder
  udlCheck2 = 5,   // table
  udlCheck3 = 6,   // row counter
};

struct TUpdateDatabaseFolder {
  std::string Name;
  bool Checked = false;
};

// The window's inputs with their initial texts.
struct TUpdateDatabaseInputs {
  std::string InitialDirectory;  // the data root (zkToolDataDefault("C:\KRM\"))
  std::vector<TUpdateDatabaseFolder> Folders;
  // "Update Database"
  std::string TableName;
  std::string FieldName;
  std::string FieldType = "ComboBox1";
  std::string Length;
  bool RemoveField = false;
  bool ExpandField = false;
  // "TabSheet2"
  std::string AddressTableName;
  std::string AddressFieldName;  // not used
  // "Index Maintenance"
  std::string IndexTableName;
  std::string DropIndex = "DROP INDEX ACCOUNT.Acct_Name";
  std::string CreateIndex = "create index \"ACCT_NAME\" on account(acct_name ignore case)";
  // "Update Misc5 Field"
  std::string Misc5FieldName = "MISC5";
  std::string Misc5Position = "0";
};

// The fixed list the table check reads, in its order.
extern const char* const zkCheckedTables[31];

// The Windows default of the data root.
inline constexpr const char* zkDefaultDataRoot = "C:\\KRM\\";

inline constexpr const char* SAllFinished = "All Finished!";
inline constexpr const char* SChecking = "Checking ";
inline constexpr const char* SUpdating = "Updating ";
inline constexpr const char* SAddressNotSplit = "Address Not Split: ";

// ---- Statement texts ----------------------------------------------------------

// " ALTER TABLE t ADD COLUMN f type", with "(length)" unless the type is one
// of BOOLEAN, DATE, CLOB, DOUBLE PRECISION, INTEGER, DATETIME.
std::string zkAddColumnStatement(const std::string& table, const std::string& field, const std::string& type,
                                 const std::string& length);
// " ALTER TABLE t DROP COLUMN f".
std::string zkDropColumnStatement(const std::string& table, const std::string& field);
// The six statements that widen a column through a TEMP copy (the length
// part always added; `field` trimmed).
std::vector<std::string> zkExpandColumnStatements(const std::string& table, const std::string& field,
                                                  const std::string& type, const std::string& length);

// Blanks removed at both ends.
std::string zkTrimBlanks(const std::string& text);

class TUpdateDatabase {
 public:
  TUpdateDatabase(IzkStatusSink& status, IzkMessageSink& messages);
  TUpdateDatabase(const TUpdateDatabase&) = delete;
  TUpdateDatabase& operator=(const TUpdateDatabase&) = delete;

  TUpdateDatabaseInputs& Inputs() noexcept { return inputs_; }
  TzkToolEngineSet& Engines() noexcept { return engines_; }

  // "Populate": appends the folders under the data root (FindAll).
  void Button1Click();
  // Appends the names of the sub-folders of `root` that are neither hidden
  // (a name starting with ".") nor read-only, sorted by name; nothing when
  // the root does not exist.
  void FindAll(const std::string& root);
  // "Check All" / "Un-Check All".
  void Button2Click();
  void Button3Click();
  // OK of "Update Database": add, remove or expand a column.
  void BitBtn1Click() { NewUpdateDatabase2(); }
  void NewUpdateDatabase2();
  // OK of "TabSheet2": split the address field.
  void BitBtn3Click();
  // OK of "Index Maintenance".
  void BitBtn5Click() { UpdateIndexes(); }
  void UpdateIndexes();
  // OK of "Update Misc5 Field": cut the settings field.
  void BitBtn7Click();
  // OK of "Check Tables": read the fixed list of tables.
  void BitBtn9Click();

 private:
  void Status(int line, const std::string& text) { status_.SetStatus(line, text); }
  // The checked folders, in list order.
  std::vector<std::string> CheckedFolders() const;
  void OpenFolder(const std::string& folder);

  IzkStatusSink& status_;
  IzkMessageSink& messages_;
  TUpdateDatabaseInputs inputs_;
  TzkToolEngineSet engines_;
};
