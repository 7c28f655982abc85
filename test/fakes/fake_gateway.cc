/*
 * Runs an in-process gRPC server for the gateway service that tests script and inspect. Every
 * reactor and every FakeGateway or CommandStream accessor works on one Shared object under a
 * single mutex. Each change bumps an event counter and notifies its condition variable, which
 * wakes waiting test calls. The command stream is served raw by StreamReactor, which queues pushed
 * bytes and writes them one at a time. A unary call finishes at once through the context's default
 * reactor, or through a self-owning HeldCall when held; a synchronous command request streams a
 * precomputed SyncAnswer through a SyncWriter.
 */
#include "fakes/fake_gateway.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "gateway/gateway.grpc.pb.h"

namespace fakes {

namespace internal {

class HeldCall;
class SyncWriter;

// Size of every per-method array, indexed by static_cast<size_t>(Method); it equals the number of
// Method enumerators and must grow with them.
constexpr size_t kMethods = 6;

// A planned failure for one method; TakeFailure counts `remaining` down and drops the plan when it
// reaches zero.
struct Failure {
  grpc::Status status;
  int remaining = -1;  // negative: for ever
};

// Everything the gateway's reactors and the test share, under one lock.
struct Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t events = 0;  // bumped (under mu) on every event, for WaitFor

  // Ack sent on success, per method; the constructor fills every slot with SUCCESS.
  std::array<api::Ack, kMethods> acks;
  // Empty slot: the method answers normally.
  std::array<std::optional<Failure>, kMethods> failures;
  std::array<bool, kMethods> hold{};
  // When set, ReceiveCommand ends each new stream with this status right after starting its first
  // read.
  std::optional<grpc::Status> end_new_streams;
  // Left empty, a sync request gets a default SyncAnswer: no command, then OK.
  SyncResponder sync_responder;
  bool recording = true;  // keep calls and messages (off: count only)

  std::vector<CallRecord> calls;
  std::vector<gateway::Update> updates;
  // Counted on every value update, even while `recording` is off.
  size_t update_count = 0;
  std::vector<gateway::Trigger> triggers;
  std::vector<gateway::ActionResponse> action_responses;
  std::vector<gateway::CommandRequest> async_requests;
  std::vector<gateway::CommandRequest> sync_requests;

  // Owns every stream reactor, in opening order; NextStream reads it by index. Reactors also hold
  // Shared, so the destructor clears this to break the cycle.
  std::vector<std::shared_ptr<StreamReactor>> streams;
  // Calls in progress that own themselves until their OnDone.
  std::map<const void*, std::shared_ptr<void>> live;
  // Held calls not yet finished; the same objects are owned through `live`, which keeps these raw
  // pointers valid.
  std::set<HeldCall*> held;

  // Caller holds mu.
  void Event() {
    // The counter lets WaitFor notice an event that came between reading it and starting to wait.
    ++events;
    cv.notify_all();
  }

  // The failure planned for the next call of `m`, if any (caller holds mu).
  std::optional<grpc::Status> TakeFailure(Method m) {
    // Example: remaining 2 gives the status twice, then the plan is reset and the third call gets
    // nothing. A negative count never reaches zero, so it fails every call.
    auto& f = failures[static_cast<size_t>(m)];
    if (!f) return std::nullopt;
    grpc::Status status = f->status;
    if (f->remaining > 0 && --f->remaining == 0) f.reset();
    return status;
  }
};

// Copies the client's metadata; keys and values are not null-terminated, so each string is built
// from data and size. The multimap keeps repeated keys.
CallRecord Record(Method method, const grpc::CallbackServerContext* ctx) {
  CallRecord rec;
  rec.method = method;
  for (const auto& [key, value] : ctx->client_metadata()) {
    rec.metadata.emplace(std::string(key.data(), key.size()),
                         std::string(value.data(), value.size()));
  }
  return rec;
}

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Joins all slices into one string; if Dump fails the result is empty.
std::string FromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

// One command stream, raw on the wire so that tests can send garbage. Writes
// are queued and issued one at a time; Finish is called exactly once, when
// no write is in flight.
class StreamReactor : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamReactor(std::shared_ptr<Shared> shared, CallRecord call)
      : shared_(std::move(shared)), call_(std::move(call)) {}

