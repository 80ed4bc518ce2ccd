// tvxSyncCtl: the command-line client of tvxSyncSvc. In its raw form it sends
// its words, joined by blanks, as one request and prints the reply exactly.
//
// Exit status: 0 when a reply arrived (whatever it says: a refusal such as
// "Incorrect state" is a reply), 1 when the service could not be reached, is
// not trusted or did not answer in time, 2 for a usage error or a request the
// service cannot take.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ControlClient.h"

namespace {

const char kProgram[] = "tvxSyncCtl";
const std::chrono::milliseconds kDefaultBound(30000);

const char kUsage[] =
    "Usage: tvxSyncCtl [--timeout SECONDS] COMMAND [WORD...]\n"
    "       tvxSyncCtl --help\n"
    "\n"
    "Sends one command to the tvxSyncSvc service through its control socket\n"
    "/tmp/tvxSyncSvc.sock and prints the service's reply exactly as it arrives.\n"
    "The words are joined with single blanks into one request of at most 1023\n"
    "bytes; the service splits it at blanks and tabs again, so a word cannot\n"
    "hold a blank.\n"
    "\n"
    "Commands of the service (case matters; anything else replies \"Help message\"):\n"
    "  set OPTION...    describe a job (only while the service is Free):\n"
    "                     -s, --source PATH        source disk (the SAN disk)\n"
    "                     -d, --dest PATH          destination disk (the local disk)\n"
    "                     -l, --length SIZE        bytes to bring up to date\n"
    "                     -b, --block-size SIZE    bytes per block (default 64K)\n"
    "                     -c, --count N            number of block buffers (default 16)\n"
    "                         --source-offset SIZE where the range starts on the source\n"
    "                         --dest-offset SIZE   where it starts on the destination\n"
    "                         --align SIZE         buffer alignment (default 512)\n"
    "                         --microscan          compare block digests and copy only\n"
    "                                              the blocks that differ (default:\n"
    "                                              copy every block)\n"
    "                   SIZE: a number (0x.. hexadecimal, 0.. octal) with an optional\n"
    "                   K, M or G\n"
    "  start            run the job\n"
    "  pause, resume    hold the job, let it go on\n"
    "  abort            stop the job\n"
    "  release          drop an ended or unstarted job and restore the defaults\n"
    "  status           state, parameters, byte counters, time, speeds, failed\n"
    "                   sectors (also rewrites /tmp/FailedSectors)\n"
    "  echo             the job's parameters\n"
    "  help             replies \"Help message\"\n"
    "  exit             replies nothing; the service keeps running\n"
    "\n"
    "Options of tvxSyncCtl (before COMMAND):\n"
    "  --timeout SECONDS  give up when the service has not accepted and answered\n"
    "                     within SECONDS (default 30)\n"
    "  -h, --help         show this text\n"
    "\n"
    "Only a socket owned and served by root or by your own user is used; anything\n"
    "else in its place is refused before a byte is sent.\n"
    "\n"
    "Exit status: 0 a reply arrived (refusals such as \"Incorrect state\" are\n"
    "replies too); 1 the service could not be reached, is not trusted, or did not\n"
    "answer in time; 2 usage error or a request longer than 1023 bytes.\n";

struct Options {
    std::chrono::milliseconds bound = kDefaultBound;
};

int usageError(const std::string& message)
{
    if (!message.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    std::fprintf(stderr, "Usage: tvxSyncCtl [--timeout SECONDS] COMMAND [WORD...]\n"
                         "Try 'tvxSyncCtl --help' for the commands.\n");
    return 2;
}

// Writes all of `data` to standard output; false on a write error.
bool writeStdout(const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(STDOUT_FILENO, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int runHelp(const Options&, const std::vector<std::string>&)
{
    if (!writeStdout(kUsage)) return 1;
    return 0;
}

// The raw form: the words go to the service as one request and the reply is
// printed byte for byte. Only on a terminal does a reply that does not end
// in a line feed get one, so that the shell's prompt starts on its own line;
// an empty reply prints nothing.
int runRaw(const Options& options, const std::vector<std::string>& words)
{
    std::string request;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) request += ' ';
        request += words[i];
    }
    ControlClient client(kServiceSocketPath, options.bound);
    std::string reply, error;
    ControlClient::Outcome outcome = client.exchange(request, &reply, &error);
    if (outcome != ControlClient::OK) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return outcome == ControlClient::TOO_LONG ? 2 : 1;
    }
    if (!reply.empty() && reply.back() != '\n' && isatty(STDOUT_FILENO)) reply += '\n';
    if (!writeStdout(reply)) {
        std::fprintf(stderr, "%s: cannot write the reply: %s\n", kProgram, std::strerror(errno));
        return 1;
    }
    return 0;
}

// Words that the client handles itself, matched on the first word. Any other
// first word is a command of the service and takes the raw form.
struct Subcommand {
    const char* name;
    int (*run)(const Options&, const std::vector<std::string>& words);
};
const Subcommand kSubcommands[] = {
    {"--help", runHelp},
    {"-h", runHelp},
};

// Parses "--timeout SECONDS" or "--timeout=SECONDS" at argv[*i]; advances *i
// past what it used. Returns false (with *message) when the value is bad.
bool parseTimeout(int argc, char** argv, int* i, Options* options, std::string* message)
{
    const char* arg = argv[*i];
    const char* value = nullptr;
    if (std::strncmp(arg, "--timeout=", 10) == 0) {
        value = arg + 10;
    } else if (*i + 1 < argc) {
        value = argv[++*i];
    } else {
        *message = "--timeout needs a number of seconds";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double s = std::strtod(value, &end);
    // At most a day: a longer wait is a mistake, and it keeps the
    // milliseconds well inside an int for poll().
    if (end == value || *end != '\0' || errno != 0 || !std::isfinite(s) || s <= 0 || s > 86400) {
        *message = std::string("bad --timeout '") + value + "': give a number of seconds above 0, at most 86400";
        return false;
    }
    long long ms = std::llround(s * 1000);
    options->bound = std::chrono::milliseconds(ms > 0 ? ms : 1);
    ++*i;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    int i = 1;
    while (i < argc && (std::strcmp(argv[i], "--timeout") == 0 || std::strncmp(argv[i], "--timeout=", 10) == 0)) {
        std::string message;
        if (!parseTimeout(argc, argv, &i, &options, &message)) return usageError(message);
    }
    std::vector<std::string> words(argv + i, argv + argc);
    if (words.empty()) return usageError("");
    for (const Subcommand& sub : kSubcommands) {
        if (words[0] == sub.name) return sub.run(options, words);
    }
    return runRaw(options, words);
}
