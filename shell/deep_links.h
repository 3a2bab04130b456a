// `tomlet://` links: registered with the desktop through a desktop entry the
// app installs for the current user, and delivered to the windows as the
// `deep-link://new-url` event, one batch per launch, in the order given.
#pragma once

#include <QString>
#include <QStringList>
#include <string>

#include "shell/event_bus.h"

namespace tomlet::shell {

// The arguments that are links of the app's scheme, in order.
QStringList linksIn(const QStringList& arguments);

// Announces `urls` as one batch. The batch waits for its first listener when
// nobody listens yet (the link that started the app arrives before the pages).
void deliverLinks(EventBus& bus, const QStringList& urls);

// The batch of a `deep-link://new-url` payload; an unreadable payload is none.
std::vector<std::string> linksOfPayload(const std::optional<std::string>& payload);

// Writes the desktop entry that makes this program the handler of the
// scheme under `$XDG_DATA_HOME/applications`, and makes it the default
// handler in `$XDG_CONFIG_HOME/mimeapps.list` (other lines are kept).
// Throws an Error named "LinkSchemeRegistration" when a file cannot be written.
void registerLinkScheme(const QString& program);

// The desktop entry's text for `program`.
QString linkHandlerEntry(const QString& program);

}  // namespace tomlet::shell
