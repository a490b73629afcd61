// A grid over a data source, as a data grid shows one: the rows are the data
// link's window on the dataset's record buffers (BufferCount rows around the
// current record), never the whole table; the columns are the dataset's
// fields. The model follows the link's events (open, close, scroll, change).
// The later windows' grids reuse it.
#pragma once

#include <QAbstractTableModel>

#include "zkplDB.h"

class TzkDataGridModel : public QAbstractTableModel {
 public:
  // `rows`: the rows the grid shows (the link's buffer count).
  explicit TzkDataGridModel(TDataSource& source, int rows = 20, QObject* parent = nullptr);
  ~TzkDataGridModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  class TLink : public TDataLink {
   public:
    explicit TLink(TzkDataGridModel& model) : model_(model) {}

   protected:
    void ActiveChanged() override { model_.Refresh(); }
    void DataSetChanged() override { model_.Refresh(); }
    void DataSetScrolled(int) override { model_.Refresh(); }
    void LayoutChanged() override { model_.Refresh(); }
    void RecordChanged(TField*) override { model_.Refresh(); }

   private:
    TzkDataGridModel& model_;
  };

  // Rows or columns changed: a reset; else the shown cells changed.
  void Refresh();
  int Rows() const;
  int Columns() const;

  mutable TLink link_;
  int shownRows_ = 0;
  int shownColumns_ = 0;
};
