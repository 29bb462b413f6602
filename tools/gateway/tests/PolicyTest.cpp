// What the command line sets, which pages may connect, and which file answers a path: tables of
// the cases, none of which needs a socket.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "Admission.h"
#include "Options.h"
#include "OriginPolicy.h"
#include "StaticFiles.h"

namespace ostavin::gateway {
namespace {

// --- Origins ---

struct OriginCase {
  std::vector<std::string> allowed;
  std::string origin;
  std::string host;
  bool expected;
};

TEST(OriginPolicy, TableOfCases) {
  const OriginCase cases[] = {
      // No list: the gateway's own pages, by the Host the browser sent, and programs without an Origin.
      {{}, "http://127.0.0.1:6180", "127.0.0.1:6180", true},
      {{}, "https://game.example", "game.example", true},  // behind a TLS proxy that passes the Host on
      {{}, "HTTP://Game.Example", "game.example", true},
      {{}, "http://evil.example", "127.0.0.1:6180", false},
      {{}, "http://127.0.0.1:6181", "127.0.0.1:6180", false},
      {{}, "null", "127.0.0.1:6180", false},  // a file:// page or a sandboxed frame
      {{}, "", "127.0.0.1:6180", true},
      {{}, "http://127.0.0.1:6180", "", false},
      // A list: exactly those, and nothing else, the gateway's own pages included.
      {{"https://game.example"}, "https://game.example", "gateway.example", true},
      {{"https://game.example"}, "http://game.example", "gateway.example", false},
      {{"https://game.example"}, "https://game.example.evil", "gateway.example", false},
      {{"https://game.example"}, "http://gateway.example", "gateway.example", false},
      {{"https://a.example", "https://b.example"}, "https://b.example", "x", true},
      {{"*"}, "http://anything.example", "x", true},
      {{"https://game.example"}, "", "x", true},
  };
  for (const OriginCase& c : cases) {
    EXPECT_EQ(originAllowed(c.allowed, c.origin, c.host), c.expected)
        << "origin \"" << c.origin << "\", host \"" << c.host << "\", " << c.allowed.size() << " allowed";
  }
}

// --- Hosts ---

struct HostCase {
  std::vector<std::string> names;  // --host
  std::string listen;
  std::string host;
  bool expected;
};

TEST(HostPolicy, TableOfCases) {
  const HostCase cases[] = {
      // What reaches a gateway on loopback: its addresses and localhost, with any port.
      {{}, "127.0.0.1", "127.0.0.1:6180", true},
      {{}, "127.0.0.1", "localhost:6180", true},
      {{}, "127.0.0.1", "LocalHost.", true},
      {{}, "127.0.0.1", "game.localhost:6180", true},  // browsers keep *.localhost on loopback
      {{}, "127.0.0.1", "[::1]:6180", true},
      {{}, "0.0.0.0", "192.0.2.7:6180", true},  // a page loaded from an address is the gateway's own
      {{}, "127.0.0.1", "", true},             // a program
      // A name that some DNS resolved to the gateway: a rebinding page.
      {{}, "127.0.0.1", "evil.example:6180", false},
      {{}, "127.0.0.1", "evil.example", false},
      {{}, "127.0.0.1", "localhost.evil.example", false},
      {{}, "127.0.0.1", "evillocalhost", false},
      {{}, "127.0.0.1", "127.0.0.1.evil.example", false},
      {{}, "127.0.0.1", "[::1", false},
      {{}, "127.0.0.1", "[evil.example]:80", false},
      {{}, "127.0.0.1", "a:b:c", false},
      // The --listen host, and the names given with --host.
      {{}, "gateway.lan", "Gateway.LAN:6180", true},
      {{"game.example"}, "0.0.0.0", "game.example", true},
      {{"game.example"}, "0.0.0.0", "game.example:443", true},
      {{"game.example"}, "0.0.0.0", "www.game.example", false},
      {{"a.example", "b.example"}, "0.0.0.0", "b.example", true},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(hostAllowed(c.names, c.listen, c.host), c.expected)
        << "host \"" << c.host << "\", listening on " << c.listen << ", " << c.names.size() << " names";
  }
  EXPECT_TRUE(listensOnLoopbackOnly("127.0.0.1"));
  EXPECT_TRUE(listensOnLoopbackOnly("::1"));
  EXPECT_TRUE(listensOnLoopbackOnly("localhost"));
  EXPECT_FALSE(listensOnLoopbackOnly("0.0.0.0"));
  EXPECT_FALSE(listensOnLoopbackOnly("192.0.2.7"));
  EXPECT_FALSE(listensOnLoopbackOnly("game.example"));
}

// --- Admission of requests under way ---

AddressKey v4(const char* text) { return addressKeyOf(boost::asio::ip::make_address(text)); }

TEST(RequestAdmission, OneAddressMakesRoomFromItsOwnOldest) {
  const RequestLimits limits{3, 5};
  const AddressKey flood = v4("192.0.2.1");
  const AddressKey browser = v4("198.51.100.2");
  std::vector<AddressKey> waiting{browser, flood, flood};
  EXPECT_EQ(makeRoomFor(waiting, flood, limits), std::nullopt);  // two of three
  waiting.push_back(flood);
  // The third under way: the next from that address closes its oldest, never the browser's.
  EXPECT_EQ(makeRoomFor(waiting, flood, limits), std::optional<std::size_t>(1));
  EXPECT_EQ(makeRoomFor(waiting, browser, limits), std::nullopt);
}

TEST(RequestAdmission, ManyAddressesMakeRoomFromTheOldestOfAll) {
  const RequestLimits limits{3, 4};
  std::vector<AddressKey> waiting{v4("192.0.2.1"), v4("192.0.2.2"), v4("192.0.2.3")};
  EXPECT_EQ(makeRoomFor(waiting, v4("192.0.2.4"), limits), std::nullopt);
  waiting.push_back(v4("192.0.2.4"));
  EXPECT_EQ(makeRoomFor(waiting, v4("192.0.2.5"), limits), std::optional<std::size_t>(0));
}

TEST(RequestAdmission, AddressesAreCountedAsHostsAreGivenThem) {
  // An IPv6 host gets a whole /64; an IPv4 address mapped into IPv6 is the IPv4 address.
  EXPECT_EQ(v4("2001:db8:1:2::1"), v4("2001:db8:1:2:ffff::9"));
  EXPECT_NE(v4("2001:db8:1:2::1"), v4("2001:db8:1:3::1"));
  EXPECT_EQ(v4("::ffff:192.0.2.1"), v4("192.0.2.1"));
  EXPECT_NE(v4("192.0.2.1"), v4("192.0.2.2"));
}

// --- Options ---

std::variant<GatewaySettings, HelpRequested, std::string> parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "ostavin-gateway");
  return parseOptions(static_cast<int>(arguments.size()), arguments.data());
}

