/*
 * Works out what names a disk or image file beyond its path, and tells two such identities apart.
 * identifyDisk() starts from an open descriptor: a regular file gives its inode and file system, a
 * block device its number, its size and what sysfs shows of the disk or the layer beneath it.
 * fields() and fromFields() turn the result into text pairs and back, and identityDifference()
 * compares a recorded identity with a fresh one. openIn() looks for such an identity among another
 * process's descriptors.
 */
#include "DiskIdentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Format.h"

namespace {

// A sysfs attribute is a line of text, or a few bytes of binary VPD.
const size_t kMaxAttribute = 4096;

// A path that cannot be opened or read gives "", the same as an empty attribute, so callers simply
// try the next place. One read takes at most 4096 bytes, and the result is cut to what came, which
// for a binary page may include zero bytes.
std::string readAttribute(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    std::string text(kMaxAttribute, '\0');
    ssize_t n = ::read(fd, &text[0], text.size());
    ::close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Text fit for one line of the resume file: control bytes become '?', blanks
// at either end (serial numbers are padded) are dropped.
std::string oneLine(const std::string& text)
{
    std::string out;
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    // '?' is trimmed along with blanks because the newline that ends a sysfs line has just become
    // one: "  AB12\n" turns into "  AB12?" and then "AB12". Text of nothing but blanks and control
    // bytes ends as "".
    size_t first = out.find_first_not_of(" ?");
    if (first == std::string::npos) return "";
    return out.substr(first, out.find_last_not_of(" ?") - first + 1);
}

std::string attribute(const std::string& path) { return oneLine(readAttribute(path)); }

// The unit serial number page (VPD 0x80) of a SCSI disk: a 4-byte header
// whose last two bytes give the length of the text after it.
std::string vpdSerial(const std::string& path)
{
    const std::string page = readAttribute(path);
    // The size is tested first: the page code and both length bytes lie within these four bytes,
    // and substr(4) throws on anything shorter.
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return "";
    // Big-endian: a header of 00 80 00 14 gives 0 * 256 + 20, so 20 characters from offset 4. The
    // casts keep a byte above 0x7f from turning negative, and substr() stops at the page's end if
    // the header promises more.
    size_t length = (static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8) |
                    static_cast<unsigned char>(page[3]);
    return oneLine(page.substr(4, length));
}

// Fills the sysfs fields of *id; an attribute that is not there leaves its field empty and does
// not fail the call. The partition text comes from the device's own directory, the rest from the
// whole disk's, so a partition carries the names of its disk.
void identifyFromSysfs(unsigned maj, unsigned min, DiskIdentity* id)
{
    const std::string base = "/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
    // A partition's own directory sits inside its disk's.
    std::string disk = base;
    const std::string number = attribute(base + "/partition");
    if (!number.empty()) {
        id->partition = number + " from sector " + attribute(base + "/start");
        // The entry under /sys/dev/block is a symbolic link, and the kernel follows it before it
        // applies "..". This must therefore stay a path for the kernel to resolve: shortened as
        // text it would name /sys/dev/block itself.
        disk = base + "/..";
    }
    // The first place with a non-empty text wins. The order matters to identities already
    // recorded: another order could pick a different text for the same disk, which
    // identityDifference() would report as a change.
    id->wwid = attribute(disk + "/wwid");
    if (id->wwid.empty()) id->wwid = attribute(disk + "/device/wwid");
    id->serial = attribute(disk + "/serial");
    if (id->serial.empty()) id->serial = attribute(disk + "/device/serial");
    if (id->serial.empty()) id->serial = vpdSerial(disk + "/device/vpd_pg80");
    id->loopFile = attribute(disk + "/loop/backing_file");
    id->dmUuid = attribute(disk + "/dm/uuid");
}

bool number(const std::map<std::string, std::string>& f, const char* key, uint64_t* out)
{
    auto it = f.find(key);
    // strtoull() alone would accept "-1", " 12" or "12x". The largest 64-bit value,
    // 18446744073709551615, has 20 digits; 99999999999999999999 also passes this test and is
    // caught by errno below, which has to be cleared first because success does not reset it.
    if (it == f.end() || it->second.empty() || it->second.find_first_not_of("0123456789") != std::string::npos ||
        it->second.size() > 20) {
        return false;
    }
    errno = 0;
    unsigned long long v = std::strtoull(it->second.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *out = v;
    return true;
}

std::string get(const std::map<std::string, std::string>& f, const char* key)
{
    auto it = f.find(key);
    return it == f.end() ? "" : it->second;
}

}  // namespace

std::map<std::string, std::string> DiskIdentity::fields() const
{
    std::map<std::string, std::string> f;
    f["kind"] = blockDevice ? "block" : "file";
    f["size"] = std::to_string(size);
    f["device"] = device;
    if (!blockDevice) f["inode"] = std::to_string(inode);
    const std::pair<const char*, const std::string*> optional[] = {
        {"wwid", &wwid}, {"serial", &serial}, {"partition", &partition}, {"loop-file", &loopFile}, {"dm-uuid", &dmUuid}};
    for (const auto& o : optional) {
        if (!o.second->empty()) f[o.first] = *o.second;
    }
    return f;
}

// Builds a local copy first, so *id stays untouched on false. An optional key that is absent comes
// back as "", which is what fields() left out, and keys it does not know are ignored.
bool DiskIdentity::fromFields(const std::map<std::string, std::string>& f, DiskIdentity* id)
{
    DiskIdentity d;
    const std::string kind = get(f, "kind");
    if (kind != "block" && kind != "file") return false;
    d.blockDevice = kind == "block";
    d.device = get(f, "device");
    if (d.device.empty() || !number(f, "size", &d.size)) return false;
    if (!d.blockDevice && !number(f, "inode", &d.inode)) return false;
    d.wwid = get(f, "wwid");
    d.serial = get(f, "serial");
    d.partition = get(f, "partition");
    d.loopFile = get(f, "loop-file");
    d.dmUuid = get(f, "dm-uuid");
    *id = d;
    return true;
}

std::string DiskIdentity::describe() const
{
    if (!blockDevice) {
        return "a file (inode " + std::to_string(inode) + " on device " + device + ", " + formatBytes(size) + ")";
    }
    std::string out = "block device " + device + ", " + formatBytes(size);
    if (!wwid.empty()) out += ", WWN " + wwid;
    if (!serial.empty()) out += ", serial " + serial;
    if (!partition.empty()) out += ", partition " + partition;
    if (!loopFile.empty()) out += ", loop over " + loopFile;
    if (!dmUuid.empty()) out += ", device-mapper " + dmUuid;
    return out;
}

bool identifyDisk(int fd, DiskIdentity* id, std::string* error)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = std::string("cannot learn what it is: ") + std::strerror(errno);
        return false;
    }
    DiskIdentity d;
    if (S_ISREG(st.st_mode)) {
        d.size = static_cast<uint64_t>(st.st_size);
        d.device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        d.inode = static_cast<uint64_t>(st.st_ino);
    } else if (S_ISBLK(st.st_mode)) {
        d.blockDevice = true;
        // fstat() gives no usable size for a block device, so the kernel is asked for it in bytes.
        if (::ioctl(fd, BLKGETSIZE64, &d.size) != 0) {
            *error = std::string("cannot learn its size: ") + std::strerror(errno);
            return false;
        }
        // st_rdev is the number of the device itself; st_dev, used for files above, would here
        // name the file system that holds the node.
        d.device = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        identifyFromSysfs(major(st.st_rdev), minor(st.st_rdev), &d);
    } else {
        *error = "it is neither a block device nor a regular file";
        return false;
    }
    *id = d;
    return true;
}

