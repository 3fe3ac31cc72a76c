// The service's log for the view: followed as it is written, its lines that are events named, and the
// filter's installation shown step by step, each step with the time since the installation began as
// the log's own time stamps give it, and a final line for each way it ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

// The view's line for each line of the service's log that is an event. The log's lines are
// "pid MM-DD hh:mm:ss:mmm : text".
class ServiceLogEvents
{
  public:
    // The event of one line, without its line end; none for lines that are no event.
    std::optional<std::string> Event(const std::string& line);

  private:
    std::optional<long> installBegan_; // the log's time of day in ms; none while no installation runs
};

// A file followed as it is written: each complete line appended to it goes to `line`, on the follower's
// own thread, as soon as the write lands. The file's directory is watched, so the file may be created
// or rotated (moved away and started anew) later.
class FileTail
{
  public:
    FileTail(std::filesystem::path file, std::function<void(const std::string&)> line);
    ~FileTail();
    FileTail(const FileTail&) = delete;
    FileTail& operator=(const FileTail&) = delete;

    // Follows the file from its start on a thread of its own; false when its directory cannot be watched
    // (nothing then runs).
    bool Start();
    // Ends the following, with the lines last written read.
    void Stop();
    // Hands on the complete lines written since the last read (the follower's thread calls it at each
    // write; call it yourself only while nothing follows).
    void ReadNew();

  private:
    void Follow();

    const std::filesystem::path file_;
    const std::function<void(const std::string&)> line_;
    off_t read_ = 0;  // how far the file was read
    ino_t inode_ = 0; // the file read, to see a rotation
    int watch_ = -1;  // inotify
    int stop_ = -1;   // eventfd: ends the thread
    std::thread thread_;
};
