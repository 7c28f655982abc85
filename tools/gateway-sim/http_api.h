#pragma once

// HttpApi: the simulator's JSON API and dashboard page (cpp-httplib).
//
//   GET    /                                  dashboard page
//   GET    /api/agent                         agent connection and counters
//   GET    /api/things[?values=true]          all things (summaries)
//   GET    /api/things/{id}                   one thing with properties, events, actions
//   POST   /api/things/{id}/write             {"property": name, "value": v}
//   POST   /api/things/{id}/config            {"interval"?, "auto.delivery"?, "identifiers"?}
//   POST   /api/things/{id}/properties/{name} {"attributes"?, "minimum"?, "maximum"?}
//   POST   /api/things/{id}/actions/{name}[?wait=s]  {"input"?: v}
//   DELETE /api/things/{id}
//
// Every error is a JSON object {"error": text}: 400 for a malformed request,
// 404 for an unknown thing, property or path, 405 for a wrong method, 503
// when no agent is connected, 504 when the agent does not answer in time.
// POST bodies must be sent as application/json: a browser cannot send that
// from a foreign page without asking first, so other sites cannot drive the
// API through a visitor's browser. On a loopback address the Host header
// must name a loopback host too, which keeps DNS-rebinding pages out.

#include <httplib.h>

#include <chrono>
#include <string>

#include "agent_link.h"
#include "gateway_service.h"
#include "thing_model.h"

namespace gatewaysim {

struct HttpApiOptions {
  // How long a command waits for the agent's acknowledgement. The agent
  // answers a write after its publish, which it gives up to 30 s.
  std::chrono::milliseconds ack_timeout{std::chrono::seconds(40)};
  // Default wait for an action's response.
  std::chrono::seconds action_wait{std::chrono::seconds(35)};
  // Require a loopback Host header (set when bound to a loopback address).
  bool loopback_only = true;
};

class HttpApi {
 public:
  HttpApi(ThingModel& model, AgentLink& link, const GatewayService& service,
          HttpApiOptions options);

  // Installs the routes, the error handler and the request guards.
  void Register(httplib::Server& server);

 private:
  void GetAgent(const httplib::Request& req, httplib::Response& res);
  void GetThings(const httplib::Request& req, httplib::Response& res);
  void GetThing(const httplib::Request& req, httplib::Response& res);
  void PostWrite(const httplib::Request& req, httplib::Response& res);
  void PostConfig(const httplib::Request& req, httplib::Response& res);
  void PostProperty(const httplib::Request& req, httplib::Response& res);
  void PostAction(const httplib::Request& req, httplib::Response& res);
  void DeleteThing(const httplib::Request& req, httplib::Response& res);

  ThingModel& model_;
  AgentLink& link_;
  const GatewayService& service_;
  const HttpApiOptions options_;
};

// True for hosts that name this machine: localhost, 127.0.0.0/8, ::1 (with or
// without a port).
bool IsLoopbackHost(const std::string& host_header);

}  // namespace gatewaysim
