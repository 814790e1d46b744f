// The routing decision without sockets: redirects, 404, the fallback, the
// guard, the body limit, and what each leaves of the connection.
#include "http/http_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::internal {
namespace {

// A trailing slash survives cleaning, so /a/b/../ gives /a/ while /a/b/.. gives /a. Going up from
// the root stays at the root, and a missing leading slash is added. Dots count only as a whole
// segment, which is why .b and ..c are left alone.
TEST(CleanPathTest, Table) {
  struct Row {
    const char* path;
    const char* cleaned;
  } rows[] = {
      {"/", "/"},
      {"/run", "/run"},
      {"/a/b/", "/a/b/"},
      {"//run", "/run"},
      {"/a//b", "/a/b"},
      {"/./run", "/run"},
      {"/a/../run", "/run"},
      {"/../../run", "/run"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/./", "/"},
      {"", "/"},
      {"run", "/run"},
      {"*", "/*"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(CleanPath(row.path), row.cleaned);
  }
}

// The query is cut at the question mark, so dots or slashes inside it never reach path cleaning. A
// scheme is recognised in either case, and an absolute target without a path gives "/". A target
// that is only a query gives an empty path, which CleanPath turns into "/".
TEST(PathOfTest, CutsTheQueryAndTheAuthority) {
  EXPECT_EQ(PathOf("/run?x=1&y=/.."), "/run");
  EXPECT_EQ(PathOf("/run"), "/run");
  EXPECT_EQ(PathOf("http://host:9/log?x"), "/log");
  EXPECT_EQ(PathOf("HTTPS://host"), "/");
  EXPECT_EQ(PathOf("?only"), "");
}

// Browsers read a backslash as a slash, and "//x" as the host x.
TEST(SafeLocationTest, NoTargetNamesAnotherHost) {
  // Escaping the second of two leading slashes is enough to keep the target on this host. Spaces,
  // control bytes and bytes above ASCII are percent-encoded, so a tab becomes %09. An existing %2e
  // passes unchanged, since encoding its percent sign again would alter the target.
  struct Row {
    const char* location;
    const char* safe;
  } rows[] = {
      {"/run?x=1", "/run?x=1"},
      {"/\\evil.example", "/%5Cevil.example"},
      {"\\\\evil.example", "%5C%5Cevil.example"},
      {"//evil.example", "/%2Fevil.example"},
      {"/a b\t\x01\x7f\xff", "/a%20b%09%01%7F%FF"},
      {"/%2e/", "/%2e/"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    EXPECT_EQ(SafeLocation(row.location), row.safe);
  }
}

// Quotes matter here because the redirect body puts the location inside a quoted href. Each
// character is escaped once: the ampersand of &lt; is not escaped again.
TEST(HtmlEscapeTest, EscapesMarkupAndQuotes) {
  EXPECT_EQ(HtmlEscape(R"(/a?b=<x>&c="d"'e)"), "/a?b=&lt;x&gt;&amp;c=&#34;d&#34;&#39;e");
}

// A handler that is never called: the decision only points at it.
void Noop(ReplyWriter&, const RouteRequest&) {}

// Both routes hold the same Noop, so the tests tell them apart by the address of the map entry the
// decision points at, not by the function.
class DecideRouteTest : public ::testing::Test {
 protected:
  DecideRouteTest() {
    config_.routes["/run"] = Noop;
    config_.routes["/log"] = Noop;
    config_.max_body = 100;
  }

  // The returned handler points into config_, so a decision is usable only while the fixture lives
  // and its route entry stays. The token is filled in so that a guard can show it received it.
  RouteDecision Decide(const std::string& method, const std::string& target,
                       const HeadFacts& facts = {}) {
    RouteRequest head;
    head.method = method;
    head.target = target;
    head.access_token = "token";
    return DecideRoute(config_, head, facts);
  }

  HttpServerConfig config_;
};

// The rows pin the order of the decision: path cleaning, route lookup, guard, body limit. /./nope
// is redirected although /nope has no route, /nope?refuse gets its 404 without the guard, and a
// refused request of 101 bytes gets the guard's text and not kCallTooLarge.
TEST_F(DecideRouteTest, Table) {
  // A returned text becomes the body of a 200 reply; nullopt lets the request through. The search
  // covers the whole target, so the word in a query refuses too.
  config_.guard = [](const RouteRequest& head) -> std::optional<std::string> {
    if (head.target.find("refuse") != std::string::npos) return "refused:" + head.access_token;
    return std::nullopt;
  };
  auto facts = [](bool keep_alive, bool body_declared, std::optional<std::uint64_t> length) {
    HeadFacts f;
    f.keep_alive = keep_alive;
    f.body_declared = body_declared;
    f.content_length = length;
    return f;
  };
  const HeadFacts keep = facts(true, false, std::nullopt);
  const HeadFacts close = facts(false, false, std::nullopt);
  const HeadFacts with_body = facts(true, true, 10);
  // A body declared without a length: its size cannot be judged from the head, so the decision is
  // a plain call even though max_body is set.
  const HeadFacts chunked = facts(true, true, std::nullopt);
  const HeadFacts too_large = facts(true, true, 101);  // max_body is 100
  struct Row {
    std::string name;
    std::string method;
    std::string target;
    HeadFacts facts;
    RouteDecision::Action action;
    // A row fills either the route or the reply columns; the unused ones stay blank and are not
    // compared.
    std::string route;  // for calls: "/run" or "/log"
    int status;         // for replies
    std::string location;
    std::string content_type;
    std::string body;
    // False when the client asked to close, or when a declared body is left unread, because its
    // bytes would otherwise be taken for the next request. The same 404 keeps the connection
    // without a body and gives it up with one of 10 bytes.
    bool keep_alive;
  } rows[] = {
      {"routed", "POST", "/run", keep, RouteDecision::kCall, "/run", 0, "", "", "", true},
      {"query plays no part", "GET", "/log?x=1", keep, RouteDecision::kCall, "/log", 0, "", "", "",
       true},
      {"absolute target", "POST", "http://h:1/run", keep, RouteDecision::kCall, "/run", 0, "", "",
       "", true},
      {"close kept", "POST", "/run", close, RouteDecision::kCall, "/run", 0, "", "", "", false},
      {"body within the limit", "POST", "/run", with_body, RouteDecision::kCall, "/run", 0, "", "",
       "", true},
      {"chunked body", "POST", "/run", chunked, RouteDecision::kCall, "/run", 0, "", "", "", true},
      {"body above the limit", "POST", "/run", too_large, RouteDecision::kCallTooLarge, "/run", 0,
       "", "", "", false},
      {"404", "GET", "/nope", keep, RouteDecision::kReply, "", 404, "", kTextPlain,
       kNotFoundBody, true},
      {"404 leaves the body unread", "POST", "/nope", with_body, RouteDecision::kReply, "", 404,
       "", kTextPlain, kNotFoundBody, false},
      {"trailing slash is another path", "POST", "/run/", keep, RouteDecision::kReply, "", 404, "",
       kTextPlain, kNotFoundBody, true},
      {"301 for GET, query kept", "GET", "/a/../run?x=/..", keep, RouteDecision::kReply, "", 301,
       "/run?x=/..", "text/html; charset=utf-8",
       "<a href=\"/run?x=/..\">Moved Permanently</a>.\n\n", true},
      {"301 body escaped", "HEAD", "//x?a=<b>", keep, RouteDecision::kReply, "", 301, "/x?a=<b>",
       "text/html; charset=utf-8", "<a href=\"/x?a=&lt;b&gt;\">Moved Permanently</a>.\n\n", true},
      {"301 for POST has no body", "POST", "//run", with_body, RouteDecision::kReply, "", 301,
       "/run", "", "", false},
      {"301 before 404", "GET", "/./nope", keep, RouteDecision::kReply, "", 301, "/nope",
       "text/html; charset=utf-8", "<a href=\"/nope\">Moved Permanently</a>.\n\n", true},
      {"guard refuses", "POST", "/run?refuse", with_body, RouteDecision::kReply, "", 200, "",
       kTextPlain, "refused:token", false},
      {"guard refuses before the body limit", "POST", "/run?refuse", too_large,
       RouteDecision::kReply, "", 200, "", kTextPlain, "refused:token", false},
      {"guard never sees a 404", "POST", "/nope?refuse", keep, RouteDecision::kReply, "", 404, "",
       kTextPlain, kNotFoundBody, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RouteDecision d = Decide(row.method, row.target, row.facts);
    EXPECT_EQ(d.action, row.action);
    EXPECT_EQ(d.keep_alive, row.keep_alive);
    if (row.action == RouteDecision::kReply) {
      EXPECT_EQ(d.handler, nullptr);
      EXPECT_EQ(d.reply.status, row.status);
      EXPECT_EQ(d.reply.location, row.location);
      EXPECT_EQ(d.reply.content_type, row.content_type);
      // Only the 404 carries nosniff; redirects and the guard's own replies must not.
      EXPECT_EQ(d.reply.nosniff, row.status == 404);
      EXPECT_EQ(d.reply.body, row.body);
    } else {
      EXPECT_EQ(d.handler, &config_.routes.at(row.route));
    }
  }
}

// With cleaning off the path is looked up exactly as sent: //run needs its own entry and is not
// folded into /run, and /a/../run gets a 404 where cleaning would have answered 301.
TEST_F(DecideRouteTest, UncleanPathsRouteAsTheyCameWhenCleaningIsOff) {
  config_.clean_paths = false;
  config_.routes["//run"] = Noop;
  RouteDecision d = Decide("POST", "//run");
  EXPECT_EQ(d.action, RouteDecision::kCall);
  EXPECT_EQ(d.handler, &config_.routes.at("//run"));
  d = Decide("GET", "/a/../run");
  EXPECT_EQ(d.action, RouteDecision::kReply);
  EXPECT_EQ(d.reply.status, 404);
}

// The fallback takes the place of the 404, so unlike an unrouted path without one, these requests
// do reach the guard.
TEST_F(DecideRouteTest, FallbackTakesUnroutedPathsBehindTheGuard) {
  config_.fallback = Noop;
  std::vector<std::string> guarded;
  config_.guard = [&](const RouteRequest& head) -> std::optional<std::string> {
    guarded.push_back(head.target);
    if (head.target == "/secret") return "no";
    return std::nullopt;
  };
  RouteDecision d = Decide("GET", "/anything/else");
  EXPECT_EQ(d.action, RouteDecision::kCall);
  EXPECT_EQ(d.handler, &config_.fallback);
  d = Decide("GET", "/run");
  EXPECT_EQ(d.handler, &config_.routes.at("/run"));  // an exact route still wins
  d = Decide("GET", "/secret");
  EXPECT_EQ(d.action, RouteDecision::kReply);
  EXPECT_EQ(d.reply.body, "no");
  d = Decide("GET", "//unclean");
  EXPECT_EQ(d.reply.status, 301);  // cleaning comes first
  // Each target that got past cleaning was shown to the guard once, in call order. //unclean is
  // absent because its redirect was decided before the guard was asked.
  EXPECT_EQ(guarded, (std::vector<std::string>{"/anything/else", "/run", "/secret"}));
}

}  // namespace
}  // namespace orvane::internal