// Reports the first difference found, so the order decides which one is named: the kind, then what
// names the disk or file, and the size last. A field empty on one side only counts as a difference
// and is shown as "none".
std::string identityDifference(const DiskIdentity& was, const DiskIdentity& now)
{
    auto differs = [](const std::string& what, const std::string& then, const std::string& today) {
        return what + " was " + (then.empty() ? "none" : then) + ", now " + (today.empty() ? "none" : today);
    };
    if (was.blockDevice != now.blockDevice) {
        return differs("it", was.blockDevice ? "a block device" : "a regular file",
                       now.blockDevice ? "a block device" : "a regular file");
    }
    if (!now.blockDevice) {
        if (was.device != now.device || was.inode != now.inode) {
            return differs("the file", "inode " + std::to_string(was.inode) + " on device " + was.device,
                           "inode " + std::to_string(now.inode) + " on device " + now.device);
        }
    } else {
        if (was.wwid != now.wwid) return differs("the disk's world-wide name", was.wwid, now.wwid);
        if (was.serial != now.serial) return differs("the disk's serial number", was.serial, now.serial);
        // At this point both names are known to match. A disk recorded as 8:16 with a serial
        // number may thus come back as 8:32, while one recorded without either name is refused
        // with "the device number was 8:16, now 8:32".
        const bool diskKnown = !was.wwid.empty() || !was.serial.empty();
        if (!diskKnown && was.device != now.device) return differs("the device number", was.device, now.device);
        if (was.partition != now.partition) return differs("the partition", was.partition, now.partition);
        if (was.loopFile != now.loopFile) return differs("the loop device's backing file", was.loopFile, now.loopFile);
        if (was.dmUuid != now.dmUuid) return differs("the device-mapper uuid", was.dmUuid, now.dmUuid);
    }
    if (was.size != now.size) {
        return differs("the size", std::to_string(was.size) + " bytes", std::to_string(now.size) + " bytes");
    }
    return "";
}

bool openIn(pid_t pid, const DiskIdentity& id)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(fds)) {
        struct stat st;
        // stat follows the descriptor's link to what it has open.
        if (e->d_name[0] == '.' || ::stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
        if (id.blockDevice) {
            // A block device is matched by its number alone, so id.device has to be the number the
            // device has now, not one from before a reboot.
            found = S_ISBLK(st.st_mode) &&
                    std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) == id.device;
        } else {
            found = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_ino) == id.inode &&
                    std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) == id.device;
        }
        if (found) break;
    }
    ::closedir(fds);
    return found;
}