TEST(Options, DefaultsAreTheLoopbackPorts) {
  const auto settings = std::get<GatewaySettings>(parse({}));
  EXPECT_EQ(settings.listen.host, "127.0.0.1");
  EXPECT_EQ(settings.listen.port, 6180);
  EXPECT_EQ(settings.server.host, "127.0.0.1");
  EXPECT_EQ(settings.server.port, 6123);
  EXPECT_TRUE(settings.origins.empty());
  EXPECT_TRUE(settings.staticRoot.empty());
  EXPECT_EQ(settings.maxConnections, 256u);
}

TEST(Options, EverySettingFromTheCommandLine) {
  const auto settings = std::get<GatewaySettings>(
      parse({"--listen", "0.0.0.0:80", "--server", "10.1.2.3:7000", "--origin", "https://a.example", "--origin", "*",
             "--static", "/srv/www", "--max-connections", "12", "--host", "game.example", "--host", "b.example"}));
  EXPECT_EQ(settings.listen.host, "0.0.0.0");
  EXPECT_EQ(settings.listen.port, 80);
  EXPECT_EQ(settings.server.host, "10.1.2.3");
  EXPECT_EQ(settings.server.port, 7000);
  EXPECT_EQ(settings.origins, (std::vector<std::string>{"https://a.example", "*"}));
  EXPECT_EQ(settings.staticRoot, "/srv/www");
  EXPECT_EQ(settings.maxConnections, 12u);
  EXPECT_EQ(settings.hosts, (std::vector<std::string>{"game.example", "b.example"}));
}

TEST(Options, PortAloneKeepsTheDefaultHost) {
  EXPECT_EQ(std::get<GatewaySettings>(parse({"--listen", "7000"})).listen.host, "127.0.0.1");
  EXPECT_EQ(std::get<GatewaySettings>(parse({"--listen", ":7000"})).listen.port, 7000);
}

