#include "services/board_service.h"

#include "notes/notes.h"
