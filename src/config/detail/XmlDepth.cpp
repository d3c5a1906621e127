// The scan follows the parser's own grammar (rapidxml with default flags) rather than XML's, because what
// matters is how deep the parser would recurse: its names are looser than XML's (an element name may hold
// quotes or '='), and it skips comments, CDATA sections, processing instructions, the declaration and the
// document type without looking inside. Wherever the parser would stop with an error the scan stops too:
// the parser recurses no further than that point. Every character is looked at a bounded number of times.
#include "XmlDepth.h"

#include <cstring>

namespace tovan::lidar::config::detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool IsNodeNameChar(char c) { return c != '\0' && !IsSpace(c) && c != '/' && c != '>' && c != '?'; }

bool IsAttributeNameChar(char c) {
    return c != '\0' && !IsSpace(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' && c != '!';
}

bool StartsWith(const char* p, const char* prefix) {
    return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

class DepthScan {
  public:
    DepthScan(const char* text, std::size_t limit) : m_p(text), m_limit(limit) {}

    bool TooDeep() {
        if (StartsWith(m_p, "\xEF\xBB\xBF")) m_p += 3;
        for (;;) {
            if (m_depth == 0) {
                SkipSpace();
                if (*m_p != '<') return false;  // the end, or text outside the root
            } else {
                m_p = std::strchr(m_p, '<');  // character data runs to the next markup
                if (m_p == nullptr) return false;
            }
            ++m_p;
            const Step step = (m_depth > 0 && *m_p == '/') ? EndTag() : Markup();
            if (step == Step::Stop) return false;
            if (step == Step::TooDeep) return true;
        }
    }

  private:
    enum class Step { Continue, Stop, TooDeep };

    void SkipSpace() {
        while (IsSpace(*m_p)) ++m_p;
    }

    /// Moves past the next `terminator`; Stop when the text ends first.
    Step SkipPast(const char* terminator) {
        const char* end = std::strstr(m_p, terminator);
        if (end == nullptr) return Step::Stop;
        m_p = end + std::strlen(terminator);
        return Step::Continue;
    }

    Step EndTag() {
        ++m_p;
        while (IsNodeNameChar(*m_p)) ++m_p;
        SkipSpace();
        if (*m_p != '>') return Step::Stop;
        ++m_p;
        --m_depth;
        return Step::Continue;
    }

    /// What follows a '<' that does not close an element.
    Step Markup() {
        if (*m_p == '?') {  // the declaration or a processing instruction
            ++m_p;
            return SkipPast("?>");
        }
        if (*m_p != '!') return Element();
        if (StartsWith(m_p, "!--")) {
            m_p += 3;
            return SkipPast("-->");
        }
        if (StartsWith(m_p, "![CDATA[")) {
            m_p += 8;
            return SkipPast("]]>");
        }
        if (StartsWith(m_p, "!DOCTYPE") && IsSpace(m_p[8])) {
            m_p += 9;
            return DocumentType();
        }
        ++m_p;  // any other "<!" runs to the next '>'
        return SkipPast(">");
    }

    /// The document type runs to the first '>' outside its bracketed internal subset.
    Step DocumentType() {
        int brackets = 0;
        for (; *m_p != '\0'; ++m_p) {
            if (*m_p == '[') ++brackets;
            if (*m_p == ']' && brackets > 0) --brackets;
            if (*m_p == '>' && brackets == 0) {
                ++m_p;
                return Step::Continue;
            }
        }
        return Step::Stop;
    }

    Step Element() {
        const char* name = m_p;
        while (IsNodeNameChar(*m_p)) ++m_p;
        if (m_p == name) return Step::Stop;
        SkipSpace();
        while (IsAttributeNameChar(*m_p)) {
            while (IsAttributeNameChar(*m_p)) ++m_p;
            SkipSpace();
            if (*m_p != '=') return Step::Stop;
            ++m_p;
            SkipSpace();
            const char quote = *m_p;
            if (quote != '"' && quote != '\'') return Step::Stop;
            m_p = std::strchr(m_p + 1, quote);  // a value may hold '<', '>' and "/>"
            if (m_p == nullptr) return Step::Stop;
            ++m_p;
            SkipSpace();
        }
        if (m_p[0] == '/' && m_p[1] == '>') {  // <empty/>
            m_p += 2;
            return Step::Continue;
        }
        if (*m_p != '>') return Step::Stop;
        ++m_p;
        return ++m_depth > m_limit ? Step::TooDeep : Step::Continue;
    }

    const char* m_p;
    std::size_t m_depth = 0;
    const std::size_t m_limit;
};

}  // namespace

bool MayNestDeeperThan(const char* text, std::size_t limit) { return DepthScan(text, limit).TooDeep(); }

}  // namespace tovan::lidar::config::detail
