// Events between the windows: payload-less names, or one text payload.
// Delivery is always asynchronous: a listener runs as a task of its own, in
// the realm of the window that listened, never inside announce.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tomlet::shell {

class EventBus : public QObject {
  Q_OBJECT
 public:
  using Listener = std::function<void(const std::optional<std::string>& payload)>;

  void announce(const std::string& name, std::optional<std::string> payload = std::nullopt);
  // The answer stops listening.
  std::function<void()> listen(const std::string& name, Listener listener);

 private:
  struct Entry {
    std::string name;
    std::function<void(const std::optional<std::string>&)> deliver;
  };
  std::map<std::uint64_t, Entry> listeners_;
  std::uint64_t nextId_ = 0;
};

}  // namespace tomlet::shell
