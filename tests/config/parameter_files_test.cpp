/*
 * Checks how Deserialize fills a device parameter record from calibration, limit and
 * operating-parameter files, and how it fails on bad ones. Each test builds XML text, writes it to
 * a temporary directory under a name whose ending selects the layout, loads it, and compares the
 * record's fields, the logged text or the thrown error. Tests that read the log create the capture
 * before the load, since it holds only what is written while it lives. The last test switches the
 * C locale for the whole process and must put it back.
 */
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <clocale>

#include <rangix/config/ParameterFiles.h>

#include "ParameterXml.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tovan::lidar::config {
namespace {

using rangix::test::LogCapture;
using rangix::test::XmlDocument;
using rangix::test::XmlSection;

// GoogleTest builds a new fixture for each test, so directory and record are not shared between
// tests.
class DeserializeTest : public ::testing::Test {
  protected:
    /// Writes `xml` under `name` in the temporary directory and returns the path.
    std::string Write(const std::string& name, const std::string& xml) {
        const std::string path = m_dir / name;
        rangix::test::WriteFile(path, xml);
        return path;
    }

    rangix::test::TempDir m_dir;
    // Tests that ask whether Deserialize creates a record itself set this to null first.
    std::shared_ptr<VelkaDeviceParameter> m_param = std::make_shared<VelkaDeviceParameter>();
};

// Values 1 to 6, 11 to 13, 21 to 45 ... number the positions of each section, so a field read from the
// wrong position shows as the wrong number.
std::string CalibrationXml(const std::string& child = "v") {
    // Gives consecutive numbers as text: first 11 and count 3 yield 11, 12, 13.
    auto numbers = [](int first, int count) {
        std::vector<std::string> values;
        for (int i = 0; i < count; ++i) values.push_back(std::to_string(first + i));
        return values;
    };
    auto section = [&](const std::string& name, int first, int count) {
        std::string xml = "<" + name + ">";
        for (const auto& v : numbers(first, count)) xml += "<" + child + ">" + v + "</" + child + ">";
        return xml + "</" + name + ">\n";
    };
    // The seven sections hold 6 + 3 + 25 + 1 + 4 + 4 + 6 = 49 values. Their number ranges do not
    // overlap, so a wrong value tells both the section and the position it was read from.
    return XmlDocument({section("CheckAlgorithmParameter", 1, 6), section("CheckOffsetParameter", 11, 3),
                        section("CheckParameter", 21, 25), section("KParameter", 51, 1),
                        section("CheckZeroRangeParameter", 61, 4), section("RadianTransformParameter", 71, 4),
                        section("CheckDistanceParameter", 81, 6)});
}

void ExpectCalibrationNumbers(const VelkaDeviceParameter& p) {
    const auto& c = p.check_param;
    // One row for each of the 49 values, in file order. The mirror angles alternate in the file:
    // alpha[i] is number 34 + 2i and theta[i] is 35 + 2i, so index 4 has 42 and 43. A new field in
    // the file needs a row here and a changed count in CalibrationXml.
    const std::vector<std::pair<float, float>> cases = {
        {c.coeff2_left, 1},
        {c.coeff_left, 2},
        {c.distance_left, 3},
        {c.coeff2_right, 4},
        {c.coeff_right, 5},
        {c.distance_right, 6},
        {c.azimuth, 11},
        {c.right_elevation, 12},
        {c.left_elevation, 13},
        {c.alpha_right, 21},
        {c.theta_right, 22},
        {c.roll_right, 23},
        {c.pitch_right, 24},
        {c.yaw_right, 25},
        {c.alpha_left, 26},
        {c.theta_left, 27},
        {c.roll_left, 28},
        {c.pitch_left, 29},
        {c.yaw_left, 30},
        {c.rotator_roll, 31},
        {c.rotator_pitch, 32},
        {c.rotator_yaw, 33},
        {c.rotator_mirror_alpha[0], 34},
        {c.rotator_mirror_theta[0], 35},
        {c.rotator_mirror_alpha[1], 36},
        {c.rotator_mirror_theta[1], 37},
        {c.rotator_mirror_alpha[2], 38},
        {c.rotator_mirror_theta[2], 39},
        {c.rotator_mirror_alpha[3], 40},
        {c.rotator_mirror_theta[3], 41},
        {c.rotator_mirror_alpha[4], 42},
        {c.rotator_mirror_theta[4], 43},
        {c.galvano_mirror_right_theta, 44},
        {c.galvano_mirror_left_theta, 45},
        {c.k, 51},
        {c.zero_range_left_max, 61},
        {c.zero_range_left_min, 62},
        {c.zero_range_right_max, 63},
        {c.zero_range_right_min, 64},
        {c.a_left, 71},
        {c.b_left, 72},
        {c.a_right, 73},
        {c.b_right, 74},
        {p.distance_left.coeff, 81},
        {p.distance_left.offset, 82},
        {p.distance_left.pulsewidth_coeff, 83},
        {p.distance_right.coeff, 84},
        {p.distance_right.offset, 85},
        {p.distance_right.pulsewidth_coeff, 86},
    };
    // Exact comparison works because small whole numbers have an exact float value. The row index
    // locates a failure: row 9 is the first value of CheckParameter, number 21.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "row " << i;
}

TEST_F(DeserializeTest, CalibrationFileFillsEveryFieldInFileOrder) {
    ASSERT_TRUE(Deserialize(m_param, Write(LIDAR_CHECK_FILE, CalibrationXml())));
    ExpectCalibrationNumbers(*m_param);
}

TEST_F(DeserializeTest, ChildrenAreTakenByPositionWhateverTheirNames) {
    for (const std::string child : {"a", "Interval_Step_1", "x-y"}) {
        SCOPED_TRACE(child);
        // Dropping the record makes each round start from a new one; otherwise the numbers of the
        // round before would hide a value that was not read.
        m_param = nullptr;
        ASSERT_TRUE(Deserialize(m_param, Write(LIDAR_CHECK_FILE, CalibrationXml(child))));
        ExpectCalibrationNumbers(*m_param);
    }
}

TEST_F(DeserializeTest, LimitFileReadsTimeRangeMaximumFirst) {
    // Every value of a range differs from its partner, so a swapped minimum and maximum would
    // show.
    const std::string xml = XmlDocument(
        {XmlSection("EchoParameter", {"1", "3"}), XmlSection("FactorParameter", {"0.5", "10"}),
         XmlSection("LimitParameter", {"500", "-7.9", "2"}), XmlSection("TimeControlParameter", {"10", "20"}),
         XmlSection("DistanceParameter", {"300"}), XmlSection("PermissionsParameter", {"1"})});
    ASSERT_TRUE(Deserialize(m_param, Write(LIDAR_LIMIT_FILE, xml)));
    const auto& l = m_param->limit_param;
    EXPECT_EQ(l.echo_range.min, 1.0f);
    EXPECT_EQ(l.echo_range.max, 3.0f);
    EXPECT_EQ(l.factor_range.min, 0.5f);
    EXPECT_EQ(l.factor_range.max, 10.0f);
    EXPECT_EQ(l.max_step, 500);
    // The fraction is cut off toward zero: -7.9 becomes -7, not -8.
    EXPECT_EQ(l.max_speed, -7);
    EXPECT_EQ(l.single_step_angle, 2);
    // The first value goes to max and the second to min, without sorting: 10 and 20 give a maximum
    // of 10 and a minimum of 20.
    EXPECT_EQ(l.time_range.max, 10.0f);
    EXPECT_EQ(l.time_range.min, 20.0f);
    EXPECT_EQ(l.distance, 300);
    EXPECT_EQ(l.permission, 1);
}

// Both arguments are pasted unescaped between the section's tags, so a caller can pass child
// elements, entities or bare text.
std::string OperatingXml(const std::string& temperature = "<value>25</value>",
                         const std::string& data_type = "<DataType>1</DataType>") {
    // Sections deliberately out of the writer's order.
    return XmlDocument({
        "<SourceDataType>" + data_type + "</SourceDataType>\n",
        XmlSection("TimeWin", {"100", "200"}),
        XmlSection("ViewFieldParameter", {"1", "2", "3", "4", "-10.5", "-5", "0", "5", "10.25", "20"}),
        XmlSection("LaserParameter", {"7", "3", "9"}),
        XmlSection("LaserEchoNumber", {"2"}),
        "<Temprature>" + temperature + "</Temprature>\n",
        XmlSection("SeedDac", {"40"}),
        XmlSection("DcThreshold", {"5", "6", "70"}),
        // A second section of a name is ignored.
        XmlSection("LaserEchoNumber", {"9"}),
    });
}

TEST_F(DeserializeTest, OperatingFileFillsOnlyOperatingParameters) {
    // These five fields have no section in an operating file. They get nonzero marks before the
    // load, so a reader that reset or replaced the record would be caught by the checks at the
    // end.
    m_param->check_param.k = 3.5f;
    m_param->limit_param.max_step = 11;
    m_param->lidar_param.speed = 12;
    m_param->lidar_param.point_size = 13;
    m_param->echo_number = 14;
    ASSERT_TRUE(Deserialize(m_param, Write(LIDAR_PARAMETER_FILE, OperatingXml())));
    const auto& l = m_param->lidar_param;
    const uint32_t steps[4] = {1, 2, 3, 4};
    // All five angles are sums of powers of two, so they survive the conversion from text exactly
    // and can be compared with EXPECT_EQ.
    const float angles[5] = {-10.5f, -5.0f, 0.0f, 5.0f, 10.25f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(l.view.steps[i], steps[i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l.view.perspectives[i], angles[i]);
    EXPECT_EQ(l.view.frame, 20u);
    EXPECT_EQ(l.laser.level, 7u);
    EXPECT_EQ(l.laser.factor, 3u);
    EXPECT_EQ(l.laser.pulse_width, 9u);
    EXPECT_EQ(l.echo_num, 2u);
    EXPECT_EQ(l.temprature, 25u);
    EXPECT_EQ(l.seed_dac, 40u);
    EXPECT_EQ(l.dc_q, 5u);
    EXPECT_EQ(l.dc_i, 6u);
    EXPECT_EQ(l.threshold, 70u);
    EXPECT_EQ(l.min_time, 100u);
    EXPECT_EQ(l.max_time, 200u);
    EXPECT_EQ(l.type, DSP);

    // The marks set before the load must still be there, also for speed and point_size, which lie
    // in the same structure as the fields just filled.
    EXPECT_EQ(m_param->check_param.k, 3.5f);
    EXPECT_EQ(m_param->limit_param.max_step, 11);
    EXPECT_EQ(l.speed, 12u);
    EXPECT_EQ(l.point_size, 13u);
    EXPECT_EQ(m_param->echo_number, 14u);
}

struct UnsignedCase {
    const char* text;
    uint32_t expected;
};

// Shows a case as its text and number, such as "25" -> 25, in GoogleTest's messages.
void PrintTo(const UnsignedCase& c, std::ostream* os) { *os << '"' << c.text << "\" -> " << c.expected; }

// Adds only the parameter interface, because DeserializeTest already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class UnsignedConversionTest : public DeserializeTest, public ::testing::WithParamInterface<UnsignedCase> {};

TEST_P(UnsignedConversionTest, TextInUnsignedFieldGoesThroughSinglePrecision) {
    ASSERT_TRUE(Deserialize(m_param, Write(LIDAR_PARAMETER_FILE, OperatingXml(GetParam().text))));
    EXPECT_EQ(m_param->lidar_param.temprature, GetParam().expected);
}

// The results fit a path from text to float to a 64-bit integer whose low 32 bits are kept.
// 16777217 is 2^24 + 1, which a float cannot hold, so it becomes 16777216. -1 has all low 32 bits
// set, giving 4294967295, and so has the largest 64-bit integer, at which 1e30 stops. The
// character reference 52 is the digit 4, which with the 2 after it makes 42.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnsignedConversionTest,
    ::testing::Values(UnsignedCase{"25", 25},                          // plain text directly in the section
                      UnsignedCase{"<value>12.9</value>", 12},         // truncated toward zero
                      UnsignedCase{"<value>-1</value>", 4294967295u},  // wraps
                      UnsignedCase{"<value>abc</value>", 0},           // no number
                      UnsignedCase{"<value>16777217</value>", 16777216u},  // single-precision step
                      UnsignedCase{"<value>  \n 7kg</value>", 7},          // leading blanks, trailing junk
                      UnsignedCase{"<value>2.5e2</value>", 250},           // exponent
                      UnsignedCase{"<value>&#52;2</value>", 42},           // entity decoded
                      UnsignedCase{"<value>1e30</value>", 4294967295u},    // beyond 64 bits: saturates
                      UnsignedCase{"<value>nan</value>", 0}));

// Reading stops at the first character that cannot belong to an integer: 1.9 gives 1, and x gives
// 0 because no digit was found. Negative numbers are kept, not wrapped.
TEST_F(DeserializeTest, DataTypeIsReadAsDecimalInteger) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"1.9", 1}, {"0", 0}, {"7", 7}, {"-2", -2}, {"x", 0}};
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(Deserialize(
            m_param, Write(LIDAR_PARAMETER_FILE, OperatingXml("25", "<DataType>" + text + "</DataType>"))));
        // Comparing as a number lets 7 and -2 be checked without an enumerator for them; the
        // reader stores them without a range check.
        EXPECT_EQ(static_cast<int32_t>(m_param->lidar_param.type), expected);
    }
}

