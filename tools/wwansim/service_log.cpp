/*
 * Turns the service's log into view lines and follows the log file as it grows. ServiceLogEvents
 * reads each line's time stamp and names the line by the first rule that fits: the DriverVer
 * query, then a removal, then the pattern table in order. It remembers the time of day an
 * installation began, so later steps show the time since and an end clears it; lines must
 * therefore be fed in log order. FileTail runs a thread that waits on inotify for the file's
 * directory and on an eventfd for stop, and at each event hands the new complete lines to its
 * callback.
 */
#include "service_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace
{

// Wraps elapsed times when a step's time of day is earlier than the installation's start.
constexpr long kMsPerDay = 24L * 60 * 60 * 1000;

// The time of day a log line was written at, in ms, and where its text starts.
bool Stamp(const std::string& line, long* ms, size_t* text)
{
    int month, day, hour, minute, second, milli, end = 0;
    // The leading pid is skipped by %*d and not counted among the six; end stays 0 unless the ':'
    // after the milliseconds matched, so such a line is refused. A stamp of 12:34:56:789 gives
    // 45296789 ms.
    if (sscanf(line.c_str(), "%*d %d-%d %d:%d:%d:%d : %n", &month, &day, &hour, &minute, &second, &milli,
               &end) != 6 ||
        end == 0)
        return false;
    *ms = ((hour * 60L + minute) * 60 + second) * 1000 + milli;
    *text = static_cast<size_t>(end);
    return true;
}

std::string Seconds(long ms)
{
    char text[32];
    // Milliseconds: 2500 shows as "2.500 s".
    snprintf(text, sizeof text, "%.3f s", ms / 1e3);
    return text;
}

// How a line stands to the filter's installation.
enum class Role {
    Event, // not part of it
    Begin, // starts it
    Step,  // a step of it
    End,   // its final line
};

struct Pattern {
    const char* text;
    Role role;
    const char* name;
};

// Searched in order and the first entry found anywhere in a line's text decides; Begin starts the
// timing, Step shows the time since it, End shows it and stops it.
constexpr Pattern kPatterns[] = {
    {"unzipWwanFilterFlzFile enter", Role::Begin, "extracting the package"},
    {"unzipFlzPackage Done:1", Role::Step, "package extracted"},
    {"unzipWwanFilterFlzFile Fail", Role::End, "failed: the package did not extract"},
    {"ParseWwanFilterInfFile Fail", Role::End, "failed: no DriverVer in the package's INF"},
    {"RegCreateKeyEx ", Role::Step, "no DriverVer recorded yet"},
    {"QuenmarkVersion is not exits", Role::Step, "no DriverVer recorded yet"},
    {"query QuenmarkVersion fail(", Role::Step, "the recorded DriverVer could not be read"},
    {"sync new ver info", Role::Step, "DriverVer differs, recorded"},
    {"need not reinstall filter driver", Role::Step, "DriverVer the same as recorded"},
    {"close filter handle", Role::End, "versions equal, filter present"},
    {"need to retry install", Role::Step, "filter not attached, reinstalling"},
    {"installCmd(", Role::End, "installed"},
    {"[ShowUninstallWarningDiag]GetActiveConsoleSessionId", Role::Event, "removal warning shown"},
    {"DisableTaluvoDriver] cmdDisable", Role::Event, "modem devices disabled"},
    {"OnInterfaceArrival:", Role::Event, "mobile-broadband interface arrived"},
    {"OnInterfaceRemoval:", Role::Event, "mobile-broadband interface removed"},
};

// The two lines of the recorded DriverVer's query: its result code ("RegQueryValueExA 0"), then, when
// there was one, the recorded text with its size and the package's ("RegQueryValueExA 2.1.3.0-8-7").
std::optional<std::string> QueryStep(std::string_view text)
{
    constexpr std::string_view kQuery = "RegQueryValueExA ";
    const size_t at = text.find(kQuery);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(at + kQuery.size());
    // Trailing spaces and a '\r' are trimmed so they do not spoil the digits-only test.
    while (!rest.empty() && isspace(static_cast<unsigned char>(rest.back())))
        rest.remove_suffix(1);
    // Nothing but digits after the prefix is the result-code line of the pair.
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos)
        return "reading the recorded DriverVer";
    const size_t last = rest.rfind('-');
    const size_t sizes = last == std::string_view::npos || last == 0 ? last : rest.rfind('-', last - 1);
    return "DriverVer compared with the recorded " + std::string(rest.substr(0, sizes));
}

} // namespace

