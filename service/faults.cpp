/*
 * Describes failures to inject into requests and hands them out per request. A fault comes from a
 * semicolon text spec (parseFault) or a JSON object (faultOfJson); both end in finished, which
 * fills default statuses and checks bounds. Faults::arm queues faults matched by method and path
 * prefix with a use count, and take prefers the request's fault header over that queue, under one
 * mutex. answerWithFault writes the reply for html, status and redirect faults and returns false
 * for slow and cut, leaving them to the caller; currentFault exposes a per-thread optional fault.
 */
#include "service/faults.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "service/auth_errors.h"
#include "service/http_util.h"

namespace tomlet::service {

namespace {

// The longest delay a slow fault may ask for, 60000 ms.
constexpr int kMaxDelayMs = 60'000;

// The whole text must be a base-10 int: "", "12x" or a value beyond int's range give nullopt,
// while "-1" parses and is left to finished.
std::optional<int> integer(std::string_view text) {
  int value = 0;
  auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only spaces are trimmed; a tab stays in the text and makes the name unknown.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::optional<Fault::Kind> kindOf(std::string_view name) {
  if (name == "cut") return Fault::Kind::cut;
  if (name == "html") return Fault::Kind::html;
  if (name == "status") return Fault::Kind::status;
  if (name == "slow") return Fault::Kind::slow;
  if (name == "redirect") return Fault::Kind::redirect;
  return std::nullopt;
}

// Fills the defaults and checks the bounds.
std::optional<Fault> finished(Fault fault, std::string* error) {
  // A status of 0 means unset and takes the kind's default; an explicit status must fit the kind,
  // e.g. a status fault with status 200 is refused. Only slow checks the delay and only cut checks
  // lines.
  switch (fault.kind) {
    case Fault::Kind::html:
      if (fault.status == 0) fault.status = 500;
      if (fault.status < 500 || fault.status > 599) {
        *error = "an html fault needs a 5xx status";
        return std::nullopt;
      }
      break;
    case Fault::Kind::status:
      if (fault.status == 0) fault.status = 503;
      if (fault.status < 400 || fault.status > 599) {
        *error = "a status fault needs a 4xx or 5xx status";
        return std::nullopt;
      }
      break;
    case Fault::Kind::redirect:
      if (fault.status == 0) fault.status = 302;
      if (fault.status < 300 || fault.status > 399) {
        *error = "a redirect needs a 3xx status";
        return std::nullopt;
      }
      break;
    case Fault::Kind::slow:
      if (fault.delayMs <= 0 || fault.delayMs > kMaxDelayMs) {
        *error = "a slow fault needs ms from 1 to 60000";
        return std::nullopt;
      }
      break;
    case Fault::Kind::cut:
      if (fault.lines < 0) {
        *error = "a cut needs lines >= 0";
        return std::nullopt;
      }
      break;
  }
  return fault;
}

std::string_view defaultMessage(int status) {
  if (status == 429) return "Too many requests. Please wait a moment.";
  if (status >= 500) return "The service is busy right now. Please try again in a moment.";
  return "The request was refused.";
}

}  // namespace

// The spec is the kind followed by name=value parts, split on ';', e.g. "status; status=429;
// code=slow_down". first makes the loop run once even on empty text, whose empty kind is then
// unknown.
std::optional<Fault> parseFault(std::string_view text, std::string* error) {
  Fault fault;
  bool first = true;
  while (!text.empty() || first) {
    const std::size_t end = text.find(';');
    const std::string_view part = trim(text.substr(0, end));
    // Once no ';' is left the remaining text becomes empty and the loop ends, so "cut;" ends
    // cleanly, while "cut;;lines=1" hits an empty part without '='.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (first) {
      first = false;
      const auto kind = kindOf(part);
      if (!kind) {
        *error = "unknown fault '" + std::string(part) + "'";
        return std::nullopt;
      }
      fault.kind = *kind;
      continue;
    }
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      *error = "a fault parameter needs name=value";
      return std::nullopt;
    }
    const std::string_view name = part.substr(0, equals);
    const std::string_view value = part.substr(equals + 1);
    // code takes any text, even empty; every other name needs a whole number, and a repeated name
    // overwrites the earlier value.
    if (name == "code") {
      fault.code = std::string(value);
      continue;
    }
    const auto number = integer(value);
    if (!number) {
      *error = "fault parameter " + std::string(name) + " needs a whole number";
      return std::nullopt;
    }
    if (name == "status") {
      fault.status = *number;
    } else if (name == "lines") {
      fault.lines = *number;
    } else if (name == "ms") {
      fault.delayMs = *number;
    } else {
      *error = "unknown fault parameter " + std::string(name);
      return std::nullopt;
    }
  }
  return finished(fault, error);
}

