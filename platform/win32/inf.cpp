// The INF reader. Syntax as SetupAPI reads it:
// - Text is UTF-8 (a UTF-8 byte-order mark is skipped) or UTF-16LE with its byte-order mark; a Ctrl-Z
//   ends the file.
// - ';' outside quotes starts a comment; a '\' that ends a line (before any comment) joins the next one.
// - "[name]" starts a section; a section named twice is one section. Text after the ']' is ignored.
// - "key = a, b" has a key; a line without '=' outside quotes has only fields. Fields are trimmed; a
//   quoted part is taken as written, with "" standing for one quote.
// - %strkey% is replaced by the value of strkey in [Strings] (%% is a '%'); an unknown key is kept as
//   written, percent signs included.
// Bad text fails the whole file, as SetupOpenInfFile does, with the error it documents for it:
// ERROR_EXPECTED_SECTION_NAME for a line before the first section, ERROR_BAD_SECTION_NAME_LINE for a '['
// without its ']', ERROR_SECTION_NAME_TOO_LONG for a name of more than 255 characters, and
// ERROR_GENERAL_SYNTAX for everything else SetupAPI refuses: an unterminated quote, a logical line of
// more than 4096 characters, control characters (binary junk) and text that is not UTF-8.
#include "inf.h"

#include <setupapi.h>
#include <winerror.h>

#include <host/files.h>
#include <host/utf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <deque>
#include <map>
#include <mutex>

namespace host::inf
{
namespace
{

char Lower(char c)
{
    return static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

std::string_view Trim(std::string_view text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Splits a logical line (comment already removed) at ',' and at its first '=' outside quotes. Blanks
// around a field go; blanks inside quotes stay.
DWORD SplitLine(std::string_view text, Line* line)
{
    std::string field;
    std::vector<bool> quotedChar;
    bool quoted = false;
    auto finish = [&](bool asKey) {
        size_t first = 0;
        size_t last = field.size();
        while (first < last && (field[first] == ' ' || field[first] == '\t') && !quotedChar[first])
            first++;
        while (last > first && (field[last - 1] == ' ' || field[last - 1] == '\t') && !quotedChar[last - 1])
            last--;
        std::string value = field.substr(first, last - first);
        if (asKey) {
            line->hasKey = true;
            line->key = std::move(value);
        } else {
            line->fields.push_back(std::move(value));
        }
        field.clear();
        quotedChar.clear();
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '"' && quoted && i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            quotedChar.push_back(true);
            i++;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '=' && !line->hasKey && line->fields.empty()) {
            finish(true);
        } else if (!quoted && c == ',') {
            finish(false);
        } else {
            field += c;
            quotedChar.push_back(quoted);
        }
    }
    if (quoted)
        return ERROR_GENERAL_SYNTAX;
    finish(false);
    return ERROR_SUCCESS;
}

// The text with %strkey% replaced from the table; false when the result grows past a line's limit
// (a line of many substitutions would otherwise multiply the file's size).
bool Substitute(std::string* text, const std::map<std::string, std::string>& strings)
{
    if (text->find('%') == std::string::npos)
        return true;
    std::string out;
    for (size_t i = 0; i < text->size() && out.size() <= kMaxLine; i++) {
        size_t end = (*text)[i] == '%' ? text->find('%', i + 1) : std::string::npos;
        if (end == std::string::npos) {
            out += (*text)[i];
            continue;
        }
        std::string key = text->substr(i + 1, end - i - 1);
        if (key.empty()) {
            out += '%';
        } else {
            for (char& c : key)
                c = Lower(c);
            auto it = strings.find(key);
            out += it != strings.end() ? it->second : text->substr(i, end - i + 1);
        }
        i = end;
    }
    if (out.size() > kMaxLine)
        return false;
    *text = std::move(out);
    return true;
}

bool ValidText(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\n')
            return false;
    return utf::ToUtf8(utf::ToUtf16(text)) == text;
}

// The text as UTF-8: UTF-16LE with its mark converted, a UTF-8 mark dropped, cut at a Ctrl-Z.
std::string Decode(std::string_view raw)
{
    std::string text;
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
        std::u16string wide;
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            wide += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8);
        text = utf::ToUtf8(wide);
    } else if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
        text = raw.substr(3);
    } else {
        text = raw;
    }
    size_t end = text.find('\x1a');
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

} // namespace

bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

