/*
 * Builds the backup page in code and carries values between its controls and a TBackup controller.
 * Apart from Cancel, a button click or timer tick goes through Run, which copies the controls into
 * the inputs, calls the handler under the error guard and then shows the controller's state with
 * Refresh. The opposite copy, ShowInputs, happens once, after FormShow on the first show. The
 * controller can also call Refresh and RequestClose itself, through the view interface it receives
 * in the constructor.
 */
#include "BackupWindow.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMdiSubWindow>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr double kMsPerDay = 86400000.0;

// Keeps only the time of day. Subtracting the floor gives a fraction of at least 0 for negative
// values too, and the remainder turns a time that rounds up to 86400000 into midnight, as QTime
// has no 24:00. Example: 45000.75 leaves 0.75, which is 64800000 ms or 18:00.
QTime ToQTime(TDateTime value) {
  const double fraction = value - std::floor(value);
  return QTime::fromMSecsSinceStartOfDay(static_cast<int>(std::lround(fraction * kMsPerDay)) % 86400000);
}

// The result has no day part: 06:00 is 21600000 ms and gives 0.25.
TDateTime FromQTime(const QTime& time) { return time.msecsSinceStartOfDay() / kMsPerDay; }

}  // namespace

QLabel* TBackupWindow::Label(const char* name, const char* text) {
  auto* label = new QLabel(QString::fromLatin1(text), this);
  label->setObjectName(name);
  return label;
}

QLineEdit* TBackupWindow::Edit(const char* name, bool upper) {
  QLineEdit* edit = upper ? zkUpperCaseEdit(this) : new QLineEdit(this);
  edit->setObjectName(name);
  return edit;
}

