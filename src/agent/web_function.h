#pragma once
// The channel through which the host list arrives: the agent core's web function returns it
// enciphered, and the agent core's decipher service (a local socket) returns it in clear JSON.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/client.h"
#include "config/config.h"
#include "core/error.h"
#include "model/host.h"

namespace vmwp::agent {

// Settings of the decipher channel; the socket path is Dir + Name, formed at each call.
struct webfunctionService {
  std::string Name = "decipher-service-channel";
  std::string Handshake = "/handshake";
  std::string Data = "/data";
  std::string Dir = "/tmp/";
  std::chrono::milliseconds DialTimeout{60'000};
  // Bounds each exchange after the connection is made.
  std::chrono::milliseconds IOTimeout{120'000};

  [[nodiscard]] std::string PipeName() const { return Dir + Name; }
};

// The result of one data exchange.
struct outputJSON {
  boost::json::value DecryptedData;
  ResponseStatus Status = 0;
  std::string Error;
};

class WebFunctionService {
 public:
  virtual ~WebFunctionService() = default;
  // The enciphered host list from the web function; empty with no error when the agent core
  // answers with a status other than 200.
  virtual Result<std::string> GetHostsDetails(std::string_view transactionID, Client& client,
                                              const config::Config& cfg) = 0;
  // The clear host list (a JSON value; null when the handshake is declined).
  virtual Result<boost::json::value> DecryptData(std::string_view transactionID,
                                                 std::string_view data) = 0;
  virtual Result<std::vector<model::Host>> UnmarshalHostsData(const boost::json::value& v) = 0;
};
using WebFunctionServicePtr = std::unique_ptr<WebFunctionService>;

WebFunctionServicePtr NewWebFunctionService(webfunctionService decipher = {});

// The body of the web function without the quotes of the JSON text string around it.
std::string UnwrapWebFunctionBody(std::string body);

}  // namespace vmwp::agent
