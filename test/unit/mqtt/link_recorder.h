#pragma once

// LinkRecorder: collects what a ThingClient reports (status words, link
// errors, delivered messages) in one ordered list and lets a test wait for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/errors.h"
#include "mqtt/thing_client.h"

namespace mqttlink::testing {

struct LinkEvent {
  std::string kind;     // "status", "error", "registration", "value", "connection"
  std::string text;     // status word, error kind text, or topic
  std::string payload;  // message payload
  agentkit::Error error_kind;
  agentkit::Error cause;
};

class LinkRecorder {
 public:
  StatusCallback OnStatus() {
    return [this](Status s) { Add({"status", std::string(s.String()), "", {}, {}}); };
  }
  ErrorCallback OnError() {
    return [this](const agentkit::Error& kind, const agentkit::Error& cause) {
      Add({"error", kind.Message(), "", kind, cause});
    };
  }
  RegistrationCallback OnRegistration(std::string tag = "registration") {
    return [this, tag](const std::string& payload) { Add({tag, "", payload, {}, {}}); };
  }
  UpdateCallback OnUpdate(std::string tag) {
    return [this, tag](const std::string& topic, const std::string& payload) {
      Add({tag, topic, payload, {}, {}});
    };
  }

  void Add(LinkEvent e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  std::vector<LinkEvent> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  // Events of one kind, in order.
  std::vector<LinkEvent> Of(const std::string& kind) const {
    std::vector<LinkEvent> out;
    for (auto& e : Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (auto& e : Of("status")) out.push_back(e.text);
    return out;
  }

  // Waits until `done(events)` holds; false after `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<LinkEvent>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // Waits for at least `n` events of `kind` (and `text`, when given).
  bool WaitFor(const std::string& kind, const std::string& text = "", size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitUntil(
        [&](const std::vector<LinkEvent>& events) {
          size_t count = 0;
          for (auto& e : events) {
            if (e.kind == kind && (text.empty() || e.text == text)) ++count;
          }
          return count >= n;
        },
        timeout);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LinkEvent> events_;
};

}  // namespace mqttlink::testing
