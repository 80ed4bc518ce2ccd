/*
 * Supplies the basics the other test support builds on: a private /tmp, bounded polling, temporary
 * directories, file access, shell commands and JSON queries. The timed waits here go through
 * pollUntil, and the commands through shell(), which reports a status and leaves the judgement to
 * its caller. isolateTmp has to run before anything that should see the private /tmp.
 */
#include "support/Harness.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tvxtest {

namespace {
bool g_tmpIsolated = false;
}  // namespace

bool inCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Threads already running keep the old mounts, so this belongs before any are started; children
// started afterwards inherit the new ones.
void isolateTmp()
{
    if (geteuid() != 0) return;
    if (unshare(CLONE_NEWNS) != 0) {
        std::perror("unshare(CLONE_NEWNS)");
        return;
    }
    // The tree is made private first, as the tmpfs could otherwise propagate back to the namespace
    // this process came from. Mode 1777 lets other users create files there too.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        std::perror("private /tmp");
        return;
    }
    g_tmpIsolated = true;
}

bool tmpIsolated() { return g_tmpIsolated; }

std::string binPath(const std::string& name) { return std::string(TVX_BIN_DIR) + "/" + name; }

bool haveProgram(const std::string& name) { return access(binPath(name).c_str(), X_OK) == 0; }

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound, std::chrono::milliseconds interval)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Read before done() runs, so there is always one check after the deadline and a condition
        // met during the last sleep still counts. A bound of 0 gives exactly one check.
        const bool last = std::chrono::steady_clock::now() >= deadline;
        if (done()) return true;
        if (last) return false;
        std::this_thread::sleep_for(interval);
    }
}

bool waitForPath(const std::string& path, std::chrono::milliseconds bound)
{
    struct stat st;
    // lstat, so a dangling symbolic link counts as present.
    return pollUntil([&] { return lstat(path.c_str(), &st) == 0; }, bound, std::chrono::milliseconds(5));
}

int countEntries(const std::string& dir)
{
    int n = 0;
    // Names starting with a dot are not counted, and a directory that cannot be opened gives 0.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Returns the last count either way, so the caller compares it with `expected` and can show the
// wrong number.
int settledCount(const std::string& dir, int expected, std::chrono::milliseconds bound)
{
    int n = 0;
    pollUntil([&] { return (n = countEntries(dir)) == expected; }, bound, std::chrono::milliseconds(5));
    return n;
}

TempDir::TempDir(const std::string& under)
{
    std::string tmpl = under + "/tvxtest.XXXXXX";
    // mkdtemp replaces the X characters in place and so needs a writable buffer.
    char* p = mkdtemp(&tmpl[0]);
    if (p == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    path_ = p;
}

TempDir::~TempDir()
{
    if (!path_.empty()) shell("rm -rf '" + path_ + "'");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void removePath(const std::string& path)
{
    struct stat st;
    // lstat makes a link to a directory count as a link, so the link goes and its target stays.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        shell("rm -rf '" + path + "'");
    } else {
        unlink(path.c_str());
    }
}

// The same seed gives the same bytes. For n = 13, one draw fills bytes 0 to 7 and five more give
// one byte each.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    for (; i < n; ++i) s[i] = static_cast<char>(rng());
    return s;
}

int shell(const std::string& cmd, std::string* out)
{
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // Reached only after the output has been read to its end, so the command cannot block on a
    // full pipe or be killed by a closed one.
    int st = pclose(f);
    if (out) *out = text;
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool haveJq() { return access("/usr/bin/jq", X_OK) == 0; }

bool jq(const std::string& json, const std::string& filter)
{
    TempDir dir;
    writeFile(dir.file("j"), json);
    // -e makes jq exit with a non-zero status when the result is false or null. The filter stands
    // in single quotes and must not contain one.
    return shell("jq -e '" + filter + "' '" + dir.file("j") + "' >/dev/null 2>&1") == 0;
}

std::string jqText(const std::string& json, const std::string& filter)
{
    TempDir dir;
    writeFile(dir.file("j"), json);
    std::string out;
    // The status is ignored, so a jq error shows only as missing output.
    shell("jq -r '" + filter + "' '" + dir.file("j") + "'", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace tvxtest
