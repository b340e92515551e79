// The file side of a transfer: which files to send, where received ones go, and block reads and
// writes through the disk buffer.
#include "protocol/transfer_protocol.h"

#include <algorithm>
#include <cstring>

#include "protocol/offered_names.h"
#include "support/errors.h"
#include "support/memory.h"
#include "support/strings.h"

namespace tvx {

namespace {

// The longest name-list entry, that of a string; names up to it are stored whole.
constexpr std::size_t MaxListEntry = 255;

// Ordinary, read-only, hidden and system files: no directories, no volume labels.
constexpr std::uint8_t SendableFiles = ReadOnlyAttr | HiddenAttr | SysFileAttr | ArchiveAttr;

// The end of a buffer window that starts at `start`: DiskBufferSize on, but never past the
// largest file position, so that no sum of positions can wrap.
std::int32_t WindowEnd(std::int32_t start) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{start} + DiskBufferSize, LargestFileSize));
}

// Whether a file is there: 0, 2 (not found) or the reason it cannot be told. A symbolic link
// is there, dangling or not, and is never written through.
DosError Probe(std::string_view path) {
    if (DosIsLink(path))
        return NoError;
    FileHandle handle = NoFileHandle;
    DosError error = DosOpen(path, OpenMode::Read, handle);
    if (error == NoError)
        DosClose(handle);
    return error;
}

// The path with the first character of its name, before the extension, made "$": the name
// of the copy kept when an incoming file is already there. "/" counts as a delimiter as
// well, since the file layer accepts it between directories. An empty name stays empty.
std::string RenamedPath(std::string path) {
    const std::size_t nameStart = path.size() - LastComponent(path).size();
    std::size_t dot = path.rfind('.');
    std::size_t nameEnd = dot != std::string::npos && dot >= nameStart ? dot : path.size();
    if (nameEnd > nameStart)
        path[nameStart] = '$';
    return path;
}

// One disk write at `position`; RTS is low meanwhile when the options ask for it, so that a
// peer under hardware flow control pauses while the disk is busy. False after a reported
// failure.
bool WriteToDisk(TransferProtocol& protocol, const std::uint8_t* data, std::int32_t position,
                 std::uint32_t count) {
    if (DosError error = DosSeek(protocol.DataFile, position)) {
        protocol.Port.ReportError(error);
        return false;
    }
    const bool dropRts = (protocol.OptionFlags & DropRtsOnWrite) != 0;
    if (dropRts)
        protocol.Port.SetRts(false);
    std::uint32_t written = 0;
    DosError error = DosWrite(protocol.DataFile, data, count, written);
    if (dropRts)
        protocol.Port.SetRts(true);
    if (error != NoError) {
        protocol.Port.ReportError(error);
        return false;
    }
    if (written < count) {
        protocol.Port.ReportError(DiskFull);
        return false;
    }
    return true;
}

// Writes the buffered bytes that lie before `upTo`; only bytes really placed in the buffer
// (those before LastPos) ever reach the disk.
bool WriteOutBefore(TransferProtocol& protocol, std::int32_t upTo) {
    std::int32_t count = std::min(upTo, protocol.LastPos) - protocol.BufferStart;
    if (count <= 0)
        return true;
    return WriteToDisk(protocol, protocol.DiskBuffer, protocol.BufferStart,
                       static_cast<std::uint32_t>(count));
}

void RestartBuffering(TransferProtocol& protocol, std::int32_t position) {
    protocol.BufferStart = position;
    protocol.BufferEnd = WindowEnd(position);
    protocol.LastPos = position;
}

