// The configuration context of the shell: the two windows with their
// settings, what each window may ask of the shell, the pages each may open in
// the browser and the origins the app may contact. It is plain data, built
// once at start on a thread of its own (see createContext).
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <string>
#include <vector>

#include "bridge/window_role.h"

namespace tomlet::shell {

struct WindowSpec {
  bridge::WindowRole role;
  QString label;
  QString title;
  int width = 0;  // points
  int height = 0;
  bool resizable = false;
  bool decorations = true;
  bool transparent = false;
  bool alwaysOnTop = false;
  bool allWorkspaces = false;
  bool skipTaskbar = false;
  bool focusable = true;
};

// A page the browser may open: every URL on `origin` whose path is `path`,
// or starts with it when `path` ends in '/'. `anyQuery` allows a query.
struct OpenRule {
  QUrl origin;
  QString path;
  bool anyQuery = false;
  // Checkout pages carry their state in the fragment.
  bool anyFragment = false;
};

struct OpenerPolicy {
  std::vector<OpenRule> main;
  std::vector<OpenRule> pet;
  const std::vector<OpenRule>& forRole(bridge::WindowRole role) const {
    return role == bridge::WindowRole::pet ? pet : main;
  }
};

struct ShellContext {
  std::vector<WindowSpec> windows;
  OpenerPolicy opener;
  // The services the app may reach; only their origins count.
  std::vector<std::string> serviceUrls;
  // An extra certificate the app trusts (the local service's), or empty.
  QString trustedCertificate;
  // The release key, or the path of its key file, home folders resolved.
  QString updatePublicKey;
};

ShellContext buildContext();

// Builds the context on a thread with an 8 MiB stack and waits for it. A
// thread that cannot be made and a build that throws are fatal: the first
// stops with "unable to create thread with 8MiB stack", the second writes one
// line to standard error and ends the process with status 101.
ShellContext createContext();

}  // namespace tomlet::shell
