/*
 * Holds the service's persistent state in one JSON file. The constructor loads it, or creates it
 * with a fresh random token secret. save rewrites the whole file through a temporary file that is
 * synced and then renamed over the old one. toJson and fromJson map StateData to the file's layout
 * and back, each section a JSON object keyed by id, token, email or code, and the random helpers
 * draw from libsodium.
 */
#include "service/state.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tomlet::service {

namespace {

using json = nlohmann::json;

// A file whose version differs is refused by the constructor rather than migrated.
constexpr int kStateVersion = 1;
constexpr std::size_t kTokenSecretBytes = 32;

// A missing or null member gives the fallback; a present one of the wrong type makes get throw,
// which the constructor reports as an unreadable file.
template <class T>
T member(const json& object, const char* name, T fallback) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return fallback;
  return found->get<T>();
}

json accountJson(const Account& account) {
  // Absent pair and subscription are written as null, which accountOf reads back as unset.
  json out = {{"email", account.email},
              {"provider", account.provider},
              {"createdAt", account.createdAtS},
              {"firstContact", account.firstContact},
              {"pair", account.pair ? json(*account.pair) : json(nullptr)},
              {"usedSecondsToday", account.usedSecondsToday},
              {"usageDay", account.usageDay}};
  if (account.subscription) {
    out["subscription"] = {{"status", account.subscription->status},
                           {"periodEnd", account.subscription->periodEnd}};
  } else {
    out["subscription"] = nullptr;
  }
  return out;
}

Account accountOf(const std::string& id, const json& in) {
  Account account;
  account.learnerId = id;
  // email is the only required account member; the others default, e.g. provider to "email" and
  // firstContact to true, for files that lack them.
  account.email = in.at("email").get<std::string>();
  account.provider = member<std::string>(in, "provider", "email");
  account.createdAtS = member<std::int64_t>(in, "createdAt", 0);
  account.firstContact = member<bool>(in, "firstContact", true);
  if (in.contains("pair") && in["pair"].is_string()) account.pair = in["pair"].get<std::string>();
  // A subscription object must carry both status and periodEnd, or at throws.
  if (in.contains("subscription") && in["subscription"].is_object()) {
    account.subscription =
        voice::Subscription{in["subscription"].at("status").get<std::string>(),
                            in["subscription"].at("periodEnd").get<std::int64_t>()};
  }
  account.usedSecondsToday = member<double>(in, "usedSecondsToday", 0);
  account.usageDay = member<std::string>(in, "usageDay", "");
  return account;
}

json toJson(const StateData& data) {
  json out = {{"version", kStateVersion}, {"tokenSecret", data.tokenSecret}};
  json& accounts = out["accounts"] = json::object();
  for (const auto& [id, account] : data.accounts) accounts[id] = accountJson(account);
  json& conversations = out["conversations"] = json::object();
  for (const auto& [id, c] : data.conversations) {
    conversations[id] = {{"learnerId", c.learnerId}, {"turns", c.turns}};
  }
  json& signIns = out["signIns"] = json::object();
  for (const auto& [id, s] : data.signIns) {
    signIns[id] = {{"learnerId", s.learnerId}, {"createdAt", s.createdAtS}};
  }
  json& grants = out["refreshGrants"] = json::object();
  for (const auto& [token, g] : data.refreshGrants) {
    grants[token] = {{"signInId", g.signInId}, {"used", g.used}};
  }
  json& codes = out["codes"] = json::object();
  for (const auto& [email, c] : data.codes) {
    codes[email] = {{"code", c.code}, {"sentAt", c.sentAtS}, {"expiresAt", c.expiresAtS}};
  }
  json& flows = out["flows"] = json::object();
  for (const auto& [code, f] : data.flows) {
    flows[code] = {{"challenge", f.challenge},
                   {"method", f.method},
                   {"provider", f.provider},
                   {"email", f.email},
                   {"createdAt", f.createdAtS}};
  }
  out["checkouts"] = data.checkouts;
  out["events"] = data.events;
  out["reports"] = data.reports;
  return out;
}

