/*
 * Holds the fixed prose of the help texts, with line breaks and indents made by hand. It is meant
 * to be joined with the option lines that optionLines() builds from the tables, so an option's own
 * description does not belong here. Each block but kSetSizeNote ends in a line feed, which lets
 * the next part start on a fresh line. The include matters to the linker: a const array is local
 * to its file unless an extern declaration comes first, and HelpText.h supplies those.
 */
#include "HelpText.h"

// The first usage line is repeated in usageError() (Output.cpp) and in kRawCommandUsage, so a
// change to the syntax has to reach all three. The closing blank line sets the first command's
// block apart.
const char kUsageHead[] =
    "Usage: tvxSyncCtl [--timeout SECONDS] COMMAND [ARGUMENT...]\n"
    "       tvxSyncCtl COMMAND --help\n"
    "       tvxSyncCtl --help\n"
    "       tvxSyncCtl --version\n"
    "\n"
    "The client of the tvxSyncSvc service, which brings a local disk up to date\n"
    "from a SAN disk block by block. It talks to the service through its control\n"
    "socket /tmp/tvxSyncSvc.sock.\n"
    "\n"
    "The client's own commands:\n"
    "\n";

const char kWatchAbout[] =
    "tvxSyncCtl watch [--quiet] [--json]\n"
    "  Shows the progress of the service's current job (one that someone else\n"
    "  started) until it ends, then a summary. Sends nothing but status: the job\n"
    "  is not released. A job that its owner releases between two looks is\n"
    "  still reported as it ended (the service's report keeps the last released\n"
    "  job).\n";

// 130 follows the shell's convention for a program ended by SIGINT: 128 + 2.
const char kWatchTail[] =
    "  Exit status: 0 completed; 1 failed, aborted, released before it was seen\n"
    "  to end by a service that cannot tell how it ended, or the service was\n"
    "  lost (it cannot be reached, or it restarted); 2 no job; 130 interrupted\n"
    "  (the job goes on).\n";

// The 10 minutes are written out here, while judgePair() compares with kStalledAfterSeconds, so
// the two have to change together. The "never ran" rule is judgePair()'s as well.
const char kPairsAbout[] =
    "tvxSyncCtl pairs [--config-dir DIR] [--json]\n"
    "tvxSyncCtl pairs [--config-dir DIR] --metrics-file PATH\n"
    "  Shows every pair configured in /etc/tvxSyncSvc (NAME.conf, which the\n"
    "  units tvxSync@NAME run), one line each: its source and destination, the\n"
    "  last run's result and when it ended, the last success (when the last\n"
    "  completed pass began), the resume point, and whether a run is in\n"
    "  progress or waiting now (stalled: in progress, but no heartbeat for 10\n"
    "  minutes); \"never ran\" for a pair with neither a resume file nor lines in\n"
    "  its metrics file. It reads the pair's resume file and the metrics file\n"
    "  that its configuration names, and asks the service nothing.\n";

// These statuses come from runPairs(): one refused pair gives 1 although the other pairs are still
// shown. With --metrics-file it returns before it parses any pair's file, so a refusal cannot
// arise there.
const char kPairsTail[] =
    "  With --metrics-file it shows nothing and writes\n"
    "  tvxsync_pair_configured{pair=\"NAME\"} 1 for every configured pair into\n"
    "  PATH instead (that family whole, the file's other lines kept), so that an\n"
    "  alert sees a pair whose timer never fired.\n"
    "  Exit status: 0 shown (or written); 1 the directory cannot be read, a\n"
    "  pair's file is refused (its line says why) or PATH cannot be written; 2\n"
    "  bad usage.\n";

const char kProbeAbout[] =
    "tvxSyncCtl probe --source PATH [--block-size SIZE]\n"
    "  Checks that the storage server behind a source disk answers the digest\n"
    "  command as compare mode needs: finds the disk's SCSI generic node, asks\n"
    "  for the digests of windows of 128 blocks at the start, the middle and the\n"
    "  end of the disk (within its first 2 TiB), and compares each with the MD5\n"
    "  of the same sectors read on this host. Run it once, on a disk that is not\n"
    "  being written, before trusting compare mode with a storage server.\n";

const char kProbeTail[] =
    "  Exit status: 0 pass; 1 fail (no SCSI generic node, a failed digest command\n"
    "  or a wrong digest; the first one is named); 2 bad usage or an unreadable\n"
    "  source.\n";

const char kDiffAbout[] =
    "tvxSyncCtl diff --source PATH --dest PATH [OPTION...]\n"
    "  Shows what a compare-mode sync of the same range would copy, without a\n"
    "  job and without writing anything: the destination's blocks are read and\n"
    "  digested here and compared with the storage server's digests of the\n"
    "  source, as compare mode does. Needs no service. Lists the ranges that\n"
    "  differ (adjacent blocks merged; the first 10, all with --json), the blocks\n"
    "  and bytes a sync would copy and the time taken.\n";

// Here 1 is a finding and not a failure, so a script has to tell it apart from 2.
const char kDiffTail[] =
    "  While a job of the service writes the destination, the figures are a\n"
    "  snapshot, and diff says so.\n"
    "  Exit status (as cmp's): 0 equal; 1 differences found; 2 trouble (bad\n"
    "  usage, a disk that cannot be read, no storage server answering); 130\n"
    "  interrupted.\n";

const char kStatusHelp[] =
    "tvxSyncCtl status --json\n"
    "  The service's status text as one JSON object with the same field names:\n"
    "  numbers as numbers, MicroScan as true or false, CurrentSpeed and\n"
    "  AverageSpeed as numbers of MB/s. (tvxSyncCtl status prints the text.)\n";

// Starts with a blank line to stand apart from the commands above it. The limit of 1023 bytes
// appears again in kRawTail, and the closing colon expects the list of the service's commands
// right after it.
const char kRawAbout[] =
    "\n"
    "Any other COMMAND is a command of the service: the words are joined with\n"
    "single blanks into one request of at most 1023 bytes and the reply is\n"
    "printed exactly as it arrives. The service splits the request at blanks and\n"
    "tabs again, so a word cannot hold a blank. Its commands (case matters;\n"
    "anything else replies \"Help message\"):\n";

// A bare phrase without indent or line feed, so the code that prints it has to lay it out.
const char kSetSizeNote[] = "SIZE: a number (0x.. hexadecimal, 0.. octal) with an optional K, M or G";

// The opening blank line separates it from the client's own option lines, which come before it.
const char kRawTail[] =
    "\n"
    "Only a socket owned and served by root or by your own user is used; anything\n"
    "else in its place is refused before a byte is sent.\n"
    "\n"
    "COMMAND --help (or -h) prints this text and sends nothing. On a terminal,\n"
    "a pipe or a socket a reply that does not end in a line feed gets one; into a\n"
    "file it goes byte for byte.\n"
    "\n"
    "Exit status of the raw form: 0 the service answered; 1 it refused the\n"
    "request (\"Incorrect state\", \"Incorrect parameters!\", \"Incorrect status to\n"
    "release!\", ..., or \"Help message\" to a word it does not know; the reply\n"
    "goes to standard error), could not be reached, is not trusted, or did not\n"
    "answer in time; 2 usage error or a request longer than 1023 bytes.\n";

// The command words are listed by hand, so this list has to follow any change to the service's
// commands.
const char kRawCommandUsage[] =
    "tvxSyncCtl [--timeout SECONDS] COMMAND [ARGUMENT...]\n"
    "  COMMAND: set, start, pause, resume, abort, release, status, echo, report,\n"
    "  help or exit, a command of the service.\n";