DWORD Parse(std::string_view raw, File* file)
{
    file->sections.clear();
    std::string text = Decode(raw);
    if (!ValidText(text))
        return ERROR_GENERAL_SYNTAX;
    Section* current = nullptr;
    std::string logical;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string_view physical = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!physical.empty() && physical.back() == '\r')
            physical.remove_suffix(1);
        // The comment ends the line's text; a quote hides ';' and '\'.
        bool quoted = false;
        size_t cut = physical.size();
        for (size_t i = 0; i < physical.size(); i++) {
            if (physical[i] == '"')
                quoted = !quoted;
            else if (physical[i] == ';' && !quoted) {
                cut = i;
                break;
            }
        }
        std::string_view body = physical.substr(0, cut);
        std::string_view trimmed = Trim(body);
        bool continues = !quoted && !trimmed.empty() && trimmed.back() == '\\';
        if (continues)
            body = body.substr(0, body.rfind('\\'));
        if (logical.size() + body.size() > kMaxLine)
            return ERROR_GENERAL_SYNTAX;
        logical += body;
        if (continues && at < text.size())
            continue;
        std::string_view line = Trim(logical);
        if (line.empty()) {
            logical.clear();
            continue;
        }
        if (line.front() == '[') {
            size_t close = line.find(']');
            if (close == std::string_view::npos)
                return ERROR_BAD_SECTION_NAME_LINE;
            std::string name(Trim(line.substr(1, close - 1)));
            if (name.size() > kMaxSectionName)
                return ERROR_SECTION_NAME_TOO_LONG;
            current = nullptr;
            for (Section& section : file->sections)
                if (SameText(section.name, name))
                    current = &section;
            if (current == nullptr) {
                file->sections.push_back(Section{name, {}});
                current = &file->sections.back();
            }
        } else {
            if (current == nullptr)
                return ERROR_EXPECTED_SECTION_NAME;
            Line parsed;
            if (DWORD error = SplitLine(line, &parsed); error != ERROR_SUCCESS)
                return error;
            current->lines.push_back(std::move(parsed));
        }
        logical.clear();
    }

    std::map<std::string, std::string> strings;
    if (const Section* table = FindSection(*file, "Strings"))
        for (const Line& line : table->lines)
            if (line.hasKey && !line.fields.empty()) {
                std::string key = line.key;
                for (char& c : key)
                    c = Lower(c);
                strings.emplace(key, line.fields[0]);
            }
    for (Section& section : file->sections) {
        if (SameText(section.name, "Strings"))
            continue;
        for (Line& line : section.lines) {
            bool fits = Substitute(&line.key, strings);
            for (std::string& field : line.fields)
                fits = fits && Substitute(&field, strings);
            if (!fits)
                return ERROR_GENERAL_SYNTAX;
        }
    }
    return ERROR_SUCCESS;
}

