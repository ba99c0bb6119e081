// Paged property retrieval: the request asks for pages of the session's page size, every page
// is read to the last token, and a page is released before the next one is asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "support/soap_server.h"
#include "vsphere/vim.h"

namespace vmwp::vsphere {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::CannedSoapServer;
using testsupport::SoapFaultAnswer;
using testsupport::SoapResult;

const ServiceContent kContent = [] {
  ServiceContent sc;
  sc.property_collector = {"PropertyCollector", "propertyCollector"};
  return sc;
}();

const PropertyQuery kQuery{{"ContainerView", "session[1]view-1"}, "VirtualMachine", {"name"}};

std::string VmObject(int n, const std::string& padding = "") {
  return "<objects><obj type=\"VirtualMachine\">vm-" + std::to_string(n) +
         "</obj><propSet><name>name</name><val>machine-" + std::to_string(n) + padding +
         "</val></propSet></objects>";
}

// A server with `pages` pages of `per_page` machines each (vm-0, vm-1, ...), the page after
// page i under token "t<i>"; `padding` is appended to every name.
CannedSoapServer::Handler Pages(int pages, int per_page, const std::string& padding = "") {
  return [=](const CannedSoapServer::Call& c) {
    int page = 0;
    if (c.method == "ContinueRetrievePropertiesEx") {
      const auto at = c.body.find("<token>t");
      if (at == std::string::npos) return SoapFaultAnswer("InvalidArgument");
      page = std::stoi(c.body.substr(at + 8)) + 1;
    } else if (c.method != "RetrievePropertiesEx") {
      return SoapFaultAnswer("NotImplemented");
    }
    std::string inner = "<returnval>";
    if (page + 1 < pages) inner += "<token>t" + std::to_string(page) + "</token>";
    for (int i = 0; i < per_page; ++i) inner += VmObject(page * per_page + i, padding);
    return SoapResult(c.method, inner + "</returnval>");
  };
}

Vim VimOn(const CannedSoapServer& server, std::int32_t page_size) {
  return Vim(std::make_shared<Connection>(server.URL(), "8.0", HttpSettings{}), page_size);
}

TEST(PagedRetrieval, AsksForPagesOfTheSessionsPageSize) {
  const struct {
    std::int32_t page_size;
    const char* options;
  } cases[] = {
      {1, "<options><maxObjects>1</maxObjects></options>"},
      {7, "<options><maxObjects>7</maxObjects></options>"},
      {2147483647, "<options><maxObjects>2147483647</maxObjects></options>"},
  };
  for (const auto& c : cases) {
    CannedSoapServer server(Pages(1, 1));
    ASSERT_EQ(VimOn(server, c.page_size)
                  .RetrieveProperties(Context::Background(), kContent, kQuery,
                                      [](const ObjectContent&) {}),
              nullptr);
    ASSERT_EQ(server.Calls().size(), 1u);
    EXPECT_THAT(server.Calls()[0].body, HasSubstr(c.options)) << c.page_size;
  }
  // A session made without settings pages by the default size.
  CannedSoapServer server(Pages(1, 1));
  const Vim vim(std::make_shared<Connection>(server.URL(), "8.0", HttpSettings{}));
  ASSERT_EQ(
      vim.RetrieveProperties(Context::Background(), kContent, kQuery, [](const ObjectContent&) {}),
      nullptr);
  EXPECT_THAT(server.Calls().at(0).body,
              HasSubstr("<options><maxObjects>" + std::to_string(kDefaultRetrievePageSize) +
                        "</maxObjects></options>"));
}

TEST(PagedRetrieval, ReadsEveryPageOnceInTheServersOrder) {
  CannedSoapServer server(Pages(3, 2));
  std::vector<std::string> seen;
  ASSERT_EQ(VimOn(server, 2).RetrieveProperties(Context::Background(), kContent, kQuery,
                                                [&](const ObjectContent& oc) {
                                                  seen.push_back(oc.obj.value + "=" +
                                                                 std::string(*oc.Text("name")));
                                                }),
            nullptr);
  EXPECT_THAT(seen, ElementsAre("vm-0=machine-0", "vm-1=machine-1", "vm-2=machine-2",
                                "vm-3=machine-3", "vm-4=machine-4", "vm-5=machine-5"));
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "RetrievePropertiesEx");
  EXPECT_THAT(calls[1].body, HasSubstr("<token>t0</token>"));
  EXPECT_THAT(calls[2].body, HasSubstr("<token>t1</token>"));
  for (const auto& c : calls) EXPECT_THAT(c.body, HasSubstr("propertyCollector</_this>"));
}

