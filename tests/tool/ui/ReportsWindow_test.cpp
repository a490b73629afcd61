// The hotel selection window offscreen: pages per mode (the window opens on
// "Add Codes"), the hotel grid with its check box and header sort, the 74
// rights boxes from the rights table, and OK closing the window also after
// "Fill In Fields".
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>

#include <cstdlib>
#include <string>
#include <vector>

#include "MyGlobals.h"
#include "ReportsWindow.h"
#include "ToolTestFixture.h"

namespace {

std::string WindowText(const QString& text) { return text.toStdString(); }

// Sorts the recorded boxes by kind: critical ones go to one list and every other kind to the
// second. A test can then require that no error was shown and still look at the notices.
class TWindowBoxes {
 public:
  TWindowBoxes() {
    zkSetMessageBoxHookForTesting([this](TzkBoxKind kind, const std::string& text) {
      (kind == TzkBoxKind::Critical ? critical : information).push_back(text);
    });
  }
  ~TWindowBoxes() { zkSetMessageBoxHookForTesting(nullptr); }
  std::vector<std::string> critical;
  std::vector<std::string> information;
};

class ReportsWindowTest : public ToolTest {
 protected:
  // The globals are cleared here and again in TearDown, so a mode left by one test does not reach
  // the next.
  void SetUp() override {
    zkClearToolGlobals();
    const char* saved = std::getenv("KORL_TOOL_DIR");
    // Unset and empty are different states of the variable; the flag lets TearDown remove it in
    // the first case and restore an empty value in the second.
    hadToolDir_ = saved != nullptr;
    // The text is copied because the setenv below may invalidate the pointer from getenv.
    savedToolDir_ = saved ? saved : "";
    setenv("KORL_TOOL_DIR", "/tool", 1);
    fs_.CreateFolder("/tool");
    fs_.SyncFolder("/");
  }
  void TearDown() override {
    if (hadToolDir_) {
      setenv("KORL_TOOL_DIR", savedToolDir_.c_str(), 1);
    } else {
      unsetenv("KORL_TOOL_DIR");
    }
    zkClearToolGlobals();
  }
  // Writes the hotel table through an engine set of its own, which is gone before a window opens.
  // Row values go by column position: "2" is the fourth, region_no, and "Local" the twelfth,
  // connectiontype. HOTELB is added first so that table order and sorted order differ.
  void MakeLogPath() {
    TzkToolEngineSet engines;
    Configure(engines);
    std::vector<TTestColumn> columns;
    for (const char* name : {"database", "aliasname", "localdatabase", "region_no", "sortorder", "managementco",
                             "region_name", "franchisename", "brand", "owner", "aliaspath", "connectiontype", "ip",
                             "port", "transport"})
      columns.push_back({name, zktNullString, 40});
    CreateTable(engines, "/tool", "LogPath", columns);
    AddRows(engines, "/tool", "LogPath",
            {{"HOTELB", "Bravo", "", "2", "", "", "", "", "", "", "", "Local", "", "", ""},
             {"HOTELA", "Alpha", "", "1", "", "", "", "", "", "", "", "Local", "", "", ""}});
  }
  // The mode is a global that must be set before the window is built. The controller's engines
  // exist only after that, so they are configured between construction and show().
  std::unique_ptr<TReportsWindow> Show(const std::string& mode) {
    ReportsMode = mode;
    auto window = std::make_unique<TReportsWindow>(nullptr);
    Configure(window->Controller().Engines());
    window->show();
    return window;
  }

