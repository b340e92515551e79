// DOS file services on the host: handles, directory search, the current directory, free space
// and packed file times.
#include "platform/files/dos_files.h"

#include "platform/files/dos_paths.h"
#include "support/countdown.h"
#include "support/dates.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tvx {

namespace {

// The most one read or write system call transfers on Linux.
constexpr std::uint32_t LargestTransfer = 0x7FFFF000;

std::int32_t ClampedSize(off_t size) {
    return size > LargestFileSize ? LargestFileSize : static_cast<std::int32_t>(size);
}

// DOS has one read-only attribute; on the host it is the owner's missing write permission,
// which holds for root as well.
bool OwnerCannotWrite(const struct stat& info) {
    return (info.st_mode & S_IWUSR) == 0;
}

// Non-blocking for the open only, so that a named pipe or a device in the
// way can never hang the transfer; the caller refuses anything but a file.
int OpenRetrying(const std::string& hostPath, int flags) {
    int fd;
    do
        fd = open(hostPath.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int OpenFlags(OpenMode mode) {
    switch (mode) {
    case OpenMode::Read:
        return O_RDONLY;
    case OpenMode::Write:
        return O_WRONLY;
    case OpenMode::ReadWrite:
        return O_RDWR;
    }
    return O_RDONLY;
}

// The host refuses a read on a handle opened for writing (and the reverse) as a bad handle;
// DOS calls it access denied.
DosError BadHandleError(FileHandle h, HostCall call) {
    return DosErrorFromHost(fcntl(h, F_GETFD) != -1 ? EACCES : EBADF, call);
}

bool IsLink(const std::string& hostPath) {
    struct stat info {};
    return lstat(hostPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A link met by an open that may not follow it, or a file that appeared in the way of one
// that must make it new: an existing file that may not be written.
int NoLinkError(int hostError) {
    return hostError == ELOOP || hostError == EEXIST ? EACCES : hostError;
}

DosError RefuseAndClose(int fd, int reason) {
    close(fd);
    return DosErrorFromHost(reason, HostCall::Open);
}

thread_local constinit FailureCountdown FileOperations;
thread_local constinit DosError InjectedError = NoError;

// The operation the test hook chose fails without a host call behind it.
DosError InjectedFailure() {
    if (!FileOperations.Fails())
        return NoError;
    RememberHostError(0);
    return InjectedError;
}

} // namespace

void FailFileOperation(std::uint64_t n, DosError error) {
    FileOperations.FailRequest(n);
    InjectedError = error;
}

std::uint64_t FileOperationsMade() {
    return FileOperations.Made();
}

DosError DosOpen(std::string_view path, OpenMode mode, FileHandle& handle) {
    handle = NoFileHandle;
    if (DosError injected = InjectedFailure())
        return injected;
    std::string hostPath;
    if (DosError error = ResolveDosPath(path, PathUse::File, hostPath))
        return error;
    struct stat info {};
    // A pipe without a reader would fail its write-only open in its own way.
    if (stat(hostPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return DosErrorFromHost(EACCES, HostCall::Open);
    const bool writing = mode != OpenMode::Read;
    if (writing && IsLink(hostPath))
        return DosErrorFromHost(EACCES, HostCall::Open);
    int fd = OpenRetrying(hostPath, OpenFlags(mode) | (writing ? O_NOFOLLOW : 0));
    if (fd < 0)
        return DosErrorFromHost(NoLinkError(errno), HostCall::Open);
    if (fstat(fd, &info) != 0)
        return RefuseAndClose(fd, errno);
    if (S_ISDIR(info.st_mode))
        return RefuseAndClose(fd, EISDIR);
    if (!S_ISREG(info.st_mode))
        return RefuseAndClose(fd, EACCES);
    if (info.st_size > LargestFileSize)
        return RefuseAndClose(fd, EOVERFLOW);
    if (mode != OpenMode::Read && OwnerCannotWrite(info))
        return RefuseAndClose(fd, EACCES);
    handle = fd;
    return NoError;
}

DosError DosCreate(std::string_view path, FileHandle& handle) {
    handle = NoFileHandle;
    if (DosError injected = InjectedFailure())
        return injected;
    std::string hostPath;
    if (DosError error = ResolveDosPath(path, PathUse::File, hostPath))
        return error;
    // Checked before the open, which would truncate. A link is never written through, and
    // a file that is not there is made new, so that none can be put in the way meanwhile.
    struct stat info {};
    const bool exists = lstat(hostPath.c_str(), &info) == 0;
    if (exists) {
        if (S_ISDIR(info.st_mode))
            return DosErrorFromHost(EISDIR, HostCall::Create);
        if (!S_ISREG(info.st_mode))
            return DosErrorFromHost(EACCES, HostCall::Create);
        if (OwnerCannotWrite(info))
            return DosErrorFromHost(EACCES, HostCall::Create);
    }
    int fd = OpenRetrying(hostPath, O_RDWR | O_CREAT | O_NOFOLLOW | (exists ? O_TRUNC : O_EXCL));
    if (fd < 0)
        return DosErrorFromHost(NoLinkError(errno), HostCall::Create);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return RefuseAndClose(fd, EACCES);
    handle = fd;
    return NoError;
}

DosError DosAppend(std::string_view path, FileHandle& handle) {
    handle = NoFileHandle;
    if (DosError injected = InjectedFailure())
        return injected;
    std::string hostPath;
    if (DosError error = ResolveDosPath(path, PathUse::File, hostPath))
        return error;
    struct stat info {};
    if (stat(hostPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return DosErrorFromHost(S_ISDIR(info.st_mode) ? EISDIR : EACCES, HostCall::Create);
    const int fd = OpenRetrying(hostPath, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return DosErrorFromHost(errno, HostCall::Create);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return RefuseAndClose(fd, EACCES);
    handle = fd;
    return NoError;
}

bool DosIsLink(std::string_view path) {
    std::string hostPath;
    return ResolveDosPath(path, PathUse::File, hostPath) == NoError && IsLink(hostPath);
}

bool DosSameFile(std::string_view a, std::string_view b) {
    std::string hostA;
    std::string hostB;
    if (ResolveDosPath(a, PathUse::File, hostA) != NoError ||
        ResolveDosPath(b, PathUse::File, hostB) != NoError)
        return false;
    struct stat infoA {};
    struct stat infoB {};
    if (stat(hostA.c_str(), &infoA) == 0 && stat(hostB.c_str(), &infoB) == 0)
        return infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
    // Not both there yet: the same place is the same name, in any letter case, as DOS names
    // match, in the same directory.
    return hostA.size() == hostB.size() && strcasecmp(hostA.c_str(), hostB.c_str()) == 0;
}

DosError DosRead(FileHandle h, void* buffer, std::uint32_t count, std::uint32_t& got) {
    got = 0;
    if (DosError injected = InjectedFailure())
        return injected;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (got < count) {
        std::uint32_t asked = std::min(count - got, LargestTransfer);
        ssize_t n = read(h, bytes + got, asked);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EBADF ? BadHandleError(h, HostCall::Read)
                                  : DosErrorFromHost(errno, HostCall::Read);
        }
        got += static_cast<std::uint32_t>(n);
        // A short read is the end of the file; asking again would only cost a call.
        if (static_cast<std::uint32_t>(n) < asked)
            break;
    }
    return NoError;
}

DosError DosWrite(FileHandle h, const void* buffer, std::uint32_t count, std::uint32_t& written) {
    written = 0;
    if (DosError injected = InjectedFailure()) {
        if (injected != DiskFull)
            return injected;
        RememberHostError(ENOSPC);
        return NoError;
    }
    std::uint32_t allowed = count;
    // An appending handle writes at the end, wherever its position stands.
    const int flags = fcntl(h, F_GETFL);
    off_t position = lseek(h, 0, flags != -1 && (flags & O_APPEND) != 0 ? SEEK_END : SEEK_CUR);
    if (position < 0 && errno != ESPIPE)
        return DosErrorFromHost(errno, HostCall::Write);
    // Pipes and devices (ESPIPE) have no position and so no size limit.
    if (position >= 0) {
        off_t room = position < LargestFileSize ? LargestFileSize - position : 0;
        if (room < count) {
            allowed = static_cast<std::uint32_t>(room);
            RememberHostError(EFBIG);
        }
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (written < allowed) {
        ssize_t n = write(h, bytes + written, std::min(allowed - written, LargestTransfer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A full disk is a short write on DOS; the caller reports 101.
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
                RememberHostError(errno);
                return NoError;
            }
            return errno == EBADF ? BadHandleError(h, HostCall::Write)
                                  : DosErrorFromHost(errno, HostCall::Write);
        }
        if (n == 0)
            break;
        written += static_cast<std::uint32_t>(n);
    }
    return NoError;
}

DosError DosSeek(FileHandle h, std::int32_t position) {
    if (DosError injected = InjectedFailure())
        return injected;
    if (lseek(h, position, SEEK_SET) < 0)
        return DosErrorFromHost(errno, HostCall::Seek);
    return NoError;
}

DosError DosTruncate(FileHandle h) {
    if (DosError injected = InjectedFailure())
        return injected;
    off_t position = lseek(h, 0, SEEK_CUR);
    if (position < 0)
        return DosErrorFromHost(errno, HostCall::Truncate);
    int result;
    do
        result = ftruncate(h, position);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return errno == EBADF ? BadHandleError(h, HostCall::Truncate)
                              : DosErrorFromHost(errno, HostCall::Truncate);
    return NoError;
}

DosError DosClose(FileHandle h) {
    // A close that fails on the host has released the handle all the same.
    if (DosError injected = InjectedFailure()) {
        close(h);
        return injected;
    }
    // After EINTR the descriptor is gone on Linux: closing again could close another file.
    if (close(h) != 0 && errno != EINTR)
        return DosErrorFromHost(errno, HostCall::Close);
    return NoError;
}

DosError DosFileLength(FileHandle h, std::int32_t& length) {
    length = 0;
    if (DosError injected = InjectedFailure())
        return injected;
    struct stat info {};
    if (fstat(h, &info) != 0)
        return DosErrorFromHost(errno, HostCall::FileInfo);
    length = ClampedSize(info.st_size);
    return NoError;
}

DosError DosGetFileTime(FileHandle h, std::uint32_t& packed) {
    packed = 0;
    if (DosError injected = InjectedFailure())
        return injected;
    struct stat info {};
    if (fstat(h, &info) != 0)
        return DosErrorFromHost(errno, HostCall::FileInfo);
    packed = PackUnixTime(info.st_mtim.tv_sec);
    return NoError;
}

DosError DosSetFileTime(FileHandle h, std::uint32_t packed) {
    if (DosError injected = InjectedFailure())
        return injected;
    // DOS keeps only the time of the last write; the access time is left alone.
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(UnpackToUnixTime(packed));
    if (futimens(h, times) != 0)
        return DosErrorFromHost(errno, HostCall::SetTime);
    return NoError;
}

namespace {

struct MaskParts {
    std::string_view Directory; // empty: the current directory
    std::string_view Pattern;
};

MaskParts SplitMask(std::string_view mask) {
    std::size_t cut = mask.find_last_of("\\/");
    if (cut == std::string_view::npos && mask.size() >= 2 && mask[1] == ':')
        cut = 1;
    if (cut == std::string_view::npos)
        return {{}, mask};
    return {mask.substr(0, cut + 1), mask.substr(cut + 1)};
}

// The attributes of one directory entry; false when the search must not return it.
bool Inspect(const std::string& hostDir, std::string_view name, std::uint8_t wanted,
             std::uint8_t& attr, struct stat& info) {
    if (stat(JoinHostPath(hostDir, name).c_str(), &info) != 0)
        return false;
    attr = 0;
    if (S_ISDIR(info.st_mode))
        attr |= DirectoryAttr;
    else if (!S_ISREG(info.st_mode))
        return false; // pipes, sockets and devices are not DOS files
    if (name.front() == '.')
        attr |= HiddenAttr;
    if (OwnerCannotWrite(info))
        attr |= ReadOnlyAttr;
    for (std::uint8_t asked : {DirectoryAttr, HiddenAttr})
        if ((attr & asked) != 0 && (wanted & asked) == 0)
            return false;
    return true;
}

} // namespace

DosError FindFirst(std::string_view mask, std::uint8_t attributes, SearchRec& rec) {
    FindClose(rec);
    MaskParts parts = SplitMask(mask.substr(0, mask.find('\0')));
    std::string hostDir;
    std::string_view directory = parts.Directory.empty() ? "." : parts.Directory;
    if (DosError error = ResolveDosPath(directory, PathUse::Directory, hostDir))
        return error;
    DirectoryStream dir = OpenDirectory(hostDir);
    if (!dir)
        return DosErrorFromHost(errno, HostCall::Search);
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    DosError error = DosErrorFromHost(errno, HostCall::Search);
                    FindClose(rec);
                    return error;
                }
                break;
            }
            std::string_view name = entry->d_name;
            // A name with a "\" could never be opened again through a DOS path.
            if (name == "." || name == ".." || name.find('\\') != std::string_view::npos ||
                !MatchesMask(name, parts.Pattern))
                continue;
            std::uint8_t attr = 0;
            struct stat info {};
            if (!Inspect(hostDir, name, attributes, attr, info))
                continue;
            std::int32_t size = S_ISDIR(info.st_mode) ? 0 : ClampedSize(info.st_size);
            rec.Matches.push_back(
                {attr, PackUnixTime(info.st_mtim.tv_sec), size, std::string(name)});
        }
        std::sort(rec.Matches.begin(), rec.Matches.end(),
                  [](const auto& a, const auto& b) { return a.Name < b.Name; });
    } catch (const std::bad_alloc&) {
        FindClose(rec);
        return DosErrorFromHost(ENOMEM, HostCall::Search);
    }
    if (rec.Matches.empty()) {
        RememberHostError(0);
        return NoMoreFiles;
    }
    return FindNext(rec);
}

DosError FindNext(SearchRec& rec) {
    if (rec.NextMatch >= rec.Matches.size()) {
        FindClose(rec);
        RememberHostError(0);
        return NoMoreFiles;
    }
    SearchRec::Match& match = rec.Matches[rec.NextMatch++];
    rec.Attr = match.Attr;
    rec.Time = match.Time;
    rec.Size = match.Size;
    rec.Name = std::move(match.Name);
    return NoError;
}

void FindClose(SearchRec& rec) {
    std::vector<SearchRec::Match>().swap(rec.Matches);
    rec.NextMatch = 0;
}

DosError GetCurrentDir(std::string& dir) {
    dir = DosPathOfHost(CurrentHostDir());
    return NoError;
}

DosError ChangeDir(std::string_view dir) {
    std::string hostDir;
    if (DosError error = ResolveDosPath(dir, PathUse::Directory, hostDir))
        return error;
    if (access(hostDir.c_str(), X_OK) != 0)
        return DosErrorFromHost(errno, HostCall::Directory);
    SetCurrentHostDir(std::move(hostDir));
    return NoError;
}

DosError DosDelete(std::string_view path) {
    if (DosError injected = InjectedFailure())
        return injected;
    std::string hostPath;
    if (DosError error = ResolveDosPath(path, PathUse::File, hostPath))
        return error;
    struct stat info {};
    if (lstat(hostPath.c_str(), &info) != 0)
        return DosErrorFromHost(errno, HostCall::Delete);
    if (S_ISDIR(info.st_mode))
        return DosErrorFromHost(EISDIR, HostCall::Delete);
    if (S_ISREG(info.st_mode) && OwnerCannotWrite(info))
        return DosErrorFromHost(EACCES, HostCall::Delete);
    if (unlink(hostPath.c_str()) != 0)
        return DosErrorFromHost(errno, HostCall::Delete);
    return NoError;
}

std::int64_t DiskFree() {
    struct statvfs info {};
    if (statvfs(CurrentHostDir().c_str(), &info) != 0) {
        RememberHostError(errno);
        return -1;
    }
    constexpr std::uint64_t Most = 0x7FFFFFFFFFFFFFFF;
    std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    if (unit != 0 && info.f_bavail > Most / unit)
        return static_cast<std::int64_t>(Most);
    return static_cast<std::int64_t>(info.f_bavail * unit);
}

namespace {

using namespace std::chrono;

constexpr std::int64_t SecondsOfDay = 86400;

constexpr std::uint32_t PackFields(int year, unsigned month, unsigned day, std::int64_t hour,
                                   std::int64_t minute, std::int64_t second) {
    return PackDosTime({static_cast<std::uint16_t>(year), static_cast<std::uint16_t>(month),
                        static_cast<std::uint16_t>(day), static_cast<std::uint8_t>(hour),
                        static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)});
}

constexpr std::int64_t DayOf(const year_month_day& date) {
    return sys_days(date).time_since_epoch().count();
}

constexpr std::int64_t FirstPackableSecond = DayOf(year(FirstDosYear) / 1 / 1) * SecondsOfDay;
constexpr std::int64_t LastPackableSecond =
    (DayOf(year(LastDosYear) / 12 / 31) + 1) * SecondsOfDay - 1;
constexpr std::uint32_t FirstPackedTime = PackFields(FirstDosYear, 1, 1, 0, 0, 0);
constexpr std::uint32_t LastPackedTime = PackFields(LastDosYear, 12, 31, 23, 59, 59);

} // namespace

std::uint32_t PackUnixTime(std::int64_t unixSeconds) {
    if (unixSeconds < FirstPackableSecond)
        return FirstPackedTime;
    if (unixSeconds > LastPackableSecond)
        return LastPackedTime;
    std::int64_t second = unixSeconds % SecondsOfDay;
    year_month_day date{sys_days(days(unixSeconds / SecondsOfDay))};
    return PackFields(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), second / 3600, second / 60 % 60,
                      second % 60);
}

std::int64_t UnpackToUnixTime(std::uint32_t packed) {
    // Out-of-range fields (month 0 or 13, day 0) are taken as the nearest valid ones; a day
    // past the month's end runs into the next month, as the calendar does.
    const DosTimeFields fields = UnpackDosTime(packed);
    unsigned monthNumber = std::clamp<unsigned>(fields.Month, 1u, 12u);
    unsigned dayNumber = std::max<unsigned>(fields.Day, 1u);
    std::int64_t day = DayOf(year(fields.Year) / month(monthNumber) / 1) + dayNumber - 1;
    std::int64_t hour = fields.Hours;
    std::int64_t minute = fields.Minutes;
    std::int64_t second = fields.Seconds;
    return day * SecondsOfDay + hour * 3600 + minute * 60 + second;
}

std::uint32_t CurrentPackedTime() {
    return PackUnixTime(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

} // namespace tvx
