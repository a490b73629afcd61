/*
 * Shows the hotel list beside seven pages of input fields and connects them to a TReports
 * controller. The hotel grid reads its rows straight from the controller's data set through a data
 * link, and ticking a hotel writes to that data set. Everything else passes through Run: the
 * controls are copied into the inputs, the handler runs under the error guard, and ShowState
 * brings back page states, rights, length limits and the sort mark. The first show runs FormShow
 * in the same way and then selects the controller's page.
 */
#include "ReportsWindow.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <map>

// ---- The hotel grid's model --------------------------------------------------------

TReportsHotelModel::TReportsHotelModel(TReports& controller, QObject* parent)
    : QAbstractTableModel(parent), controller_(controller), link_(*this) {
  // A starting size only; Changed enlarges the buffer when the data set has more rows.
  link_.SetBufferCount(16);
  link_.SetDataSource(&controller_.HotelsSource());
}

// Unhooks the link from the controller's source, so the model has to be destroyed while the
// controller still exists.
TReportsHotelModel::~TReportsHotelModel() { link_.SetDataSource(nullptr); }

// Makes the link's buffer large enough for the whole data set, then has the view read everything
// again. A call that arrives during the resizing returns at once, because the outer call resets
// the grid anyway.
void TReportsHotelModel::Changed() {
  if (resetting_) return;
  resetting_ = true;
  // Every row sits in the link's buffers, so the grid shows the whole list
  // from its first row.
  TDataSet* ds = link_.DataSet();
  const int rows = ds != nullptr && ds->Active() ? ds->RecordCount() : 0;
  // Doubling leaves room for growth: 40 rows against a buffer of 16 give 80, and the next
  // enlargement comes only with row 81. The buffer never shrinks here.
  if (link_.BufferCount() < rows) link_.SetBufferCount(rows * 2);
  resetting_ = false;
  Reset();
}

// A full reset makes the views drop their cached layout, selection and current cell, so it suits
// changes in the number of rows as well as in their content.
void TReportsHotelModel::Reset() {
  beginResetModel();
  endResetModel();
}

// Looks the field up by the column's name in zkReportsColumns, in the record the link currently
// points at. The link must have a data set and the column must be in range; data checks the index
// before it calls.
TField* TReportsHotelModel::Field(int column) const {
  return link_.DataSet()->FieldByName(zkReportsColumns[column].Field);
}

// The table is flat, so a valid parent has no rows. A closed or absent data set gives 0, which
// also keeps data from reaching for a field.
int TReportsHotelModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !link_.Active() ? 0 : link_.RecordCount();
}

int TReportsHotelModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(std::size(zkReportsColumns));
}

// Reads a cell by pointing the link at the wanted row for a moment: with record 2 active, painting
// row 5 sets 5, reads the field and sets 2 again. The first column answers only the check state
// and the others only the text; other roles get an empty value.
QVariant TReportsHotelModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const bool check = index.column() == 0;
  if ((check && role != Qt::CheckStateRole) || (!check && role != Qt::DisplayRole)) return {};
  const int active = link_.ActiveRecord();
  link_.SetActiveRecord(index.row());
  QVariant value;
  try {
    TField* field = Field(index.column());
    if (check) {
      // A null SELECTED counts as not ticked.
      value = !field->IsNull() && field->AsBoolean() ? Qt::Checked : Qt::Unchecked;
    } else {
      value = zkToQString(field->AsString());
    }
  } catch (...) {
    // Nothing may escape into the painting.
  }
  // Placed after the catch so that the link returns to its former record even when reading the
  // field failed.
  link_.SetActiveRecord(active);
  return value;
}

// Accepts only ticks in the first column and stores them in the data set right away, without going
// through Run. The ticked row stays the current record afterwards.
bool TReportsHotelModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != 0 || role != Qt::CheckStateRole) return false;
  TDataSet* ds = link_.DataSet();
  // The row becomes the current one, then is edited and posted.
  ds->First();
  // The grid row is the distance from the first record, so row 3 is the fourth record. This holds
  // because the buffer starts at the first record and contains them all.
  ds->MoveBy(index.row());
  ds->Edit();
  // Only the full check state stores true; unchecked and partially checked both store false.
  ds->FieldByName("SELECTED")->SetAsBoolean(value.toInt() == Qt::Checked);
  ds->Post();
  return true;
}

