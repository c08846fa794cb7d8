#include "server/http.h"
#include "tasks/tasks_service.h"

#include <string>

namespace brelvo {

// Braces inside texts, characters, comments and raw texts do not count; a lambda of 20 lines
// is within the limit, and lambdas that are not routes are not measured.
void register_good_routes(Router& router, TasksService& s) {
  router.get("/a", [&s](const Request& req) {
    // a { in a comment
    std::string t = "{{ {";
    std::string r = R"x({{
{ )" {)x";
    char c = '{';
    char d = '\'';
    /* { */
    std::string e = "\"{";
    int n = 0;
    n += 1;
    n += 2;
    n += 3;
    n += 4;
    n += 5;
    n += 6;
    n += 7;
    n += 8;
    return s.a(req, t, r, c, d, e, n);
  });
  auto helper = [](int k) {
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
    n += 18;
    n += 19;
    n += 20;
    n += 21;
    n += 22;
    n += 23;
    n += 24;
    n += 25;
    return k;
  };
  (void)helper;
}

}  // namespace brelvo
