// The backup window's view: a child of the main frame (not modal) that
// frees itself when it closes. The controls are copied into the
// controller's inputs before each handler, which runs through the guarded
// adaptor (the default error display); the controller's state (buttons,
// progress bar, timer, last date) is shown on every Refresh, at once, so
// the timer is off while a run shows its boxes.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimeEdit>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "Backup.h"
#include "ToolDataGrid.h"
#include "ToolQt.h"

class TBackupWindow : public QWidget, public IzkBackupView {
 public:
  explicit TBackupWindow(QWidget* parent = nullptr);
  ~TBackupWindow() override;

  TBackup& Controller() noexcept { return *controller_; }
  QTimer& Timer() noexcept { return timer_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

  void Refresh() override;
  void RequestClose() override;

 private:
  // The controls into the controller's inputs, and back.
  void ReadInputs();
  void ShowInputs();
  // Runs a handler: inputs in, guarded, state out.
  void Run(const std::function<void(TBackup&)>& handler);
  QLabel* Label(const char* name, const char* text);
  QLineEdit* Edit(const char* name, bool upper = false);
  QPushButton* Button(const char* name, const char* text);

  TzkLabelStatusSink status_;
  TzkBoxMessageSink messages_{this};
  std::unique_ptr<TBackup> controller_;
  std::unique_ptr<TzkDataGridModel> gridModel_;
  QTimer timer_;
  bool shown_ = false;

  QLabel* lastDate_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLineEdit* backupTo_ = nullptr;
  QLineEdit* backupFrom_ = nullptr;
  QLineEdit* serverName_ = nullptr;
  QTableView* grid_ = nullptr;
  QTimeEdit* backupAt_ = nullptr;
  QLineEdit* interval_ = nullptr;
  QCheckBox* ftpBackup_ = nullptr;
  QCheckBox* copyBackup_ = nullptr;
  QCheckBox* deleteOld_ = nullptr;
  QLineEdit* ftpServer_ = nullptr;
  QLineEdit* ftpUser_ = nullptr;
  QLineEdit* ftpPassword_ = nullptr;
  QLineEdit* ftpUploadDir_ = nullptr;
  QLineEdit* copyTo_ = nullptr;
  QPushButton* backupNow_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* startSchedule_ = nullptr;
};