// Without the editable flag the text columns are read-only; the first column can be ticked but not
// typed into.
Qt::ItemFlags TReportsHotelModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == 0) f |= Qt::ItemIsUserCheckable;
  return f;
}

// Columns are titled with their field names, and rows are numbered from 1.
QVariant TReportsHotelModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  return QString::fromLatin1(zkReportsColumns[section].Field);
}

// ---- The window ----------------------------------------------------------------------

namespace {

// Buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
// whichever has the focus or comes next. Switching it off leaves Enter to OK, which is made the
// default explicitly.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* text) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(name);
  return label;
}

// Enlarges relative to the label's own font, so headings follow the application's font size.
QLabel* MakeHeading(QWidget* parent, const char* name, const char* text) {
  QLabel* label = MakeLabel(parent, name, text);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() + 2);
  label->setFont(font);
  return label;
}

}  // namespace

// The limit applies to typed and pasted text alike; for three edits ShowState sets it again later.
QLineEdit* TReportsWindow::Edit(QWidget* parent, const char* name, int maxLength, bool upper) {
  QLineEdit* edit = upper ? zkUpperCaseEdit(parent) : new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMaxLength(maxLength);
  return edit;
}

// The transport is only lent: ProgramMain passes the data module's own, and korl-screens passes
// null. The pages are built in a fixed order, the status labels are handed over when all exist,
// and the handlers are connected last.
TReportsWindow::TReportsWindow(TmwLocalServerTransport* localServer, QWidget* parent) : QDialog(parent) {
  setObjectName("Reports");
  setWindowTitle(QStringLiteral("Reports"));
  controller_ = std::make_unique<TReports>(status_, messages_, localServer);
  const TReportsInputs& in = controller_->Inputs();
  // One slot for each status line, indexed by the rl constants, so the pages can fill them in any
  // order. A further status line needs a larger size here and a label in its slot, or a null
  // pointer goes to the sink.
  std::vector<QLabel*> lines(8, nullptr);

  auto* main = new QVBoxLayout(this);
  main->addWidget(MakeHeading(this, "Label1", "Sales Call Statistics Report"));
  auto* body = new QHBoxLayout();
  main->addLayout(body, 1);

  // Left: the hotels.
  auto* left = new QVBoxLayout();
  auto* hotelBar = new QHBoxLayout();
  hotelBar->addWidget(MakeLabel(this, "Label2", "Hotels"));
  QPushButton* checkAll = MakeButton(this, "Button1", "Check All");
  QPushButton* uncheckAll = MakeButton(this, "Button2", "Un-Check All");
  hotelBar->addWidget(checkAll);
  hotelBar->addWidget(uncheckAll);
  hotelBar->addStretch();
  left->addLayout(hotelBar);
  hotels_ = new QTableView(this);
  hotels_->setObjectName("cxGrid1");
  hotelModel_ = std::make_unique<TReportsHotelModel>(*controller_);
  hotels_->setModel(hotelModel_.get());
  hotels_->verticalHeader()->setDefaultSectionSize(18);
  hotels_->horizontalHeader()->setSortIndicatorShown(false);
  left->addWidget(hotels_, 1);
  auto* buttons = new QHBoxLayout();
  QPushButton* sort = MakeButton(this, "Button3", "Sort");  // without effect
  QPushButton* ok = MakeButton(this, "BitBtn1", "OK");
  QPushButton* cancel = MakeButton(this, "BitBtn2", "Cancel");
  ok->setDefault(true);
  buttons->addWidget(sort);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  left->addLayout(buttons);
  body->addLayout(left, 1);

  // Right: the pages.
  pages_ = new QTabWidget(this);
  // korl-screens finds the pages by this name, so both must change together.
  pages_->setObjectName("PageControl1");
  body->addWidget(pages_, 1);
  // The index selects only the caption, while addTab appends at the end. The blocks below must
  // therefore run in the order of the rp constants, because ShowState and setCurrentIndex address
  // the tabs by position.
  const auto page = [this](const char* name, int index) {
    auto* sheet = new QWidget();
    sheet->setObjectName(name);
    pages_->addTab(sheet, QString::fromLatin1(zkReportsPageCaptions[index]));
    return sheet;
  };
  // A page of labelled edits: a grid with the heading first.
  const auto form = [](QWidget* sheet, QGridLayout*& grid) {
    auto* layout = new QVBoxLayout(sheet);
    grid = new QGridLayout();
    layout->addLayout(grid);
    return layout;
  };
  const auto row = [this](QWidget* sheet, QGridLayout* grid, int r, const char* label, const char* name,
                          int maxLength, bool upper) {
    // The label is named after its edit, for example "Edit1Label" beside "Edit1". The temporary
    // string lasts until the call ends, and Qt keeps its own copy.
    grid->addWidget(MakeLabel(sheet, (std::string(name) + "Label").c_str(), label), r, 0);
    QLineEdit* edit = Edit(sheet, name, maxLength, upper);
    grid->addWidget(edit, r, 1);
    return edit;
  };

  {  // 0: Utility Functions
    QWidget* sheet = page("TabSheet1", rpUtility);
    auto* layout = new QVBoxLayout(sheet);
    heading_ = MakeHeading(sheet, "Label5", "Utility Functions");
    layout->addWidget(heading_);
    lines[rlGuid] = MakeLabel(sheet, "Label6", "");
    lines[rlProcess] = MakeLabel(sheet, "Label7", "");
    layout->addWidget(lines[rlGuid]);
    layout->addWidget(lines[rlProcess]);
    sqlMemo_ = new QPlainTextEdit(sheet);
    sqlMemo_->setObjectName("Memo1");
    layout->addWidget(sqlMemo_, 1);
    // The initial text has to be in the control already: the Run of the first show reads the
    // controls before FormShow, and an empty memo would wipe the controller's text.
    sampleMemo_ = new QPlainTextEdit(zkToQString(in.SampleMemo), sheet);
    sampleMemo_->setObjectName("Memo2");
    layout->addWidget(sampleMemo_);
  }
  {  // 1: Password Maintenance
    QWidget* sheet = page("TabSheet2", rpPassword);
    QGridLayout* grid = nullptr;
    QVBoxLayout* layout = form(sheet, grid);
    userId_ = row(sheet, grid, 0, "ID:", "Edit1", 3, true);
    userFirst_ = row(sheet, grid, 1, "First Name:", "Edit2", 20, false);
    userLast_ = row(sheet, grid, 2, "Last Name:", "Edit3", 20, false);
    userDisplay_ = row(sheet, grid, 3, "Display Name:", "Edit4", 40, false);
    userLogin_ = row(sheet, grid, 4, "User Login:", "Edit5", 20, true);
    userPassword_ = row(sheet, grid, 5, "Password:", "Edit6", 20, true);
    userPassword_->setEchoMode(QLineEdit::Password);
    // The rights in their groups, in layout order.
    auto* groups = new QGridLayout();
    // Keyed by std::string so that groups match by their text; with const char* keys the map would
    // compare addresses.
    std::map<std::string, QVBoxLayout*> groupLayouts;
    for (size_t g = 0; g < std::size(zkUserRightGroups); ++g) {
      auto* box = new QGroupBox(QString::fromLatin1(zkUserRightGroups[g]), sheet);
      auto* boxLayout = new QVBoxLayout(box);
      boxLayout->setSpacing(0);
      groupLayouts[zkUserRightGroups[g]] = boxLayout;
      // Four boxes to a row: group 5 lands in row 1, column 1.
      groups->addWidget(box, static_cast<int>(g / 4), static_cast<int>(g % 4), Qt::AlignTop);
    }
    for (const TzkUserRight& right : zkUserRights) {
      // Rights without a component get no check box and no place in rights_. The position in
      // rights_, and so in the inputs' Rights, counts only the rights with a box: if entry 2 were
      // the first one skipped, entry 3 would sit at position 2.
      if (right.Component == nullptr) continue;
      // at() throws when a right names a group that is missing from zkUserRightGroups, so the two
      // tables must agree.
      QVBoxLayout* boxLayout = groupLayouts.at(right.Group);
      auto* check = new QCheckBox(QString::fromLatin1(right.Caption), boxLayout->parentWidget());
      check->setObjectName(right.Component);
      boxLayout->addWidget(check);
      rights_.push_back(check);
    }
    layout->addLayout(groups);
    auto* bar = new QHBoxLayout();
    QPushButton* all = MakeButton(sheet, "Button6", "Check All");
    QPushButton* none = MakeButton(sheet, "Button5", "Un-Check All");
    bar->addWidget(all);
    bar->addWidget(none);
    lines[rlUser] = MakeLabel(sheet, "Label20", "");
    bar->addWidget(lines[rlUser], 1);
    layout->addLayout(bar);
    layout->addStretch();
    // These handlers have no access to the check boxes; what they set in Rights becomes visible
    // through ShowState at the end of Run.
    connect(all, &QPushButton::clicked, this, [this] { Run([](TReports& c) { c.Button6Click(); }); });
    connect(none, &QPushButton::clicked, this, [this] { Run([](TReports& c) { c.Button5Click(); }); });
  }
  {  // 2: Sales Call Maintenance
    QWidget* sheet = page("TabSheet3", rpSalesCall);
    QGridLayout* grid = nullptr;
    QVBoxLayout* layout = form(sheet, grid);
    grid->addWidget(MakeHeading(sheet, "Label30", "Add Call"), 0, 0, 1, 2);
    callCode_ = row(sheet, grid, 1, "Call Code:", "Edit7", 4, true);
    callDesc_ = row(sheet, grid, 2, "Call Description:", "Edit8", 35, false);
    callPoints_ = row(sheet, grid, 3, "Points:", "Edit9", 3, true);
    callWeekly_ = row(sheet, grid, 4, "Print On Weekly Report:", "Edit10", 3, true);
    callRevenue_ = row(sheet, grid, 5, "Print On Revenue Report:", "Edit11", 3, true);
    lines[rlCall] = MakeLabel(sheet, "Label31", "");
    layout->addWidget(lines[rlCall]);
    layout->addStretch();
  }
  {  // 3: Check Tables
    QWidget* sheet = page("TabSheet4", rpCheckTables);
    auto* layout = new QVBoxLayout(sheet);
    lines[rlCheck] = MakeLabel(sheet, "Label40", "Checking...");
    lines[rlRow] = MakeLabel(sheet, "Label41", "Row #");
    layout->addWidget(lines[rlCheck]);
    layout->addWidget(lines[rlRow]);
    auto* view = new QTableView(sheet);
    view->setObjectName("cxGrid2");
    // Built on the controller's source, so the destructor releases it before the controller.
    checkModel_ = std::make_unique<TzkDataGridModel>(controller_->CheckSource());
    view->setModel(checkModel_.get());
    view->verticalHeader()->setDefaultSectionSize(18);
    layout->addWidget(view, 1);
  }
  {  // 4: Sales Person
    QWidget* sheet = page("TabSheet5", rpSalesPerson);
    QGridLayout* grid = nullptr;
    QVBoxLayout* layout = form(sheet, grid);
    grid->addWidget(MakeHeading(sheet, "Label50", "Add Sales Person"), 0, 0, 1, 2);
    salesId_ = row(sheet, grid, 1, "Sales ID:", "Edit12", 3, true);
    salesFirst_ = row(sheet, grid, 2, "First Name:", "Edit13", 25, false);
    salesLast_ = row(sheet, grid, 3, "Last name:", "Edit14", 25, false);
    salesTitle_ = row(sheet, grid, 4, "Title:", "Edit15", 30, false);
    salesEmail_ = row(sheet, grid, 5, "Email:", "Edit16", 25, false);
    salesPhone_ = row(sheet, grid, 6, "Phone:", "Edit17", 25, false);
    lines[rlSalesperson] = MakeLabel(sheet, "Label51", "");
    layout->addWidget(lines[rlSalesperson]);
    layout->addStretch();
  }
  {  // 5: Add Codes
    QWidget* sheet = page("TabSheet6", rpAddCodes);
    QGridLayout* grid = nullptr;
    QVBoxLayout* layout = form(sheet, grid);
    code_ = row(sheet, grid, 0, "Code:", "Edit18", 4, true);
    codeDesc_ = row(sheet, grid, 1, "First Name:", "Edit19", in.CodeDescriptionMaxLength, false);
    codeType_ = row(sheet, grid, 2, "G/I:", "Edit20", 25, true);
    codePreferred_ = row(sheet, grid, 3, "Preferred (Y/N):", "Edit21", 25, true);
    // The button ids are the positions in zkCodeKinds. No button is ticked at the start, and
    // checkedId gives -1 until the user chooses one.
    codeKinds_ = new QButtonGroup(sheet);
    codeKinds_->setExclusive(true);
    for (int k = 0; k < static_cast<int>(std::size(zkCodeKinds)); ++k) {
      auto* radio = new QRadioButton(QString::fromLatin1(zkCodeKinds[k].Caption), sheet);
      radio->setObjectName(QString("RadioButton%1").arg(k + 1));
      codeKinds_->addButton(radio, k);
      layout->addWidget(radio);
    }
    lines[rlCode] = MakeLabel(sheet, "Label60", "");
    layout->addWidget(lines[rlCode]);
    layout->addStretch();
  }
  {  // 6: Add Merge Document
    QWidget* sheet = page("TabSheet7", rpMergeDocument);
    QGridLayout* grid = nullptr;
    QVBoxLayout* layout = form(sheet, grid);
    docName_ = row(sheet, grid, 0, "Document Name:", "Edit22", in.DocumentNameMaxLength, false);
    docDesc_ = row(sheet, grid, 1, "Description:", "Edit23", in.DocumentDescriptionMaxLength, false);
    mergeKinds_ = new QButtonGroup(sheet);
    mergeKinds_->setExclusive(true);
    for (int k = 0; k < static_cast<int>(std::size(zkMergeKinds)); ++k) {
      auto* radio = new QRadioButton(QString::fromLatin1(zkMergeKinds[k].Caption), sheet);
      // The names go on from 5 while the ids start at 0 again. A fifth entry in zkCodeKinds would
      // also be called "RadioButton5".
      radio->setObjectName(QString("RadioButton%1").arg(k + 5));
      mergeKinds_->addButton(radio, k);
      layout->addWidget(radio);
    }
    layout->addStretch();
  }
  // Only now are all slots filled. ShowState likewise needs every page, since it touches the
  // heading, the tabs, the rights and edits on two pages.
  status_.SetLabels(lines);
  ShowState();

  connect(checkAll, &QPushButton::clicked, this, [this] { Run([](TReports& c) { c.Button1Click(); }); });
  connect(uncheckAll, &QPushButton::clicked, this, [this] { Run([](TReports& c) { c.Button2Click(); }); });
  // The clicked section is the position in zkReportsColumns, the same number ShowState later
  // passes to SortMark.
  connect(hotels_->horizontalHeader(), &QHeaderView::sectionClicked, this,
          [this](int section) { Run([section](TReports& c) { c.HeaderClick(section); }); });
  // OK carries the modal result: the window closes after the handler, also
  // after "Fill In Fields" or an error.
  connect(ok, &QPushButton::clicked, this, [this] {
    Run([](TReports& c) { c.BitBtn1Click(); });
    accept();
  });
  // Leaves without Run, so no input is copied and no handler is called; hotel ticks are already in
  // the data set by then.
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  resize(1100, 640);
}

