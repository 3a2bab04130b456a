// A scripted stand-in for the HTTP port. It answers requests in order from a
// script (an answer whose body arrives in given pieces, a rejection by error
// name, or no answer at all), records every request and what the caller did
// with the body, and honours abort signals and time limits on the loop's
// timers the way the real fetcher does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fetcher.h"
#include "base/loop.h"

namespace tomlet::fakes {

struct Answer {
  int status = 200;
  std::vector<base::Header> headers{};
  std::vector<std::string> pieces{};       // the body, piece by piece
  std::int64_t delayMs = 0;                // before the status and headers arrive
  std::int64_t pieceDelayMs = 0;           // before each piece arrives
  std::optional<std::string> breakWith{};  // the body then fails with this error name
};

struct Rejection {
  std::string name;  // base::kNetworkError, base::kOriginRefused, ...
  std::int64_t delayMs = 0;
};

// Never answers; only the request's time limit or abort signal ends it.
struct Hang {};

using Step = std::variant<Answer, Rejection, Hang>;

// One request and what became of it.
struct Exchange {
  base::FetchRequest request;
  std::size_t piecesRead = 0;
  bool bodyCancelled = false;
  bool ended = false;  // the body was read to its end, cancelled, or the exchange failed
  std::optional<base::Error> failure;

  // Pending promises, dropped once settled.
  std::optional<base::Promise<base::FetchResponse>> head;
  std::optional<base::Promise<std::optional<std::string>>> read;
  std::vector<base::Cancel> timers;
  std::function<void()> stopListening;

  void finish() {
    ended = true;
    for (auto& cancel : timers) cancel();
    timers.clear();
    if (stopListening) stopListening();
    stopListening = nullptr;
  }

  // The time limit or the abort signal ends the whole exchange, body included.
  void fail(base::Error error) {
    if (ended) return;
    failure = error;
    if (head) std::exchange(head, std::nullopt)->reject(error);
    if (read) std::exchange(read, std::nullopt)->reject(error);
    finish();
  }
};

class FakeFetcher {
 public:
  explicit FakeFetcher(base::LoopPorts loop) : state_(std::make_shared<State>()) {
    state_->loop = std::move(loop);
  }

  FakeFetcher& answer(Answer answer) { return then(std::move(answer)); }
  FakeFetcher& reject(std::string name, std::int64_t delayMs = 0) {
    return then(Rejection{std::move(name), delayMs});
  }
  FakeFetcher& hang() { return then(Hang{}); }
  FakeFetcher& then(Step step) {
    state_->script.push_back(std::move(step));
    return *this;
  }
  // What every request gets once the script has run out (otherwise such a
  // request fails the test).
  FakeFetcher& otherwise(Step step) {
    state_->fallback = std::move(step);
    return *this;
  }

  base::Fetcher port() const {
    return
        [state = state_](base::FetchRequest request) { return state->fetch(std::move(request)); };
  }

  std::size_t count() const { return state_->exchanges.size(); }
  const Exchange& exchange(std::size_t index) const { return *state_->exchanges.at(index); }
  const base::FetchRequest& request(std::size_t index) const { return exchange(index).request; }

 private:
  class Body : public base::BodyStream {
   public:
    Body(std::shared_ptr<Exchange> exchange, Answer answer, base::LoopPorts loop)
        : exchange_(std::move(exchange)),
          pieces_(answer.pieces.begin(), answer.pieces.end()),
          answer_(std::move(answer)),
          loop_(std::move(loop)) {}

