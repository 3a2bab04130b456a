/*
 * Builds and describes Error values. Each raise site becomes a frame
 * "qualified.name@file:line:col", derived from std::source_location. A foreign std::exception
 * becomes an Error named by its demangled class name, without frames. errorType admits only short
 * names made of letters, digits and '_', and falls back to "Unknown".
 */
#include "base/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tomlet::base {

namespace {

constexpr std::size_t kMaxTypeLength = 40;

// "void ns::Class::method(int) [with T = int]" -> "ns::Class::method".
std::string qualifiedName(std::string_view signature) {
  // The template suffix is cut first, so its spaces and parentheses cannot move the start or the
  // end found below.
  if (auto with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  // depth counts open '<', so that spaces and '(' inside template arguments are ignored. The last
  // space at depth zero starts the name, after the return type, and the first '(' ends it. For
  // "void ns::Class::method(int)", this gives "ns::Class::method".
  int depth = 0;
  std::size_t start = 0;
  std::size_t end = signature.size();
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (depth != 0) continue;
    if (c == ' ') start = i + 1;
    if (c == '(') {
      end = i;
      break;
    }
  }
  std::string name(signature.substr(start, end - start));
  std::string dotted;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only a pair of colons becomes '.', so "ns::Class::method" turns into "ns.Class.method",
    // while a single ':' is kept.
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      dotted += '.';
      ++i;
    } else {
      dotted += name[i];
    }
  }
  return dotted;
}

std::string demangledLastName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its answer with malloc, hence std::free. When demangling fails,
  // status is nonzero and the raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && demangled ? demangled.get() : type.name();
  // Template arguments are cut before the last "::" is searched for, so "std::out_of_range"
  // becomes "out_of_range" and a scope inside the arguments is never matched.
  if (auto angle = full.find('<'); angle != std::string::npos) full.resize(angle);
  if (auto colon = full.rfind("::"); colon != std::string::npos) full = full.substr(colon + 2);
  return full;
}

}  // namespace

Error::Error(std::string name, std::string message, std::source_location where)
    : name_(std::move(name)), message_(std::move(message)), frames_{frameOf(where)} {}

Error Error::notAnObject(std::string description) {
  Error error;
  error.message_ = std::move(description);
  // It has an empty name and no frames, and raisedAt will never add any.
  error.isObject_ = false;
  return error;
}

Error Error::fromException(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const Error& error) {
    // An Error keeps its own name and frames; anything else starts with no frames.
    return error;
  } catch (const std::exception& exception) {
    Error error;
    error.name_ = demangledLastName(typeid(exception));
    error.message_ = exception.what();
    return error;
  } catch (...) {
    return notAnObject("a value that is not an exception");
  }
}

std::string Error::stack() const {
  std::string text;
  for (const auto& frame : frames_) {
    if (!text.empty()) text += '\n';
    text += frame;
  }
  return text;
}

void Error::raisedAt(std::source_location where) {
  // Each rethrow appends one frame after the existing ones, so the frames stay innermost first.
  if (isObject_) frames_.push_back(frameOf(where));
}

Error namedError(std::string text, std::source_location where) { return Error(text, text, where); }

std::string errorType(const Error& error) {
  const std::string& name = error.name();
  // The check requires an object with 1 to 40 characters, each of them a letter, a digit or '_'.
  bool valid = error.isObject() && !name.empty() && name.size() <= kMaxTypeLength;
  for (char c : name) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    valid = valid && allowed;
  }
  return valid ? name : "Unknown";
}

std::string frameOf(const std::source_location& where) {
  return qualifiedName(where.function_name()) + "@" + where.file_name() + ":" +
         std::to_string(where.line()) + ":" + std::to_string(where.column());
}

}  // namespace tomlet::base
