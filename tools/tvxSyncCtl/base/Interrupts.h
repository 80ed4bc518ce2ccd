#ifndef TVXSYNCCTL_INTERRUPTS_H
#define TVXSYNCCTL_INTERRUPTS_H

// SIGINT and SIGTERM as events the client looks for, instead of handlers
// that run anywhere: install() blocks both signals for the process and reads
// them from a signalfd. An interrupt therefore never cuts a request to the
// service in half; it is seen at the next check or sleep, and a sleep ends
// as soon as one arrives.
//
// One object per process, used from the main thread only.
class Interrupts {
public:
    Interrupts() = default;
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // Blocks SIGINT and SIGTERM and opens the signalfd. False (with errno)
    // when that fails; the signals then keep their default action.
    bool install();
    // The number of interrupts received so far (takes the pending ones).
    int count();
    // Waits up to `ms` milliseconds, less when an interrupt arrives. Returns
    // count().
    int sleep(int ms);

private:
    int fd_ = -1;
    int count_ = 0;
};

#endif
