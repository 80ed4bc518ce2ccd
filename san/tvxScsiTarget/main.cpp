// tvxScsiTarget: serves image files as SCSI disks of this host through the
// kernel's SCSI target, each answering the storage server's digest command.
// See README.md beside this file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FaultDisk.h"
#include "ImageDisk.h"
#include "KernelTarget.h"
#include "Medium.h"
#include "Options.h"
#include "TcmuRing.h"

using namespace scsitarget;

namespace {

// One exported disk: its layers from the image up, and the ring that serves
// the top one.
struct Disk {
    std::string path;
    FileMedium file;
    std::unique_ptr<BadSectors> bad;
    std::unique_ptr<ImageDisk> image;
    std::unique_ptr<FaultDisk> faults;
    ScsiDisk* top = nullptr;
    std::unique_ptr<TcmuRing> ring;
    std::thread thread;
};

void say(const std::string& text)
{
    std::fprintf(stderr, "tvxScsiTarget: %s\n", text.c_str());
    std::fflush(stderr);
}

// Composes the layers of `d` as the options ask: the image, its bad
// sectors, the disk, the digest faults.
void compose(Disk& d, const Options& o, unsigned k)
{
    Medium* medium = &d.file;
    if (o.mediumError) {
        d.bad.reset(new BadSectors(d.file, o.badFirst, o.badLast));
        medium = d.bad.get();
    }
    const unsigned id = o.serialId >= 0 ? static_cast<unsigned>(o.serialId) : static_cast<unsigned>(::getpid());
    d.image.reset(new ImageDisk(*medium, diskSerial(id, k)));
    d.top = d.image.get();
    if (o.faults.any()) {
        const std::string path = d.path;
        d.faults.reset(new FaultDisk(*d.image, o.faults, [path](const std::string& line) { say(path + ": " + line); }));
        d.top = d.faults.get();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "tvxScsiTarget: %s\n\n%s", error.c_str(), usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }

    // Blocked before any thread exists, so every thread inherits the mask and
    // the signals wait for sigwait below, also while the set-up runs: SIGTERM
    // and SIGINT stop the target, SIGUSR1 ends the stall.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::unique_ptr<Disk>> disks;
    for (unsigned k = 0; k < options.exports.size(); ++k) {
        disks.emplace_back(new Disk());
        Disk& d = *disks.back();
        d.path = options.exports[k];
        if (!d.file.open(d.path, &error)) {
            say(error);
            return 1;
        }
        compose(d, options, k);
    }

    KernelTarget kernel;
    // Stops the rings that serve (after their disks are gone from the
    // kernel) and waits for their threads.
    auto stopRings = [&disks] {
        for (auto& d : disks) {
            if (d->ring) d->ring->stop();
        }
        for (auto& d : disks) {
            if (d->thread.joinable()) d->thread.join();
        }
    };
    auto releaseHeld = [&disks] {
        for (auto& d : disks) {
            if (d->ring) d->ring->releaseHeld();
        }
    };

    bool ready = kernel.start(&error);
    // Every ring is served before the first disk is linked: the kernel scans
    // a disk while its link is being made.
    for (unsigned k = 0; ready && k < disks.size(); ++k) {
        Disk& d = *disks[k];
        QWORD bytes = 0;
        d.file.size(&bytes);
        UioMap uio;
        ready = kernel.addBackstore(k, bytes, options.cmdTimeOut, &uio, &error);
        if (!ready) break;
        d.ring.reset(new TcmuRing(uio.map, uio.size, uio.fd, *d.top));
        ready = d.ring->open(&error);
        if (!ready) {
            d.ring.reset();
            break;
        }
        if (!d.ring->outOfOrder() && options.faults.stalls()) {
            say(d.path + ": the kernel takes no answers out of order: a held digest command holds every later "
                         "command of the disk");
        }
        TcmuRing* ring = d.ring.get();
        const std::string path = d.path;
        d.thread = std::thread([ring, path] {
            std::string why;
            if (!ring->serve(&why)) say(path + ": the ring is no longer served: " + why);
        });
    }
    for (unsigned k = 0; ready && k < disks.size(); ++k) {
        DiskNodes nodes;
        ready = kernel.linkDisk(k, &nodes, &error);
        if (ready) {
            std::printf("%s %s %s\n", disks[k]->path.c_str(), nodes.block.c_str(), nodes.generic.c_str());
            std::fflush(stdout);
        }
    }
    if (!ready) {
        say(error);
        releaseHeld();
        kernel.teardown(stopRings);
        return 1;
    }

    // SIGUSR1: each fault layer stops holding, then each ring answers what
    // it holds and every answer held from now on. A command that met its
    // layer just before the first step is held and then answered by the
    // second (the ring reads its flag after it holds an answer and after
    // every wake-up), so none stays held.
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig != SIGUSR1) break;
        for (auto& d : disks) {
            if (d->faults) d->faults->endStall();
        }
        releaseHeld();
    }
    // Held answers go out first: removing a LUN waits for its commands.
    releaseHeld();
    kernel.teardown(stopRings);
    return 0;
}
