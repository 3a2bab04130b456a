// The error value that flows through promises, reports and results.
// An Error carries a name, a message and one frame per raise site, so a
// report can say where it came from without sending what it says.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <vector>

namespace tomlet::base {

class Error : public std::exception {
 public:
  Error(std::string name, std::string message,
        std::source_location where = std::source_location::current());

  // A rejection reason or thrown value that is not an error object (a plain
  // text, a foreign exception): it has no name of its own and no stack.
  static Error notAnObject(std::string description);
  // Whatever an exception pointer holds, as an Error.
  static Error fromException(std::exception_ptr thrown);

  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  bool isObject() const { return isObject_; }
  // Frames "function@file:line:col", innermost first.
  const std::vector<std::string>& frames() const { return frames_; }
  // The frames joined by line feeds, innermost first.
  std::string stack() const;

  // Adds the site that raised this error again (an await that rethrew it).
  void raisedAt(std::source_location where);

  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.name_ == b.name_ && a.message_ == b.message_ && a.isObject_ == b.isObject_;
  }

 private:
  Error() = default;
  std::string name_;
  std::string message_;
  std::vector<std::string> frames_;
  bool isObject_ = true;
};

// An error whose name and message are both `text`: a named condition.
Error namedError(std::string text, std::source_location where = std::source_location::current());

// The error's name when it is an error object named by 1 to 40 characters of
// A-Z, a-z, 0-9 and '_'; otherwise "Unknown".
std::string errorType(const Error& error);

// One frame "function@file:line:col" for a source location, the function
// reduced to its qualified name with '.' between scopes.
std::string frameOf(const std::source_location& where);

}  // namespace tomlet::base
