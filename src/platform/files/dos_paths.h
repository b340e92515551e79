// DOS names on the host: resolving DOS paths to host paths, matching names and masks without
// regard to letter case, the per-thread current directory, and host errors as DOS numbers.
#pragma once

#include "platform/files/dos_error.h"

#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>

namespace tvx {

// The kind of host call a failure came from: the same errno means different things to DOS
// after different calls.
enum class HostCall {
    Open,
    Create,
    Read,
    Write,
    Seek,
    Truncate,
    Close,
    FileInfo,
    SetTime,
    Search,
    Directory, // finding or entering a directory of a path
    Delete,
};

// The one place where host errors become DOS error numbers; remembers `hostError` for
// LastHostError().
DosError DosErrorFromHost(int hostError, HostCall call);
// Remembers a host error that leads to no DOS error (a full disk is a short write).
void RememberHostError(int hostError);
// The host errno behind the last DOS error of this thread, for diagnostic lines.
int LastHostError();

// What a path names.
enum class PathUse {
    // A file: its directories must exist (3); its name is matched but need not exist; a
    // path that names a directory (".", "..", a trailing "\", a bare drive) is refused (5).
    File,
    // A directory: every component must be an existing directory (3).
    Directory,
};

// The host path of a DOS path, resolved component by component.
DosError ResolveDosPath(std::string_view dosPath, PathUse use, std::string& hostPath);

// The host directory that drive `letter` maps to (TVX_DRIVE_<letter>, either case of the
// letter), absolute and lexically normal; empty when the drive is not mapped.
std::string DriveRoot(char letter);

// The calling thread's current directory, an absolute host path; on first use, the process
// working directory. Changing it never changes the process's.
const std::string& CurrentHostDir();
void SetCurrentHostDir(std::string hostDir);
// A host path written as a rooted DOS path: "/srv/in" is "\srv\in".
std::string DosPathOfHost(std::string_view hostPath);

std::string JoinHostPath(std::string_view hostDir, std::string_view name);
// Lexically normal: no "", "." or ".." components, "/" for the root.
std::string NormalHostPath(std::string_view absolutePath);

// Equal names, ASCII letters compared without regard to case.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);
// "*" matches any run of characters, "?" any one; other characters match without regard to
// ASCII letter case. A mask ending in ".*" also matches the name without an extension, so
// "*.*" matches every name.
bool MatchesMask(std::string_view name, std::string_view mask);
// The entry of `hostDir` that `name` stands for: an exact match, else a case-insensitive one
// (the first in byte order), else `name` as written.
std::string MatchEntry(const std::string& hostDir, std::string_view name);

struct DirectoryCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;
// Opens a directory for reading (close-on-exec); null with errno set on failure.
DirectoryStream OpenDirectory(const std::string& hostDir);

} // namespace tvx
