/*
 * Creates each top-level window hidden from its spec, with flags taken from its decoration,
 * stacking, task-bar and focus settings and an inner container for the root view. Windows keeps
 * them in guarded pointers, so lookups skip windows already deleted. Each window deletes itself
 * when closed, and when the last one goes outside shutdown the object emits allGone. A close hook
 * can be attached to a window by label, and a later hook replaces the earlier one.
 */
#include "shell/windows.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace tomlet::shell {

namespace {

// Decorated windows get title, system menu, min/max and close hints, and frameless ones get none
// of them. For example, a spec with no decorations that is always on top and skips the task bar
// yields Window | Frameless | StaysOnTop | Tool.
Qt::WindowFlags flagsFor(const WindowSpec& spec) {
  Qt::WindowFlags flags = Qt::Window;
  if (!spec.decorations) {
    flags |= Qt::FramelessWindowHint;
  } else {
    flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
             Qt::WindowCloseButtonHint;
  }
  if (spec.alwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
  // A tool window stays out of the task bar.
  if (spec.skipTaskbar) flags |= Qt::Tool;
  if (!spec.focusable) flags |= Qt::WindowDoesNotAcceptFocus;
  return flags;
}

// Runs the hook on each Close event and returns false, so the close always proceeds. It is
// parented to the window so it dies with it, and its object name lets onCloseRequested find and
// replace it.
class CloseWatcher : public QObject {
 public:
  static constexpr const char* kName = "closeWatcher";

  CloseWatcher(QWidget* window, std::function<void()> beforeClose)
      : QObject(window), beforeClose_(std::move(beforeClose)) {
    setObjectName(kName);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close && beforeClose_) beforeClose_();
    return false;
  }

 private:
  std::function<void()> beforeClose_;
};

}  // namespace

Windows::Windows(const std::vector<WindowSpec>& specs) {
  for (const auto& spec : specs) {
    // The window has no parent, so it is deleted by WA_DeleteOnClose, by destroy or by the
    // destructor.
    auto* window = new QWidget(nullptr, flagsFor(spec));
    window->setObjectName(spec.label);
    // The label is also stored as a property so labelOf can reach it from any child widget through
    // window().
    window->setProperty(kLabelProperty, spec.label);
    window->setWindowTitle(spec.title);
    window->resize(spec.width, spec.height);
    // A fixed size pins both minimum and maximum to the spec's width and height.
    if (!spec.resizable) window->setFixedSize(spec.width, spec.height);
    if (spec.transparent) {
      window->setAttribute(Qt::WA_TranslucentBackground);
      window->setAttribute(Qt::WA_NoSystemBackground);
    }
    if (spec.role == bridge::WindowRole::pet) window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_DeleteOnClose);

    auto* app = new QWidget(window);
    app->setObjectName(kAppContainerName);
    // The zero-margin outer layout makes the container fill the window; the container's own layout
    // is where the root view is added.
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(app);
    auto* appLayout = new QVBoxLayout(app);
    appLayout->setContentsMargins(0, 0, 0, 0);

    // The native window exists from the start, hidden, like its settings.
    window->winId();
    windows_.emplace_back(window);
    // A widget announces its destruction before its guards clear, so the
    // window going away is still among ours here.
    connect(window, &QObject::destroyed, this, [this](QObject* gone) {
      // The window being destroyed counts as absent even though its QPointer has not cleared yet.
      // With main and pet, destroying pet leaves main and emits nothing; destroying main
      // afterwards emits allGone.
      const bool othersLeft = std::any_of(windows_.begin(), windows_.end(),
                                          [gone](const auto& w) { return w && w.data() != gone; });
      if (!closingDown_ && !othersLeft) emit allGone();
    });
  }
}

Windows::~Windows() {
  // Set first, so deleting the remaining windows below does not emit allGone during teardown.
  closingDown_ = true;
  // A QPointer reads null for a window already gone, and deleting null does nothing.
  for (auto& window : windows_) delete window.data();
}

// Linear scan by object name that skips deleted entries; with duplicate labels the first live
// window wins.
QWidget* Windows::find(const QString& label) const {
  for (const auto& window : windows_) {
    if (window && window->objectName() == label) return window;
  }
  return nullptr;
}

QStringList Windows::labels() const {
  QStringList labels;
  for (const auto& window : windows_) {
    if (window) labels << window->objectName();
  }
  return labels;
}

void Windows::destroy(const QString& label) {
  if (QWidget* window = find(label)) delete window;
}

void Windows::onCloseRequested(const QString& label, std::function<void()> beforeClose) {
  if (QWidget* window = find(label)) {
    // A reloaded page asks again: its request replaces the old page's.
    delete window->findChild<QObject*>(CloseWatcher::kName, Qt::FindDirectChildrenOnly);
    // The old watcher was deleted just before, and Qt drops a deleted filter from the window, so
    // only the new hook runs.
    window->installEventFilter(new CloseWatcher(window, std::move(beforeClose)));
  }
}

// Going through window() lets any descendant resolve to its top-level label; a null widget or a
// window without the property gives an empty string.
QString labelOf(const QWidget* widget) {
  return widget ? widget->window()->property(kLabelProperty).toString() : QString();
}

}  // namespace tomlet::shell