QPushButton* TBackupWindow::Button(const char* name, const char* text) {
  auto* button = new QPushButton(QString::fromLatin1(text), this);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

TBackupWindow::TBackupWindow(QWidget* parent) : QWidget(parent) {
  setObjectName("Backup");
  setWindowTitle(QString::fromLatin1(SBackupCaption));
  // Comes before the widgets because the grid model below needs LogSource. The controller gets
  // this window as its view, but Refresh works on controller_ and the controls, so it must not be
  // called before both exist.
  controller_ = std::make_unique<TBackup>(status_, messages_, *this);

  auto* main = new QVBoxLayout(this);
  QLabel* title = Label("TitleLabel", SBackupTitle);
  QFont font = title->font();
  font.setPixelSize(20);
  font.setBold(true);
  title->setFont(font);
  title->setAlignment(Qt::AlignCenter);
  main->addWidget(title);

  auto* dateRow = new QHBoxLayout();
  dateRow->addWidget(Label("LastBackupLabel", "Date Of Last Backup:"));
  lastDate_ = Label("LastBackupDate", "");
  dateRow->addWidget(lastDate_, 1);
  main->addLayout(dateRow);
  QLabel* status1 = Label("StatusLabel", SBackupClickOk);
  QLabel* status2 = Label("ArchiveLabel", "");
  main->addWidget(status1);
  main->addWidget(status2);
  status_.SetLabels({status1, status2});
  progress_ = new QProgressBar(this);
  progress_->setObjectName("ProgressBar1");
  progress_->setRange(0, 100);
  progress_->setVisible(false);
  main->addWidget(progress_);

  auto* paths = new QGridLayout();
  int row = 0;
  // Advances the shared row counter by reference; it is set back to 0 before ftpRow fills the
  // second grid with it.
  const auto pathRow = [&](const char* labelName, const char* caption, QLineEdit* edit) {
    paths->addWidget(Label(labelName, caption), row, 0);
    paths->addWidget(edit, row, 1);
    ++row;
  };
  backupTo_ = Edit("BackupToPath");
  backupFrom_ = Edit("BackupFrom");
  serverName_ = Edit("ServerName", true);
  pathRow("BackupToLabel", "Files Will Be Backed Up To:", backupTo_);
  pathRow("BackupFromLabel", "Backup From:", backupFrom_);
  pathRow("ServerNameLabel", "Server Name:", serverName_);
  main->addLayout(paths);

  grid_ = new QTableView(this);
  grid_->setObjectName("cxGrid1");
  gridModel_ = std::make_unique<TzkDataGridModel>(controller_->LogSource(), 10);
  grid_->setModel(gridModel_.get());
  grid_->horizontalHeader()->setStretchLastSection(true);
  main->addWidget(grid_, 1);

  auto* schedule = new QHBoxLayout();
  schedule->addWidget(Label("BackupAtLabel", "Backup At Time:"));
  backupAt_ = new QTimeEdit(this);
  backupAt_->setObjectName("BackupAt");
  backupAt_->setDisplayFormat("HH:mm");
  schedule->addWidget(backupAt_);
  interval_ = Edit("Interval");
  // ShowInputs does not touch the interval, so this default is what ReadInputs passes on until the
  // user types another.
  interval_->setText(QString::fromLatin1(SBackupDefaultInterval));
  schedule->addWidget(interval_);
  QPushButton* saveTime = Button("Button1", "Save Time");
  schedule->addWidget(saveTime);
  schedule->addStretch();
  main->addLayout(schedule);

  auto* checks = new QHBoxLayout();
  ftpBackup_ = new QCheckBox(QStringLiteral("FTP Backup"), this);
  ftpBackup_->setObjectName("FtpBackup");
  copyBackup_ = new QCheckBox(QStringLiteral("Copy Backup File"), this);
  copyBackup_->setObjectName("CopyBackup");
  deleteOld_ = new QCheckBox(QStringLiteral("Delete Old  File"), this);
  deleteOld_->setObjectName("DeleteOld");
  checks->addWidget(ftpBackup_);
  checks->addWidget(copyBackup_);
  checks->addWidget(deleteOld_);
  checks->addStretch();
  main->addLayout(checks);

  auto* ftp = new QGridLayout();
  row = 0;
  const auto ftpRow = [&](const char* labelName, const char* caption, QLineEdit* edit) {
    ftp->addWidget(Label(labelName, caption), row, 0);
    ftp->addWidget(edit, row, 1);
    ++row;
  };
  ftpServer_ = Edit("FtpServer");
  ftpUser_ = Edit("FtpUser");
  ftpPassword_ = Edit("FtpPassword");
  // Only the drawing is masked; text() still returns what was typed, which ReadInputs needs.
  ftpPassword_->setEchoMode(QLineEdit::Password);
  ftpUploadDir_ = Edit("FtpUploadDir");
  copyTo_ = Edit("CopyTo");
  ftpRow("FtpServerLabel", "FTP Server:", ftpServer_);
  ftpRow("FtpUserLabel", "FTP User:", ftpUser_);
  ftpRow("FtpPasswordLabel", "FTP Password:", ftpPassword_);
  ftpRow("FtpUploadDirLabel", "FTP Upload Directory:", ftpUploadDir_);
  ftpRow("CopyToLabel", "Copy To:", copyTo_);
  main->addLayout(ftp);

  auto* buttons = new QHBoxLayout();
  backupNow_ = Button("cxButton1", "Backup Now");
  cancel_ = Button("cxButton2", SBackupCancel);
  startSchedule_ = Button("cxButton3", "Start Schedule");
  buttons->addStretch();
  buttons->addWidget(backupNow_);
  buttons->addWidget(cancel_);
  buttons->addWidget(startSchedule_);
  main->addLayout(buttons);

  connect(backupNow_, &QPushButton::clicked, this, [this] { Run([](TBackup& b) { b.cxButton1Click(); }); });
  // Closes without Run, so the controls are not read and no handler is called before closeEvent.
  connect(cancel_, &QPushButton::clicked, this, [this] { RequestClose(); });
  connect(startSchedule_, &QPushButton::clicked, this, [this] { Run([](TBackup& b) { b.cxButton3Click(); }); });
  connect(saveTime, &QPushButton::clicked, this, [this] { Run([](TBackup& b) { b.Button1Click(); }); });
  // The timer is started in Refresh alone. Each tick reads the controls again, so edits made while
  // a schedule is waiting count for the next run.
  connect(&timer_, &QTimer::timeout, this, [this] { Run([](TBackup& b) { b.Timer1Timer(); }); });
}

// The child widgets still exist here, since QWidget's destructor deletes them later. The view
// therefore lets go of the model first, and the model goes before the controller whose log source
// it was built on.
TBackupWindow::~TBackupWindow() {
  timer_.stop();
  grid_->setModel(nullptr);
  gridModel_.reset();
  controller_.reset();
}

// Loads the window on the first show only. The flag is set before FormShow, so a show event
// arriving during it, or after a failed one, does not load again. An error in FormShow also skips
// ShowInputs, and the controls keep their initial values.
void TBackupWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  zkGuarded(this, [this] {
    controller_->FormShow();
    ShowInputs();
  })();
}

