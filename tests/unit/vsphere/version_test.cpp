// Version extraction from vimServiceVersions.xml and the login URL.
#include <gtest/gtest.h>

#include "vsphere/client.h"

namespace vmwp::vsphere {
namespace {

// The "1.0" attributes are decoys: the version under test is the text of the version element
// inside the urn:vim25 namespace.
std::string Doc(const std::string& version) {
  return "<?xml version=\"1.0\"?><namespaces version=\"1.0\"><namespace><name>urn:vim25</name>"
         "<version>" +
         version + "</version></namespace></namespaces>";
}

TEST(ExtractSupportedVersion, FirstThreeCharacters) {
  struct Case {
    std::string version;
    float want;
  };
  for (const Case& c : {Case{"6.7.1", 6.7F}, Case{"6.0", 6.0F}, Case{"7.0.3", 7.0F},
                        Case{"6.7.0.42", 6.7F}, Case{"10.0", 10.0F}, Case{"5.0", 5.0F}}) {
    auto v = extractSupportedVersion(Doc(c.version));
    ASSERT_TRUE(v.ok()) << c.version << ": " << ErrorText(v.error());
    EXPECT_FLOAT_EQ(*v, c.want) << c.version;
  }
}

TEST(ExtractSupportedVersion, Errors) {
  auto none = extractSupportedVersion("<namespaces version=\"1.0\"></namespaces>");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ErrorText(none.error()), "no <namespace> elements are available in XML response");
  // Three characters that are no number, an empty version element and malformed XML must each give
  // an error, not a version of 0.
  EXPECT_FALSE(extractSupportedVersion(Doc("x.y")).ok());
  EXPECT_FALSE(extractSupportedVersion(Doc("")).ok());
  EXPECT_FALSE(extractSupportedVersion("not xml <").ok());
}

TEST(GetAPIPath, EscapesUserInformation) {
  // The credentials hold characters that delimit a URL (@, :, /, %). Left unescaped, they would
  // shift where the host begins.
  auto u = getAPIPath("10.0.0.5:8443", "dom\\us@er", "p:a/s@s%");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host(), "10.0.0.5");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path(), "/sdk");
  // The accessors give back the decoded text, so it equals the input.
  EXPECT_EQ(u->user(), "dom\\us@er");
  EXPECT_EQ(u->password(), "p:a/s@s%");
  EXPECT_EQ(RedactURL(std::string(u->buffer())), "https://10.0.0.5:8443/sdk");
}

TEST(GetAPIPath, UnparsableAddressHidesCredentials) {
  // The message is compared whole, so a password leaking into it fails the test.
  auto u = getAPIPath("bad host/with space", "user", "secret");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(ErrorText(u.error()),
            "Unable to parse url of IP bad host/with space ,password and username not shown "
            "because of security reasons");
}

}  // namespace
}  // namespace vmwp::vsphere
