// The calendar auto-record helpers now live with the recording service; this name stays for the
// server files that still include it.
#pragma once

#include "capture/auto_record.h"
