#include "StaticFiles.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <utility>

namespace ostavin::gateway {

namespace {

// What the demo and the client module are made of, and the usual neighbours of a web page.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> contentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".ts", "text/plain; charset=utf-8"},  // TypeScript declarations, for reading
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/plain; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".wasm", "application/wasm"},
}};

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The path of the target, %XX decoded; false for a malformed escape or a NUL.
bool decodePath(std::string_view target, std::string& path) {
  target = target.substr(0, target.find_first_of("?#"));
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size())
        return false;
      const int high = hexValue(target[i + 1]);
      const int low = hexValue(target[i + 2]);
      if (high < 0 || low < 0)
        return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0')
      return false;
    path += c;
  }
  return true;
}

// True when a segment of the path is "..", or the path leaves the "/" it must start with.
bool climbs(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return true;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (path.substr(start, end - start) == "..")
      return true;
    start = end + 1;
  }
  return path.find('\\') != std::string_view::npos;
}

// True when a segment starts with a dot: .env, .git/config, an editor's swap file. Such files sit
// beside the served ones by accident and are never part of a page.
bool hidden(std::string_view path) { return path.find("/.") != std::string_view::npos; }

// "//sub" and "/a//b" name the same files as "/sub" and "/a/b"; kept doubled, a redirect to
// "//sub/" would send the browser to the host "sub".
std::string withSingleSlashes(std::string_view path) {
  std::string single;
  for (char c : path)
    if (c != '/' || single.empty() || single.back() != '/')
      single += c;
  return single;
}

// A path for a Location header: unreserved bytes and slashes as they are, the rest %XX, so that
// no byte of the request can end the header or make the target another host's.
std::string locationOf(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0F];
    }
  }
  return out;
}

bool realPath(const std::string& path, std::string& resolved) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr)
    return false;
  resolved = buffer;
  return true;
}

}  // namespace

std::string_view contentTypeOf(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  const std::size_t slash = fileName.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = fileName.substr(dot);
    for (const auto& [known, type] : contentTypes)
      if (extension == known)
        return type;
  }
  return "application/octet-stream";
}

FileChoice findFile(const std::string& root, std::string_view target) {
  FileChoice choice;
  std::string decoded;
  if (!decodePath(target, decoded) || climbs(decoded)) {
    choice.status = 400;
    return choice;
  }
  const std::string path = withSingleSlashes(decoded);
  if (hidden(path))
    return choice;
  std::string base;
  if (!realPath(root, base))
    return choice;
  std::string wanted = base + path;
  struct stat info {};
  if (::stat(wanted.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    if (path.back() != '/') {
      // Relative links of the page inside resolve against the folder only with the slash.
      choice.status = 301;
      choice.location = locationOf(path) + "/";
      return choice;
    }
    wanted += "index.html";
  }
  // A symbolic link may lead out of the folder: the file's real place must be inside it.
  std::string resolved;
  if (!realPath(wanted, resolved) || !resolved.starts_with(base + "/") || ::stat(resolved.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode))
    return choice;
  choice.status = 200;
  choice.path = resolved;
  choice.type = contentTypeOf(resolved);
  return choice;
}

}  // namespace ostavin::gateway
