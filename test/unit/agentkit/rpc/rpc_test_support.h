/*
 * Test helpers for the gateway link tests. LogCapture swaps the process-wide logger for one whose
 * sink splits each line into level, message and fields. RecordingAgent turns every call into an
 * event text and returns whatever hook a test set for that operation. ManualSignals and Gate let a
 * test decide when a blocked thread continues. Every WaitFor blocks on a condition variable that
 * is notified each time an entry or event is added, and gives up after its timeout. A LogCapture
 * must exist before the code whose log lines a test checks.
 */
#pragma once

// Shared fixtures of the gateway link tests: a log capture, a recording agent
// and an injectable signal source.

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/baseagent.h"
#include "agentkit/logger.h"
#include "agentkit/rpc/signal_watcher.h"

namespace rpctest {

using namespace std::chrono_literals;

// One log entry, split into its parts.
struct LogEntry {
  // The text between the first and second tab, such as "warn" or "debug".
  std::string level;
  std::string message;
  std::string fields;  // the JSON object, or empty
};

// Collects every log line of the process-wide logger while it lives.
class LogCapture {
 public:
  // The sink keeps a plain pointer back to this object. The Logger built on it replaces the
  // process-wide logger. The default threshold of debug means debug lines are captured too.
  explicit LogCapture(agentkit::LogLevel threshold = agentkit::LogLevel::kDebug)
      : sink_(std::make_shared<Sink>(this)) {
    agentkit::SetLogger(std::make_shared<agentkit::Logger>(sink_, threshold));
  }
  // Detach runs first and clears the sink's pointer under the sink's lock. The Logger still shares
  // the sink, so a line that arrives later is dropped instead of reaching this destroyed object. A
  // console logger at info level then takes over.
  ~LogCapture() {
    sink_->Detach();
    agentkit::SetLogger(agentkit::NewConsoleLogger(agentkit::LogLevel::kInfo));
  }

  // Returns a copy taken under mu_, so callers can loop over it while the sink keeps adding lines.
  std::vector<LogEntry> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // Entries with this message.
  std::vector<LogEntry> With(const std::string& message) const {
    std::vector<LogEntry> out;
    for (auto& e : Entries()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& message) const { return With(message).size(); }
  // The messages in order, optionally without debug entries.
  std::vector<std::string> Messages(bool with_debug = true) const {
    std::vector<std::string> out;
    for (auto& e : Entries()) {
      if (with_debug || e.level != "debug") out.push_back(e.message);
    }
    return out;
  }
  // The predicate counts the matching entries again on every wakeup, under mu_. With count 3 it
  // returns true once the third matching entry exists, or false when the timeout passes first.
  bool WaitFor(const std::string& message, size_t count = 1,
               std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (auto& e : entries_) n += e.message == message ? 1 : 0;
      return n >= count;
    });
  }

 private:
  // base_sink holds its own mutex_ while it calls sink_it_. Detach takes the same mutex_, so it
  // can never clear owner_ while a line is half delivered.
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(LogCapture* owner) : owner_(owner) {}
    void Detach() {
      std::lock_guard<std::mutex> lock(mutex_);
      owner_ = nullptr;
    }

   protected:
    // After Detach, lines are dropped here.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (owner_ == nullptr) return;
      owner_->Add(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    LogCapture* owner_;
  };

  // Only the tab positions matter. For "D T\twarn\tRestart\t{...}" the level is "warn", the
  // message is "Restart" and fields is the JSON. With no third tab, c is npos, the message runs to
  // the end of the line and fields stays empty.
  void Add(const std::string& line) {
    // date time \t level \t message [\t fields]
    LogEntry e;
    size_t a = line.find('\t');
    size_t b = line.find('\t', a + 1);
    size_t c = line.find('\t', b + 1);
    e.level = line.substr(a + 1, b - a - 1);
    e.message = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    if (c != std::string::npos) e.fields = line.substr(c + 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back(std::move(e));
    }
    // The notify comes after the lock is released, so woken waiters can take mu_ at once.
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogEntry> entries_;
  std::shared_ptr<Sink> sink_;
};

// An agent that records every call made to it ("Initialize", "Close",
// "HandleThing 7", "HandleAction 7 a1", ...) and whose answers tests choose.
class RecordingAgent : public agentkit::BaseAgent {
 public:
  // Return value (or behaviour) of each operation, by operation name
  // ("HandleWrite", ...). The hook gets the event text.
  using Hook = std::function<agentkit::Error(const std::string& event)>;

