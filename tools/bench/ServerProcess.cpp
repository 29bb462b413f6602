/*
 * Reads the server's CPU time and peak memory, and the machine's stolen time, from /proc; it also
 * finds the server's process from the port it listens on. That search runs in two steps: the TCP
 * tables give the inodes of the sockets listening on the port. Then each process's /proc/PID/fd
 * links are scanned for a socket with one of those inodes. A missing file leads to an empty
 * result.
 */
#include "ServerProcess.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

std::optional<double> schedstatSeconds(pid_t pid) {
  const std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(taskDirectory.c_str());
  if (!tasks)
    return std::nullopt;
  std::uint64_t nanoseconds = 0;
  bool any = false;
  // Adds up the first schedstat figure, each thread's nanoseconds on a CPU, over the task
  // directory, skipping "." and "..". A thread whose file cannot be read adds nothing.
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream schedstat(taskDirectory + "/" + entry->d_name + "/schedstat");
    std::uint64_t onCpu = 0;
    if (schedstat >> onCpu) {
      nanoseconds += onCpu;
      any = true;
    }
  }
  closedir(tasks);
  if (!any)
    return std::nullopt;
  return static_cast<double>(nanoseconds) * 1e-9;
}

std::optional<double> statSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return std::nullopt;
  // The command name in field 2 may hold spaces and parentheses: count fields after the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  // close + 2 skips the ')' and the space after it, so the first field read is field 3. utime and
  // stime are fields 14 and 15, counted in clock ticks.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14)
      utime = std::stoull(field);
    if (index == 15)
      stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<double> readProcessCpuSeconds(pid_t pid) {
  if (auto precise = schedstatSeconds(pid))
    return precise;
  return statSeconds(pid);
}

std::optional<std::uint64_t> readPeakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   1234 kB": stoull skips the spaces after the label and stops at
    // " kB".
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoull(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> stolenSeconds(std::string_view procStat, long ticksPerSecond) {
  constexpr int stealField = 8;  // after the "cpu" label
  std::istringstream fields{std::string(procStat.substr(0, procStat.find('\n')))};
  std::string label;
  if (!(fields >> label) || label != "cpu" || ticksPerSecond <= 0)
    return std::nullopt;
  unsigned long long value = 0;
  // Reads user, nice, system, idle, iowait, irq, softirq and steal in turn, so value ends up
  // holding steal. A line that ends sooner gives no result.
  for (int field = 1; field <= stealField; ++field)
    if (!(fields >> value))
      return std::nullopt;
  return static_cast<double>(value) / static_cast<double>(ticksPerSecond);
}

std::optional<double> readStolenSeconds() {
  std::ifstream stat("/proc/stat");
  std::string line;
  if (!std::getline(stat, line))
    return std::nullopt;
  return stolenSeconds(line, sysconf(_SC_CLK_TCK));
}

std::vector<std::uint64_t> listeningSocketInodes(std::string_view table, int port) {
  // In these tables the state is two hexadecimal digits, and 0A is the listening state.
  constexpr std::string_view listenState = "0A";
  std::vector<std::uint64_t> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...; the address
    // is ADDRESS:PORT in hexadecimal.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const std::size_t colon = local.rfind(':');
    unsigned localPort = 0;
    std::uint64_t number = 0;
    if (colon == std::string::npos || state != listenState)
      continue;
    const char* portText = local.data() + colon + 1;
    // The port after the last colon is hexadecimal: a local address of "0100007F:1F90" gives port
    // 8080.
    const auto portRead = std::from_chars(portText, local.data() + local.size(), localPort, 16);
    const auto inodeRead = std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (portRead.ec != std::errc() || inodeRead.ec != std::errc())
      continue;
    if (static_cast<int>(localPort) == port && number != 0)
      inodes.push_back(number);
  }
  return inodes;
}

std::optional<pid_t> findListeningProcess(int port) {
  std::vector<std::uint64_t> inodes;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    for (const std::uint64_t inode : listeningSocketInodes(text.str(), port))
      inodes.push_back(inode);
  }
  if (inodes.empty())
    return std::nullopt;
  std::optional<pid_t> found;
  DIR* processes = opendir("/proc");
  if (!processes)
    return std::nullopt;
  while (dirent* entry = readdir(processes)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    // Only numeric /proc entries are processes, and this tool's own pid is skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid == getpid())
      continue;
    const std::string fdDirectory = "/proc/" + std::string(name) + "/fd";
    DIR* fds = opendir(fdDirectory.c_str());
    if (!fds)
      continue;
    bool holds = false;
    while (dirent* fd = readdir(fds)) {
      char target[64];
      const std::string link = fdDirectory + "/" + fd->d_name;
      // readlink does not terminate its result, so the length bounds the text. A socket link reads
      // "socket:[INODE]". Any other link fails the prefix and bracket checks, and so does one cut
      // at 63 bytes.
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0)
        continue;
      const std::string_view text(target, static_cast<std::size_t>(length));
      constexpr std::string_view prefix = "socket:[";
      if (!text.starts_with(prefix) || !text.ends_with("]"))
        continue;
      std::uint64_t inode = 0;
      const char* digits = text.data() + prefix.size();
      std::from_chars(digits, text.data() + text.size() - 1, inode);
      holds = holds || std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
    }
    closedir(fds);
    if (!holds)
      continue;
    if (found && *found != pid) {  // two processes share the socket: we cannot tell which works
      closedir(processes);
      return std::nullopt;
    }
    found = pid;
  }
  closedir(processes);
  return found;
}

}  // namespace bench
