// Resolving DOS paths on the host, one component at a time, and host errors as DOS numbers.
#include "platform/files/dos_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tvx {

namespace {

// Kept apart from errno because later library calls may overwrite that; one per thread, so a
// failure on one thread does not show up in another's diagnostics.
thread_local int HostErrorSeen = 0;

// Each thread, like each side of a transfer in a test, has its own current directory.
struct CurrentDirectory {
    // False until the first use or the first change. CurrentHostDir() reads the process directory
    // only while this is false.
    bool Known = false;
    std::string HostDir;
};
thread_local CurrentDirectory Current;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Changes only a to z, whatever the locale; bytes of accented or multi-byte characters are left
// alone and so must match exactly.
char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The process working directory, empty when the host cannot tell.
std::string ProcessDirectory() {
    std::string buffer(256, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE only means that the buffer is too small, so it doubles from 256 to 512 and so on;
        // any other error ends the attempt.
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
    // Drops the terminating 0 byte and the unused filler behind it, which would otherwise count as
    // part of the string.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

// The non-empty pieces of `path` between any of `separators`.
std::vector<std::string_view> SplitComponents(std::string_view path, std::string_view separators) {
    // The pieces are views into `path`, so the caller must keep its text alive and unchanged while
    // using them.
    std::vector<std::string_view> components;
    while (!path.empty()) {
        // With no separator left, find_first_of gives npos and min turns that into the rest of the
        // string. Leading, doubled and trailing separators give end == 0 or an empty rest, so
        // "\a\\b\" yields just "a" and "b".
        std::size_t end = std::min(path.find_first_of(separators), path.size());
        if (end > 0)
            components.push_back(path.substr(0, end));
        path.remove_prefix(end == path.size() ? end : end + 1);
    }
    return components;
}

// For DOS paths only. Host paths are split on "/" alone, since a backslash is an ordinary
// character in a host name.
constexpr std::string_view DosSeparators = "\\/";

// A host directory being walked down a path. ".." never climbs above where the walk
// started from: the host root, or the root of a drive.
class PathWalk {
  public:
    // The host root is held as "" so that Push can add "/" plus a name without doubling the slash.
    // Any other start must come without a trailing slash.
    explicit PathWalk(std::string_view start) {
        if (start != "/")
            Dir = start;
    }

    std::string HostDir() const { return Dir.empty() ? std::string("/") : Dir; }

    // Descends without checking: for the components of the current directory.
    void Push(std::string_view name) {
        // The length is noted before Dir grows, so ".." can cut it back. Pushing "srv" and "in"
        // from the root stores 0 and 4; one ".." then cuts "/srv/in" to "/srv".
        Marks.push_back(Dir.size());
        Dir += '/';
        Dir += name;
    }

    DosError CheckIsDirectory() const {
        struct stat info {};
        // stat follows symbolic links, so a link to a directory counts as a directory here.
        if (stat(HostDir().c_str(), &info) != 0)
            return DosErrorFromHost(errno, HostCall::Directory);
        if (!S_ISDIR(info.st_mode))
            return DosErrorFromHost(ENOTDIR, HostCall::Directory);
        return NoError;
    }

    DosError Descend(std::string_view component) {
        if (component == ".")
            return NoError;
        if (component == "..") {
            // No marks means that the walk is at its starting root, where ".." fails as a missing
            // directory instead of climbing out of the drive.
            if (Marks.empty())
                return DosErrorFromHost(ENOENT, HostCall::Directory);
            // This shortens the path text, so ".." after a symbolic link returns to the directory
            // holding the link, not to the parent of its target.
            Dir.resize(Marks.back());
            Marks.pop_back();
            return NoError;
        }
        Push(MatchEntry(HostDir(), component));
        return CheckIsDirectory();
    }

  private:
    std::string Dir;                // "" for the host root, else "/a/b"
    std::vector<std::size_t> Marks; // lengths of Dir before each descent
};

// Wildcard matching with one backtrack point: the latest "*" absorbs one more character
// whenever the rest fails to match.
bool MatchesWildcards(std::string_view name, std::string_view mask) {
    std::size_t n = 0;
    std::size_t m = 0;
    std::size_t star = std::string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            // A later "*" replaces the earlier backtrack point; the older one need not be tried
            // again.
            star = m++;
            starName = n;
        } else if (m < mask.size() &&
                   (mask[m] == '?' || UpperAscii(mask[m]) == UpperAscii(name[n]))) {
            ++n;
            ++m;
        } else if (star != std::string_view::npos) {
            // For the name "AAB" and the mask "*AB", the second A fails against B, so the star
            // takes in the first A and matching resumes at the second, which succeeds.
            m = star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // The name is used up, so what remains of the mask may only be stars, which match nothing.
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

// Chooses where the walk begins and strips a drive prefix from `rest`. A path with a leading
// separator keeps the host root that the caller put in `walk`. `rest` must not be empty, since its
// first character is read.
DosError StartWalk(std::string_view& rest, PathWalk& walk) {
    if (rest.size() >= 2 && rest[1] == ':') {
        std::string root = DriveRoot(rest[0]);
        rest.remove_prefix(2);
        if (root.empty()) {
            // No host call failed here, so 0 replaces any older errno that LastHostError() would
            // otherwise report.
            RememberHostError(0);
            return InvalidDrive;
        }
        // "X:NAME" is taken from the drive's root: drives keep no current directory of their own.
        walk = PathWalk(root);
    } else if (!IsSeparator(rest.front())) {
        // The current directory is pushed piece by piece from the root, not used as the start, so
        // that each piece leaves a mark and ".." can climb above it.
        walk = PathWalk("/");
        for (std::string_view component : SplitComponents(CurrentHostDir(), "/"))
            walk.Push(component);
    }
    // The start itself may be missing, for instance a drive mapped to a deleted directory, and
    // Descend checks only what lies below it.
    return walk.CheckIsDirectory();
}

} // namespace

void RememberHostError(int hostError) {
    HostErrorSeen = hostError;
}

int LastHostError() {
    return HostErrorSeen;
}

DosError DosErrorFromHost(int hostError, HostCall call) {
    RememberHostError(hostError);
    switch (hostError) {
    case ENOENT:
        // Creating, searching and entering directories fail on a missing directory.
        if (call == HostCall::Create || call == HostCall::Search || call == HostCall::Directory)
            return PathNotFound;
        return FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return PathNotFound;
    case EMFILE:
    case ENFILE:
        return TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
    case EOVERFLOW:
        return AccessDenied;
    case EBADF:
        return InvalidHandle;
    case ENOMEM:
        return NoMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return DiskFull;
    case EROFS:
        return WriteProtected;
    case ESPIPE:
        return SeekError;
    // EINVAL depends on the call: a seek reports a seek error, everything else a refusal.
    case EINVAL:
        // A position before the start, or a handle that cannot do what was asked.
        return call == HostCall::Seek ? SeekError : AccessDenied;
    case EIO:
        if (call == HostCall::Read)
            return ReadFault;
        if (call == HostCall::Write)
            return WriteFault;
        return GeneralFailure;
    }
    // Any errno not listed above ends up here, so every host failure still gives a DOS error.
    return GeneralFailure;
}

DosError ResolveDosPath(std::string_view dosPath, PathUse use, std::string& hostPath) {
    hostPath.clear();
    // DOS reads a path up to its first 0 byte.
    dosPath = dosPath.substr(0, dosPath.find('\0'));
    // An empty path, or one starting with a 0 byte, is file not found for a file and path not
    // found for a directory. Returning here also keeps StartWalk from reading an empty string.
    if (dosPath.empty())
        return DosErrorFromHost(ENOENT,
                                use == PathUse::File ? HostCall::Open : HostCall::Directory);
    std::string_view rest = dosPath;
    PathWalk walk("/");
    if (DosError error = StartWalk(rest, walk))
        return error;
    std::vector<std::string_view> components = SplitComponents(rest, DosSeparators);
    // `rest` is empty after a bare drive such as "C:". When this is false, `rest` ends in an
    // ordinary character, so there is at least one component and the subtraction below cannot
    // wrap.
    bool namesDirectory = use == PathUse::Directory || rest.empty() || IsSeparator(rest.back());
    // For the file "\a\b.txt" only "a" is walked as a directory; "b.txt" is left for the end.
    std::size_t directories = namesDirectory ? components.size() : components.size() - 1;
    for (std::size_t i = 0; i < directories; ++i)
        if (DosError error = walk.Descend(components[i]))
            return error;
    if (namesDirectory) {
        // Refused only after the walk, so a missing directory on the way is reported first.
        if (use == PathUse::File)
            return DosErrorFromHost(EISDIR, HostCall::Open);
        hostPath = walk.HostDir();
        return NoError;
    }
    std::string_view name = components.back();
    if (name == "." || name == "..")
        return DosErrorFromHost(EISDIR, HostCall::Open);
    std::string hostDir = walk.HostDir();
    // The last name is matched but not required to exist: a missing one stays as written, ready
    // for a create.
    hostPath = JoinHostPath(hostDir, MatchEntry(hostDir, name));
    return NoError;
}

std::string DriveRoot(char letter) {
    if (!IsAsciiLetter(letter))
        return {};
    std::string variable = "TVX_DRIVE_";
    variable += UpperAscii(letter);
    const char* value = std::getenv(variable.c_str());
    // A variable set to nothing counts as an unmapped drive.
    if (value == nullptr || *value == '\0')
        return {};
    std::string root = value;
    if (root.front() != '/') {
        // A relative mapping is a host setting: relative to the process, not to a thread.
        std::string process = ProcessDirectory();
        if (process.empty())
            return {};
        root = JoinHostPath(process, root);
    }
    // PathWalk needs a root without a trailing slash: "/srv//dos/../in/" becomes "/srv/in".
    return NormalHostPath(root);
}

const std::string& CurrentHostDir() {
    if (!Current.Known) {
        Current.HostDir = ProcessDirectory();
        if (Current.HostDir.empty())
            Current.HostDir.assign(1, '/'); // not = "/": GCC 12 warns wrongly at -O3
        Current.Known = true;
    }
    return Current.HostDir;
}

// Stores the path unchecked, so the caller must pass an absolute path to an existing directory.
// Setting Known keeps the process directory from replacing it later.
void SetCurrentHostDir(std::string hostDir) {
    Current.HostDir = std::move(hostDir);
    Current.Known = true;
}

std::string DosPathOfHost(std::string_view hostPath) {
    std::string dos(hostPath);
    for (char& c : dos)
        if (c == '/')
            c = '\\';
    return dos;
}

std::string JoinHostPath(std::string_view hostDir, std::string_view name) {
    std::string path(hostDir);
    // Adds a slash only where one is missing, so "/" and "a" give "/a", not "//a".
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

std::string NormalHostPath(std::string_view absolutePath) {
    std::vector<std::string_view> kept;
    for (std::string_view component : SplitComponents(absolutePath, "/")) {
        if (component == "..") {
            // ".." at the root is dropped, so "/../a" becomes "/a". Only the text is used;
            // symbolic links are not looked up.
            if (!kept.empty())
                kept.pop_back();
        } else if (component != ".") {
            kept.push_back(component);
        }
    }
    if (kept.empty())
        return "/";
    std::string path;
    for (std::string_view component : kept) {
        path += '/';
        path += component;
    }
    return path;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    return true;
}

bool MatchesMask(std::string_view name, std::string_view mask) {
    if (MatchesWildcards(name, mask))
        return true;
    // "README" has no dot and fails "*.*"; with the last two characters cut off, the mask is "*"
    // and matches.
    return mask.ends_with(".*") && MatchesWildcards(name, mask.substr(0, mask.size() - 2));
}

std::string MatchEntry(const std::string& hostDir, std::string_view name) {
    std::string written(name);
    struct stat info {};
    // lstat also finds a dangling link by its exact name. On an error other than ENOENT the name
    // goes back as written, leaving the caller's next host call to meet the problem.
    if (lstat(JoinHostPath(hostDir, written).c_str(), &info) == 0 || errno != ENOENT)
        return written;
    DirectoryStream dir = OpenDirectory(hostDir);
    if (!dir)
        return written;
    std::string best;
    bool found = false;
    while (const dirent* entry = readdir(dir.get())) {
        std::string_view candidate = entry->d_name;
        // readdir returns entries in no fixed order, so the smallest name wins: for "readme",
        // "README" is taken before "Readme" whichever comes first.
        if (SameNameIgnoringCase(candidate, name) && (!found || candidate < best)) {
            // Copied because the next readdir may overwrite the entry that `candidate` points
            // into.
            best = candidate;
            found = true;
        }
    }
    return found ? best : written;
}

DirectoryStream OpenDirectory(const std::string& hostDir) {
    int fd;
    // A signal can interrupt open before it finishes, so EINTR means try again.
    do
        fd = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        // close may change errno, so the reason fdopendir failed is saved and put back for the
        // caller. After a failure the descriptor is still ours to close; after success the stream
        // owns it and closedir releases it.
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    return DirectoryStream(dir);
}

} // namespace tvx
