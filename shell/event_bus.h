// Events between the windows: payload-less names, or one text payload (JSON
// text for structured ones: `pointer` carries [x, y] or null, the link event a
// list of URLs). Delivery is always asynchronous: a listener runs as a task of
// its own, in the realm of the window that listened, never inside announce.
// A listener lives as long as the page that listened: once its realm is closed
// it hears nothing more and no longer counts as listening.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/microtasks.h"

namespace tomlet::shell {

class EventBus : public QObject {
  Q_OBJECT
 public:
  using Listener = std::function<void(const std::optional<std::string>& payload)>;

  enum class Delivery {
    // Heard by whoever listens now.
    now,
    // With nobody listening now, kept for the first listener of the name.
    keptUntilHeard,
  };

  void announce(const std::string& name, std::optional<std::string> payload = std::nullopt,
                Delivery delivery = Delivery::now);
  // Heard only by the listeners of the window labelled `window`.
  void announceTo(const std::string& window, const std::string& name,
                  std::optional<std::string> payload);
  // `window` is the label of the listening window (empty for the native side).
  // The answer stops listening.
  std::function<void()> listen(const std::string& name, Listener listener, std::string window = {});

 private:
  struct Entry {
    std::string name;
    std::string window;
    std::shared_ptr<base::Realm> realm;
    Listener listener;
  };
  void deliver(std::vector<std::uint64_t> ids, std::optional<std::string> payload);
  void dropClosed();

  std::map<std::uint64_t, Entry> listeners_;
  std::map<std::string, std::vector<std::optional<std::string>>> kept_;
  std::uint64_t nextId_ = 0;
};

}  // namespace tomlet::shell
