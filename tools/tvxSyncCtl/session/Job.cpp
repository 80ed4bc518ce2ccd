/*
 * Checks the job parameters a user typed, writes them as a `set` request and reads them back out
 * of a status text. sizeOption() and size32Option() put messages around parseSize(), while
 * brokenLimit() and pathProblem() answer with a sentence, or "" when nothing is wrong. jobShown()
 * rebuilds parameters from a status and has isThisJob() confirm them, so the two must agree on the
 * keys and on how numbers are printed. Nothing is kept between calls.
 */
#include "Job.h"

#include <cstdint>
#include <cstdio>

#include "JobLimits.h"

namespace {

const uint64_t kPathMax = 255;  // the service keeps at most 255 bytes of a path

std::string number(uint64_t v) { return std::to_string(v); }

// The three 32-bit parameters appear in the status text as signed numbers.
std::string signed32(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }

}  // namespace

// Counts the leading digits, takes at most one suffix letter after them, and checks for overflow
// before each multiplication. *value is written on success alone.
bool parseSize(const std::string& text, uint64_t* value)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return false;
    uint64_t unit = 1;
    if (digits < text.size()) {
        // Exactly one character may follow the digits: "10K" goes on to the switch, "10KB" is
        // refused.
        if (digits + 1 != text.size()) return false;
        switch (text[digits]) {
        case 'k': case 'K': unit = uint64_t(1) << 10; break;
        case 'm': case 'M': unit = uint64_t(1) << 20; break;
        case 'g': case 'G': unit = uint64_t(1) << 30; break;
        case 't': case 'T': unit = uint64_t(1) << 40; break;
        default: return false;
        }
    }
    uint64_t n = 0;
    for (size_t i = 0; i < digits; ++i) {
        unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently.
        // 18446744073709551615 still passes; with a last digit of 6 the bound drops to
        // 1844674407370955160, below n, and the text is refused.
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    // The suffix can overflow too: with T the bound is 16777215, so "16777216T" is refused.
    if (n > UINT64_MAX / unit) return false;
    *value = n * unit;
    return true;
}

std::string brokenLimit(const JobParams& s, uint64_t memoryBytes)
{
    // The values are matched to JobShape by position, so their order has to follow its
    // declaration.
    const JobShape shape{s.sourceOffset, s.destOffset, s.length, s.blockSize, s.blockCount, s.alignSize, s.microscan};
    switch (brokenJobLimit(shape, memoryBytes)) {
    case JobLimit::None: return "";
    case JobLimit::AlignSize: return "--align must be between 1 and 2147483647 bytes, not " + number(s.alignSize);
    case JobLimit::BlockSize:
        return "--block-size must be between 1 and 2147483647 bytes, not " + number(s.blockSize);
    case JobLimit::BlockCount: return "--count must be at least 1";
    case JobLimit::SourcePosition:
        return "the range does not fit a device position: --source-offset plus the length must stay below 2^63 "
               "bytes";
    case JobLimit::DestPosition:
        return "the range does not fit a device position: --dest-offset plus the length must stay below 2^63 bytes";
    case JobLimit::Memory:
        // With the default sizes the product is 16 * (65536 + 512) = 1056768 bytes.
        return "the block buffers may take at most half of this host's memory: --count " + number(s.blockCount) +
               " times (--block-size " + number(s.blockSize) + " + --align " + number(s.alignSize) +
               ") is more than " + number(memoryBytes / 2) + " bytes, half of its " + number(memoryBytes) + " bytes";
    case JobLimit::SectorOffset:
        return "--microscan needs a --source-offset in whole 512-byte sectors (the digest command addresses "
               "sectors): " + number(s.sourceOffset) + " is not a multiple of 512";
    case JobLimit::WindowBlockSize:
        // At 256 KiB a block is 512 sectors, and 128 of them make 65536, one more than the window
        // holds.
        return "--microscan needs blocks below 256 KiB (the digest command asks for 128 blocks in a window of at "
               "most 65535 sectors): --block-size " + number(s.blockSize) + " is too large";
    case JobLimit::AddressableEnd:
        return "--microscan reaches only the first 2 TiB (2199023255552 bytes) of the source (the digest command's "
               "sector numbers have 32 bits): this range ends at byte " + number(s.sourceOffset + s.length);
    }
    return "";
}