  // Each successful OnReadDone starts the next read, so one read stays outstanding until the
  // client half-closes.
  void Start() { StartRead(&in_); }

  // Only the caller that finds no write in flight starts one; the rest only queue and OnWriteDone
  // drains them. The pointer to front() stays valid because push_back on a deque keeps references
  // and only OnWriteDone pops. StartWrite runs outside the lock so that a reaction taking mu on
  // this thread cannot deadlock.
  bool Push(std::string bytes) {
    grpc::ByteBuffer* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (finished_ || end_ || done_) return false;
      out_.push_back(ToBuffer(bytes));
      if (writing_) return true;
      writing_ = true;
      next = &out_.front();
    }
    StartWrite(next);
    return true;
  }

  // A second End, or End after the call ended, is ignored. Setting end_ makes later Push calls
  // fail even while queued writes still drain.
  void End(grpc::Status status) {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (finished_ || end_ || done_) return;
      end_ = status;
      if (writing_) return;  // OnWriteDone finishes
      finished_ = true;
    }
    Finish(status);
  }

  void OnReadDone(bool ok) override {
    // The client half-closed or the call failed: no further read is started.
    if (!ok) {
      std::lock_guard<std::mutex> lock(shared_->mu);
      reads_done_ = true;
      shared_->Event();
      return;
    }
    api::Ack ack;
    // A message that does not parse as an Ack is dropped, but still counts as an event.
    const bool parsed = ack.ParseFromString(FromBuffer(in_));
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (parsed) acks_.push_back(std::move(ack));
      shared_->Event();
    }
    // The next read reuses in_, which is free again because its bytes were already parsed.
    StartRead(&in_);
  }

  // Example: End while two writes are queued: the first completion starts the second, and the
  // second, finding the queue empty and end_ set, calls Finish(end_). A failed write drops the
  // queue and finishes with end_ or CANCELLED.
  void OnWriteDone(bool ok) override {
    grpc::ByteBuffer* next = nullptr;
    std::optional<grpc::Status> finish;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      out_.pop_front();
      if (!ok) out_.clear();
      if (!out_.empty()) {
        next = &out_.front();
      } else {
        writing_ = false;
        if (!finished_ && (end_ || cancelled_ || !ok)) {
          finished_ = true;
          finish = end_ ? *end_ : grpc::Status::CANCELLED;
        }
      }
    }
    if (next != nullptr) {
      StartWrite(next);
    } else if (finish) {
      Finish(*finish);
    }
  }

  // With a write in flight, the OnWriteDone that follows sees cancelled_ and finishes the call.
  void OnCancel() override {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      cancelled_ = true;
      shared_->Event();
      if (finished_ || writing_) return;
      finished_ = true;
    }
    Finish(grpc::Status::CANCELLED);
  }

  // After this, Push and End do nothing; the reactor object lives on in `streams` and in test
  // handles.
  void OnDone() override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    done_ = true;
    shared_->Event();
  }

  // Accessors for CommandStream (callers hold shared_->mu where noted).
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const CallRecord& call() const { return call_; }
  std::vector<api::Ack>& acks() { return acks_; }  // holds mu
  size_t& acks_taken() { return acks_taken_; }     // holds mu
  bool done() const { return done_; }              // holds mu
  bool cancelled() const { return cancelled_; }    // holds mu

 private:
  const std::shared_ptr<Shared> shared_;
  const CallRecord call_;
  grpc::ByteBuffer in_;
  std::deque<grpc::ByteBuffer> out_;  // front() is the write in flight
  bool writing_ = false;
  bool finished_ = false;
  bool reads_done_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  // Status requested by End, applied once the write queue is empty.
  std::optional<grpc::Status> end_;
  std::vector<api::Ack> acks_;
  // Index of the next Ack that NextAck returns; kept here so all handles of one stream share it.
  size_t acks_taken_ = 0;
};

