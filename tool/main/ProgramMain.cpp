#include "ProgramMain.h"

#include <QApplication>

#include <memory>

#include "BackupWindow.h"
#include "LocalDM.h"
#include "MyGlobals.h"
#include "ReportsWindow.h"
#include "ToolSqlEngine.h"
#include "Unit1Window.h"
#include "Unit2.h"

int ProgramMain(int argc, char** argv) {
  // 1. The libraries (their units register their pluggable classes), and
  // the SQL engine component of every window's engine set.
  TzkToolStarted started;
  const TzkToolSqlEngineFactory previous = zkSetToolSqlEngineFactory(zkToolDefaultSqlEngineFactory());
  int result = 0;
  {
    // 2. The application object.
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QString::fromLatin1(zkMainCaption));
    // 3. The main window.
    TzkQtWindowFactory windows;
    auto form1 = std::make_unique<TForm1Window>(windows);
    windows.SetFrame(form1.get());
    windows.makeBackup = [] { return new TBackupWindow(); };
    form1->showMaximized();
    // 4. and 5. The data module and the query-service module.
    auto localDM = std::make_unique<TLocalDM>();
    LocalDM = localDM.get();
    auto testQuery = std::make_unique<TTestQuery>(*localDM);
    // The hotel selection window sends hotels that are not "Remote" to the
    // data module's server.
    windows.makeReports = [&localDM] { return new TReportsWindow(&localDM->ServerTransport()); };
    // 6. The message loop, until the main window closes.
    result = QApplication::exec();
    // 7. The windows and modules in reverse; closing the frame frees its
    // child windows with it.
    windows.makeReports = nullptr;
    testQuery.reset();
    LocalDM = nullptr;
    localDM.reset();
    windows.SetFrame(nullptr);
    form1.reset();
  }
  zkClearToolGlobals();
  zkSetToolSqlEngineFactory(previous);
  return result;
}