std::string pathProblem(const std::string& path, const std::string& what)
{
    for (char c : path) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; unsigned, UTF-8 names pass.
        unsigned char u = static_cast<unsigned char>(c);
        // Comes before the control character test, which would also catch a tab but with the less
        // helpful message.
        if (c == ' ' || c == '\t') {
            return what + " '" + path + "' holds a blank or a tab, which the service's command language cannot "
                   "carry (it splits requests at blanks and tabs); use a name without them, such as a symbolic "
                   "link";
        }
        if (u < 0x20 || u == 0x7F) {
            return what + " holds a control character, which the status text cannot carry; use a name without "
                   "one, such as a symbolic link";
        }
    }
    // Counts bytes, not characters: a name in a multi-byte encoding reaches the limit sooner than
    // its length on screen suggests.
    if (path.size() > kPathMax) {
        return what + " '" + path + "' is " + number(path.size()) +
               " bytes long; the service keeps at most 255 bytes of a path (use a shorter name, such as a "
               "symbolic link)";
    }
    return "";
}

// Paths go in unquoted and unchecked, so the caller has to run pathProblem() on them first; a
// blank would split the word.
std::string setRequest(const JobParams& s, bool nameRate)
{
    std::string r = "set --source=" + s.source + " --dest=" + s.dest + " --length=" + number(s.length) +
                    " --source-offset=" + number(s.sourceOffset) + " --dest-offset=" + number(s.destOffset) +
                    " --block-size=" + number(s.blockSize) + " --count=" + number(s.blockCount) +
                    " --align=" + number(s.alignSize);
    if (s.maxRate != 0 || nameRate) r += " --max-rate=" + number(s.maxRate);
    if (s.microscan) r += " --microscan";
    return r;
}

// Compares text with text, so each number must be formatted as the service prints it. A block
// count of 4294967295 matches "-1", not its unsigned form.
bool isThisJob(const JobStatus& st, const JobParams& s)
{
    return st.value("SourceDisk") == s.source && st.value("DestinationDisk") == s.dest &&
           st.value("SourceOffset") == number(s.sourceOffset) &&
           st.value("DestinationOffset") == number(s.destOffset) && st.value("Length") == number(s.length) &&
           st.value("BlockSize") == signed32(s.blockSize) && st.value("BlockCount") == signed32(s.blockCount) &&
           st.value("AlignSize") == signed32(s.alignSize) && st.value("MicroScan") == (s.microscan ? "yes" : "no");
}

// Parses each value, then lets isThisJob() compare the result with the status again. *job stays
// untouched on failure.
bool jobShown(const JobStatus& st, JobParams* job)
{
    // The three 32-bit values are printed signed.
    auto value32 = [&st](const char* key, uint32_t* out) {
        std::string text = st.value(key);
        const bool negative = !text.empty() && text[0] == '-';
        if (negative) text.erase(0, 1);
        uint64_t v = 0;
        // parseSize() alone would take "64K", hence the search for non-digits. A negative value
        // may reach 2^31, one further than a positive one: "-2147483648" becomes 0x80000000, and
        // "-1" becomes 4294967295.
        if (!parseSize(text, &v) || text.find_first_not_of("0123456789") != std::string::npos ||
            v > (negative ? uint64_t(1) << 31 : uint64_t(INT32_MAX))) {
            return false;
        }
        *out = negative ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
        return true;
    };
    JobParams j;
    j.source = st.value("SourceDisk");
    j.dest = st.value("DestinationDisk");
    j.length = st.length;
    j.microscan = st.microscan;
    // The offsets may get through parseSize() in a form the service does not print, such as "64K";
    // isThisJob() then refuses them, as it compares with "65536".
    if (!parseSize(st.value("SourceOffset"), &j.sourceOffset) || !parseSize(st.value("DestinationOffset"), &j.destOffset) ||
        !value32("BlockSize", &j.blockSize) || !value32("BlockCount", &j.blockCount) ||
        !value32("AlignSize", &j.alignSize) || !isThisJob(st, j)) {
        return false;
    }
    *job = j;
    return true;
}

bool sizeOption(const std::string& label, const std::string& value, uint64_t* out, std::string* message)
{
    if (parseSize(value, out)) return true;
    *message = "bad " + label + " '" + value +
               "': give a whole number of bytes with an optional K, M, G or T (1024-based)";
    return false;
}

bool size32Option(const std::string& label, const std::string& value, uint32_t* out, std::string* message)
{
    uint64_t v = 0;
    if (!sizeOption(label, value, &v, message)) return false;
    // Checked before the cast, which would drop the high bits: "2G" is 2147483648, one too many,
    // while "4G" would turn into 0.
    if (v > INT32_MAX) {
        *message = label + " must be between 1 and 2147483647, not " + value;
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Joins the values in a fixed order, so two statuses can be compared as plain strings. The rate is
// not part of it.
std::string jobIdentity(const JobStatus& st)
{
    std::string id;
    for (const char* key : {"SourceDisk", "DestinationDisk", "SourceOffset", "DestinationOffset", "Length",
                            "BlockSize", "BlockCount", "AlignSize", "MicroScan"}) {
        // The line feed keeps neighbouring values apart; without it "1" and "23" would read the
        // same as "12" and "3".
        id += st.value(key) + "\n";
    }
    return id;
}
