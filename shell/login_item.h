// Opening at login: the app's XDG autostart entry, which the desktop reads
// when the learner logs in. The setting lives there only; every reader reads
// it afresh. Failures are short texts: "LoginItemAdd" or "LoginItemRemove"
// followed by the kind of the system's error (`AuthorizationFailure`,
// `InternalFailure`, `JobNotFound`, `ServiceUnavailable`, `Unknown`).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tomlet::shell {

class LoginItem {
 public:
  struct Places {
    // The learner's autostart folder; empty when there is no config folder.
    std::string userDir;
    // The system-wide autostart folders, most important first.
    std::vector<std::string> systemDirs;
    // The entry's file name.
    std::string fileName;
    // The program the entry starts.
    std::string program;
  };

  // The XDG folders of this session and the running program.
  LoginItem();
  explicit LoginItem(Places places);

  // The entry in force (the learner's, else a system-wide one) is present
  // and neither hidden nor disabled.
  bool opensAtLogin() const;
  // On: an entry that opens the app (on already counts as done). Off: no
  // entry in force; a system-wide one is masked with a hidden entry of the
  // learner's. Turning off what is not on fails with JobNotFound.
  std::optional<std::string> setOpenAtLogin(bool on) const;
  // Earlier versions had no other form of opening at login here.
  std::optional<std::string> moveOldLoginItem() const;

  const Places& places() const { return places_; }

 private:
  Places places_;
};

}  // namespace tomlet::shell
