// Faults scripted by tests, switched per request: either the request carries
// a Tomlet-Fault header ("cut;lines=2", "html;status=502", "slow;ms=3000",
// "status;status=429", "redirect"), or a test armed one for the next requests
// to a path through POST /test/faults.
#pragma once

#include <httplib.h>

#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomlet::service {

inline constexpr std::string_view kFaultHeader = "Tomlet-Fault";

struct Fault {
  enum class Kind { cut, html, status, slow, redirect };
  Kind kind = Kind::status;
  int status = 0;       // html, status, redirect
  int lines = 0;        // cut: lines sent before the cut
  int delayMs = 0;      // slow
  std::string code;     // status: the failure code of the body, if given
  std::string message;  // status: its message
};

// The fault a header value asks for, or an error text.
std::optional<Fault> parseFault(std::string_view text, std::string* error);
// The same from the JSON of POST /test/faults.
std::optional<Fault> faultOfJson(const nlohmann::json& value, std::string* error);

class Faults {
 public:
  // Arms `fault` for the next `times` requests whose path starts with `pathPrefix`
  // (and whose method is `method`, unless empty).
  void arm(Fault fault, std::string method, std::string pathPrefix, int times);
  void clear();
  // The fault for this request, if any: its header first, else an armed one.
  // A malformed header is an error text.
  std::optional<Fault> take(const httplib::Request& request, std::string* error);

 private:
  struct Armed {
    Fault fault;
    std::string method;
    std::string pathPrefix;
    int times = 0;
  };
  std::mutex mutex_;
  std::vector<Armed> armed_;
};

// Answers the request with the fault when the fault is an answer of its own
// (html, status, redirect); true when it did.
bool answerWithFault(const Fault& fault, const httplib::Request& request,
                     httplib::Response& response, const std::string& origin);

// Whether the path is that of a streamed answer (a turn or an opening).
bool isStreamPath(const std::string& path);

// The fault the pre-routing step picked for the request being served on this
// thread: answered by the route (html, status, redirect), or made by a
// streamed answer itself (cut, slow).
std::optional<Fault>& currentFault();

}  // namespace tomlet::service
