// The tool's windows offscreen: texts and order of the main window, what the
// menu opens, every control of the table-structure window, buttons reaching
// the controller, the error display, texts across the Qt boundary and the
// data grid's window on a table.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <string>
#include <vector>

#include "MyGlobals.h"
#include "ToolTestFixture.h"
#include "Unit1Window.h"
#include "UpdateDatabaseWindow.h"

namespace {

std::string ToolWindowText(const QString& text) { return text.toStdString(); }

// Boxes are recorded, never shown.
class TToolWindowBoxes {
 public:
  // The hook keeps this object's address, so the recorder has to live as long as boxes can appear;
  // the destructor takes the hook out again.
  TToolWindowBoxes() {
    zkSetMessageBoxHookForTesting([this](TzkBoxKind kind, const std::string& text) {
      (kind == TzkBoxKind::Critical ? critical : information).push_back(text);
    });
  }
  ~TToolWindowBoxes() { zkSetMessageBoxHookForTesting(nullptr); }
  std::vector<std::string> critical;
  std::vector<std::string> information;
};

// Stands in for the real windows, so a menu item can be tested without opening one. Each
// successful call leaves a line in `opened`, and the backup call fails on purpose to exercise the
// main window's error handling.
class TRecordingFactory : public IzkWindowFactory {
 public:
  // The mode is read at the moment of the call, so the recorded line also proves that the menu set
  // it before asking for the window.
  void CreateReports() override { opened.push_back("Reports " + ReportsMode); }
  void CreateUpdateDatabase() override { opened.push_back("UpdateDatabase"); }
  void CreateBackup() override { throw EConvertError("backup refused"); }
  std::vector<std::string> opened;
};

TEST(ToolUi, MainWindow) {
  TToolWindowBoxes boxes;
  TRecordingFactory factory;
  TForm1Window form(factory);
  form.show();
  EXPECT_EQ("KORL-Database Utilities", ToolWindowText(form.windowTitle()));

  std::vector<std::string> menus;
  // Collected in menu order, so a moved item fails the comparison just as a renamed one does.
  for (QAction* action : form.menuBar()->actions()) menus.push_back(ToolWindowText(action->text()));
  EXPECT_EQ((std::vector<std::string>{"Reports", "Utilities"}), menus);
  std::vector<std::string> items;
  for (QAction* action : form.UtilitiesMenu()->actions()) items.push_back(ToolWindowText(action->text()));
  EXPECT_EQ((std::vector<std::string>{"Modify Tables-Add Field", "Backup Data", "Check GUID ID In Appts",
                                      "Set Sales Call Goal Descriptions", "Check Lost Business File", "Execute SQL",
                                      "Password Maintenance", "Add Sales Call Code", "Check Files",
                                      "Add Sales Person", "Add Codes", "Add Merge Document Name"}),
            items);

  const QLabel* title = form.findChild<QLabel*>("TitleLabel");
  const QLabel* version = form.findChild<QLabel*>("VersionLabel");
  // Both labels must be found before their texts and fonts are read through the pointers.
  ASSERT_NE(nullptr, title);
  ASSERT_NE(nullptr, version);
  EXPECT_EQ("KORL - Database Maintenance Tool", ToolWindowText(title->text()));
  EXPECT_EQ("Version 1.40.", ToolWindowText(version->text()));
  EXPECT_EQ(24, title->font().pixelSize());
  EXPECT_EQ(19, version->font().pixelSize());
  EXPECT_EQ(QColor(Qt::blue), title->palette().color(QPalette::WindowText));

  // "Reports" has no items and opens nothing.
  EXPECT_TRUE(form.ReportsMenu()->actions().isEmpty());
  // Triggers the action of the menu itself, as the menu has no items that could be triggered.
  form.ReportsMenu()->menuAction()->trigger();
  EXPECT_TRUE(factory.opened.empty());

  const QList<QAction*> actions = form.UtilitiesMenu()->actions();
  // Index 0 is "Modify Tables-Add Field" and index 5 is "Execute SQL". The second opens the
  // reports window in mode 23, hence the line "Reports 23".
  actions[0]->trigger();
  actions[5]->trigger();
  EXPECT_EQ((std::vector<std::string>{"UpdateDatabase", "Reports 23"}), factory.opened);

  // An error of a handler is shown in a critical box; the window stays.
  actions[1]->trigger();
  EXPECT_EQ((std::vector<std::string>{"backup refused"}), boxes.critical);
  EXPECT_TRUE(form.isVisible());
  // This test has no fixture to clean up after it, and "Execute SQL" left its mode in the globals.
  zkClearToolGlobals();
}

// "Backup Data" twice opens two independent child windows; closing the
// frame closes them.
TEST(ToolUi, ChildWindowsCloseWithTheFrame) {
  // Declared before the form, the factory and the list are destroyed after it, so the references
  // the form and the lambda use stay valid.
  TzkQtWindowFactory factory;
  std::vector<QPointer<QWidget>> children;
  // Plain widgets are enough here, because only the handling of child windows by the frame is
  // tested. The QPointers report when each is destroyed.
  factory.makeBackup = [&children] {
    auto* child = new QWidget();
    children.emplace_back(child);
    return child;
  };
  TForm1Window form(factory);
  factory.SetFrame(&form);
  form.show();
  QAction* backup = form.UtilitiesMenu()->actions()[1];
  backup->trigger();
  backup->trigger();
  // Each trigger must add a subwindow; the second must not bring the first one back to the front
  // instead.
  EXPECT_EQ(2, form.Background()->subWindowList().size());
  ASSERT_EQ(2u, children.size());
  EXPECT_NE(children[0], children[1]);
  form.close();
  // Deletions posted by close() wait for an event loop, which does not run here, so they are
  // delivered by hand before the pointers are checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(children[0].isNull());
  EXPECT_TRUE(children[1].isNull());
  EXPECT_TRUE(form.Background()->subWindowList().isEmpty());
}

TEST(ToolUi, TextsCrossAsUtf16) {
  // The tool's own strings hold one byte per character here, while the Qt side is built from
  // UTF-8. The bytes C3 BC decode to (3 << 6) + 3C = FC, the same character as the single byte FC.
  // Reading the tool's text as UTF-8 would break it, since FC alone is not valid there.
  EXPECT_EQ(QString::fromUtf8("M\xC3\xBCller"), zkToQString("M\xFCller"));
  EXPECT_EQ("M\xFCller", zkFromQString(QString::fromUtf8("M\xC3\xBCller")));
}

class UpdateDatabaseWindowTest : public ToolTest {
 protected:
  // The window is created before the tables because they are written with its controller's
  // engines. H1 has no ZIP column and H2 has one, so adding ZIP makes sense only in H1.
  void SetUp() override {
    for (const char* folder : {"/krm", "/krm/H1", "/krm/H2"}) fs_.CreateFolder(folder);
    fs_.SyncFolder("/");
    fs_.SyncFolder("/krm");
    window_ = std::make_unique<TUpdateDatabaseWindow>();
    Configure(window_->Controller().Engines());
    CreateTable(window_->Controller().Engines(), "/krm/H1", "Account", {{"ID", zktInt32}});
    CreateTable(window_->Controller().Engines(), "/krm/H2", "Account", {{"ID", zktInt32}, {"ZIP", zktInt32}});
    window_->show();
  }
  // Frees the window while the message box recorder and the base fixture are still in place.
  void TearDown() override { window_.reset(); }

