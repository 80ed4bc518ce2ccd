// make install: the files land under the prefix (or DESTDIR), and the
// systemd unit starts the installed service in the shared /tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/Harness.h"

using namespace tvxtest;

namespace {

TEST(Install, PutsTheProgramsTheManPagesAndTheUnitUnderThePrefix)
{
    TVX_REQUIRE(shell("command -v cmake >/dev/null") == 0, "cmake");
    TempDir stage;
    const std::string build = std::string(TVX_BIN_DIR) + "/..";
    std::string out;
    ASSERT_EQ(0, shell("DESTDIR='" + stage.path() + "' cmake --install '" + build + "' --prefix /opt/tvx 2>&1", &out))
        << out;

    const std::string root = stage.path() + "/opt/tvx/";
    for (const char* program : {"sbin/tvxSyncSvc", "bin/tvxSyncCtl", "bin/tvxSyncCtlEmu", "bin/tvxSyncSvcEmu",
                                "bin/tvxStorageEmu"}) {
        EXPECT_EQ(0, access((root + program).c_str(), X_OK)) << program;
    }
    EXPECT_EQ(0, shell("'" + root + "bin/tvxSyncCtl' --help >/dev/null"));
    // One version everywhere: the client, the manual pages.
    std::string version;
    EXPECT_EQ(0, shell("'" + root + "bin/tvxSyncCtl' --version", &version));
    EXPECT_EQ(0u, version.find("tvxSyncCtl ")) << version;
    version = version.substr(11, version.find('\n') - 11);
    EXPECT_FALSE(version.empty());
    for (const char* page : {"share/man/man1/tvxSyncCtl.1", "share/man/man8/tvxSyncSvc.8"}) {
        std::string text = readFile(root + page);
        EXPECT_EQ(0u, text.find(".TH ")) << page;
        EXPECT_NE(std::string::npos, text.substr(0, text.find('\n')).find("\"tvxSyncSvc " + version + "\""))
            << page;
        if (shell("command -v groff >/dev/null") == 0) {
            std::string warnings;
            shell("groff -man -Tutf8 -ww -z '" + root + page + "' 2>&1", &warnings);
            EXPECT_EQ("", warnings) << page;
        }
    }

    // The unit names the service where it runs, not where it was staged.
    std::string unit = readFile(root + "lib/systemd/system/tvxSyncSvc.service");
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=/opt/tvx/sbin/tvxSyncSvc\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("\nPrivateTmp=no\n")) << unit;
    EXPECT_EQ(std::string::npos, unit.find('@')) << unit;
    EXPECT_NE(std::string::npos, unit.find("\nWantedBy=multi-user.target\n")) << unit;

    // systemd's own check of the unit, with the staged service in its place
    // and the staged man pages as its documentation.
    if (shell("command -v systemd-analyze >/dev/null") == 0) {
        std::string staged = unit;
        staged.replace(staged.find("=/opt/tvx/"), 10, "=" + root);
        writeFile(stage.file("tvxSyncSvc.service"), staged);
        std::string complaints;
        int rc = shell("MANPATH='" + root + "share/man' systemd-analyze verify '" + stage.file("tvxSyncSvc.service") +
                           "' 2>&1",
                       &complaints);
        EXPECT_EQ(0, rc) << complaints;
        EXPECT_EQ("", complaints);
    }

    // The template units of a configured pair: the sync of /etc/tvxSyncSvc/
    // NAME.conf after the service, waiting for a busy one; daily, made up
    // after a night the host was down. Checked by systemd as the instance
    // tvxSync@data, beside the service's unit, with the staged client.
    std::string pairUnit = readFile(root + "lib/systemd/system/tvxSync@.service");
    EXPECT_NE(std::string::npos,
              pairUnit.find("\nExecStart=/opt/tvx/bin/tvxSyncCtl sync --config /etc/tvxSyncSvc/%i.conf --wait"))
        << pairUnit;
    // Its wait is bounded, so the unit always ends; the unit's own time-out
    // does not cut the wait or the sync short.
    EXPECT_NE(std::string::npos, pairUnit.find(" --wait=12h ")) << pairUnit;
    EXPECT_NE(std::string::npos, pairUnit.find("\nTimeoutStartSec=infinity\n")) << pairUnit;
    EXPECT_NE(std::string::npos, pairUnit.find("\nRequires=tvxSyncSvc.service\n")) << pairUnit;
    EXPECT_NE(std::string::npos, pairUnit.find("\nAfter=tvxSyncSvc.service\n")) << pairUnit;
    EXPECT_NE(std::string::npos, pairUnit.find("\nType=oneshot\n")) << pairUnit;
    EXPECT_EQ(std::string::npos, pairUnit.find('@' + std::string("TVX"))) << pairUnit;
    const std::string timer = readFile(root + "lib/systemd/system/tvxSync@.timer");
    EXPECT_NE(std::string::npos, timer.find("\nPersistent=true\n")) << timer;
    EXPECT_NE(std::string::npos, timer.find("\nOnCalendar=daily\n")) << timer;
    EXPECT_NE(std::string::npos, timer.find("\nRandomizedDelaySec=")) << timer;
    EXPECT_NE(std::string::npos, readFile(root + "share/doc/tvxSyncSvc/example.conf").find("\nsource = "));
    // The alert rules beside it, and the directory of the pairs, which the
    // units name under /etc whatever the prefix (staged under DESTDIR).
    EXPECT_EQ(readFile(std::string(TVX_SOURCE_DIR) + "/monitoring/tvxsync.rules.yml"),
              readFile(root + "share/doc/tvxSyncSvc/tvxsync.rules.yml"));
    struct stat conf;
    ASSERT_EQ(0, stat((stage.path() + "/etc/tvxSyncSvc").c_str(), &conf));
    EXPECT_TRUE(S_ISDIR(conf.st_mode));
    EXPECT_EQ(0755u, conf.st_mode & 07777);
    EXPECT_NE(0, access((root + "etc").c_str(), F_OK)) << "the pairs' directory went under the prefix";
    if (shell("command -v systemd-analyze >/dev/null") == 0) {
        TempDir units;
        std::string staged = pairUnit;
        staged.replace(staged.find("=/opt/tvx/"), 10, "=" + root);
        writeFile(units.file("tvxSync@data.service"), staged);
        writeFile(units.file("tvxSync@data.timer"), timer);
        std::string service = unit;
        service.replace(service.find("=/opt/tvx/"), 10, "=" + root);
        writeFile(units.file("tvxSyncSvc.service"), service);
        std::string complaints;
        int rc = shell("cd '" + units.path() + "' && MANPATH='" + root + "share/man' systemd-analyze verify "
                       "tvxSync@data.service tvxSync@data.timer 2>&1",
                       &complaints);
        EXPECT_EQ(0, rc) << complaints;
        EXPECT_EQ("", complaints);
    }
}

}  // namespace
