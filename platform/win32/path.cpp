// Windows paths in the sandbox: parsing and normalisation with the Win32 rules, the case-insensitive
// walk onto the disk, GetFullPathName and GetTempPath. See host/files.h for the mapping.
#include "file_system.h"
#include "kernel/hive.h"
#include "win32_internal.h"

#include <host/io.h>
#include <host/process.h>
#include <host/utf.h>
#include <wdm.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

namespace host
{
namespace
{

// Longest allowed name component, counted both in UTF-16 units and in UTF-8 bytes (see CheckName).
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxLiteralPath = 32767;

// State shared by every thread and guarded by `lock`: the disk directory that holds one
// subdirectory per drive letter (empty when no sandbox is set), and the optional handler that
// replaces the I/O manager's device open.
struct Sandbox {
    std::mutex lock;
    std::filesystem::path root;
    FilesDeviceOpenHandler device;
};

Sandbox& State()
{
    // Allocated once and never freed, so the state stays usable by code that runs during static
    // destruction.
    static Sandbox* state = new Sandbox;
    return *state;
}

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

bool IsLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t Upper(char16_t c)
{
    // Only ASCII letters are changed; for example 'c' (0x63) becomes 'C' (0x43), and other
    // characters pass through.
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

// "C:" and "c:\x" qualify; "C:x" does not, because ParsePath handles drive-relative forms
// separately.
bool IsDriveSpec(std::u16string_view text)
{
    return text.size() >= 2 && IsLetter(text[0]) && text[1] == u':' &&
           (text.size() == 2 || IsSeparator(text[2]));
}

// Returns ERROR_INVALID_NAME for control characters, reserved punctuation (':' included),
// wildcards where they are not allowed, and unpaired surrogates. Returns
// ERROR_FILENAME_EXCED_RANGE when the name is too long.
ULONG CheckName(std::u16string_view name, bool wildcards)
{
    for (size_t i = 0; i < name.size(); i++) {
        char16_t c = name[i];
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|')
            return ERROR_INVALID_NAME;
        if ((c == u'?' || c == u'*') && !wildcards)
            return ERROR_INVALID_NAME;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate must be followed by a low one; the pair is then skipped as a single
            // character. A lone low surrogate fails.
            if (i + 1 == name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF)
                return ERROR_INVALID_NAME;
            i++;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return ERROR_INVALID_NAME;
        }
    }
    // The length is checked in UTF-8 as well, because the name is stored on disk as UTF-8. For
    // example, 200 CJK characters are 200 units but 600 bytes, so the name is rejected.
    if (name.size() > kMaxComponent || utf::ToUtf8(name).size() > kMaxComponent)
        return ERROR_FILENAME_EXCED_RANGE;
    return ERROR_SUCCESS;
}

// Splits `text` into components onto `components`: "." and ".." resolved (".." stops at the root) and
// trailing dots and spaces dropped, unless `literal`, which keeps every name as written.
ULONG AppendComponents(std::u16string_view text, bool literal, bool wildcards,
                       std::vector<std::u16string>* components)
{
    // Repeated separators produce no empty segments, so "a\\/b" yields "a" and "b".
    std::vector<std::u16string_view> segments;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || IsSeparator(text[i])) {
            if (i > start)
                segments.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    for (size_t i = 0; i < segments.size(); i++) {
        std::u16string_view segment = segments[i];
        if (!literal) {
            if (segment == u".")
                continue;
            if (segment == u"..") {
                // ".." also removes components the caller put in `components` beforehand. For
                // example, a current directory of C:\x\y with "..\z" gives x, z.
                if (!components->empty())
                    components->pop_back();
                continue;
            }
            // "foo. ." becomes "foo". A segment made only of dots and spaces, such as "...",
            // becomes empty and is skipped.
            while (!segment.empty() && (segment.back() == u'.' || segment.back() == u' '))
                segment.remove_suffix(1);
            if (segment.empty())
                continue;
        } else if (segment == u"." || segment == u"..") {
            // Literal paths cannot use "." or "..", because nothing is resolved in them.
            return ERROR_INVALID_NAME;
        }
        components->emplace_back(segment);
    }
    // Only the last component may be a search pattern; names are checked after normalisation, as
    // Windows checks only what remains of the path.
    for (size_t i = 0; i < components->size(); i++) {
        // Wildcards are allowed only in the last component.
        ULONG error = CheckName((*components)[i], wildcards && i + 1 == components->size());
        if (error != ERROR_SUCCESS)
            return error;
    }
    return ERROR_SUCCESS;
}

// The current directory's drive and components; a directory that is not a drive path counts as C:\.
void CurrentDirectory(char16_t* drive, std::vector<std::u16string>* components)
{
    std::u16string cwd = CurrentProcess().currentDirectory;
    std::u16string_view view = cwd;
    if (view.size() >= 4 && IsSeparator(view[0]) && IsSeparator(view[1]) && view[2] == u'?' &&
        IsSeparator(view[3]))
        view.remove_prefix(4);
    *drive = u'C';
    components->clear();
    if (!IsDriveSpec(view))
        return;
    // If the current directory holds an invalid name, the root of C: is used instead.
    if (AppendComponents(view.substr(2), false, false, components) != ERROR_SUCCESS) {
        components->clear();
        return;
    }
    *drive = Upper(view[0]);
}

// The entry of `directory` that Windows would open for `name`: the exact name, else a case-insensitive
// match. Empty when none exists. Every component of every path not spelled as stored comes here, so the
// directory is read into a buffer on the stack: a directory stream would allocate its own at each open.
// `*isDirectory` tells whether the entry is a directory itself (a link to one is not), so that the caller
// looks it up no second time.
std::string FindEntry(const std::filesystem::path& directory, std::u16string_view name, bool* isDirectory)
{
    // The name as written is tried first with lstat, so a symbolic link is reported as itself
    // rather than followed. Only when that fails is the whole directory scanned.
    std::string exact = utf::ToUtf8(name);
    struct stat status;
    *isDirectory = false;
    if (lstat((directory.native() + "/" + exact).c_str(), &status) == 0) {
        *isDirectory = S_ISDIR(status.st_mode);
        return exact;
    }
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // getdents64 fills the buffer with variable-length records; each record's d_reclen gives the
    // offset of the next one.
    alignas(struct dirent64) char buffer[8192];
    std::string found;
    std::u16string visible;
    ssize_t got;
    while (found.empty() && (got = getdents64(fd, buffer, sizeof(buffer))) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            std::string_view entryName(entry->d_name);
            // Entries that VisibleName hides can never match. Everything else is compared to
            // `name` with hive::NamesEqual.
            if (entryName != "." && entryName != ".." && files::VisibleName(entryName, &visible) &&
                hive::NamesEqual(visible, name)) {
                // Some file systems report DT_UNKNOWN, so an lstat settles whether the entry is a
                // directory.
                found = entryName;
                *isDirectory = entry->d_type == DT_DIR ||
                               (entry->d_type == DT_UNKNOWN &&
                                lstat((directory.native() + "/" + found).c_str(), &status) == 0 &&
                                S_ISDIR(status.st_mode));
                break;
            }
        }
    }
    close(fd);
    return found;
}

} // namespace

