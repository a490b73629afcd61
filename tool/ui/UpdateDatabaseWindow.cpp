/*
 * Puts a tabbed Qt dialog in front of a TUpdateDatabase controller, which does the work behind
 * each button. The constructor creates the controller first, because its inputs fill the edit
 * fields and its data source feeds the grid. From then on, a click on any button other than Cancel
 * goes through Run: control values are copied into the inputs, one controller handler is called,
 * and the folder list is brought up to date. Only the folder list is written back; the edit fields
 * are not reloaded after a handler.
 */
#include "UpdateDatabaseWindow.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace {

// Suggestions only: the combo box that shows them is editable, so the inputs can receive a type
// that is not listed here.
const char* const kFieldTypes[] = {"SHORTSTRING", "BOOLEAN", "DATE",   "DATETIME",
                                   "INTEGER",     "CLOB",    "DOUBLE PRECISION", "NUMERIC"};

}  // namespace

QPushButton* TUpdateDatabaseWindow::Button(const char* name, const char* text, QWidget* parent) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(name);
  // Qt makes buttons inside a dialog auto-default, so whichever had focus would answer Enter.
  // Turning that off leaves the choice to the page's OK button.
  button->setAutoDefault(false);
  return button;
}

QLabel* TUpdateDatabaseWindow::Label(const char* name, const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(name);
  return label;
}

QLineEdit* TUpdateDatabaseWindow::Edit(const char* name, const std::string& text, bool upper, QWidget* parent) {
  // The upper flag selects the project's upper-case edit; otherwise a plain QLineEdit keeps the
  // case as typed.
  QLineEdit* edit = upper ? zkUpperCaseEdit(parent, zkToQString(text)) : new QLineEdit(zkToQString(text), parent);
  edit->setObjectName(name);
  return edit;
}