// A unary call held unanswered until released or cancelled.
class HeldCall : public grpc::ServerUnaryReactor {
 public:
  // reply_ is the response message gRPC passed to the handler; it is filled only when Release
  // answers.
  HeldCall(std::shared_ptr<Shared> shared, Method method, api::Ack* reply)
      : shared_(std::move(shared)), method_(method), reply_(reply) {}

  // Answers as the gateway would now (caller does not hold mu).
  void Release() {
    // The failure or Ack is chosen at release time, so a SetAck or FailCalls made while the call
    // was held applies. finished_ lets Release or OnCancel, whichever comes first, call Finish,
    // and no other call does.
    grpc::Status status;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (finished_) return;
      finished_ = true;
      shared_->held.erase(this);
      if (auto failure = shared_->TakeFailure(method_)) {
        status = *failure;
      } else {
        *reply_ = shared_->acks[static_cast<size_t>(method_)];
      }
    }
    Finish(status);
  }

  void OnCancel() override {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      // Already answered by Release; a second Finish must not follow.
      if (finished_) return;
      finished_ = true;
      shared_->held.erase(this);
      shared_->Event();
    }
    Finish(grpc::Status::CANCELLED);
  }

  // `self` is declared before the lock guard, so the lock is released before the last owner goes
  // and frees this object along with its reference to Shared and its mutex.
  void OnDone() override {
    std::shared_ptr<void> self;
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->held.erase(this);
    auto it = shared_->live.find(this);
    if (it != shared_->live.end()) {
      self = std::move(it->second);  // freed when this returns
      shared_->live.erase(it);
    }
    shared_->Event();
  }

 private:
  const std::shared_ptr<Shared> shared_;
  const Method method_;
  api::Ack* const reply_;
  bool finished_ = false;  // under shared_->mu
};

// The answer stream of one synchronous command request. One write at a
// time; Finish exactly once, never while a write is in flight.
class SyncWriter : public grpc::ServerWriteReactor<gateway::AgentCommand> {
 public:
  // Uses its own mu_ for write state; Shared's mutex only guards `live`.
  SyncWriter(std::shared_ptr<Shared> shared, SyncAnswer answer)
      : shared_(std::move(shared)), answer_(std::move(answer)) {}

  // Writes the first command, or ends the call at once when there is none and keep_open is false.
  void Start() { Step(true); }

  // A failed write ends the call with CANCELLED on the next Step.
  void OnWriteDone(bool ok) override { Step(ok); }

  void OnCancel() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      // With a write in flight, the Step from its OnWriteDone sees cancelled_ and finishes.
      if (writing_ || finished_) return;
      finished_ = true;
    }
    Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // Same ownership hand-off as in HeldCall::OnDone: the object is freed after the lock is
    // released.
    std::shared_ptr<void> self;
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->live.find(this);
    if (it != shared_->live.end()) {
      self = std::move(it->second);  // freed when this returns
      shared_->live.erase(it);
    }
    shared_->Event();
  }

 private:
  // After the previous write (or at the start): the next write, the end of
  // the answer, or nothing more (keep_open).
  void Step(bool ok) {
    // Example: two commands, keep_open false, status OK: Start writes commands[0], the first
    // OnWriteDone writes commands[1], the second finishes with OK. With keep_open the call stays
    // open after the last write until the client cancels.
    const gateway::AgentCommand* next = nullptr;
    grpc::Status status;
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
      if (finished_) return;
      if (!ok || cancelled_) {
        status = grpc::Status::CANCELLED;
      } else if (next_ < answer_.commands.size()) {
        // Pointer into answer_, which is never changed after construction, so it stays valid
        // during the write.
        next = &answer_.commands[next_++];
        writing_ = true;
      } else if (answer_.keep_open) {
        return;
      } else {
        status = answer_.status;
      }
      // No write started means the call ends now, so finished_ is set before Finish runs outside
      // the lock.
      if (next == nullptr) finished_ = true;
    }
    if (next != nullptr) {
      StartWrite(next);
    } else {
      Finish(status);
    }
  }

  const std::shared_ptr<Shared> shared_;
  SyncAnswer answer_;
  std::mutex mu_;
  // Index of the next command in answer_ to write.
  size_t next_ = 0;
  bool writing_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace internal

