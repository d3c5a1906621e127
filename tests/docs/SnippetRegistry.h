#pragma once

#include <map>
#include <string>

namespace rangix::test {

/// A documented snippet as a function: 0 when it ran to its end, what it returned otherwise.
using Snippet = int (*)();

/// Every snippet of the documentation, by the name its marker gives it.
std::map<std::string, Snippet>& Snippets();

/// Called by each generated translation unit during static initialisation.
bool RegisterSnippet(const std::string& name, Snippet snippet);

}  // namespace rangix::test
