#pragma once

#include "convert/batchreport.h"

#include "core/filedescriptor.h"

#include <stop_token>

class WriteWatch;

// Removes the converted sources of report from the folder open at folderFd, in list order,
// each only if it is still the file that was decoded and its WAV is still the whole file the
// run put there, unchanged (by their stamps, and by watch, which saw what was written to them
// since they were checked); the others are kept and listed. The WAVs were made durable as
// they were placed; the folder that names them is made durable (sync)
// before the first removal, and if that or any WAV's flush failed nothing is removed. The
// first removal that fails ends the removals, and so does a stop requested through stop.
RemovalReport removeConverted(int folderFd, const BatchReport &report, WriteWatch &watch,
                              SyncFunction sync, const std::stop_token &stop);
