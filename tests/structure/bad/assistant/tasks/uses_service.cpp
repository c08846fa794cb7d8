#include "services/tasks_service.h"