// An empty `root` clears the sandbox, after which Locate fails every path with
// ERROR_PATH_NOT_FOUND. Otherwise the root is made absolute, and C\Windows\System32 and
// C\Windows\Temp are created beneath it, so the drive C directory and the default temporary path
// exist on disk.
void FilesSetSandbox(const std::filesystem::path& root)
{
    std::filesystem::path absolute;
    if (!root.empty()) {
        absolute = std::filesystem::absolute(root);
        std::filesystem::create_directories(absolute / "C" / "Windows" / "System32");
        std::filesystem::create_directories(absolute / "C" / "Windows" / "Temp");
    }
    Sandbox& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.root = absolute;
}

std::filesystem::path FilesSandbox()
{
    Sandbox& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.root;
}

FilesTemporarySandbox::FilesTemporarySandbox()
{
    // mkdtemp replaces the trailing XXXXXX to create a new, unique directory under the system
    // temporary directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "wwan-sandbox-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    FilesSetSandbox(root_);
}

FilesTemporarySandbox::~FilesTemporarySandbox()
{
    // The sandbox is cleared only if it is still this one, so a sandbox set later by someone else
    // is left in place.
    if (FilesSandbox() == root_)
        FilesSetSandbox({});
    std::error_code ec;
    // The error_code overload is used so that a failed removal does not throw from the destructor.
    std::filesystem::remove_all(root_, ec);
}

