/*
 * Derives a logger's default name and log file path from the program path and stores them back
 * into the caller's Config. The process-wide texts are computed on first use and kept in function
 * statics, so references to them stay valid. DefaultName should run before DefaultFileName, which
 * compares Name as it stands.
 */
#include "log/config.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace vmwp::log {

const std::string& ProcessName() {
  static const std::string name = [] {
    std::string path = program_invocation_name ? program_invocation_name : "";
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }();
  return name;
}

const std::string& ProgramDirectory() {
  static const std::string dir = [] {
    std::string path = program_invocation_name ? program_invocation_name : "";
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string(".");
    if (slash == 0) return std::string("/");
    return path.substr(0, slash);
  }();
  return dir;
}

const std::string& SystemHostName() {
  static const std::string host = [] {
    // Zero-filling and passing one byte less keep the text terminated even if the name is cut.
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return host;
}

const std::string& DefaultName(Config& c) {
  if (c.Name.empty()) c.Name = ProcessName();
  return c.Name;
}

const std::string& DefaultFileName(Config& c) {
  if (c.FileName.empty()) {
    std::string prefix = ProcessName();
    if (c.Name != ProcessName()) {
      std::string name = c.Name;
      // For process "agent", the name "My Log" gives "agent-MyLog.log".
      name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
      prefix += "-" + name;
    }
    c.FileName = ProgramDirectory() + "/" + prefix + ".log";
  }
  return c.FileName;
}

}  // namespace vmwp::log
