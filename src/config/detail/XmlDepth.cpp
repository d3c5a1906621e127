#include "XmlDepth.h"

#include <cstring>

namespace tovan::lidar::config::detail {

bool MayNestDeeperThan(const char* text, std::size_t limit) {
    std::size_t depth = 0;
    for (const char* p = std::strchr(text, '<'); p != nullptr; p = std::strchr(p + 1, '<')) {
        if (p[1] == '/') {
            if (depth > 0) --depth;
            continue;
        }
        if (p[1] == '!' || p[1] == '?' || p[1] == '\0') continue;
        const char* end = std::strchr(p, '>');
        if (end == nullptr) return false;  // unterminated: the parser reports it
        if (end[-1] == '/') continue;      // <empty/>
        if (++depth > limit) return true;
    }
    return false;
}

}  // namespace tovan::lidar::config::detail