using internal::Shared;

// ---------------------------------------------------------------------------

const char* MethodPath(Method method) {
  // Full gRPC method paths; a value outside the enum gives an empty string.
  switch (method) {
    case Method::kReceiveCommand:
      return "/gateway.Gateway/ReceiveCommand";
    case Method::kSendValueUpdate:
      return "/gateway.Gateway/SendValueUpdate";
    case Method::kSendActionResponse:
      return "/gateway.Gateway/SendActionResponse";
    case Method::kSendEventTrigger:
      return "/gateway.Gateway/SendEventTrigger";
    case Method::kSendSyncCommandRequest:
      return "/gateway.Gateway/SendSyncCommandRequest";
    case Method::kSendAsyncCommandRequest:
      return "/gateway.Gateway/SendAsyncCommandRequest";
  }
  return "";
}

// Nothing when the key is absent from the recorded metadata.
std::optional<std::string> CallRecord::Get(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

// The command stream is registered raw (bytes in, bytes out); the other
// methods typed.
using ServiceBase = gateway::Gateway::WithRawCallbackMethod_ReceiveCommand<
    gateway::Gateway::WithCallbackMethod_SendValueUpdate<
        gateway::Gateway::WithCallbackMethod_SendActionResponse<
            gateway::Gateway::WithCallbackMethod_SendEventTrigger<
                gateway::Gateway::WithCallbackMethod_SendSyncCommandRequest<
                    gateway::Gateway::WithCallbackMethod_SendAsyncCommandRequest<
                        gateway::Gateway::Service>>>>>>;

// Handlers run on gRPC's callback threads and touch Shared only under its mutex.
class FakeGateway::Service : public ServiceBase {
 public:
  explicit Service(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ReceiveCommand(
      grpc::CallbackServerContext* ctx) override {
    // The stream is recorded and registered before Start, so a test blocked in NextStream may get
    // it while its first read is being started.
    CallRecord rec = internal::Record(Method::kReceiveCommand, ctx);
    auto reactor = std::make_shared<internal::StreamReactor>(shared_, rec);
    std::optional<grpc::Status> end_at_once;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->calls.push_back(std::move(rec));
      shared_->streams.push_back(reactor);
      end_at_once = shared_->end_new_streams;
      shared_->Event();
    }
    reactor->Start();
    // End runs after Start so a read is outstanding, and outside the lock because End takes mu
    // itself. The returned pointer stays owned by `streams`.
    if (end_at_once) reactor->End(*end_at_once);
    return reactor.get();
  }

  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx,
                                            const gateway::Update* req, api::Ack* reply) override {
    // The update is always counted but kept only while recording; action responses, triggers and
    // async requests below are kept either way.
    return Unary(Method::kSendValueUpdate, ctx, reply, [&](Shared& s) {
      ++s.update_count;
      if (s.recording) s.updates.push_back(*req);
    });
  }

  grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* ctx,
                                               const gateway::ActionResponse* req,
                                               api::Ack* reply) override {
    return Unary(Method::kSendActionResponse, ctx, reply,
                 [&](Shared& s) { s.action_responses.push_back(*req); });
  }

  grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* ctx,
                                             const gateway::Trigger* req,
                                             api::Ack* reply) override {
    return Unary(Method::kSendEventTrigger, ctx, reply,
                 [&](Shared& s) { s.triggers.push_back(*req); });
  }

  grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* ctx,
                                                    const gateway::CommandRequest* req,
                                                    api::Ack* reply) override {
    return Unary(Method::kSendAsyncCommandRequest, ctx, reply,
                 [&](Shared& s) { s.async_requests.push_back(*req); });
  }

  grpc::ServerWriteReactor<gateway::AgentCommand>* SendSyncCommandRequest(
      grpc::CallbackServerContext* ctx, const gateway::CommandRequest* req) override {
    // Unlike the unary methods, this records the call even with recording off.
    CallRecord rec = internal::Record(Method::kSendSyncCommandRequest, ctx);
    SyncResponder responder;
    std::optional<grpc::Status> failure;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->calls.push_back(std::move(rec));
      shared_->sync_requests.push_back(*req);
      // A planned failure wins: the responder is not called and the call ends with the failure
      // status and no command.
      failure = shared_->TakeFailure(Method::kSendSyncCommandRequest);
      responder = shared_->sync_responder;
      shared_->Event();
    }
    SyncAnswer answer;
    if (failure) {
      answer.status = *failure;
    } else if (responder) {
      // The responder is copied under the lock and called outside it, so it may use the
      // FakeGateway accessors.
      answer = responder(*req);
    }
    auto writer = std::make_shared<internal::SyncWriter>(shared_, std::move(answer));
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      // Registered in `live` before Start, because Start may finish the call and OnDone must then
      // find the writer to release it.
      shared_->live.emplace(writer.get(), writer);
    }
    writer->Start();
    return writer.get();
  }

 private:
  template <typename RecordFn>
  grpc::ServerUnaryReactor* Unary(Method method, grpc::CallbackServerContext* ctx, api::Ack* reply,
                                  RecordFn record) {
    // Runs wholly under mu, including the `record` lambda, so a call's record and its event appear
    // together.
    const size_t m = static_cast<size_t>(method);
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->recording) shared_->calls.push_back(internal::Record(method, ctx));
    record(*shared_);
    shared_->Event();
    // A held call leaves `reply` untouched and takes no planned failure now; both are chosen at
    // Release.
    if (shared_->hold[m]) {
      auto held = std::make_shared<internal::HeldCall>(shared_, method, reply);
      shared_->live.emplace(held.get(), held);
      shared_->held.insert(held.get());
      return held.get();
    }
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    // Not held: answered before returning, with a planned failure if one remains, else the
    // method's Ack.
    if (auto failure = shared_->TakeFailure(method)) {
      reactor->Finish(*failure);
    } else {
      *reply = shared_->acks[m];
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }

  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------