DWORD ReadText(std::u16string_view path, std::string* raw)
{
    raw->clear();
    FilesResolved resolved;
    DWORD error = FilesResolve(path, &resolved);
    if (error != ERROR_SUCCESS)
        return error;
    // One descriptor for the checks and the read: INFs are read at every setup call that names one.
    int fd = resolved.exists ? open(resolved.disk.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0)
            close(fd);
        return resolved.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    if (static_cast<uintmax_t>(status.st_size) > kMaxFile) {
        close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    raw->resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < raw->size()) {
        ssize_t got = read(fd, raw->data() + done, raw->size() - done);
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    return done == raw->size() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

namespace
{

// The last few texts parsed, with what they parsed to: one setup operation reads the same INF at each
// of its calls (its version, its class, its driver list, its files), and parsing is most of its cost.
// The text is compared whole, so a file rewritten in between is parsed again.
struct Parsed {
    std::string text;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<const File> file;
};

struct ParseCache {
    static constexpr size_t kEntries = 4;
    std::mutex lock;
    std::deque<Parsed> entries; // newest first
};

ParseCache& Cache()
{
    static ParseCache* cache = new ParseCache; // lives until exit: setup calls come from any thread
    return *cache;
}

} // namespace

DWORD ParseShared(std::string text, std::shared_ptr<const File>* file)
{
    ParseCache& cache = Cache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        for (const Parsed& entry : cache.entries)
            if (entry.text == text) {
                *file = entry.file;
                return entry.error;
            }
    }
    Parsed parsed;
    parsed.text = std::move(text);
    auto made = std::make_shared<File>();
    parsed.error = Parse(parsed.text, made.get());
    parsed.file = std::move(made);
    *file = parsed.file;
    DWORD error = parsed.error;
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.entries.push_front(std::move(parsed));
    if (cache.entries.size() > ParseCache::kEntries)
        cache.entries.pop_back();
    return error;
}

DWORD Load(std::u16string_view path, std::shared_ptr<const File>* file)
{
    static const std::shared_ptr<const File> none = std::make_shared<const File>();
    *file = none;
    std::string raw;
    DWORD error = ReadText(path, &raw);
    if (error != ERROR_SUCCESS)
        return error;
    return ParseShared(std::move(raw), file);
}

const Section* FindSection(const File& file, std::string_view name)
{
    for (const Section& section : file.sections)
        if (SameText(section.name, name))
            return &section;
    return nullptr;
}

const Line* FindLine(const Section& section, std::string_view key)
{
    for (const Line& line : section.lines)
        if (line.hasKey && SameText(line.key, key))
            return &line;
    return nullptr;
}

DWORD Value(const File& file, std::string_view sectionName, std::string_view key, std::string* value)
{
    const Section* section = FindSection(file, sectionName);
    if (section == nullptr)
        return ERROR_SECTION_NOT_FOUND;
    const Line* line = FindLine(*section, key);
    if (line == nullptr)
        return ERROR_LINE_NOT_FOUND;
    *value = line->fields.empty() ? std::string() : line->fields[0];
    return ERROR_SUCCESS;
}

std::string JoinedFields(const Line& line)
{
    std::string value;
    for (size_t i = 0; i < line.fields.size(); i++)
        value += (i == 0 ? "" : ",") + line.fields[i];
    return value;
}

std::string JoinedValue(const File& file, std::string_view sectionName, std::string_view key)
{
    const Section* section = FindSection(file, sectionName);
    const Line* line = section != nullptr ? FindLine(*section, key) : nullptr;
    return line != nullptr ? JoinedFields(*line) : std::string();
}

std::string ModelsSection(const File&, const Line& manufacturer)
{
    if (manufacturer.fields.empty() || manufacturer.fields[0].empty())
        return {};
    const std::string& models = manufacturer.fields[0];
    if (manufacturer.fields.size() == 1)
        return models;
    // The most specific platform first, as SetupAPI prefers it; a version may follow after a dot.
    for (std::string_view platform : {std::string_view("NTamd64"), std::string_view("NT")})
        for (size_t i = 1; i < manufacturer.fields.size(); i++) {
            std::string_view decoration = manufacturer.fields[i];
            if (decoration.size() >= platform.size() && SameText(decoration.substr(0, platform.size()), platform) &&
                (decoration.size() == platform.size() || decoration[platform.size()] == '.'))
                return models + "." + std::string(decoration);
        }
    return {};
}

const Section* InstallSection(const File& file, std::string_view name)
{
    for (const char* suffix : {".NTamd64", ".NT", ""})
        if (const Section* section = FindSection(file, std::string(name) + suffix))
            return section;
    return nullptr;
}

bool DriverVer(std::string_view text, ULONGLONG* date, ULONGLONG* version)
{
    *date = 0;
    *version = 0;
    size_t comma = text.find(',');
    std::string_view day = Trim(text.substr(0, comma));
    unsigned parts[3] = {};
    size_t part = 0;
    bool digit = false;
    for (char c : day) {
        if (c == '/' || c == '-') {
            if (!digit || ++part > 2)
                return false;
            digit = false;
        } else if (c >= '0' && c <= '9' && parts[part] < 10000) {
            parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
            digit = true;
        } else {
            return false;
        }
    }
    unsigned month = parts[0], mday = parts[1], year = parts[2];
    if (part != 2 || !digit || month < 1 || month > 12 || mday < 1 || mday > 31 || year < 1601 || year > 9999)
        return false;
    // Days since 1601-01-01 (civil calendar), then 100-ns units.
    auto daysFromCivil = [](int y, unsigned m, unsigned d) {
        y -= m <= 2;
        int era = (y >= 0 ? y : y - 399) / 400;
        unsigned yoe = static_cast<unsigned>(y - era * 400);
        unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<int>(doe);
    };
    long long days = daysFromCivil(static_cast<int>(year), month, mday) - daysFromCivil(1601, 1, 1);
    *date = static_cast<ULONGLONG>(days) * 86400ULL * 10000000ULL;
    if (comma == std::string_view::npos)
        return true;
    std::string_view numbers = Trim(text.substr(comma + 1));
    ULONGLONG value = 0;
    part = 0;
    for (char c : numbers) {
        if (c == '.') {
            if (++part > 3)
                break;
            value = 0;
            continue;
        }
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFF)
            value = 0xFFFF;
        *version = (*version & ~(0xFFFFULL << (48 - 16 * part))) | value << (48 - 16 * part);
    }
    return true;
}

} // namespace host::inf
