// Reading a window's properties the way a window manager does, for tests that
// look at the app's windows from outside.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Xlib last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tomlet::support {

// The atom names of an ATOM[] property (_NET_WM_STATE); none when it is missing.
inline std::vector<std::string> atomNames(Display* display, Window window, const char* property) {
  std::vector<std::string> names;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, XA_ATOM,
                     &type, &format, &count, &after, &data);
  for (unsigned long i = 0; data && i < count; ++i) {
    char* name = XGetAtomName(display, reinterpret_cast<Atom*>(data)[i]);
    names.emplace_back(name);
    XFree(name);
  }
  if (data) XFree(data);
  return names;
}

// A single CARDINAL property (_NET_WM_DESKTOP), when present.
inline std::optional<unsigned long> cardinal(Display* display, Window window,
                                             const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False,
                     XA_CARDINAL, &type, &format, &count, &after, &data);
  std::optional<unsigned long> value;
  // Format 32 comes as longs on the client side, whatever their width.
  if (data && count == 1) value = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;
  if (data) XFree(data);
  return value;
}

}  // namespace tomlet::support
