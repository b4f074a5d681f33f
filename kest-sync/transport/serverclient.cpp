/*
 * Calls the sync server's account and device endpoints, apart from any project's files. Most calls
 * build a request with the stored token and pass through exchange(), which sets the time limits
 * and sorts transport failures; Call() adds the status check and JSON parsing that the pairing and
 * device methods rely on. An empty optional means the server gave no usable answer of that kind,
 * which callers must keep apart from an error. The client is created at first use and then shared,
 * except by FetchManifest, which uses its own.
 */
#include "transport/serverclient.h"

#include "transport/wire.h"

namespace kest::transport {

namespace {

constexpr char kJsonType[] = "application/json";

// A response body read as an object; anything else reads as an empty object.
Json bodyObject(const httpc::Response& resp) {
  auto j = ParseJson(resp.body, "response");
  if (!j.ok() || !j->is_object()) return Json::object();
  return std::move(j).value();
}

// The server's own explanation of an error answer, else its status line.
std::string serverMessage(const httpc::Response& resp) {
  std::string msg;
  // A body that is not JSON has become an empty object, so a missing, non-string or empty message
  // all end at the status line.
  if (!ReadString(bodyObject(resp), "message", msg).ok() || msg.empty()) msg = resp.StatusLine();
  return msg;
}

}  // namespace

ServerClient::ServerClient(std::string base_url, std::string token, std::string ca_file)
    : ca_file(std::move(ca_file)),
      base_(TrimSlashes(std::move(base_url))),
      token_(std::move(token)) {}

// ca_file and insecure_http are read only when the client is created; set them before the first
// call.
httpc::Client& ServerClient::client() {
  if (!client_) {
    httpc::Options o;
    o.ca_file = ca_file;
    o.insecure_http = insecure_http;
    client_ = std::make_unique<httpc::Client>(o);
  }
  return *client_;
}

// Works on a copy of the request, so the caller's stays unchanged. The same limit applies to
// connecting and to the whole request.
Result<httpc::Response> ServerClient::exchange(const httpc::Request& r, int64_t timeout_ms) {
  httpc::Request req = r;
  req.timeout_ms = timeout_ms;
  req.connect_timeout_ms = timeout_ms;
  auto resp = client().Do(req);
  // A request refused before it was sent (no scheme, a credential in clear text) is the caller's
  // to fix, not an unreachable server.
  if (!resp.ok() && resp.error().code == ErrorCode::kInvalid) return std::move(resp).error();
  if (!resp.ok()) return Err(ErrorCode::kUnreachable, "server_unreachable: " + resp.message());
  return resp;
}

bool ServerClient::Healthy() {
  // Sends no token, so the check works before enrolment.
  if (base_.empty()) return false;
  httpc::Request req = NewRequest("GET", base_ + "/v0/health", "", "", "");
  req.timeout_ms = kHealthTimeoutMs;
  req.connect_timeout_ms = kHealthTimeoutMs;
  // Only the status counts; the body is dropped as it arrives.
  auto resp = client().Do(req, [](std::string_view) { return Ok(); });
  // Any answer below 500 proves that a server is there: 401 or 404 counts as healthy, 503 does
  // not.
  return resp.ok() && resp->status < 500;
}

Result<std::optional<Json>> ServerClient::WhoAmI() {
  KEST_ASSIGN(auto resp,
              exchange(NewRequest("GET", base_ + "/v0/whoami", token_, "", ""), timeout_ms));
  switch (resp.status) {
    case 200:
      return std::optional<Json>(bodyObject(resp));
    case 401:
    case 403:
      return Err(httpc::KindOfStatus(resp.status), "unauthorized: server rejected the token");
    // The server does not offer this endpoint, so the token is neither confirmed nor rejected.
    case 404:
    case 405:
      return std::optional<Json>();
    default:
      return Err(httpc::KindOfStatus(resp.status), "whoami: " + resp.StatusLine());
  }
}

Result<std::optional<std::string>> ServerClient::ChangeMark() {
  if (base_.empty()) return Err(ErrorCode::kInvalid, "empty server URL");
  KEST_ASSIGN(auto resp,
              exchange(NewRequest("GET", base_ + "/v0/changes", token_, "", ""), timeout_ms));
  // An empty optional tells the caller that this server has no change mark; a 200 without one is
  // an error instead.
  if (resp.status == 404 || resp.status == 405) return std::optional<std::string>();
  if (resp.status != 200)
    return Err(httpc::KindOfStatus(resp.status), "GET /v0/changes: " + serverMessage(resp));
  std::string mark;
  if (!ReadString(bodyObject(resp), "mark", mark).ok() || mark.empty())
    return Err(ErrorCode::kInternal, "GET /v0/changes: answer without a mark");
  return std::optional<std::string>(std::move(mark));
}

Result<std::optional<Json>> ServerClient::Call(const std::string& method, const std::string& path,
                                               const Json* body) {
  if (base_.empty()) return Err(ErrorCode::kInvalid, "empty server URL");
  httpc::Request req = NewRequest(method, base_ + path, token_, "", kJsonType);
  // A null body leaves the request without content.
  if (body) req.body = WriteJson(*body, JsonStyle::kCompact);
  KEST_ASSIGN(auto resp, exchange(req, timeout_ms));
  if (resp.status != 200)
    return Err(httpc::KindOfStatus(resp.status), method + " " + path + ": " + serverMessage(resp));
  auto j = ParseJson(resp.body, "response");
  // The status was 200, so the call itself succeeded; an unreadable body gives an empty optional,
  // which the wrappers below replace with an empty object or array.
  if (!j.ok()) return std::optional<Json>();
  return std::optional<Json>(std::move(j).value());
}

Result<Json> ServerClient::PairingMint(int64_t ttl_seconds) {
  Json body = Json::object();
  // Zero or a negative value leaves "ttl" out, so the server decides.
  if (ttl_seconds > 0) body["ttl"] = ttl_seconds;
  KEST_ASSIGN(auto out, Call("POST", "/v0/pairing", &body));
  return out ? std::move(*out) : Json::object();
}

Result<Json> ServerClient::Devices() {
  KEST_ASSIGN(auto out, Call("GET", "/v0/devices", nullptr));
  return out ? std::move(*out) : Json::array();
}

Result<Json> ServerClient::RevokeDevice(const std::string& device_id) {
  KEST_ASSIGN(auto out, Call("DELETE", "/v0/devices/" + EscapePathSegment(device_id), nullptr));
  return out ? std::move(*out) : Json::object();
}

Result<Json> ServerClient::Enroll(const OrderedJson& body, const std::string& bearer) {
  // Does not use Call(), because it sends the given bearer instead of token_ and has to mark the
  // body.
  if (base_.empty()) return Err(ErrorCode::kInvalid, "empty server URL");
  httpc::Request req = NewRequest("POST", base_ + "/v0/devices", bearer, "", kJsonType);
  req.body = WriteJson(body, JsonStyle::kCompact);
  // A body with a "code" is a credential in itself, so it is flagged before exchange() hands the
  // request to the client.
  req.body_is_secret = body.contains("code");
  KEST_ASSIGN(auto resp, exchange(req, timeout_ms));
  if (resp.status != 200)
    return Err(httpc::KindOfStatus(resp.status), "enroll failed: " + serverMessage(resp));
  return bodyObject(resp);
}

Status ServerClient::PublishRemoteDesk(const std::string& device_id, const std::string& rustdesk_id,
                                       const std::string& sealed_secret) {
  Json body = {{"device_id", device_id},
               {"rustdesk_id", rustdesk_id},
               {"rustdesk_secret_enc", sealed_secret}};
  KEST_TRY(Call("POST", "/v0/devices", &body));
  return Ok();
}

Result<std::optional<Json>> ServerClient::DeviceRecord(const std::string& device_id) {
  // Fetches the whole list and searches it here; the first entry with the id wins, and no match
  // gives an empty optional.
  KEST_ASSIGN(Json out, Devices());
  // The list comes bare or wrapped as {"devices": [...]}.
  const Json* list = &out;
  if (out.is_object() && out.contains("devices")) list = &out["devices"];
  if (!list->is_array()) return std::optional<Json>();
  for (const auto& d : *list) {
    if (!d.is_object()) continue;
    auto it = d.find("device_id");
    if (it != d.end() && it->is_string() && it->get<std::string>() == device_id)
      return std::optional<Json>(d);
  }
  return std::optional<Json>();
}

Result<std::string> ServerClient::FetchManifest(const std::string& url) {
  // A client with default options: the url is used as given, and neither token_ nor ca_file plays
  // a part.
  httpc::Client client;
  httpc::Request req = NewRequest("GET", url, "", "", "");
  req.timeout_ms = kManifestTimeoutMs;
  req.connect_timeout_ms = kManifestTimeoutMs;
  auto resp = client.Do(req);
  if (!resp.ok()) return Err(ErrorCode::kUnreachable, resp.message());
  if (resp->status != 200) return Err(httpc::KindOfStatus(resp->status), resp->StatusLine());
  return std::move(resp->body);
}

}  // namespace kest::transport