// Brings the block at FilePos into the window: keeps the real data bytes of it that the
// window holds, reads the rest from the disk. False after a reported failure, with the
// window emptied so that a retry reads afresh.
bool RefillWindow(TransferProtocol& protocol) {
    const std::int32_t filePos = protocol.FilePos;
    // Fill bytes past a known end are never kept as data.
    const std::int32_t keptEnd =
        protocol.AtDataEnd ? std::min(protocol.BufferEnd, protocol.DataEnd) : protocol.BufferEnd;
    const std::int32_t keep = keptEnd - filePos;
    if (keep > 0)
        std::memmove(protocol.DiskBuffer, protocol.DiskBuffer + (filePos - protocol.BufferStart),
                     static_cast<std::size_t>(keep));
    const std::int32_t windowEnd = WindowEnd(filePos);
    const auto wanted = static_cast<std::uint32_t>(windowEnd - filePos - keep);
    std::uint32_t got = 0;
    DosError error = DosSeek(protocol.DataFile, keptEnd);
    if (error == NoError)
        error = DosRead(protocol.DataFile, protocol.DiskBuffer + keep, wanted, got);
    if (error != NoError) {
        protocol.BufferStart = protocol.BufferEnd = protocol.LastPos = filePos;
        protocol.AtDataEnd = false;
        protocol.Port.ReportError(error);
        return false;
    }
    protocol.BufferStart = filePos;
    protocol.BufferEnd = windowEnd;
    // A window cut short at the largest file position holds the end of any file.
    protocol.AtDataEnd = got < wanted || windowEnd == LargestFileSize;
    if (protocol.AtDataEnd) {
        const auto dataBytes = static_cast<std::size_t>(keep) + got;
        std::memset(protocol.DiskBuffer + dataBytes, BlockFillChar, DiskBufferSize - dataBytes);
        protocol.DataEnd = static_cast<std::int32_t>(filePos + dataBytes);
    }
    return true;
}

} // namespace

void CreateNameList(NameList& list, std::uint16_t capacity) {
    LastError = 0;
    list.Capacity = 0;
    if (!AllocChecked(list.Bytes, capacity)) {
        LastError = NoMemory;
        return;
    }
    std::memset(list.Bytes, 0, capacity);
    list.Capacity = capacity;
}

void ReleaseNameList(NameList& list, std::uint16_t capacity) {
    FreeChecked(list.Bytes, capacity);
    list.Capacity = 0;
}

void AppendName(NameList& list, std::string_view name) {
    // Longer than any path the file layer opens, so still refused when it is opened.
    name = name.substr(0, MaxListEntry);
    LastError = 0;
    const std::uint8_t* end =
        list.Bytes == nullptr ? nullptr : std::find(list.Bytes, list.Bytes + list.Capacity, 0);
    if (end == nullptr || end == list.Bytes + list.Capacity) {
        LastError = NoEndOfListMarker;
        return;
    }
    // Positions count from 1, as the list's own positions do.
    std::size_t p = static_cast<std::size_t>(end - list.Bytes) + 1;
    if (p + name.size() + 1 > list.Capacity) {
        LastError = Soft(NoMemory);
        return;
    }
    if (p != 1)
        list.Bytes[p++ - 1] = ';';
    std::memcpy(list.Bytes + p - 1, name.data(), name.size());
    list.Bytes[p - 1 + name.size()] = 0;
}

bool NextFromMask(TransferProtocol& protocol, std::string& name) {
    LastError = 0;
    name.clear();
    if (protocol.FileMask.empty()) {
        protocol.Port.ReportError(NoSearchMask);
        return false;
    }
    DosError error;
    if (protocol.SearchStarting) {
        error = FindFirst(protocol.FileMask, SendableFiles, protocol.FindState);
        if (error == NoMoreFiles) {
            protocol.Port.ReportError(NoMatchingFiles);
            return false;
        }
        protocol.SearchStarting = false;
    } else {
        error = FindNext(protocol.FindState);
    }
    if (error != NoError) {
        // The end of the matches is no error.
        if (error == PathNotFound)
            protocol.Port.ReportError(MaskDirectoryNotFound);
        return false;
    }
    // The whole path: a cut one could name another file.
    name = WithBackslash(DirectoryPart(protocol.FileMask)) + protocol.FindState.Name;
    return true;
}

bool NextFromList(TransferProtocol& protocol, std::string& name) {
    LastError = 0;
    name.clear();
    const NameList* list = protocol.List;
    if (list == nullptr || list->Bytes == nullptr)
        return false;
    // 0-based from here on; NameListPos keeps the list's 1-based count.
    std::size_t at = protocol.NameListPos - 1u;
    if (at >= list->Capacity || list->Bytes[at] == 0)
        return false;
    if (protocol.NameListPos != 1)
        ++at; // past the ";" that ended the previous entry
    // An entry and its end marker take at most MaxListEntry + 1 positions.
    const std::size_t limit = std::min<std::size_t>(at + MaxListEntry + 1, list->Capacity);
    for (std::size_t q = at; q < limit; ++q) {
        if (list->Bytes[q] == ';' || list->Bytes[q] == 0) {
            name.assign(reinterpret_cast<const char*>(list->Bytes) + at, q - at);
            protocol.NameListPos = static_cast<std::uint16_t>(q + 1);
            return true;
        }
    }
    protocol.Port.ReportError(NoEndOfListMarker);
    return false;
}

