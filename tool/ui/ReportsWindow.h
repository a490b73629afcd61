// The hotel selection window's view: the hotel grid (SELECTED as a check
// box, a header click sorts), "Check All"/"Un-Check All", the seven pages
// with the inputs of every mode, OK and Cancel. The controller's FormShow
// runs when the window is first shown. OK copies the controls into the
// controller's inputs, runs the mode's action through the guarded adaptor
// and closes the window (also after "Fill In Fields" or an error); Cancel
// closes it.
#pragma once

#include <QAbstractTableModel>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>

#include <functional>
#include <memory>
#include <vector>

#include "Reports.h"
#include "ToolDataGrid.h"
#include "ToolQt.h"

// The hotel list as the grid shows it: every row, the columns of
// zkReportsColumns, SELECTED as a check box that edits and posts its row.
class TReportsHotelModel : public QAbstractTableModel {
 public:
  TReportsHotelModel(TReports& controller, QObject* parent = nullptr);
  ~TReportsHotelModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // The dataset changed: shown again whole.
  void Reset();

 private:
  class TLink : public TDataLink {
   public:
    explicit TLink(TReportsHotelModel& model) : model_(model) {}

   protected:
    void ActiveChanged() override { model_.Changed(); }
    void DataSetChanged() override { model_.Changed(); }
    void DataSetScrolled(int) override { model_.Changed(); }
    void RecordChanged(TField*) override { model_.Changed(); }

   private:
    TReportsHotelModel& model_;
  };
  void Changed();
  TField* Field(int column) const;

  TReports& controller_;
  mutable TLink link_;
  bool resetting_ = false;
};

class TReportsWindow : public QDialog {
 public:
  // `localServer`: the in-process server of the tool (TLocalDM's).
  explicit TReportsWindow(TmwLocalServerTransport* localServer, QWidget* parent = nullptr);
  ~TReportsWindow() override;

  TReports& Controller() noexcept { return *controller_; }
  // The controls from the controller's state (pages, heading, rights,
  // maximum lengths, the grid's sort marks).
  void ShowState();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ReadInputs();
  void Run(const std::function<void(TReports&)>& handler);
  QLineEdit* Edit(QWidget* parent, const char* name, int maxLength, bool upper);

  TzkLabelStatusSink status_;
  TzkBoxMessageSink messages_{this};
  std::unique_ptr<TReports> controller_;
  std::unique_ptr<TReportsHotelModel> hotelModel_;
  std::unique_ptr<TzkDataGridModel> checkModel_;
  bool shown_ = false;

  QTableView* hotels_ = nullptr;
  QTabWidget* pages_ = nullptr;
  QLabel* heading_ = nullptr;
  QPlainTextEdit* sqlMemo_ = nullptr;
  QPlainTextEdit* sampleMemo_ = nullptr;
  // Page 1.
  QLineEdit *userId_ = nullptr, *userFirst_ = nullptr, *userLast_ = nullptr, *userDisplay_ = nullptr,
            *userLogin_ = nullptr, *userPassword_ = nullptr;
  std::vector<QCheckBox*> rights_;
  // Page 2.
  QLineEdit *callCode_ = nullptr, *callDesc_ = nullptr, *callPoints_ = nullptr, *callWeekly_ = nullptr,
            *callRevenue_ = nullptr;
  // Page 4.
  QLineEdit *salesId_ = nullptr, *salesFirst_ = nullptr, *salesLast_ = nullptr, *salesTitle_ = nullptr,
            *salesEmail_ = nullptr, *salesPhone_ = nullptr;
  // Page 5.
  QLineEdit *code_ = nullptr, *codeDesc_ = nullptr, *codeType_ = nullptr, *codePreferred_ = nullptr;
  QButtonGroup* codeKinds_ = nullptr;
  // Page 6.
  QLineEdit *docName_ = nullptr, *docDesc_ = nullptr;
  QButtonGroup* mergeKinds_ = nullptr;
};
