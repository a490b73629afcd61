// The main window: a multiple-document frame shown maximised, its client
// area a gradient with the two centred blue labels, the menus "Reports" (no
// items) and "Utilities" (the twelve items of zkUtilitiesMenu). Choosing an
// item runs the controller's handler through the guarded adaptor.
//
// TzkQtWindowFactory opens the tool's windows: the table-structure window
// modal (exec(); it frees itself on close, and nothing touches it after
// exec() returns), the backup window as a child of the frame, the hotel
// selection window modal. The windows of later parts plug into its slots;
// an empty slot opens nothing.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QMenu>

#include <functional>

#include "Unit1.h"

// The frame's client area: the gradient, with the labels kept centred.
class TzkMainBackground : public QMdiArea {
 public:
  explicit TzkMainBackground(QWidget* parent = nullptr);
  QLabel* Title() const noexcept { return title_; }
  QLabel* Version() const noexcept { return version_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* labels_;
  QLabel* title_;
  QLabel* version_;
};

class TForm1Window : public QMainWindow {
 public:
  explicit TForm1Window(IzkWindowFactory& windows, QWidget* parent = nullptr);

  TForm1& Controller() noexcept { return controller_; }
  TzkMainBackground* Background() const noexcept { return background_; }
  QMenu* ReportsMenu() const noexcept { return reports_; }
  QMenu* UtilitiesMenu() const noexcept { return utilities_; }

 protected:
  // Closing the frame closes its child windows first, so each runs its own
  // close (stopping its timer before its engine set is freed).
  void closeEvent(QCloseEvent* event) override;

 private:
  TForm1 controller_;
  TzkMainBackground* background_;
  QMenu* reports_;
  QMenu* utilities_;
};

class TzkQtWindowFactory : public IzkWindowFactory {
 public:
  // Sets the frame whose MDI area receives the child windows.
  void SetFrame(TForm1Window* frame) noexcept { frame_ = frame; }

  void CreateReports() override;
  void CreateUpdateDatabase() override;
  void CreateBackup() override;

  // Slots of the later windows: each makes its window (the factory shows
  // it); empty: nothing opens.
  std::function<QDialog*()> makeReports;
  std::function<QWidget*()> makeBackup;

 private:
  TForm1Window* frame_ = nullptr;
};