bool TransferProtocol::NextFile(std::string& name) {
    if (NextFileHook == nullptr) {
        name.clear();
        return false;
    }
    return NextFileHook(*this, name);
}

bool TransferProtocol::SetTargetDir(std::string_view dir) {
    if (dir.size() > MaxTargetDir)
        return false;
    TargetDir = UpperCased(dir);
    return true;
}

void TransferProtocol::SetReceiveName(std::string_view name) {
    FilePath = WithBackslash(TargetDir) + std::string(name);
}

void TransferProtocol::ReleaseFile() {
    if (DataFile != NoFileHandle)
        DosClose(DataFile);
    DataFile = NoFileHandle;
    FreeChecked(DiskBuffer, DiskBufferSize);
    FileIsOpen = false;
}

void TransferProtocol::OpenSourceFile() {
    LastError = 0;
    // A batch engine may have opened it before its data phase.
    if (FileIsOpen)
        return;
    if (FilePath.empty()) {
        Port.ReportError(FileNotFound);
        return;
    }
    // What DOS says of a path too long to be one.
    if (FilePath.size() > MaxFilePath) {
        Port.ReportError(PathNotFound);
        return;
    }
    if (!AllocChecked(DiskBuffer, DiskBufferSize)) {
        Port.ReportError(NoMemory);
        return;
    }
    DosError error = DosOpen(FilePath, OpenMode::Read, DataFile);
    if (error == NoError)
        error = DosFileLength(DataFile, FileSize);
    if (error == NoError)
        error = DosGetFileTime(DataFile, FileDate);
    if (error != NoError) {
        ReleaseFile();
        Port.ReportError(error);
        return;
    }
    BytesLeft = FileSize;
    BufferStart = BufferEnd = LastPos = 0;
    DataEnd = 0;
    AtDataEnd = false;
    FileIsOpen = true;
    // The display shows the new size at once.
    ShowStatus(false, false);
}

bool TransferProtocol::ReadFileBlock(std::uint8_t* buffer, std::uint16_t& count) {
    LastError = 0;
    if (!FileIsOpen) {
        count = 0;
        Port.ReportError(FileNotOpen);
        return true;
    }
    // No block is larger than the window that holds it.
    count = std::min<std::uint16_t>(count, DiskBufferSize);
    // At or past the end of the data there is nothing to read and nothing to count.
    if (FilePos < 0 || (AtDataEnd && FilePos >= DataEnd)) {
        std::memset(buffer, BlockFillChar, count);
        count = 0;
        return true;
    }
    if (count == 0)
        return false;
    // A jump forward or back: nothing in the window can be kept.
    if (FilePos > BufferEnd || FilePos < LastPos)
        BufferEnd = FilePos;
    const std::int64_t blockEnd = std::int64_t{FilePos} + count;
    if (blockEnd > BufferEnd && !RefillWindow(*this)) {
        count = 0;
        return true;
    }
    std::memcpy(buffer, DiskBuffer + (FilePos - BufferStart), count);
    LastPos = FilePos;
    if (AtDataEnd && blockEnd >= DataEnd) {
        // The real data bytes; the rest of the block holds fill bytes.
        count = static_cast<std::uint16_t>(std::max(DataEnd - FilePos, 0));
        return true;
    }
    return false;
}

void TransferProtocol::CloseSourceFile() {
    if (FileIsOpen)
        ReleaseFile();
}

void TransferProtocol::CreateTargetFile() {
    LastError = 0;
    TargetCreated = false;
    // Whatever the engine left open is given up, not leaked.
    ReleaseFile();
    // What DOS says of a path too long to be one.
    if (FilePath.size() > MaxFilePath) {
        Port.ReportError(PathNotFound);
        return;
    }
    if (!AllocChecked(DiskBuffer, DiskBufferSize)) {
        Port.ReportError(NoMemory);
        return;
    }
    auto refuse = [this](ErrorCode code) {
        ReleaseFile();
        Port.ReportError(code);
    };
    DosError found = Probe(FilePath);
    if (found != NoError && found != FileNotFound)
        return refuse(found);
    if (found == NoError && ExistingFileAction == ExistingFail)
        return refuse(Soft(IncomingFileExists));
    if (found == NoError && ExistingFileAction == ExistingRename) {
        std::string renamed = RenamedPath(FilePath);
        // A copy kept from an earlier upload is kept too: the file is refused instead.
        DosError taken = Probe(renamed);
        if (taken == NoError)
            return refuse(Soft(IncomingFileExists));
        if (taken != FileNotFound)
            return refuse(taken);
        FilePath = std::move(renamed);
        Port.ReportError(Soft(IncomingFileRenamed));
    }
    // The display shows the final name and any warning, which is no failure.
    ShowStatus(false, false);
    LastError = 0;
    if (DosError error = DosCreate(FilePath, DataFile))
        return refuse(error);
    TargetCreated = true;
    RestartBuffering(*this, 0);
    FileIsOpen = true;
}

