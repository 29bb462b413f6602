// What the command line sets, which pages may connect, and which file answers a path: tables of
// the cases, none of which needs a socket.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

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
             "--static", "/srv/www", "--max-connections", "12"}));
  EXPECT_EQ(settings.listen.host, "0.0.0.0");
  EXPECT_EQ(settings.listen.port, 80);
  EXPECT_EQ(settings.server.host, "10.1.2.3");
  EXPECT_EQ(settings.server.port, 7000);
  EXPECT_EQ(settings.origins, (std::vector<std::string>{"https://a.example", "*"}));
  EXPECT_EQ(settings.staticRoot, "/srv/www");
  EXPECT_EQ(settings.maxConnections, 12u);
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
