// make install: the files land under the prefix (or DESTDIR), the systemd
// units where systemd finds them (or, under a prefix of its own, where the
// install says it left them), the unit starts the installed service in the
// shared /tmp; make uninstall takes it all away again but the
// administrator's pairs.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/Harness.h"

using namespace tvxtest;

namespace {

const std::string kBuild = std::string(TVX_BIN_DIR) + "/..";

// cmake --install of the test's build tree into `stage`, under `prefix`.
int stagedInstall(const TempDir& stage, const std::string& prefix, std::string* out)
{
    return shell("DESTDIR='" + stage.path() + "' cmake --install '" + kBuild + "' --prefix " + prefix + " 2>&1", out);
}

int stagedUninstall(const TempDir& stage, const std::string& prefix, std::string* out)
{
    return shell("DESTDIR='" + stage.path() + "' '" + TVX_SOURCE_DIR + "/scripts/uninstall.sh' '" + kBuild + "' " +
                     prefix + " 2>&1",
                 out);
}

// Every path under `dir`, one a line, sorted ("" when it is empty).
std::string listing(const std::string& dir)
{
    std::string out;
    shell("cd '" + dir + "' && find . -mindepth 1 | sort", &out);
    return out;
}

TEST(Install, PutsTheProgramsTheManPagesAndTheUnitUnderThePrefix)
{
    TVX_REQUIRE(shell("command -v cmake >/dev/null") == 0, "cmake");
    TempDir stage;
    std::string out;
    ASSERT_EQ(0, stagedInstall(stage, "/opt/tvx", &out)) << out;
    // systemd does not look under /opt/tvx, and the install says so.
    EXPECT_TRUE(contains(out, "install: the systemd units are in /opt/tvx/lib/systemd/system, where systemd does "
                              "not look"))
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
    // ... and the packages: the version comes from debian/changelog.
    EXPECT_EQ(0u, readFile(std::string(TVX_SOURCE_DIR) + "/debian/changelog").find("tvxsyncsvc (" + version + ") "));
    for (const char* page : {"share/man/man1/tvxSyncCtl.1", "share/man/man8/tvxSyncSvc.8",
                             "share/man/man1/tvxSyncCtlEmu.1", "share/man/man1/tvxSyncSvcEmu.1",
                             "share/man/man1/tvxStorageEmu.1"}) {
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
    // The units that write the configured pairs into a metrics file, the
    // instance being the file's escaped path.
    std::string pairsUnit = readFile(root + "lib/systemd/system/tvxSyncPairs@.service");
    EXPECT_NE(std::string::npos, pairsUnit.find("\nExecStart=/opt/tvx/bin/tvxSyncCtl pairs --metrics-file %f\n"))
        << pairsUnit;
    const std::string pairsTimer = readFile(root + "lib/systemd/system/tvxSyncPairs@.timer");
    EXPECT_NE(std::string::npos, pairsTimer.find("\nOnUnitActiveSec=1h\n")) << pairsTimer;
    if (shell("command -v systemd-analyze >/dev/null") == 0) {
        TempDir units;
        const std::vector<std::pair<std::string, std::string>> files = {
            {"tvxSync@data.service", pairUnit},
            {"tvxSync@data.timer", timer},
            {"tvxSyncSvc.service", unit},
            {"tvxSyncPairs@var-lib-m.prom.service", pairsUnit},
            {"tvxSyncPairs@var-lib-m.prom.timer", pairsTimer}};
        for (auto [name, text] : files) {
            const size_t at = text.find("=/opt/tvx/");
            if (at != std::string::npos) text.replace(at, 10, "=" + root);
            writeFile(units.file(name), text);
        }
        std::string complaints;
        int rc = shell("cd '" + units.path() + "' && MANPATH='" + root + "share/man' systemd-analyze verify "
                       "tvxSync@data.service tvxSync@data.timer tvxSyncPairs@var-lib-m.prom.service "
                       "tvxSyncPairs@var-lib-m.prom.timer 2>&1",
                       &complaints);
        EXPECT_EQ(0, rc) << complaints;
        EXPECT_EQ("", complaints);
    }
}

// Under /usr and /usr/local the units go where systemd looks: its own unit
// directory, as pkg-config names it (/usr/lib/systemd/system without
// systemd.pc). The install is staged, so DESTDIR holds that directory.
TEST(Install, PutsTheUnitsWhereSystemdLooksUnderUsrAndUsrLocal)
{
    TVX_REQUIRE(shell("command -v cmake >/dev/null") == 0, "cmake");
    std::string unitDir;
    if (shell("pkg-config --variable=systemdsystemunitdir systemd", &unitDir) != 0 || unitDir.empty()) {
        unitDir = "/usr/lib/systemd/system\n";
    }
    unitDir.pop_back();
    for (const char* prefix : {"/usr", "/usr/local"}) {
        SCOPED_TRACE(prefix);
        TempDir stage;
        std::string out;
        ASSERT_EQ(0, stagedInstall(stage, prefix, &out)) << out;
        EXPECT_FALSE(contains(out, "where systemd does not look")) << out;
        for (const char* unit : {"tvxSyncSvc.service", "tvxSync@.service", "tvxSync@.timer"}) {
            EXPECT_EQ(0, access((stage.path() + unitDir + "/" + unit).c_str(), F_OK)) << unitDir << "/" << unit;
        }
        EXPECT_TRUE(contains(readFile(stage.path() + unitDir + "/tvxSyncSvc.service"),
                             "\nExecStart=" + std::string(prefix) + "/sbin/tvxSyncSvc\n"));
        EXPECT_EQ(0, access((stage.path() + prefix + "/share/bash-completion/completions/tvxSyncCtl").c_str(), F_OK));
    }
}

// make uninstall removes every file the install put there, with DESTDIR,
// and the directories it made; a pair the administrator wrote in
// /etc/tvxSyncSvc stays, and is named, until it is gone too. Under /usr/local,
// shared with other software, the standard directories stay.
TEST(Install, UninstallRemovesWhatTheInstallPutThereButThePairs)
{
    TVX_REQUIRE(shell("command -v cmake >/dev/null") == 0, "cmake");
    TempDir stage;
    std::string out;
    ASSERT_EQ(0, stagedInstall(stage, "/opt/tvx", &out)) << out;
    ASSERT_EQ(0, stagedInstall(stage, "/usr/local", &out)) << out;
    writeFile(stage.path() + "/etc/tvxSyncSvc/data.conf", "source = /dev/sdb\ndest = /dev/sda\n");
    std::string installed;
    shell("find '" + stage.path() + "/opt/tvx' ! -type d | wc -l", &installed);

    ASSERT_EQ(0, stagedUninstall(stage, "/opt/tvx", &out)) << out;
    EXPECT_TRUE(contains(out, "uninstall: kept " + stage.path() + "/etc/tvxSyncSvc: it holds data.conf")) << out;
    EXPECT_TRUE(contains(out, "uninstall: removed " + installed.substr(0, installed.size() - 1) +
                                  " files of the install with PREFIX=/opt/tvx under DESTDIR=" + stage.path()))
        << out;
    EXPECT_EQ("./tvxSyncSvc\n./tvxSyncSvc/data.conf\n", listing(stage.path() + "/etc"));
    EXPECT_NE(0, access((stage.path() + "/opt/tvx").c_str(), F_OK)) << listing(stage.path() + "/opt");

    ASSERT_EQ(0, shell("rm '" + stage.path() + "/etc/tvxSyncSvc/data.conf'"));
    ASSERT_EQ(0, stagedUninstall(stage, "/usr/local", &out)) << out;
    EXPECT_FALSE(contains(out, "kept")) << out;
    std::string files;
    shell("cd '" + stage.path() + "' && find . ! -type d", &files);
    EXPECT_EQ("", files);
    EXPECT_NE(0, access((stage.path() + "/etc/tvxSyncSvc").c_str(), F_OK));
    EXPECT_NE(0, access((stage.path() + "/usr/local/share/doc/tvxSyncSvc").c_str(), F_OK));
    EXPECT_EQ(0, access((stage.path() + "/usr/local/bin").c_str(), F_OK)) << "a shared directory was removed";

    // Nothing installed: nothing to remove, and no complaint.
    ASSERT_EQ(0, stagedUninstall(stage, "/usr/local", &out)) << out;
    EXPECT_TRUE(contains(out, "uninstall: removed 0 files")) << out;
}

}  // namespace
