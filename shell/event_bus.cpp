/*
 * Keeps listeners by increasing id, each with its window label and realm. Each announcement
 * becomes a queued task that calls the matching listeners one by one in their realms. A
 * keptUntilHeard payload that finds no listener is stored under its name and handed to the next
 * listener of that name. Every public call first drops listeners whose realm has closed.
 */
#include "shell/event_bus.h"

#include <QPointer>
#include <vector>

#include "base/microtasks.h"

namespace tomlet::shell {

void EventBus::announce(const std::string& name, std::optional<std::string> payload,
                        Delivery delivery) {
  // Dropping closed realms first means their listeners do not count as listening, which decides
  // whether a keptUntilHeard payload is stored.
  dropClosed();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : listeners_) {
    if (entry.name == name) ids.push_back(id);
  }
  if (ids.empty() && delivery == Delivery::keptUntilHeard) {
    kept_[name].push_back(std::move(payload));
    return;
  }
  deliver(std::move(ids), std::move(payload));
}

void EventBus::announceTo(const std::string& window, const std::string& name,
                          std::optional<std::string> payload) {
  dropClosed();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : listeners_) {
    if (entry.name == name && entry.window == window) ids.push_back(id);
  }
  deliver(std::move(ids), std::move(payload));
}

void EventBus::deliver(std::vector<std::uint64_t> ids, std::optional<std::string> payload) {
  // The ids are fixed now, so a listener added before the task runs does not hear this event; the
  // QPointer ends the task if the bus is gone.
  QPointer<EventBus> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, ids, payload] {
        for (auto id : ids) {
          // A listener removed meanwhile no longer hears the event.
          if (!self) return;
          auto found = self->listeners_.find(id);
          // A listener stopped after the announcement is skipped.
          if (found == self->listeners_.end()) continue;
          // Copies: the listener may stop listening while it runs.
          auto realm = found->second.realm;
          auto listener = found->second.listener;
          base::RealmScope scope(realm);
          base::inCurrentRealm([&] { listener(payload); })();
        }
      },
      Qt::QueuedConnection);
}

std::function<void()> EventBus::listen(const std::string& name, Listener listener,
                                       std::string window) {
  dropClosed();
  const auto id = nextId_++;
  listeners_.emplace(id, Entry{name, std::move(window), base::currentRealm(), std::move(listener)});
  auto kept = kept_.find(name);
  if (kept != kept_.end()) {
    // Each stored payload goes to this listener in order, each as its own task; erasing the entry
    // leaves nothing for later listeners.
    for (auto& payload : kept->second) deliver({id}, std::move(payload));
    kept_.erase(kept);
  }
  QPointer<EventBus> self(this);
  return [self, id] {
    // The stopper checks that the bus still exists, and calling it twice does nothing more.
    if (self) self->listeners_.erase(id);
  };
}

void EventBus::dropClosed() {
  std::erase_if(listeners_, [](const auto& entry) {
    const auto& realm = entry.second.realm;
    // A listener with no realm, such as a native one, is never dropped here.
    return realm && realm->closed();
  });
}

}  // namespace tomlet::shell
