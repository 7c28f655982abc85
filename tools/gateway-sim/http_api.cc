/*
 * Serves the dashboard page and a JSON API over cpp-httplib, and each reply, errors included, is a
 * JSON object sent through SendJson. Handlers read the thing id from the first path group and
 * validate the query and body. They ask ThingModel to prepare a command, send it to the agent
 * through AgentLink and wait for its acknowledgement, and only on SUCCESS commit the change to the
 * model. Model and link errors become HTTP statuses through StatusFor. Requests that fit no route
 * get a 404, or a 405 with an Allow header. When the server is bound to loopback, a pre-routing
 * check refuses any Host header that is not a loopback name.
 */
#include "http_api.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <regex>
#include <string_view>

#include "agentkit/utils/clock.h"
#include "agentkit/value/enum_text.h"
#include "dashboard_page.h"
#include "json_value.h"

namespace gatewaysim {

namespace {

using nlohmann::json;

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Texts from devices may hold anything; never let an invalid byte make the
  // whole answer fail.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, status, json{{"error", message}});
}

// An unknown thing gives 404, no connected agent 503, and no acknowledgement in time 504. Any
// other model or link error is the request's fault, so it gives 400.
int StatusFor(const agentkit::Error& err) {
  if (err.Is(ErrUnknownThing)) return 404;
  if (err.Is(ErrNoAgent)) return 503;
  if (err.Is(ErrAckTimeout)) return 504;
  return 400;
}

void SendFailure(httplib::Response& res, const agentkit::Error& err) {
  SendError(res, StatusFor(err), err.Message());
}

json AckJson(const api::Ack& ack) {
  return {{"status", agentkit::EnumText(ack.status())}, {"msg", ack.msg()}};
}

std::optional<uint64_t> ParseThingId(const std::string& text) {
  // Only canonical decimal text is accepted. "42" gives 42, while "0", "042", "+42" and the empty
  // string are refused. 20 digits is the length of the largest uint64_t; from_chars reports any
  // larger value as out of range.
  if (text.empty() || text.size() > 20 || text[0] == '0') return std::nullopt;
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Trailing characters such as "42abc" stop from_chars early and are refused here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The thing id of the first path group; answers 400 itself when invalid.
std::optional<uint64_t> ThingIdOf(const httplib::Request& req, httplib::Response& res) {
  // The id is dumped as JSON in the message below, so the echoed path text is quoted and escaped.
  const std::string text = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  auto id = ParseThingId(text);
  if (!id) SendError(res, 400, fmt::format("invalid thing id {}", json(text).dump()));
  return id;
}

bool IsJsonContentType(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Parameters are dropped and case is ignored, so "Application/JSON ; charset=utf-8" matches.
  // Only trailing spaces before the ';' are trimmed.
  const std::string_view base = std::string_view(type).substr(0, type.find(';'));
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  return trimmed == "application/json";
}

// The JSON body; answers 400 itself and returns nothing when the request is
// not JSON. An empty body reads as an empty object when allowed.
std::optional<json> ParseBody(const httplib::Request& req, httplib::Response& res,
                              bool allow_empty) {
  if (!IsJsonContentType(req)) {
    SendError(res, 400, "requests must be sent with Content-Type: application/json");
    return std::nullopt;
  }
  // Actions allow an empty body because their input is optional.
  if (req.body.empty()) {
    if (allow_empty) return json::object();
    SendError(res, 400, "request body missing");
    return std::nullopt;
  }
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    SendError(res, 400, "request body is not valid JSON");
    return std::nullopt;
  }
  // Every handler reads keys from the body, so arrays and scalars are refused here.
  if (!body.is_object()) {
    SendError(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// A path shape together with the methods that path accepts, used only to build 405 answers.
struct Endpoint {
  std::regex pattern;
  const char* methods;
};

const std::vector<Endpoint>& Endpoints() {
  // These shapes must follow the routes in Register; a path that matches none of them gets 404.
  static const std::vector<Endpoint> endpoints = {
      {std::regex("/api/agent"), "GET"},
      {std::regex("/api/things"), "GET"},
      {std::regex("/api/things/[^/]+"), "GET, DELETE"},
      {std::regex("/api/things/[^/]+/(write|config)"), "POST"},
      {std::regex("/api/things/[^/]+/properties/[^/]+"), "POST"},
      {std::regex("/api/things/[^/]+/actions/[^/]+"), "POST"},
  };
  return endpoints;
}

void NoSuchRoute(const httplib::Request& req, httplib::Response& res) {
  for (const auto& e : Endpoints()) {
    // regex_match needs the whole path to match. For example, PUT /api/things/7 matches the third
    // shape and gets 405 with "Allow: GET, DELETE", while GET /api/nope gets 404.
    if (std::regex_match(req.path, e.pattern)) {
      res.set_header("Allow", e.methods);
      SendError(res, 405,
                fmt::format("method {} not allowed here (allowed: {})", req.method, e.methods));
      return;
    }
  }
  SendError(res, 404, fmt::format("no endpoint {}", req.path));
}

std::string StripPort(const std::string& host) {
  // A bracketed IPv6 host loses its brackets and port: "[::1]:8080" gives "::1". Otherwise
  // everything from the first colon on is cut, so "localhost:8080" gives "localhost".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  const size_t colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace

bool IsLoopbackHost(const std::string& host_header) {
  std::string host = StripPort(host_header);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1") return true;
  static const std::regex loopback4(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  return std::regex_match(host, loopback4);
}

HttpApi::HttpApi(ThingModel& model, AgentLink& link, const GatewayService& service,
                 HttpApiOptions options)
    : model_(model), link_(link), service_(service), options_(options) {}

void HttpApi::Register(httplib::Server& server) {
  // Bodies above 1 MiB (1048576 bytes) are refused by the server before any handler runs.
  server.set_payload_max_length(1 << 20);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Runs before routing, so it also covers the page and unknown paths.
    if (options_.loopback_only && !IsLoopbackHost(req.get_header_value("Host"))) {
      SendError(res, 403, "this server answers only requests addressed to a loopback host");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Our own errors carry a body already; fill in the ones the server makes
        // (unknown paths, oversized bodies, unreadable requests).
        if (res.body.empty()) {
          // Server-made errors get the same {"error": ...} shape as the handlers' own.
          SendError(res, res.status, res.status == 404 ? "not found" : "bad request");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // Inline script and style are allowed because the page is self-contained. Everything else is
    // limited to this origin.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'");
    res.set_content(std::string(DashboardPage()), "text/html; charset=utf-8");
  });
  using Handler = void (HttpApi::*)(const httplib::Request&, httplib::Response&);
  // Turns a member handler into the callable httplib expects, bound to this object.
  auto bind = [this](Handler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) { (this->*h)(req, res); };
  };
  server.Get("/api/agent", bind(&HttpApi::GetAgent));
  server.Get("/api/things", bind(&HttpApi::GetThings));
  server.Get(R"(/api/things/([^/]+))", bind(&HttpApi::GetThing));
  server.Delete(R"(/api/things/([^/]+))", bind(&HttpApi::DeleteThing));
  server.Post(R"(/api/things/([^/]+)/write)", bind(&HttpApi::PostWrite));
  server.Post(R"(/api/things/([^/]+)/config)", bind(&HttpApi::PostConfig));
  server.Post(R"(/api/things/([^/]+)/properties/([^/]+))", bind(&HttpApi::PostProperty));
  server.Post(R"(/api/things/([^/]+)/actions/([^/]+))", bind(&HttpApi::PostAction));
  // Everything else under /api answers 404 or 405 in JSON.
  server.Get(R"(/api/.*)", NoSuchRoute);
  server.Post(R"(/api/.*)", NoSuchRoute);
  server.Put(R"(/api/.*)", NoSuchRoute);
  server.Patch(R"(/api/.*)", NoSuchRoute);
  server.Delete(R"(/api/.*)", NoSuchRoute);
}

void HttpApi::GetAgent(const httplib::Request&, httplib::Response& res) {
  json out;
  std::shared_ptr<AgentSession> session = link_.Current();
  // A session that has ended but is still held by the link counts as disconnected.
  const bool connected = session && !session->Ended();
  out["connected"] = connected;
  out["id"] = connected ? json(session->agent_id()) : json(nullptr);
  out["address"] = connected ? json(session->peer()) : json(nullptr);
  out["since"] = connected ? json(session->opened()) : json(nullptr);
  const GatewayCounters& c = service_.counters();
  out["counters"] = {{"streams", c.streams.load()},
                     {"refusedCalls", c.refused_calls.load()},
                     {"valueUpdates", c.value_updates.load()},
                     {"deltas", c.deltas.load()},
                     {"events", c.events.load()},
                     {"actionResponses", c.action_responses.load()},
                     {"commandRequests", c.command_requests.load()}};
  out["things"] = model_.Size();
  SendJson(res, 200, out);
}

void HttpApi::GetThings(const httplib::Request& req, httplib::Response& res) {
  bool values = false;
  if (req.has_param("values")) {
    const std::string v = req.get_param_value("values");
    // Only true, 1, false and 0 are accepted; without the parameter, values are left out.
    if (v == "true" || v == "1") {
      values = true;
    } else if (v != "false" && v != "0") {
      SendError(res, 400, "values must be true or false");
      return;
    }
  }
  SendJson(res, 200, model_.ThingsJson(values));
}

void HttpApi::GetThing(const httplib::Request& req, httplib::Response& res) {
  auto id = ThingIdOf(req, res);
  if (!id) return;
  auto thing = model_.ThingJson(*id);
  if (!thing.ok()) return SendFailure(res, thing.error());
  SendJson(res, 200, *thing);
}

void HttpApi::PostWrite(const httplib::Request& req, httplib::Response& res) {
  auto id = ThingIdOf(req, res);
  if (!id) return;
  auto body = ParseBody(req, res, false);
  if (!body) return;
  for (const auto& [key, value] : body->items()) {
    // Unknown keys are refused rather than ignored, so a misspelt key is reported.
    if (key != "property" && key != "value") {
      return SendError(res, 400,
                       fmt::format("unknown key {} (expected property, value)", json(key).dump()));
    }
  }
  if (!body->contains("property") || !(*body)["property"].is_string()) {
    return SendError(res, 400, "property must be a property name");
  }
  // The value may be any JSON, including null, as long as the key is present.
  if (!body->contains("value")) return SendError(res, 400, "value missing");
  auto command = model_.PrepareWrite(*id, (*body)["property"].get<std::string>(), (*body)["value"]);
  if (!command.ok()) return SendFailure(res, command.error());
  auto ack = link_.SendAndWait(std::move(command).value(), options_.ack_timeout);
  // The agent's answer, even a FAILURE, is a 200 with the ack; only a missing or late answer is an
  // HTTP error.
  if (!ack.ok()) return SendFailure(res, ack.error());
  SendJson(res, 200, json{{"ack", AckJson(*ack)}});
}

void HttpApi::PostConfig(const httplib::Request& req, httplib::Response& res) {
  auto id = ThingIdOf(req, res);
  if (!id) return;
  auto body = ParseBody(req, res, false);
  if (!body) return;
  auto prepared = model_.PrepareConfig(*id, *body);
  if (!prepared.ok()) return SendFailure(res, prepared.error());
  auto ack = link_.SendAndWait(prepared->command, options_.ack_timeout);
  if (!ack.ok()) return SendFailure(res, ack.error());
  // What the agent refused is not the thing's configuration.
  if (ack->status() == api::SUCCESS) model_.CommitConfig(*id, prepared->configuration);
  SendJson(res, 200,
           json{{"ack", AckJson(*ack)}, {"configuration", ToJson(prepared->configuration)}});
}

void HttpApi::PostProperty(const httplib::Request& req, httplib::Response& res) {
  auto id = ThingIdOf(req, res);
  if (!id) return;
  auto body = ParseBody(req, res, false);
  if (!body) return;
  const std::string name = req.matches[2];
  auto command = model_.PrepareProperty(*id, name, *body);
  if (!command.ok()) return SendFailure(res, command.error());
  // Copied before the command is moved into SendAndWait, since it is committed after the
  // acknowledgement.
  const gateway::Property property = command->property();
  auto ack = link_.SendAndWait(std::move(command).value(), options_.ack_timeout);
  if (!ack.ok()) return SendFailure(res, ack.error());
  if (ack->status() == api::SUCCESS) model_.CommitProperty(property);
  SendJson(res, 200, json{{"ack", AckJson(*ack)}});
}

void HttpApi::PostAction(const httplib::Request& req, httplib::Response& res) {
  auto id = ThingIdOf(req, res);
  if (!id) return;
  const std::string name = req.matches[2];
  // The name must be 1 to 64 letters, digits, '_', '.' or '-'.
  static const std::regex action_name(R"([A-Za-z0-9_.-]{1,64})");
  if (!std::regex_match(name, action_name)) {
    return SendError(res, 400, fmt::format("invalid action name {}", json(name).dump()));
  }
  // "connect" and "disconnect" are accepted without an answer, so waiting
  // for one would only delay the caller.
  std::chrono::seconds wait =
      (name == "connect" || name == "disconnect") ? std::chrono::seconds(0) : options_.action_wait;
  if (req.has_param("wait")) {
    const std::string text = req.get_param_value("wait");
    int seconds = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // For example, "?wait=5" waits 5 seconds, while "?wait=5s", "?wait=-1" and "?wait=121" are
    // refused.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 120) {
      return SendError(res, 400, "wait must be a number of seconds from 0 to 120");
    }
    wait = std::chrono::seconds(seconds);
  }
  auto body = ParseBody(req, res, true);
  if (!body) return;
  std::optional<google::protobuf::Value> input;
  for (const auto& [key, value] : body->items()) {
    if (key != "input") {
      return SendError(res, 400, fmt::format("unknown key {} (expected input)", json(key).dump()));
    }
    // A null input is the same as no input.
    if (!value.is_null()) input = ValueFromJson(value);
  }
  auto command = model_.PrepareAction(*id, name, input, agentkit::UnixMilli());
  if (!command.ok()) return SendFailure(res, command.error());
  // Read before the command is moved away, because the action entry is finished and looked up by
  // this id.
  const std::string action_id = command->action().request().action_id();
  auto ack = link_.SendAndWait(std::move(command).value(), options_.ack_timeout);
  if (!ack.ok()) {
    // The action was recorded by PrepareAction, so an unsent or unanswered one is closed as
    // CANCELED with the reason.
    model_.FinishAction(*id, action_id, "CANCELED", ack.error().Message(), agentkit::UnixMilli());
    return SendFailure(res, ack.error());
  }
  if (ack->status() != api::SUCCESS) {
    model_.FinishAction(*id, action_id, agentkit::EnumText(ack->status()), ack->msg(),
                        agentkit::UnixMilli());
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        (ack->status() == api::SUCCESS ? wait : std::chrono::seconds(0));
  auto entry = model_.WaitForAction(*id, action_id, deadline);
  json out{{"ack", AckJson(*ack)}};
  out["action"] = entry ? ActionEntryJson(*entry) : json(nullptr);
  SendJson(res, 200, out);
}

void HttpApi::DeleteThing(const httplib::Request& req, httplib::Response& res) {
  auto id = ThingIdOf(req, res);
  if (!id) return;
  // The thing is removed from the model before the agent is asked, and an id that is not there is
  // a 404 without contacting the agent.
  if (!model_.RemoveThing(*id)) return SendError(res, 404, fmt::format("thing {} not found", *id));
  gateway::AgentCommand command;
  command.mutable_delete_()->mutable_id()->set_thingid(*id);
  auto ack = link_.SendAndWait(std::move(command), options_.ack_timeout);
  json out{{"deleted", true}};
  // The thing is gone from the platform either way; an agent that was not
  // told forgets it at its next connection, when it is no longer announced.
  out["ack"] = ack.ok() ? AckJson(*ack) : json(nullptr);
  // Without an agent answer, "ack" is null and the reason is reported under "agent", still with
  // status 200.
  if (!ack.ok()) out["agent"] = ack.error().Message();
  SendJson(res, 200, out);
}

}  // namespace gatewaysim
