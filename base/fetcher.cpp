/*
 * Provides a header lookup on responses that ignores case, and a coroutine that joins a body
 * stream's pieces into one text.
 */
#include "base/fetcher.h"

#include <algorithm>
#include <cctype>

namespace tomlet::base {

std::optional<std::string> FetchResponse::header(std::string_view name) const {
  const auto same = [name](const Header& header) {
    // std::ranges::equal also compares lengths, so "Content" does not match "Content-Type".
    // Characters are lowered through unsigned char to avoid negative arguments.
    return std::ranges::equal(header.name, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  };
  auto found = std::ranges::find_if(headers, same);
  if (found == headers.end()) return std::nullopt;
  return found->value;
}

Promise<std::string> readAll(std::shared_ptr<BodyStream> body) {
  std::string text;
  for (;;) {
    auto next = body->read();
    // A rejected read throws here and rejects readAll's promise, dropping the text gathered so
    // far.
    std::optional<std::string> piece = co_await next;
    if (!piece) break;
    text += *piece;
  }
  co_return text;
}

}  // namespace tomlet::base