ULONG FilesResolve(std::u16string_view path, FilesResolved* resolved)
{
    return files::Resolve(path, resolved);
}

void FilesSetDeviceOpenHandler(FilesDeviceOpenHandler handler)
{
    Sandbox& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.device = std::move(handler);
}

namespace files
{

ULONG ParsePath(std::u16string_view path, bool wildcards, ParsedPath* parsed)
{
    *parsed = ParsedPath{};
    // An empty path gives ERROR_PATH_NOT_FOUND, not ERROR_INVALID_NAME.
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    if (path.find(u'\0') != std::u16string_view::npos)
        return ERROR_INVALID_NAME;
    std::u16string_view rest;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\.\ and \\?\ (either separator) are the local device forms; anything else is a network path.
        if (path.size() < 4 || (path[2] != u'.' && path[2] != u'?') || !IsSeparator(path[3]))
            return ERROR_BAD_PATHNAME;
        std::u16string_view after = path.substr(4);
        // A device form with no drive, such as \\.\PIPE\x, is kept exactly as given and is not
        // split into components.
        if (!IsDriveSpec(after)) {
            parsed->device = true;
            parsed->windowsPath = path;
            return ERROR_SUCCESS;
        }
        parsed->literal = path.substr(0, 4) == u"\\\\?\\";
        parsed->drive = Upper(after[0]);
        rest = after.substr(2);
    } else if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
        parsed->drive = Upper(path[0]);
        rest = path.substr(2);
        // For a drive-relative path, the current directory is used only when it is on the same
        // drive. With a current directory of C:\w, "C:x" gives C:\w\x and "D:x" gives D:\x.
        if (rest.empty() || !IsSeparator(rest[0])) {
            char16_t drive;
            std::vector<std::u16string> current;
            CurrentDirectory(&drive, &current);
            if (drive == parsed->drive)
                parsed->components = std::move(current);
        }
    } else {
        CurrentDirectory(&parsed->drive, &parsed->components);
        // A rooted path such as "\x" keeps the current directory's drive but drops its components.
        if (IsSeparator(path[0]))
            parsed->components.clear();
        rest = path;
    }
    parsed->trailingSeparator = !rest.empty() && IsSeparator(rest.back());
    ULONG error = AppendComponents(rest, parsed->literal, wildcards, &parsed->components);
    if (error != ERROR_SUCCESS)
        return error;
    std::u16string& full = parsed->windowsPath;
    if (parsed->literal)
        full = u"\\\\?\\";
    full += parsed->drive;
    full += u":\\";
    for (size_t i = 0; i < parsed->components.size(); i++) {
        if (i > 0)
            full += u'\\';
        full += parsed->components[i];
    }
    // A trailing separator is kept only below the root, so "C:\a\" stays "C:\a\" while "C:\" gets
    // no second backslash.
    if (parsed->trailingSeparator && !parsed->components.empty())
        full += u'\\';
    return ERROR_SUCCESS;
}

