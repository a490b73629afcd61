// What the tool's Qt views share: texts across the Qt boundary, the guarded
// slot adaptor that is the application's default error display, the status
// and message sinks over Qt widgets, and the upper-case edit.
//
// Texts: the engine's 8-bit text (default code page) crosses into Qt as
// UTF-16 through the language layer, and back the same way, so "Müller"
// typed in a field shows as typed.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ToolInterfaces.h"

QString zkToQString(const std::string& text);
std::string zkFromQString(const QString& text);

// How message boxes are shown. Tests install a recorder so that no modal box
// waits for a click; nullptr restores the real boxes.
enum class TzkBoxKind { Information, Critical };
using TzkMessageBoxHook = std::function<void(TzkBoxKind kind, const std::string& text)>;
void zkSetMessageBoxHookForTesting(TzkMessageBoxHook hook);
void zkShowMessageBox(QWidget* parent, TzkBoxKind kind, const std::string& text);

// The application's default error display: shows the text of any exception
// in a critical box; the window stays open.
void zkShowException(QWidget* parent, const std::exception_ptr& error);

// Wraps a slot: every exception it raises is caught and shown by
// zkShowException.
template <class F>
auto zkGuarded(QWidget* parent, F f) {
  return [parent, f = std::move(f)](auto&&... args) {
    try {
      f(std::forward<decltype(args)>(args)...);
    } catch (...) {
      zkShowException(parent, std::current_exception());
    }
  };
}

// Status lines over labels: the text is set and the label repainted at once
// (no event processing, so nothing can re-enter the running handler).
class TzkLabelStatusSink : public IzkStatusSink {
 public:
  void SetLabels(std::vector<QLabel*> labels) { labels_ = std::move(labels); }
  void SetStatus(int line, const std::string& text) override;

 private:
  std::vector<QLabel*> labels_;
};

class TzkBoxMessageSink : public IzkMessageSink {
 public:
  explicit TzkBoxMessageSink(QWidget* parent) : parent_(parent) {}
  void Message(const std::string& text) override;
  void Error(const std::string& text) override;
  void Beep() override;

 private:
  QWidget* parent_;
};

// A line edit whose text is kept in upper case, the initial one and what is
// typed.
QLineEdit* zkUpperCaseEdit(QWidget* parent, const QString& text = QString());
