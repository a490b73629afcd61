/*
 * Carries text, errors and status from the tool's engine side to Qt widgets. Message sinks and
 * exceptions caught by zkGuarded both end in zkShowMessageBox, where an installed hook takes the
 * text instead of a modal box. The text stays 8-bit until that point, so a hook receives the
 * engine's string, not a QString.
 */
#include "ToolQt.h"

#include <QApplication>
#include <QMessageBox>

#include "zkllWideString.h"

QString zkToQString(const std::string& text) {
  const TzkWideString wide = zkStringToWideString(text);
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

std::string zkFromQString(const QString& text) {
  return zkWideStringToString(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                  static_cast<size_t>(text.size())));
}

namespace {

// The static is built on first use, so the setter and the box call may come in either order.
TzkMessageBoxHook& BoxHook() {
  static TzkMessageBoxHook hook;
  return hook;
}

}  // namespace

void zkSetMessageBoxHookForTesting(TzkMessageBoxHook hook) { BoxHook() = std::move(hook); }

void zkShowMessageBox(QWidget* parent, TzkBoxKind kind, const std::string& text) {
  if (BoxHook()) {
    BoxHook()(kind, text);
    return;
  }
  const QString title = QApplication::applicationDisplayName();
  if (kind == TzkBoxKind::Critical) {
    QMessageBox::critical(parent, title, zkToQString(text));
  } else {
    QMessageBox::information(parent, title, zkToQString(text));
  }
}

void zkShowException(QWidget* parent, const std::exception_ptr& error) {
  std::string text;
  // Rethrowing recovers the type behind the pointer, which must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "Unknown exception";
  }
  zkShowMessageBox(parent, TzkBoxKind::Critical, text);
}

void TzkLabelStatusSink::SetStatus(int line, const std::string& text) {
  // A line without a label is dropped: with two labels, only 0 and 1 show.
  if (line < 0 || static_cast<size_t>(line) >= labels_.size()) return;
  QLabel* label = labels_[static_cast<size_t>(line)];
  label->setText(zkToQString(text));
  label->repaint();
}

void TzkBoxMessageSink::Message(const std::string& text) {
  zkShowMessageBox(parent_, TzkBoxKind::Information, text);
}

void TzkBoxMessageSink::Error(const std::string& text) { zkShowMessageBox(parent_, TzkBoxKind::Critical, text); }

void TzkBoxMessageSink::Beep() { QApplication::beep(); }

QLineEdit* zkUpperCaseEdit(QWidget* parent, const QString& text) {
  // As an upper-case edit does, the text set at creation is upper case too.
  auto* edit = new QLineEdit(text.toUpper(), parent);
  // textEdited fires for typing but not for setText, so the correction below does not re-enter
  // this slot.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& typed) {
    const QString upper = typed.toUpper();
    if (upper == typed) return;
    // setText moves the cursor to the end. Typing b between A and C leaves it at 2, and it is put
    // back there.
    const int cursor = edit->cursorPosition();
    edit->setText(upper);
    edit->setCursorPosition(cursor);
  });
  return edit;
}
