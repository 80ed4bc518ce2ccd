// tvxSyncCtl: the command-line client of tvxSyncSvc. Its own commands (sync,
// watch, probe, diff, status --json) drive and watch a job through the
// control socket or look at the disks; any other words go to the service as
// one request, whose reply is printed exactly (the raw form). Commands.h
// has the table of commands.
#include <string>
#include <vector>

#include "Commands.h"

int main(int argc, char** argv) { return runClient(std::vector<std::string>(argv + 1, argv + argc)); }