bool TransferProtocol::WriteFileBlock(const std::uint8_t* buffer, std::uint16_t count) {
    LastError = 0;
    if (!FileIsOpen) {
        Port.ReportError(FileNotOpen);
        return true;
    }
    if (FilePos < 0) {
        Port.ReportError(SeekError);
        return true;
    }
    // No file grows past the largest size: as on a full disk.
    if (std::int64_t{FilePos} + count > LargestFileSize) {
        Port.ReportError(DiskFull);
        return true;
    }
    // Going back to rewrite keeps the bytes before the new position and drops the later
    // ones; a jump forward keeps everything placed. Buffering restarts at FilePos.
    if (FilePos != LastPos) {
        if (!WriteOutBefore(*this, FilePos))
            return true;
        RestartBuffering(*this, FilePos);
    }
    if (std::int64_t{FilePos} + count > BufferEnd) {
        if (!WriteOutBefore(*this, FilePos))
            return true;
        RestartBuffering(*this, FilePos);
        // A block larger than the buffer goes straight to the disk.
        if (count > DiskBufferSize) {
            if (!WriteToDisk(*this, buffer, FilePos, count))
                return true;
            RestartBuffering(*this, FilePos + count);
            return false;
        }
    }
    std::memcpy(DiskBuffer + (FilePos - BufferStart), buffer, count);
    LastPos = FilePos + count;
    return false;
}

void TransferProtocol::CloseTargetFile() {
    if (FileIsOpen)
        CloseWrittenFile(WriteOutBefore(*this, FilePos));
}

void TransferProtocol::CloseTargetFileDated(std::uint32_t packedDate) {
    if (!FileIsOpen)
        return;
    const bool written = WriteOutBefore(*this, FilePos);
    // After the data, whose write would move it. A date the disk will not take leaves the
    // file its own, which is no failure of the file.
    DosSetFileTime(DataFile, packedDate);
    CloseWrittenFile(written);
}

void TransferProtocol::CloseWrittenFile(bool written) {
    // LastError is left as it is when all goes well: a close after a failure keeps it.
    DosError error = DosFileLength(DataFile, FileSize);
    if (error == NoError)
        error = DosGetFileTime(DataFile, FileDate);
    ReleaseFile();
    if (written && error != NoError)
        Port.ReportError(error);
}

std::uint32_t TransferProtocol::FileCheckValue(std::string_view name, std::int32_t length) {
    LastError = 0;
    if (name.size() > MaxFilePath) {
        Port.ReportError(Soft(PathNotFound));
        return CheckValue;
    }
    const std::int64_t limit = length == 0 ? LargestFileSize : std::max(length, 0);
    std::uint8_t* buffer = nullptr;
    if (!AllocChecked(buffer, DiskBufferSize)) {
        Port.ReportError(Soft(NoMemory));
        return CheckValue;
    }
    FileHandle handle = NoFileHandle;
    if (DosError error = DosOpen(name, OpenMode::Read, handle)) {
        FreeChecked(buffer, DiskBufferSize);
        Port.ReportError(Soft(error));
        return CheckValue;
    }
    CheckValue = 0xFFFFFFFF;
    std::int64_t total = 0;
    DosError error = NoError;
    while (total < limit) {
        std::uint32_t got = 0;
        error = DosRead(handle, buffer, DiskBufferSize, got);
        if (error != NoError || got == 0)
            break;
        total += got;
        if (total > limit)
            got -= static_cast<std::uint32_t>(total - limit);
        for (std::uint32_t i = 0; i < got; ++i)
            CheckAdd(buffer[i]);
    }
    DosClose(handle);
    FreeChecked(buffer, DiskBufferSize);
    // A value over part of the file must not pass for the whole.
    if (error != NoError)
        Port.ReportError(Soft(error));
    // No final inversion: the engine applies its own final step.
    return CheckValue;
}

} // namespace tvx
