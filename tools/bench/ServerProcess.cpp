#include "ServerProcess.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

std::optional<double> schedstatSeconds(pid_t pid) {
  const std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(taskDirectory.c_str());
  if (!tasks) return std::nullopt;
  std::uint64_t nanoseconds = 0;
  bool any = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(taskDirectory + "/" + entry->d_name + "/schedstat");
    std::uint64_t onCpu = 0;
    if (schedstat >> onCpu) {
      nanoseconds += onCpu;
      any = true;
    }
  }
  closedir(tasks);
  if (!any) return std::nullopt;
  return static_cast<double>(nanoseconds) * 1e-9;
}

std::optional<double> statSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name in field 2 may hold spaces and parentheses: count fields after the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<double> readProcessCpuSeconds(pid_t pid) {
  if (auto precise = schedstatSeconds(pid)) return precise;
  return statSeconds(pid);
}

std::optional<std::uint64_t> readPeakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace bench
