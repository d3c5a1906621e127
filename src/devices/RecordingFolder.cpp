// Names and checks of the folders a live scanner records into.
#include <ctime>
#include <string>

#include "LiveScanner.h"

namespace tovan::lidar {

std::string GetDateTimeString(DateType type) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const char* format = type == DATE_WITH_TIME ? "%Y-%m-%d_%H-%M-%S" : "%Y-%m-%d";
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

namespace {

// Characters no name of a recording path may hold.
bool IsForbidden(char c) {
    switch (c) {
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

}  // namespace

// Accepts exactly the strings that the pattern (/[^.\\/:*?"<>|]([^\\/:*?"<>|]*[^./\\:*?"<>|]+|$))+/? matches,
// in one pass instead of a backtracking regular expression (whose recursion a long path can exhaust).
bool IsPathValid(const std::string& path) {
    const std::size_t n = path.size();
    std::size_t names = 0;
    std::size_t i = 0;
    while (i < n) {
        if (path[i] != '/') return false;
        if (i + 1 == n) return names > 0;  // one trailing slash
        const std::size_t begin = i + 1;
        std::size_t end = begin;
        while (end < n && path[end] != '/') {
            if (IsForbidden(path[end])) return false;
            ++end;
        }
        const std::size_t length = end - begin;
        if (length == 0 || path[begin] == '.') return false;
        // A one-character name can only end the path; a longer one must not end with a dot.
        if (length == 1 ? end != n : path[end - 1] == '.') return false;
        ++names;
        i = end;
    }
    return names > 0;
}

}  // namespace tovan::lidar
