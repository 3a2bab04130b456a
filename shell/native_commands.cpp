/*
 * Dispatches the windows' native commands by name to the probes, the login item and the pointer
 * watcher, and answers each with a JSON promise. Probe answers are converted once they settle, an
 * error text from the login item or the pointer watcher becomes a rejection, and the `on` argument
 * is checked before either command that takes it runs. The ports built here reach the windows and
 * the bus through QPointer, so they return null or do nothing once those objects are gone.
 */
#include "shell/native_commands.h"

#include <QPointer>
#include <optional>

#include "bridge/shell_bridge.h"
#include "bridge/window_role.h"
#include "shell/event_bus.h"
#include "shell/windows.h"

namespace tomlet::shell {

namespace {

using base::Error;
using base::Promise;
using nlohmann::json;

Promise<json> rejectedWith(std::string text) {
  return Promise<json>::rejected(Error::notAnObject(std::move(text)));
}

// A command's own answer as JSON; its rejection passes on unchanged.
template <class T>
Promise<json> asJson(Promise<T> answer) {
  // Settles only when the command's promise does: a void answer becomes JSON null, any other value
  // goes through nlohmann's json constructor.
  Promise<json> converted;
  answer.onSettled([converted](const Promise<T>& settled) {
    if (!settled.ok()) {
      converted.reject(settled.error());
    } else if constexpr (std::is_void_v<T>) {
      converted.resolve(json(nullptr));
    } else {
      converted.resolve(json(settled.value()));
    }
  });
  return converted;
}

Promise<json> answerOf(const std::optional<std::string>& errorText) {
  if (errorText) return rejectedWith(*errorText);
  return Promise<json>::resolved(json(nullptr));
}

// The `on` argument, or the text that refuses the call.
std::optional<std::string> refusedOn(const std::string& command, const json& arguments) {
  // For set_open_at_login with {"on": 1} the text reads: invalid args `on` for command
  // `set_open_at_login`: invalid type: number, expected a boolean.
  const std::string prefix = "invalid args `on` for command `" + command + "`: ";
  // Arguments that are not an object, null included, count as missing the key.
  if (!arguments.is_object() || !arguments.contains("on")) {
    return prefix + "missing required key on";
  }
  if (!arguments.at("on").is_boolean()) {
    return prefix + "invalid type: " + std::string(arguments.at("on").type_name()) +
           ", expected a boolean";
  }
  return std::nullopt;
}

}  // namespace

NativeCommands::NativeCommands(Ports ports, Probes probes, LoginItem loginItem)
    : probes_(std::move(probes)),
      loginItem_(std::move(loginItem)),
      pointer_(PointerWatcher::Ports{
          std::move(ports.petWindow),
          [send = std::move(ports.sendPointer)](const bridge::PointerPayload& payload) {
            // An empty send function drops pointer updates instead of calling it.
            if (send) send(bridge::pointerPayloadJson(payload));
          }}) {}

Promise<json> NativeCommands::invoke(std::string name, json arguments) {
  if (name == "seconds_since_input") return asJson(probes_.secondsSinceInput());
  if (name == "screen_kept_awake") return asJson(probes_.screenKeptAwake());
  if (name == "microphone_in_use") return asJson(probes_.microphoneInUse());
  if (name == "let_cursor_change") return asJson(probes_.letCursorChange());
  // Answered at once: the autostart files are read synchronously here.
  if (name == "opens_at_login") return Promise<json>::resolved(json(loginItem_.opensAtLogin()));
  if (name == "move_old_login_item") return answerOf(loginItem_.moveOldLoginItem());
  // Both commands take `on`, so they share the check, and the refusal names whichever was called.
  if (name == "watch_pointer" || name == "set_open_at_login") {
    if (auto refused = refusedOn(name, arguments)) return rejectedWith(*refused);
    const bool on = arguments.at("on").get<bool>();
    if (name == "watch_pointer") return answerOf(pointer_.watch(on));
    return answerOf(loginItem_.setOpenAtLogin(on));
  }
  return rejectedWith("command " + name + " not found");
}

NativeCommands::Ports nativeCommandPorts(Windows& windows, EventBus& bus) {
  // QPointer becomes null when the Windows or EventBus object is destroyed, so the returned
  // functions may outlive them.
  QPointer<Windows> all(&windows);
  QPointer<EventBus> events(&bus);
  const QString pet = QString::fromUtf8(bridge::kPetLabel.data(), bridge::kPetLabel.size());
  return {
      [all, pet]() -> QWidget* { return all ? all->find(pet) : nullptr; },
      [events, pet](const std::string& payload) {
        if (events) {
          events->announceTo(pet.toStdString(), std::string(bridge::kPointerEvent), payload);
        }
      },
  };
}

}  // namespace tomlet::shell
