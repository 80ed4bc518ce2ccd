#include "Controller.h"

#include <getopt.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "Buffer.h"
#include "BufferMemory.h"
#include "BufferQueue.h"
#include "CompareThread.h"
#include "DeviceIo.h"
#include "Exception.h"
#include "ReadLocalThread.h"
#include "ReadRemoteThread.h"
#include "JobLimits.h"
#include "JobState.h"
#include "LogWriter.h"
#include "Replies.h"
#include "ServiceLog.h"
#include "TmpFiles.h"
#include "WriteLocalThread.h"

Controller controller;

namespace {

const char kFailedSectorsPath[] = "/tmp/FailedSectors";


// How long release waits for the stage bodies of an ended job to return.
// Normally they have long returned; the bound keeps a stage stuck in a device
// call from holding the command thread.
const std::chrono::milliseconds kReleaseWait(2000);

// The status text's state names, indexed by State: the table the client reads
// them back with (JobState.h).
const char* const* const statuses = kJobStateNames;
static_assert(kJobStateCount == Controller::STATE_ABORTED + 1, "every state has a name");

// The option table of `set`. Rows 5 to 9 report 0 and are told apart by
// their index, so the order of the rows is fixed.
const option long_options[] = {
    {"source", required_argument, nullptr, 's'},
    {"dest", required_argument, nullptr, 'd'},
    {"length", required_argument, nullptr, 'l'},
    {"block-size", required_argument, nullptr, 'b'},
    {"count", required_argument, nullptr, 'c'},
    {"source-offset", required_argument, nullptr, 0},
    {"dest-offset", required_argument, nullptr, 0},
    {"align", required_argument, nullptr, 0},
    {"microscan", no_argument, nullptr, 0},
    {"max-rate", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

// Copies at most 1023 bytes of cmd into the zero-filled 1024-byte `buff` and
// splits it into at most 64 tokens. Only blank and tab separate; every other
// character, line feeds included, belongs to its token. Returns the count.
int tokenize(const char* cmd, char (&buff)[1024], char* (&tokens)[65])
{
    std::memset(buff, 0, sizeof buff);
    std::strncpy(buff, cmd, sizeof buff - 1);
    int count = 0;
    char* p = buff;
    while (count < 64) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        tokens[count++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        if (*p == '\0') break;
        *p++ = '\0';
    }
    tokens[count] = nullptr;
    return count;
}

void copyPath(char (&field)[256], const char* value)
{
    std::memset(field, 0, sizeof field);
    std::strncpy(field, value, sizeof field - 1);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// Why a device of the job is refused before any stage opens it, "" when
// nothing is seen wrong: a character device. Opening one can act on the
// device (a tape rewinds when it is closed, a serial line hangs up), and it
// holds no disk: the job fails at start with its cause line alone. Every
// other kind is left to the stages, which open without waiting and write
// their own lines: a FIFO or a socket is refused by its type once open, a
// directory fails its reads and its open for writing, a missing path its
// open. Looked at with stat only, on the command thread.
std::string unusableDevice(const char* source, const char* dest)
{
    const std::pair<const char*, const char*> devices[] = {{"source disk ", source}, {"destination disk ", dest}};
    for (const auto& d : devices) {
        struct stat st;
        if (stat(d.second, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        return deviceTypeProblem(d.first + std::string(d.second), st.st_mode);
    }
    return "";
}

// Now in milliseconds of Unix time.
long long unixMillis()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A time of report: Unix time in seconds with three decimals, "0" for none.
std::string unixTimeText(long long millis)
{
    if (millis <= 0) return "0";
    return format("%lld.%03lld", millis / 1000, millis % 1000);
}

// The bit of a state in a command's `states`.
constexpr unsigned in(Controller::State s) { return 1u << s; }
constexpr unsigned kEveryState = ~0u;
constexpr unsigned kEndedOrReady = in(Controller::STATE_READY) | in(Controller::STATE_COMPLETED) |
                                   in(Controller::STATE_FAILED) | in(Controller::STATE_ABORTED);

}  // namespace

// The command language. A word matches exactly (case-sensitive); any other
// word, and a request without one, is answered by help. A command whose
// state is not among its row's is refused with the row's reply and changes
// nothing. Only set reads the rest of the request; the others ignore it.
const Controller::Command Controller::commands[] = {
    {"echo", kEveryState, nullptr, [](Controller& c, const char*) { return c.echo(); }},
    {"set", in(STATE_FREE), kNotFree, [](Controller& c, const char* request) { return c.set(request); }},
    {"release", kEndedOrReady, kBadReleaseState, [](Controller& c, const char*) { return c.release(); }},
    {"exit", kEveryState, nullptr, [](Controller& c, const char*) { return c.exit(); }},
    {"start", in(STATE_READY), kBadState, [](Controller& c, const char*) { return c.start(); }},
    {"status", kEveryState, nullptr, [](Controller& c, const char*) { return c.status(); }},
    {"pause", in(STATE_RUNNING), kBadState, [](Controller& c, const char*) { return c.pause(); }},
    {"resume", in(STATE_PAUSED), kBadState, [](Controller& c, const char*) { return c.resume(); }},
    {"abort", in(STATE_RUNNING) | in(STATE_PAUSED), kBadState, [](Controller& c, const char*) { return c.abort(); }},
    {"report", kEveryState, nullptr, [](Controller& c, const char*) { return c.report(); }},
    {"help", kEveryState, nullptr, [](Controller& c, const char*) { return c.help(); }},
};

const Controller::Command* Controller::commandFor(const char* word)
{
    for (const Command& c : commands) {
        if (std::strcmp(word, c.word) == 0) return &c;
    }
    return nullptr;
}

QWORD parse_size(const char* str)
{
    char* endptr = nullptr;
    long long number = std::strtoll(str, &endptr, 0);
    QWORD unit;
    switch (*endptr) {
    case '\0': unit = 1; break;
    case 'K': case 'k': unit = 1024; break;
    case 'M': case 'm': unit = 1048576; break;
    case 'G': case 'g': unit = 1073741824; break;
    default: unit = 0; break;
    }
    return unit * static_cast<QWORD>(number);
}

Controller::Controller()
    : state(STATE_FREE),
      abortPending(false),
      freeQueue(nullptr),
      compareQueue(nullptr),
      readQueue(nullptr),
      writeQueue(nullptr),
      readLocalThread(nullptr),
      compareThread(nullptr),
      readRemoteThread(nullptr),
      writeLocalThread(nullptr),
      pauseLockHeld(false),
      jobsSet(0),
      job(0)
{
    std::memset(response, 0, sizeof response);
    restoreDefaults();
    clearCounters();
}

Controller::~Controller() = default;

void Controller::restoreDefaults()
{
    std::memset(command, 0, sizeof command);
    std::memset(srcDisk, 0, sizeof srcDisk);
    std::memset(destDisk, 0, sizeof destDisk);
    srcOffset = 0;
    destOffset = 0;
    length = 0;
    blockSize = 65536;
    alignSize = 512;
    blockCount = 16;
    needMicroScan = false;
    maxRate = 0;
}

int Controller::execute(const char* cmd, char* resp, int* pLen)
{
    std::memset(response, 0, sizeof response);
    // A request without a token leaves `command` as it was.
    const Command* c = getCmd(cmd) == 0 ? commandFor(command) : nullptr;
    if (c == nullptr) {
        help();
    } else if ((c->states & in(state)) == 0) {
        reply("%s", c->refusal);
    } else {
        c->run(*this, cmd);
    }

    int size = *pLen > 0 ? *pLen : 0;
    int len = static_cast<int>(std::strlen(response));
    if (len > size) len = size > 0 ? size - 1 : 0;
    std::memset(resp, 0, static_cast<size_t>(size));
    std::memcpy(resp, response, static_cast<size_t>(len));
    *pLen = len;
    return 0;
}

void Controller::reply(const char* fmt, ...)
{
    const size_t used = std::strlen(response);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(response + used, sizeof response - used, fmt, ap);
    va_end(ap);
}

void Controller::log(std::string sLog) { writeLogLine(sLog, LogPriority::Info); }

void Controller::logError(std::string sLog) { writeLogLine(sLog, LogPriority::Error); }

void Controller::logCause(State finalState, const std::string& cause)
{
    if (finalState == STATE_ABORTED) {
        writeLogLine(kAbortedCausePrefix + cause + ".", LogPriority::Info);
    } else {
        writeLogLine(kFailedCausePrefix + cause + ".", LogPriority::Error);
    }
}

int Controller::getCmd(const char* cmd)
{
    char buff[1024];
    char* tokens[65];
    if (tokenize(cmd, buff, tokens) == 0) return -1;
    std::memset(command, 0, sizeof command);
    std::strncpy(command, tokens[0], sizeof command - 1);
    return 0;
}

int Controller::parseArgs(const char* cmd)
{
    char buff[1024];
    char* argv[65];
    int argc = tokenize(cmd, buff, argv);
    if (argc == 0) return -1;

    int result = 0;
    optind = 0;  // start afresh for this request
    for (;;) {
        int option_index = -1;
        int c = getopt_long(argc, argv, "s:d:l:b:c:", long_options, &option_index);
        if (c == -1) break;
        switch (c) {
        case 's': copyPath(srcDisk, optarg); break;
        case 'd': copyPath(destDisk, optarg); break;
        case 'l': length = parse_size(optarg); break;
        case 'b': blockSize = static_cast<DWORD>(parse_size(optarg)); break;
        case 'c': std::sscanf(optarg, "%u", &blockCount); break;
        case 0:
            switch (option_index) {
            case 5: srcOffset = parse_size(optarg); break;
            case 6: destOffset = parse_size(optarg); break;
            case 7: alignSize = static_cast<DWORD>(parse_size(optarg)); break;
            case 8: needMicroScan = true; break;
            case 9: maxRate = parse_size(optarg); break;
            default: break;
            }
            break;
        case '?':
            // "--m" named --microscan, the one row starting with m, before
            // --max-rate was added; it still does (getopt_long now finds it
            // ambiguous and has said so on standard error).
            if (optopt == 0 && optind > 0 && optind <= argc && std::strcmp(argv[optind - 1], "--m") == 0) {
                needMicroScan = true;
                break;
            }
            result = -1;
            break;
        default: break;
        }
    }
    return result;
}

// The values with which a job cannot run correctly (JobLimits.h).
static bool jobParametersUsable(const Controller& c)
{
    const JobShape shape{c.srcOffset, c.destOffset, c.length, c.blockSize, c.blockCount, c.alignSize, c.needMicroScan};
    return brokenJobLimit(shape, physicalMemory()) == JobLimit::None;
}

int Controller::set(const char* cmd)
{
    if (parseArgs(cmd) != 0 || !jobParametersUsable(*this)) {
        reply("%s", kBadParameters);
        return 0;
    }

    try {
        freeQueue = new BufferQueue;
        compareQueue = new BufferQueue;
        readQueue = new BufferQueue;
        writeQueue = new BufferQueue;
        for (DWORD i = 0; i < blockCount; ++i) {
            freeQueue->appendTail(new Buffer(static_cast<int>(blockSize), static_cast<int>(alignSize)));
        }

        readLocalThread = new ReadLocalThread;
        readLocalThread->filename = destDisk;
        readLocalThread->start = destOffset;
        readLocalThread->length = length;
        readLocalThread->microscan = needMicroScan;
        readLocalThread->freeQueue = freeQueue;
        readLocalThread->compareQueue = compareQueue;
        // Under a rate limit the local read stage goes on once a quarter of
        // the buffers (at most a compare group) has come back, not for each
        // one: every data buffer out comes back in the end, as each stage
        // hands its blocks over before it waits, or a control buffer comes
        // into freeQueue (an abort, the write stage's end), which wakes it
        // at once.
        if (maxRate != 0) readLocalThread->wakeFor = static_cast<int>(std::min<DWORD>(blockCount / 4, CompareThread::kMaxGroup));

        compareThread = new CompareThread;
        compareThread->filename = srcDisk;
        compareThread->start = srcOffset;
        compareThread->length = length;
        compareThread->microscan = needMicroScan;
        compareThread->compareQueue = compareQueue;
        compareThread->readQueue = readQueue;
        compareThread->freeQueue = freeQueue;

        readRemoteThread = new ReadRemoteThread;
        readRemoteThread->filename = srcDisk;
        readRemoteThread->start = srcOffset;
        readRemoteThread->maxRate = maxRate;
        readRemoteThread->readQueue = readQueue;
        readRemoteThread->writeQueue = writeQueue;
        readRemoteThread->freeQueue = freeQueue;

        writeLocalThread = new WriteLocalThread;
        writeLocalThread->filename = destDisk;
        writeLocalThread->start = destOffset;
        writeLocalThread->writeQueue = writeQueue;
        writeLocalThread->freeQueue = freeQueue;
    } catch (const Exception&) {
        deleteJob();
        reply("%s", kNoMemory);
        return 0;
    } catch (const std::bad_alloc&) {
        deleteJob();
        reply("%s", kNoMemory);
        return 0;
    }

    clearCounters();
    job = ++jobsSet;
    state = STATE_READY;
    return 0;
}

int Controller::release()
{
    // Ready or ended: no thread but this one changes the state any more.
    const State s = state;
    // A job can end while paused: give the pause's lock back first, so that
    // the write stage's last return of a buffer completes and the queue is
    // never deleted while locked.
    if (pauseLockHeld) {
        freeQueue->unlock();
        pauseLockHeld = false;
    }
    // The final state is set by the write stage while the other stages may
    // still be finishing: nothing is freed until all four bodies returned.
    auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
    Thread* stages[] = {readLocalThread, compareThread, readRemoteThread, writeLocalThread};
    for (Thread* stage : stages) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!stage->join(left.count() > 0 ? left : std::chrono::milliseconds(0))) {
            reply("%s", kStillStopping);
            return 0;
        }
    }

    released.job = job;
    released.state = s;
    released.readLocalSize = readLocalSize;
    released.sameDataSize = sameDataSize;
    released.readRemoteSize = readRemoteSize;
    released.writeLocalSize = writeLocalSize;
    released.usedSeconds = usedSecondsNow();
    released.noDigestSize = noDigestSize;
    released.failedDigestCommands = failedDigestCommands;
    released.startTime = startTime;
    released.endTime = endTime;
    job = 0;

    restoreDefaults();
    deleteJob();
    clearCounters();
    state = STATE_FREE;
    return 0;
}

int Controller::exit() { return 0; }

int Controller::start()
{
    // The control buffer that ends the job if a stage thread cannot be
    // created, made before anything starts: a thread that cannot be created
    // often means that memory has run out.
    Buffer* spare = Buffer::newControl(Buffer::CTRLCODE_FAIL);
    if (spare == nullptr) {
        reply("%s", kNoMemory);
        return 0;
    }
    log(kStartSyncLine);
    // The local read stage computes its speeds from startTicks from its first
    // block on, and the write stage moves the state on from STATE_RUNNING:
    // both are set before any stage thread exists (thread creation orders
    // them before everything the threads do).
    tms t;
    startTicks = times(&t);
    startTime = unixMillis();
    abortPending = false;
    state = STATE_RUNNING;

    std::string cause = unusableDevice(srcDisk, destDisk);
    if (!cause.empty()) {
        logCause(STATE_FAILED, cause);
        setFinalState(STATE_FAILED);
        delete spare;
        return 0;
    }

    // The stages are created in pipeline order, and none after the first
    // that cannot be: pthread_create fails when a task or pids limit or
    // memory runs out, and then the next creation usually fails as well. The
    // stages that run are therefore stages 0 to started - 1, and
    //  - the write stage, which sets the final state otherwise, is not among
    //    them: the job is Failed before start replies, so abort and pause
    //    answer "Incorrect state" and release may follow at once;
    //  - the spare, put at the head of freeQueue, is the next buffer the
    //    local read stage takes, however far it has got; it passes it on
    //    (its rule for control buffers) and the ring carries it through the
    //    other stages that run, each after the blocks queued ahead of it, to
    //    rest in the input queue of the first stage that never ran, with the
    //    blocks handed to that stage;
    //  - a local read stage that hands out its whole range (the buffers
    //    outnumber its blocks) relabels the next buffer of freeQueue, the
    //    spare or a free one, CTRLCODE_COMPLETED; that buffer ends the same
    //    stages and changes nothing, since the final state is already set.
    //    One whose device failed has sent its own CTRLCODE_FAIL through
    //    them. Either way the spare may rest in freeQueue;
    //  - a stage created after the failure would wait on an input that no
    //    control buffer reaches: hence none is created;
    //  - release joins the stages; one that was never created joins at once
    //    (Thread::join), and the queues, with every block and the spare in
    //    them, are deleted only after every created stage has returned.
    Thread* stages[] = {readLocalThread, compareThread, readRemoteThread, writeLocalThread};
    const std::string names[] = {
        std::string("local read stage (destination disk ") + destDisk + ")",
        std::string("compare stage (source disk ") + srcDisk + ")",
        std::string("remote read stage (source disk ") + srcDisk + ")",
        std::string("local write stage (destination disk ") + destDisk + ")",
    };
    int started = 0;
    int err = 0;
    while (started < 4 && (err = stages[started]->create()) == 0) ++started;
    if (started < 4) {
        logError(format("Failed to start a stage thread: errno=%d.", err));
        logCause(STATE_FAILED, "cannot start the thread of the " + names[started] + ": " + errnoText(err));
        setFinalState(STATE_FAILED);
        if (started > 0) {
            freeQueue->appendHead(spare);
            spare = nullptr;
        }
    }
    delete spare;
    return 0;
}

int Controller::pause()
{
    // Lock order: freeQueue's mutex, then the compare-and-swap of state. The
    // write stage never holds a queue mutex while it sets the final state,
    // so the two cannot wait on each other. If the job ended between the
    // table's test and the swap, the lock is given back at once.
    freeQueue->lock();
    State expected = STATE_RUNNING;
    if (!state.compare_exchange_strong(expected, STATE_PAUSED)) {
        freeQueue->unlock();
        reply("%s", kBadState);
        return 0;
    }
    pauseLockHeld = true;
    return 0;
}

int Controller::resume()
{
    State expected = STATE_PAUSED;
    // A job that reached its final state while paused is not resumed: it
    // keeps the lock until release gives it back.
    if (!pauseLockHeld || !state.compare_exchange_strong(expected, STATE_RUNNING)) {
        reply("%s", kBadState);
        return 0;
    }
    freeQueue->unlock();
    pauseLockHeld = false;
    return 0;
}

int Controller::abort()
{
    // A job that ends between the table's test and here gets the abort
    // buffer all the same; it rests in one of the job's queues, which
    // release deletes with it.
    Buffer* node = Buffer::newControl(Buffer::CTRLCODE_ABORT);
    if (node == nullptr) {
        reply("%s", kNoMemory);
        return 0;
    }
    abortPending = true;
    if (!pauseLockHeld) {
        freeQueue->appendHead(node);
        return 0;
    }
    // Paused: this thread already holds freeQueue's mutex (not recursive).
    // Link the abort buffer ahead of every block while still holding it,
    // then resume, so the job ends at once as aborted.
    freeQueue->appendHeadLocked(node);
    State expected = STATE_PAUSED;
    if (state.compare_exchange_strong(expected, STATE_RUNNING)) {
        freeQueue->unlock();
        pauseLockHeld = false;
    }
    return 0;
}

// The three 32-bit parameters are printed as signed numbers, as clients of
// the status text have always read them.
void Controller::replyParameters()
{
    reply("SourceDisk=%s\nDestinationDisk=%s\nSourceOffset=%llu\nDestinationOffset=%llu\nLength=%llu\n"
          "BlockSize=%d\nBlockCount=%d\nAlignSize=%d\nMicroScan=%s\n",
          srcDisk, destDisk, static_cast<unsigned long long>(srcOffset), static_cast<unsigned long long>(destOffset),
          static_cast<unsigned long long>(length), static_cast<int>(blockSize), static_cast<int>(blockCount),
          static_cast<int>(alignSize), needMicroScan ? "yes" : "no");
}

int Controller::echo()
{
    replyParameters();
    if (maxRate != 0) reply("MaxRate=%llu\n", static_cast<unsigned long long>(maxRate));
    return 0;
}

long Controller::usedSecondsNow() const
{
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    return ticksPerSecond > 0 ? static_cast<long>(usedTicks.load() / ticksPerSecond) : 0;
}

int Controller::status()
{
    // The state is read before the counters: every stage has counted its
    // last block before the write stage sets Completed or Aborted (the
    // control buffer has passed them all), so a job shown so shows its final
    // counters.
    reply("Status=%s\n", statuses[state]);
    replyParameters();
    reply("\nReadLocalSize=%llu\nSameDataSize=%llu\nReadRemoteSize=%llu\nWriteLocalSize=%llu\nUsedSeconds=%ld\n\n"
          "CurrentSpeed=%0.1f MB/s\nAverageSpeed=%0.1f MB/s\n\nFailedSectorCount=%d\n",
          static_cast<unsigned long long>(readLocalSize.load()), static_cast<unsigned long long>(sameDataSize.load()),
          static_cast<unsigned long long>(readRemoteSize.load()),
          static_cast<unsigned long long>(writeLocalSize.load()), usedSecondsNow(), currentSpeed.load(),
          averageSpeed.load(), static_cast<int>(vFailedSectors.size()));

    std::string sectors;
    for (QWORD sector : vFailedSectors) {
        char buff[64];
        std::snprintf(buff, sizeof buff, "%llu, ", static_cast<unsigned long long>(sector));
        sectors += buff;
    }
    replaceFile(kFailedSectorsPath, sectors, 0644);
    return 0;
}

int Controller::report()
{
    const Released& r = released;
    // The end is read before the start: a job that ends meanwhile shows an
    // end with its start, never an end without one.
    const long long end = endTime;
    reply("Job=%llu\nNoDigestSize=%llu\nFailedDigestCommands=%llu\nStartTime=%s\nEndTime=%s\n\n"
          "ReleasedJob=%llu\nReleasedStatus=%s\nReleasedReadLocalSize=%llu\nReleasedSameDataSize=%llu\n"
          "ReleasedReadRemoteSize=%llu\nReleasedWriteLocalSize=%llu\nReleasedUsedSeconds=%ld\n"
          "ReleasedNoDigestSize=%llu\nReleasedFailedDigestCommands=%llu\nReleasedStartTime=%s\n"
          "ReleasedEndTime=%s\n",
          static_cast<unsigned long long>(job), static_cast<unsigned long long>(noDigestSize.load()),
          static_cast<unsigned long long>(failedDigestCommands.load()), unixTimeText(startTime).c_str(),
          unixTimeText(end).c_str(), static_cast<unsigned long long>(r.job), r.job == 0 ? "" : statuses[r.state],
          static_cast<unsigned long long>(r.readLocalSize), static_cast<unsigned long long>(r.sameDataSize),
          static_cast<unsigned long long>(r.readRemoteSize), static_cast<unsigned long long>(r.writeLocalSize),
          r.usedSeconds, static_cast<unsigned long long>(r.noDigestSize),
          static_cast<unsigned long long>(r.failedDigestCommands), unixTimeText(r.startTime).c_str(),
          unixTimeText(r.endTime).c_str());
    return 0;
}

int Controller::help()
{
    reply("%s", kHelpReply);
    return 0;
}

bool Controller::setFinalState(State finalState)
{
    State current = state.load();
    if (current != STATE_RUNNING && current != STATE_PAUSED) return false;
    // The end first, once: whoever sets the state (the first, should two
    // ever try) ends at about this moment.
    long long none = 0;
    endTime.compare_exchange_strong(none, unixMillis());
    while (current == STATE_RUNNING || current == STATE_PAUSED) {
        if (state.compare_exchange_weak(current, finalState)) return true;
    }
    return false;
}

void Controller::deleteJob()
{
    BufferQueue** queues[] = {&freeQueue, &compareQueue, &readQueue, &writeQueue};
    for (BufferQueue** q : queues) {
        delete *q;
        *q = nullptr;
    }
    delete readLocalThread;
    readLocalThread = nullptr;
    delete compareThread;
    compareThread = nullptr;
    delete readRemoteThread;
    readRemoteThread = nullptr;
    delete writeLocalThread;
    writeLocalThread = nullptr;
}

void Controller::clearCounters()
{
    readLocalSize = 0;
    sameDataSize = 0;
    noDigestSize = 0;
    failedDigestCommands = 0;
    readRemoteSize = 0;
    writeLocalSize = 0;
    startTicks = 0;
    startTime = 0;
    endTime = 0;
    usedTicks = 0;
    currentSpeed = 0;
    averageSpeed = 0;
    vFailedSectors.clear();
}
