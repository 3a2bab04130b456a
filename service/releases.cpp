/*
 * Keeps signed release archives in a folder and serves them over HTTP. publish writes the archive,
 * its .minisig signature and a per-version JSON of notes and date, then moves latest.version
 * forward. feed reads latest.version back to build latest.json, and archive hands out stored files
 * by name. mutex_ is held around each file step of these, so a feed is not built while a publish
 * is writing. The constructor seeds the folder with a one-file tar of the running version when
 * latest.version is absent.
 */
#include "service/releases.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "service/http_util.h"
#include "service/service.h"

namespace tomlet::service {

namespace {

using Version = std::array<int, 3>;

std::optional<Version> versionOf(const std::string& text) {
  // Whole-string match of three dot-separated groups of one to five digits, so "1.2" or "v1.2.3"
  // give nullopt and each part fits an int.
  static const std::regex kVersion(R"((\d{1,5})\.(\d{1,5})\.(\d{1,5}))");
  std::smatch match;
  if (!std::regex_match(text, match, kVersion)) return std::nullopt;
  return Version{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3])};
}

std::string archiveName(const std::string& version) {
  return "tomlet-" + version + "-" + platformName() + ".tar";
}

// A missing or unreadable file yields an empty string rather than an error; publish treats that as
// no current version.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A one-file ustar archive: the placeholder release of the running version.
std::string tarOf(const std::string& name, const std::string& content) {
  std::string header(512, '\0');
  // put copies at most width bytes and replaces exactly that many, so the header stays 512 bytes
  // and unused field bytes stay NUL.
  auto put = [&](std::size_t at, std::size_t width, const std::string& text) {
    header.replace(at, std::min(text.size(), width), text.substr(0, width));
  };
  auto octal = [&](std::size_t at, std::size_t width, unsigned long long value) {
    char digits[32];
    // Zero-padded to width-1 octal digits, leaving the field's last byte NUL; e.g. a 70-byte
    // content gives the size field "00000000106".
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), value);
    put(at, width - 1, digits);
  };
  put(0, 100, name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, content.size());
  octal(136, 12, static_cast<unsigned long long>(std::time(nullptr)));
  // ustar sums the header with the checksum field as eight spaces; the typeflag '0' set next marks
  // a regular file.
  header.replace(148, 8, 8, ' ');
  header[156] = '0';
  put(257, 6, std::string("ustar", 6));
  put(263, 2, "00");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  // Written as six octal digits and a NUL, leaving the eighth byte the space it was summed as.
  header.replace(148, 7, std::string(checksum, 6) + '\0');
  std::string archive = header + content;
  // Content is padded to a 512-byte boundary (70 bytes get 442 zeros), and the two zero blocks
  // after it end the archive.
  archive.append((512 - content.size() % 512) % 512, '\0');
  archive.append(1024, '\0');
  return archive;
}

std::string isoUtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string platformName() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Releases::Releases(std::filesystem::path folder, SigningKey key, std::string runningVersion)
    : folder_(std::move(folder)), key_(key) {
  std::filesystem::create_directories(folder_);
  // Seeded only when no latest.version exists, so restarts keep whatever was published; a
  // runningVersion that is not x.y.z makes publish refuse, and nothing is written.
  if (!std::filesystem::exists(folder_ / "latest.version")) {
    publish(runningVersion,
            tarOf("tomlet-" + runningVersion + "/RELEASE",
                  "Tomlet " + runningVersion + ", the release the local service started with.\n"),
            "The running version.");
  }
}

bool Releases::publish(const std::string& version, const std::string& archive,
                       const std::string& notes) {
  const auto parsed = versionOf(version);
  if (!parsed || archive.empty()) return false;
  const std::string name = archiveName(version);
  // Handed to signMinisign with the archive: tab-separated fields naming the time, the file and
  // the version.
  const std::string comment =
      "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + name + "\tversion:" + version;
  std::lock_guard lock(mutex_);
  // Written under the lock, archive before signature and metadata, each truncating any earlier
  // files of the same version.
  std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc) << archive;
  std::ofstream(folder_ / (name + ".minisig"), std::ios::binary | std::ios::trunc)
      << signMinisign(key_, archive, comment);
  const nlohmann::json meta = {{"version", version}, {"notes", notes}, {"pub_date", isoUtcNow()}};
  std::ofstream(folder_ / (version + ".json"), std::ios::trunc) << meta.dump();
  // The newest version wins; publishing an older one does not roll back.
  const std::string current = readFile(folder_ / "latest.version");
  const auto currentVersion = versionOf(current);
  // Versions compare element-wise as int arrays, so 1.10.0 beats 1.9.3; an equal version is
  // republished in place, and an unparsable latest.version is overwritten.
  if (!currentVersion || *parsed >= *currentVersion) {
    std::ofstream(folder_ / "latest.version", std::ios::trunc) << version;
  }
  return true;
}

std::string Releases::feed(const std::string& origin) {
  std::lock_guard lock(mutex_);
  const std::string version = readFile(folder_ / "latest.version");
  const std::string name = archiveName(version);
  // Parsing without exceptions gives a discarded value for a missing or broken metadata file,
  // which is_object rejects, so notes and pub_date fall back to empty strings.
  const auto meta = nlohmann::json::parse(readFile(folder_ / (version + ".json")), nullptr, false);
  // ordered_json keeps the keys in the order written; the signature is the .minisig file's text
  // and the URL points at the archive route below.
  nlohmann::ordered_json feed = {{"version", version},
                                 {"notes", meta.is_object() ? meta.value("notes", "") : ""},
                                 {"pub_date", meta.is_object() ? meta.value("pub_date", "") : ""},
                                 {"platforms",
                                  {{platformName(),
                                    {{"url", origin + "/releases/" + name},
                                     {"signature", readFile(folder_ / (name + ".minisig"))}}}}}};
  return feed.dump();
}

std::optional<std::string> Releases::archive(const std::string& fileName) {
  // Only archive or signature names fit; the pattern admits no slash, so the lookup stays directly
  // inside folder_.
  static const std::regex kName(R"(tomlet-\d{1,5}\.\d{1,5}\.\d{1,5}-[a-z0-9_-]+\.tar(\.minisig)?)");
  if (!std::regex_match(fileName, kName)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!std::filesystem::exists(folder_ / fileName)) return std::nullopt;
  return readFile(folder_ / fileName);
}

void addReleaseRoutes(Router& server, Service& service) {
  server.Get("/releases/latest.json",
             [&service](const httplib::Request&, httplib::Response& response) {
               sendJson(response, 200, service.releases.feed(service.origin));
             });
  // Captures one path segment; the name check in archive refuses anything but stored archive and
  // signature names, and those are answered with 404.
  server.Get(R"(/releases/([^/]+))",
             [&service](const httplib::Request& request, httplib::Response& response) {
               const auto bytes = service.releases.archive(request.matches[1]);
               if (!bytes) {
                 response.status = 404;
                 response.set_content("Not Found\n", "text/plain");
                 return;
               }
               response.status = 200;
               response.set_content(*bytes, "application/octet-stream");
             });
}

}  // namespace tomlet::service
