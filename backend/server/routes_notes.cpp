#include "server/app.h"

namespace brelvo {

void register_notes_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/notes", [&st](const Request&) { return Response::json_body(json{{"notes", st.notes->all()}}); });

  app.router.del("/notes", [&st](const Request&) {
    std::size_t count = st.notes->all().size();
    st.notes->clear();
    st.audit->log("notes_cleared", json{{"count", count}});
    return Response::json_body(json{{"ok", true}, {"cleared", count}});
  });

  app.router.del("/notes/{note_id}", [&st](const Request& req) {
    const std::string& id = req.param("note_id");
    if (!st.notes->remove(id)) throw HttpError(404, "note not found");
    st.audit->log("note_deleted", json{{"id", id}});
    return Response::json_body(json{{"ok", true}});
  });
}

}  // namespace brelvo