ULONG Locate(const ParsedPath& parsed, FilesResolved* resolved)
{
    *resolved = FilesResolved{};
    resolved->windowsPath = parsed.windowsPath;
    // A normal path must be shorter than MAX_PATH (260) units, so 260 characters fail with
    // ERROR_PATH_NOT_FOUND. A literal path may reach kMaxLiteralPath, and beyond that fails with
    // ERROR_FILENAME_EXCED_RANGE.
    if (parsed.literal ? parsed.windowsPath.size() > kMaxLiteralPath : parsed.windowsPath.size() >= MAX_PATH)
        return parsed.literal ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND;
    std::filesystem::path root = FilesSandbox();
    if (root.empty())
        return ERROR_PATH_NOT_FOUND;
    std::error_code ec;
    // Each drive is a directory named by its letter under the root, for example <root>/C.
    std::filesystem::path disk = root / std::string(1, static_cast<char>(parsed.drive));
    bool present = std::filesystem::is_directory(std::filesystem::symlink_status(disk, ec));
    resolved->parentExists = present;
    resolved->exists = present;
    // Once a component is missing, `present` stays false and the remaining components are appended
    // as written. For example, C:\windows\temp\x.txt finds "Windows" and "Temp" by case, then
    // misses x.txt: exists is false, parentExists is true, and disk is
    // <root>/C/Windows/Temp/x.txt.
    for (const std::u16string& component : parsed.components) {
        resolved->parentExists = present;
        bool directory = false;
        std::string name = present ? FindEntry(disk, component, &directory) : std::string();
        resolved->exists = !name.empty();
        disk /= resolved->exists ? name : utf::ToUtf8(component);
        // A link to a directory does not count as present, so the components below it are not
        // looked up on disk.
        present = resolved->exists && directory;
    }
    resolved->disk = std::move(disk);
    return ERROR_SUCCESS;
}

ULONG Resolve(std::u16string_view path, FilesResolved* resolved)
{
    ParsedPath parsed;
    ULONG error = ParsePath(path, false, &parsed);
    if (error != ERROR_SUCCESS)
        return error;
    // Device paths have no place on disk, so they resolve to ERROR_FILE_NOT_FOUND.
    if (parsed.device)
        return ERROR_FILE_NOT_FOUND;
    return Locate(parsed, resolved);
}

bool VisibleName(std::string_view entry, std::u16string* name)
{
    // Names containing ':' are hidden. CheckName rejects ':', so no Windows path could name such
    // an entry anyway.
    if (entry.find(':') != std::string_view::npos)
        return false;
    *name = utf::ToUtf16(entry);
    return true;
}

bool VisibleName(const std::filesystem::path& entry, std::u16string* name)
{
    return VisibleName(std::string_view(entry.filename().native()), name);
}

ULONG AnsiPath(LPCSTR path, std::u16string* wide)
{
    if (path == nullptr || *path == '\0')
        return ERROR_PATH_NOT_FOUND;
    // strnlen is bounded at MAX_PATH + 1, so a longer string is rejected without being read to its
    // end.
    size_t length = strnlen(path, MAX_PATH + 1);
    if (length > MAX_PATH)
        return ERROR_FILENAME_EXCED_RANGE;
    *wide = AnsiToUtf16(std::string_view(path, length));
    return ERROR_SUCCESS;
}

template <typename Char> DWORD CopyOutText(std::basic_string_view<Char> text, Char* buffer, DWORD capacity)
{
    // Follows the Win32 buffer rule. If the text and its terminator fit, the text is copied and
    // its length is returned; otherwise nothing is written and the required size, terminator
    // included, is returned. For 10 characters, a capacity of 10 returns 11, and a capacity of 11
    // writes 11 units and returns 10.
    if (buffer == nullptr || capacity <= text.size())
        return static_cast<DWORD>(text.size() + 1);
    memcpy(buffer, text.data(), text.size() * sizeof(Char));
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

DWORD CopyOut(std::u16string_view text, LPWSTR buffer, DWORD capacity)
{
    return CopyOutText(text, buffer, capacity);
}

DWORD CopyOut(std::string_view text, LPSTR buffer, DWORD capacity)
{
    return CopyOutText(text, buffer, capacity);
}

HANDLE OpenDevice(const FilesDeviceOpen& open, ULONG* error)
{
    // The handler is copied under the lock and called after the lock is released, so a handler
    // that calls FilesSetDeviceOpenHandler does not deadlock.
    FilesDeviceOpenHandler handler;
    {
        Sandbox& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        handler = state.device;
    }
    if (handler)
        return handler(open, error);
    // The I/O manager's open: the creation disposition means nothing to a device, so every one is
    // accepted, as Windows does.
    HANDLE handle = nullptr;
    NTSTATUS status = IoOpen(open.path, &handle);
    *error = win32::ErrorFromStatus(status);
    // On failure the caller gets a null handle, with `*error` mapped from the NT status.
    return NT_SUCCESS(status) ? handle : nullptr;
}

} // namespace files
} // namespace host

