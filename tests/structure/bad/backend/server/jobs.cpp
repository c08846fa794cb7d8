#include "server/app.h"
#include "server/http.h"
