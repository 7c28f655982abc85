/*
 * Runs the whole simulator as one object: ThingModel and AgentLink, a GatewayService on a gRPC
 * server, an HttpApi on a cpp-httplib server with its own listening thread, and a saver thread
 * that writes the state file. Start must come first. It loads the state, binds gRPC and then HTTP,
 * and rolls back the gRPC server if HTTP cannot bind. Stop undoes this in reverse order and writes
 * the state a final time. The saver and Save share saved_version_ under saver_mu_, so an unchanged
 * model is never rewritten.
 */
#include "gateway_sim.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agentkit/logger.h"

namespace gatewaysim {

namespace {

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Decides whether the HTTP API should refuse requests whose Host header is not a loopback name.
bool IsLoopbackAddress(const std::string& host) { return IsLoopbackHost(host) || host == "[::1]"; }

}  // namespace

GatewaySim::GatewaySim(GatewaySimOptions options) : options_(std::move(options)) {}

GatewaySim::~GatewaySim() { Stop(); }

std::string GatewaySim::GrpcAddress() const { return HostPort(options_.grpc_host, grpc_port_); }

std::string GatewaySim::DashboardURL() const {
  // A wildcard bind is reached through loopback from this machine.
  std::string host = options_.http_host;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return fmt::format("http://{}/", HostPort(host, http_port_));
}

agentkit::Error GatewaySim::Load() {
  // Without a state file the simulator starts empty and never saves.
  if (options_.state_file.empty()) return {};
  std::ifstream in(options_.state_file);
  if (!in) {
    // A missing file is a normal first run; any other open failure stops Start.
    if (errno == ENOENT) {
      agentkit::Log().Info("No state file yet, starting empty", {{"name", options_.state_file}});
      return {};
    }
    return agentkit::Errorf("cannot read state file {}: {}", options_.state_file,
                            std::strerror(errno));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Parses without throwing; malformed text gives a discarded value, which is checked next.
  nlohmann::json doc = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (doc.is_discarded()) {
    return agentkit::Errorf("cannot load state file {}: not valid JSON", options_.state_file);
  }
  if (agentkit::Error err = model_.LoadDocument(doc)) {
    return agentkit::WrapErrorf(err, "cannot load state file {}: {}", options_.state_file, err);
  }
  // Recording the loaded version keeps the saver from rewriting a file it has just read.
  saved_version_ = model_.Version();
  agentkit::Log().Info("State loaded", {{"name", options_.state_file}, {"info", model_.Size()}});
  return {};
}

agentkit::Error GatewaySim::Save() {
  if (options_.state_file.empty()) return {};
  // The version is taken before serializing. A change made while the file is being written then
  // leaves Version() ahead of saved_version_, so the next saver round writes again.
  const uint64_t version = model_.Version();
  const std::string text =
      model_.ToDocument().dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Writing a sibling file and renaming it over the target means a crash mid-write leaves the old
  // file whole.
  const std::string tmp = options_.state_file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << '\n';
    out.flush();
    if (!out) {
      return agentkit::Errorf("cannot write state file {}: {}", tmp, std::strerror(errno));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, options_.state_file, ec);
  if (ec)
    return agentkit::Errorf("cannot replace state file {}: {}", options_.state_file, ec.message());
  // Taken only after the file work, because SaverLoop calls Save with saver_mu_ released and reads
  // saved_version_ under it.
  std::lock_guard<std::mutex> lock(saver_mu_);
  saved_version_ = version;
  return {};
}

void GatewaySim::SaverLoop() {
  std::unique_lock<std::mutex> lock(saver_mu_);
  while (!stopping_) {
    // Wakes after each save_interval, or at once when Stop sets stopping_ and notifies.
    saver_cv_.wait_for(lock, options_.save_interval, [&] { return stopping_; });
    if (stopping_) break;
    const bool dirty = model_.Version() != saved_version_;
    // Save locks saver_mu_ itself, and std::mutex is not recursive, so the lock must be released
    // first. Releasing it also keeps Stop from waiting behind a slow write.
    lock.unlock();
    if (dirty) {
      if (agentkit::Error err = Save())
        agentkit::Log().Error("Saving state failed", {{"err", err}});
    }
    lock.lock();
  }
}

agentkit::Error GatewaySim::Start() {
  if (started_) return agentkit::Errorf("already started");
  if (agentkit::Error err = Load()) return err;

  // The service is created before the gRPC server that uses it, and the HTTP API reads its
  // counters.
  service_ = std::make_unique<GatewayService>(model_, link_, options_.credentials);
  grpc::ServerBuilder builder;
  // gRPC writes the bound port here; it stays 0 when binding failed. This also gives the real port
  // when grpc_port is 0.
  int selected = 0;
  builder.AddListeningPort(HostPort(options_.grpc_host, options_.grpc_port),
                           grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(service_.get());
  grpc_server_ = builder.BuildAndStart();
  if (!grpc_server_ || selected == 0) {
    grpc_server_.reset();
    return agentkit::Errorf("cannot listen for agents on {}: address in use or not available",
                            HostPort(options_.grpc_host, options_.grpc_port));
  }
  grpc_port_ = static_cast<uint16_t>(selected);

  HttpApiOptions api_options;
  api_options.ack_timeout = options_.ack_timeout;
  api_options.action_wait = options_.action_wait;
  // Binding to a loopback host makes the API refuse requests addressed by any other host name.
  api_options.loopback_only = IsLoopbackAddress(options_.http_host);
  api_ = std::make_unique<HttpApi>(model_, link_, *service_, api_options);
  http_server_ = std::make_unique<httplib::Server>();
  // Commands wait for the agent (up to the acknowledgement time-out), so
  // leave room for the page's polling beside a few waiting commands.
  http_server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  api_->Register(*http_server_);
  // cpp-httplib would also set SO_REUSEPORT, which lets a second server bind
  // a port that is in use and share its connections: a busy port must be
  // noticed instead, so that the next one is taken.
  http_server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  bool bound = false;
  if (options_.http_port == 0) {
    const int port = http_server_->bind_to_any_port(options_.http_host);
    bound = port > 0;
    if (bound) http_port_ = static_cast<uint16_t>(port);
  } else {
    // Tries fewer than 1 count as 1. For example, port 8080 with 3 tries tries 8080, 8081 and
    // 8082, and never goes past 65535.
    const int tries = std::max(1, options_.http_port_tries);
    for (int i = 0; i < tries && !bound && options_.http_port + i <= 65535; ++i) {
      const int port = options_.http_port + i;
      bound = http_server_->bind_to_port(options_.http_host, port);
      if (bound) http_port_ = static_cast<uint16_t>(port);
    }
  }
  if (!bound) {
    // Undoes the gRPC start, so a failed Start leaves nothing listening.
    grpc_server_->Shutdown();
    grpc_server_.reset();
    http_server_.reset();
    return agentkit::Errorf(
        "cannot serve HTTP on {} (tried {} port(s) from {}): in use or not available",
        options_.http_host, std::max(1, options_.http_port_tries), options_.http_port);
  }
  http_thread_ = std::thread([this] { http_server_->listen_after_bind(); });
  // httplib's stop() does nothing until the accept loop runs: wait for it, so
  // that a Stop() right after Start() cannot leave the loop behind.
  for (int i = 0; i < 5000 && !http_server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The saver starts last, so it never runs when Start has failed.
  saver_thread_ = std::thread([this] { SaverLoop(); });
  started_ = true;
  agentkit::Log().Info("Gateway simulator listening",
                       {{"address", GrpcAddress()}, {"info", DashboardURL()}});
  return {};
}

void GatewaySim::Stop() {
  if (!started_) return;
  started_ = false;
  // The agent's session is ended before the servers go down, so the open command stream is closed
  // from this side. The gRPC shutdown below then waits at most two seconds for handlers.
  if (auto session = link_.Current()) session->End();
  http_server_->stop();
  if (http_thread_.joinable()) http_thread_.join();
  grpc_server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpc_server_->Wait();
  {
    std::lock_guard<std::mutex> lock(saver_mu_);
    // Set under the lock so that the saver cannot miss the notification between its check and its
    // wait.
    stopping_ = true;
  }
  saver_cv_.notify_all();
  if (saver_thread_.joinable()) saver_thread_.join();
  // The final write happens after the saver has been joined, so two saves never run at once.
  if (agentkit::Error err = Save()) agentkit::Log().Error("Saving state failed", {{"err", err}});
}

}  // namespace gatewaysim