TReportsWindow::~TReportsWindow() {
  // The grids let go of their sources before the controller goes.
  hotels_->setModel(nullptr);
  hotelModel_.reset();
  checkModel_.reset();
  controller_.reset();
}

// Only the first show loads the window. The flag is set beforehand, so a further show event while
// FormShow is still busy, for instance behind a message box, does not start it again.
void TReportsWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (shown_) return;
  shown_ = true;
  Run([](TReports& c) { c.FormShow(); });
  // After the enabled states: Qt moves the current tab off a page when it
  // is disabled.
  pages_->setCurrentIndex(controller_->ActivePage());
}

// Writes back only what handlers are expected to change in the view. Texts in the edits and memos
// are not among it, so a text changed in the inputs stays unseen and is replaced at the next
// ReadInputs.
void TReportsWindow::ShowState() {
  const TReports& c = *controller_;
  heading_->setText(zkToQString(c.Heading()));
  for (int i = 0; i < zkReportsPageCount; ++i) {
    const TReportsPage& p = c.Pages()[static_cast<size_t>(i)];
    pages_->setTabEnabled(i, p.Enabled);
    pages_->setTabText(i, zkToQString(p.Caption));
  }
  const TReportsInputs& in = controller_->Inputs();
  // Needs at least as many entries in Rights as there are boxes; ReadInputs uses the same
  // positions in the other direction.
  for (size_t i = 0; i < rights_.size(); ++i) rights_[i]->setChecked(in.Rights[i]);
  // Qt cuts text that exceeds a new limit: lowering it to 10 with 15 characters entered keeps the
  // first 10.
  codeDesc_->setMaxLength(in.CodeDescriptionMaxLength);
  docName_->setMaxLength(in.DocumentNameMaxLength);
  docDesc_->setMaxLength(in.DocumentDescriptionMaxLength);
  QHeaderView* header = hotels_->horizontalHeader();
  // Hidden first, so that no arrow is left over when no column carries a mark. The header can show
  // one arrow only; with several marks the last column wins.
  header->setSortIndicatorShown(false);
  for (int col = 0; col < static_cast<int>(std::size(zkReportsColumns)); ++col) {
    const TzkSortMark mark = controller_->SortMark(col);
    if (mark == TzkSortMark::None) continue;
    header->setSortIndicatorShown(true);
    header->setSortIndicator(col, mark == TzkSortMark::Ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  }
}

// Runs before each handler and overwrites whatever these inputs held, the rights included. The
// length limits are left alone, as they flow only from the controller to the edits.
void TReportsWindow::ReadInputs() {
  TReportsInputs& in = controller_->Inputs();
  in.SqlMemo = zkFromQString(sqlMemo_->toPlainText());
  in.SampleMemo = zkFromQString(sampleMemo_->toPlainText());
  in.UserId = zkFromQString(userId_->text());
  in.UserFirstName = zkFromQString(userFirst_->text());
  in.UserLastName = zkFromQString(userLast_->text());
  in.UserDisplayName = zkFromQString(userDisplay_->text());
  in.UserLogin = zkFromQString(userLogin_->text());
  in.UserPassword = zkFromQString(userPassword_->text());
  for (size_t i = 0; i < rights_.size(); ++i) in.Rights[i] = rights_[i]->isChecked();
  in.CallCode = zkFromQString(callCode_->text());
  in.CallDescription = zkFromQString(callDesc_->text());
  in.CallPoints = zkFromQString(callPoints_->text());
  in.CallWeekly = zkFromQString(callWeekly_->text());
  in.CallRevenue = zkFromQString(callRevenue_->text());
  in.SalesId = zkFromQString(salesId_->text());
  in.SalesFirstName = zkFromQString(salesFirst_->text());
  in.SalesLastName = zkFromQString(salesLast_->text());
  in.SalesTitle = zkFromQString(salesTitle_->text());
  in.SalesEmail = zkFromQString(salesEmail_->text());
  in.SalesPhone = zkFromQString(salesPhone_->text());
  in.Code = zkFromQString(code_->text());
  in.CodeDescription = zkFromQString(codeDesc_->text());
  in.CodeType = zkFromQString(codeType_->text());
  in.CodePreferred = zkFromQString(codePreferred_->text());
  // Gives -1 when no kind is chosen, so handlers must not use it as an index unchecked; the same
  // goes for MergeKind.
  in.CodeKind = codeKinds_->checkedId();
  in.DocumentName = zkFromQString(docName_->text());
  in.DocumentDescription = zkFromQString(docDesc_->text());
  in.MergeKind = mergeKinds_->checkedId();
}

// The single way from a button or header click to the controller. ShowState also runs when the
// handler failed, so changes made before the error are still displayed.
void TReportsWindow::Run(const std::function<void(TReports&)>& handler) {
  ReadInputs();
  zkGuarded(this, [this, &handler] { handler(*controller_); })();
  ShowState();
}
