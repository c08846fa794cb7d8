#include "mcp_client/server_keeper.h"
#include "server/server.h"
#include "services/session_audio_service.h"
#include "worker/isolated_runner.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  // A keeper of a tool server only keeps it.
  if (int rc = brelvo::mcp::run_keeper_if_marked(argc, argv); rc >= 0) ::_exit(rc);
  // A worker start runs its job and ends, before anything of the server is touched.
  if (int rc = brelvo::worker::run_worker_if_marked(argc, argv, brelvo::backend_job_functions()); rc >= 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc);
  }
  return brelvo::backend_main(argc, argv);
}
