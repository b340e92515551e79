// The DOS file services the program was written against, rebuilt on the host: handles, directory
// search, the current directory, free space and packed file times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/dos_error.h"

namespace tvx {

using FileHandle = int;
inline constexpr FileHandle NoFileHandle = -1;

// DOS attribute bits.
inline constexpr std::uint8_t ReadOnlyAttr = 0x01;
inline constexpr std::uint8_t HiddenAttr = 0x02;
inline constexpr std::uint8_t SysFileAttr = 0x04;
inline constexpr std::uint8_t VolumeIdAttr = 0x08;
inline constexpr std::uint8_t DirectoryAttr = 0x10;
inline constexpr std::uint8_t ArchiveAttr = 0x20;
inline constexpr std::uint8_t AnyFileAttr = 0x3F;

// Sizes and positions are 32-bit signed, so no file may pass 2 GiB - 1 bytes.
inline constexpr std::int32_t LargestFileSize = 0x7FFFFFFF;

enum class OpenMode { Read, Write, ReadWrite };

// Paths are DOS paths: "\" (or "/") between components, "X:" for the host directory in
// TVX_DRIVE_X, a leading "\" for the host root, otherwise relative to the calling thread's
// current directory. Names match without regard to letter case.

// Opens an existing file. A directory, ".", ".." and a file above 2 GiB - 1 bytes are
// refused (5), and so is a symbolic link when opening for writing: what is written goes
// to the file named, never to one a link points to.
DosError DosOpen(std::string_view path, OpenMode mode, FileHandle& handle);
// Creates a file, or truncates an existing one, for reading and writing. A symbolic link
// in the way is refused (5), dangling or not; a file that is not there is made new.
DosError DosCreate(std::string_view path, FileHandle& handle);
// Opens a file for appending, creating it when missing and never truncating it: every
// write lands at the end, whoever else writes to it meanwhile.
DosError DosAppend(std::string_view path, FileHandle& handle);
// Whether the last component of the path is a symbolic link.
bool DosIsLink(std::string_view path);
// Whether two paths name the same file: the same file on the host when both exist (a hard
// link included), else the same place.
bool DosSameFile(std::string_view a, std::string_view b);
// One host read: `got` < `count` only at the end of the file.
DosError DosRead(FileHandle h, void* buffer, std::uint32_t count, std::uint32_t& got);
// A full disk, or the 2 GiB - 1 limit, is a short write: `written` < `count` and the result
// is 0, as on DOS; the caller reports 101.
DosError DosWrite(FileHandle h, const void* buffer, std::uint32_t count, std::uint32_t& written);
// Positions the file from its start.
DosError DosSeek(FileHandle h, std::int32_t position);
// Cuts the file at the current position.
DosError DosTruncate(FileHandle h);
DosError DosClose(FileHandle h);
DosError DosFileLength(FileHandle h, std::int32_t& length);
// The DOS packed date (high word) and time (low word) of the last write, in UTC.
DosError DosGetFileTime(FileHandle h, std::uint32_t& packed);
DosError DosSetFileTime(FileHandle h, std::uint32_t packed);

// One match of a directory search, and the search's own state.
struct SearchRec {
    std::uint8_t Attr = 0;
    std::uint32_t Time = 0;
    std::int32_t Size = 0;
    std::string Name;

  private:
    struct Match {
        std::uint8_t Attr;
        std::uint32_t Time;
        std::int32_t Size;
        std::string Name;
    };
    // Every match, sorted by name, taken when the search starts.
    std::vector<Match> Matches;
    std::size_t NextMatch = 0;

    friend DosError FindFirst(std::string_view mask, std::uint8_t attributes, SearchRec& rec);
    friend DosError FindNext(SearchRec& rec);
    friend void FindClose(SearchRec& rec);
};

// Starts a search for `mask` ("*" and "?", any letter case; "*.*" matches every name) in the
// mask's directory. Ordinary files are always found; directories when `attributes` holds
// DirectoryAttr, names starting with "." (hidden) when it holds HiddenAttr; there are no
// volume labels. 18 when nothing matches, 3 when the directory does not exist.
DosError FindFirst(std::string_view mask, std::uint8_t attributes, SearchRec& rec);
// The next match in name order; 18 at the end.
DosError FindNext(SearchRec& rec);
// Releases the search state; safe to call twice, and the destructor does it too.
void FindClose(SearchRec& rec);

// The calling thread's current directory (never the process's), as a DOS path that
// ChangeDir accepts back.
DosError GetCurrentDir(std::string& dir);
DosError ChangeDir(std::string_view dir);
// Deletes a file; directories and read-only files are refused (5), as on DOS.
DosError DosDelete(std::string_view path);
// Bytes free on the file system of the current directory, -1 on error.
std::int64_t DiskFree();

// Test hook: the n-th file operation from now on fails with `error` (1 is the next one; 0 turns
// the hook off). Each call above named Dos... that gives a DosError is one operation; they are
// counted per thread, like every program-wide value. The failing call does nothing on the host,
// as a refused one would, except that a close still releases the handle, and a write that fails
// with DiskFull is the short write a full disk gives.
void FailFileOperation(std::uint64_t n, DosError error);
// Operations made since the hook was last set.
std::uint64_t FileOperationsMade();

// DOS packed date and time <-> host seconds, both UTC. Times before 1980 pack as
// 1 January 1980 00:00:00; times after 2107 as the last packable second.
std::uint32_t PackUnixTime(std::int64_t unixSeconds);
std::int64_t UnpackToUnixTime(std::uint32_t packed);
// The emulated DOS clock's local date and time, which is UTC.
std::uint32_t CurrentPackedTime();

} // namespace tvx
