#include "SponsorCore/SafeEndpoint.hpp"

#include <gtest/gtest.h>

namespace nimbrella {
namespace {

bool accepted(std::string_view text) {
  try {
    SafeEndpoint endpoint(text);
    return true;
  } catch (const EndpointError& error) {
    EXPECT_STREQ(error.what(), "Use an HTTPS server address. HTTP is allowed only for a local development server.");
    return false;
  }
}

std::string verified(const SafeEndpoint& endpoint, std::string_view proposal, std::string_view code = "ABCD") {
  const auto url = endpoint.verificationURL(proposal, code);
  return url ? url->text() : "-";
}

TEST(Url, SplitsAUriIntoItsComponentsAsWritten) {
  const auto url = Url::parse("HTTPS://us%20er:p%3Aw@Api.Example:08443/a/b%2F;x?q=1&r=%41#frag/?");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "HTTPS");
  EXPECT_EQ(url->userInfo(), "us%20er:p%3Aw");
  EXPECT_EQ(url->host(), "Api.Example");
  EXPECT_EQ(url->hostKind(), Url::HostKind::registeredName);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b%2F;x");
  EXPECT_EQ(url->fragment(), "frag/?");
  EXPECT_EQ(url->queryItems(), (std::vector<QueryItem>{{"q", "1"}, {"r", "A"}}));
  EXPECT_EQ(Url::parse("https://h?a&b=")->queryItems(), (std::vector<QueryItem>{{"a", std::nullopt}, {"b", ""}}));
  EXPECT_EQ(Url::parse("http://[::1]:3217")->hostKind(), Url::HostKind::ipLiteral);
  EXPECT_EQ(Url::parse("http://10.0.0.1")->hostKind(), Url::HostKind::ipv4);
  EXPECT_EQ(Url::parse("http://10.0.0.01")->hostKind(), Url::HostKind::registeredName);
  EXPECT_FALSE(Url::parse("//h/x")->scheme());  // a relative reference
}

TEST(Url, ParsesOnlyTheGrammar) {
  for (const char* text : {"https://h/\xC3\xA8", "https://h/%4", "https://h:", "https://h:0", "https://h:65536",
                           "https://[::1", "https://[::1]x", "https://[1:2:3:4:5:6:7:8:9]", "https://[1::2::3]",
                           "https://[12345::]", "https://[::1%25eth0]", "https://[127.0.0.1]", "https://a@b@c",
                           "https://h/<x>", "https://h/#a#b", "ht_tp://h", "1a:b"}) {
    EXPECT_FALSE(Url::parse(text).has_value()) << text;
  }
  for (const char* text : {"./1a:b", "https://[::ffff:192.0.2.1]", "https://[v1.fe:80]", "https://[1:2:3:4:5:6:7:8]",
                           "https://h:65535"}) {
    EXPECT_TRUE(Url::parse(text).has_value()) << text;
  }
}

TEST(SafeEndpoint, AcceptsOnlyPlainHttpsOriginsOrLoopbackHttpAndBuildsRoutes) {
  EXPECT_EQ(SafeEndpoint("\xC2\xA0 https://api.example.com \n\xE2\x80\xA8").url().text(), "https://api.example.com");
  for (const char* text : {"http://127.0.0.1:3217", "HTTP://LOCALHOST:8080", "http://[::1]:3217", "https://10.0.0.1",
                           "https://[2001:db8::1]:443", "https://api.example.com/"}) {
    EXPECT_TRUE(accepted(text)) << text;
  }
  for (const char* text : {"https://api.example.com/api", "https://api.example.com/?", "https://api.example.com#",
                           "https://@api.example.com", "http://api.example.com", "http://127.0.0.2", "http://localhost.",
                           "http://[::2]", "ftp://api.example.com", "api.example.com", "https://", "   "}) {
    EXPECT_FALSE(accepted(text)) << text;
  }
  EXPECT_EQ(SafeEndpoint("https://api.example.com/").normalized(), "https://api.example.com");
  EXPECT_EQ(SafeEndpoint("https://api.example.com/").route("/api/auth/mac").text(),
            "https://api.example.com/api/auth/mac");
  EXPECT_EQ(SafeEndpoint("http://[::1]:3217").route("/api/devices/me").text(), "http://[::1]:3217/api/devices/me");
}

TEST(SafeEndpoint, VerificationPageMustBeThisOriginsConnectPageForTheUserCode) {
  const SafeEndpoint endpoint("https://Api.Example.com");
  for (const char* proposal : {"https://api.example.com/it/connect?code=ABCD", "https://api.example.com/en/connect?code=ABCD",
                               "HTTPS://API.EXAMPLE.COM/connect?code=AB%43D"}) {
    EXPECT_EQ(verified(endpoint, proposal), proposal);
  }
  const std::string base = "https://api.example.com/";
  for (const std::string& proposal : std::initializer_list<std::string>{
           base + "it/connect?code=ABCD&x=1", base + "connect/?code=ABCD", base + "de/connect?code=ABCD",
           base + "connect?code=ABCD#", base + "connect", base + "connect?Code=ABCD", base + "connect?code=abcd",
           "https://api.example.com:8443/connect?code=ABCD", "/connect?code=ABCD",
           "http://api.example.com/connect?code=ABCD", "https://u@api.example.com/connect?code=ABCD",
           "https://api.example.com.evil.example/connect?code=ABCD"}) {
    EXPECT_EQ(verified(endpoint, proposal), "-") << proposal;
  }
  // Any loopback name of a local server, but its port.
  const SafeEndpoint local("http://localhost:3217");
  EXPECT_EQ(verified(local, "http://[::1]:3217/connect?code=X", "X"), "http://[::1]:3217/connect?code=X");
  EXPECT_EQ(verified(local, "http://127.0.0.1/connect?code=X", "X"), "-");
  EXPECT_EQ(verified(local, "http://127.0.0.2:3217/connect?code=X", "X"), "-");
}

TEST(SafeEndpoint, BrowserHandoffCarriesTheTicketInTheFragment) {
  const std::string ticket = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z";  // 43 characters
  const SafeEndpoint endpoint("https://api.example.com/");
  EXPECT_EQ(endpoint.browserHandoffURL(ticket, "it")->text(), "https://api.example.com/api/auth/mac?lang=it#" + ticket);
  EXPECT_EQ(endpoint.browserHandoffURL(ticket, "en")->query(), "lang=en");
  EXPECT_FALSE(endpoint.browserHandoffURL(ticket.substr(1), "en") || endpoint.browserHandoffURL(ticket + "A", "en"));
  EXPECT_FALSE(endpoint.browserHandoffURL("+" + ticket.substr(1), "en") || endpoint.browserHandoffURL(ticket, "EN"));
}

TEST(SafeEndpoint, AdvertiserLinksArePublicHttpsWithoutCredentials) {
  for (const char* text : {"https://acme.example/path?q=1#top", "HTTPS://Acme.Example:8443/x", "https://8.8.8.8/",
                           "https://[2001:db8::1]/"}) {
    EXPECT_EQ(SafeEndpoint::advertiserURL(text)->text(), text);
  }
  for (const char* text : {"http://acme.example", "https://u@acme.example", "https:///x", "javascript:alert(1)",
                           "/relative",
                           // Names and spellings of this computer.
                           "https://LOCALHOST", "https://localhost./", "https://app.localhost", "https://127.0.0.2",
                           "https://0.0.0.0", "https://[::1]/", "https://[::]", "https://[::ffff:127.0.0.1]",
                           "https://[::ffff:7f00:1]", "https://%6Cocalhost", "https://2130706433", "https://0x7f000001",
                           "https://127.0.0.01", "https://[v1.x]"}) {
    EXPECT_FALSE(SafeEndpoint::advertiserURL(text)) << text;
  }
}

TEST(ClientEnvironment, SelectsTheOriginAndTheAcceptedModes) {
  EXPECT_EQ(endpoint(ClientEnvironment::production, {"http://127.0.0.1:9"}).url().text(), NIMBRELLA_PRODUCTION_ORIGIN);
  EXPECT_EQ(endpoint(ClientEnvironment::development, std::nullopt).url().text(), "http://127.0.0.1:3217");
  EXPECT_EQ(endpoint(ClientEnvironment::development, {"http://localhost:9000"}).url().text(), "http://localhost:9000");
  EXPECT_THROW(endpoint(ClientEnvironment::development, std::string("http://example.com")), EndpointError);
  EXPECT_TRUE(accepts(ClientEnvironment::production, NetworkMode::live));
  EXPECT_TRUE(!accepts(ClientEnvironment::production, NetworkMode::sandbox) &&
              accepts(ClientEnvironment::development, NetworkMode::sandbox));
}

}  // namespace
}  // namespace nimbrella