TUpdateDatabaseWindow::TUpdateDatabaseWindow(QWidget* parent) : QDialog(parent) {
  setObjectName("UpdateDatabase");
  setWindowTitle(QStringLiteral("Update Database"));
  // Both sinks are members declared ahead of controller_, so they exist before it and outlive it.
  // status_ has no labels yet; it gets them once the pages are built.
  controller_ = std::make_unique<TUpdateDatabase>(status_, messages_);
  const TUpdateDatabaseInputs& in = controller_->Inputs();

  auto* main = new QHBoxLayout(this);

  // Left: the folder list with its two buttons above it.
  auto* left = new QVBoxLayout();
  auto* checkButtons = new QHBoxLayout();
  QPushButton* checkAll = Button("Button2", "Check All", this);
  QPushButton* uncheckAll = Button("Button3", "Un-Check All", this);
  checkButtons->addWidget(checkAll);
  checkButtons->addWidget(uncheckAll);
  left->addLayout(checkButtons);
  folders_ = new QListWidget(this);
  folders_->setObjectName("CheckList");
  folders_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  left->addWidget(folders_);
  // Stretch 1 here against 3 for the right side gives the list about a quarter of the width, as
  // far as size hints allow.
  main->addLayout(left, 1);

  // Right: the data root, then the pages.
  auto* right = new QVBoxLayout();
  auto* group = new QGroupBox(this);
  group->setObjectName("GroupBox1");
  auto* groupLayout = new QHBoxLayout(group);
  groupLayout->addWidget(Label("InitialDirectoryLabel", "Initial Directory:", group));
  root_ = Edit("InitialDirectory", in.InitialDirectory, true, group);
  groupLayout->addWidget(root_, 1);
  QPushButton* populate = Button("Button1", "Populate", group);
  groupLayout->addWidget(populate);
  right->addWidget(group);

  pages_ = new QTabWidget(this);
  pages_->setObjectName("PageControl1");
  right->addWidget(pages_, 1);
  main->addLayout(right, 3);

  // Gathers the status labels of the pages in creation order, for the single SetLabels call below.
  std::vector<QLabel*> lines;
  // One page: its grid of inputs, its status lines, OK and "Cancel".
  const auto page = [&](const char* name, const char* caption, const char* ok, int statusLines,
                        const char* statusName) {
    // Created without a parent because addTab hands it to the tab widget. The order of the page
    // calls fixes the tab index, the okButtons_ index and the label positions alike.
    auto* sheet = new QWidget();
    sheet->setObjectName(name);
    pages_->addTab(sheet, QString::fromLatin1(caption));
    auto* layout = new QVBoxLayout(sheet);
    auto* grid = new QGridLayout();
    layout->addLayout(grid);
    layout->addStretch();
    for (int i = 0; i < statusLines; ++i) {
      // A single line uses the name unchanged; several get a letter each, so "Status5" with 3
      // lines yields Status5a, Status5b and Status5c.
      const std::string labelName = statusLines == 1 ? statusName : statusName + std::string(1, char('a' + i));
      QLabel* line = Label(labelName.c_str(), "", sheet);
      layout->addWidget(line);
      lines.push_back(line);
    }
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    QPushButton* okButton = Button(ok, "OK", sheet);
    QPushButton* cancel = Button((std::string("Cancel") + ok).c_str(), "Cancel", sheet);
    buttons->addWidget(okButton);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    okButtons_.push_back(okButton);
    // Closing bypasses Run, so edits made since the last handler do not reach the controller's
    // inputs.
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });  // BitBtn2Click
    return std::make_pair(sheet, grid);
  };

  {
    auto [sheet, grid] = page("TabSheet1", "Update Database", "BitBtn1", 1, "Status1");
    auto* heading = Label("Heading1", "Update Database Tables", sheet);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    grid->addWidget(heading, 0, 0, 1, 2);
    grid->addWidget(Label("TableNameLabel1", "Table Name:", sheet), 1, 0);
    tableName_ = Edit("TableName1", in.TableName, true, sheet);
    grid->addWidget(tableName_, 1, 1);
    grid->addWidget(Label("FieldNameLabel1", "Field Name:", sheet), 2, 0);
    fieldName_ = Edit("FieldName1", in.FieldName, true, sheet);
    grid->addWidget(fieldName_, 2, 1);
    grid->addWidget(Label("FieldTypeLabel", "Field Type:", sheet), 3, 0);
    fieldType_ = new QComboBox(sheet);
    fieldType_->setObjectName("ComboBox1");
    fieldType_->setEditable(true);
    for (const char* type : kFieldTypes) fieldType_->addItem(QString::fromLatin1(type));
    // Must follow the addItem loop: adding the first item to an empty combo box selects it and
    // would leave SHORTSTRING in the edit field.
    fieldType_->setEditText(zkToQString(in.FieldType));
    grid->addWidget(fieldType_, 3, 1);
    grid->addWidget(Label("LengthLabel", "Length:", sheet), 4, 0);
    length_ = Edit("Length", in.Length, false, sheet);
    grid->addWidget(length_, 4, 1);
    removeField_ = new QCheckBox(QStringLiteral("Remove Field"), sheet);
    removeField_->setObjectName("RemoveField");
    expandField_ = new QCheckBox(QStringLiteral("Expand Field"), sheet);
    expandField_->setObjectName("ExpandField");
    grid->addWidget(removeField_, 5, 1);
    grid->addWidget(expandField_, 6, 1);
  }
  {
    auto [sheet, grid] = page("TabSheet2", "TabSheet2", "BitBtn3", 1, "Status2");
    grid->addWidget(Label("TableNameLabel2", "Table Name:", sheet), 0, 0);
    addressTable_ = Edit("TableName2", in.AddressTableName, true, sheet);
    grid->addWidget(addressTable_, 0, 1);
    grid->addWidget(Label("FieldNameLabel2", "Field Name:", sheet), 1, 0);
    addressField_ = Edit("FieldName2", in.AddressFieldName, true, sheet);
    grid->addWidget(addressField_, 1, 1);
  }
  {
    auto [sheet, grid] = page("TabSheet3", "Index Maintenance", "BitBtn5", 1, "Status3");
    grid->addWidget(Label("TableNameLabel3", "Table Name:", sheet), 0, 0);
    indexTable_ = Edit("TableName3", in.IndexTableName, true, sheet);
    grid->addWidget(indexTable_, 0, 1);
    grid->addWidget(Label("DropIndexLabel", "Dorp Index:", sheet), 1, 0);
    // The two index fields keep their case, unlike the table name above them.
    dropIndex_ = Edit("DropIndex", in.DropIndex, false, sheet);
    grid->addWidget(dropIndex_, 1, 1);
    grid->addWidget(Label("CreateIndexLabel", "Create Index", sheet), 2, 0);
    createIndex_ = Edit("CreateIndex", in.CreateIndex, false, sheet);
    grid->addWidget(createIndex_, 2, 1);
  }
  {
    auto [sheet, grid] = page("TabSheet4", "Update Misc5 Field", "BitBtn7", 1, "Status4");
    grid->addWidget(Label("FieldNameLabel4", "Field Name:", sheet), 0, 0);
    misc5Field_ = Edit("FieldName4", in.Misc5FieldName, true, sheet);
    grid->addWidget(misc5Field_, 0, 1);
    grid->addWidget(Label("PositionLabel", "Trim Starting After Position:", sheet), 1, 0);
    // Position, like Length, is handed over as text; this window does no number parsing.
    misc5Position_ = Edit("Position", in.Misc5Position, true, sheet);
    grid->addWidget(misc5Position_, 1, 1);
  }
  {
    auto [sheet, grid] = page("TabSheet5", "Check Tables", "BitBtn9", 3, "Status5");
    auto* view = new QTableView(sheet);
    view->setObjectName("Grid");
    gridModel_ = std::make_unique<TzkDataGridModel>(controller_->Engines().DataSource());
    // setModel does not take ownership; gridModel_ keeps the model alive.
    view->setModel(gridModel_.get());
    view->verticalHeader()->setDefaultSectionSize(18);
    grid->addWidget(view, 0, 0);
  }
  // Seven labels in all: positions 0 to 3 belong to the first four pages, 4 to 6 to the last.
  status_.SetLabels(lines);

  // The current page's OK is the default button.
  const auto makeDefault = [this](int index) {
    // Index 1, for example, makes the second page's OK the default and clears the other four.
    for (size_t i = 0; i < okButtons_.size(); ++i) okButtons_[i]->setDefault(static_cast<int>(i) == index);
  };
  // The first tab became current before the signal was connected, so the initial default has to be
  // set by hand.
  makeDefault(0);
  connect(pages_, &QTabWidget::currentChanged, this, makeDefault);

  // An item toggles when clicked anywhere on it.
  connect(folders_, &QListWidget::itemClicked, this, [](QListWidgetItem* item) {
    // Changes the widget only; the controller learns of it at the next ReadInputs.
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  });
  connect(populate, &QPushButton::clicked, this, [this] { Run([](TUpdateDatabase& c) { c.Button1Click(); }); });
  connect(checkAll, &QPushButton::clicked, this, [this] { Run([](TUpdateDatabase& c) { c.Button2Click(); }); });
  connect(uncheckAll, &QPushButton::clicked, this, [this] { Run([](TUpdateDatabase& c) { c.Button3Click(); }); });
  // Indexes 0 to 4 follow the order of the page calls above. Inserting or moving a page means
  // renumbering these connections too.
  connect(okButtons_[0], &QPushButton::clicked, this, [this] { Run([](TUpdateDatabase& c) { c.BitBtn1Click(); }); });
  connect(okButtons_[1], &QPushButton::clicked, this, [this] { Run([](TUpdateDatabase& c) { c.BitBtn3Click(); }); });
  connect(okButtons_[2], &QPushButton::clicked, this, [this] { Run([](TUpdateDatabase& c) { c.BitBtn5Click(); }); });
  connect(okButtons_[3], &QPushButton::clicked, this, [this] { Run([](TUpdateDatabase& c) { c.BitBtn7Click(); }); });
  connect(okButtons_[4], &QPushButton::clicked, this, [this] { Run([](TUpdateDatabase& c) { c.BitBtn9Click(); }); });
  resize(900, 560);
}

