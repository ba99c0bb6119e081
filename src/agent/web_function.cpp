/*
 * Fetches the enciphered host list from the agent core, has it deciphered over a local socket and
 * turns the result into host records. A caller passes the text from GetHostsDetails to DecryptData
 * and the JSON value from there to UnmarshalHostsData. Deciphering takes two exchanges, a
 * handshake and then the data, each on a connection of its own. The service keeps no state between
 * calls besides its settings. An answer other than 200 to the fetch or the handshake gives an
 * empty result without an error, so callers must check for that too.
 */
#include "agent/web_function.h"

#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/http.h"
#include "agent/socket.h"
#include "json/reader.h"
#include "log/shared_log.h"

namespace vmwp::agent {
namespace {

constexpr const char* kWebFunctionErr = "WebFunctionErr";
constexpr const char* kHandshakeErr = "handshake error: ";

// Flushed at once, because stdout is buffered when it is not a terminal and the line would
// otherwise appear late.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class serviceImpl final : public WebFunctionService {
 public:
  explicit serviceImpl(webfunctionService decipher) : Decipher(std::move(decipher)) {}

  Result<std::string> GetHostsDetails(std::string_view tx, Client& client,
                                      const config::Config& cfg) override;
  Result<boost::json::value> DecryptData(std::string_view tx, std::string_view data) override;
  Result<std::vector<model::Host>> UnmarshalHostsData(const boost::json::value& v) override;

 private:
  Result<Response> sendToAgentCore(std::string_view tx, const std::string& path, std::string body);

  webfunctionService Decipher;
};

Result<std::string> serviceImpl::GetHostsDetails(std::string_view tx, Client& client,
                                                 const config::Config& cfg) {
  auto& log = log::SharedLog();
  ExtraHeaders headers{
      {std::string(header::kRequestID), std::string(tx)},
      {std::string(header::kWebFunctionName), cfg.WebFunctionName},
      {std::string(header::kProviderName), cfg.ProviderName},
  };
  Result<Response> resp =
      client.SendJSONWithExtraHeader(tx, cfg.AgentPath.WebFunction, JsonBody(), headers);
  if (!resp) {
    log.Error(tx, kWebFunctionErr, "Error in Getting WebFunction %v", resp.error());
    return resp.error();
  }
  // A refusal is logged and returned as an empty string, not as an error; a failed transfer above
  // is an error.
  if (resp->Status != 200) {
    log.Error(tx, kWebFunctionErr, "Got the Status %+v", resp->Status);
    return std::string();
  }
  std::string data = UnwrapWebFunctionBody(std::move(resp->Body));
  log.Info(tx, "Data from web Function in string %s", data);
  return data;
}

Result<Response> serviceImpl::sendToAgentCore(std::string_view tx, const std::string& path,
                                              std::string body) {
  // The settings' limits apply step by step: by default 60 s for dialling, then 120 s handed to
  // the send and again to the receive.
  auto fd = DialPipe(Decipher.PipeName(), Decipher.DialTimeout);
  if (!fd) {
    PrintLine("Error Dialing " + ErrorText(fd.error()) + "\n");
    return fd.error();
  }
  // conn owns the descriptor from here on, so the early returns below close it too.
  Connection conn(std::move(*fd));
  Request req;
  req.Path = path;
  req.Body = std::move(body);
  req.Headers.SetKeyValue(header::kRequestID, std::string(tx));
  if (Error err = SendRequest(conn, req, Decipher.IOTimeout)) return err;
  Result<Response> resp = ReceiveResponse(conn, Decipher.IOTimeout);
  if (!resp) {
    PrintLine("Failed to get server response. Error " + ErrorText(resp.error()) + "\n");
    return resp.error();
  }
  // The response is already complete, so a failing close is printed and does not discard it.
  if (Error err = conn.Close()) {
    PrintLine("Failed to close connection. Error " + ErrorText(err) + "\n");
  }
  return resp;
}

Result<boost::json::value> serviceImpl::DecryptData(std::string_view tx, std::string_view data) {
  auto& log = log::SharedLog();
  Result<Response> handshake = sendToAgentCore(tx, Decipher.Handshake, {});
  if (!handshake) {
    log.Error("", kHandshakeErr, "Handshake failed. Err: %v", handshake.error());
    return handshake.error();
  }
  if (handshake->Status != 200) {
    log.Error("", kHandshakeErr, "Handshake response code %d. Quitting", handshake->Status);
    // A declined handshake yields a JSON null and no error, and the data is not sent.
    return boost::json::value();
  }
  Result<Response> resp = sendToAgentCore(tx, Decipher.Data, std::string(data));
  if (!resp) return resp.error();
  outputJSON out;
  out.Status = resp->Status;
  if (!resp->Body.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(resp->Body, ec);
    // A body that is not JSON is logged and leaves DecryptedData null; whether the call fails
    // depends on the status alone.
    if (ec) {
      // The parser's message names the position, never the content.
      log.Error(tx, "ERROR-UNMARSHAL", "%+v", ec.message());
    } else {
      out.DecryptedData = std::move(v);
    }
  }
  if (out.Status != 200) return MakeError("decryption failed");
  // The explicit move is needed: a member of a local object is not moved implicitly on return and
  // the whole host list would be copied.
  return std::move(out.DecryptedData);
}

// json::Unmarshal reads text, so the value is first written out again. Both failures are reported
// with fixed texts that leave out the underlying error.
Result<std::vector<model::Host>> serviceImpl::UnmarshalHostsData(const boost::json::value& v) {
  std::string text;
  try {
    text = boost::json::serialize(v);
  } catch (const std::exception&) {
    return MakeError("Error in Marshaling data");
  }
  std::vector<model::Host> hosts;
  if (Error err = json::Unmarshal(text, hosts)) return MakeError("Error in Unmarshaling data");
  return hosts;
}

}  // namespace

std::string UnwrapWebFunctionBody(std::string body) {
  // The quotes are cut off without undoing escapes. The closing quote is looked for in the last
  // place but one, before one trailing byte such as a newline: "abc" with its quotes and a newline
  // loses the first quote, then the last two bytes, and leaves abc. An empty body stays empty.
  if (!body.empty() && body.front() == '"') body.erase(0, 1);
  if (body.size() > 2 && body[body.size() - 2] == '"') body.resize(body.size() - 2);
  return body;
}

WebFunctionServicePtr NewWebFunctionService(webfunctionService decipher) {
  return std::make_unique<serviceImpl>(std::move(decipher));
}

}  // namespace vmwp::agent
