// Everything the service remembers, kept in one JSON file (state.json in the
// data folder) that is replaced atomically after every change: accounts,
// conversation sessions, sign-ins and their tokens, pending one-time codes and
// provider sign-ins, checkouts, stored usage events and error reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "voice/wire_records.h"

namespace tomlet::service {

struct Account {
  std::string learnerId;  // a UUID, also the auth user's id
  std::string email;
  std::string provider;  // email, google or apple: how the account was made
  std::int64_t createdAtS = 0;
  bool firstContact = true;  // until the first finished turn
  std::optional<std::string> pair;
  std::optional<voice::Subscription> subscription;
  double usedSecondsToday = 0;
  std::string usageDay;  // local date the usage counts for, YYYY-MM-DD
};

struct Conversation {
  std::string learnerId;
  int turns = 0;
};

// A sign-in (an auth session): its access tokens name it, and signing out or
// deleting the account ends it.
struct SignIn {
  std::string learnerId;
  std::int64_t createdAtS = 0;
};

struct RefreshGrant {
  std::string signInId;
  bool used = false;
};

struct OneTimeCode {
  std::string code;
  std::int64_t sentAtS = 0;
  std::int64_t expiresAtS = 0;
};

// A provider sign-in between the consent page and the code exchange.
struct ProviderFlow {
  std::string challenge;
  std::string method;
  std::string provider;
  std::string email;
  std::int64_t createdAtS = 0;
};

struct StateData {
  std::string tokenSecret;                            // signs access tokens
  std::map<std::string, Account> accounts;            // by learner id
  std::map<std::string, Conversation> conversations;  // by session id
  std::map<std::string, SignIn> signIns;
  std::map<std::string, RefreshGrant> refreshGrants;  // by token
  std::map<std::string, OneTimeCode> codes;           // by e-mail address
  std::map<std::string, ProviderFlow> flows;          // by auth code
  std::map<std::string, std::string> checkouts;       // checkout or portal id -> learner id
  nlohmann::json events = nlohmann::json::array();    // stored batches
  nlohmann::json reports = nlohmann::json::array();   // stored error events

  // Not kept in the file: turns under way, by session id.
  std::set<std::string> turnsUnderWay;

  std::optional<std::string> learnerByEmail(const std::string& email) const;
  // Removes the account and everything that belongs to it.
  void eraseAccount(const std::string& learnerId);
};

class State {
 public:
  // Reads the file, or starts empty when there is none. A file that cannot be
  // read throws (with its path in the message): it is never overwritten.
  explicit State(std::filesystem::path file);

  // Runs `change` under the lock, then writes the file.
  template <class F>
  auto change(F&& change) {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<decltype(change(data_))>) {
      change(data_);
      save();
    } else {
      auto result = change(data_);
      save();
      return result;
    }
  }

  // Runs `look` under the lock without writing.
  template <class F>
  auto read(F&& look) {
    std::lock_guard lock(mutex_);
    return look(data_);
  }

 private:
  void save();

  std::filesystem::path file_;
  std::mutex mutex_;
  StateData data_;
};

// Seconds since the Unix epoch.
std::int64_t nowSeconds();
// Today's local date, YYYY-MM-DD.
std::string localDay();
// Random bytes as lowercase hexadecimal text.
std::string randomHex(std::size_t bytes);
// Random bytes as unpadded base64url text.
std::string randomToken(std::size_t bytes);
// A random version 4 UUID in its usual dashed form.
std::string randomUuid();

}  // namespace tomlet::service
