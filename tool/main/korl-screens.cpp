// korl-screens <folder>: renders each window of the tool offscreen
// (QWidget::grab) into PNG files in <folder>: the main window and every page
// of the table-structure window, the hotel selection window in modes
// 23, 24 and 28, and the backup window. The folder list shows the folders
// under the data root ($KORL_DATA_ROOT) when there are any; the backup
// window shows the settings of the tool's folder ($KORL_TOOL_DIR) when its
// tables are there (an error box's text goes to stderr otherwise).
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>

#include <cstdlib>
#include <iostream>

#include "BackupWindow.h"
#include "MyGlobals.h"
#include "ReportsWindow.h"
#include "ToolSqlEngine.h"
#include "Unit1Window.h"
#include "UpdateDatabaseWindow.h"

namespace {

class TNoWindows : public IzkWindowFactory {
 public:
  void CreateReports() override {}
  void CreateUpdateDatabase() override {}
  void CreateBackup() override {}
};

bool Save(QWidget& widget, const QString& path) {
  if (!widget.grab().save(path, "PNG")) {
    std::cerr << "korl-screens: cannot write " << path.toStdString() << "\n";
    return false;
  }
  std::cout << path.toStdString() << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korl-screens <folder>\n";
    return 2;
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TzkToolStarted started;
  QApplication application(argc, argv);
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.exists() && !QDir().mkpath(folder.path())) {
    std::cerr << "korl-screens: cannot create " << argv[1] << "\n";
    return 1;
  }
  bool ok = true;
  {
    TNoWindows windows;
    TForm1Window form1(windows);
    form1.resize(1024, 700);
    form1.show();
    ok = Save(form1, folder.filePath("main-window.png")) && ok;
  }
  {
    TUpdateDatabaseWindow window;
    window.show();
    // "Populate", as a click does it (errors go to the error display).
    window.findChild<QPushButton*>("Button1")->click();
    auto* pages = window.findChild<QTabWidget*>("PageControl1");
    for (int i = 0; i < pages->count(); ++i) {
      pages->setCurrentIndex(i);
      ok = Save(window, folder.filePath(QString("update-database-%1.png").arg(i + 1))) && ok;
    }
  }
  // The hotel selection window in three modes, as it opens (on "Add
  // Codes"), then on the mode's own page.
  for (const auto& [mode, own] : {std::pair{"23", rpUtility}, std::pair{"24", rpPassword}, std::pair{"28", rpAddCodes}}) {
    ReportsMode = mode;
    TReportsWindow window(nullptr);
    window.show();
    ok = Save(window, folder.filePath(QString("reports-%1.png").arg(mode))) && ok;
    window.findChild<QTabWidget*>("PageControl1")->setCurrentIndex(own);
    ok = Save(window, folder.filePath(QString("reports-%1-page.png").arg(mode))) && ok;
  }
  zkClearToolGlobals();
  {
    zkSetMessageBoxHookForTesting(
        [](TzkBoxKind, const std::string& text) { std::cerr << "korl-screens: " << text << "\n"; });
    TBackupWindow window;
    window.resize(760, 640);
    window.show();
    ok = Save(window, folder.filePath("backup.png")) && ok;
    zkSetMessageBoxHookForTesting(nullptr);
  }
  return ok ? 0 : 1;
}