FakeGateway::FakeGateway() : shared_(std::make_shared<Shared>()) {
  // Tests create and drop gateways and channels all the time; keeping the
  // gRPC library up for the whole process spares it a shutdown and restart
  // between two tests (possibly while a callback of the last one still
  // runs).
  static const bool kLibraryKept = [] {
    // Runs once per process through the static initializer and is never matched by grpc_shutdown.
    grpc_init();
    return true;
  }();
  (void)kLibraryKept;
  // Every method answers SUCCESS until SetAck says otherwise.
  api::Ack success;
  success.set_status(api::SUCCESS);
  shared_->acks.fill(success);
  service_ = std::make_unique<Service>(shared_);

  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port; BuildAndStart writes it into port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // Accept the agent's keep-alive pings, also on idle connections.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Pings are accepted as often as once per second without data.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // Zero disables the limit on pings the server would count as misbehaviour, so frequent
  // keep-alives never close the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.RegisterService(service_.get());
  // server_ is null if the server failed to start; the destructor checks for that.
  server_ = builder.BuildAndStart();
}

FakeGateway::~FakeGateway() {
  // Nothing to stop when the server never started.
  if (!server_) return;
  // Streams and held calls never end by themselves: cancel everything now.
  server_->Shutdown(std::chrono::system_clock::now());
  // After Wait no handler is running, so clearing below races with no callback.
  server_->Wait();
  // Streams refer to the shared state and it to them: break the cycle. Test
  // handles keep their own streams.
  std::lock_guard<std::mutex> lock(shared_->mu);
  // Destroying reactors here leaves Shared alive, since shared_ still owns it and the mutex held
  // by this lock.
  shared_->streams.clear();
  shared_->live.clear();
}

std::string FakeGateway::Address() const { return "127.0.0.1:" + std::to_string(port_); }

int FakeGateway::Port() const { return port_; }

// Example: with two streams opened, the first two calls return streams[0] and streams[1], and a
// third waits for another stream until `timeout`, then returns nullptr.
std::shared_ptr<CommandStream> FakeGateway::NextStream(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  if (!shared_->cv.wait_for(lock, timeout,
                            [&] { return shared_->streams.size() > next_stream_; })) {
    return nullptr;
  }
  // Built with new because the CommandStream constructor is private and only this friend class can
  // reach it.
  return std::shared_ptr<CommandStream>(new CommandStream(shared_->streams[next_stream_++]));
}

