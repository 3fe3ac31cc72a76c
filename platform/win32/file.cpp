// Win32 files in the sandbox: handles with access and share modes, attributes and times kept in
// sidecars, and the calls on names (delete, move, copy, directories, attributes).
//
// A handle is an fd on the sandbox file. Opens of one file meet in a shared record (keyed by device
// and inode), where share modes are checked and a delete-on-close is carried out by the last close.
// DeleteFile of a file that others hold open with FILE_SHARE_DELETE removes the name at once (Linux
// keeps their data), where Windows would keep it, unopenable, until they close.
#include "file_system.h"

#include <host/object.h>
#include <host/utf.h>
#include <wdm.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace host::files
{
namespace
{

// The bits a sidecar keeps. The directory and normal bits are derived in EntryInfo::Attributes,
// and any other bit passed in is dropped.
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;
// Access that other opens must allow with FILE_SHARE_READ.
constexpr ULONG kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
// Access that needs FILE_SHARE_WRITE from other opens; a handle with either bit may write.
constexpr ULONG kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;
// Stored in OVERLAPPED.Internal when a read at an explicit offset gets no bytes.
constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011);
constexpr ULONGLONG kUnixEpoch = 116444736000000000ULL; // 1970-01-01 as a FILETIME
// A directory's path limit leaves room for an 8.3 name inside it.
constexpr size_t kMaxDirectoryPath = MAX_PATH - 12;

// System time in FILETIME units, the scale of every stored time.
ULONGLONG Now()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// Any errno not listed becomes ERROR_GEN_FAILURE.
ULONG FromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EINVAL:
    case EBUSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// ---- sidecars ----

std::mutex& MetadataLock()
{
    // Serialises sidecar read-modify-write cycles. It is allocated once and never freed.
    static auto* lock = new std::mutex;
    return *lock;
}

// Disk paths are made by Locate and never end with a separator.
std::string SidecarOf(const std::filesystem::path& disk)
{
    // The sidecar is a sibling file named by appending ":meta", so /sandbox/a.txt keeps its
    // metadata in /sandbox/a.txt:meta.
    return disk.native() + ":meta";
}

// Sidecars are read and written with plain descriptors: every open and close of a file passes here, and
// a stream would allocate its buffer each time.
bool ReadSidecar(const std::filesystem::path& disk, Metadata* metadata)
{
    // A missing sidecar is normal: ReadEntry then derives the metadata from stat.
    int fd = ::open(SidecarOf(disk).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Metadata stored;
    // The record is the raw bytes of Metadata at offset 0.
    ssize_t read = ::pread(fd, &stored, sizeof(stored), 0);
    ::close(fd);
    // A short or empty file counts as no sidecar.
    if (read != static_cast<ssize_t>(sizeof(stored)))
        return false;
    *metadata = stored;
    return true;
}

// Written over in place: a sidecar is always the one record long, and truncating costs the disk far more
// than the write.
void WriteSidecar(const std::filesystem::path& disk, const Metadata& metadata)
{
    // There is no O_TRUNC because the one record always covers the whole file.
    int fd = ::open(SidecarOf(disk).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    ssize_t written = ::pwrite(fd, &metadata, sizeof(metadata), 0);
    (void)written; // a short sidecar reads back as none
    ::close(fd);
}

void RemoveSidecar(const std::filesystem::path& disk)
{
    std::error_code ec;
    // The error code absorbs a missing sidecar.
    std::filesystem::remove(SidecarOf(disk), ec);
}

// Read-modify-write of an entry's metadata, serialised against every other.
template <typename Change> void UpdateMetadata(const std::filesystem::path& disk, Change change)
{
    // The lock spans both the read and the write, so two changes to one entry cannot interleave
    // and lose one of them.
    std::lock_guard<std::mutex> guard(MetadataLock());
    EntryInfo info;
    // An entry that has vanished is left alone, and no sidecar is created for it.
    if (!ReadEntry(disk, &info))
        return;
    // When no sidecar existed, the change applies to the stat-derived defaults, and the write
    // below creates the sidecar.
    change(info.metadata);
    WriteSidecar(disk, info.metadata);
}

// ---- open files and their handles ----

class FileObject;

// One record per open inode, shared by every handle on it. Its fields are changed under
// Opens().lock.
struct SharedFile {
    std::pair<dev_t, ino_t> key;
    std::filesystem::path disk; // follows MoveFile
    // Raw pointers: each FileObject adds itself in Register and removes itself in its destructor.
    std::vector<FileObject*> opens;
    // Set when a delete-on-close handle closes. Register then refuses new opens, and the last
    // close removes the file.
    bool deletePending = false;
    // DeleteFile has already unlinked the name, so the last close must not remove whatever the
    // path names now.
    bool deleted = false;
};

// Maps device and inode to the shared record. An entry lives while any handle is registered on it.
struct OpenFiles {
    std::mutex lock;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<SharedFile>> files;
};

OpenFiles& Opens()
{
    // Allocated once and never freed, so handles closed during static destruction still find it.
    static auto* opens = new OpenFiles;
    return *opens;
}

// The object behind a disk handle. fd, access, share, directory and deleteOnClose are set in
// OpenDisk before Register and are not changed afterwards.
class FileObject : public Object
{
  public:
    FileObject() : Object(ObjectKind::File) {}
    ~FileObject() override;

    int fd = -1;
    // Specific rights after MapAccess, plus DELETE for delete-on-close.
    ULONG access = 0;
    // Only the three share bits are kept.
    ULONG share = 0;
    bool directory = false;
    bool deleteOnClose = false;
    std::shared_ptr<SharedFile> file;

    std::mutex lock; // the fields below
    LONGLONG position = 0;
    // Set by writes since the last StoreWriteTime; while it is set, ReadAttributes shows
    // writeStamp.
    bool written = false;
    bool writeTimeFixed = false; // SetFileTime chose the write time: writes no longer change it
    // The time of the latest write or SetEndOfFile through this handle.
    ULONGLONG writeStamp = 0;

    std::filesystem::path Disk()
    {
        // Taken under Opens().lock because MoveEntry rewrites disk under that lock.
        std::lock_guard<std::mutex> guard(Opens().lock);
        return file->disk;
    }

    // The file's entry as the handle sees it: with the write time its writes earned, though not yet
    // stored. Needs FILE_READ_ATTRIBUTES.
    ULONG ReadAttributes(EntryInfo* info)
    {
        // ReadEntry runs before the handle lock is taken, so the overlay below uses the latest
        // stamp.
        if (!(access & FILE_READ_ATTRIBUTES))
            return ERROR_ACCESS_DENIED;
        if (!ReadEntry(Disk(), info))
            return ERROR_FILE_NOT_FOUND;
        std::lock_guard<std::mutex> guard(lock);
        if (written && !writeTimeFixed)
            info->metadata.write = info->metadata.access = writeStamp;
        return ERROR_SUCCESS;
    }

    // Records the write time that writes through this handle earned.
    void StoreWriteTime()
    {
        ULONGLONG stamp;
        {
            // written is cleared under the lock, so concurrent flushes store a given stamp only
            // once.
            std::lock_guard<std::mutex> guard(lock);
            if (!written || writeTimeFixed)
                return;
            written = false;
            stamp = writeStamp;
        }
        // The sidecar is updated outside the handle lock. A write in between sets written again,
        // and the next flush or close stores it.
        std::filesystem::path disk = Disk();
        UpdateMetadata(disk, [stamp](Metadata& m) {
            m.write = stamp;
            m.access = stamp;
            // A write through the handle marks the file for archiving.
            m.attributes |= FILE_ATTRIBUTE_ARCHIVE;
        });
    }
};

struct Dereference {
    // Deleter for FilePtr: drops one object reference instead of deleting the object.
    void operator()(Object* object) const { ObjectDereference(object); }
};
using FilePtr = std::unique_ptr<FileObject, Dereference>;

bool Conflicts(ULONG access, ULONG share, const FileObject& other)
{
    // True when the open with `access` uses a right that the other open's `share` does not grant.
    auto refuses = [](ULONG access, ULONG share) {
        return ((access & kReadAccess) && !(share & FILE_SHARE_READ)) ||
               ((access & kWriteAccess) && !(share & FILE_SHARE_WRITE)) ||
               ((access & DELETE) && !(share & FILE_SHARE_DELETE));
    };
    // Checked in both directions. Say one open has read access and shares only FILE_SHARE_READ,
    // and a new open asks for write: the first test finds write access without FILE_SHARE_WRITE,
    // and the new open conflicts.
    return refuses(access, other.share) || refuses(other.access, share);
}

FileObject::~FileObject()
{
    // Stores this handle's write time first, while disk still names the file.
    if (file != nullptr && !directory)
        StoreWriteTime();
    if (file != nullptr) {
        OpenFiles& opens = Opens();
        // The list, the pending flag and the map entry change under one lock, so a concurrent
        // Register sees either the open or its removal.
        std::lock_guard<std::mutex> guard(opens.lock);
        auto& list = file->opens;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        // Any delete-on-close handle dooms the file, even if other handles close after it.
        file->deletePending |= deleteOnClose;
        if (list.empty()) {
            // The last close removes the name and its sidecar, but leaves alone a name that
            // DeleteFile already removed.
            if (file->deletePending && !file->deleted) {
                std::error_code ec;
                std::filesystem::remove(file->disk, ec);
                RemoveSidecar(file->disk);
            }
            // After this, a new open of the same inode starts a fresh record.
            opens.files.erase(file->key);
        }
    }
    // The fd is closed last, possibly after the file was unlinked; Linux keeps the data until
    // then.
    if (fd >= 0)
        close(fd);
}

// Joins `object` to the shared record of its file, unless a share mode refuses it.
ULONG Register(FileObject* object, const std::filesystem::path& disk)
{
    struct stat st;
    // Identity comes from the opened descriptor, so two names of one inode meet in one record.
    if (fstat(object->fd, &st) != 0)
        return FromErrno(errno);
    OpenFiles& opens = Opens();
    std::lock_guard<std::mutex> guard(opens.lock);
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto& shared = opens.files[key];
    // disk comes from the first opener; later opens under another name share that path.
    if (shared == nullptr) {
        shared = std::make_shared<SharedFile>();
        shared->key = key;
        shared->disk = disk;
    }
    // A doomed file refuses new opens with ERROR_ACCESS_DENIED, before share modes are checked.
    if (shared->deletePending)
        return ERROR_ACCESS_DENIED;
    // Every existing open is checked, and the first conflict fails the call without joining.
    for (FileObject* other : shared->opens)
        if (Conflicts(object->access, object->share, *other))
            return ERROR_SHARING_VIOLATION;
    shared->opens.push_back(object);
    // Set only on success. A refused object keeps a null file, so its destructor only closes the
    // fd.
    object->file = shared;
    return ERROR_SUCCESS;
}

// The open record of the file at `disk`, if any handle holds it.
std::shared_ptr<SharedFile> FindOpen(const std::filesystem::path& disk)
{
    // Callers hold Opens().lock. stat reaches the inode now at the path, so a name already
    // unlinked or renamed away finds nothing.
    struct stat st;
    if (stat(disk.c_str(), &st) != 0)
        return nullptr;
    auto it = Opens().files.find(std::make_pair(st.st_dev, st.st_ino));
    return it == Opens().files.end() ? nullptr : it->second;
}

ULONG MapAccess(DWORD desired)
{
    // Specific rights pass through unchanged; generic ones are expanded below.
    ULONG access =
        desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ)
        access |= FILE_GENERIC_READ;
    if (desired & GENERIC_WRITE)
        access |= FILE_GENERIC_WRITE;
    if (desired & GENERIC_EXECUTE)
        access |= FILE_GENERIC_EXECUTE;
    // MAXIMUM_ALLOWED is granted as full access.
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= FILE_ALL_ACCESS;
    return access;
}

ULONG MissingError(const FilesResolved& resolved)
{
    // A missing entry whose parent is also missing is a path error.
    return resolved.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

struct FileOpen {
    DWORD access;
    DWORD share;
    DWORD disposition;
    DWORD flags;
};

// CreateFile's disk branch. On success `*object` holds the new object and `*existed` tells whether the
// file was there before.
ULONG OpenDisk(const ParsedPath& parsed, const FileOpen& open, FilePtr* object, bool* existed)
{
    FilesResolved resolved;
    ULONG error = Locate(parsed, &resolved);
    if (error != ERROR_SUCCESS)
        return error;
    // Neither the entry nor its directory exists.
    if (!resolved.exists && !resolved.parentExists)
        return ERROR_PATH_NOT_FOUND;
    FilePtr file(new FileObject);
    // Adding DELETE for delete-on-close makes the share check require FILE_SHARE_DELETE from the
    // other opens, and makes them require it from this one.
    file->access = MapAccess(open.access) | ((open.flags & FILE_FLAG_DELETE_ON_CLOSE) ? DELETE : 0);
    file->share = open.share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    file->deleteOnClose = (open.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // Covers both dispositions that empty an existing file.
    bool truncate = open.disposition == CREATE_ALWAYS || open.disposition == TRUNCATE_EXISTING;
    // The attributes a new or replaced file gets: the stored bits named in the flags, always with
    // archive.
    DWORD newAttributes = (open.flags & kStoredAttributes) | FILE_ATTRIBUTE_ARCHIVE;
    *existed = resolved.exists;
    if (resolved.exists) {
        EntryInfo info;
        // The entry vanished after Locate.
        if (!ReadEntry(resolved.disk, &info))
            return ERROR_FILE_NOT_FOUND;
        if (open.disposition == CREATE_NEW)
            return ERROR_FILE_EXISTS;
        DWORD attributes = info.metadata.attributes;
        if (info.directory) {
            // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS, and only without write
            // access or truncation.
            if (!(open.flags & FILE_FLAG_BACKUP_SEMANTICS) || truncate || (file->access & kWriteAccess))
                return ERROR_ACCESS_DENIED;
            file->directory = true;
        }
        // A read-only file refuses truncation, write access and delete access, so delete-on-close
        // of a read-only file fails here.
        if ((attributes & FILE_ATTRIBUTE_READONLY) && (truncate || (file->access & (kWriteAccess | DELETE))))
            return ERROR_ACCESS_DENIED;
        // Overwriting must name the hidden and system bits the file already has.
        if (open.disposition == CREATE_ALWAYS &&
            (attributes & ~open.flags & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
            return ERROR_ACCESS_DENIED;
        // Truncating needs FILE_WRITE_DATA; append access alone is not enough.
        if (open.disposition == TRUNCATE_EXISTING && !(file->access & FILE_WRITE_DATA))
            return ERROR_INVALID_PARAMETER;
        // Any write access, append-only included, opens read-write, because Transfer writes at
        // explicit offsets.
        int flags = file->directory                 ? O_RDONLY | O_DIRECTORY
                    : (file->access & kWriteAccess) ? O_RDWR
                                                    : O_RDONLY;
        file->fd = ::open(resolved.disk.c_str(), flags | O_CLOEXEC);
        if (file->fd < 0)
            return FromErrno(errno);
        // Registering after the open and before truncation means a share refusal leaves the
        // content intact.
        error = Register(file.get(), resolved.disk);
        if (error != ERROR_SUCCESS)
            return error;
        if (truncate) {
            // The file is emptied only after the share check has passed.
            if (ftruncate(file->fd, 0) != 0)
                return FromErrno(errno);
            ULONGLONG now = Now();
            bool replace = open.disposition == CREATE_ALWAYS;
            UpdateMetadata(resolved.disk, [&](Metadata& m) {
                // CREATE_ALWAYS adds the new bits to the existing ones without clearing any.
                if (replace)
                    m.attributes |= newAttributes;
                // Truncation counts as a write; the creation time is kept.
                m.write = m.access = now;
            });
        }
    } else {
        // These two dispositions need an existing file.
        if (open.disposition == OPEN_EXISTING || open.disposition == TRUNCATE_EXISTING)
            return ERROR_FILE_NOT_FOUND;
        // A name ending in a separator cannot be created as a file.
        if (parsed.trailingSeparator)
            return ERROR_INVALID_NAME;
        // A file created read-only is still writable through the handle that created it.
        file->fd = ::open(resolved.disk.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL fails only if a file appeared after Locate, and that case is reported as a
        // sharing violation.
        if (file->fd < 0)
            return errno == EEXIST ? ERROR_SHARING_VIOLATION : FromErrno(errno);
        ULONGLONG now = Now();
        {
            std::lock_guard<std::mutex> guard(MetadataLock());
            // A new file gets its attributes, and every time is set to the creation moment.
            WriteSidecar(resolved.disk, Metadata{newAttributes, now, now, now});
        }
        error = Register(file.get(), resolved.disk);
        if (error != ERROR_SUCCESS)
            return error;
    }
    *object = std::move(file);
    return ERROR_SUCCESS;
}

HANDLE CreateFileFrom(std::u16string_view path, const FileOpen& open)
{
    // Dispositions run from CREATE_NEW to TRUNCATE_EXISTING, 1 to 5. Anything else fails before
    // the path is parsed.
    if (open.disposition < CREATE_NEW || open.disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ParsedPath parsed;
    ULONG error = ParsePath(path, false, &parsed);
    // Device paths go to OpenDevice, which reports failure as a null handle.
    if (error == ERROR_SUCCESS && parsed.device) {
        HANDLE handle =
            OpenDevice(FilesDeviceOpen{path, open.access, open.share, open.disposition, open.flags}, &error);
        if (handle == nullptr) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    FilePtr object;
    bool existed = false;
    // A parse error skips OpenDisk and is reported below.
    if (error == ERROR_SUCCESS)
        error = OpenDisk(parsed, open, &object, &existed);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The handle records the object's mapped access.
    HANDLE handle = HandleCreate(object.get(), object->access);
    object.reset(); // the handle holds the only reference
    // CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with ERROR_ALREADY_EXISTS, as on
    // Windows. Every success sets the last error.
    bool reportExisting = existed && (open.disposition == CREATE_ALWAYS || open.disposition == OPEN_ALWAYS);
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// A referenced file object for the duration of one call.
class FileRef
{
  public:
    // Converts to false for a handle that is not a disk file, so callers can try pipes or devices
    // instead.
    explicit FileRef(HANDLE handle)
    {
        Object* object = nullptr;
        if (NT_SUCCESS(HandleReference(handle, ObjectKind::File, 0, &object, nullptr))) {
            // An object of kind File that is not a FileObject is released at once.
            file_ = dynamic_cast<FileObject*>(object);
            if (file_ == nullptr)
                ObjectDereference(object);
        }
    }
    ~FileRef()
    {
        if (file_ != nullptr)
            ObjectDereference(file_);
    }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;

    FileObject* operator->() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

  private:
    FileObject* file_ = nullptr;
};

BOOL Fail(ULONG error)
{
    // Always returns FALSE, so callers can return it directly.
    SetLastError(error);
    return FALSE;
}

// A call that needs a sandbox file got another handle: a pipe end does not serve it (see pipe.cpp).
BOOL FailNotAFile(HANDLE handle)
{
    return Fail(IsPipeEnd(handle) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
}

// ReadFile and WriteFile: synchronous transfers at the handle's position or at the OVERLAPPED's offset
// (which a synchronous handle also moves its position past).
BOOL Transfer(HANDLE handle, void* buffer, DWORD count, LPDWORD transferred, LPOVERLAPPED overlapped,
              bool write)
{
    // Zeroed before any check, so failures report no bytes.
    if (transferred != nullptr)
        *transferred = 0;
    FileRef file(handle);
    if (!file) {
        // PipeTransfer tells whether the handle was a pipe end, with its result in piped; any
        // other handle goes to DeviceTransfer.
        BOOL piped = FALSE;
        return PipeTransfer(handle, buffer, count, transferred, overlapped, write, &piped)
                   ? piped
                   : DeviceTransfer(handle, buffer, count, transferred, overlapped, write);
    }
    if (!TransferArgumentsValid(buffer, count, transferred, overlapped))
        return Fail(ERROR_INVALID_PARAMETER);
    // Writes need write or append access; reads need FILE_READ_DATA.
    if (!(file->access & (write ? kWriteAccess : FILE_READ_DATA)))
        return Fail(ERROR_ACCESS_DENIED);
    // Directories refuse transfers, with different codes for writes and reads.
    if (file->directory)
        return Fail(write ? ERROR_ACCESS_DENIED : ERROR_INVALID_FUNCTION);
    // The handle lock spans the whole transfer, so transfers through one handle do not interleave
    // and position stays consistent.
    std::lock_guard<std::mutex> guard(file->lock);
    LONGLONG offset = file->position;
    // Builds a 64-bit offset from the two halves; both halves at 0xFFFFFFFF give -1 as a LONGLONG.
    if (overlapped != nullptr)
        offset = static_cast<LONGLONG>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) |
                                       overlapped->Offset);
    // Writes go to the end for an append-only handle and for the offset 0xFFFFFFFF:0xFFFFFFFF.
    if (write && (overlapped != nullptr ? offset == -1 : !(file->access & FILE_WRITE_DATA))) {
        // With no OVERLAPPED, reaching here means the handle writes through FILE_APPEND_DATA
        // without FILE_WRITE_DATA, so its position is ignored.
        struct stat st;
        if (fstat(file->fd, &st) != 0)
            return Fail(FromErrno(errno));
        // Appends land at the size the file has at this moment.
        offset = st.st_size;
    }
    DWORD done = 0;
    // Short transfers are repeated until count is done.
    while (done < count) {
        char* at = static_cast<char*>(buffer) + done;
        ssize_t n = write ? pwrite(file->fd, at, count - done, offset + done)
                          : pread(file->fd, at, count - done, offset + done);
        if (n < 0)
            return Fail(FromErrno(errno));
        // pread returns 0 at the end of the file; the bytes read so far are still reported.
        if (n == 0)
            break;
        done += static_cast<DWORD>(n);
    }
    // The position moves past the transfer even with an explicit offset: a 100-byte read at offset
    // 50 leaves the position at 150.
    file->position = offset + done;
    if (write) {
        // Marks the write for StoreWriteTime and ReadAttributes.
        file->written = true;
        file->writeStamp = Now();
    }
    if (transferred != nullptr)
        *transferred = done;
    if (overlapped != nullptr) {
        // A read at an explicit offset past the end reports the end of the file.
        bool endOfFile = !write && done == 0 && count != 0;
        // Internal holds the status and InternalHigh the byte count.
        overlapped->Internal = endOfFile ? static_cast<ULONG_PTR>(kStatusEndOfFile) : STATUS_SUCCESS;
        overlapped->InternalHigh = done;
        if (endOfFile)
            return Fail(ERROR_HANDLE_EOF);
    }
    return TRUE;
}

// The low half of a 64-bit answer, the high half stored through `high`. A low half equal to the
// failure value is ambiguous, so the last error is cleared for the caller to tell them apart.
template <typename High> DWORD LowPart(LONGLONG value, High* high, DWORD failure)
{
    // 0x1FFFFFFFF stores a high half of 1 and returns 0xFFFFFFFF, which equals
    // INVALID_SET_FILE_POINTER, so the last error is cleared to mark success.
    if (high != nullptr)
        *high = static_cast<High>(value >> 32);
    if (static_cast<DWORD>(value) == failure)
        SetLastError(NO_ERROR);
    return static_cast<DWORD>(value);
}

// ---- operations on names ----

ULONG ResolveExisting(std::u16string_view path, FilesResolved* resolved, EntryInfo* info)
{
    ULONG error = Resolve(path, resolved);
    if (error != ERROR_SUCCESS)
        return error;
    // A resolved path whose entry cannot be read counts as missing.
    if (!resolved->exists || !ReadEntry(resolved->disk, info))
        return MissingError(*resolved);
    return ERROR_SUCCESS;
}

// Every open of the file at `disk` allows deleting it (or nobody holds it).
bool SharesDelete(const std::filesystem::path& disk)
{
    // Callers hold Opens().lock, as FindOpen needs.
    std::shared_ptr<SharedFile> shared = FindOpen(disk);
    if (shared == nullptr)
        return true;
    // One open without FILE_SHARE_DELETE blocks the operation; no open at all allows it.
    return std::all_of(shared->opens.begin(), shared->opens.end(),
                       [](const FileObject* o) { return (o->share & FILE_SHARE_DELETE) != 0; });
}

ULONG DeleteEntry(std::u16string_view path)
{
    FilesResolved resolved;
    EntryInfo info;
    ULONG error = ResolveExisting(path, &resolved, &info);
    if (error != ERROR_SUCCESS)
        return error;
    // Directories need RemoveDirectory, and read-only files are refused before any share check.
    if (info.directory || (info.metadata.attributes & FILE_ATTRIBUTE_READONLY))
        return ERROR_ACCESS_DENIED;
    // Held across the share check, the unlink and the flag, so no open can join in between.
    std::lock_guard<std::mutex> guard(Opens().lock);
    // Looked up before the unlink, because afterwards stat finds nothing at the path.
    std::shared_ptr<SharedFile> shared = FindOpen(resolved.disk);
    if (!SharesDelete(resolved.disk))
        return ERROR_SHARING_VIOLATION;
    if (unlink(resolved.disk.c_str()) != 0)
        return FromErrno(errno);
    RemoveSidecar(resolved.disk);
    // Open handles keep the data, and their last close will not remove a new file that takes this
    // name.
    if (shared != nullptr)
        shared->deleted = true;
    return ERROR_SUCCESS;
}

// A path that names an entry in the sandbox (a device path does not).
ULONG LocateName(std::u16string_view path, ParsedPath* parsed, FilesResolved* resolved)
{
    ULONG error = ParsePath(path, false, parsed);
    if (error != ERROR_SUCCESS)
        return error;
    // A device path is not a sandbox entry.
    return parsed->device ? ERROR_INVALID_NAME : Locate(*parsed, resolved);
}

// The sandbox path a new name lands on: the parent as found on disk, the name as the caller wrote it.
ULONG ResolveTarget(std::u16string_view path, FilesResolved* resolved, std::filesystem::path* target)
{
    ParsedPath parsed;
    ULONG error = LocateName(path, &parsed, resolved);
    if (error != ERROR_SUCCESS)
        return error;
    if (!resolved->parentExists)
        return ERROR_PATH_NOT_FOUND;
    if (parsed.components.empty())
        return ERROR_ACCESS_DENIED; // a drive root
    *target = resolved->disk.parent_path() / utf::ToUtf8(parsed.components.back());
    return ERROR_SUCCESS;
}

bool SameEntry(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    // Compares device and inode. Any error, such as a missing path, counts as different.
    return std::filesystem::equivalent(a, b, ec);
}

ULONG MoveEntry(std::u16string_view from, std::u16string_view to, DWORD flags)
{
    FilesResolved source;
    EntryInfo info;
    ULONG error = ResolveExisting(from, &source, &info);
    if (error != ERROR_SUCCESS)
        return error;
    FilesResolved destination;
    std::filesystem::path target;
    error = ResolveTarget(to, &destination, &target);
    if (error != ERROR_SUCCESS)
        return error;
    // Held from the share check to the record update, so handles cannot open or close in between.
    std::lock_guard<std::mutex> guard(Opens().lock);
    // Moving needs every open of the source to allow delete, as deleting does.
    if (!SharesDelete(source.disk))
        return ERROR_SHARING_VIOLATION;
    // A destination that resolves to the source itself is a plain rename with nothing to replace.
    bool renameOnly = destination.exists && SameEntry(source.disk, destination.disk);
    // A different existing destination is replaced only with MOVEFILE_REPLACE_EXISTING; no other
    // flag is consulted.
    if (destination.exists && !renameOnly) {
        EntryInfo existing;
        if (!(flags & MOVEFILE_REPLACE_EXISTING))
            return ERROR_ALREADY_EXISTS;
        // Refused when either side is a directory, the destination is read-only, or any handle
        // holds the destination.
        if (!ReadEntry(destination.disk, &existing) || existing.directory || info.directory ||
            (existing.metadata.attributes & FILE_ATTRIBUTE_READONLY) || FindOpen(destination.disk) != nullptr)
            return ERROR_ACCESS_DENIED;
        if (unlink(destination.disk.c_str()) != 0)
            return FromErrno(errno);
        RemoveSidecar(destination.disk);
    }
    // Found before the rename, since stat at the old path fails afterwards.
    std::shared_ptr<SharedFile> shared = FindOpen(source.disk);
    // rename(2) gives EINVAL for moving a directory beneath itself, which is reported as access
    // denied.
    if (rename(source.disk.c_str(), target.c_str()) != 0)
        return errno == EINVAL ? ERROR_ACCESS_DENIED : FromErrno(errno);
    std::error_code ec;
    // The sidecar follows the entry. If it is missing, the error is ignored and the moved entry
    // reads stat defaults.
    std::filesystem::rename(SidecarOf(source.disk), SidecarOf(target), ec);
    // Open handles now resolve Disk() to the new path, so their flushes and last close act on it.
    if (shared != nullptr)
        shared->disk = target;
    return ERROR_SUCCESS;
}

ULONG CopyEntry(std::u16string_view from, std::u16string_view to, BOOL failIfExists)
{
    FilesResolved source;
    EntryInfo info;
    ULONG error = ResolveExisting(from, &source, &info);
    if (error != ERROR_SUCCESS)
        return error;
    // Directories cannot be copied.
    if (info.directory)
        return ERROR_ACCESS_DENIED;
    ParsedPath parsedFrom;
    ParsedPath parsedTo;
    FilePtr in;
    FilePtr out;
    bool existed;
    error = ParsePath(from, false, &parsedFrom);
    // The source opens for reading and shares only reads. A handle writing the source therefore
    // refuses the copy, and the copy refuses later writers until it ends.
    if (error == ERROR_SUCCESS)
        error =
            OpenDisk(parsedFrom, FileOpen{GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0}, &in, &existed);
    if (error == ERROR_SUCCESS)
        error = ParsePath(to, false, &parsedTo);
    // A device destination is refused.
    if (error == ERROR_SUCCESS && parsedTo.device)
        error = ERROR_INVALID_NAME;
    if (error != ERROR_SUCCESS)
        return error;
    // The copy carries the source's attributes, so an existing hidden or system target can be replaced
    // only by a source that has those bits too.
    DWORD disposition = failIfExists ? CREATE_NEW : CREATE_ALWAYS;
    // The source's attributes pass as flags, and OpenDisk keeps their stored bits for the new
    // file. A read-only source still gives a writable out handle.
    error =
        OpenDisk(parsedTo, FileOpen{GENERIC_WRITE, 0, disposition, info.metadata.attributes}, &out, &existed);
    if (error != ERROR_SUCCESS)
        return error;
    // A 64 KiB buffer on the stack for each call.
    char buffer[65536];
    for (;;) {
        // read and write use each descriptor's own offset, and both start at 0 after the fresh
        // opens.
        ssize_t n = read(in->fd, buffer, sizeof(buffer));
        if (n < 0)
            return FromErrno(errno);
        if (n == 0)
            break;
        // Short writes are repeated until the whole chunk is written.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out->fd, buffer + done, n - done);
            if (w < 0)
                return FromErrno(errno);
            done += w;
        }
    }
    // The copy gets the source's write time and exactly the source's attributes plus archive,
    // replacing the bits that CREATE_ALWAYS merged in.
    ULONGLONG written = info.metadata.write;
    DWORD attributes = info.metadata.attributes | FILE_ATTRIBUTE_ARCHIVE;
    // out's written flag stays false because the raw writes bypass Transfer, so its destructor
    // does not overwrite this time.
    UpdateMetadata(out->Disk(), [&](Metadata& m) {
        m.write = written;
        m.attributes = attributes;
    });
    return ERROR_SUCCESS;
}

ULONG CreateDirectoryEntry(std::u16string_view path)
{
    ParsedPath parsed;
    FilesResolved resolved;
    ULONG error = LocateName(path, &parsed, &resolved);
    if (error != ERROR_SUCCESS)
        return error;
    // An existing entry of any kind blocks creation.
    if (resolved.exists)
        return ERROR_ALREADY_EXISTS;
    if (!resolved.parentExists)
        return ERROR_PATH_NOT_FOUND;
    // Paths that are not literal and longer than MAX_PATH minus 12, that is 248 characters, are
    // refused.
    if (!parsed.literal && parsed.windowsPath.size() > kMaxDirectoryPath)
        return ERROR_FILENAME_EXCED_RANGE;
    // A directory created since Locate is reported as already existing.
    if (mkdir(resolved.disk.c_str(), 0777) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : FromErrno(errno);
    ULONGLONG now = Now();
    std::lock_guard<std::mutex> guard(MetadataLock());
    // The directory's sidecar starts with no stored bits, which Attributes reports as
    // FILE_ATTRIBUTE_DIRECTORY.
    WriteSidecar(resolved.disk, Metadata{0, now, now, now});
    return ERROR_SUCCESS;
}

ULONG RemoveDirectoryEntry(std::u16string_view path)
{
    ParsedPath parsed;
    FilesResolved resolved;
    EntryInfo info;
    ULONG error = LocateName(path, &parsed, &resolved);
    if (error != ERROR_SUCCESS)
        return error;
    if (!resolved.exists || !ReadEntry(resolved.disk, &info))
        return MissingError(resolved);
    // A path that names a file gets ERROR_DIRECTORY.
    if (!info.directory)
        return ERROR_DIRECTORY;
    // Drive roots and read-only directories are not removed.
    if (parsed.components.empty() || (info.metadata.attributes & FILE_ATTRIBUTE_READONLY))
        return ERROR_ACCESS_DENIED;
    std::error_code ec;
    std::vector<std::filesystem::path> sidecars;
    // Iteration errors go into ec and end the loop.
    for (const auto& entry : std::filesystem::directory_iterator(resolved.disk, ec)) {
        std::u16string name;
        // Any name that VisibleName accepts means the directory is not empty. Every other entry is
        // collected.
        if (VisibleName(entry.path(), &name))
            return ERROR_DIR_NOT_EMPTY;
        sidecars.push_back(entry.path()); // left behind by entries removed outside the host
    }
    // Leftovers are removed only once nothing visible was found, so that rmdir can succeed.
    for (const auto& sidecar : sidecars)
        std::filesystem::remove(sidecar, ec);
    if (rmdir(resolved.disk.c_str()) != 0)
        return FromErrno(errno);
    // The directory's own sidecar lives in its parent and is removed last.
    RemoveSidecar(resolved.disk);
    return ERROR_SUCCESS;
}

ULONG SetAttributes(std::u16string_view path, DWORD attributes)
{
    FilesResolved resolved;
    EntryInfo info;
    ULONG error = ResolveExisting(path, &resolved, &info);
    if (error != ERROR_SUCCESS)
        return error;
    // Replaces the stored bits. FILE_ATTRIBUTE_NORMAL alone stores 0, which Attributes reports
    // back as FILE_ATTRIBUTE_NORMAL; a directory bit passed in is dropped.
    UpdateMetadata(resolved.disk,
                   [attributes](Metadata& m) { m.attributes = attributes & kStoredAttributes; });
    return ERROR_SUCCESS;
}

ULONG GetAttributes(std::u16string_view path, WIN32_FILE_ATTRIBUTE_DATA* data)
{
    FilesResolved resolved;
    EntryInfo info;
    ULONG error = ResolveExisting(path, &resolved, &info);
    if (error != ERROR_SUCCESS)
        return error;
    info.Fill(data);
    return ERROR_SUCCESS;
}

// Runs `call` on an A function's path.
template <typename Call> ULONG WithAnsiPath(LPCSTR path, Call call)
{
    std::u16string wide;
    ULONG error = AnsiPath(path, &wide);
    // A conversion error is returned without calling `call`.
    return error != ERROR_SUCCESS ? error : call(std::u16string_view(wide));
}

BOOL Result(ULONG error)
{
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

std::u16string_view WidePath(LPCWSTR path)
{
    // A null pointer becomes an empty path instead of being read.
    return path == nullptr ? std::u16string_view() : path;
}

} // namespace

bool ReadEntry(const std::filesystem::path& disk, EntryInfo* info)
{
    struct stat st;
    // lstat describes a symbolic link itself, not its target.
    if (lstat(disk.c_str(), &st) != 0)
        return false;
    info->directory = S_ISDIR(st.st_mode);
    // Directories report size 0.
    info->size = info->directory ? 0 : static_cast<ULONGLONG>(st.st_size);
    if (!ReadSidecar(disk, &info->metadata)) {
        // Without a sidecar, every time comes from the modification time: 2 seconds and 300
        // nanoseconds give kUnixEpoch + 20000000 + 3.
        ULONGLONG modified = kUnixEpoch + static_cast<ULONGLONG>(st.st_mtim.tv_sec) * 10000000ULL +
                             static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100;
        // Default attributes are archive for files and none for directories.
        info->metadata =
            Metadata{info->directory ? 0u : FILE_ATTRIBUTE_ARCHIVE, modified, modified, modified};
    }
    return true;
}

void EntryInfo::Fill(WIN32_FILE_ATTRIBUTE_DATA* data) const
{
    data->dwFileAttributes = Attributes();
    data->ftCreationTime = ToFileTime(metadata.creation);
    data->ftLastAccessTime = ToFileTime(metadata.access);
    data->ftLastWriteTime = ToFileTime(metadata.write);
    // The 64-bit size is split into its two DWORD halves.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
}

DWORD EntryInfo::Attributes() const
{
    DWORD attributes = (metadata.attributes & kStoredAttributes) | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    // An entry with no bits reports FILE_ATTRIBUTE_NORMAL, which Windows uses only on its own.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

} // namespace host::files

using host::files::FileRef;
using host::files::Result;
using host::files::WidePath;
using host::files::WithAnsiPath;

extern "C" {

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    // The security attributes and the template handle are ignored.
    return host::files::CreateFileFrom(
        WidePath(lpFileName), {dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes});
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    std::u16string wide;
    // A conversion failure becomes the last error, with INVALID_HANDLE_VALUE returned.
    ULONG error = host::files::AnsiPath(lpFileName, &wide);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                       dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    return host::files::Transfer(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                                 false);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    return host::files::Transfer(hFile, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite,
                                 lpNumberOfBytesWritten, lpOverlapped, true);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod)
{
    FileRef file(hFile);
    if (!file)
        return host::files::FailNotAFile(hFile);
    // The handle lock orders seeks against transfers through the same handle.
    std::lock_guard<std::mutex> guard(file->lock);
    LONGLONG base;
    switch (dwMoveMethod) {
    case FILE_BEGIN:
        base = 0;
        break;
    case FILE_CURRENT:
        base = file->position;
        break;
    // FILE_END uses the size the file has at this moment.
    case FILE_END: {
        struct stat st;
        if (fstat(file->fd, &st) != 0)
            return host::files::Fail(host::files::FromErrno(errno));
        base = st.st_size;
        break;
    }
    default:
        return host::files::Fail(ERROR_INVALID_PARAMETER);
    }
    LONGLONG target;
    // Overflow or a negative target fails and leaves the position unchanged. Positions past the
    // end are allowed.
    if (__builtin_add_overflow(base, liDistanceToMove.QuadPart, &target) || target < 0)
        return host::files::Fail(ERROR_NEGATIVE_SEEK);
    file->position = target;
    if (lpNewFilePointer != nullptr)
        lpNewFilePointer->QuadPart = target;
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    LARGE_INTEGER distance;
    // With a high part, the two 32-bit halves form the distance. Without one, the low LONG is
    // sign-extended, so -10 moves back 10 bytes.
    distance.QuadPart = lpDistanceToMoveHigh != nullptr
                            ? static_cast<LONGLONG>(
                                  (static_cast<ULONGLONG>(static_cast<ULONG>(*lpDistanceToMoveHigh)) << 32) |
                                  static_cast<ULONG>(lDistanceToMove))
                            : lDistanceToMove;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(hFile, distance, &position, dwMoveMethod))
        return INVALID_SET_FILE_POINTER;
    // The new high half is written back through lpDistanceToMoveHigh.
    return host::files::LowPart(position.QuadPart, lpDistanceToMoveHigh, INVALID_SET_FILE_POINTER);
}

BOOL SetEndOfFile(HANDLE hFile)
{
    FileRef file(hFile);
    if (!file)
        return host::files::FailNotAFile(hFile);
    // Append-only handles and directories cannot change the size.
    if (!(file->access & FILE_WRITE_DATA) || file->directory)
        return host::files::Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(file->lock);
    // Cuts or extends the file at the handle's position.
    if (ftruncate(file->fd, file->position) != 0)
        return host::files::Fail(host::files::FromErrno(errno));
    // A size change counts as a write for the write time.
    file->written = true;
    file->writeStamp = host::files::Now();
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    FileRef file(hFile);
    if (!file)
        return host::files::FailNotAFile(hFile);
    if (lpFileSize == nullptr)
        return host::files::Fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return host::files::Fail(host::files::FromErrno(errno));
    // Directories report 0, matching ReadEntry.
    lpFileSize->QuadPart = file->directory ? 0 : st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size))
        return INVALID_FILE_SIZE;
    // Split as in SetFilePointer: a low half equal to INVALID_FILE_SIZE clears the last error.
    return host::files::LowPart(size.QuadPart, lpFileSizeHigh, INVALID_FILE_SIZE);
}

DWORD GetFileType(HANDLE hFile)
{
    host::Object* object = nullptr;
    // Any kind of object is accepted, so files can be told apart from other handles.
    if (!NT_SUCCESS(host::HandleReference(hFile, host::ObjectKind::Any, 0, &object, nullptr))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    bool disk = dynamic_cast<host::files::FileObject*>(object) != nullptr;
    host::ObjectDereference(object);
    SetLastError(NO_ERROR);
    // Only disk files and pipe ends are recognised. Any other valid handle, devices included,
    // reports unknown with NO_ERROR.
    return disk                              ? FILE_TYPE_DISK
           : host::files::IsPipeEnd(hFile) ? FILE_TYPE_PIPE
                                           : FILE_TYPE_UNKNOWN;
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    FileRef file(hFile);
    if (!file)
        return host::files::FailNotAFile(hFile);
    // Needs write or append access.
    if (!(file->access & (FILE_WRITE_DATA | FILE_APPEND_DATA)))
        return host::files::Fail(ERROR_ACCESS_DENIED);
    // Stores the pending write time in the sidecar; no sync of the data is requested.
    file->StoreWriteTime();
    return TRUE;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime)
{
    FileRef file(hFile);
    if (!file)
        return host::files::FailNotAFile(hFile);
    host::files::EntryInfo info;
    // Needs FILE_READ_ATTRIBUTES, and includes the write time of writes not yet flushed.
    if (ULONG error = file->ReadAttributes(&info); error != ERROR_SUCCESS)
        return host::files::Fail(error);
    if (lpCreationTime != nullptr)
        *lpCreationTime = host::files::ToFileTime(info.metadata.creation);
    if (lpLastAccessTime != nullptr)
        *lpLastAccessTime = host::files::ToFileTime(info.metadata.access);
    if (lpLastWriteTime != nullptr)
        *lpLastWriteTime = host::files::ToFileTime(info.metadata.write);
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime)
{
    FileRef file(hFile);
    if (!file)
        return host::files::FailNotAFile(hFile);
    if (!(file->access & FILE_WRITE_ATTRIBUTES))
        return host::files::Fail(ERROR_ACCESS_DENIED);
    // A null time, and the values 0 and all-ones (Windows' "leave" and "stop updating"), keep the time.
    auto chosen = [](const FILETIME* time) {
        // 0 stands for "keep" in what follows.
        ULONGLONG value = time != nullptr ? host::files::FromFileTime(*time) : 0;
        return value != 0 && value != ~0ULL ? value : 0;
    };
    ULONGLONG creation = chosen(lpCreationTime);
    ULONGLONG access = chosen(lpLastAccessTime);
    ULONGLONG write = chosen(lpLastWriteTime);
    // A chosen write time stops writes through this handle from changing it for the rest of the
    // handle's life, because StoreWriteTime and ReadAttributes check writeTimeFixed.
    if (write != 0) {
        std::lock_guard<std::mutex> guard(file->lock);
        file->writeTimeFixed = true;
    }
    // Each time left at 0 keeps its stored value.
    host::files::UpdateMetadata(file->Disk(), [&](host::files::Metadata& m) {
        m.creation = creation != 0 ? creation : m.creation;
        m.access = access != 0 ? access : m.access;
        m.write = write != 0 ? write : m.write;
    });
    return TRUE;
}

// The volume serial and file index come from the Linux device and inode, so that the pair identifies the
// file as on Windows (every drive of one sandbox shares a serial; their files still differ by index). The
// size is the file's now, with writes through any handle.
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    FileRef file(hFile);
    if (!file)
        return host::files::FailNotAFile(hFile);
    if (lpFileInformation == nullptr)
        return host::files::Fail(ERROR_INVALID_PARAMETER);
    host::files::EntryInfo info;
    struct stat st;
    if (ULONG error = file->ReadAttributes(&info); error != ERROR_SUCCESS)
        return host::files::Fail(error);
    // The size comes from the descriptor, so it includes writes through every handle.
    if (fstat(file->fd, &st) != 0)
        return host::files::Fail(host::files::FromErrno(errno));
    ULONGLONG size = file->directory ? 0 : static_cast<ULONGLONG>(st.st_size);
    // The serial folds the 64-bit device: 0x100000803 gives 0x803 XOR 1, that is 0x802. The index
    // splits into its halves.
    ULONGLONG device = static_cast<ULONGLONG>(st.st_dev);
    ULONGLONG index = static_cast<ULONGLONG>(st.st_ino);
    *lpFileInformation = BY_HANDLE_FILE_INFORMATION{
        info.Attributes(),
        host::files::ToFileTime(info.metadata.creation),
        host::files::ToFileTime(info.metadata.access),
        host::files::ToFileTime(info.metadata.write),
        static_cast<DWORD>(device ^ (device >> 32)),
        static_cast<DWORD>(size >> 32),
        static_cast<DWORD>(size),
        static_cast<DWORD>(st.st_nlink),
        static_cast<DWORD>(index >> 32),
        static_cast<DWORD>(index),
    };
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName)
{
    return Result(host::files::DeleteEntry(WidePath(lpFileName)));
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    return Result(WithAnsiPath(lpFileName, host::files::DeleteEntry));
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    return Result(host::files::MoveEntry(WidePath(lpExistingFileName), WidePath(lpNewFileName), dwFlags));
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    return Result(WithAnsiPath(lpExistingFileName, [&](std::u16string_view from) {
        return WithAnsiPath(
            lpNewFileName, [&](std::u16string_view to) { return host::files::MoveEntry(from, to, dwFlags); });
    }));
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName)
{
    // Passes MOVEFILE_COPY_ALLOWED without MOVEFILE_REPLACE_EXISTING, so a different existing
    // target fails with ERROR_ALREADY_EXISTS.
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName)
{
    return MoveFileExA(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists)
{
    // bFailIfExists makes CopyEntry open the target with CREATE_NEW instead of CREATE_ALWAYS.
    return Result(
        host::files::CopyEntry(WidePath(lpExistingFileName), WidePath(lpNewFileName), bFailIfExists));
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    return Result(WithAnsiPath(lpExistingFileName, [&](std::u16string_view from) {
        return WithAnsiPath(lpNewFileName, [&](std::u16string_view to) {
            return host::files::CopyEntry(from, to, bFailIfExists);
        });
    }));
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    // The security attributes are ignored.
    return Result(host::files::CreateDirectoryEntry(WidePath(lpPathName)));
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    return Result(WithAnsiPath(lpPathName, host::files::CreateDirectoryEntry));
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName)
{
    return Result(host::files::RemoveDirectoryEntry(WidePath(lpPathName)));
}

BOOL RemoveDirectoryA(LPCSTR lpPathName)
{
    return Result(WithAnsiPath(lpPathName, host::files::RemoveDirectoryEntry));
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation)
{
    // Only the standard information level is served.
    if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr)
        return host::files::Fail(ERROR_INVALID_PARAMETER);
    return Result(host::files::GetAttributes(WidePath(lpFileName),
                                             static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation)));
}

BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation)
{
    if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr)
        return host::files::Fail(ERROR_INVALID_PARAMETER);
    return Result(WithAnsiPath(lpFileName, [&](std::u16string_view path) {
        return host::files::GetAttributes(path, static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation));
    }));
}

DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    // On failure, the last error is the one GetFileAttributesExW set.
    return GetFileAttributesExW(lpFileName, GetFileExInfoStandard, &data) ? data.dwFileAttributes
                                                                          : INVALID_FILE_ATTRIBUTES;
}

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExA(lpFileName, GetFileExInfoStandard, &data) ? data.dwFileAttributes
                                                                          : INVALID_FILE_ATTRIBUTES;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    return Result(host::files::SetAttributes(WidePath(lpFileName), dwFileAttributes));
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
    return Result(WithAnsiPath(lpFileName, [&](std::u16string_view path) {
        return host::files::SetAttributes(path, dwFileAttributes);
    }));
}

} // extern "C"