std::optional<std::string> ServiceLogEvents::Event(const std::string& line)
{
    long ms = 0;
    size_t start = 0;
    // A line without a full stamp gives no event.
    if (!Stamp(line, &ms, &start))
        return std::nullopt;
    const std::string_view text = std::string_view(line).substr(start);
    Role role = Role::Step;
    std::string name;
    // Query lines are tried before the removal and the table, and always count as steps.
    if (std::optional<std::string> query = QueryStep(text)) {
        name = *query;
    } else if (text.find("removeCmd(") != std::string_view::npos) {
        // Part of a reinstallation, or the filter's removal on its own.
        role = installBegan_ ? Role::Step : Role::Event;
        name = installBegan_ ? "previous filter removed" : "filter removed";
    } else {
        const Pattern* found = nullptr;
        for (const Pattern& pattern : kPatterns)
            if (text.find(pattern.text) != std::string_view::npos) {
                found = &pattern;
                break;
            }
        if (found == nullptr)
            return std::nullopt;
        role = found->role;
        name = found->name;
    }
    // Events carry no time and leave the installation's state alone.
    if (role == Role::Event)
        return name;
    // A second Begin while one runs restarts the timing from its own stamp.
    if (role == Role::Begin)
        installBegan_ = ms;
    // A step or end with no installation begun is shown without a time.
    if (!installBegan_)
        return "filter install: " + name;
    // Begin at 23:59:59.000 (86399000) and a step at 00:00:01.500 (1500): the difference is
    // -86397500, stays negative under %, and +86400000 then % gives 2500, shown as "2.500 s".
    const long elapsed = ((ms - *installBegan_) % kMsPerDay + kMsPerDay) % kMsPerDay; // across midnight
    // The end's line still carries its time; the next Begin starts anew.
    if (role == Role::End)
        installBegan_.reset();
    return "filter install: " + name + ", " + Seconds(elapsed);
}

FileTail::FileTail(std::filesystem::path file, std::function<void(const std::string&)> line)
    : file_(std::move(file)), line_(std::move(line))
{
}

FileTail::~FileTail()
{
    Stop();
}

bool FileTail::Start()
{
    // A Start while the thread runs changes nothing.
    if (thread_.joinable())
        return true;
    // Non-blocking, so Follow can drain every queued event and stop at the empty queue.
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The directory, not the file, is watched so a file created or moved in later is seen; on
    // failure Stop closes whichever descriptor did open.
    if (watch_ < 0 || stop_ < 0 ||
        inotify_add_watch(watch_, file_.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        Stop();
        return false;
    }
    // The thread uses watch_ and stop_, so both are set before it starts.
    thread_ = std::thread([this] { Follow(); });
    return true;
}

void FileTail::Stop()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Wakes Follow's poll through the eventfd; the write's result is not needed.
        ssize_t written = write(stop_, &one, sizeof one);
        (void)written;
        thread_.join();
        // One more read after the thread ended hands on lines written since its last event, on the
        // caller's thread.
        ReadNew();
    }
    // Reset to -1 so a later Stop, such as the destructor's, closes nothing twice.
    for (int* fd : {&watch_, &stop_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void FileTail::Follow()
{
    ReadNew(); // what was written before the watch began
    pollfd waits[2] = {{watch_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
        // Waits without a timeout; any error other than an interrupt ends the thread.
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop wins over file events that arrived at the same time.
        if (waits[1].revents != 0)
            return;
        if (waits[0].revents == 0)
            continue;
        alignas(inotify_event) char events[4096];
        // The events' contents are not read: any change in the directory only prompts a read, and
        // the stat there tells whether the file changed.
        while (read(watch_, events, sizeof events) > 0) {
        }
        ReadNew();
    }
}

void FileTail::ReadNew()
{
    struct stat status;
    // No file yet: nothing to read until it is created.
    if (stat(file_.c_str(), &status) != 0)
        return;
    // A new inode or a shorter file means the file started anew, so reading restarts at 0; on the
    // first read inode_ is 0, so the file's inode is taken here too.
    if (status.st_ino != inode_ || status.st_size < read_) {
        inode_ = status.st_ino; // started anew
        read_ = 0;
    }
    if (status.st_size == read_)
        return;
    const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Everything written since the last whole line handed on.
    std::vector<char> bytes(static_cast<size_t>(status.st_size - read_));
    const ssize_t got = pread(fd, bytes.data(), bytes.size(), read_);
    close(fd);
    if (got <= 0)
        return;
    // Only whole lines: the rest is read again once its line is written to its end.
    size_t from = 0;
    for (size_t end; (end = std::string_view(bytes.data(), static_cast<size_t>(got)).find('\n', from)) !=
                     std::string_view::npos;
         from = end + 1) {
        std::string line(bytes.data() + from, end - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line_(line);
    }
    // For "ab\ncd\nef" the lines "ab" and "cd" go out and read_ grows by 6; "ef" is read again
    // later.
    read_ += static_cast<off_t>(from);
}