  // Keyed by operation name, such as "HandleThing", not by event text. A second On for the same
  // name replaces the first.
  void On(const std::string& operation, Hook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_[operation] = std::move(hook);
  }

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // rfind(prefix, 0) == 0 is a prefix test, so "HandleThing" counts both "HandleThing 1" and
  // "HandleThing 7".
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (auto& e : Events()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool WaitFor(const std::string& prefix, size_t count = 1,
               std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
      return n >= count;
    });
  }

  // The service passed to the most recent Initialize, or null before the first one.
  agentkit::ServicePtr service() const {
    std::lock_guard<std::mutex> lock(mu_);
    return service_;
  }
  agentkit::ContextPtr runToken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return run_;
  }

  agentkit::Error Close() override { return Call("Close", "Close"); }
  agentkit::Error HandleAction(const gateway::Action& a) override {
    return Call("HandleAction",
                "HandleAction " + std::to_string(a.id().thingid()) + " " + a.request().action_id());
  }
  agentkit::Error HandleComState(const gateway::ComState& s) override {
    return Call("HandleComState",
                "HandleComState " + gateway::ComState::ComStatus_Name(s.status()));
  }
  agentkit::Error HandleConfiguration(const gateway::Config& c) override {
    return Call("HandleConfiguration", "HandleConfiguration " + std::to_string(c.id().thingid()));
  }
  agentkit::Error HandleDelete(const gateway::Delete& d) override {
    return Call("HandleDelete", "HandleDelete " + std::to_string(d.id().thingid()));
  }
  agentkit::Error HandleProperty(const gateway::Property& p) override {
    return Call("HandleProperty",
                "HandleProperty " + std::to_string(p.id().thingid()) + " " + p.id().name());
  }
  agentkit::Error HandleThing(const gateway::Thing& t) override {
    return Call("HandleThing", "HandleThing " + std::to_string(t.id().thingid()));
  }
  agentkit::Error HandleWrite(const gateway::Write& w) override {
    return Call("HandleWrite",
                "HandleWrite " + std::to_string(w.id().thingid()) + " " + w.id().name());
  }
  // ctx and service are stored before Call runs the hook. A hook that calls service() during
  // Initialize therefore already gets this call's service.
  agentkit::Error Initialize(agentkit::ContextPtr ctx, agentkit::ServicePtr service) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      run_ = ctx;
      service_ = service;
    }
    return Call("Initialize", "Initialize");
  }

 private:
  // The event is recorded and the hook copied under mu_. The hook then runs outside the lock, so a
  // hook blocked on a Gate does not stall Events, Count or WaitFor. With no hook the result is a
  // default Error, which the tests' hooks also return for success.
  agentkit::Error Call(const std::string& operation, const std::string& event) {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(event);
      auto it = hooks_.find(operation);
      if (it != hooks_.end()) hook = it->second;
    }
    cv_.notify_all();
    return hook ? hook(event) : agentkit::Error();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<std::string, Hook> hooks_;
  agentkit::ServicePtr service_;
  agentkit::ContextPtr run_;
};

// A signal source that tests raise by hand.
class ManualSignals : public agentkit::rpc::SignalSource {
 public:
  // Only the latest signal is kept, and pending_ is never cleared, so every later Wait returns it
  // at once.
  void Raise(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = sig;
    cv_.notify_all();
  }
  // Once Stop has been called, Wait returns 0 even if a signal is pending.
  int Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || pending_ != 0; });
    return stopped_ ? 0 : pending_;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool stopped_ = false;
};

// A gate a hook can block on until the test opens it.
class Gate {
 public:
  // Open cannot be undone: every later Wait returns true at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened (true) or `timeout` (false).
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace rpctest
