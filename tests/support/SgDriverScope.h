#ifndef TVXTEST_SGDRIVERSCOPE_H
#define TVXTEST_SGDRIVERSCOPE_H

// A SCSI generic layer installed for one scope: a fixture's member, or a
// block around the calls that use it. The process-wide digest cache is
// emptied on the way in and on the way out, so that no test is answered from
// digests another layer gave.

class SgDriver;

namespace tvxtest {

class SgDriverScope {
public:
    // Installs `driver` (the caller keeps ownership; it must outlive the
    // scope). Like setSgDriver, only while no stage thread runs.
    explicit SgDriverScope(SgDriver* driver);
    // Restores the executable's default layer.
    ~SgDriverScope();
    SgDriverScope(const SgDriverScope&) = delete;
    SgDriverScope& operator=(const SgDriverScope&) = delete;
};

}  // namespace tvxtest

#endif