TEST(Options, MistakesAreNamed) {
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"--listen", "6180x"}, "--listen wants HOST:PORT, not 6180x"},
      {{"--listen", "host:70000"}, "--listen wants HOST:PORT, not host:70000"},
      {{"--server", "host:0"}, "--server wants HOST:PORT, not host:0"},
      {{"--max-connections", "0"}, "--max-connections wants a number from 1 to 65536, not 0"},
      {{"--origin", ""}, "--origin wants an origin such as https://game.example, or *"},
      {{"--static"}, "unknown option or missing value: --static"},
      {{"--port", "1"}, "unknown option: --port"},
      {{"--host", "https://game.example"},
       "--host wants a name such as game.example, without port or scheme, not https://game.example"},
  };
  for (const auto& [arguments, error] : cases) {
    const auto parsed = parse(arguments);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << error;
    EXPECT_EQ(std::get<std::string>(parsed), error);
  }
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--help"})));
}

// --- Files ---

class StaticFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostavin-static-XXXXXX";
    outside = ::mkdtemp(pattern);
    root = outside + "/www";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/demo").c_str(), 0755);
    write(root + "/index.html", "<p>home</p>");
    write(root + "/demo/index.html", "<p>demo</p>");
    write(root + "/ostavin.js", "export {}");
    write(root + "/a b.txt", "space");
    write(root + "/.env", "KEY=secret");
    ::mkdir((root + "/.git").c_str(), 0755);
    write(root + "/.git/config", "[core]");
    write(outside + "/secret.txt", "secret");
    ::symlink((outside + "/secret.txt").c_str(), (root + "/leak.txt").c_str());
  }
  void TearDown() override { std::system(("rm -rf '" + outside + "'").c_str()); }
  static void write(const std::string& path, std::string_view content) { std::ofstream(path) << content; }

  std::string outside;
  std::string root;
};

TEST_F(StaticFilesTest, TableOfTargets) {
  struct Case {
    const char* target;
    int status;
    std::string file;  // under root, for 200; the Location, for 301
  };
  const Case cases[] = {
      {"/", 200, "/index.html"},
      {"/index.html", 200, "/index.html"},
      {"/ostavin.js?v=3#top", 200, "/ostavin.js"},
      {"/demo/", 200, "/demo/index.html"},
      {"/demo", 301, "/demo/"},
      {"/a%20b.txt", 200, "/a b.txt"},
      {"/missing.js", 404, ""},
      {"/demo/../index.html", 400, ""},
      {"/%2e%2e/secret.txt", 400, ""},
      {"/..%2fsecret.txt", 400, ""},
      {"/demo\\..\\index.html", 400, ""},
      {"/%zz", 400, ""},
      {"/%00", 400, ""},
      {"/%", 400, ""},
      {"index.html", 400, ""},  // not an absolute path
      {"/leak.txt", 404, ""},   // a link out of the folder
      // Dotfiles sit beside the served files by accident.
      {"/.env", 404, ""},
      {"/%2eenv", 404, ""},
      {"/.git/config", 404, ""},
      {"/demo/./index.html", 404, ""},
      // Doubled slashes name the same files; a redirect never names another host.
      {"//demo", 301, "/demo/"},
      {"/%2Fdemo", 301, "/demo/"},
      {"///demo//", 200, "/demo/index.html"},
  };
  for (const Case& c : cases) {
    const FileChoice choice = findFile(root, c.target);
    EXPECT_EQ(choice.status, c.status) << c.target;
    if (c.status == 200) {
      char resolved[PATH_MAX];
      ASSERT_NE(::realpath((root + c.file).c_str(), resolved), nullptr);
      EXPECT_EQ(choice.path, resolved) << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(choice.location, c.file) << c.target;
    }
  }
}

TEST(ContentTypes, ByExtension) {
  EXPECT_EQ(contentTypeOf("/srv/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeOf("ostavin.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeOf("ostavin.d.ts"), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeOf("shot.png"), "image/png");
  EXPECT_EQ(contentTypeOf("README"), "application/octet-stream");
  EXPECT_EQ(contentTypeOf("/a.dir/README"), "application/octet-stream");
}

}  // namespace
}  // namespace ostavin::gateway
