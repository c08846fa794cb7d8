// The backend process: option parsing, start-up order (token, application, port, runtime-info
// file, watchdog, serving) and the one graceful stop path for SIGTERM and SIGINT.
#pragma once

#include "common/files.h"

#include <optional>
#include <string>

namespace brelvo {

struct BackendInfo {
  std::string host;
  int port = 0;
  std::string token;
  long pid = 0;
};

// The runtime-info file's exact text: {"host": .., "port": .., "token": .., "pid": ..}.
std::string backend_info_text(const BackendInfo& info);

// The whole process; returns its exit status.
int backend_main(int argc, char** argv);

}  // namespace brelvo
