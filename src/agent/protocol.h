#pragma once
// Messages of the plug-in protocol exchanged with the agent core: requests that name a path and
// carry headers and a body, responses that carry a status, headers and a body, and the one table
// of header names every sender uses.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vmwp::agent {

using HeaderKey = std::string;
using ResponseStatus = int;

// Header names. Every sender takes its names from here.
namespace header {
inline constexpr std::string_view kRequestID = "X-Request-Id";
inline constexpr std::string_view kContentType = "Content-Type";
inline constexpr std::string_view kPluginErrorCode = "Tallowmir-Plugin-Error-Code";
inline constexpr std::string_view kEsxiHostID = "Tallowmir-Esxi-Host-Id";
inline constexpr std::string_view kIPAddress = "Tallowmir-Ipaddress";
inline constexpr std::string_view kRegID = "Tallowmir-Regid";
inline constexpr std::string_view kBrokerPath = "Tallowmir-Plugin-Broker-Path";
inline constexpr std::string_view kForceSend = "Tallowmir-Plugin-Force-Send";
inline constexpr std::string_view kCommunicationMethod = "Tallowmir-Communication-Method";
inline constexpr std::string_view kHeartbeatCounter = "Tallowmir-Platform-Heartbeat-Counter";
inline constexpr std::string_view kAgentDeleteTimestamp = "Tallowmir-Agent-Delete-Timestamp";
inline constexpr std::string_view kAgentDeleteSource = "Tallowmir-Agent-Delete-Source";
inline constexpr std::string_view kVcenterID = "Tallowmir-Vcenter-Id";
inline constexpr std::string_view kWebFunctionName = "Tallowmir-Plugin-Web-Function-Name";
inline constexpr std::string_view kProviderName = "Tallowmir-Plugin-Provider-Name";
}  // namespace header

// A header name may carry several values. Keys are stored exactly as given.
class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;

  // The key's list becomes the one value.
  void SetKeyValue(std::string_view key, std::string value);
  // The key's list becomes the given list.
  void SetKeyValues(std::string_view key, std::vector<std::string> values);
  // The first value of the key, empty when the key is absent or its list is empty.
  [[nodiscard]] std::string GetKeyValue(std::string_view key) const;
  // The key's list, empty when absent.
  [[nodiscard]] std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Appends one value to the key's list.
  void AddKeyValue(std::string_view key, std::string value);

  [[nodiscard]] bool Has(std::string_view key) const { return map_.find(key) != map_.end(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }
  [[nodiscard]] const Map& map() const { return map_; }
  bool operator==(const Headers&) const = default;

 private:
  Map map_;
};

using Parameters = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Request;
struct Response;
using HandleRoute = std::function<Result<Response>(const Request&)>;

struct Route {
  std::string Path;
  HandleRoute Handle;
};

struct Request {
  std::string Path;
  agent::Headers Headers;
  std::string Body;
  Parameters Params;
  const agent::Route* Route = nullptr;  // set by a server to the route that matched
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;
  // Cancelled when the server that received the request stops (its context ends or the shutdown
  // route is called); handlers pass it on to whatever may block. Background outside a server.
  Context Ctx;
};

struct Response {
  agent::Headers Headers;
  std::string Body;
  ResponseStatus Status = 0;
  std::string TransactionID;

  // Turns the response into an error response: the status, the error-code and Content-Type
  // headers, and the error's text as the body; an earlier body follows in Base64.
  void SetError(ResponseStatus status, const Error& error);
};

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);

// The canonical form of a header name: the first letter and every letter after a hyphen in
// upper case, the rest in lower case ("x-request-id" -> "X-Request-Id"). A name holding a byte
// that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace vmwp::agent
