/*
 * Returns the result of note_count() unchanged through tasks_with_notes().
 */
#include "notes/notes.h"

int tasks_with_notes() {
  return note_count();
}
