// The nesting guard reads documents as the parser does: only elements the parser would enter count.
#include <cctype>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <rangix/config/detail/XmlDepth.h>

namespace tovan::lidar::config::detail {
namespace {

// The depth is exact, not a bound: the test below checks it from both sides, so a case fails
// whether the guard counts one level too many or one too few.
struct DepthCase {
    const char* why;
    std::string xml;
    std::size_t depth;  ///< the deepest nesting the parser reaches
};

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// GoogleTest finds this function through the argument's namespace and names a case by its reason,
// instead of printing the members of the struct.
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.why; }

class NestingDepth : public ::testing::TestWithParam<DepthCase> {};

// For a depth of 3 the guard must answer no to "deeper than 3" and yes to "deeper than 2", which
// pins the counted depth to 3.
TEST_P(NestingDepth, CountsOnlyElementsTheParserEnters) {
    const DepthCase& c = GetParam();
    EXPECT_FALSE(MayNestDeeperThan(c.xml.c_str(), c.depth)) << c.xml;
    // The depth is unsigned, so 0 - 1 would wrap to the largest value and ask a question no
    // document can answer with yes. Cases of depth 0 therefore have the upper check alone.
    if (c.depth > 0) {
        EXPECT_TRUE(MayNestDeeperThan(c.xml.c_str(), c.depth - 1)) << c.xml;
    }
}

// Many documents leave elements open on purpose: depth is what was reached, not what was closed.
// In `<a x="/>"><b y='/>'><c>` a scan that took the quoted `/>` for the end of an empty element
// would miss a and b and count 1 instead of 3.
INSTANTIATE_TEST_SUITE_P(
    Documents, NestingDepth,
    ::testing::Values(
        DepthCase{"plain nesting", "<a><b><c></c></b></a>", 3},
        DepthCase{"siblings do not add up", "<a><b></b><b></b><b><c/></b></a>", 2},
        DepthCase{"empty elements do not nest", "<a/><b/><c x='1'/>", 0},
        DepthCase{"declaration and byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a><b/></a>", 1},
        DepthCase{"end tags inside comments", "<a><!--</a>--><b><!--</b>--><c>", 3},
        DepthCase{"start tags inside comments", "<a><!--<b><c><d>--></a>", 1},
        DepthCase{"empty-tag marker in an attribute value", "<a x=\"/>\"><b y='/>'><c>", 3},
        DepthCase{"end tag in an attribute value", "<a x=\"</a>\"><b>", 2},
        DepthCase{"start tags in attribute values", "<a x=\"<b><c>\" y='<d>'></a>", 1},
        DepthCase{"markup in CDATA", "<a><![CDATA[</a><b><c>]]><b>", 2},
        DepthCase{"markup in a processing instruction", "<a><?p </a> <b> ?><b>", 2},
        DepthCase{"document type with an internal subset", "<!DOCTYPE a [<!ENTITY e \"<x>\">]><a><b>", 2},
        DepthCase{"another <! construct runs to its '>'", "<a><!ELEMENT x><b>", 2},
        DepthCase{"character data holds no markup", "<a>1 &lt; 2 > 0<b>text</b><c>", 2},
        DepthCase{"closing tag with trailing space", "<a><b></b ><c>", 2},
        DepthCase{"many levels of comment-hidden end tags", Repeat("<a><!--</a>-->", 1000), 1000},
        DepthCase{"many levels with '/>' in values", Repeat("<a x=\"/>\">", 1000), 1000},
        // Where the parser stops with an error it enters nothing further.
        DepthCase{"the parser takes a '<' into an element name", Repeat("<x", 1000) + "/>", 0},
        DepthCase{"the parser stops at an unquoted value", "<a><b x=1><c><d>", 1},
        DepthCase{"the parser stops at an unterminated comment", "<a><!-- <b><c>", 1},
        DepthCase{"the parser stops at text outside the root", "x<a><b>", 0},
        DepthCase{"the parser stops at an end tag outside the root", "</a><a><b>", 0}),
    [](const auto& info) {
        std::string name = info.param.why;
        // Test names may not hold spaces or punctuation, so "plain nesting" becomes
        // "plain_nesting". Two reasons that differ only in such characters would give the same
        // name, which GoogleTest refuses.
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
}  // namespace tovan::lidar::config::detail