StateData fromJson(const json& in) {
  StateData data;
  // Every top-level section is required: at throws for a missing one, and the constructor turns
  // that into its unreadable-file error.
  data.tokenSecret = in.at("tokenSecret").get<std::string>();
  for (const auto& [id, a] : in.at("accounts").items()) data.accounts[id] = accountOf(id, a);
  for (const auto& [id, c] : in.at("conversations").items()) {
    data.conversations[id] = {c.at("learnerId").get<std::string>(), c.at("turns").get<int>()};
  }
  for (const auto& [id, s] : in.at("signIns").items()) {
    data.signIns[id] = {s.at("learnerId").get<std::string>(),
                        s.at("createdAt").get<std::int64_t>()};
  }
  for (const auto& [token, g] : in.at("refreshGrants").items()) {
    data.refreshGrants[token] = {g.at("signInId").get<std::string>(), g.at("used").get<bool>()};
  }
  for (const auto& [email, c] : in.at("codes").items()) {
    data.codes[email] = {c.at("code").get<std::string>(), c.at("sentAt").get<std::int64_t>(),
                         c.at("expiresAt").get<std::int64_t>()};
  }
  for (const auto& [code, f] : in.at("flows").items()) {
    data.flows[code] = {f.at("challenge").get<std::string>(), f.at("method").get<std::string>(),
                        f.at("provider").get<std::string>(), f.at("email").get<std::string>(),
                        f.at("createdAt").get<std::int64_t>()};
  }
  data.checkouts = in.at("checkouts").get<std::map<std::string, std::string>>();
  // events and reports are kept as raw JSON but must be arrays.
  data.events = in.at("events");
  data.reports = in.at("reports");
  if (!data.events.is_array() || !data.reports.is_array()) throw std::runtime_error("bad lists");
  return data;
}

void writeAll(int fd, const std::string& text, const std::string& path) {
  std::size_t written = 0;
  // Loops until every byte is written, since write may take only part; a call interrupted by a
  // signal is retried.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::string> StateData::learnerByEmail(const std::string& email) const {
  for (const auto& [id, account] : accounts) {
    // Linear scan; if two accounts share an email, the first in the map's iteration order is
    // returned.
    if (account.email == email) return id;
  }
  return std::nullopt;
}

void StateData::eraseAccount(const std::string& learnerId) {
  accounts.erase(learnerId);
  std::erase_if(conversations,
                [&](const auto& entry) { return entry.second.learnerId == learnerId; });
  // Sign-in ids are collected first so refresh grants, which refer to sign-ins by id, can still be
  // matched after those sign-ins are erased.
  std::set<std::string> ended;
  for (const auto& [id, signIn] : signIns) {
    if (signIn.learnerId == learnerId) ended.insert(id);
  }
  std::erase_if(signIns, [&](const auto& entry) { return ended.contains(entry.first); });
  std::erase_if(refreshGrants,
                [&](const auto& entry) { return ended.contains(entry.second.signInId); });
  // checkouts map to learner ids, so the entries pointing at this learner are removed as well.
  std::erase_if(checkouts, [&](const auto& entry) { return entry.second == learnerId; });
}

State::State(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  // No readable file means a first start: a new 32-byte secret (64 hex characters) is saved at
  // once so later starts reuse it.
  if (!in) {
    data_.tokenSecret = randomHex(kTokenSecretBytes);
    save();
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    const json parsed = json::parse(text.str());
    // A missing version member reads as 0 and is refused like any other mismatch.
    if (member<int>(parsed, "version", 0) != kStateVersion) {
      throw std::runtime_error("unknown version");
    }
    data_ = fromJson(parsed);
  } catch (const std::exception& error) {
    // Every parse or shape error becomes one message naming the file; the file itself is left as
    // it was.
    throw std::runtime_error("the state file " + file_.string() + " cannot be read (" +
                             error.what() + "); move it away to start afresh");
  }
}

void State::save() {
  const std::string text = toJson(data_).dump(2) + "\n";
  const std::string temporary = file_.string() + ".tmp";
  // Mode 0600 keeps the token secret readable by the owner only; O_TRUNC discards any temporary
  // left by an earlier failed save.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
  try {
    writeAll(fd, text, temporary);
    // Synced before the rename, so the content is on disk before it becomes the state file.
    if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    // The old state file is untouched; the error goes to the caller once the temporary is removed.
    throw;
  }
  ::close(fd);
  if (std::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot replace " + file_.string() + ": " + std::strerror(errno));
  }
  // The rename itself is durable only once the folder is synced.
  const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder is best effort; a failure to open or sync it is not reported.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Whole seconds since the Unix epoch, the unit of the createdAt, sentAt and expiresAt fields.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local calendar day as YYYY-MM-DD, in local time rather than UTC.
std::string localDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // Room for two hex digits per byte plus the NUL that sodium_bin2hex writes, dropped afterwards;
  // 32 bytes give 64 characters.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

std::string randomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // encoded_len counts the NUL and may exceed the unpadded length, so the string is cut at the
  // first NUL; 32 bytes give 43 URL-safe characters.
  std::string text(sodium_base64_encoded_len(bytes, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), variant);
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string randomUuid() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Sets the version nibble to 4 and the top variant bits to 10, as a random UUID requires; the
  // remaining bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  const std::string h(hex, 32);
  // Split 8-4-4-4-12 from the 32 hex digits.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace tomlet::service
