// What the tool's controllers see of their windows: a status sink, a
// message sink and the window factory. The Qt views implement them; tests
// record what the controllers asked for. Controllers run on the GUI thread,
// synchronously: a status text is shown (repainted) before the call returns,
// without running the event loop, so no click or close can re-enter a
// running handler.
#pragma once

#include <string>

// Status lines of a window, by number (each window names its own).
class IzkStatusSink {
 public:
  virtual ~IzkStatusSink() = default;
  // Sets the text of `line` and repaints it at once.
  virtual void SetStatus(int line, const std::string& text) = 0;
};

class IzkMessageSink {
 public:
  virtual ~IzkMessageSink() = default;
  // An information box; returns when the user has closed it.
  virtual void Message(const std::string& text) = 0;
  // A critical box with an error's text.
  virtual void Error(const std::string& text) = 0;
  virtual void Beep() = 0;
};

// Creates the tool's windows. A modal window is shown before the call
// returns and has freed itself by then; a child window is shown and the call
// returns at once. Every window frees itself when it closes.
class IzkWindowFactory {
 public:
  virtual ~IzkWindowFactory() = default;
  // The hotel selection window (modal), in the mode of ReportsMode.
  virtual void CreateReports() = 0;
  // The table-structure window (modal).
  virtual void CreateUpdateDatabase() = 0;
  // A backup window, a child of the frame (not modal).
  virtual void CreateBackup() = 0;
};
