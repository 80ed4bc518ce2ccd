#ifndef TVX_CONTROLLER_H
#define TVX_CONTROLLER_H

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "Types.h"

class Buffer;
class BufferQueue;
class ReadLocalThread;
class CompareThread;
class ReadRemoteThread;
class WriteLocalThread;

// The control service's one object: the job's parameters, state, progress
// counters, queues and stage objects, and the interpreter of the command
// language.
//
// The interpreter is a table (Controller.cpp, `commands`): each command word,
// the states that accept it, the reply in any other state, and the operation
// that runs it. execute is the only way into the operations: it clears the
// reply, looks the word up, refuses it when the state does not accept it
// and otherwise runs it; every reply text is written by reply(). The
// parameters have one set of defaults, written by restoreDefaults(): the
// values the service starts with and release restores, from which a set
// starts (a set changes only the options it names).
//
// Threads: the command thread (the socket loop) runs every operation except
// log(), logError(), logCause() and setFinalState(), which the stage threads
// call too. The parameters, the texts, the queue and stage pointers and
// vFailedSectors belong to the command thread alone; a stage gets its own
// copies at set-up. Each counter has exactly one writer thread, named beside
// it, and is atomic so that the command thread always reads whole values;
// counters with different writers sit on different cache lines. `state` is
// written by the command thread (set, start, pause, resume, release) and by
// the local write stage (the final states, through setFinalState); start
// sets STATE_FAILED itself only for a job whose write stage it never
// created. Every change is a compare-and-swap from an expected state, so a
// final state is set once and never overwritten. The table's test of the
// state, made before an operation runs, holds while it runs except for one
// change: Running or Paused turning final under the write stage. pause and
// resume meet it with their own compare-and-swap; abort lets it be (its
// buffer then rests in a queue of the job until release deletes them).
class Controller {
public:
    enum State {
        STATE_NULL = 0,
        STATE_FREE = 1,
        STATE_READY = 2,
        STATE_RUNNING = 3,
        STATE_PAUSED = 4,
        STATE_COMPLETED = 5,
        STATE_FAILED = 6,
        STATE_ABORTED = 7,
    };

    Controller();
    // Releases only vFailedSectors; deletes neither queues nor stages.
    virtual ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Runs one request. `response` is the caller's buffer of *pLen bytes; on
    // return it holds the reply and *pLen its length (a reply longer than the
    // buffer is cut to *pLen - 1 bytes). Returns 0.
    int execute(const char* cmd, char* response, int* pLen);
    // One line of the log (ServiceLog.h says where it goes): log() for what
    // happens, logError() for an error. Any thread.
    void log(std::string sLog);
    void logError(std::string sLog);
    // The cause line of a job that ends Failed (finalState STATE_FAILED) or
    // Aborted (STATE_ABORTED). Any thread.
    //
    // Every job that ends Failed or Aborted leaves at least one such line,
    // and every cause line is written here:
    //
    //   Job failed: CAUSE.     (an error)
    //   Job aborted: CAUSE.    (not an error)
    //
    // CAUSE is one clause that says what went wrong and names the device by
    // its role and its path as set, "source disk PATH" or "destination disk
    // PATH"; a failed system call ends it with ": " and errnoText(errno):
    //
    //   Job failed: cannot read source disk /dev/sdb at byte 1048576:
    //   Input/output error (errno=5).
    //
    // (one line in the log). The code that finds the cause logs it once,
    // before it hands on the control buffer that ends the job or sets the
    // final state, so the line is in the log once release has joined that
    // stage. Cause lines come in addition to the older lines ("Failed to
    // ...", "Errno=N."), which stay as they are. A stage that only passes on
    // another stage's control buffer logs no cause.
    //
    // The lines of one job run from its "Start sync!" to the next job's:
    // tvxSyncCtl sync notes the log's size when it sends start and quotes
    // the last cause line after it (tools/tvxSyncCtl/session/JobLog.h).
    void logCause(State finalState, const std::string& cause);
    // Stores the first blank/tab-separated token of cmd in `command`; -1 when
    // there is none.
    int getCmd(const char* cmd);

    // The option parser of set: the options of the request `cmd` (its first
    // token is the command word) into the job parameters; -1 when an option
    // is unknown or ambiguous, lacks its value, or `cmd` has no token.
    // Options it does not meet keep their values.
    int parseArgs(const char* cmd);

    // Moves a running or paused job to `finalState`: the local write
    // stage's one write of `state`, and start's for a job that cannot run.
    // False (and no change) when the job has already ended.
    bool setFinalState(State finalState);

    char response[4096];
    std::atomic<State> state;
    char command[64];

    // Job parameters: command thread only; change only in STATE_FREE (set's
    // parser and release's restoreDefaults).
    char srcDisk[256];
    char destDisk[256];
    QWORD srcOffset;
    QWORD destOffset;
    QWORD length;
    DWORD blockSize;
    DWORD alignSize;
    DWORD blockCount;
    bool needMicroScan;
    // Bytes the remote read stage reads from the source per second; 0: no
    // limit. echo shows it only when set; the status text does not.
    QWORD maxRate;

