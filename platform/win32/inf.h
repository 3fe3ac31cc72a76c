// The one INF reader of the host: an INF file as sections of lines, each line an optional key and its
// comma-separated fields, with comments, quotes, line continuation and %strkey% substitution from
// [Strings] resolved. Names compare without case, as SetupAPI compares them.
#pragma once

#include <windef.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host::inf
{

// SetupAPI's limit on one logical line (MAX_INF_STRING_LENGTH) and on a section name.
inline constexpr size_t kMaxLine = 4096;
inline constexpr size_t kMaxSectionName = 255;
// Larger files are refused before they are read.
inline constexpr size_t kMaxFile = 4u << 20;

struct Line {
    bool hasKey = false;
    std::string key;
    std::vector<std::string> fields;
};

struct Section {
    std::string name;
    std::vector<Line> lines;
};

struct File {
    std::vector<Section> sections;
};

bool SameText(std::string_view a, std::string_view b);

// ERROR_SUCCESS, or the SetupAPI error of the first bad line (see inf.cpp).
DWORD Parse(std::string_view text, File* file);
// Reads the file at a Windows path whole: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when it is missing,
// ERROR_NOT_ENOUGH_MEMORY when it is larger than kMaxFile.
DWORD ReadText(std::u16string_view path, std::string* raw);
// Reads and parses the file at a Windows path: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when it is
// missing, ERROR_NOT_ENOUGH_MEMORY when it is larger than kMaxFile, else Parse's result. The parse is
// shared with every other load of the same text, never changed: `file` is never null.
DWORD Load(std::u16string_view path, std::shared_ptr<const File>* file);
// Parse's result for text already read, shared as Load shares it.
DWORD ParseShared(std::string text, std::shared_ptr<const File>* file);

const Section* FindSection(const File& file, std::string_view name);
// The first line of the section with that key, or null.
const Line* FindLine(const Section& section, std::string_view key);
// The first field of `key` in `section`: ERROR_SECTION_NOT_FOUND or ERROR_LINE_NOT_FOUND when missing
// (a line with the key but no field gives an empty value).
DWORD Value(const File& file, std::string_view section, std::string_view key, std::string* value);

// A line's fields joined by "," again (as DriverVer is read).
std::string JoinedFields(const Line& line);
// The whole value of `key` in `section` (JoinedFields); empty when missing.
std::string JoinedValue(const File& file, std::string_view section, std::string_view key);

// The models section that serves this machine (x86-64) for a [Manufacturer] line: "<models>.<decoration>"
// for the first listed decoration that fits (NTamd64 or NT, optionally with a version after a dot), the
// undecorated name when none is listed; empty when decorations are listed and none fits.
std::string ModelsSection(const File& file, const Line& manufacturer);
// The install section as this machine reads it: "<name>.NTamd64" or "<name>.NT" when present, else
// <name>; null when none exists.
const Section* InstallSection(const File& file, std::string_view name);

// DriverVer's "mm/dd/yyyy[,a.b.c.d]": the date as a FILETIME value and the version with 16 bits per part;
// false when the date is malformed (each unknown version part is 0).
bool DriverVer(std::string_view text, ULONGLONG* date, ULONGLONG* version);

} // namespace host::inf
