// The table-structure window's view: the folder check list, the data-root
// group and the five pages, each with its OK and "Cancel" buttons and its
// status lines. A handler copies the controls into the controller's inputs,
// runs through the guarded adaptor and shows the folder list afterwards.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>

#include <functional>
#include <memory>
#include <vector>

#include "ToolDataGrid.h"
#include "ToolQt.h"
#include "UpdateDatabase.h"

class TUpdateDatabaseWindow : public QDialog {
 public:
  explicit TUpdateDatabaseWindow(QWidget* parent = nullptr);
  ~TUpdateDatabaseWindow() override;

  TUpdateDatabase& Controller() noexcept { return *controller_; }
  // The folder list as the controller has it.
  void ShowFolders();

 private:
  // The controls into the controller's inputs.
  void ReadInputs();
  // Runs a handler of the controller: inputs in, the handler guarded, the
  // folder list out.
  void Run(const std::function<void(TUpdateDatabase&)>& handler);
  QPushButton* Button(const char* name, const char* text, QWidget* parent);
  QLabel* Label(const char* name, const char* text, QWidget* parent);
  QLineEdit* Edit(const char* name, const std::string& text, bool upper, QWidget* parent);

  TzkLabelStatusSink status_;
  TzkBoxMessageSink messages_{this};
  std::unique_ptr<TUpdateDatabase> controller_;
  std::unique_ptr<TzkDataGridModel> gridModel_;

  QListWidget* folders_ = nullptr;
  QLineEdit* root_ = nullptr;
  QTabWidget* pages_ = nullptr;
  QLineEdit* tableName_ = nullptr;
  QLineEdit* fieldName_ = nullptr;
  QComboBox* fieldType_ = nullptr;
  QLineEdit* length_ = nullptr;
  QCheckBox* removeField_ = nullptr;
  QCheckBox* expandField_ = nullptr;
  QLineEdit* addressTable_ = nullptr;
  QLineEdit* addressField_ = nullptr;
  QLineEdit* indexTable_ = nullptr;
  QLineEdit* dropIndex_ = nullptr;
  QLineEdit* createIndex_ = nullptr;
  QLineEdit* misc5Field_ = nullptr;
  QLineEdit* misc5Position_ = nullptr;
  std::vector<QPushButton*> okButtons_;
};
