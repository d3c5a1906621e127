/*
 * Keeps the map in a function-local static, so registration during static initialisation always
 * finds it constructed.
 */
#include "SnippetRegistry.h"

namespace rangix::test {

std::map<std::string, Snippet>& Snippets() {
    static std::map<std::string, Snippet> snippets;
    return snippets;
}

bool RegisterSnippet(const std::string& name, Snippet snippet) {
    Snippets()[name] = snippet;
    return true;
}

}  // namespace rangix::test