// The controls are not read here, so FormClose works with the inputs as they were last set. The
// guard keeps an error in it from stopping the rest: the timer stops and the window closes.
void TBackupWindow::closeEvent(QCloseEvent* event) {
  zkGuarded(this, [this] { controller_->FormClose(); })();
  timer_.stop();
  QWidget::closeEvent(event);
}

// Must cover what FormShow loads: a loaded value that is not shown here would be overwritten by
// its control's old content at the next ReadInputs.
void TBackupWindow::ShowInputs() {
  const TBackupInputs& in = controller_->Inputs();
  backupTo_->setText(zkToQString(in.BackupToPath));
  backupFrom_->setText(zkToQString(in.BackupFrom));
  serverName_->setText(zkToQString(in.ServerName));
  deleteOld_->setChecked(in.DeleteOld);
  ftpBackup_->setChecked(in.FtpBackup);
  copyBackup_->setChecked(in.CopyBackup);
  copyTo_->setText(zkToQString(in.CopyToDir));
  ftpServer_->setText(zkToQString(in.FtpServer));
  ftpUser_->setText(zkToQString(in.FtpUser));
  ftpPassword_->setText(zkToQString(in.FtpPassword));
  ftpUploadDir_->setText(zkToQString(in.FtpUploadDir));
  backupAt_->setTime(ToQTime(in.BackupAt));
}

// Overwrites these inputs with the controls' content. Run does not call ShowInputs afterwards, so
// a change a handler makes to one of them stays invisible and is lost at the next Run.
void TBackupWindow::ReadInputs() {
  TBackupInputs& in = controller_->Inputs();
  in.BackupToPath = zkFromQString(backupTo_->text());
  in.BackupFrom = zkFromQString(backupFrom_->text());
  in.ServerName = zkFromQString(serverName_->text());
  in.DeleteOld = deleteOld_->isChecked();
  in.FtpBackup = ftpBackup_->isChecked();
  in.CopyBackup = copyBackup_->isChecked();
  in.CopyToDir = zkFromQString(copyTo_->text());
  in.FtpServer = zkFromQString(ftpServer_->text());
  in.FtpUser = zkFromQString(ftpUser_->text());
  in.FtpPassword = zkFromQString(ftpPassword_->text());
  in.FtpUploadDir = zkFromQString(ftpUploadDir_->text());
  // Replaces the value by a bare time of day: a loaded 45000.75 comes back as 0.75.
  in.BackupAt = FromQTime(backupAt_->time());
  in.Interval = zkFromQString(interval_->text());
}

// The guarded callable is invoked on the spot, so capturing the handler by reference is enough.
// Refresh follows after an error too, which brings the buttons and timer back in line with the
// controller.
void TBackupWindow::Run(const std::function<void(TBackup&)>& handler) {
  ReadInputs();
  zkGuarded(this, [this, &handler] { handler(*controller_); })();
  // The controller may have asked to close; the window is freed later, by
  // the event loop.
  Refresh();
}

void TBackupWindow::Refresh() {
  const TBackup& b = *controller_;
  if (b.TimerEnabled()) {
    // Setting the interval of a running QTimer restarts its count, so the next tick is a full
    // interval after the latest Refresh.
    timer_.setInterval(b.TimerInterval());
    if (!timer_.isActive()) timer_.start();
  } else {
    timer_.stop();
  }
  progress_->setVisible(b.ProgressVisible());
  progress_->setValue(b.Progress());
  backupNow_->setEnabled(b.BackupNowEnabled());
  cancel_->setEnabled(b.CancelEnabled());
  cancel_->setText(zkToQString(b.CancelCaption()));
  startSchedule_->setEnabled(b.StartScheduleEnabled());
  lastDate_->setText(zkToQString(b.LastBackupText()));
  // Paints the bar at once; an ordinary update would wait for the event loop, which a working
  // handler holds up.
  progress_->repaint();
}

// Inside the main frame the parent is the MDI sub-window, and closing that one removes the frame
// together with its content. It passes the close on to this widget, so closeEvent runs on both
// paths.
void TBackupWindow::RequestClose() {
  if (auto* child = qobject_cast<QMdiSubWindow*>(parentWidget())) {
    child->close();
  } else {
    close();
  }
}