// Signed fields stop at the ends of their range, unlike the unsigned ones, which wrap: 1e10 is
// above 2147483647 and becomes that maximum, -1e10 becomes the minimum, and -0.5 is cut to 0.
TEST_F(DeserializeTest, SignedLimitOutsideInt32Saturates) {
    const std::string xml =
        XmlDocument({XmlSection("EchoParameter", {"1", "3"}), XmlSection("FactorParameter", {"1", "10"}),
                     XmlSection("LimitParameter", {"1e10", "-1e10", "-0.5"}),
                     XmlSection("TimeControlParameter", {"10", "20"}),
                     XmlSection("DistanceParameter", {"300"}), XmlSection("PermissionsParameter", {"1"})});
    ASSERT_TRUE(Deserialize(m_param, Write(LIDAR_LIMIT_FILE, xml)));
    EXPECT_EQ(m_param->limit_param.max_step, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(m_param->limit_param.max_speed, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(m_param->limit_param.single_step_angle, 0);
}

TEST_F(DeserializeTest, PathSuffixChoosesTheLayout) {
    // A calibration document under an operating-parameter name is read as operating parameters and
    // lacks their sections.
    EXPECT_FALSE(Deserialize(m_param, Write(LIDAR_PARAMETER_FILE, CalibrationXml())));
    // Text directly before the known name is accepted, so the end of the path decides and not the
    // whole file name.
    EXPECT_TRUE(Deserialize(m_param, Write(std::string("My") + LIDAR_PARAMETER_FILE, OperatingXml())));
    EXPECT_EQ(m_param->lidar_param.temprature, 25u);
}

// Error cases: each row says why the load must fail and what must survive.
struct ErrorCase {
    const char* why;
    const char* name;  ///< file name in the temporary directory; nullptr: the empty path
    const char* xml;   ///< nullptr: no file is written
    // Whether a load that starts with a null pointer leaves a new record behind although it fails.
    // The rows expect none for an empty path or a missing file, and one as soon as the file
    // exists, even under an unknown name.
    bool default_record_created;
    const char* message;  ///< a piece of the logged error
};

class DeserializeErrorTest : public DeserializeTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DeserializeErrorTest, FailsWithMessage) {
    const ErrorCase& c = GetParam();
    std::string path;
    // With no text given, the path is formed but nothing is written, which is the missing-file
    // case; with no name it stays empty.
    if (c.name != nullptr) path = c.xml ? Write(c.name, c.xml) : m_dir / c.name;
    // Starting from null makes the next check tell whether the reader itself created the record.
    m_param = nullptr;
    LogCapture log;
    EXPECT_FALSE(Deserialize(m_param, path)) << c.why;
    EXPECT_EQ(m_param != nullptr, c.default_record_created) << c.why;
    if (m_param) {
        // Holds for the row with a temperature of 1 too, because ViewFieldParameter is looked up
        // first and its absence ends the load before that value is read.
        EXPECT_EQ(m_param->lidar_param.temprature, 0u);
    }
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << c.why << "\nlogged: " << log.Text();
    // A row whose message contains "file(" must also log the full path used. For the empty path
    // this is "file()".
    if (std::string(c.message).find("file(") != std::string::npos) {
        EXPECT_NE(log.Text().find("file(" + path + ")"), std::string::npos) << "the message names the file";
    }
}

// Positions in the messages count from 1: a section with two of its ten values fails at position
// 3. In the last row, bare text and nine empty elements together fill the ten positions of
// ViewFieldParameter, so an empty element counts as a value, while a section with no content at
// all lacks even its first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeserializeErrorTest,
    ::testing::Values(
        ErrorCase{"empty path", nullptr, nullptr, false,
                  "Error deserializing VelkaDeviceParameter: Invalid file()"},
        ErrorCase{"missing file", "LidarParameter.xml", nullptr, false, "Invalid file("},
        ErrorCase{"name in another case", "lidarparameter.xml", "<Root/>", true,
                  "Error deserializing VelkaDeviceParameter: File name changed"},
        ErrorCase{"unknown name", "Parameters.xml", "<Root/>", true, "File name changed"},
        ErrorCase{"no element at all", "LidarParameter.xml", "<?xml version=\"1.0\"?>\n<!-- empty -->\n",
                  true, "no element in file("},
        ErrorCase{"first section missing", "LidarParameter.xml", "<Root><Temprature>1</Temprature></Root>",
                  true, "Error deserializing VelkaDeviceParameter: ViewFieldParameter node not found"},
        ErrorCase{"section name in another case", "LidarParameter.xml", "<Root><viewfieldparameter/></Root>",
                  true, "ViewFieldParameter node not found"},
        ErrorCase{"short section", "LidarParameter.xml",
                  "<Root><ViewFieldParameter><a>1</a><a>2</a></ViewFieldParameter></Root>", true,
                  "ViewFieldParameter node has no value at position 3 of 10 in file("},
        ErrorCase{"empty source data type", "LidarParameter.xml",
                  "<Root><ViewFieldParameter>1<a/><a/><a/><a/><a/><a/><a/><a/><a/></ViewFieldParameter>"
                  "<LaserParameter><a/><a/><a/></LaserParameter><LaserEchoNumber>1</LaserEchoNumber>"
                  "<Temprature><a/></Temprature><SeedDac>1</SeedDac><DcThreshold><a/><a/><a/></DcThreshold>"
                  "<TimeWin><a/><a/></TimeWin><SourceDataType/></Root>",
                  true, "SourceDataType node has no value at position 1 of 1 in file("}),
    [](const auto& info) {
        std::string name = info.param.why;
        // GoogleTest accepts only letters, digits and underscores here, and the results must
        // differ from each other: "short section" becomes short_section.
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(DeserializeTest, ValuesBeforeAMissingOneStayStored) {
    // The first section is complete and the second lacks its third value, so the load fails
    // halfway through LaserParameter.
    const std::string xml =
        XmlDocument({XmlSection("ViewFieldParameter", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
                     XmlSection("LaserParameter", {"7", "3"})});
    EXPECT_FALSE(Deserialize(m_param, Write(LIDAR_PARAMETER_FILE, xml)));
    // A failed load is not rolled back: what was read before the gap is in the record, and
    // pulse_width keeps its earlier 0. A caller that needs the old values after a failure must
    // load into a separate record.
    EXPECT_EQ(m_param->lidar_param.view.frame, 10u);
    EXPECT_EQ(m_param->lidar_param.laser.level, 7u);
    EXPECT_EQ(m_param->lidar_param.laser.factor, 3u);
    EXPECT_EQ(m_param->lidar_param.laser.pulse_width, 0u);
}

// 200 000 levels, written so that a scan blind to comments or quoted values sees none of them; the parser
// would recurse once per level and exhaust the stack.
TEST_F(DeserializeTest, DeepNestingIsRefusedBeforeParsing) {
    // Each text opens one element that stays open. Apart from the plain first one, each also hides
    // a closing tag or a self-closing end in a comment, a quoted value, a CDATA section or a
    // processing instruction, where a simple scan would count it and stay at a low depth.
    for (const std::string level :
         {"<a>", "<a><!--</a>-->", "<a x=\"/>\">", "<a x='</a>'>", "<a><![CDATA[</a>]]>", "<a><?p </a>?>"}) {
        SCOPED_TRACE(level);
        std::string xml;
        // The longest level, the CDATA one, has 19 characters and makes 3800000 bytes.
        xml.reserve(level.size() * 200000);
        for (int i = 0; i < 200000; ++i) xml += level;
        // Created anew in each round, so a message from an earlier level cannot satisfy the check
        // for this one.
        LogCapture log;
        EXPECT_FALSE(Deserialize(m_param, Write(LIDAR_PARAMETER_FILE, xml)));
        EXPECT_NE(log.Text().find("nested deeper than"), std::string::npos) << log.Text();
    }
}

// Markup inside comments, CDATA sections, processing instructions and attribute values is no nesting: a
// shallow document full of it is read, not refused.
TEST_F(DeserializeTest, MarkupInsideCommentsAndValuesIsNoNesting) {
    // 300 opening tags exceed the nesting limit of 256, so counting them in even one of the four
    // hiding places would get the document refused.
    std::string hidden;
    for (int i = 0; i < 300; ++i) hidden += "<b>";
    const std::string section = "<Temprature x=\"" + hidden + "\"><!--" + hidden + "--><?p " + hidden +
                                "?><![CDATA[" + hidden + "]]>25</Temprature>";
    LogCapture log;
    // The load fails all the same, since the document has only one section. The reason is what
    // matters: a missing section is reported only after the nesting check and the parser have let
    // the document pass.
    EXPECT_FALSE(Deserialize(m_param, Write(LIDAR_PARAMETER_FILE, "<Root>" + section + "</Root>")));
    EXPECT_EQ(log.Text().find("nested deeper than"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("ViewFieldParameter node not found"), std::string::npos) << log.Text();
}

TEST_F(DeserializeTest, DirectoryIsNotAFile) {
    const std::string path = m_dir / LIDAR_PARAMETER_FILE;
    std::filesystem::create_directory(path);
    m_param = nullptr;
    EXPECT_FALSE(Deserialize(m_param, path));
    // A directory is treated like a missing file: no record is created, although the path exists
    // and its name is a known one.
    EXPECT_EQ(m_param, nullptr);
}

// The parser's own error type is not among the installed headers: malformed XML is the library's
// ParseError, a BadFile that says which file, where and why.
TEST_F(DeserializeTest, MalformedXmlThrowsTheLibrarysParseErrorWithFileAndPlace) {
    const struct {
        std::string xml;
        std::size_t line, column, offset;
        const char* reason;
    } cases[] = {
        {"<Root>\n  <Temprature>1</Root>", 2, 23, 29, "unexpected end of data"},  // Root never closes
        {"<Root", 1, 6, 5, "expected >"},
        {std::string("<Root>\0</Root>", 14), 1, 7, 6, "unexpected end of data"},
        {"<?xml version=\"1.0\"?>\n<Root>\n\t<SeedDac><value>1</value></SeedDac x>\n</Root>\n", 3, 37, 65,
         "expected >"},
    };
    // In the first row the closing tag of Root is taken as the end of the inner element, so the
    // error appears at the end of the text and not at that tag.
    for (const auto& c : cases) {
        m_param = nullptr;
        const std::string path = Write(LIDAR_PARAMETER_FILE, c.xml);
        try {
            Deserialize(m_param, path);
            // Reached only when nothing was thrown; a plain false would be wrong here as well.
            ADD_FAILURE() << "no error for " << c.xml;
        } catch (const config::ParseError& e) {
            EXPECT_EQ(e.file(), path);
            EXPECT_EQ(e.line(), c.line) << c.xml;
            EXPECT_EQ(e.column(), c.column) << c.xml;
            EXPECT_EQ(e.offset(), c.offset) << c.xml;
            EXPECT_EQ(e.reason(), c.reason) << c.xml;
            EXPECT_EQ(std::string(e.what()),
                      "Error deserializing VelkaDeviceParameter: malformed XML in file(" + path +
                          ") at line " + std::to_string(c.line) + ", column " + std::to_string(c.column) +
                          " (byte offset " + std::to_string(c.offset) + "): " + c.reason);
        }
        // The record is created before the text is parsed, so the caller's null pointer has been
        // replaced even though the call threw.
        ASSERT_NE(m_param, nullptr);
    }
    // Caught as a file error, and as any standard exception.
    const std::string path = Write(LIDAR_PARAMETER_FILE, "<Root");
    EXPECT_THROW(Deserialize(m_param, path), BadFile);
    EXPECT_THROW(Deserialize(m_param, path), std::exception);
}

// Restores the C library's locale however the test ends.
class GlobalLocale {
  public:
    // The locale belongs to the whole process, so leaving it changed would affect the tests that
    // run later. A destructor also covers failed assertions and skips, which return early from the
    // test body.
    ~GlobalLocale() { std::setlocale(LC_ALL, "C"); }
};

TEST_F(DeserializeTest, DecimalCommaLocaleDoesNotChangeNumbers) {
    // Build a German locale of our own: the machine need not have one installed.
    const std::string locales = m_dir / "locales";
    const std::string command = "localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1";
    // A nonzero status from either command skips the test, since without a locale definition there
    // is nothing to check.
    if (std::system(("mkdir -p " + locales + " && " + command).c_str()) != 0) GTEST_SKIP() << "no localedef";
    ::setenv("LOCPATH", locales.c_str(), 1);
    GlobalLocale restore;
    // The C library searches the directory named by LOCPATH at this call, which is why the
    // variable is set before it and can be removed after it.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "German locale unavailable";
    ::unsetenv("LOCPATH");
    // Proves that the decimal comma is in force: parsing 1.5 must stop at the full stop and give
    // 1. Otherwise the checks below would pass without testing anything.
    ASSERT_EQ(std::atof("1.5"), 1.0) << "the locale must read a full stop as the end of a number";

    ASSERT_TRUE(Deserialize(m_param, Write(LIDAR_PARAMETER_FILE, OperatingXml("<value>12.9</value>"))));
    // Locale-dependent reading would give -10 here and 10 for the next angle.
    EXPECT_EQ(m_param->lidar_param.view.perspectives[0], -10.5f);
    EXPECT_EQ(m_param->lidar_param.view.perspectives[4], 10.25f);
    EXPECT_EQ(m_param->lidar_param.temprature, 12u);

    const std::string written = m_dir / "Written-LidarParameter.xml";
    ASSERT_TRUE(Serialize(m_param, written));
    // The writer is checked under the same locale, where ordinary formatted output would put a
    // comma in -10.5.
    EXPECT_NE(rangix::test::ReadFile(written).find("<Interval_Angle_1>-10.500000</Interval_Angle_1>"),
              std::string::npos);
}

}  // namespace
}  // namespace tovan::lidar::config
