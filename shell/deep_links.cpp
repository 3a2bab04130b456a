/*
 * Finds the app's scheme links among the launch arguments, announces them to the windows as one
 * JSON array on the event bus, and reads such arrays back. It also installs the desktop entry and
 * the mimeapps.list line that make this program the scheme's default handler. Registration writes
 * the entry first, then reads mimeapps.list, rewrites it through withDefaultHandler and saves it
 * only if the text changed. Any failure throws through failRegistration.
 */
#include "shell/deep_links.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/shell_bridge.h"
#include "build_config.h"

namespace tomlet::shell {

namespace {

const QString kSchemeMime =
    QStringLiteral("x-scheme-handler/") +
    QString::fromUtf8(buildconfig::kLinkScheme.data(), buildconfig::kLinkScheme.size());

QString entryName() {
  return QString::fromUtf8(buildconfig::kAppId.data(), buildconfig::kAppId.size()) +
         QStringLiteral(".desktop");
}

[[noreturn]] void failRegistration(const QString& why) {
  throw base::Error("LinkSchemeRegistration", why.toStdString());
}

void writeFile(const QString& path, const QByteArray& content) {
  // The folder is made first so the save can open its file; QSaveFile replaces the target only on
  // commit, so a failed write leaves the old file as it was.
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    failRegistration("cannot create the folder of " + path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
    failRegistration("cannot write " + path + ": " + file.errorString());
  }
}

// Desktop entry Exec quoting: arguments with reserved characters in double
// quotes, with `"`, `` ` ``, `$` and `\` escaped; `%` doubled.
QString quoteExec(const QString& program) {
  QString escaped;
  // Every program is quoted, even a plain one: `/opt/a$b` becomes `"/opt/a\$b"`, and `50%` becomes
  // `"50%%"`.
  for (QChar c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return '"' + escaped + '"';
}

// Sets our entry as the scheme's default, keeping every other line.
QByteArray withDefaultHandler(const QByteArray& existing) {
  const QString key = kSchemeMime + '=';
  const QString line = key + entryName();
  QStringList lines = QString::fromUtf8(existing).split('\n');
  // A trailing newline splits into a final empty string; dropping it keeps `a\n` as ["a"], which
  // joins back to `a\n` unchanged.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  // `section` is the index of the first [Default Applications] header, and `end` is the index of
  // the next header after it, or the line count.
  int section = -1;
  int end = static_cast<int>(lines.size());
  for (int i = 0; i < lines.size(); ++i) {
    const QString trimmed = lines[i].trimmed();
    if (trimmed.startsWith('[')) {
      if (section >= 0) {
        end = i;
        break;
      }
      if (trimmed == QStringLiteral("[Default Applications]")) section = i;
    }
  }
  if (section < 0) {
    // With no section, a blank line separates the new one from earlier content; an empty file gets
    // just the header and our line.
    if (!lines.isEmpty()) lines << QString();
    lines << QStringLiteral("[Default Applications]") << line;
  } else {
    bool replaced = false;
    // The key ends in '=', so a longer scheme name with the same prefix is not matched; every
    // matching line in the section becomes our entry alone.
    for (int i = section + 1; i < end; ++i) {
      if (lines[i].trimmed().startsWith(key)) {
        lines[i] = line;
        replaced = true;
      }
    }
    if (!replaced) {
      // After the section's last non-empty line.
      int at = end;
      while (at > section + 1 && lines[at - 1].trimmed().isEmpty()) --at;
      lines.insert(at, line);
    }
  }
  // The result always ends in exactly one newline, so an unchanged file compares equal and is not
  // rewritten.
  return (lines.join('\n') + '\n').toUtf8();
}

}  // namespace

QStringList linksIn(const QStringList& arguments) {
  QStringList links;
  const QString scheme =
      QString::fromUtf8(buildconfig::kLinkScheme.data(), buildconfig::kLinkScheme.size());
  for (const QString& argument : arguments) {
    const QUrl url(argument, QUrl::StrictMode);
    // The scheme is compared without regard to case, but the argument is kept exactly as given.
    if (url.isValid() && url.scheme().compare(scheme, Qt::CaseInsensitive) == 0) links << argument;
  }
  return links;
}

void deliverLinks(EventBus& bus, const QStringList& urls) {
  if (urls.isEmpty()) return;
  // Two links give one payload, such as ["a","b"]. With nobody listening, the bus keeps it for the
  // first listener of the event.
  nlohmann::json batch = nlohmann::json::array();
  for (const QString& url : urls) batch.push_back(url.toStdString());
  bus.announce(std::string(bridge::kNewUrlEvent), batch.dump(), EventBus::Delivery::keptUntilHeard);
}

std::vector<std::string> linksOfPayload(const std::optional<std::string>& payload) {
  std::vector<std::string> links;
  if (!payload) return links;
  // With exceptions off, bad JSON parses to a discarded value, which is not an array, so it yields
  // no links; non-string elements are skipped.
  const auto batch = nlohmann::json::parse(*payload, nullptr, false);
  if (!batch.is_array()) return links;
  for (const auto& url : batch) {
    if (url.is_string()) links.push_back(url.get<std::string>());
  }
  return links;
}

QString linkHandlerEntry(const QString& program) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=%1\n"
             "Comment=Opens %2:// links in %1\n"
             "Exec=%3 %u\n"
             "Terminal=false\n"
             "NoDisplay=true\n"
             "MimeType=%4;\n")
      .arg(QString::fromUtf8(buildconfig::kProductName.data(), buildconfig::kProductName.size()),
           QString::fromUtf8(buildconfig::kLinkScheme.data(), buildconfig::kLinkScheme.size()),
           quoteExec(program), kSchemeMime);
}

void registerLinkScheme(const QString& program) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  // Qt returns an empty path when a location cannot be determined.
  if (data.isEmpty() || config.isEmpty()) failRegistration("no data or config folder");
  // The entry is written before mimeapps.list, so the default never names an entry that failed to
  // be written.
  writeFile(data + "/applications/" + entryName(), linkHandlerEntry(program).toUtf8());

  const QString mimeapps = config + "/mimeapps.list";
  QByteArray existing;
  QFile file(mimeapps);
  // A missing mimeapps.list counts as empty text, and withDefaultHandler then adds the section.
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) failRegistration("cannot read " + mimeapps);
    existing = file.readAll();
    file.close();
  }
  const QByteArray updated = withDefaultHandler(existing);
  if (updated != existing) writeFile(mimeapps, updated);
}

}  // namespace tomlet::shell
