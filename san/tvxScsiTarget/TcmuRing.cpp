#include "TcmuRing.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "TcmuAbi.h"

namespace scsitarget {

namespace {

// The shared memory is read and written with the kernel's field layout
// (TcmuAbi.h); entries are packed, so fields are copied, never referenced.
const TcmuAbi& abi = tcmuAbi;

template <typename T>
T load(const BYTE* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(BYTE* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// The mailbox's head and tail are naturally aligned 32-bit words that the
// kernel and this process share: the head is read with acquire (the entries
// it covers are written before it), the tail written with release (the
// answers it covers are written before it).
uint32_t loadHead(BYTE* map)
{
    return __atomic_load_n(reinterpret_cast<uint32_t*>(map + abi.headAt), __ATOMIC_ACQUIRE);
}
void storeTail(BYTE* map, uint32_t tail)
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(map + abi.tailAt), tail, __ATOMIC_RELEASE);
}

// The length of a command block from its operation code, as the kernel
// lays it into the ring.
size_t cdbLength(const BYTE* cdb, size_t room)
{
    static const size_t kByGroup[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    size_t n = kByGroup[cdb[0] >> 5];
    if (cdb[0] == 0x7F && room >= 8) n = 8 + cdb[7];  // variable length
    return std::min(n, room);
}

}  // namespace

TcmuRing::TcmuRing(BYTE* map, size_t mapSize, int uioFd, ScsiDisk& disk)
    : map_(map),
      mapSize_(mapSize),
      uioFd_(uioFd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      disk_(disk),
      ring_(nullptr),
      ringSize_(0),
      outOfOrder_(false),
      readLen_(false),
      scan_(0),
      tail_(0),
      releaseHeld_(false),
      stop_(false)
{
}

TcmuRing::~TcmuRing()
{
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool TcmuRing::open(std::string* error)
{
    if (wakeFd_ < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (mapSize_ < abi.mailboxSize) {
        *error = "the uio map is smaller than the mailbox";
        return false;
    }
    const uint16_t version = load<uint16_t>(map_);
    const uint16_t flags = load<uint16_t>(map_ + abi.flagsAt);
    const uint32_t cmdrOff = load<uint32_t>(map_ + abi.cmdrOffAt);
    const uint32_t cmdrSize = load<uint32_t>(map_ + abi.cmdrSizeAt);
    if (version != abi.mailboxVersion) {
        *error = "mailbox version " + std::to_string(version) + ", not " + std::to_string(abi.mailboxVersion);
        return false;
    }
    if (cmdrSize == 0 || cmdrSize % abi.alignSize != 0 || cmdrOff < abi.mailboxSize ||
        static_cast<QWORD>(cmdrOff) + cmdrSize > mapSize_) {
        *error = "the command ring does not lie inside the uio map";
        return false;
    }
    ring_ = map_ + cmdrOff;
    ringSize_ = cmdrSize;
    outOfOrder_ = (flags & abi.flagOutOfOrder) != 0;
    readLen_ = (flags & abi.flagReadLen) != 0;
    // Entries the kernel queued before this handler came (a handler that
    // restarts) are read from the tail on.
    tail_ = load<uint32_t>(map_ + abi.tailAt);
    scan_ = tail_;
    if (tail_ >= ringSize_ || tail_ % abi.alignSize != 0) {
        *error = "the ring's tail lies outside it";
        return false;
    }
    return true;
}

void TcmuRing::releaseHeld()
{
    releaseHeld_.store(true);
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void TcmuRing::stop()
{
    stop_.store(true);
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

bool TcmuRing::serve(std::string* error)
{
    for (;;) {
        // Entries come before the event that announces them; events raised
        // before the device was opened wake nobody, so the ring is read
        // first, then after every event.
        if (!readEntries(error)) return false;
        // releaseHeld() and stop() set their flag before they write the
        // eventfd, and the flags are read after every wake-up: a flag set
        // while a command is being run (after runCommand read it) is seen
        // here in this round, or in the next, which the eventfd's count
        // starts at once. Once set, releaseHeld_ stays set, so no answer is
        // held after it.
        if (releaseHeld_.load()) {
            const Clock::time_point now = Clock::now();
            for (Answer& a : answers_) {
                a.forever = false;
                a.due = std::min(a.due, now);
            }
        }
        if (retire()) {
            // The tail moved: the kernel completes what it passed. The uio
            // device takes exactly 4 bytes.
            uint32_t one = 1;
            ssize_t n;
            do {
                n = ::write(uioFd_, &one, sizeof one);
            } while (n < 0 && errno == EINTR);
        }
        if (stop_.load()) return true;

        pollfd p[2] = {{uioFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(p, 2, nextDueMs(Clock::now()));
        if (ready < 0 && errno != EINTR) {
            *error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (ready > 0 && (p[0].revents & POLLIN) != 0) {
            // Acknowledges the event (the count of events is not needed:
            // the ring's head says what came).
            uint32_t events;
            (void)!::read(uioFd_, &events, sizeof events);
        }
        if (ready > 0 && (p[1].revents & POLLIN) != 0) {
            uint64_t wakes;
            (void)!::read(wakeFd_, &wakes, sizeof wakes);
        }
        if (ready > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            *error = "the uio device reported an error";
            return false;
        }
    }
}

bool TcmuRing::readEntries(std::string* error)
{
    const uint32_t head = loadHead(map_);
    if (head >= ringSize_ || head % abi.alignSize != 0) {
        *error = "the ring's head " + std::to_string(head) + " lies outside it";
        return false;
    }
    while (scan_ != head) {
        BYTE* entry = ring_ + scan_;
        const uint32_t lenOp = load<uint32_t>(entry);
        const uint32_t length = lenOp & ~abi.opMask;
        const unsigned op = lenOp & abi.opMask;
        if (length < abi.headerSize || length % abi.alignSize != 0 || length > ringSize_ - scan_) {
            *error = "a ring entry of " + std::to_string(length) + " bytes at " + std::to_string(scan_);
            return false;
        }
        Slot slot{scan_, length, false, 0};
        if (op == abi.opCmd) {
            if (length < abi.entrySize) {
                *error = "a command entry of " + std::to_string(length) + " bytes";
                return false;
            }
            slot.command = true;
            slot.cmdId = load<uint16_t>(entry + abi.cmdIdAt);
            slots_.push_back(slot);
            runCommand(scan_, length, slot.cmdId);
        } else {
            // A pad at the ring's end and a task management notice carry no
            // answer; an operation this handler does not know is marked so.
            if (op != abi.opPad && op != abi.opTmr) entry[abi.uflagsAt] |= static_cast<BYTE>(abi.uflagUnknownOp);
            slots_.push_back(slot);
        }
        scan_ = (scan_ + length) % ringSize_;
    }
    return true;
}

void TcmuRing::runCommand(uint32_t offset, uint32_t length, uint16_t cmdId)
{
    // Everything the request says is copied out first: the answer is
    // written over the same bytes (the response overlays the iov count and
    // the iov array).
    const BYTE* entry = ring_ + offset;
    const uint32_t iovCount = load<uint32_t>(entry + abi.iovCntAt);
    const uint64_t cdbOff = load<uint64_t>(entry + abi.cdbOffAt);
    Answer answer;
    answer.cmdId = cmdId;
    answer.dataLength = 0;
    answer.forever = false;

    bool sound = cdbOff < mapSize_ && iovCount <= (length - abi.iovAt) / abi.iovSize;
    segments_.clear();
    for (uint32_t i = 0; sound && i < iovCount; ++i) {
        const BYTE* iov = entry + abi.iovAt + i * abi.iovSize;
        const uint64_t base = load<uint64_t>(iov);
        const uint64_t len = load<uint64_t>(iov + sizeof(uint64_t));
        if (base > mapSize_ || len > mapSize_ - base) {
            sound = false;
            break;
        }
        segments_.push_back(DataSegment{map_ + base, static_cast<size_t>(len)});
        answer.dataLength += static_cast<size_t>(len);
    }
    if (!sound) {
        // Offsets outside the shared memory: never touched.
        answer.response.checkCondition(storageemu::kInternalFailure);
    } else {
        BYTE cdb[256];
        const size_t n = cdbLength(map_ + cdbOff, std::min<size_t>(sizeof cdb, mapSize_ - cdbOff));
        std::memcpy(cdb, map_ + cdbOff, n);
        ScsiCommand command{cdb, n, segments_.data(), segments_.size(), answer.dataLength};
        disk_.execute(command, &answer.response);
    }
    answer.due = Clock::now();
    if (answer.response.hold == Hold::Delay) answer.due += std::chrono::milliseconds(answer.response.delayMs);
    answer.forever = answer.response.hold == Hold::Forever && !releaseHeld_.load();
    answers_.push_back(answer);
}

int TcmuRing::readyAnswer(const Slot& slot, Clock::time_point now) const
{
    int best = -1;
    for (size_t i = 0; i < answers_.size(); ++i) {
        const Answer& a = answers_[i];
        if (a.forever || a.due > now) continue;
        // In order, a slot carries its own command's answer only.
        if (!outOfOrder_ && a.cmdId != slot.cmdId) continue;
        if (best < 0 || a.due < answers_[static_cast<size_t>(best)].due) best = static_cast<int>(i);
    }
    return best;
}

bool TcmuRing::retire()
{
    const Clock::time_point now = Clock::now();
    bool moved = false;
    while (!slots_.empty()) {
        const Slot slot = slots_.front();
        if (slot.command) {
            int i = readyAnswer(slot, now);
            if (i < 0) break;
            writeAnswer(slot, answers_[static_cast<size_t>(i)]);
            answers_.erase(answers_.begin() + i);
        }
        slots_.pop_front();
        tail_ = (tail_ + slot.length) % ringSize_;
        moved = true;
    }
    if (moved) storeTail(map_, tail_);
    return moved;
}

void TcmuRing::writeAnswer(const Slot& slot, const Answer& a)
{
    // The slot keeps its length and operation (the kernel steps by them);
    // it carries the answered command's id, which is another command's when
    // answers are taken out of order.
    BYTE* entry = ring_ + slot.offset;
    const ScsiResponse& r = a.response;
    store<uint16_t>(entry + abi.cmdIdAt, a.cmdId);
    BYTE uflags = 0;
    uint32_t readLen = 0;
    if (readLen_ && r.status == storageemu::kStatusGood && r.dataInSent && r.dataIn < a.dataLength) {
        uflags |= static_cast<BYTE>(abi.uflagReadLen);
        readLen = static_cast<uint32_t>(r.dataIn);
    }
    entry[abi.uflagsAt] = uflags;
    entry[abi.statusAt] = r.status;
    store<uint32_t>(entry + abi.readLenAt, readLen);
    std::memset(entry + abi.senseAt, 0, abi.senseSize);
    std::memcpy(entry + abi.senseAt, r.sense, std::min<size_t>(r.senseLength, abi.senseSize));
}

int TcmuRing::nextDueMs(Clock::time_point now) const
{
    int wait = -1;
    for (const Answer& a : answers_) {
        if (a.forever) continue;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.due - now).count() + 1;
        int m = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 60000)));
        if (wait < 0 || m < wait) wait = m;
    }
    return wait;
}

}  // namespace scsitarget
