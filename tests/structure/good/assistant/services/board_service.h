#pragma once

#include "notes/notes.h"
#include "tasks/tasks_service.h"