  template <class T>
  T* Child(const char* name) {
    // An ASSERT cannot be used in a function that returns a value, so a missing control is
    // reported by name and the null pointer goes back to the caller.
    T* child = window_->findChild<T*>(name);
    EXPECT_NE(nullptr, child) << name;
    return child;
  }
  // Sends real press and release events, so the button reacts as it would to a user.
  void Click(const char* button) { QTest::mouseClick(Child<QPushButton>(button), Qt::LeftButton); }

  TToolWindowBoxes boxes_;
  std::unique_ptr<TUpdateDatabaseWindow> window_;
};

TEST_F(UpdateDatabaseWindowTest, Controls) {
  // The expected folder comes from the tool's own helper and is then put in upper case, because
  // the edit shows it that way.
  const std::string root = ToolWindowText(zkToQString(zkToolDataDefault("C:\\KRM\\")).toUpper());
  struct Case {
    const char* name;
    std::string text;
  };
  // The keys are object names, which the tests use to find controls, and not visible texts.
  // ComboBox1 starts with its own name as text, which is not one of the types in its list.
  const Case cases[] = {
      {"Button2", "Check All"},
      {"Button3", "Un-Check All"},
      {"InitialDirectoryLabel", "Initial Directory:"},
      {"InitialDirectory", root},
      {"Button1", "Populate"},
      {"Heading1", "Update Database Tables"},
      {"TableNameLabel1", "Table Name:"},
      {"TableName1", ""},
      {"FieldNameLabel1", "Field Name:"},
      {"FieldName1", ""},
      {"FieldTypeLabel", "Field Type:"},
      {"ComboBox1", "ComboBox1"},
      {"LengthLabel", "Length:"},
      {"Length", ""},
      {"RemoveField", "Remove Field"},
      {"ExpandField", "Expand Field"},
      {"TableNameLabel2", "Table Name:"},
      {"FieldNameLabel2", "Field Name:"},
      {"TableNameLabel3", "Table Name:"},
      {"DropIndexLabel", "Dorp Index:"},
      {"DropIndex", "DROP INDEX ACCOUNT.Acct_Name"},
      {"CreateIndexLabel", "Create Index"},
      {"CreateIndex", "create index \"ACCT_NAME\" on account(acct_name ignore case)"},
      {"FieldNameLabel4", "Field Name:"},
      {"FieldName4", "MISC5"},
      {"PositionLabel", "Trim Starting After Position:"},
      {"Position", "0"},
  };
  for (const Case& c : cases) {
    QObject* child = window_->findChild<QObject*>(c.name);
    ASSERT_NE(nullptr, child) << c.name;
    // Stays empty when the control is none of the four kinds below, so an entry that expects a
    // text then fails.
    std::string text;
    if (auto* label = qobject_cast<QLabel*>(child)) {
      text = ToolWindowText(label->text());
    } else if (auto* edit = qobject_cast<QLineEdit*>(child)) {
      text = ToolWindowText(edit->text());
    } else if (auto* button = qobject_cast<QAbstractButton*>(child)) {
      text = ToolWindowText(button->text());
    } else if (auto* combo = qobject_cast<QComboBox*>(child)) {
      text = ToolWindowText(combo->currentText());
    }
    EXPECT_EQ(c.text, text) << c.name;
  }
  std::vector<std::string> types;
  QComboBox* combo = Child<QComboBox>("ComboBox1");
  for (int i = 0; i < combo->count(); ++i) types.push_back(ToolWindowText(combo->itemText(i)));
  EXPECT_EQ((std::vector<std::string>{"SHORTSTRING", "BOOLEAN", "DATE", "DATETIME", "INTEGER", "CLOB",
                                      "DOUBLE PRECISION", "NUMERIC"}),
            types);
  std::vector<std::string> pages;
  QTabWidget* tabs = Child<QTabWidget>("PageControl1");
  for (int i = 0; i < tabs->count(); ++i) pages.push_back(ToolWindowText(tabs->tabText(i)));
  EXPECT_EQ((std::vector<std::string>{"Update Database", "TabSheet2", "Index Maintenance", "Update Misc5 Field",
                                      "Check Tables"}),
            pages);
  for (const char* ok : {"BitBtn1", "BitBtn3", "BitBtn5", "BitBtn7", "BitBtn9"}) {
    EXPECT_EQ("OK", ToolWindowText(Child<QPushButton>(ok)->text()));
    // Each page's cancel button is named after its OK button, for example "CancelBitBtn1". The
    // temporary string lives until the end of the full expression, long enough for the lookup.
    EXPECT_EQ("Cancel", ToolWindowText(Child<QPushButton>((std::string("Cancel") + ok).c_str())->text()));
  }
  EXPECT_TRUE(Child<QPushButton>("BitBtn1")->isDefault());
  // The default button follows the current page, so Enter acts on the page in view: page 2, "Index
  // Maintenance", makes BitBtn5 the default and takes that role from BitBtn1.
  tabs->setCurrentIndex(2);
  EXPECT_TRUE(Child<QPushButton>("BitBtn5")->isDefault());
  EXPECT_FALSE(Child<QPushButton>("BitBtn1")->isDefault());
  // QFontInfo describes the font really in use, while QFont would only tell what was asked for.
  EXPECT_TRUE(QFontInfo(Child<QListWidget>("CheckList")->font()).fixedPitch());

  // Upper-case edits keep what is typed in upper case; others keep it.
  QTest::keyClicks(Child<QLineEdit>("TableName1"), "account");
  EXPECT_EQ("ACCOUNT", ToolWindowText(Child<QLineEdit>("TableName1")->text()));
  QTest::keyClicks(Child<QLineEdit>("Length"), "a");
  EXPECT_EQ("a", ToolWindowText(Child<QLineEdit>("Length")->text()));
}

TEST_F(UpdateDatabaseWindowTest, ButtonsReachTheController) {
  // The path is in upper case although SetUp created "/krm"; both hotels must be found all the
  // same.
  Child<QLineEdit>("InitialDirectory")->setText("/KRM");
  Click("Button1");
  QListWidget* list = Child<QListWidget>("CheckList");
  ASSERT_EQ(2, list->count());
  EXPECT_EQ("H1", ToolWindowText(list->item(0)->text()));
  EXPECT_EQ(Qt::Unchecked, list->item(0)->checkState());

  // A click anywhere on an item toggles it.
  const QRect first = list->visualItemRect(list->item(0));
  // The rectangle is in viewport coordinates, so the click goes to the viewport and not to the
  // list. Its centre lies away from the check box, which shows that the whole item reacts.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
  EXPECT_EQ(Qt::Checked, list->item(0)->checkState());
  Click("Button2");
  EXPECT_EQ(Qt::Checked, list->item(1)->checkState());
  // Clears both ticks, so the next click on the first item ticks H1 alone and the update below
  // runs for one hotel.
  Click("Button3");
  EXPECT_EQ(Qt::Unchecked, list->item(1)->checkState());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());