size_t FakeGateway::StreamCount() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->streams.size();
}

// nullopt stops ending new streams; streams already ended stay ended.
void FakeGateway::EndNewStreams(std::optional<grpc::Status> status) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->end_new_streams = std::move(status);
}

void FakeGateway::SetAck(Method method, api::Ack ack) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->acks[static_cast<size_t>(method)] = std::move(ack);
}

void FakeGateway::FailCalls(Method method, grpc::Status status, int times) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  auto& f = shared_->failures[static_cast<size_t>(method)];
  // An OK status or zero times clears the plan, so TakeFailure never sees a zero count.
  if (status.ok() || times == 0) {
    f.reset();
  } else {
    f = internal::Failure{std::move(status), times};
  }
}

// Turning hold off does not answer calls already held; ReleaseHeld does that.
void FakeGateway::HoldCalls(Method method, bool hold) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->hold[static_cast<size_t>(method)] = hold;
}

// Owners are collected under the lock and Release runs outside it, since Release takes mu itself.
// A call cancelled in between returns at its finished_ check.
void FakeGateway::ReleaseHeld() {
  // Each held call stays alive while it is answered: it owns itself (in
  // `live`) until its OnDone, which cannot come before its Finish.
  std::vector<std::shared_ptr<internal::HeldCall>> held;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    for (internal::HeldCall* call : shared_->held) {
      auto it = shared_->live.find(call);
      if (it != shared_->live.end()) {
        held.push_back(std::static_pointer_cast<internal::HeldCall>(it->second));
      }
    }
  }
  for (auto& call : held) call->Release();
}

size_t FakeGateway::HeldCount() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->held.size();
}

// Applies only to requests that arrive after this call.
void FakeGateway::SetSyncResponder(SyncResponder responder) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->sync_responder = std::move(responder);
}

// Copies, so the test can read them while the server keeps appending.
std::vector<gateway::Update> FakeGateway::Updates() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->updates;
}

std::vector<gateway::Trigger> FakeGateway::Triggers() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->triggers;
}

std::vector<gateway::ActionResponse> FakeGateway::ActionResponses() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->action_responses;
}

std::vector<gateway::CommandRequest> FakeGateway::AsyncRequests() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->async_requests;
}

std::vector<gateway::CommandRequest> FakeGateway::SyncRequests() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->sync_requests;
}

std::vector<CallRecord> FakeGateway::Calls() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->calls;
}

size_t FakeGateway::UpdateCount() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->update_count;
}

void FakeGateway::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->recording = on;
}

// `events` is read before `pred`, so an event after that read ends the wait. Waits are capped at
// 50 ms for conditions that change without an event. Example: a 120 ms timeout waits at most 50,
// 50 and 20 ms between checks.
bool FakeGateway::WaitFor(const std::function<bool()>& pred,
                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      seen = shared_->events;
    }
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)),
                           [&] { return shared_->events != seen; });
  }
}

// ---------------------------------------------------------------------------

CommandStream::CommandStream(std::shared_ptr<internal::StreamReactor> reactor)
    : reactor_(std::move(reactor)) {}

// Sends the serialized command as one message.
bool CommandStream::Push(const gateway::AgentCommand& cmd) {
  return reactor_->Push(cmd.SerializeAsString());
}

bool CommandStream::PushRaw(std::string bytes) { return reactor_->Push(std::move(bytes)); }

void CommandStream::End(grpc::Status status) { reactor_->End(std::move(status)); }

// Ack positions live in the reactor, so all handles of one stream share them; each Ack is returned
// once, in arrival order.
std::optional<api::Ack> CommandStream::NextAck(std::chrono::milliseconds timeout) {
  const auto& shared = reactor_->shared();
  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->cv.wait_for(lock, timeout,
                           [&] { return reactor_->acks().size() > reactor_->acks_taken(); })) {
    return std::nullopt;
  }
  return reactor_->acks()[reactor_->acks_taken()++];
}

