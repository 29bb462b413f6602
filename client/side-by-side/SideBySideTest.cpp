// The program of docs/clients.md, in each language as the page shows it, against a real server:
// each one hears every other's hello and bye over TCP, sees every other's moves over UDP, leaves
// and exits with status 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

struct Program {
  const char* language;
  std::vector<std::string> command;  // the port, the name and the number of others follow
};

const Program c{"C", {OSTAVIN_HELLO_C}};
#ifdef OSTAVIN_HELLO_PY
const Program python{"Python", {OSTAVIN_PYTHON3, OSTAVIN_HELLO_PY}};
#endif
#ifdef OSTAVIN_HELLO_CS
const Program csharp{"C#", {OSTAVIN_DOTNET, OSTAVIN_HELLO_CS}};
#endif

struct Member {
  const Program& program;
  std::string name;
};

// What the programs need to find the library and the bindings in the build tree.
void setEnvironment() {
  const std::string library = OSTAVIN_LIBRARY_FILE;
  ::setenv("OSTAVIN_LIBRARY", library.c_str(), 1);
  ::setenv("LD_LIBRARY_PATH", library.substr(0, library.rfind('/')).c_str(), 1);
  ::setenv("PYTHONPATH", OSTAVIN_PYTHON_PACKAGES, 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);  // nothing written into the source tree
}

std::vector<std::string> linesOf(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs every member at once against one server and checks what each printed: three lines for each
// other member (a position differs from run to run, so it is written as [0-9]+), nothing else.
void runTogether(const std::vector<Member>& members) {
  setEnvironment();
  TestServer server;
  const std::string others = std::to_string(members.size() - 1);
  std::vector<ChildProcess> processes;
  for (const Member& member : members) {
    std::vector<std::string> command = member.program.command;
    command.insert(command.end(), {std::to_string(server.port()), member.name, others});
    processes.push_back(ChildProcess::exec(command));
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& member = members[i];
    std::string output;
    EXPECT_EQ(processes[i].waitForExit(15000, output), 0) << member.program.language << " " << member.name << ":\n"
                                                          << output;
    std::vector<std::string> expected;
    for (const Member& other : members) {
      if (&other == &member)
        continue;
      expected.push_back(member.name + " hears: bye from " + other.name);
      expected.push_back(member.name + " hears: hello from " + other.name);
      expected.push_back(member.name + " sees " + other.name + " at [0-9]+,0");
    }
    std::sort(expected.begin(), expected.end());
    const std::vector<std::string> lines = linesOf(output);
    ASSERT_EQ(lines.size(), expected.size()) << member.program.language << " " << member.name << ":\n" << output;
    for (std::size_t line = 0; line < lines.size(); ++line)
      EXPECT_TRUE(std::regex_match(lines[line], std::regex(expected[line])))
          << member.program.language << " " << member.name << ": \"" << lines[line] << "\", expected \""
          << expected[line] << "\"";
  }
}

TEST(SideBySide, TwoCPrograms) { runTogether({{c, "ann"}, {c, "bob"}}); }

#ifdef OSTAVIN_HELLO_PY
TEST(SideBySide, TwoPythonPrograms) { runTogether({{python, "ann"}, {python, "bob"}}); }
#endif

#ifdef OSTAVIN_HELLO_CS
TEST(SideBySide, TwoCSharpPrograms) { runTogether({{csharp, "ann"}, {csharp, "bob"}}); }
#endif

#if defined(OSTAVIN_HELLO_PY) && defined(OSTAVIN_HELLO_CS)
TEST(SideBySide, OneOfEachLanguageInOneChannel) { runTogether({{c, "ann"}, {python, "bob"}, {csharp, "cy"}}); }
#endif

}  // namespace
}  // namespace ostavin::test