  QTest::keyClicks(Child<QLineEdit>("TableName1"), "account");
  QTest::keyClicks(Child<QLineEdit>("FieldName1"), "zip");
  // Sets the type as edit text, without picking an item from the list.
  Child<QComboBox>("ComboBox1")->setEditText("SHORTSTRING");
  QTest::keyClicks(Child<QLineEdit>("Length"), "10");
  Click("BitBtn1");
  // The typed "account" and "zip" arrive in upper case, and the length 10 goes in brackets after
  // the type. A single statement is expected because only H1 is ticked; the leading space is part
  // of the text.
  EXPECT_EQ((std::vector<std::string>{" ALTER TABLE ACCOUNT ADD COLUMN ZIP SHORTSTRING(10)"}),
            Statements(window_->Controller().Engines()));
  EXPECT_EQ("All Finished!", ToolWindowText(Child<QLabel>("Status1")->text()));

  // An error is shown in a critical box; the window stays open.
  Child<QLineEdit>("Position")->setText("ABC");
  Click("BitBtn7");
  EXPECT_EQ((std::vector<std::string>{"'ABC' is not a valid integer value"}), boxes_.critical);
  EXPECT_TRUE(window_->isVisible());

  // The table check shows its three lines; the grid shows the last table.
  Click("BitBtn9");
  EXPECT_EQ("Checking H1", ToolWindowText(Child<QLabel>("Status5a")->text()));
  EXPECT_EQ("Checking PaceRms", ToolWindowText(Child<QLabel>("Status5b")->text()));
  // The list still holds the integer error from above, so the table check added exactly one entry,
  // found at index 1.
  ASSERT_EQ(2u, boxes_.critical.size());
  // Position 0 means the message starts with this prefix; the rest is left open and printed on
  // failure.
  EXPECT_EQ(0u, boxes_.critical[1].find("Zelkor: zkTable1: ")) << boxes_.critical[1];