std::vector<api::Ack> CommandStream::Acks() const {
  std::lock_guard<std::mutex> lock(reactor_->shared()->mu);
  return reactor_->acks();
}

// Counts every Ack received, including those NextAck already returned.
bool CommandStream::WaitForAcks(size_t n, std::chrono::milliseconds timeout) const {
  const auto& shared = reactor_->shared();
  std::unique_lock<std::mutex> lock(shared->mu);
  return shared->cv.wait_for(lock, timeout, [&] { return reactor_->acks().size() >= n; });
}

bool CommandStream::Done() const {
  std::lock_guard<std::mutex> lock(reactor_->shared()->mu);
  return reactor_->done();
}

bool CommandStream::WaitDone(std::chrono::milliseconds timeout) const {
  const auto& shared = reactor_->shared();
  std::unique_lock<std::mutex> lock(shared->mu);
  return shared->cv.wait_for(lock, timeout, [&] { return reactor_->done(); });
}

bool CommandStream::Cancelled() const {
  std::lock_guard<std::mutex> lock(reactor_->shared()->mu);
  return reactor_->cancelled();
}

// The reference stays valid as long as this handle holds the reactor.
const CallRecord& CommandStream::Call() const { return reactor_->call(); }

// ---------------------------------------------------------------------------

gateway::AgentCommand ComStateCommand(gateway::ComState::ComStatus status, std::string msg) {
  // Each builder below returns a command with only its own field set.
  gateway::AgentCommand cmd;
  cmd.mutable_communicationstatus()->set_status(status);
  cmd.mutable_communicationstatus()->set_msg(std::move(msg));
  return cmd;
}

gateway::AgentCommand ThingCommand(uint64_t thing_id) {
  gateway::AgentCommand cmd;
  cmd.mutable_thing()->mutable_id()->set_thingid(thing_id);
  return cmd;
}

gateway::AgentCommand PropertyCommand(uint64_t thing_id, std::string name) {
  gateway::AgentCommand cmd;
  cmd.mutable_property()->mutable_id()->set_thingid(thing_id);
  cmd.mutable_property()->mutable_id()->set_name(std::move(name));
  return cmd;
}

gateway::AgentCommand DeleteCommand(uint64_t thing_id, std::string name) {
  gateway::AgentCommand cmd;
  // Protobuf's C++ code appends an underscore to a field named after a C++ keyword.
  cmd.mutable_delete_()->mutable_id()->set_thingid(thing_id);
  cmd.mutable_delete_()->mutable_id()->set_name(std::move(name));
  return cmd;
}

gateway::AgentCommand WriteCommand(uint64_t thing_id, std::string name,
                                   google::protobuf::Value value) {
  gateway::AgentCommand cmd;
  cmd.mutable_write()->mutable_id()->set_thingid(thing_id);
  cmd.mutable_write()->mutable_id()->set_name(std::move(name));
  *cmd.mutable_write()->mutable_value() = std::move(value);
  return cmd;
}

gateway::AgentCommand WritesCommand(std::vector<gateway::Write> writes) {
  gateway::AgentCommand cmd;
  gateway::Writes* all = cmd.mutable_writes();
  // The writes are kept in their given order.
  for (auto& w : writes) *all->add_writes() = std::move(w);
  return cmd;
}

gateway::AgentCommand ActionCommand(uint64_t thing_id, std::string name, std::string action_id) {
  gateway::AgentCommand cmd;
  cmd.mutable_action()->mutable_id()->set_thingid(thing_id);
  cmd.mutable_action()->mutable_id()->set_name(std::move(name));
  cmd.mutable_action()->mutable_request()->set_action_id(std::move(action_id));
  return cmd;
}

gateway::AgentCommand ConfigCommand(uint64_t thing_id,
                                    std::optional<google::protobuf::Struct> value) {
  gateway::AgentCommand cmd;
  cmd.mutable_config()->mutable_id()->set_thingid(thing_id);
  // Without a value the config carries only the thing id.
  if (value) *cmd.mutable_config()->mutable_value() = std::move(*value);
  return cmd;
}

}  // namespace fakes
