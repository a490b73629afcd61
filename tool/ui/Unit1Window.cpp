/*
 * Builds the main frame and opens the tool's other windows. A click in the Utilities menu passes
 * the item's index to the controller, which is constructed with a window factory;
 * TzkQtWindowFactory is the Qt one, running dialogs modally or adding a child to the frame's MDI
 * area. The windows it opens delete themselves on close, so it keeps no pointer to them. SetFrame
 * has to come before CreateBackup, which otherwise opens nothing.
 */
#include "Unit1Window.h"

#include <QCloseEvent>
#include <QDialog>
#include <QLinearGradient>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "ToolQt.h"
#include "UpdateDatabaseWindow.h"

namespace {

QLabel* BlueLabel(const char* text, int pixels, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  QFont font = label->font();
  font.setPixelSize(pixels);
  font.setBold(true);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Qt::blue);
  label->setPalette(palette);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

TzkMainBackground::TzkMainBackground(QWidget* parent) : QMdiArea(parent) {
  setObjectName("Background");
  QLinearGradient gradient(0, 0, 0, 1);
  // In ObjectMode the coordinates are fractions of the painted area, so 0 to 1 runs from top to
  // bottom at any size.
  gradient.setCoordinateMode(QGradient::ObjectMode);
  gradient.setColorAt(0, QColor(235, 240, 250));
  gradient.setColorAt(1, QColor(150, 170, 215));
  setBackground(QBrush(gradient));
  // The labels lie on the viewport under every child window.
  labels_ = new QWidget(viewport());
  labels_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QVBoxLayout(labels_);
  layout->addStretch();
  title_ = BlueLabel(zkMainTitle, 24, labels_);
  title_->setObjectName("TitleLabel");
  version_ = BlueLabel(zkMainVersion, 19, labels_);
  version_->setObjectName("VersionLabel");
  layout->addWidget(title_);
  layout->addWidget(version_);
  layout->addStretch();
  labels_->lower();
}

void TzkMainBackground::resizeEvent(QResizeEvent* event) {
  QMdiArea::resizeEvent(event);
  // No layout manages labels_ inside the viewport, so it is stretched over the area here; the
  // stretches in its own layout then centre the labels vertically.
  labels_->setGeometry(viewport()->rect());
}

TForm1Window::TForm1Window(IzkWindowFactory& windows, QWidget* parent)
    : QMainWindow(parent), controller_(windows) {
  setObjectName("Form1");
  setWindowTitle(QString::fromLatin1(zkMainCaption));
  background_ = new TzkMainBackground(this);
  setCentralWidget(background_);
  reports_ = menuBar()->addMenu(QStringLiteral("Reports"));
  reports_->setObjectName("Reports1");
  utilities_ = menuBar()->addMenu(QStringLiteral("Utilities"));
  utilities_->setObjectName("Utilities1");
  for (int i = 0; i < static_cast<int>(std::size(zkUtilitiesMenu)); ++i) {
    QAction* action = utilities_->addAction(QString::fromLatin1(zkUtilitiesMenu[i].Caption));
    // i is captured by value, so each action keeps its own index: the first item sends 0.
    connect(action, &QAction::triggered, this, zkGuarded(this, [this, i](bool) { controller_.UtilitiesClick(i); }));
  }
}

void TForm1Window::closeEvent(QCloseEvent* event) {
  background_->closeAllSubWindows();
  QMainWindow::closeEvent(event);
}

void TzkQtWindowFactory::CreateReports() {
  if (!makeReports) return;
  // The window must come from new, because it is deleted once closed.
  QDialog* window = makeReports();
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->exec();
}

void TzkQtWindowFactory::CreateUpdateDatabase() {
  auto* window = new TUpdateDatabaseWindow();
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->exec();
}

void TzkQtWindowFactory::CreateBackup() {
  if (!makeBackup || frame_ == nullptr) return;
  QWidget* window = makeBackup();
  window->setAttribute(Qt::WA_DeleteOnClose);
  // addSubWindow wraps the widget in a QMdiSubWindow. show() does not block, so this method
  // returns while the child is open, unlike the two that call exec().
  QMdiSubWindow* child = frame_->Background()->addSubWindow(window);
  child->setAttribute(Qt::WA_DeleteOnClose);
  child->show();
}