  // "Cancel" closes the window.
  Click("CancelBitBtn1");
  EXPECT_FALSE(window_->isVisible());
}

// The grid holds the link's window of rows, never the whole table, and
// follows the current record.
TEST_F(UpdateDatabaseWindowTest, DataGridShowsTheBufferWindow) {
  TzkToolEngineSet& engines = window_->Controller().Engines();
  std::vector<std::vector<const char*>> rows;
  std::vector<std::string> ids;
  // All the strings are made before any pointer to them is taken. Growing this vector later would
  // move them and leave the pointers in `rows` dangling.
  for (int i = 1; i <= 50; ++i) ids.push_back(std::to_string(i));
  for (const std::string& id : ids) rows.push_back({id.c_str()});
  AddRows(engines, "/krm/H1", "Account", rows);
  // The model is limited to a window of 10 rows, far fewer than the 50 in the table, so loading
  // the whole table would show in the row count.
  TzkDataGridModel model(engines.DataSource(), 10);
  engines.DataSource().SetDataSet(&engines.Table());
  // Linking a closed table gives no rows; they appear when it is opened below, without another
  // call on the model.
  EXPECT_EQ(0, model.rowCount());
  engines.OpenFolder("/krm/H1");
  engines.Table().SetTableName("Account");
  engines.Table().Open();
  EXPECT_EQ(10, model.rowCount());
  EXPECT_EQ(1, model.columnCount());
  EXPECT_EQ("ID", ToolWindowText(model.headerData(0, Qt::Horizontal).toString()));
  EXPECT_EQ("1", ToolWindowText(model.data(model.index(0, 0)).toString()));
  // Starting at record 1, 25 steps lead to record 26. The window moves only as far as needed to
  // keep that record in view, so it becomes the last row and the first is 26 - 10 + 1 = 17.
  for (int i = 0; i < 25; ++i) engines.Table().Next();
  EXPECT_EQ(10, model.rowCount());
  EXPECT_EQ("26", ToolWindowText(model.data(model.index(9, 0)).toString()));
  EXPECT_EQ("17", ToolWindowText(model.data(model.index(0, 0)).toString()));
  EXPECT_EQ("26", engines.Table().FieldByName("ID")->AsString());
  engines.Table().Close();
  // Closing the table must empty the grid, so no rows of a closed table stay on show.
  EXPECT_EQ(0, model.rowCount());
  // Undoes the link made above, since the data source belongs to the window's engines and outlives
  // this test body.
  engines.DataSource().SetDataSet(nullptr);
}

}  // namespace