namespace
{

// The temporary directory as Windows chooses it: TMP, TEMP, USERPROFILE, then the Windows directory;
// always a full path ending in a backslash.
std::u16string TempPath()
{
    const auto& environment = host::CurrentProcess().environment;
    // The Windows directory's Temp folder is the fallback when no variable is set or every one is
    // empty.
    std::u16string chosen = u"C:\\Windows\\Temp";
    for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE"}) {
        auto it = environment.find(name);
        if (it != environment.end() && !it->second.empty()) {
            chosen = it->second;
            break;
        }
    }
    host::files::ParsedPath parsed;
    // A relative or unnormalised value is made full against the current directory. Device paths
    // and unparsable values are kept as written; for example, TMP="t\." with a current directory
    // of C:\w gives C:\w\t\.
    if (host::files::ParsePath(chosen, false, &parsed) == ERROR_SUCCESS && !parsed.device)
        chosen = parsed.windowsPath;
    // `chosen` is never empty here, because empty variables are skipped and the fallback is not
    // empty.
    if (chosen.back() != u'\\')
        chosen += u'\\';
    return chosen;
}

// GetFullPathName's result and the offset of its last component (npos when it ends in a separator).
ULONG FullPath(std::u16string_view path, std::u16string* full, size_t* filePart)
{
    host::files::ParsedPath parsed;
    // Wildcards are allowed, since a search pattern is a valid argument here.
    ULONG error = host::files::ParsePath(path, true, &parsed);
    if (error != ERROR_SUCCESS)
        return error;
    *full = parsed.windowsPath;
    size_t slash = full->find_last_of(u'\\');
    *filePart = parsed.device || slash + 1 == full->size() ? std::u16string::npos : slash + 1;
    return ERROR_SUCCESS;
}

} // namespace

extern "C" {

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    return host::files::CopyOut(TempPath(), lpBuffer, nBufferLength);
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer)
{
    // The buffer length and the returned count are in ANSI bytes, not UTF-16 units.
    return host::files::CopyOut(host::Utf16ToAnsi(TempPath()), lpBuffer, nBufferLength);
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart)
{
    std::u16string full;
    size_t filePart = 0;
    // A null name fails with ERROR_INVALID_PARAMETER and sets no output.
    ULONG error = lpFileName == nullptr ? ERROR_INVALID_PARAMETER : FullPath(lpFileName, &full, &filePart);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    DWORD result = host::files::CopyOut(full, lpBuffer, nBufferLength);
    // `lpFilePart` is set only when the text was actually copied. When the buffer is too small,
    // the result is size + 1 and the pointer is left untouched.
    if (lpFilePart != nullptr && result == full.size())
        *lpFilePart = filePart == std::u16string::npos ? nullptr : lpBuffer + filePart;
    return result;
}

DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart)
{
    std::u16string wide;
    std::u16string full;
    size_t filePart = 0;
    ULONG error = host::files::AnsiPath(lpFileName, &wide);
    if (error == ERROR_SUCCESS)
        error = FullPath(wide, &full, &filePart);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    std::string ansi = host::Utf16ToAnsi(full);
    DWORD result = host::files::CopyOut(ansi, lpBuffer, nBufferLength);
    // The file-part offset is recomputed by converting the prefix, because the ANSI byte offset
    // can differ from the UTF-16 offset when a character takes more than one byte.
    if (lpFilePart != nullptr && result == ansi.size())
        *lpFilePart =
            filePart == std::u16string::npos
                ? nullptr
                : lpBuffer + host::Utf16ToAnsi(std::u16string_view(full).substr(0, filePart)).size();
    return result;
}

} // extern "C"