  std::string savedToolDir_;
  bool hadToolDir_ = false;
};

TEST_F(ReportsWindowTest, PagesPerModeOpenOnAddCodes) {
  TWindowBoxes boxes;
  const char* const modes[] = {"20", "21", "22", "23", "24", "25", "26", "27", "28", "29"};
  for (const char* mode : modes) {
    // Adds the mode to any failure message inside the loop.
    SCOPED_TRACE(mode);
    auto window = Show(mode);
    auto* pages = window->findChild<QTabWidget*>("PageControl1");
    ASSERT_EQ(7, pages->count());
    EXPECT_EQ(rpAddCodes, pages->currentIndex());
    for (int i = 0; i < pages->count(); ++i) {
      // The tabs are compared with the controller's page list, not with fixed values, so this
      // checks that the widgets follow the controller and not which pages a mode should enable.
      const TReportsPage& p = window->Controller().Pages()[static_cast<size_t>(i)];
      EXPECT_EQ(p.Enabled, pages->isTabEnabled(i)) << i;
      EXPECT_EQ(p.Caption, WindowText(pages->tabText(i))) << i;
    }
    EXPECT_EQ(window->Controller().Heading(), WindowText(window->findChild<QLabel*>("Label5")->text()));
  }
  // Mode 29 opens on a disabled page and keeps it current.
  auto window = Show("29");
  auto* pages = window->findChild<QTabWidget*>("PageControl1");
  // Qt tends to move off a current tab that gets disabled, so staying on this page is behaviour
  // the window has to keep on purpose.
  EXPECT_FALSE(pages->isTabEnabled(rpAddCodes));
  EXPECT_EQ(rpAddCodes, pages->currentIndex());
  EXPECT_TRUE(boxes.critical.empty());
}

TEST_F(ReportsWindowTest, GridShowsTheHotelsWithACheckBoxAndSortsOnAHeaderClick) {
  TWindowBoxes boxes;
  // The table must exist before the window opens, since the rows are expected as soon as it is
  // shown.
  MakeLogPath();
  auto window = Show("23");
  auto* grid = window->findChild<QTableView*>("cxGrid1");
  QAbstractItemModel* model = grid->model();
  ASSERT_EQ(2, model->rowCount());
  std::vector<std::string> headers;
  for (int c = 0; c < model->columnCount(); ++c) headers.push_back(WindowText(model->headerData(c, Qt::Horizontal).toString()));
  // These positions are used below: column 0 holds the check box and column 1 the hotel code.
  EXPECT_EQ((std::vector<std::string>{"SELECTED", "LOCCODE", "HOTELNAME", "REGION_NO", "MANAGEMENTCO", "REGION_NAME",
                                      "FRANCHISENAME", "BRAND", "OWNER"}),
            headers);
  EXPECT_EQ("HOTELB", WindowText(model->data(model->index(0, 1)).toString()));
  EXPECT_EQ(Qt::Unchecked, model->data(model->index(0, 0), Qt::CheckStateRole).toInt());
  EXPECT_TRUE(model->flags(model->index(0, 0)) & Qt::ItemIsUserCheckable);

  // Tick the second row (HOTELA), then sort on LOCCODE: HOTELA comes first.
  ASSERT_TRUE(model->setData(model->index(1, 0), Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(Qt::Checked, model->data(model->index(1, 0), Qt::CheckStateRole).toInt());
  // Emits the header's signal directly, so the sort runs without a mouse position.
  grid->horizontalHeader()->sectionClicked(1);
  EXPECT_EQ("HOTELA", WindowText(model->data(model->index(0, 1)).toString()));
  // The tick belongs to the hotel, not to the row number: it was set in row 1 and has moved to row
  // 0 with HOTELA.
  EXPECT_EQ(Qt::Checked, model->data(model->index(0, 0), Qt::CheckStateRole).toInt());
  EXPECT_TRUE(grid->horizontalHeader()->isSortIndicatorShown());
  EXPECT_EQ(Qt::AscendingOrder, grid->horizontalHeader()->sortIndicatorOrder());
  // A second click on the same column reverses the order, which puts HOTELB back in row 0.
  grid->horizontalHeader()->sectionClicked(1);
  EXPECT_EQ(Qt::DescendingOrder, grid->horizontalHeader()->sortIndicatorOrder());
  EXPECT_EQ("HOTELB", WindowText(model->data(model->index(0, 1)).toString()));

  window->findChild<QPushButton*>("Button1")->click();  // Check All
  // Row 0 is now HOTELB, which was not ticked before, so the tick must come from the button.
  EXPECT_EQ(Qt::Checked, model->data(model->index(0, 0), Qt::CheckStateRole).toInt());
  window->findChild<QPushButton*>("Button2")->click();  // Un-Check All
  // Row 1 is HOTELA, the row ticked by hand earlier; the button must clear that tick as well.
  EXPECT_EQ(Qt::Unchecked, model->data(model->index(1, 0), Qt::CheckStateRole).toInt());
  EXPECT_TRUE(boxes.critical.empty());
}

TEST_F(ReportsWindowTest, RightsBoxesComeFromTheRightsTable) {
  TWindowBoxes boxes;
  auto window = Show("24");
  int boxesSeen = 0;
  for (const TzkUserRight& right : zkUserRights) {
    // Some rights may have no check box; they are left out of the count compared with
    // zkUserRightBoxes below.
    if (right.Component == nullptr) continue;
    ++boxesSeen;
    auto* check = window->findChild<QCheckBox*>(right.Component);
    ASSERT_NE(nullptr, check) << right.Component;
    EXPECT_EQ(right.Caption, WindowText(check->text()));
    EXPECT_EQ(right.Initial, check->isChecked()) << right.Component;
  }
  EXPECT_EQ(zkUserRightBoxes, boxesSeen);
  window->findChild<QPushButton*>("Button6")->click();
  // This visits every check box in the window, not just those of the rights table. A box added for
  // another purpose would have to follow both buttons too.
  for (QCheckBox* check : window->findChildren<QCheckBox*>()) EXPECT_TRUE(check->isChecked());
  window->findChild<QPushButton*>("Button5")->click();
  for (QCheckBox* check : window->findChildren<QCheckBox*>()) EXPECT_FALSE(check->isChecked());
  auto* password = window->findChild<QLineEdit*>("Edit6");
  EXPECT_EQ(QLineEdit::Password, password->echoMode());
  EXPECT_EQ(20, password->maxLength());
}

TEST_F(ReportsWindowTest, OkClosesTheWindowAfterFillInFields) {
  TWindowBoxes boxes;
  auto window = Show("25");
  // No choice is made for the user, so filling only Edit7 below still leaves the form incomplete.
  for (const QRadioButton* radio : window->findChildren<QRadioButton*>()) EXPECT_FALSE(radio->isChecked());
  window->findChild<QLineEdit*>("Edit7")->setText("TEL");
  window->findChild<QPushButton*>("BitBtn1")->click();
  // Comparing the whole list also proves that the notice came exactly once.
  EXPECT_EQ(std::vector<std::string>{"Fill In Fields"}, boxes.information);
  // The notice does not keep the dialog open: it still ends as accepted and is hidden.
  EXPECT_EQ(QDialog::Accepted, window->result());
  EXPECT_FALSE(window->isVisible());

  auto cancelled = Show("25");
  cancelled->findChild<QPushButton*>("BitBtn2")->click();
  EXPECT_EQ(QDialog::Rejected, cancelled->result());
  // A new QDialog already has the result Rejected, so it is the hidden window that shows the
  // button worked.
  EXPECT_FALSE(cancelled->isVisible());
}

}  // namespace
