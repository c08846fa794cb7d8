/*
 * Defines two route handlers that add constants to a counter and return it: one in the kRoutes
 * table for POST /b, the other passed to a Router by register_bad_routes(). Neither reads its
 * request.
 */
#include "server/http.h"
#include "server/app.h"
#include "tasks/tasks_service.h"
#include "tasks/other_service.h"
#include "common/json_text.h"
#include <string>

namespace brelvo {

const RouteEntry kRoutes[] = {
    {"POST", "/b", [](const Request& req) {
       int n = 0;
       // a } in a comment
       std::string t = "}} }";
       // Only )x followed by a quote ends this literal, so the braces, the line break and the
       // inner )" are text.
       std::string r = R"x(}}
} )" })x";
       char c = '}';
       char d = '\'';
       /* } */
       n += 8;
       n += 9;
       n += 10;
       n += 11;
       n += 12;
       n += 13;
       n += 14;
       n += 15;
       n += 16;
       n += 17;
       return n;
     }},
};

void register_bad_routes(Router& router) {
  router.del(
      "/c",
      [](const Request&) {
        int n = 0;
        n += 1;
        n += 2;
        n += 3;
        n += 4;
        n += 5;
        n += 6;
        n += 7;
        n += 8;
        n += 9;
        n += 10;
        n += 11;
        n += 12;
        n += 13;
        n += 14;
        n += 15;
        n += 16;
        n += 17;
        return n;
      },
      false);
}

}  // namespace brelvo
