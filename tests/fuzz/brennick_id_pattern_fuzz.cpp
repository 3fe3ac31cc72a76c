// Device ids and patterns from anywhere (device properties, command arguments): the input is an id, a
// pattern and a multi-sz list, split at their first two zero bytes. Matching never reads past either text
// or past the list, and agrees with the plain comparisons where they apply.
#include "DeviceCommands.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "fuzz_check.h"

using fuzzcheck::Check;

namespace
{

bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const char* firstZero = static_cast<const char*>(memchr(text, 0, size));
    std::string id(text, firstZero != nullptr ? firstZero - text : size);
    size_t rest = firstZero != nullptr ? size - id.size() - 1 : 0;
    const char* patternStart = firstZero != nullptr ? firstZero + 1 : text + size;
    const char* secondZero = static_cast<const char*>(memchr(patternStart, 0, rest));
    std::string pattern(patternStart, secondZero != nullptr ? secondZero - patternStart : rest);
    // The list is copied exactly, so a missing terminator sits at the end of an allocation.
    size_t listSize = secondZero != nullptr ? rest - pattern.size() - 1 : 0;
    std::vector<char> list(secondZero != nullptr ? secondZero + 1 : patternStart, (secondZero != nullptr ? secondZero + 1 : patternStart) + listSize);

    IdEntry entry = GetIdType(pattern.c_str());
    BOOL match = MatchIdPattern(id.c_str(), entry);
    if (entry.Wild == nullptr)
        Check((match != FALSE) == SameText(id, entry.String));
    if (entry.Wild != nullptr && std::string(entry.String) == "*")
        Check(match != FALSE);
    BOOL listMatch = MatchIdListPattern(list.empty() ? nullptr : list.data(), list.size(), entry);
    // The list matches when one of its ids does: the ids up to the empty one that ends the list, each
    // ended by its zero inside the list (an unterminated tail is no id).
    bool anyId = false;
    for (size_t at = 0; at < list.size() && list[at] != '\0';) {
        const char* listed = list.data() + at;
        const auto* end = static_cast<const char*>(memchr(listed, 0, list.size() - at));
        if (end == nullptr)
            break;
        std::string one(listed, end);
        anyId = anyId || MatchIdPattern(one.c_str(), entry) != FALSE;
        at += one.size() + 1;
    }
    Check((listMatch != FALSE) == anyId);
    return 0;
}
