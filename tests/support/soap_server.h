#pragma once
// A loopback HTTP server that plays a vSphere /sdk endpoint from canned answers, for tests of
// code that talks SOAP through a GovClient: every POSTed call is recorded and handed to the test's
// handler with its method name; the handler's status and body are sent back.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vsphere/client.h"

namespace vmwp::testsupport {

class CannedSoapServer {
 public:
  struct Call {
    std::string method;  // e.g. "RetrievePropertiesEx"
    std::string body;    // the whole request envelope
  };
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Answer(const Call&)>;

  explicit CannedSoapServer(Handler handler);
  ~CannedSoapServer();
  CannedSoapServer(const CannedSoapServer&) = delete;
  CannedSoapServer& operator=(const CannedSoapServer&) = delete;

  // "http://127.0.0.1:PORT/sdk"
  [[nodiscard]] std::string URL() const;
  // A session on this server with the usual service content (property collector
  // "propertyCollector", view manager "ViewManager") and the given API type; no login is made.
  [[nodiscard]] vsphere::GovClient Client(const std::string& api_type = "VirtualCenter") const;
  [[nodiscard]] std::vector<Call> Calls() const;
  [[nodiscard]] std::vector<std::string> Methods() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread accept_thread_;
};

// A 200 answer: "<METHODResponse xmlns="urn:vim25">" + inner + "</METHODResponse>" in an envelope.
CannedSoapServer::Answer SoapResult(std::string_view method, std::string_view inner);
// A 500 answer with a fault of the given vSphere type (NotAuthenticated, InvalidProperty, ...).
CannedSoapServer::Answer SoapFaultAnswer(std::string_view fault_type, std::string_view text = "");
// The returnval of a ListView created by CreateListView.
inline constexpr const char* kListViewResult =
    R"(<returnval type="ListView">session[test]list-view-1</returnval>)";

// The content of a file under tests/fixtures/.
std::string ReadFixture(const std::string& rel);

}  // namespace vmwp::testsupport
