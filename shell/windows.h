// The app's top-level windows, made hidden from their specs at start and
// found by label. Each has one empty container named "app" that its root
// view is mounted into.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "shell/context.h"

namespace tomlet::shell {

inline constexpr const char* kAppContainerName = "app";
inline constexpr const char* kLabelProperty = "tomletLabel";

class Windows : public QObject {
  Q_OBJECT
 public:
  // Creates every window of the context, hidden, with its native window.
  explicit Windows(const std::vector<WindowSpec>& specs);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // The live window with that label, or null.
  QWidget* find(const QString& label) const;
  QStringList labels() const;
  // Destroys the window with that label, when it exists.
  void destroy(const QString& label);

  // When the window is asked to close, run `beforeClose` first; the close is
  // never refused. A later request for the same window replaces the earlier.
  void onCloseRequested(const QString& label, std::function<void()> beforeClose);

 signals:
  // The last window was destroyed: the app has nothing left to show.
  void allGone();

 private:
  bool closingDown_ = false;
  std::vector<QPointer<QWidget>> windows_;
};

// The window holding `widget`'s label ("main" or "pet"), or empty.
QString labelOf(const QWidget* widget);

}  // namespace tomlet::shell