// Unlike the text form, JSON can also set a message; absent members keep their defaults, while a
// member of the wrong type refuses the whole fault.
std::optional<Fault> faultOfJson(const nlohmann::json& value, std::string* error) {
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string()) {
    *error = "a fault needs a kind";
    return std::nullopt;
  }
  const auto kind = kindOf(value["kind"].get<std::string>());
  if (!kind) {
    *error = "unknown fault kind";
    return std::nullopt;
  }
  Fault fault;
  fault.kind = *kind;
  auto readInt = [&](const char* name, int& into) {
    if (!value.contains(name)) return true;
    if (!value[name].is_number_integer()) return false;
    into = value[name].get<int>();
    return true;
  };
  auto readText = [&](const char* name, std::string& into) {
    if (!value.contains(name)) return true;
    if (!value[name].is_string()) return false;
    into = value[name].get<std::string>();
    return true;
  };
  if (!readInt("status", fault.status) || !readInt("lines", fault.lines) ||
      !readInt("ms", fault.delayMs) || !readText("code", fault.code) ||
      !readText("message", fault.message)) {
    *error = "a fault's status, lines and ms are whole numbers, its code and message texts";
    return std::nullopt;
  }
  return finished(fault, error);
}

// times is the number of uses left; an empty method matches every method.
void Faults::arm(Fault fault, std::string method, std::string pathPrefix, int times) {
  std::lock_guard lock(mutex_);
  armed_.push_back({std::move(fault), std::move(method), std::move(pathPrefix), times});
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  armed_.clear();
}

std::optional<Fault> Faults::take(const httplib::Request& request, std::string* error) {
  // A header fault is parsed afresh for each request and wins over armed faults; a malformed
  // header returns nullopt with the error set and does not fall back to the queue.
  if (request.has_header(std::string(kFaultHeader).c_str())) {
    return parseFault(request.get_header_value(std::string(kFaultHeader).c_str()), error);
  }
  std::lock_guard lock(mutex_);
  // The first match in arming order is used, so an earlier fault shadows a later one on the same
  // path.
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (!request.path.starts_with(it->pathPrefix)) continue;
    Fault fault = it->fault;
    // times 1 fires once; 0 or less also fires once before removal. Returning right after erase
    // keeps the invalidated iterator from being used again.
    if (--it->times <= 0) armed_.erase(it);
    return fault;
  }
  return std::nullopt;
}

bool answerWithFault(const Fault& fault, const httplib::Request& request,
                     httplib::Response& response, const std::string& origin) {
  // Paths under /auth/ get the auth error shape; all others get the generic failure body.
  const bool auth = request.path.starts_with("/auth/");
  switch (fault.kind) {
    case Fault::Kind::html:
      response.status = fault.status;
      // The body mimics a proxy's HTML error page, with the status number in its title and
      // heading.
      response.set_content("<html><head><title>" + std::to_string(fault.status) +
                               " Server Error</title></head><body><center><h1>" +
                               std::to_string(fault.status) +
                               " Server Error</h1></center><hr><center>nginx</center></body>"
                               "</html>\n",
                           "text/html");
      return true;
    case Fault::Kind::status: {
      const std::string message =
          fault.message.empty() ? std::string(defaultMessage(fault.status)) : fault.message;
      if (auth) {
        std::string code = fault.code;
        if (code.empty()) {
          // Without a given code, 429 maps to over_request_rate_limit and every other status to
          // unexpected_failure.
          code = fault.status == 429 ? "over_request_rate_limit" : "unexpected_failure";
        }
        sendAuthError(request, response, fault.status, code, message);
      } else {
        sendFailure(response, fault.status, fault.code.empty() ? "internal_error" : fault.code,
                    message);
      }
      // 429 and 503 also tell the client to retry after one second.
      if (fault.status == 429 || fault.status == 503) response.set_header("Retry-After", "1");
      return true;
    }
    case Fault::Kind::redirect:
      response.status = fault.status;
      // A redirect fault always points at the root of the given origin.
      response.set_header("Location", origin + "/");
      return true;
    // Returning false leaves the reply to the caller, which handles delays and cuts itself.
    case Fault::Kind::slow:
    case Fault::Kind::cut:
      return false;
  }
  return false;
}

// Matches paths like "/v1/sessions/<id>/turns" or "/v1/sessions/<id>/opening".
bool isStreamPath(const std::string& path) {
  return path.starts_with("/v1/sessions/") &&
         (path.ends_with("/turns") || path.ends_with("/opening"));
}

// thread_local gives each thread its own optional, which keeps its value across requests on that
// thread until someone resets it.
std::optional<Fault>& currentFault() {
  thread_local std::optional<Fault> fault;
  return fault;
}

}  // namespace tomlet::service
