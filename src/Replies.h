#ifndef TVX_REPLIES_H
#define TVX_REPLIES_H

// The service's fixed reply texts, which tvxSyncCtl matches: one definition
// for both. A successful control command replies with nothing.
extern const char kHelpReply[];          // "Help message": help, and any unknown request
extern const char kNotFree[];            // set while a job is held
extern const char kBadParameters[];      // set with a value a job cannot run with (JobLimits.h)
extern const char kBadReleaseState[];    // release of a running job
extern const char kBadState[];           // a control command in the wrong state
extern const char kNoMemory[];           // a buffer that cannot be allocated
// release of a job whose stage threads have not all returned yet (a stage
// still blocked in a device call): nothing is freed and the client retries.
extern const char kStillStopping[];

#endif
