#pragma once
// Which file of the --static folder answers a request target, for the demo page and the client
// module. Only files inside the folder are ever named: no "..", no escaping symbolic link.

#include <string>
#include <string_view>

namespace ostavin::gateway {

struct FileChoice {
  int status = 404;       // 200: `path` is the file; 301: go to `location`; 400 or 404: none
  std::string path;       // the file to send
  std::string location;   // where a folder named without its slash is
  std::string_view type;  // Content-Type of the file
};

// `root` is the folder as given; `target` is the request target ("/demo/?x=1").
FileChoice findFile(const std::string& root, std::string_view target);

// The Content-Type for a file name, by its extension; application/octet-stream when unknown.
std::string_view contentTypeOf(std::string_view fileName);

}  // namespace ostavin::gateway
