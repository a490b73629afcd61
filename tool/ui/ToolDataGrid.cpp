#include "ToolDataGrid.h"

#include "ToolQt.h"

TzkDataGridModel::TzkDataGridModel(TDataSource& source, int rows, QObject* parent)
    : QAbstractTableModel(parent), link_(*this) {
  link_.SetBufferCount(rows);
  link_.SetDataSource(&source);
  shownRows_ = Rows();
  shownColumns_ = Columns();
}

TzkDataGridModel::~TzkDataGridModel() { link_.SetDataSource(nullptr); }

int TzkDataGridModel::Rows() const { return link_.Active() ? link_.RecordCount() : 0; }

int TzkDataGridModel::Columns() const {
  TDataSet* dataSet = link_.DataSet();
  return link_.Active() && dataSet != nullptr ? dataSet->FieldCount() : 0;
}

void TzkDataGridModel::Refresh() {
  const int rows = Rows();
  const int columns = Columns();
  if (rows != shownRows_ || columns != shownColumns_) {
    beginResetModel();
    shownRows_ = rows;
    shownColumns_ = columns;
    endResetModel();
  } else if (rows > 0 && columns > 0) {
    emit dataChanged(index(0, 0), index(rows - 1, columns - 1));
  }
}

int TzkDataGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shownRows_; }

int TzkDataGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shownColumns_; }

QVariant TzkDataGridModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= Rows() || index.column() >= Columns())
    return {};
  TDataSet* dataSet = link_.DataSet();
  // The row's buffer becomes the active one while its field is read, as a
  // data grid reads it, then the current row is put back.
  const int active = link_.ActiveRecord();
  link_.SetActiveRecord(index.row());
  QString text;
  try {
    text = zkToQString(dataSet->Fields(index.column())->AsString());
  } catch (...) {
    // A value that cannot be shown as text leaves its cell empty; nothing
    // may escape into the painting.
    text.clear();
  }
  link_.SetActiveRecord(active);
  return text;
}

QVariant TzkDataGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  if (section >= Columns()) return {};
  return zkToQString(link_.DataSet()->Fields(section)->FieldName());
}
