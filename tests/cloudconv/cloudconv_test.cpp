// cloudconv run as a process on files in a temporary working directory.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rangix/Version.h>
#include <rangix/io/BinFile.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/io/PCDFile.h>

#include "Velka1Header.h"
#include "support/Captures.h"
#include "support/Packets.h"
#include "support/TempDir.h"

namespace cloudconv {
namespace {

namespace fs = std::filesystem;
using rangix::test::ReadFile;
using rangix::test::TempDir;
using rangix::test::WriteFile;
using tovan::lidar::VelkaFileHeader;
using tovan::lidar::VelkaFPGAData;

// A run's result as the tests see it. The streams are compared as text, so a report's wording,
// order and line ends are part of what is tested.
struct Outcome {
    // An exit status lies between 0 and 255, so -1 remains only when the child could not be
    // started or ended by a signal, for example at the deadline. It then matches none of the
    // expected statuses.
    int status = -1;
    std::string out;
    std::string err;
};

/// What the child process changes about itself before it becomes cloudconv.
struct ChildLimits {
    // Tests fill these members by position, for example {RLIM_INFINITY, true} for an unprivileged
    // child and {4096, false} for a size limit. A new member therefore belongs at the end.
    rlim_t file_size = RLIM_INFINITY;       ///< larger writes fail with EFBIG, as on a full disk
    bool unprivileged = false;              ///< without root's right to ignore permission bits
    bool remove_working_directory = false;  ///< run in a sub-directory of `cwd` removed before it starts
    bool one_core = false;                  ///< may run on one core only, so it writes on its reading thread
};

/// Keeps the calling process to the first core it may run on; false when it cannot.
bool KeepToOneCore() {
    cpu_set_t allowed;
    // A pid of 0 means the calling thread. The mask is asked for first because a container or
    // taskset may already have excluded some cores, core 0 among them.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        // Choosing a core outside the allowed mask could make the set call fail, so excluded ones
        // are passed over. With cores 4 to 7 allowed, the loop settles on core 4.
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
    // Reached only when the mask names no core at all. The caller then ends the child with 127
    // instead of running it unconfined.
    return false;
}

/// Exit status of a child that was to run unprivileged but could not give up root's rights.
constexpr int kCannotDropPrivileges = 125;
/// A hanging conversion is killed after this long and counts as a failure.
constexpr unsigned kDeadlineSeconds = 120;

/// Runs cloudconv in `cwd` with `args`, its standard streams captured in files.
Outcome RunCloudconv(const fs::path& cwd, const std::vector<std::string>& args,
                     const ChildLimits& limits = {}) {
    // The capture files lie in the working directory itself. They are removed before the function
    // returns, because some tests list that directory and expect only their own entries.
    const fs::path out_path = cwd / ".stdout";
    const fs::path err_path = cwd / ".stderr";
    // The first element becomes argv[0]. The help text prints it in its usage line, which is why
    // the help test expects CLOUDCONV_PATH there.
    std::vector<std::string> argv_strings{CLOUDCONV_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_strings, which must not change from here on: growing it would
    // move the strings and leave argv dangling.
    for (auto& s : argv_strings) argv.push_back(s.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Both files are opened before the change of directory, so a relative `cwd` still
        // resolves, and before the working directory may be removed or limits set.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The status 127 marks a child whose set-up failed. Tests expect 0, 1 or 3, so such a run
        // fails its test instead of passing for a result of cloudconv.
        if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        // A directory cannot be removed under the name ".", so the child steps into it and removes
        // it through its parent. Afterwards the process has a working directory without a path,
        // and asking for its name fails.
        if (limits.remove_working_directory &&
            (mkdir("gone", 0755) != 0 || chdir("gone") != 0 || rmdir("../gone") != 0))
            _exit(127);
        // From here on the program's output goes to the files. Descriptors 1 and 2 stay open
        // across exec.
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The default action of SIGALRM ends the process, so WIFEXITED is false below and the
        // status stays -1.
        alarm(kDeadlineSeconds);  // survives exec: a hang ends in SIGALRM
        if (limits.one_core && !KeepToOneCore()) _exit(127);
        // The limit holds for each file the child writes, the captured standard output and error
        // included, so a test must choose one that leaves room for the reports.
        if (limits.file_size != RLIM_INFINITY) {
            // An ignored signal stays ignored across exec, whereas a handler would be reset to the
            // default. That is why the signal is ignored and not caught.
            signal(SIGXFSZ, SIG_IGN);  // an oversized write then fails with EFBIG instead of killing
            const struct rlimit limit = {limits.file_size, limits.file_size};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        // Permission bits do not stop root. Taking the capabilities that override them out of the bounding
        // set makes the program run as root without them; becoming another user instead would also lock
        // it out of a build tree under a private directory.
        if (limits.unprivileged && geteuid() == 0 &&
            (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
             prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
            // A status of its own lets the test tell this case from a real failure and skip itself
            // through SKIP_IF_STILL_PRIVILEGED.
            _exit(kCannotDropPrivileges);
        }
        // On success this call does not return, so the line after it is reached only when the
        // program could not be started.
        execv(argv[0], argv.data());
        // _exit leaves out the exit handlers and stream buffers copied from the test process. With
        // exit, buffered test output could appear twice.
        _exit(127);
    }
    Outcome outcome;
    int status = 0;
    // If fork failed, pid is -1 and nothing is waited for. A child ended by a signal fails
    // WIFEXITED. Both cases leave the status at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    // Read only after waitpid, when the child has ended and its output is complete.
    outcome.out = ReadFile(out_path);
    outcome.err = ReadFile(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return outcome;
}

// Builds one parameter element: the name SeedDac with the value 0 gives
// <SeedDac><v>0</v></SeedDac>, indented by two spaces. Values are inserted without escaping, so
// they must not contain characters special to XML.
std::string Section(const std::string& name, const std::vector<std::string>& values) {
    std::string xml = "  <" + name + ">";
    for (const auto& v : values) xml += "<v>" + v + "</v>";
    return xml + "</" + name + ">\n";
}

// Wraps sections into a complete file. Given just one section it yields well-formed XML that lacks
// the others, which the tests use as a parameter file the library has to reject.
std::string Document(const std::string& sections) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<LidarParameterInfo>\n" + sections +
           "</LidarParameterInfo>\n";
}

// Identity geometry: every angle 0, distance model the identity, left channel a = 1, b = 2500.
std::string CalibrationXml() {
    // FramePacket sends the raw elevation 2500, the same number as b in the
    // RadianTransformParameter section. Whoever changes one should look at the other, since the
    // tests count on each of its groups giving a point.
    return Document(Section("CheckAlgorithmParameter", {"0", "1", "0", "0", "1", "0"}) +
                    Section("CheckOffsetParameter", {"0", "0", "0"}) +
                    Section("CheckParameter", std::vector<std::string>(25, "0")) +
                    Section("KParameter", {"1"}) +
                    Section("CheckZeroRangeParameter", {"36", "-36", "36", "-36"}) +
                    Section("RadianTransformParameter", {"1", "2500", "0", "0"}) +
                    Section("CheckDistanceParameter", {"0", "0", "0", "0", "0", "0"}));
}

// SetUp writes this as config/LimitParameter.xml. Tests of rejected files overwrite it, and
// CloudconvVelka1 deletes it to show that Velka 1 recordings convert without it.
std::string LimitXml() {
    return Document(Section("EchoParameter", {"1", "3"}) + Section("FactorParameter", {"1", "10"}) +
                    Section("LimitParameter", {"500", "100", "10"}) +
                    Section("TimeControlParameter", {"100", "0"}) + Section("DistanceParameter", {"300"}) +
                    Section("PermissionsParameter", {"0"}));
}

/// Operating parameters of a Velka 1 recording: frame rate 3, level 4, factor 10, pulse width 1, 2 echoes.
std::string OperatingXml() {
    // The ten view field values are four step counts, five angles and the frame rate.
    // MatchingVelka1Header repeats these and the laser and echo values, so a change here has to be
    // made there as well, or the conversion refuses the recording because its header differs.
    return Document(
        Section("ViewFieldParameter", {"10", "20", "30", "40", "-10", "-5", "0", "5", "10", "3"}) +
        Section("LaserParameter", {"4", "10", "1"}) + Section("LaserEchoNumber", {"2"}) +
        Section("Temprature", {"25"}) + Section("SeedDac", {"0"}) + Section("DcThreshold", {"0", "0", "0"}) +
        Section("TimeWin", {"0", "100"}) + Section("SourceDataType", {"0"}));
}

/// The 28-byte header that the operating parameters above describe.
FileHeader MatchingVelka1Header() {
    FileHeader h;
    // The fields are hex digits, read from the lowest: 0 type, 4 level, A factor 10, 1 pulse
    // width, 2 echoes, 3 frame rate.
    h.meta_data = 0x00321A40;  // type 0, level 4, factor 10, pulse width 1, 2 echoes, frame rate 3
    // The steps are single bytes here although the XML holds them as text. Together, steps and
    // angles take 4 + 20 of the header's 28 bytes.
    const uint8_t steps[4] = {10, 20, 30, 40};
    std::memcpy(h.steps, steps, sizeof steps);
    const float angles[5] = {-10, -5, 0, 5, 10};
    std::memcpy(h.angles, angles, sizeof angles);
    return h;
}

// A packet whose groups all carry the same values, so its points share one distance. The direction
// flag decides the frames: a packet whose flag differs from the one before it is the last packet
// of the current frame.
VelkaFPGAData FramePacket(bool flag, uint32_t distance = 1000) {
    rangix::test::GroupFields g;
    g.azimuth = 2520;
    g.raw_elevation = 2500;
    g.distance = distance;
    g.pulse_width = 100;
    auto packet = rangix::test::MakePacket(0, g);
    rangix::test::SetDirection(packet, flag);
    return packet;
}

// The number of points one FramePacket yields. A frame of two packets therefore holds 2 x 143 =
// 286 points.
constexpr std::size_t kGroups = 143;

/// Direction flags 0 1 1 0 0: frames of 2, 2 and 1 packets, the last one still open at the end.
std::vector<VelkaFPGAData> ThreeFrames() {
    // The second packet flips the flag and closes the first frame. The third keeps it, the fourth
    // flips it back and closes the second frame, and the fifth is left alone in the open frame,
    // which a conversion counts as a third point cloud.
    return {FramePacket(false), FramePacket(true), FramePacket(true), FramePacket(false), FramePacket(false)};
}

/// Direction flags 0 1: one frame, then an empty one under construction, which is no frame.
std::vector<VelkaFPGAData> FrameThenEmpty() { return {FramePacket(false), FramePacket(true)}; }

/// Direction flags 0 1 0 0, the third packet without a valid group: a frame, an empty completed frame and
/// an open frame with points.
std::vector<VelkaFPGAData> EmptyFrameBetweenTwo() {
    rangix::test::GroupFields nothing;  // raw elevation 0: no elevation index, no point
    // Only the azimuth is set, so the packet is a well-formed record that moves the frame division
    // along without adding points.
    nothing.azimuth = 2520;
    auto empty = rangix::test::MakePacket(0, nothing);
    rangix::test::SetDirection(empty, false);
    // The second packet closes frame 0. The empty third one flips the flag again and so forms
    // frame 1 by itself, and the fourth, with its flag unchanged, is the open frame 2.
    return {FramePacket(false), FramePacket(true), empty, FramePacket(false)};
}

// The info tests look for these three numbers in the text and JSON reports. The fields left at
// their defaults show up there as zeros, for example laser level 0.
VelkaFileHeader Velka2Header() {
    VelkaFileHeader h;
    h.frame_number = 10;
    h.echo_number = 1;
    h.factor_number = 5;
    return h;
}

// Builds a whole Velka 2 file and cuts off its header, which leaves the records exactly as they
// lie in a recording, ready to follow a header of the other kind.
std::string Records(const std::vector<VelkaFPGAData>& packets) {
    return rangix::test::SourceFileBytes(VelkaFileHeader(), packets).substr(sizeof(VelkaFileHeader));
}

// The header is copied as raw memory, since its layout in the struct is the layout in the file.
// The records then begin at byte 28, not at 60 as behind a VelkaFileHeader.
std::string Velka1Bytes(const FileHeader& header, const std::vector<VelkaFPGAData>& packets) {
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + Records(packets);
}

// Gives bare names of one level only, files and directories alike. A missing directory makes the
// iterator throw, which fails the test.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorting compares bytes, so expected lists put digits before
    // capitals and capitals before small letters: 2024-05-01, Source000001, day.pcap.
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a fresh fixture and with it a working directory of its own, holding config/ and
// rec/. Neither "converted" nor "out" is made here, so their absence after a run proves that
// cloudconv wrote nothing there.
class Cloudconv : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(dir.path() / "config");
        // The two file names are the ones cloudconv looks for in its configuration folder, by
        // default config/ under the working directory.
        WriteFile(dir.path() / "config/LidarCheckParameter.xml", CalibrationXml());
        WriteFile(dir.path() / "config/LimitParameter.xml", LimitXml());
        fs::create_directory(dir.path() / "rec");
    }

    // Returns the path relative to the working directory, which is how it is given to -s and how
    // it appears in the reports. The file itself is written through the absolute path.
    std::string AddVelka2(const std::string& name,
                          const std::vector<VelkaFPGAData>& packets = ThreeFrames()) {
        const std::string path = "rec/" + name;
        WriteFile(dir.path() / path, rangix::test::SourceFileBytes(Velka2Header(), packets));
        return path;
    }

    Outcome Run(const std::vector<std::string>& args, const ChildLimits& limits = {}) {
        return RunCloudconv(dir.path(), args, limits);
    }
    /// Lets an unprivileged child read everything in the working directory whatever the umask; the
    /// permissions a test takes away afterwards are the only ones that stop it.
    void OpenToEveryone() {
        const auto read = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
        const auto search = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        // The recursive iterator below does not yield its own starting directory, so that one is
        // opened separately.
        fs::permissions(dir.path(), read | search, fs::perm_options::add);
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            // Permissions are only added, never taken away. Directories also need the search bit
            // before a file inside them can be reached.
            fs::permissions(e.path(), e.is_directory() ? read | search : read, fs::perm_options::add);
        }
    }
    // The test process does not share the child's working directory, so it needs full paths for
    // its own file access. Arguments to cloudconv stay relative.
    fs::path Path(const std::string& relative) const { return dir.path() / relative; }

    TempDir dir;
};

TEST_F(Cloudconv, HelpNeedsNoOtherOption) {
    const auto r = Run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the start, so comparing the result with 0 is a test
    // for a prefix. The tests below use the same form throughout.
    EXPECT_EQ(r.out.rfind(" - LiDAR Cloudconv\nUsage:\n  " CLOUDCONV_PATH " [OPTION...]\n", 0), 0u) << r.out;
    for (const char* line :
         {"  -s, --source arg    LiDAR source data file\n",
          "Output format(vk|bin|pcd|txt|pcap|mcap|las), in any",
          "cloudconv info [--json] [--udp-port N] PATH...", "  -h, --help          Print usage\n",
          "      --udp-port arg  UDP destination port of the measurement datagrams"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    EXPECT_NE(
        r.out.find("\nNote: LidarCheckParameter.xml and LimitParameter.xml have to be put under "
                   "[current_path]/config/ \nLimitParameter.xml is required for data from Velka 2 only.\n"
                   "e.g. cloudconv -s Source00.vk -p LidarParameter.xml -f vk\n"
                   "     cloudconv -s Source00.vk -o ./converted -f bin\n"),
        std::string::npos);
    EXPECT_NE(
        r.out.find("Exit status: 0 all converted; 1 an error; 3 all converted, but damaged records were "
                   "skipped (each reported on standard error)\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("default"), std::string::npos);
    // Asking for help must not create the default output folder as a side effect.
    EXPECT_FALSE(fs::exists(Path("converted")));
}

TEST_F(Cloudconv, VersionIsTheLibraryVersion) {
    const auto r = Run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The expected text comes from the library linked into the test, so it needs no edit when the
    // version changes.
    EXPECT_EQ(r.out, std::string("cloudconv ") + tovan::lidar::GetVersion() + "\n");
    EXPECT_FALSE(fs::exists(Path("converted")));
}

// Before, the library's logging set-up threw while looking for the working directory and the program
// aborted before main.
TEST_F(Cloudconv, HelpWorksWithoutAWorkingDirectory) {
    // The third member asks for the removed working directory. There is no size limit, and
    // privileges are kept.
    const auto r = RunCloudconv(dir.path(), {"-h"}, {RLIM_INFINITY, false, true});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" - LiDAR Cloudconv\nUsage:"), std::string::npos) << r.out;
}

// One rejected command line. `why` also becomes part of the test's name, so it may hold only
// letters, digits and underscores. `message` is compared with the beginning of standard error, not
// with the whole of it.
struct Refusal {
    const char* why;
    std::vector<std::string> args;
    const char* message;
};

// GoogleTest finds this function by argument-dependent lookup and prints the short reason in place
// of the struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.why; }

class CloudconvRefusal : public Cloudconv, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CloudconvRefusal, PrintsMessageAndHelpAndTouchesNothing) {
    // A good recording is present, so a refusal can only come from the arguments.
    AddVelka2("Source000001.vk");
    const auto r = Run(GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(GetParam().message, 0), 0u) << r.err;
    EXPECT_NE(r.out.find(" - LiDAR Cloudconv\nUsage:"), std::string::npos);
    // The "param file:" line is printed once the conversion has accepted its arguments. Its
    // absence shows that the refusal came before any work.
    EXPECT_EQ(r.out.find("param file:"), std::string::npos);
    // Some rows name -o out and others leave the default, so both folders are checked.
    EXPECT_FALSE(fs::exists(Path("converted")));
    EXPECT_FALSE(fs::exists(Path("out")));
}

// Arguments are counted after the program name, so in the last row the long option is argument 3.
// It has 2 + 100000 + 4 = 100006 characters, far over the limit of 4096. The rows whose reason
// comes from the option parser check only the fixed beginning of the message.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudconvRefusal,
    ::testing::Values(Refusal{"no_source", {"-f", "bin"}, "pcd_file is unset or file doesn't exist\n"},
                      Refusal{"missing_source",
                              {"-s", "rec/none.vk", "-f", "bin"},
                              "pcd_file is unset or file doesn't exist\n"},
                      Refusal{"missing_param_file",
                              {"-s", "rec", "-p", "none/LidarParameter.xml", "-f", "bin"},
                              "param_file doesn't exist\n"},
                      Refusal{"vk_output_without_param",
                              {"-s", "rec", "-o", "out"},
                              "-f vk rewrites Velka 1 recordings and needs their parameter file (-p); for "
                              "Velka 2 data choose another format: bin, pcd, txt, pcap, mcap, las\n"},
                      Refusal{
                          "unknown_format",
                          {"-s", "rec", "-f", "laz", "-o", "out"},
                          "unknown output format 'laz'; choose one of vk, bin, pcd, txt, pcap, mcap, las\n"},
                      Refusal{"unknown_pcd_layout",
                              {"-s", "rec", "-f", "pcd", "--pcd-layout", "xyzrgb"},
                              "unknown PCD layout 'xyzrgb'; choose intensity or rgb\n"},
                      Refusal{"format_of_no_letters",
                              {"-s", "rec", "-f", "", "-o", "out"},
                              "unknown output format ''; choose one of"},
                      Refusal{"option_without_argument", {"-f", "bin", "-s"}, "error parsing options: "},
                      // The option parser's regular expression would recurse once per character.
                      Refusal{"argument_of_a_hundred_thousand_characters",
                              {"-f", "bin", "--" + std::string(100000, 's') + "=rec"},
                              "error parsing options: argument 3 is longer than 4096 characters\n"}),
    [](const auto& info) { return std::string(info.param.why); });

TEST_F(Cloudconv, UnknownOptionsAreIgnored) {
    AddVelka2("Source000001.vk");
    // The stray word after the unknown option must not disturb the run either.
    EXPECT_EQ(Run({"-s", "rec", "-f", "bin", "--colour", "red"}).status, 0);
}

// A folder is searched with its sub-folders, as the recorder lays them out (raw_data/<date>/), and the
// tree is mirrored under -o, whose missing parents are made.
TEST_F(Cloudconv, DirectoryTreeOfRecordingsToBin) {
    // The files are made out of order, and one stem occurs in two folders. The run must sort them
    // and keep equal stems apart by mirroring the folders.
    AddVelka2("Source000002.vk");
    // Only the first of its two frames counts, because the one under construction is empty. The
    // report therefore says 1 point cloud, and the folder holds a single file.
    AddVelka2("Source000001.vk", FrameThenEmpty());
    // Its extension is not that of a recording, so it must appear neither in the reports nor in
    // the output.
    WriteFile(Path("rec/notes.txt"), "not a recording");
    fs::create_directories(Path("rec/2024-05-01/deeper"));
    AddVelka2("2024-05-01/Source000001.vk");
    AddVelka2("2024-05-01/deeper/Source000003.vk");
    const auto r = Run({"-s", "rec", "-f", "bin", "-o", "new/out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole text is compared, which fixes the order too: paths are sorted by bytes, so the
    // dated folder comes before the files whose names begin with S.
    EXPECT_EQ(r.out,
              "source folder: rec\nparam file: \n"
              "Source file(rec/2024-05-01/Source000001.vk) contains 3 point clouds\n"
              "Source file(rec/2024-05-01/deeper/Source000003.vk) contains 3 point clouds\n"
              "Source file(rec/Source000001.vk) contains 1 point clouds\n"
              "Source file(rec/Source000002.vk) contains 3 point clouds\n");
    EXPECT_EQ(Listing(Path("new/out")),
              (std::vector<std::string>{"2024-05-01", "Source000001", "Source000002"}));
    EXPECT_EQ(Listing(Path("new/out/2024-05-01")), (std::vector<std::string>{"Source000001", "deeper"}));
    EXPECT_EQ(Listing(Path("new/out/2024-05-01/deeper/Source000003")).size(), 3u);
    EXPECT_EQ(Listing(Path("new/out/Source000001")), (std::vector<std::string>{"0000.bin"}));
    EXPECT_EQ(Listing(Path("new/out/Source000002")),
              (std::vector<std::string>{"0000.bin", "0001.bin", "0002.bin"}));
    tovan::lidar::PointCloud<tovan::lidar::PointXYZI> cloud;
    tovan::lidar::ReadPointCloudFromBin(Path("new/out/Source000002/0001.bin"), cloud, 0);
    // Frame 1 of ThreeFrames has two packets, so 286 points are expected.
    ASSERT_EQ(cloud.size(), 2 * kGroups);
    EXPECT_GT(cloud[0].head<3>().norm(), 0.0f);  // calibrated, not left at the origin
}

/// A capture of `packets` on Ethernet, with other traffic between them, one millisecond apart.
std::string CaptureOf(const std::vector<VelkaFPGAData>& packets) {
    using rangix::test::Frame;
    using rangix::test::IPv4Datagram;
    using rangix::test::Link;
    // Only the other traffic names a port. The measurement datagrams keep the default fields, and
    // the reports show them as sent to UDP port 2368.
    rangix::test::DatagramFields other;
    other.dst_port = 53;
    std::vector<rangix::test::CapturedPacket> captured;
    // Nanoseconds since the Unix epoch. The info tests expect exactly this instant, written as
    // UTC, for the first packet.
    uint64_t time = 1'700'000'000'000'000'000u;
    for (const auto& packet : packets) {
        captured.push_back(
            {Frame(Link::Ethernet, IPv4Datagram(rangix::test::PacketBytes(packet))), -1, time});
        // Carries the same time as the measurement packet before it. A capture of five packets
        // thus holds ten datagrams, five of them foreign.
        captured.push_back({Frame(Link::Ethernet, IPv4Datagram("query", other)), -1, time});
        // One millisecond in nanoseconds. Five packets span four steps, hence the duration of
        // 0.004 s that the info tests expect.
        time += 1'000'000;
    }
    return rangix::test::PcapFile(Link::Ethernet, captured);
}

// A capture converts to the frames its packets make in a recording; its other traffic is reported.
TEST_F(Cloudconv, CaptureConvertsToTheFramesOfTheSamePacketsRecorded) {
    AddVelka2("Source000001.vk");
    WriteFile(Path("rec/day.pcap"), CaptureOf(ThreeFrames()));
    const auto r = Run({"-s", "rec", "-f", "bin", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Capitals sort before small letters, so Source000001.vk is reported before day.pcap. The port
    // is named for the capture only.
    EXPECT_EQ(r.out,
              "source folder: rec\nparam file: \n"
              "Source file(rec/Source000001.vk) contains 3 point clouds\n"
              "Source file(rec/day.pcap) contains 3 point clouds\n"
              "ReadPointCloudsFromCapture: rec/day.pcap: measurement packets read from UDP port 2368\n");
    // One skipped query per measurement packet. Foreign traffic is reported but is not damage, so
    // the status remains 0 and not 3.
    EXPECT_EQ(r.err, "ReadPointCloudsFromCapture: rec/day.pcap: 5 packets skipped, UDP to another port\n");
    for (const char* frame : {"0000.bin", "0001.bin", "0002.bin"}) {
        EXPECT_EQ(ReadFile(Path("out/day") / frame), ReadFile(Path("out/Source000001") / frame)) << frame;
    }
    // Two empty files would also compare equal above. This makes sure that there was something to
    // compare.
    EXPECT_GT(fs::file_size(Path("out/day/0000.bin")), 0u);
}

TEST_F(Cloudconv, CaptureOfAnotherPortIsReadWithUdpPort) {
    WriteFile(Path("rec/day.pcap"), CaptureOf(ThreeFrames()));
    // Port 53 carries only the queries. A port given explicitly is taken at its word: the
    // measurement packets on 2368 are mentioned in a hint but not converted, unlike in a run
    // without the option.
    const auto r = Run({"-s", "rec/day.pcap", "-f", "bin", "-o", "out", "--udp-port", "53"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("Source file(rec/day.pcap) contains 0 point clouds"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("5 packets skipped, UDP to the port but not a measurement packet"),
              std::string::npos);
    EXPECT_NE(r.err.find("Error: nothing converted from rec/day.pcap: no measurement packet went to UDP port "
                         "53; the capture's measurement packets went to 2368 (5 packets): read it with "
                         "--udp-port 2368\n"),
              std::string::npos)
        << r.err;
    // 70000 does not fit into the 16 bits of a UDP port, whose largest value is 65535.
    EXPECT_NE(Run({"-s", "rec/day.pcap", "-f", "bin", "--udp-port", "70000"})
                  .err.find("udp-port must be from 1 to 65535"),
              std::string::npos);
}

/// A capture of `packets` sent to `port`, with a DNS query before each.
std::string CaptureToPort(const std::vector<VelkaFPGAData>& packets, uint16_t port) {
    using rangix::test::Frame;
    using rangix::test::IPv4Datagram;
    using rangix::test::Link;
    // Unlike in CaptureOf, the measurement datagrams name their port here, so a capture of a
    // scanner on another port can be made.
    rangix::test::DatagramFields to_port;
    to_port.dst_port = port;
    rangix::test::DatagramFields dns;
    dns.dst_port = 53;
    std::vector<rangix::test::CapturedPacket> captured;
    uint64_t time = 1'700'000'000'000'000'000u;
    for (const auto& packet : packets) {
        // The query comes before each packet, so the first datagram in the file is a foreign one.
        // With no packets the loop adds no queries either, and the result is a capture that holds
        // nothing.
        captured.push_back({Frame(Link::Ethernet, IPv4Datagram("query", dns)), -1, time});
        captured.push_back(
            {Frame(Link::Ethernet, IPv4Datagram(rangix::test::PacketBytes(packet), to_port)), -1, time});
        time += 1'000'000;
    }
    return rangix::test::PcapFile(Link::Ethernet, captured);
}

// The second scanner of a pair streams to 2369: its capture converts without naming the port, and the
// port is named.
TEST_F(Cloudconv, CaptureOnAnotherPortIsFoundAndNamed) {
    WriteFile(Path("rec/second.pcap"), CaptureToPort(ThreeFrames(), 2369));
    // No --udp-port is given, so the program has to find 2369 from the contents.
    const auto r = Run({"-s", "rec/second.pcap", "-f", "bin", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "pcap file: rec/second.pcap\nparam file: \n"
              "Source file(rec/second.pcap) contains 3 point clouds\n"
              "ReadPointCloudsFromCapture: rec/second.pcap: measurement packets read from UDP port 2369\n");
    EXPECT_EQ(Listing(Path("out/second")).size(), 3u);
}

// One input that yields no points, with extra arguments and the part of the error text that names
// the cause.
struct NothingCase {
    const char* why;
    std::string file;      ///< in rec/
    std::string contents;  ///< of the file
    std::vector<std::string> args;
    std::string hint;  ///< on standard error
};

void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.why; }

class CloudconvNothingConverted : public Cloudconv, public ::testing::WithParamInterface<NothingCase> {};

// A recording that yields no point ends the run with status 1 and says why, whatever the format.
TEST_P(CloudconvNothingConverted, IsAnErrorWithTheLikelyCause) {
    const auto& c = GetParam();
    WriteFile(Path("rec/" + c.file), c.contents);
    // Frame files and packet copies are both covered. The runs share one output folder, and each
    // of them must end with status 1.
    for (const char* format : {"bin", "pcd", "pcap"}) {
        std::vector<std::string> args = {"-s", "rec/" + c.file, "-f", format, "-o", "out"};
        // The row's own arguments, such as --udp-port, follow the common ones.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Run(args);
        EXPECT_EQ(r.status, 1) << format << ": " << r.out << r.err;
        // The hint is searched for anywhere in the text, because other reports may come before it.
        EXPECT_NE(r.err.find(c.hint), std::string::npos) << format << ": " << r.err;
    }
}

// A correct Velka 1 file. It fails in its test only because -p is left out, so its 28-byte header
// is read as one of the other kind.
std::string Velka1Recording() { return Velka1Bytes(MatchingVelka1Header(), ThreeFrames()); }

// The first row gives the port explicitly, which keeps the program from finding 2369 by itself. In
// the second row the packet list is empty, so the capture has no datagram at all.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudconvNothingConverted,
    ::testing::Values(
        NothingCase{
            "capture_to_another_port",
            "day.pcap",
            CaptureToPort(ThreeFrames(), 2369),
            {"--udp-port", "2368"},
            "Error: nothing converted from rec/day.pcap: no measurement packet went to UDP port 2368; "
            "the capture's measurement packets went to 2369 (5 packets): read it with --udp-port 2369"},
        NothingCase{"empty_capture",
                    "day.pcap",
                    CaptureToPort({}, 2368),
                    {},
                    "Error: nothing converted from rec/day.pcap: the capture holds no packet"},
        NothingCase{"recording_without_packets",
                    "Source000001.vk",
                    rangix::test::SourceFileBytes(Velka2Header(), {}),
                    {},
                    "Error: nothing converted from rec/Source000001.vk: it holds no measurement packet"},
        NothingCase{"velka1_recording_without_p",
                    "Source000001.vk",
                    Velka1Recording(),
                    {},
                    "Hint: rec/Source000001.vk looks like a Velka 1 recording (its records follow a 28-byte "
                    "header): convert it with -p"}),
    [](const auto& info) { return std::string(info.param.why); });

// One file name and the label expected for it in the first line of output.
struct LabelCase {
    const char* why;
    std::string source;  ///< as given with -s; made in the working directory
    std::string label;   ///< the first line's label
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.why; }

class CloudconvExtensions : public Cloudconv, public ::testing::WithParamInterface<LabelCase> {};

// Recordings are known by their extensions in any case, and the first line says what -s named.
TEST_P(CloudconvExtensions, AreMatchedInAnyCaseAndNamed) {
    const auto& c = GetParam();
    // The library's own test of the name decides which contents are written. The file does not
    // exist yet at this point.
    if (tovan::lidar::IsCaptureFile(c.source)) {
        // The upper-case pcapng case also receives the bytes that PcapFile makes. It checks the
        // name's recognition and label, not the other capture format.
        WriteFile(Path(c.source), CaptureOf(ThreeFrames()));
    } else {
        WriteFile(Path(c.source), rangix::test::SourceFileBytes(Velka2Header(), ThreeFrames()));
    }
    const auto r = Run({"-s", c.source, "-f", "bin", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the beginning is compared, because for a capture a further line about the UDP port
    // follows.
    EXPECT_EQ(r.out.rfind(c.label + ": " + c.source + "\nparam file: \nSource file(" + c.source +
                              ") contains 3 point clouds\n",
                          0),
              0u)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, CloudconvExtensions,
                         ::testing::Values(LabelCase{"vk", "rec/a.vk", "vk file"},
                                           LabelCase{"upper_case_vk", "rec/A.VK", "vk file"},
                                           LabelCase{"pcap", "rec/a.pcap", "pcap file"},
                                           LabelCase{"upper_case_pcapng", "rec/A.PCAPNG", "pcapng file"}),
                         [](const auto& info) { return std::string(info.param.why); });

TEST_F(Cloudconv, ConfigFolderIsNamedWithConfig) {
    AddVelka2("Source000001.vk");
    // With the default folder gone the first run must fail. This proves that the second one
    // succeeds because of --config.
    fs::rename(Path("config"), Path("calibration"));
    auto r = Run({"-s", "rec", "-f", "bin", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    r = Run({"-s", "rec", "-f", "bin", "-o", "out", "--config", "calibration"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Listing(Path("out/Source000001")).size(), 3u);
    // A folder that does not exist is refused with a message of its own, distinct from that for a
    // missing file inside an existing folder.
    r = Run({"-s", "rec", "-f", "bin", "-o", "out", "--config", "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("config folder doesn't exist: missing\n", 0), 0u) << r.err;
}

// -f pcap copies the measurement packets with their capture times, from a recording or a capture.
TEST_F(Cloudconv, PcapOutputHoldsThePacketsAndTheirTimes) {
    // The same packets go into a recording and into a capture, so one loop can check both outputs.
    const auto packets = ThreeFrames();
    AddVelka2("Source000001.vk", packets);
    WriteFile(Path("rec/day.pcap"), CaptureOf(packets));
    const auto r = Run({"-s", "rec", "-f", "pcap", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Source file(rec/Source000001.vk) contains 5 measurement packets, written to "
                         "out/Source000001.pcap\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Listing(Path("out")), (std::vector<std::string>{"Source000001.pcap", "day.pcap"}));
    // Each packet is compared byte for byte and in order. After the last one the reader must
    // report the end, and nothing skipped, so the queries of the source capture were not copied.
    for (const char* name : {"out/Source000001.pcap", "out/day.pcap"}) {
        tovan::lidar::CapturePacketReader reader(Path(name).string());
        VelkaFPGAData packet;
        uint64_t ns = 0;
        std::vector<uint64_t> times;
        for (const auto& expected : packets) {
            ASSERT_TRUE(reader.Next(packet, ns)) << name;
            EXPECT_EQ(std::memcmp(&packet, &expected, sizeof packet), 0) << name;
            times.push_back(ns);
        }
        EXPECT_FALSE(reader.Next(packet, ns)) << name;
        EXPECT_EQ(reader.Status().Skipped(), 0u) << name;
        if (std::string(name) == "out/day.pcap") {
            // The fifth packet was captured four steps of 1,000,000 ns after the first. Times are
            // checked for the capture only.
            EXPECT_EQ(times[4], 1'700'000'000'004'000'000u);
        }
    }
    // The capture written over the capture it was read from would destroy it.
    const auto same = Run({"-s", "rec/day.pcap", "-f", "pcap", "-o", "rec"});
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("is an input file"), std::string::npos) << same.err;
    // The refusal has to come before the file is opened for writing, which would already have
    // truncated it.
    EXPECT_EQ(ReadFile(Path("rec/day.pcap")), CaptureOf(packets));
}

/// Measurement packets in a capture that cloudconv wrote.
std::size_t PacketsIn(const fs::path& capture) {
    // Counts by reading to the end. Next returns false once no measurement packet is left.
    tovan::lidar::CapturePacketReader reader(capture.string());
    VelkaFPGAData packet;
    uint64_t ns = 0;
    std::size_t packets = 0;
    while (reader.Next(packet, ns)) ++packets;
    return packets;
}

struct SameStemCase {
    const char* format;
    std::vector<std::string> outputs;  ///< the listing of the output directory
};

void PrintTo(const SameStemCase& c, std::ostream* os) { *os << c.format; }

class CloudconvSameStem : public Cloudconv, public ::testing::WithParamInterface<SameStemCase> {};

// a.vk and a.pcap would share an output: both keep their extensions in its name (the others keep their
// stems), and converted side by side neither is mixed with the other or lost.
TEST_P(CloudconvSameStem, OutputsKeepTheExtensionsAndStaySeparateUnderJobs) {
    const std::string format = GetParam().format;
    // The two inputs named "a" differ on purpose: 5 packets in three frames against 2 packets in
    // one frame. Outputs that were swapped or mixed would show wrong counts.
    AddVelka2("a.vk", ThreeFrames());
    WriteFile(Path("rec/a.pcap"), CaptureOf(FrameThenEmpty()));
    AddVelka2("b.vk");
    // Two files at a time, so that outputs of the same stem are being written together.
    const auto r = Run({"-s", "rec", "-f", format, "-o", "out", "-j", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Listing(Path("out")), GetParam().outputs);
    if (format == "pcap") {
        EXPECT_EQ(PacketsIn(Path("out/a.vk.pcap")), 5u);
        EXPECT_EQ(PacketsIn(Path("out/a.pcap.pcap")), 2u);
    } else if (format == "mcap") {
        // The contents of the MCAP files are not read here. Their sizes suffice to tell the larger
        // recording from the smaller.
        EXPECT_GT(fs::file_size(Path("out/a.vk.mcap")), fs::file_size(Path("out/a.pcap.mcap")));
    } else {
        EXPECT_EQ(Listing(Path("out/a.vk")).size(), 3u);
        EXPECT_EQ(Listing(Path("out/a.pcap")).size(), 1u);  // and the empty open frame, noted
    }
}

// The format is used as the test's name too. In the expected lists, b keeps its plain stem because
// no other input shares it.
INSTANTIATE_TEST_SUITE_P(Formats, CloudconvSameStem,
                         ::testing::Values(SameStemCase{"bin", {"a.pcap", "a.vk", "b"}},
                                           SameStemCase{"las", {"a.pcap", "a.vk", "b"}},
                                           SameStemCase{"pcap", {"a.pcap.pcap", "a.vk.pcap", "b.pcap"}},
                                           SameStemCase{"mcap", {"a.pcap.mcap", "a.vk.mcap", "b.mcap"}}),
                         [](const auto& info) { return std::string(info.param.format); });

TEST_F(Cloudconv, OutputsThatStillMeetRefuseTheRunBeforeAnythingIsWritten) {
    // a.vk and a.pcap share a stem, so both take their full names for the output. The first of
    // these, a.vk, is also the stem of a.vk.pcap, so adding the extensions cannot separate them.
    AddVelka2("a.vk");
    WriteFile(Path("rec/a.pcap"), CaptureOf(ThreeFrames()));
    WriteFile(Path("rec/a.vk.pcap"), CaptureOf(ThreeFrames()));  // its stem is a.vk
    const auto r = Run({"-s", "rec", "-f", "bin", "-o", "out", "-j", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: rec/a.vk and rec/a.vk.pcap would both be written to out/a.vk; rename one of them or "
              "convert them separately\n");
    // The clash is found from the names alone, before the output folder is made or a job started.
    EXPECT_FALSE(fs::exists(Path("out")));
}

class CloudconvDotStem : public Cloudconv, public ::testing::WithParamInterface<const char*> {};

// The stem of "...vk" is "..", of "..vk" ".": as names they would put the frames beside the output
// directory or straight into it. The whole file name is used instead.
TEST_P(CloudconvDotStem, OutputStaysInsideTheOutputDirectory) {
    const std::string format = GetParam();
    AddVelka2("...vk");
    AddVelka2("..vk");
    const auto r = Run({"-s", "rec", "-f", format, "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An output named ".." would put its frames beside out/, where this listing would show them.
    // The capture files of RunCloudconv are already gone by now.
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"config", "out", "rec"}));
    // pcap and mcap give one file per recording, which takes a suffix. The other formats give one
    // folder per recording, named without it.
    const bool per_file = format == "pcap" || format == "mcap";
    const std::string suffix = per_file ? "." + format : "";
    EXPECT_EQ(Listing(Path("out")), (std::vector<std::string>{"...vk" + suffix, "..vk" + suffix}));
    if (!per_file) {
        EXPECT_EQ(Listing(Path("out/...vk")).size(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CloudconvDotStem,
                         ::testing::Values("bin", "pcd", "txt", "las", "pcap", "mcap"));

// A second run into an output folder inside the source folder does not take the first run's outputs
// (here captures) for recordings, nor what a run that died left of a Velka 1 rewrite.
TEST_F(Cloudconv, OutputFolderInsideTheSourceIsNotSearched) {
    AddVelka2("Source000001.vk");
    // The hidden folder imitates what a run that died leaves behind. The recording inside is a
    // good one, so if the search entered the folder it would be converted and listed.
    fs::create_directory(Path("rec/.cloudconv-Ab12Cd"));
    AddVelka2(".cloudconv-Ab12Cd/Source000002.vk");
    const auto first = Run({"-s", "rec", "-f", "pcap", "-o", "rec/out"});
    EXPECT_EQ(first.status, 0) << first.err;
    const auto second = Run({"-s", "rec", "-f", "pcap", "-o", "rec/out"});
    EXPECT_EQ(second.status, 0) << second.err;
    // Had the second run read the first one's captures, its report would have more lines.
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(Listing(Path("rec/out")), std::vector<std::string>{"Source000001.pcap"});
}

TEST_F(Cloudconv, PcdFramesReadBackAndAnEmptyFrameIsANoteNotAnError) {
    // Frame 1 of this recording has no points.
    AddVelka2("Source000001.vk", EmptyFrameBetweenTwo());
    AddVelka2("Source000002.vk");
    const auto r = Run({"-s", "rec", "-f", "pcd"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The note goes to standard error although the status is 0. A script must judge by the status,
    // not by whether that stream is empty.
    EXPECT_EQ(r.err, "frame 1 has no points; nothing written\n");
    EXPECT_NE(r.out.find("Source file(rec/Source000001.vk) contains 3 point clouds\n"), std::string::npos)
        << r.out;
    // The number in a file's name is the frame's index, so an empty frame leaves a gap instead of
    // shifting the later ones.
    EXPECT_EQ(Listing(Path("converted/Source000001")), (std::vector<std::string>{"0000.pcd", "0002.pcd"}));
    EXPECT_EQ(Listing(Path("converted/Source000002")),
              (std::vector<std::string>{"0000.pcd", "0001.pcd", "0002.pcd"}));
    tovan::lidar::PointCloud<tovan::lidar::PointXYZI> cloud;
    tovan::lidar::ReadPointCloudFromPCD(Path("converted/Source000002/0002.pcd"), cloud, 0);
    // Frame 2 is the open one with a single packet, hence 143 points.
    EXPECT_EQ(cloud.size(), kGroups);
}

// The intensity goes into PCL's "intensity" field unless the older "rgb" layout is asked for; both read
// back to the same points.
TEST_F(Cloudconv, PcdLayoutNamesTheFieldOfTheIntensity) {
    AddVelka2("Source000001.vk");
    // Each run pairs its options with the field name expected in the file. The first gives no
    // option and so checks the default, and the third shows that the layout name is matched in any
    // case.
    const std::pair<std::vector<std::string>, std::string> runs[] = {
        {{}, "intensity"}, {{"--pcd-layout", "intensity"}, "intensity"}, {{"--pcd-layout", "RGB"}, "rgb"}};
    std::vector<tovan::lidar::PointCloud<tovan::lidar::PointXYZI>> clouds;
    for (const auto& [option, field] : runs) {
        // The number of clouds read so far names the folder, so the three runs write to out0, out1
        // and out2.
        const std::string out = "out" + std::to_string(clouds.size());
        std::vector<std::string> args{"-s", "rec", "-f", "pcd", "-o", out};
        args.insert(args.end(), option.begin(), option.end());
        const auto r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = Path(out + "/Source000001/0001.pcd");
        // The line breaks on both sides make this a match of the whole header line, so a further
        // field would fail it.
        EXPECT_NE(ReadFile(file).find("\nFIELDS x y z " + field + "\n"), std::string::npos) << field;
        clouds.emplace_back();
        tovan::lidar::ReadPointCloudFromPCD(file, clouds.back(), 0);
    }
    // Without this check, empty clouds would make the comparison below pass without comparing a
    // point.
    ASSERT_FALSE(clouds[0].empty());
    for (const auto& cloud : clouds) {
        ASSERT_EQ(cloud.size(), clouds[0].size());
        for (std::size_t i = 0; i < cloud.size(); ++i) EXPECT_EQ(cloud[i], clouds[0][i]) << i;
    }
}

TEST_F(Cloudconv, TextFramesHoldFourNumbersPerLine) {
    const std::string source = AddVelka2("Source000001.vk");
    const auto r = Run({"-s", source, "-f", "txt", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Listing(Path("out/Source000001")),
              (std::vector<std::string>{"0000.txt", "0001.txt", "0002.txt"}));
    const std::string text = ReadFile(Path("out/Source000001/0000.txt"));
    // One line per point, the last one ended too. Frame 0 has two packets, which makes 286 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(2 * kGroups));
    const std::string first_line = text.substr(0, text.find('\n'));
    // Three spaces separate four numbers.
    EXPECT_EQ(std::count(first_line.begin(), first_line.end(), ' '), 3) << first_line;
}

TEST_F(Cloudconv, FormatNameIsMatchedWhateverItsCase) {
    AddVelka2("Source000001.vk");
    const auto r = Run({"-s", "rec", "-f", "BIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The file extension is the format's lower-case name, not the text given with -f.
    EXPECT_EQ(Listing(Path("converted/Source000001")),
              (std::vector<std::string>{"0000.bin", "0001.bin", "0002.bin"}));
}

TEST_F(Cloudconv, NoRecordingFound) {
    // The file exists, so the arguments are accepted. Its extension is not that of a recording, so
    // the list of inputs stays empty and the label is the general "source file".
    WriteFile(Path("rec/Source000001.dat"), "x");
    const auto r = Run({"-s", "rec/Source000001.dat", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "source file: rec/Source000001.dat\nparam file: \n");
    EXPECT_EQ(r.err, "Error: no point cloud data found!\n");
}

TEST_F(Cloudconv, OutputDirectoryThatCannotBeMade) {
    AddVelka2("Source000001.vk");
    // A path component that is a plain file makes the creation fail even for root, so no
    // permissions are needed here.
    WriteFile(Path("file"), "a file, not a folder");
    const auto r = Run({"-s", "rec", "-f", "bin", "-o", "file/out"});
    EXPECT_EQ(r.status, 1);
    // The text after "because of" comes from the system and is not compared.
    EXPECT_EQ(r.err.rfind("Unable to create output directory: file/out because of ", 0), 0u) << r.err;
}

TEST_F(Cloudconv, MissingConfigurationFiles) {
    AddVelka2("Source000001.vk");
    // The limit file goes first, then the calibration file too. The second run, with both missing,
    // shows that the calibration file is reported before the other.
    fs::remove(Path("config/LimitParameter.xml"));
    auto r = Run({"-s", "rec", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    // The message gives the absolute path of the configuration file, although the paths given on
    // the command line are reported as they stand.
    EXPECT_EQ(r.err, "LiDAR limit parameter file (" + Path("config/LimitParameter.xml").string() +
                         ") doesn't exist\n");
    fs::remove(Path("config/LidarCheckParameter.xml"));
    r = Run({"-s", "rec", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "LiDAR calibration data file (" + Path("config/LidarCheckParameter.xml").string() +
                         ") doesn't exist\n");
    EXPECT_FALSE(fs::exists(Path("converted")));
}

TEST_F(Cloudconv, RejectedParameterFilesEndTheRun) {
    AddVelka2("Source000001.vk");
    // Elements left open: this fails in the XML parser.
    WriteFile(Path("config/LimitParameter.xml"), "<LidarParameterInfo><EchoParameter>");
    auto r = Run({"-s", "rec", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to load parameter file: " + Path("config/LimitParameter.xml").string() +
                         " because of malformed XML"),
              std::string::npos)
        << r.err;
    // Well-formed but without the other sections, so it passes the parser and is refused for its
    // contents.
    WriteFile(Path("config/LimitParameter.xml"), Document(Section("EchoParameter", {"1", "3"})));
    r = Run({"-s", "rec", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to load parameter file: "), std::string::npos) << r.err;
    // -p needs the reader's file name.
    WriteFile(Path("config/LimitParameter.xml"), LimitXml());
    // The contents are valid, and only the name is wrong. The refusal therefore depends on the
    // name alone.
    WriteFile(Path("params.xml"), OperatingXml());
    r = Run({"-s", "rec", "-p", "params.xml", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("params.xml because of its name does not end in LidarParameter.xml"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(Path("converted/Source000001")));
}

TEST_F(Cloudconv, UnreadableRecordingIsReportedAndTheOthersAreConverted) {
    // Five bytes are fewer than the 60 of a header.
    WriteFile(Path("rec/Source000001.vk"), "short");  // no complete header
    AddVelka2("Source000002.vk");
    const auto r = Run({"-s", "rec", "-f", "bin"});
    // One failed input sets the status to 1 even though the remaining ones are converted.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error reading source file: rec/Source000001.vk, because of ", 0), 0u) << r.err;
    EXPECT_EQ(Listing(Path("converted/Source000002")).size(), 3u);
}

// A record damaged in the middle of a recording is skipped and reported; the frames after it are
// converted, and the run ends with the status that says data was skipped.
TEST_F(Cloudconv, DamagedRecordIsSkippedReportedAndEndsWithItsOwnStatus) {
    std::string bytes = rangix::test::SourceFileBytes(Velka2Header(), ThreeFrames());
    // The offset just behind the first record: 60 bytes of header and 1484 of record make 1544.
    const std::size_t second = sizeof(VelkaFileHeader) + 1484;
    // 3000 is not a multiple of 1484, since two records leave 32 bytes over. The reader cannot
    // find the next record by stepping in whole records and has to search for it.
    bytes.insert(second, std::string(3000, '\x5a'));  // a junk block between two records
    WriteFile(Path("rec/Source000001.vk"), bytes);
    AddVelka2("Source000002.vk");
    const auto r = Run({"-s", "rec", "-f", "bin"});
    // The inserted bytes destroy no record, so the three frames are complete. The status still
    // says that something was passed over.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("Source file(rec/Source000001.vk) contains 3 point clouds"), std::string::npos)
        << r.out;
    EXPECT_NE(
        r.err.find("ReadPointCloudsFromSource: rec/Source000001.vk: 3000 damaged bytes skipped at offset " +
                   std::to_string(second)),
        std::string::npos)
        << r.err;
    EXPECT_EQ(Listing(Path("converted/Source000001")).size(), 3u);
    EXPECT_EQ(Listing(Path("converted/Source000002")).size(), 3u);

    // A failure elsewhere in the run keeps status 1; a recording cut inside its last record is no damage.
    WriteFile(Path("rec/Source000003.vk"), "short");
    // Here both happen in one run, a damaged recording and an unreadable one. The error takes
    // precedence over status 3.
    EXPECT_EQ(Run({"-s", "rec", "-f", "bin", "-o", "again"}).status, 1);
    fs::remove(Path("rec/Source000001.vk"));
    fs::remove(Path("rec/Source000003.vk"));
    const std::string whole = rangix::test::SourceFileBytes(Velka2Header(), ThreeFrames());
    // The last record lacks 100 bytes, as when recording stopped in the middle of a write. That is
    // neither reported nor counted as damage.
    WriteFile(Path("rec/Source000004.vk"), whole.substr(0, whole.size() - 100));
    const auto cut = Run({"-s", "rec", "-f", "bin", "-o", "cut"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(cut.err, "");
}

TEST_F(Cloudconv, AFileThatIsNoRecordingIsReportedAsSuch) {
    // The signature of a PNG picture followed by 4000 patterned bytes. This is longer than a
    // header, so unlike the "short" files it gets as far as the check of the header's fields.
    std::string picture = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 4000; ++i) picture.push_back(static_cast<char>(i * 37));
    WriteFile(Path("rec/Source000001.vk"), picture);
    const auto r = Run({"-s", "rec", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    // The comparison ends before the offending value, which depends on the filler bytes.
    EXPECT_EQ(
        r.err.rfind("Error reading source file: rec/Source000001.vk, because of ReadPointCloudsFromSource: "
                    "the file is not a recording: rec/Source000001.vk: its header's data type ",
                    0),
        0u)
        << r.err;
}

// The working directory for Velka 1 recordings, which carry the short header and need their
// operating parameters. The limit file is removed, so each test here also shows that it is not
// required.
class CloudconvVelka1 : public Cloudconv {
  protected:
    void SetUp() override {
        Cloudconv::SetUp();
        fs::remove(Path("config/LimitParameter.xml"));  // not needed for Velka 1 recordings
        // The name has to end in LidarParameter.xml, or the reader refuses the file given with -p.
        WriteFile(Path("LidarParameter.xml"), OperatingXml());
    }
    // A test can pass a header that disagrees with the parameters. The default one matches
    // OperatingXml.
    std::string AddVelka1(const std::string& name, const FileHeader& header = MatchingVelka1Header()) {
        WriteFile(Path("rec/" + name), Velka1Bytes(header, ThreeFrames()));
        return "rec/" + name;
    }
};

TEST_F(CloudconvVelka1, RewriteToVkIsKeptWithTheNewHeader) {
    AddVelka1("Source000001.vk");
    const auto r = Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", "vk", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The report names the rewritten file under out/, since that is the file whose frames are
    // counted, not the input.
    EXPECT_EQ(r.out,
              "source folder: rec\nparam file: LidarParameter.xml\n"
              "Source file(out/Source000001.vk) contains 3 point clouds\n");
    EXPECT_EQ(Listing(Path("out")), std::vector<std::string>{"Source000001.vk"});
    const std::string source = ReadFile(Path("rec/Source000001.vk"));
    const std::string rewritten = ReadFile(Path("out/Source000001.vk"));
    // The new header is 60 bytes long and replaces one of 28, so the file grows by 32.
    ASSERT_EQ(rewritten.size(), source.size() + 32);
    const VelkaFileHeader expected = MatchingVelka1Header().GetNewHeader();
    EXPECT_EQ(rewritten.substr(0, 60), std::string(reinterpret_cast<const char*>(&expected), 60));
    // The records are carried over unchanged, and only the header before them differs.
    EXPECT_EQ(rewritten.substr(60), source.substr(28));
}

TEST_F(CloudconvVelka1, FramesWithoutLeavingTheRewrittenFile) {
    AddVelka1("Source000001.vk");
    const auto r = Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", "bin", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The rewritten file is an intermediate step for the other formats. The report still names it,
    // although the listing below shows that it has been removed by the end.
    EXPECT_NE(r.out.find("Source file(out/Source000001.vk) contains 3 point clouds\n"), std::string::npos);
    EXPECT_EQ(Listing(Path("out")), std::vector<std::string>{"Source000001"});
    EXPECT_EQ(Listing(Path("out/Source000001")).size(), 3u);
}

// With -p a capture is read with those operating parameters; it has no header to rewrite into a .vk.
TEST_F(CloudconvVelka1, CaptureIsReadWithTheParametersButNotRewritten) {
    WriteFile(Path("rec/day.pcap"), CaptureOf(ThreeFrames()));
    auto r = Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", "bin", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Source file(rec/day.pcap) contains 3 point clouds\n"), std::string::npos) << r.out;
    EXPECT_EQ(Listing(Path("out/day")).size(), 3u);
    r = Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", "vk", "-o", "out2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("Error converting source file: rec/day.pcap, because of a capture holds no source-file "
                   "header to rewrite"),
        std::string::npos)
        << r.err;
    // The folder itself is made before the inputs are converted, so it exists but stays empty.
    EXPECT_TRUE(Listing(Path("out2")).empty());
}

TEST_F(CloudconvVelka1, HeaderThatDiffersFromTheParametersIsSkipped) {
    FileHeader other = MatchingVelka1Header();
    // OperatingXml gives 30 for the third step count. A difference of one in a single field is
    // enough for the refusal.
    other.steps[2] = 31;
    AddVelka1("Source000001.vk", other);
    AddVelka1("Source000002.vk");
    const auto r = Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", "bin", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error converting source file: rec/Source000001.vk, because of its header differs from the "
              "operating parameters given with -p\n");
    // The refused recording leaves neither a folder nor a rewritten file behind.
    EXPECT_EQ(Listing(Path("out")), std::vector<std::string>{"Source000002"});
}

TEST_F(CloudconvVelka1, OutputIntoTheSourceDirectoryNeverTouchesTheInputs) {
    const std::string a = ReadFile(Path(AddVelka1("Source000001.vk")));
    // With the vk format, the output of rec/Source000001.vk into rec would be the input itself.
    const auto kept = Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", "vk", "-o", "rec"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("would replace an input file"), std::string::npos) << kept.err;
    EXPECT_EQ(ReadFile(Path("rec/Source000001.vk")), a);

    // With frames as output the same folder is allowed: the folder Source000001 does not clash
    // with the file Source000001.vk. The intermediate rewrite must not touch the input, which the
    // next check proves.
    const auto frames = Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", "bin", "-o", "rec"});
    EXPECT_EQ(frames.status, 0) << frames.err;
    EXPECT_EQ(ReadFile(Path("rec/Source000001.vk")), a);
    EXPECT_EQ(Listing(Path("rec")), (std::vector<std::string>{"Source000001", "Source000001.vk"}));
    EXPECT_EQ(Listing(Path("rec/Source000001")).size(), 3u);
}

/// Every file under `root`, by relative path, with its content; directories as entries of their own.
std::map<std::string, std::string> Tree(const fs::path& root) {
    // Keyed by relative path, so two output folders of different names can be compared as a whole,
    // missing, surplus and changed files included.
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        // The marker gives directories an entry too, so an empty one left behind is noticed.
        tree[name] = e.is_directory() ? "<dir>" : ReadFile(e.path());
    }
    return tree;
}

/// Skips a test whose child could not give up root's right to ignore permission bits.
#define SKIP_IF_STILL_PRIVILEGED(outcome)                                                                    \
    if ((outcome).status == kCannotDropPrivileges)                                                           \
    GTEST_SKIP() << "running as root without the right to give up its capabilities: permission bits cannot " \
                    "deny root anything, so this case cannot be exercised here"

// The parameter is the output format.
class CloudconvJobs : public Cloudconv, public ::testing::WithParamInterface<const char*> {};

// Files converted side by side report, write and end exactly as one after another, including a file
// that fails in the middle of the list.
TEST_P(CloudconvJobs, SameReportsAndFilesAsOneAtATime) {
    // Recordings of different lengths with an unreadable one third in line, so files converted
    // together finish at different times and a report printed on completion would come out of
    // order.
    AddVelka2("Source000001.vk");
    AddVelka2("Source000002.vk", FrameThenEmpty());
    WriteFile(Path("rec/Source000003.vk"), "short");
    // The flags 0 1 0 give a frame of two packets and one of a single packet, with nothing left in
    // the open frame.
    AddVelka2("Source000004.vk", {FramePacket(false), FramePacket(true), FramePacket(false)});
    AddVelka2("Source000005.vk");
    AddVelka2("Source000006.vk", FrameThenEmpty());
    const std::string format = GetParam();
    // The run with one job is the reference for the others.
    const auto one = Run({"-s", "rec", "-f", format, "-o", "one", "-j", "1"});
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("Error reading source file: rec/Source000003.vk"), std::string::npos) << one.err;
    // Six inputs, of which the unreadable one leaves no output.
    EXPECT_EQ(Listing(Path("one")).size(), 5u);
    for (const char* jobs : {"2", "4"}) {
        const std::string out = std::string("many") + jobs;
        const auto many = Run({"-s", "rec", "-f", format, "-o", out, "-j", jobs});
        EXPECT_EQ(many.status, one.status) << jobs;
        // For these recordings the reports name the source files and not the output folder, so
        // runs into different folders can be compared directly.
        EXPECT_EQ(many.out, one.out) << jobs;
        EXPECT_EQ(many.err, one.err) << jobs;
        EXPECT_EQ(Tree(Path(out)), Tree(Path("one"))) << jobs;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CloudconvJobs, ::testing::Values("bin", "pcd", "txt"));

// Such a packet still carries a direction flag, so it can end a frame although it adds nothing to
// it.
VelkaFPGAData PacketWithoutPoints(bool flag) {
    rangix::test::GroupFields nothing;  // raw elevation 0: no elevation index, no point
    nothing.azimuth = 2520;
    auto packet = rangix::test::MakePacket(0, nothing);
    rangix::test::SetDirection(packet, flag);
    return packet;
}

/// Frames of `packets[k]` packets each, in order, every packet of frame k at distance code 1000 + k: the
/// direction flag flips at each frame's last packet. A frame of 0 packets is one packet without a point.
/// Ends with no open frame.
std::vector<VelkaFPGAData> FramesOf(const std::vector<std::size_t>& packets) {
    // For {2, 1} the packets have the flags 0 1 0 with distances 1000, 1000 and 1001. The lists
    // used in the tests begin with a frame of two packets, so the first flip has an earlier packet
    // to differ from.
    std::vector<VelkaFPGAData> out;
    bool flag = false;
    for (std::size_t k = 0; k < packets.size(); ++k) {
        const auto distance = static_cast<uint32_t>(1000 + k);
        // Adds the packets before the last one. For frames of 0 or 1 packets the loop does not
        // run.
        for (std::size_t p = 1; p < packets[k]; ++p) out.push_back(FramePacket(flag, distance));
        flag = !flag;
        // The flipped flag makes this packet the last of frame k. It is stored with the new flag,
        // which the next frame then starts from.
        out.push_back(packets[k] == 0 ? PacketWithoutPoints(flag) : FramePacket(flag, distance));
    }
    return out;
}

/// Sizes of the regular files under `root`.
std::vector<uintmax_t> FileSizes(const fs::path& root) {
    std::vector<uintmax_t> sizes;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) sizes.push_back(e.file_size());
    }
    // Sorted so that the callers can take the smallest size from the front and the largest from
    // the back.
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

class CloudconvWriterThread : public Cloudconv, public ::testing::WithParamInterface<const char*> {};

// Frames written on a thread of their own while the next ones are decoded: the same files, reports and
// status as a conversion confined to one core (which writes on its reading thread), also when frames in
// the middle of the recording cannot be written and an empty frame lies between them.
TEST_P(CloudconvWriterThread, WritesAndReportsAsOnOneThreadAlsoWhenFramesFail) {
    // The frames hold 286, 572, 143, 0, 572, 143 and 143 points. The size limit set below is meant
    // to stop frames 1 and 4, with the empty frame 3 between them.
    AddVelka2("Source000001.vk", FramesOf({2, 4, 1, 0, 4, 1, 1}));
    AddVelka2("Source000002.vk", FramesOf({2, 1}));
    const std::string format = GetParam();
    // An unlimited run comes first. It supplies the file sizes from which the limit is computed
    // and the good files to compare with.
    const auto whole = Run({"-s", "rec", "-f", format, "-o", "whole"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    // Files may not grow beyond the middle of the output sizes: the larger frames (the larger MCAP file
    // from a frame in its middle on) fail as on a full disk, the others are written.
    const auto sizes = FileSizes(Path("whole"));
    // The limit needs a smallest and a largest file. The MCAP format gives just two files, one per
    // recording.
    ASSERT_GE(sizes.size(), 2u);
    ChildLimits threaded;
    // The midpoint lies above the smallest output and below the largest, whatever the format's
    // size per point, so at least one file is cut off and one is not.
    threaded.file_size = (sizes.front() + sizes.back()) / 2;
    ChildLimits one_core = threaded;
    one_core.one_core = true;
    // Both into the same folder, so that the reports name the same files.
    const auto single = Run({"-s", "rec", "-f", format, "-o", "out"}, one_core);
    // Moves the first result away, which also leaves the name free for the second run.
    fs::rename(Path("out"), Path("single"));
    const auto piped = Run({"-s", "rec", "-f", format, "-o", "out"}, threaded);
    EXPECT_EQ(single.status, 1);
    // The reference run must itself show the write error. Otherwise the comparisons below could
    // agree on runs in which nothing failed.
    EXPECT_NE(single.err.find("Error saving point cloud in '" + format + "' format: rec/Source000001.vk"),
              std::string::npos)
        << single.err;
    EXPECT_EQ(piped.status, single.status);
    EXPECT_EQ(piped.out, single.out);
    EXPECT_EQ(piped.err, single.err);
    // The folders are compared as a whole, so anything that a failed write leaves behind has to
    // agree as well.
    EXPECT_EQ(Tree(Path("out")), Tree(Path("single")));
    // An MCAP output is one file per recording, so it has no separate file for frame 5.
    if (format != std::string("mcap")) {
        // A small frame after the failed ones is whole.
        EXPECT_EQ(ReadFile(Path("out/Source000001/0005." + format)),
                  ReadFile(Path("whole/Source000001/0005." + format)));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CloudconvWriterThread, ::testing::Values("bin", "pcd", "txt", "mcap"));

// A recording of many frames: every frame file is written, in order, each holding its own frame's points
// (the frames differ in distance, so a frame swapped, repeated or mixed with another shows).
TEST_F(Cloudconv, LongRecordingHasEveryFrameInOrder) {
    constexpr std::size_t kFrames = 300;
    // Two packets per frame, with distance codes rising from 1000 to 1299.
    AddVelka2("Source000001.vk", FramesOf(std::vector<std::size_t>(kFrames, 2)));
    const auto r = Run({"-s", "rec", "-f", "bin", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(Listing(Path("out/Source000001")).size(), kFrames);
    float previous = 0;
    for (std::size_t k = 0; k < kFrames; ++k) {
        tovan::lidar::PointCloud<tovan::lidar::PointXYZI> cloud;
        tovan::lidar::ReadPointCloudFromBin(Path("out/Source000001/" + fmt::format("{:04}.bin", k)), cloud,
                                            0);
        ASSERT_EQ(cloud.size(), 2 * kGroups) << k;
        const float range = cloud[0].head<3>().norm();
        // Under the test calibration a greater distance code gives a greater range. The ranges
        // must rise strictly, so a frame repeated or out of place fails here.
        EXPECT_GT(range, previous) << k;
        // The points of a frame share one distance. A point that came from another frame would
        // have a different range, even where the number of points is right.
        for (const auto& point : cloud) ASSERT_FLOAT_EQ(point.head<3>().norm(), range) << k;
        previous = range;
    }
}

TEST_F(Cloudconv, JobsOutsideTheirRangeAreRefused) {
    AddVelka2("Source000001.vk");
    // The values just outside both ends of the range from 1 to 256, and a negative one.
    for (const char* jobs : {"0", "-1", "257"}) {
        const auto r = Run({"-s", "rec", "-f", "bin", "-j", jobs});
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_EQ(r.err, "jobs must be from 1 to 256\n") << jobs;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    }
    // A word that is no number is refused by the option parser, with its message and not the one
    // about the range.
    EXPECT_EQ(Run({"-s", "rec", "-f", "bin", "-j", "many"}).err.rfind("error parsing options: ", 0), 0u);
    EXPECT_FALSE(fs::exists(Path("converted")));
}

// A sub-directory that cannot be made ends the run after its file's report, with every earlier file
// converted and no later one touched, however many files are converted at once.
TEST_F(Cloudconv, SubdirectoryThatCannotBeMadeEndsTheRun) {
    for (const char* name : {"Source000001.vk", "Source000002.vk", "Source000003.vk", "Source000004.vk"}) {
        AddVelka2(name);
    }
    for (const char* jobs : {"1", "2", "4"}) {
        const fs::path out = Path(std::string("out") + jobs);
        fs::create_directory(out);
        // A plain file in the place of the second recording's folder. Creating the folder fails
        // with "File exists".
        WriteFile(out / "Source000002", "a file where the sub-directory should go");
        const auto r = Run({"-s", "rec", "-f", "bin", "-o", out.filename().string(), "-j", jobs});
        EXPECT_EQ(r.status, 1) << jobs;
        // The second file's report is printed before its folder is made, so it appears. Files 3
        // and 4 must not be reported, even when other jobs could already have begun on them.
        EXPECT_EQ(r.out,
                  "source folder: rec\nparam file: \n"
                  "Source file(rec/Source000001.vk) contains 3 point clouds\n"
                  "Source file(rec/Source000002.vk) contains 3 point clouds\n")
            << jobs;
        EXPECT_EQ(r.err, "Unable to create output sub-directory: " + out.filename().string() +
                             "/Source000002 because of File exists\n")
            << jobs;
        // The second entry is the obstacle itself. No folder for the third or fourth recording may
        // exist.
        EXPECT_EQ(Listing(out), (std::vector<std::string>{"Source000001", "Source000002"})) << jobs;
        EXPECT_EQ(Listing(out / "Source000001").size(), 3u) << jobs;
    }
}

TEST_F(Cloudconv, SourceThatCannotBeOpenedIsReportedAndTheOthersAreConverted) {
    // A pipe would block an open for reading until someone writes to it.
    ASSERT_EQ(mkfifo(Path("rec/Source000001.vk").c_str(), 0644), 0);
    // If the program did block on the pipe, the alarm would end it and the status would be -1 and
    // not 1.
    auto r = Run({"-s", "rec/Source000001.vk", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening the source file: rec/Source000001.vk\n");
    fs::remove(Path("rec/Source000001.vk"));

    AddVelka2("Source000001.vk");
    AddVelka2("Source000002.vk");
    // Has to come before the permissions are taken away, because it would give them back.
    OpenToEveryone();
    // Without permission bits even the owner cannot open the file, unless it has the capabilities
    // that override them.
    fs::permissions(Path("rec/Source000001.vk"), fs::perms::none);
    fs::create_directory(Path("out"));
    // The output folder is made in advance and opened to everybody, so that only the input can
    // stop the child.
    fs::permissions(Path("out"), fs::perms::all);
    r = Run({"-s", "rec", "-f", "bin", "-o", "out"}, {RLIM_INFINITY, true});
    // Stands before the expectations, since a child that kept root's rights would fail them for a
    // reason that has nothing to do with cloudconv.
    SKIP_IF_STILL_PRIVILEGED(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening the source file: rec/Source000001.vk\n");
    EXPECT_EQ(Listing(Path("out")), std::vector<std::string>{"Source000002"});
    EXPECT_EQ(Listing(Path("out/Source000002")).size(), 3u);
}

// A configuration directory that cannot be searched leaves the calibration file unusable, not missing.
TEST_F(Cloudconv, ConfigurationDirectoryThatCannotBeSearched) {
    AddVelka2("Source000001.vk");
    const std::string check_file = Path("config/LidarCheckParameter.xml").string();
    fs::rename(Path("config"), Path("config.real"));
    // The link points to its own name, so the system gives up with "Too many levels of symbolic
    // links". This works for root too and needs no change of privileges.
    fs::create_directory_symlink("config", Path("config"));  // resolving it never ends
    auto r = Run({"-s", "rec", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to load parameter file: " + check_file +
                         " because of Too many levels of symbolic links\n");
    // Removes the link, not what it points to.
    fs::remove(Path("config"));
    fs::rename(Path("config.real"), Path("config"));

    OpenToEveryone();
    fs::permissions(Path("config"), fs::perms::none);
    r = Run({"-s", "rec", "-f", "bin"}, {RLIM_INFINITY, true});
    // Restored at once, before the skip or a failed check can leave the test, so that the folder
    // can be searched again when the working directory is cleaned up.
    fs::permissions(Path("config"), fs::perms::owner_all);
    SKIP_IF_STILL_PRIVILEGED(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to load parameter file: " + check_file + " because of Permission denied\n");
    EXPECT_FALSE(fs::exists(Path("converted")));
}

TEST_F(CloudconvVelka1, RewriteThatCannotBeWrittenSaysSoAndLeavesNothing) {
    const std::string source = AddVelka1("Source000001.vk");
    // Guards the premise of the test: five records of 1484 bytes and the header give 7448 bytes,
    // well over the limit. A smaller file would fit and nothing would fail.
    ASSERT_GT(fs::file_size(Path(source)), 4096u);
    for (const char* format : {"vk", "bin"}) {
        // Files may not grow beyond 4 KiB: the rewrite's writes fail as on a full disk.
        const auto r =
            Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", format, "-o", "out"}, {4096, false});
        EXPECT_EQ(r.status, 1) << format;
        EXPECT_EQ(
            r.err,
            "Error converting source file: rec/Source000001.vk, because of the new source file cannot be "
            "written: File too large\n")
            << format;
        // The folder has been made, but the partly written rewrite must not remain in it.
        EXPECT_TRUE(fs::is_empty(Path("out"))) << format;
    }
}

TEST_F(CloudconvVelka1, RewriteIsRemovedWhenTheSubdirectoryCannotBeMade) {
    AddVelka1("Source000001.vk");
    fs::create_directory(Path("out"));
    // The link's target does not exist, so a check that follows links would find nothing there,
    // while creating the folder still fails with "File exists".
    fs::create_symlink("nowhere", Path("out/Source000001"));  // not a directory, and in the way of one
    const auto r = Run({"-s", "rec", "-p", "LidarParameter.xml", "-f", "bin", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to create output sub-directory: out/Source000001 because of File exists\n");
    // The entry left is the link. The rewrite, which had already been written when the run ended,
    // is gone.
    EXPECT_EQ(Listing(Path("out")), std::vector<std::string>{"Source000001"});
}

// The library's log lines are diagnostics: on standard error unless log.conf sends them elsewhere.
TEST_F(Cloudconv, LibraryLogLinesGoToStandardErrorUnlessLogConfSaysOtherwise) {
    AddVelka2("Source000001.vk");
    // An incomplete limit file makes the library log an error, which gives the test a log line to
    // look for.
    WriteFile(Path("config/LimitParameter.xml"), Document(Section("EchoParameter", {"1", "3"})));
    const auto r = Run({"-s", "rec", "-f", "bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("<Rangix>"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("<Rangix>"), std::string::npos) << r.err;

    // The pattern prints the logger's name, the level and the message separated by bars, a form
    // the default output does not use. The checks below can thus tell that this configuration was
    // applied.
    WriteFile(Path("config/log.conf"),
              "[[sink]]\nname = \"out\"\ntype = \"stdout_sink_mt\"\n\n"
              "[[pattern]]\nname = \"plain\"\nvalue = \"%n|%l|%v\"\n\n"
              "[[logger]]\nname = \"Rangix\"\nsinks = [\"out\"]\npattern = \"plain\"\n");
    const auto configured = Run({"-s", "rec", "-f", "bin"});
    EXPECT_EQ(configured.status, 1);
    // The log line has moved to standard output. The program's own error messages are not affected
    // by log.conf.
    EXPECT_NE(configured.out.find("Rangix|error|"), std::string::npos) << configured.out;
    EXPECT_EQ(configured.err.find("Rangix|"), std::string::npos) << configured.err;
}

TEST_F(Cloudconv, InfoTellsWhatARecordingHoldsWithoutConvertingIt) {
    AddVelka2("Source000001.vk");  // frames of 2 and 2 packets, then 1 packet of an open frame
    WriteFile(Path("rec/day.pcap"), CaptureOf(ThreeFrames()));
    const auto r = Run({"info", "rec/Source000001.vk", "rec/day.pcap"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The rates follow from the times in CaptureOf: 5 packets in 0.004 s are 1250 per second, and
    // 2 complete frames in the same time are 500 per second. The 10 packets in all include the
    // five queries, which are listed under damage without counting as such.
    for (const char* line :
         {"File:       rec/Source000001.vk\nFormat:     Velka 2 source file (.vk)\n"
          "Header:     file type 0, frame rate 10, echoes 1, laser level 0, laser factor 5, pulse width 0\n",
          "Packets:    5 measurement packets\nFrames:     2 complete; the open frame at the end: 1 packet\n",
          "File:       rec/day.pcap\nFormat:     capture of the measurement datagrams, link type 1, 10 "
          "packets "
          "in all\n",
          "First:      2023-11-14T22:13:20.000Z\nLast:       2023-11-14T22:13:20.004Z\n"
          "Duration:   0.004 s\nData rate:  1250.0 packets/s, ",
          " MB/s, 500.00 frames/s\nUDP ports:  53 (5) 2368 (5)",
          "Damage:     none\n  ReadPointCloudsFromCapture: rec/day.pcap: 5 packets skipped, UDP to another "
          "port\n",
          "\nTotal:      2 recordings, "}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
    }
    EXPECT_FALSE(fs::exists(Path("converted")));
}

TEST_F(Cloudconv, InfoAsJsonForAFolder) {
    AddVelka2("Source000001.vk");
    fs::create_directory(Path("rec/2024-05-01"));
    WriteFile(Path("rec/2024-05-01/day.pcap"), CaptureOf(ThreeFrames()));
    const auto r = Run({"info", "--json", "rec"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The output has to be nothing but JSON. A stray report line on standard output would make
    // parse throw and the test fail.
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json["recordings"].size(), 2u);
    // The order is that of the sorted paths, so the capture in the dated folder comes first.
    const auto& capture = json["recordings"][0];
    EXPECT_EQ(capture["path"], "rec/2024-05-01/day.pcap");
    EXPECT_EQ(capture["format"], "pcap");
    // A capture has no source-file header, and the report says so with a null instead of leaving
    // the key out.
    EXPECT_TRUE(capture["header"].is_null());
    // A list of pairs that each begin with a string becomes a JSON object, so the ports are its
    // keys, as text.
    EXPECT_EQ(capture["udp_ports"], (nlohmann::json{{"53", 5}, {"2368", 5}}));
    EXPECT_EQ(capture["packets"], 5);
    EXPECT_EQ(capture["first_capture_utc"], "2023-11-14T22:13:20.000Z");
    EXPECT_DOUBLE_EQ(capture["duration_s"].get<double>(), 0.004);
    const auto& source = json["recordings"][1];
    EXPECT_EQ(source["format"], "vk");
    // Only completed frames are counted here. The open one is given by its number of packets,
    // whereas a conversion of the same file reports 3 point clouds.
    EXPECT_EQ(source["frames"], 2);
    EXPECT_EQ(source["open_frame_packets"], 1);
    EXPECT_EQ(source["header"]["frame_number"], 10);
    EXPECT_EQ(source["header"]["factor_number"], 5);
    EXPECT_EQ(source["damaged"], false);
}

TEST_F(Cloudconv, InfoReportsDamageAndWhatCannotBeRead) {
    std::string bytes = rangix::test::SourceFileBytes(Velka2Header(), ThreeFrames());
    // The same 3000 bytes behind the first record as in the conversion test, so info and
    // conversion must agree on the damage and on status 3.
    bytes.insert(sizeof(VelkaFileHeader) + 1484, std::string(3000, '\x5a'));
    WriteFile(Path("rec/Source000001.vk"), bytes);
    const auto damaged = Run({"info", "rec"});
    EXPECT_EQ(damaged.status, 3);
    EXPECT_NE(damaged.out.find("Damage:     yes, data was passed over\n  ReadPointCloudsFromSource: "
                               "rec/Source000001.vk: 3000 damaged bytes skipped"),
              std::string::npos)
        << damaged.out;
    // The damage lies between records, so all five packets are still found.
    EXPECT_NE(damaged.out.find("Packets:    5 measurement packets\n"), std::string::npos) << damaged.out;

    WriteFile(Path("rec/Source000002.vk"), "short");
    // One unreadable file and one path that does not exist. Each is reported on standard error,
    // and the readable recording is still described on standard output.
    const auto unreadable = Run({"info", "rec", "nothing-here"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("Error reading source file: rec/Source000002.vk, because of "),
              std::string::npos)
        << unreadable.err;
    EXPECT_NE(unreadable.err.find("Error: no recording found at nothing-here\n"), std::string::npos);
    EXPECT_NE(unreadable.out.find("File:       rec/Source000001.vk\n"), std::string::npos);
    // Without a path there is nothing to describe, which is an error and not an empty report.
    EXPECT_EQ(Run({"info"}).status, 1);
}

}  // namespace
}  // namespace cloudconv
