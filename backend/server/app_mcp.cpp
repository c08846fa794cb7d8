// The sign-in result page of the server's other browser returns, over the MCP service's page.
#include "executors/mcp_service.h"
#include "server/app.h"

namespace brelvo {

Response oauth_result_page(int status, const std::string& title, const std::string& message) {
  Response res;
  res.status = status;
  res.body = sign_in_page_html(title, message);
  res.content_type = "text/html; charset=utf-8";
  return res;
}

}  // namespace brelvo
