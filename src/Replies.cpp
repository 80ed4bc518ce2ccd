/*
 * Defines the service's reply texts; the header's extern declarations give these const arrays
 * external linkage, which C++ would otherwise make internal.
 */
#include "Replies.h"

const char kHelpReply[] = "Help message";
const char kNotFree[] = "Service is not free, please release it firstly!";
const char kBadParameters[] = "Incorrect parameters!";
const char kBadReleaseState[] = "Incorrect status to release!";
const char kBadState[] = "Incorrect state";
const char kNoMemory[] = "Failed to allcate memory";
const char kStillStopping[] = "Job is still stopping, please release it later!";