TEST(PagedRetrieval, FaultOnALaterPageEndsTheRetrievalWithIt) {
  CannedSoapServer server([](const CannedSoapServer::Call& c) {
    if (c.method == "RetrievePropertiesEx") {
      return SoapResult(c.method, "<returnval><token>t0</token>" + VmObject(0) + "</returnval>");
    }
    return SoapFaultAnswer("InvalidArgument", "A specified parameter was not correct: token");
  });
  int seen = 0;
  const Error err = VimOn(server, 1).RetrieveProperties(Context::Background(), kContent, kQuery,
                                                        [&](const ObjectContent&) { ++seen; });
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("A specified parameter was not correct"));
  EXPECT_EQ(seen, 1);
}

// A retrieval given up before its last page (here: its context ended) drops the rest on the
// server.
TEST(PagedRetrieval, ARetrievalGivenUpEarlyIsCancelledOnTheServer) {
  CannedSoapServer server(Pages(5, 1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  int seen = 0;
  const Error err =
      VimOn(server, 1).RetrieveProperties(ctx, kContent, kQuery, [&](const ObjectContent&) {
        if (++seen == 2) cancel();
      });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(seen, 2);
  const auto calls = server.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "CancelRetrievePropertiesEx");
  EXPECT_THAT(calls.back().body, HasSubstr("<token>t1</token>"));
  EXPECT_THAT(calls.back().body, HasSubstr("propertyCollector</_this>"));

  // A finished retrieval and one whose continuation the server refused cancel nothing.
  for (int pages : {1, 3}) {
    CannedSoapServer whole(Pages(pages, 1));
    ASSERT_EQ(VimOn(whole, 1).RetrieveProperties(Context::Background(), kContent, kQuery,
                                                 [](const ObjectContent&) {}),
              nullptr);
    for (const auto& c : whole.Calls()) EXPECT_NE(c.method, "CancelRetrievePropertiesEx");
  }
  CannedSoapServer refusing([](const CannedSoapServer::Call& c) {
    if (c.method == "RetrievePropertiesEx") {
      return SoapResult(c.method, "<returnval><token>t0</token>" + VmObject(0) + "</returnval>");
    }
    return SoapFaultAnswer("InvalidArgument");
  });
  ASSERT_NE(
      VimOn(refusing, 1)
          .RetrieveProperties(Context::Background(), kContent, kQuery, [](const ObjectContent&) {}),
      nullptr);
  EXPECT_EQ(refusing.Calls().size(), 2u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// Bytes the process's allocator has handed out and not taken back.
std::size_t LiveHeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// When the server is asked for a page, the client holds none of the previous page: the heap in
// use then is no larger than before the first request, give or take far less than a page.
TEST(PagedRetrieval, ReleasesEachPageBeforeAskingForTheNext) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator does not report live bytes";
  constexpr int kPages = 3;
  const std::string padding(2 << 20, 'x');  // a page of about 8 MiB
  const auto serve = Pages(kPages, 4, padding);
  std::vector<std::size_t> live_at_request;
  CannedSoapServer server([&](const CannedSoapServer::Call& c) {
    live_at_request.push_back(LiveHeapBytes());
    return serve(c);
  });
  int seen = 0;
  ASSERT_EQ(VimOn(server, 4).RetrieveProperties(Context::Background(), kContent, kQuery,
                                                [&](const ObjectContent&) { ++seen; }),
            nullptr);
  EXPECT_EQ(seen, kPages * 4);
  ASSERT_EQ(live_at_request.size(), static_cast<std::size_t>(kPages));
  for (int i = 1; i < kPages; ++i) {
    EXPECT_LT(live_at_request[i], live_at_request[0] + (2 << 20))
        << "request " << i << ": " << live_at_request[i] - live_at_request[0]
        << " bytes more in use than before the first page";
  }
}

}  // namespace
}  // namespace vmwp::vsphere