// Child widgets are deleted later, by the base class destructor, so the view and the status labels
// still exist while these two members are destroyed.
TUpdateDatabaseWindow::~TUpdateDatabaseWindow() {
  // The grid lets go of the data source before the engine set goes.
  gridModel_.reset();
  controller_.reset();
}

void TUpdateDatabaseWindow::ReadInputs() {
  TUpdateDatabaseInputs& in = controller_->Inputs();
  in.InitialDirectory = zkFromQString(root_->text());
  // Rows and folders pair up by position, and the shorter side sets the limit. With 3 rows and 5
  // folders, only flags 0 to 2 are written; with no rows yet, the flags stay as they are.
  for (int i = 0; i < folders_->count() && i < static_cast<int>(in.Folders.size()); ++i)
    in.Folders[static_cast<size_t>(i)].Checked = folders_->item(i)->checkState() == Qt::Checked;
  in.TableName = zkFromQString(tableName_->text());
  in.FieldName = zkFromQString(fieldName_->text());
  // currentText returns what is in the edit field, including a typed type that matches no item.
  in.FieldType = zkFromQString(fieldType_->currentText());
  in.Length = zkFromQString(length_->text());
  in.RemoveField = removeField_->isChecked();
  in.ExpandField = expandField_->isChecked();
  in.AddressTableName = zkFromQString(addressTable_->text());
  in.AddressFieldName = zkFromQString(addressField_->text());
  in.IndexTableName = zkFromQString(indexTable_->text());
  in.DropIndex = zkFromQString(dropIndex_->text());
  in.CreateIndex = zkFromQString(createIndex_->text());
  in.Misc5FieldName = zkFromQString(misc5Field_->text());
  in.Misc5Position = zkFromQString(misc5Position_->text());
}

// Relies on Folders growing only at its end: an existing row keeps its text, and no row is
// removed.
void TUpdateDatabaseWindow::ShowFolders() {
  const TUpdateDatabaseInputs& in = controller_->Inputs();
  // Only what changed: appended names and check marks.
  for (size_t i = 0; i < in.Folders.size(); ++i) {
    QListWidgetItem* item = nullptr;
    // With 2 rows and 5 folders, indexes 0 and 1 reuse their rows and 2 to 4 are appended. Passing
    // folders_ to the new item adds it at the end, which keeps row and folder index equal.
    if (static_cast<int>(i) < folders_->count()) {
      item = folders_->item(static_cast<int>(i));
    } else {
      item = new QListWidgetItem(zkToQString(in.Folders[i].Name), folders_);
      // ItemIsUserCheckable is left out so that Qt does not toggle the box itself; with it, a
      // click on the box would toggle twice and change nothing.
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    item->setCheckState(in.Folders[i].Checked ? Qt::Checked : Qt::Unchecked);
  }
}

void TUpdateDatabaseWindow::Run(const std::function<void(TUpdateDatabase&)>& handler) {
  // Has to come first: the handler would otherwise work on old values, and ShowFolders would then
  // overwrite the user's new ticks with the old flags.
  ReadInputs();
  // The trailing parentheses call the guarded function at once, so the handler captured by
  // reference is still alive.
  zkGuarded(this, [this, &handler] { handler(*controller_); })();
  ShowFolders();
}
