// The backup window offscreen: its texts, the state after a run, and two
// windows from "Backup Data" that close with the frame.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimeEdit>

#include <string>
#include <vector>

#include "BackupTestSupport.h"
#include "BackupWindow.h"
#include "Unit1Window.h"

namespace {

std::string Text(const QString& text) { return text.toStdString(); }

// Records message boxes instead of showing them, which would block an offscreen run. The hook
// holds this object's address, so the destructor must remove it before the list goes away.
class TBoxes {
 public:
  TBoxes() {
    zkSetMessageBoxHookForTesting([this](TzkBoxKind, const std::string& text) { shown.push_back(text); });
  }
  ~TBoxes() { zkSetMessageBoxHookForTesting(nullptr); }
  std::vector<std::string> shown;
};

class BackupWindowTest : public BackupTest {
 protected:
  // Members are built before this body runs, so boxes raised during the setup are already
  // recorded. The two table files differ in folder depth and in the case of their extension.
  BackupWindowTest() {
    MakeSetup();
    faults_.CreateFolder("/data/Sub");
    WriteFile("/data/Guests.ZK1", "guests table");
    WriteFile("/data/Sub/Rates.zk1", "rates table");
    // The windows' engine set, configured before the first window opens it.
    engines_ = zkBackupEngines();
    Configure(*engines_);
  }
  // Holding the shared pointer keeps the configured set alive for the whole test, between windows
  // too.
  std::shared_ptr<TzkToolEngineSet> engines_;
  TBoxes boxes_;
};

TEST_F(BackupWindowTest, TextsAndTheStateAfterARun) {
  // The password is stored before the window is built, because the FtpPassword edit is expected to
  // show it from the start.
  SetSystem("ftppassword", "secret");
  TBackupWindow window;
  window.show();
  EXPECT_EQ("VRN - Backup", Text(window.windowTitle()));
  struct TCase {
    const char* Name;
    const char* Text;
  };
  const TCase labels[] = {
      {"TitleLabel", "Backup Files"},
      {"LastBackupLabel", "Date Of Last Backup:"},
      {"StatusLabel", "Click OK To Continue With Backup"},
      {"BackupToLabel", "Files Will Be Backed Up To:"},
      {"BackupFromLabel", "Backup From:"},
      {"ServerNameLabel", "Server Name:"},
      {"BackupAtLabel", "Backup At Time:"},
      {"FtpServerLabel", "FTP Server:"},
      {"FtpUserLabel", "FTP User:"},
      {"FtpPasswordLabel", "FTP Password:"},
      {"FtpUploadDirLabel", "FTP Upload Directory:"},
      {"CopyToLabel", "Copy To:"},
  };
  for (const TCase& c : labels) {
    const auto* label = window.findChild<QLabel*>(c.Name);
    // A missing label ends the test here, before its text is read through a null pointer.
    ASSERT_NE(nullptr, label) << c.Name;
    EXPECT_EQ(c.Text, Text(label->text()));
  }
  const TCase buttons[] = {{"cxButton1", "Backup Now"},
                           {"cxButton2", "Cancel"},
                           {"cxButton3", "Start Schedule"},
                           {"Button1", "Save Time"}};
  for (const TCase& c : buttons) EXPECT_EQ(c.Text, Text(window.findChild<QPushButton*>(c.Name)->text()));
  // Texts are compared exactly, so the two spaces in "Delete Old  File" count.
  const TCase checks[] = {
      {"FtpBackup", "FTP Backup"}, {"CopyBackup", "Copy Backup File"}, {"DeleteOld", "Delete Old  File"}};
  for (const TCase& c : checks) EXPECT_EQ(c.Text, Text(window.findChild<QCheckBox*>(c.Name)->text()));
  const TCase edits[] = {{"BackupToPath", "/backup"}, {"BackupFrom", "/data"}, {"ServerName", "SRV1"},
                         {"Interval", "60000"},      {"FtpPassword", "secret"}};
  for (const TCase& c : edits) EXPECT_EQ(c.Text, Text(window.findChild<QLineEdit*>(c.Name)->text()));
  EXPECT_EQ(QLineEdit::Password, window.findChild<QLineEdit*>("FtpPassword")->echoMode());
  EXPECT_EQ(QTime(2, 0), window.findChild<QTimeEdit*>("BackupAt")->time());
  EXPECT_FALSE(window.findChild<QProgressBar*>("ProgressBar1")->isVisible());

  // The schedule is started before the manual backup so that the timer check after the run can
  // show that the run left it active. The interval of 60000 is the value of the Interval edit.
  window.findChild<QPushButton*>("cxButton3")->click();
  EXPECT_TRUE(window.Timer().isActive());
  EXPECT_EQ(60000, window.Timer().interval());
  // No event loop runs between this click and the checks below, so the whole backup has to finish
  // inside the click.
  window.findChild<QPushButton*>("cxButton1")->click();
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.front();
  EXPECT_EQ("All Finished...", Text(window.findChild<QLabel*>("StatusLabel")->text()));
  EXPECT_EQ("Close", Text(window.findChild<QPushButton*>("cxButton2")->text()));
  // After a run only the way out is left: "Backup Now" is disabled, and the former "Cancel" stays
  // enabled as "Close".
  EXPECT_FALSE(window.findChild<QPushButton*>("cxButton1")->isEnabled());
  EXPECT_TRUE(window.findChild<QPushButton*>("cxButton2")->isEnabled());
  EXPECT_TRUE(window.findChild<QProgressBar*>("ProgressBar1")->isVisible());
  EXPECT_EQ(100, window.findChild<QProgressBar*>("ProgressBar1")->value());
  EXPECT_NE("", Text(window.findChild<QLabel*>("LastBackupDate")->text()));
  EXPECT_TRUE(window.Timer().isActive());
  // The folder is the BackupToPath value and the name begins with the ServerName value, both
  // checked above.
  EXPECT_TRUE(faults_.FileExists("/backup/SRV1_12-13-2026Backup.ZIP"));
}

// "Backup Data" twice: two independent windows; "Cancel" frees one with its
// frame, closing the frame frees the other.
TEST_F(BackupWindowTest, TwoWindowsCloseWithTheFrame) {
  // The factory and the list are declared outside the inner block because the form uses the
  // factory by reference and the lambda writes to the list; both must outlive the form.
  TzkQtWindowFactory factory;
  // A QPointer turns null when its window is destroyed, which lets the test see the deletion
  // without touching freed memory.
  std::vector<QPointer<TBackupWindow>> windows;
  factory.makeBackup = [&windows] {
    auto* window = new TBackupWindow();
    windows.emplace_back(window);
    return window;
  };
  {
    TForm1Window form(factory);
    factory.SetFrame(&form);
    form.show();
    QAction* backup = form.UtilitiesMenu()->actions()[1];
    backup->trigger();
    backup->trigger();
    ASSERT_EQ(2u, windows.size());
    ASSERT_FALSE(windows[0].isNull());
    ASSERT_FALSE(windows[1].isNull());
    EXPECT_NE(&windows[0]->Controller(), &windows[1]->Controller());
    EXPECT_EQ("SRV1", Text(windows[1]->findChild<QLineEdit*>("ServerName")->text()));
    // Only the first window's schedule is started; the second timer staying idle shows that the
    // two share no timer state.
    windows[0]->findChild<QPushButton*>("cxButton3")->click();
    EXPECT_TRUE(windows[0]->Timer().isActive());
    EXPECT_FALSE(windows[1]->Timer().isActive());
    windows[0]->findChild<QPushButton*>("cxButton2")->click();
    // Closing only posts the deletion, and no event loop runs here to carry it out. Without this
    // call the pointer would still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(windows[0].isNull());
    EXPECT_EQ(1, form.Background()->subWindowList().size());
    form.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(windows[1].isNull());
    // The factory outlives the form, so it must let go of the frame before the block ends.
    factory.SetFrame(nullptr);
  }
  EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.front();
}

}  // namespace