    base::Promise<std::optional<std::string>> read() override {
      auto& exchange = *exchange_;
      if (exchange.bodyCancelled) return base::Promise<std::optional<std::string>>::resolved({});
      if (exchange.failure) {
        return base::Promise<std::optional<std::string>>::rejected(*exchange.failure);
      }
      if (exchange.read) {
        ADD_FAILURE() << "a body read while the previous read is pending";
        return *exchange.read;
      }
      if (pieces_.empty()) {
        if (answer_.breakWith) {
          exchange.fail(base::namedError(*answer_.breakWith));
          return base::Promise<std::optional<std::string>>::rejected(*exchange.failure);
        }
        exchange.finish();
        return base::Promise<std::optional<std::string>>::resolved({});
      }
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      ++exchange.piecesRead;
      if (answer_.pieceDelayMs <= 0) {
        return base::Promise<std::optional<std::string>>::resolved(std::move(piece));
      }
      base::Promise<std::optional<std::string>> pending;
      exchange.read = pending;
      std::weak_ptr<Exchange> weak = exchange_;
      exchange.timers.push_back(loop_.after(answer_.pieceDelayMs, [weak, piece] {
        auto alive = weak.lock();
        if (alive && alive->read) std::exchange(alive->read, std::nullopt)->resolve(piece);
      }));
      return pending;
    }

    void cancel() override {
      exchange_->bodyCancelled = true;
      if (exchange_->read) std::exchange(exchange_->read, std::nullopt)->resolve(std::nullopt);
      exchange_->finish();
    }

   private:
    std::shared_ptr<Exchange> exchange_;
    std::deque<std::string> pieces_;
    Answer answer_;
    base::LoopPorts loop_;
  };

  struct State {
    base::LoopPorts loop;
    std::deque<Step> script;
    std::optional<Step> fallback;
    std::vector<std::shared_ptr<Exchange>> exchanges;

    base::Cancel after(std::int64_t ms, std::function<void()> task) {
      if (!loop.after) {
        ADD_FAILURE() << "FakeFetcher needs the loop's timers for delays and time limits";
        return [] {};
      }
      return loop.after(ms, std::move(task));
    }

    base::Promise<base::FetchResponse> fetch(base::FetchRequest request) {
      auto exchange = std::make_shared<Exchange>();
      exchange->request = std::move(request);
      exchanges.push_back(exchange);
      base::Promise<base::FetchResponse> head;
      exchange->head = head;

      const auto& signal = exchange->request.signal;
      if (signal.aborted()) {
        exchange->fail(signal.reason());
        return head;
      }
      std::weak_ptr<Exchange> weak = exchange;
      exchange->stopListening = signal.onAbort([weak] {
        if (auto alive = weak.lock()) alive->fail(alive->request.signal.reason());
      });
      if (auto limit = exchange->request.timeLimitMs) {
        exchange->timers.push_back(after(*limit, [weak] {
          if (auto alive = weak.lock())
            alive->fail(base::namedError(std::string(base::kTimeoutError)));
        }));
      }

      std::optional<Step> step;
      if (!script.empty()) {
        step = std::move(script.front());
        script.pop_front();
      } else if (fallback) {
        step = fallback;
      } else {
        ADD_FAILURE() << "unscripted request: " << exchange->request.method << " "
                      << exchange->request.url;
        exchange->fail(base::namedError(std::string(base::kNetworkError)));
        return head;
      }

      if (auto* rejection = std::get_if<Rejection>(&*step)) {
        auto name = rejection->name;
        deliver(exchange, rejection->delayMs, [weak, name] {
          if (auto alive = weak.lock()) alive->fail(base::namedError(name));
        });
      } else if (auto* answer = std::get_if<Answer>(&*step)) {
        const auto delayMs = answer->delayMs;
        auto response = std::make_shared<base::FetchResponse>();
        response->status = answer->status;
        response->headers = answer->headers;
        response->body = std::make_shared<Body>(exchange, std::move(*answer), loop);
        deliver(exchange, delayMs, [weak, response] {
          auto alive = weak.lock();
          if (alive && alive->head) std::exchange(alive->head, std::nullopt)->resolve(*response);
        });
      }
      return head;
    }

    void deliver(const std::shared_ptr<Exchange>& exchange, std::int64_t delayMs,
                 std::function<void()> task) {
      if (delayMs <= 0) {
        task();
      } else {
        exchange->timers.push_back(after(delayMs, std::move(task)));
      }
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace tomlet::fakes
