/*
 * Defines build_app(), which returns the constant 0 and changes no state.
 */
#include "server/app.h"
#include "tasks/tasks_service.h"

int build_app() {
  return 0;
}