    // Written by the local read stage; zeroed by set and release.
    alignas(64) std::atomic<QWORD> readLocalSize;
    std::atomic<clock_t> usedTicks;
    std::atomic<double> currentSpeed;
    std::atomic<double> averageSpeed;
    // Written by the compare stage: the bytes found equal; the bytes copied
    // because no digest came for them (the command failed); the failed
    // digest commands.
    alignas(64) std::atomic<QWORD> sameDataSize;
    std::atomic<QWORD> noDigestSize;
    std::atomic<QWORD> failedDigestCommands;
    // Written by the remote read stage.
    alignas(64) std::atomic<QWORD> readRemoteSize;
    // Written by the local write stage.
    alignas(64) std::atomic<QWORD> writeLocalSize;
    // Written by start before the stage threads are created; read by the
    // local read stage.
    alignas(64) std::atomic<clock_t> startTicks;
    // When the job started (start) and ended (its final state was set), in
    // milliseconds of Unix time; 0 until then. startTime is written by start
    // on the command thread; endTime by setFinalState, once a job, just
    // before the final state itself, so that a final state read shows its
    // end. Zeroed by set and release; shown by report.
    std::atomic<long long> startTime;
    std::atomic<long long> endTime;

    // Set by abort on the command thread, cleared by start before the stage
    // threads exist; read by the compare stage. Once an abort is pending the
    // compare stage asks the storage server for no more digests: a stalled
    // server then holds the aborted job for at most the one command already
    // in flight (until its time-out), not one time-out per block in flight.
    std::atomic<bool> abortPending;

    std::vector<QWORD> vFailedSectors;

    // The free queue keeps the job's one promise about its progress: data
    // buffers come into it only from the write stage, in block order, and
    // each only once its block's write has returned (or its block needed no
    // write). The local read stage takes the buffer for block j only after
    // the one of block j - BlockCount came back, so everything below
    // ReadLocalSize - BlockCount x BlockSize has been written: the point a
    // client records to resume from. A stage that gave a buffer back sooner
    // (a clean block straight from the compare stage, a block before its
    // write) or out of order would let that point pass an unwritten block.
    // Control buffers may come in at the head (abort, a failed start); the
    // blocks that follow a failure's control buffer in are never taken
    // again. Held by tests/ring_order_test.cpp.
    BufferQueue* freeQueue;
    BufferQueue* compareQueue;
    BufferQueue* readQueue;
    BufferQueue* writeQueue;
    ReadLocalThread* readLocalThread;
    CompareThread* compareThread;
    ReadRemoteThread* readRemoteThread;
    WriteLocalThread* writeLocalThread;

private:
    // A row of the command table.
    struct Command {
        const char* word;
        unsigned states;      // the states that accept it, one bit each (1 << State)
        const char* refusal;  // the reply in any other state
        int (*run)(Controller&, const char* request);
    };
    static const Command commands[];
    static const Command* commandFor(const char* word);

    // The command operations, reached only through execute and the table,
    // which has tested the state first. Each returns 0; its outcome is its
    // reply.
    int set(const char* cmd);
    int release();
    int exit();
    int start();
    int pause();
    int resume();
    int abort();
    int echo();
    int status();
    int help();
    // The figures that the status text does not carry (its clients parse
    // it, so it stays as it is): "Key=value" lines like the status text's,
    //
    //   Job=N                    the number of the job held, 0 when Free
    //   NoDigestSize=N           its bytes copied because no digest came
    //   FailedDigestCommands=N   its failed digest commands
    //   StartTime=T              when it was started, EndTime=T when it
    //                            ended: Unix time in seconds with three
    //                            decimals, 0 before that
    //   (a blank line)
    //   ReleasedJob=N            the last job released, 0 before the first
    //   ReleasedStatus=S         its state when it was released
    //   ReleasedReadLocalSize=N, ReleasedSameDataSize=N,
    //   ReleasedReadRemoteSize=N, ReleasedWriteLocalSize=N,
    //   ReleasedUsedSeconds=N, ReleasedNoDigestSize=N,
    //   ReleasedFailedDigestCommands=N   its counters then
    //
    // so that a client that watches a job learns how it ended even when its
    // owner released it between two looks.
    int report();

    // The one writer of reply texts: appends the formatted text to
    // `response`, which execute has cleared, cut at its size.
    void reply(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The parameter lines that echo and status share, SourceDisk= to
    // MicroScan=.
    void replyParameters();

    // The command word and the job parameters back to their defaults.
    void restoreDefaults();
    // Deletes the job's queues (and with them every buffer) and stage
    // objects; the stage threads must have returned.
    void deleteJob();
    // The counters, startTicks and vFailedSectors back to zero and empty.
    void clearCounters();
    // UsedSeconds of the status text: whole seconds of usedTicks.
    long usedSecondsNow() const;

    // True while the command thread holds freeQueue's lock for a pause.
    // Command thread only.
    bool pauseLockHeld;

    // Command thread only. Every job that set builds gets the next number,
    // from 1 on; `job` is the number of the job held, 0 when Free.
    QWORD jobsSet;
    QWORD job;
    // The last job released, as it was when release deleted it: its number
    // (0 before the first release), its state and counters.
    struct Released {
        QWORD job = 0;
        State state = STATE_NULL;
        QWORD readLocalSize = 0, sameDataSize = 0, readRemoteSize = 0, writeLocalSize = 0;
        long usedSeconds = 0;
        QWORD noDigestSize = 0, failedDigestCommands = 0;
        long long startTime = 0, endTime = 0;
    } released;
};

// The size converter of the job options: the leading integer of `str`
// (decimal, 0x hexadecimal or 0 octal, clamped to the signed 64-bit range)
// times the unit its next character names (end of text 1, K 1024, M 1048576,
// G 1073741824, anything else 0), modulo 2^64.
QWORD parse_size(const char* str);

// The service's one Controller.
extern Controller controller;

#endif
