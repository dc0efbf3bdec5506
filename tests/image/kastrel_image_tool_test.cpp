// kastrel-image as a user runs it: a built file on success; on every refusal
// one message that names the file and the limit, and no output left behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "image/boot_image_link.h"
#include "image/temporary_directory.h"
#include "image_test_support.h"

namespace kastrel::image {
namespace {

namespace fs = std::filesystem;

// Runs the real kastrel-image program in a fresh temporary directory for each test and checks its
// exit status, its exact text and the files it leaves. The fixture writes a 100000-byte kernel,
// tool() starts the program, and leftovers() lists whatever a failed run should not have left.
// Single tests cover successful builds, links, devices and linker trouble. The refusals run from a
// table: each row gives arguments with placeholders and a pattern for the error, and one
// parameterized test expands, runs and checks them all.
class ImageTool : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = directory_.file("kernel.bin");
    output_ = directory_.file("boot.elf");
    write_file_atomically(kernel_, testing::kernel_like_bytes(100000), "kernel");
  }

  // Takes the arguments by value, so that the program's path can be put in front without changing
  // the caller's list.
  ProgramResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), testing::image_tool_path());
    return run_program(args);
  }

  // Files in the directory other than the inputs: leftovers of a failed run.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_.path())) {
      std::string name = entry.path().filename();
      // The prefix "input-" is the rule that marks a test's own files: rfind at position 0 tests
      // for a prefix. An input under another name would count as a leftover.
      if (name != "kernel.bin" && name.rfind("input-", 0) != 0) names.push_back(name);
    }
    return names;
  }

  TemporaryDirectory directory_;
  std::string kernel_;
  std::string output_;
};

TEST_F(ImageTool, BuildsTheFileAndPrintsOneSummaryLine) {
  std::string linked = directory_.file("linked.elf");
  ProgramResult r = tool({kernel_, "-o", output_, "--linked-elf", linked});
  ASSERT_EQ(r.status, 0) << r.output;
  // regex_match must cover the whole output, so a second line or any progress text fails the test.
  EXPECT_TRUE(std::regex_match(
      r.output,
      std::regex("kastrel-image: kernel 100000 bytes, payload [0-9]+ bytes \\([0-9.]+%\\), "
                 "S = 0x[0-9A-F]+ \\([0-9]+ bytes\\), wrote '" +
                 output_ + "'\n")))
      << r.output;
  Bytes file = read_file(output_, "output");
  // The ELF magic, 7F 'E' 'L' 'F', read as a little-endian word.
  EXPECT_EQ(testing::le32(file, 0), 0x464C457Fu);
  EXPECT_EQ(testing::le32(read_file(linked, "linked ELF"), 0), 0x464C457Fu);
  EXPECT_EQ(fs::status(output_).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

// The silent half of the claim rests on the summary line test above, whose full match leaves no
// room for progress text.
TEST_F(ImageTool, ShowsProgressOnlyOnATerminal) {
  write_file_atomically(kernel_, testing::kernel_like_bytes(2u << 20), "kernel");
  // script(1) gives the tool a terminal for stdout and stderr.
  ProgramResult r = run_program(
      {"script", "-q", "-e", "-c",
       std::string(testing::image_tool_path()) + " " + kernel_ + " -o " + output_ + " --level 1",
       "/dev/null"});
  // With -e, script ends with the status of the command it ran, so a failed build shows up here.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\rkastrel-image: compressing +[0-9]+%")))
      << r.output;
  // Only a part is searched for: the progress text comes before it, and a terminal turns the
  // newline into carriage return and newline. 2u << 20 is the 2097152 in the message.
  EXPECT_NE(r.output.find("kastrel-image: kernel 2097152 bytes"), std::string::npos);
}

TEST_F(ImageTool, OptionsReachTheStreamHeader) {
  // Both spellings are used, --lc=3 and --lp 0, so each way of giving a value is exercised.
  ProgramResult r = tool({kernel_, "-o", output_, "--lc=3", "--lp", "0", "--pb", "0", "--dict",
                          "1MiB", "--level", "6"});
  ASSERT_EQ(r.status, 0) << r.output;
  Bytes file = read_file(output_, "output");
  // The stream is the image's end: find its header by the size field.
  Bytes header = {3, 0x00, 0x00, 0x10, 0x00, 0xA0, 0x86, 0x01, 0x00, 0, 0, 0, 0};
  // The 13 bytes spell out the options: the first is (pb * 5 + lp) * 9 + lc = 3, then the
  // dictionary size 0x00100000 for 1MiB, then the kernel size as 64 bits, 100000 = 0x186A0, both
  // little-endian.
  EXPECT_NE(std::search(file.begin(), file.end(), header.begin(), header.end()), file.end());
}

TEST_F(ImageTool, HelpIsOneTableWithDefaults) {
  ProgramResult r = tool({"--help"});
  ASSERT_EQ(r.status, 0);
  // The space after each name makes the option end there, so a longer option that starts the same
  // does not pass for it.
  for (const char* row : {"--lc ", "--lp ", "--pb ", "--dict ", "--level ", "--ld ", "--script ",
                          "--loader ", "--linked-elf ", "--output "})
    EXPECT_NE(r.output.find(row), std::string::npos) << row;
  // Which encoder each setting uses, and what it runs without --level.
  for (const char* text : {"lc + lp > 4, which liblzma refuses", "lc 1, lp 2, pb 2 without --level",
                           "liblzma bt3, nice length 128", "LZMA SDK bt3, nice length 128"})
    EXPECT_NE(r.output.find(text), std::string::npos) << text;
}

// A link as output stays a link: the file that it names gets the image, in
// that file's own folder, and is made when the link leads nowhere yet.
TEST_F(ImageTool, WritesTheFileThatALinkNames) {
  // The targets lie in a second folder, so a file made beside the link instead of beside its
  // target would be noticed.
  TemporaryDirectory elsewhere;
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "existing target" : "dangling link");
    const std::string target = elsewhere.file(target_exists ? "old.elf" : "new.elf");
    // Only three bytes long and no ELF file, so the magic read back below proves that the content
    // was replaced.
    if (target_exists) write_file_atomically(target, Bytes{'o', 'l', 'd'}, "output");
    const std::string link = directory_.file(target_exists ? "to-old.elf" : "to-new.elf");
    fs::create_symlink(target, link);

    ProgramResult r = tool({kernel_, "-o", link});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("wrote '" + link + "' (a link to '" + target + "')\n"),
              std::string::npos)
        << r.output;
    // Renaming a finished file onto the link would replace the link with a plain file; these two
    // checks catch that, and the next one reads through the target's own path.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(testing::le32(read_file(target, "output"), 0), 0x464C457Fu);
  }
  // No temporary file in either folder.
  for (const std::string& folder : {directory_.path(), elsewhere.path()})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().rfind(".kastrel-image", 0), std::string::npos)
          << entry.path();
}

// As root a rename replaces a device node with a plain file; without root
// /dev/null itself stands for one.
TEST_F(ImageTool, RefusesADeviceAsOutput) {
  std::string device = "/dev/null";
  // mknod for a device needs root. Major 1, minor 3 is the Linux null device, so the node behaves
  // like /dev/null but may be lost without harm to the system.
  if (::geteuid() == 0) {
    device = directory_.file("input-device");
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
  ProgramResult r = tool({kernel_, "-o", device});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "kastrel-image: error: output '" + device +
                          "' is a character device, not a regular file: kastrel-image writes "
                          "only regular files\n");
  // The message alone does not show that the node survived: it must still be a device after the
  // run.
  EXPECT_TRUE(fs::is_character_file(device));
}

// One row of the refusal table. The name becomes the test's name, expand() fills in KERNEL and DIR
// in the arguments, and the message leaves out the "kastrel-image: error: " prefix and the final
// newline, which the test adds.
struct Refusal {
  const char* name;
  std::vector<std::string> args;  // KERNEL and OUTPUT stand for the fixture's paths
  const char* message;            // a regular expression for the one error line
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the struct's raw
// bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Leaves a socket node at the path: bind creates it in the file system, and it stays there after
// the descriptor is closed.
void make_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that one byte of the zeroed sun_path remains as the terminator: with the 108
  // bytes Linux has, a path of 107 characters still fits.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Adds a table row to the plain fixture; ImageTool's SetUp still runs first, so the kernel exists
// before make_inputs links to it.
class ImageToolRefusal : public ImageTool, public ::testing::WithParamInterface<Refusal> {
 protected:
  // Replaces the placeholders wherever they stand in an argument: "DIR/previous.elf" becomes a
  // path in the temporary directory, while "--lc" passes unchanged.
  std::vector<std::string> expand(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
      std::string v = std::regex_replace(a, std::regex("KERNEL"), kernel_);
      out.push_back(std::regex_replace(v, std::regex("DIR"), directory_.path()));
    }
    return out;
  }
  // Makes every file that the rows name, whichever row is running. All but out-is-a-directory
  // carry the "input-" prefix that leftovers() skips; the test takes that one out itself.
  void make_inputs(bool with_noise) {
    write_file_atomically(directory_.file("input-empty.bin"), {}, "kernel");
    // Serves twice: as a kernel that cannot be read, and as a step in
    // "input-directory/../kernel.bin", another spelling of the kernel's path.
    fs::create_directory(directory_.file("input-directory"));
    fs::create_directory(directory_.file("out-is-a-directory"));
    // Outputs that are no regular file, and other names of the kernel.
    ASSERT_EQ(::mkfifo(directory_.file("input-fifo").c_str(), 0600), 0);
    make_socket(directory_.file("input-socket"));
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory.
    fs::create_symlink("input-fifo", directory_.file("input-link-to-fifo"));
    fs::create_symlink(kernel_, directory_.file("input-link-to-kernel"));
    // A hard link is a full name of its own with nothing to follow, so resolving paths cannot show
    // that it is the kernel; only the identity of the file can.
    fs::create_hard_link(kernel_, directory_.file("input-hard-link"));
    // A symbolic link may name something that does not exist yet, so the first half of the loop
    // can be made before the second.
    fs::create_symlink("input-loop-b", directory_.file("input-loop-a"));
    fs::create_symlink("input-loop-a", directory_.file("input-loop-b"));
    // One byte over the room below the link address; holes cost nothing.
    std::ofstream(directory_.file("input-too-large.bin")).close();
    fs::resize_file(directory_.file("input-too-large.bin"), 33550337);
    std::ofstream(directory_.file("input-far-too-large.bin")).close();
    // 1099511627776 bytes, a size that does not fit in 32 bits: cut to 32 bits it would be 0 and
    // look like an empty kernel. The ull suffix keeps the shift itself from overflowing an int.
    fs::resize_file(directory_.file("input-far-too-large.bin"), 1ull << 40);
    // Filling and writing about 32 MiB is slow, and just one row reads the noise.
    if (!with_noise) return;
    // The largest kernel allowed, but incompressible: its stream cannot fit.
    Bytes noise(33550336);
    // The fixed seed gives the same noise on each run.
    std::mt19937 random(7);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    write_file_atomically(directory_.file("input-noise.bin"), noise, "kernel");
  }
};

// The cross linker is the file that would run: by its path, or, given by
// name, the one found on PATH. (A stand-in that fails: the build must stop
// before it runs.)
TEST_F(ImageTool, RefusesAnOutputThatIsItsCrossLinker) {
  const std::string linker = directory_.file("my-ld");
  std::ofstream(linker) << "#!/bin/sh\nexit 1\n";
  fs::permissions(linker, fs::perms::owner_all);
  // Copied into a string before setenv changes the variable, so that the old value can be put back
  // after the loop. The tool inherits the changed PATH.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (directory_.path() + ":" + path).c_str(), 1);
  // Once by path and once by bare name. The message must show the full path both times, which for
  // the bare name means that it was looked up on PATH.
  for (const std::string& ld : {linker, std::string("my-ld")}) {
    SCOPED_TRACE(ld);
    ProgramResult r = tool({kernel_, "-o", linker, "--ld", ld});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "kastrel-image: error: output '" + linker + "' is the cross linker '" +
                            linker + "' itself: writing it would destroy the cross linker\n");
  }
  ::setenv("PATH", path.c_str(), 1);
}

// Started with standard input and output closed, the tool's pipe for the
// linker's messages is fd 1 itself; the linker must still be able to write.
TEST_F(ImageTool, ShowsTheLinkersMessagesWhenStartedWithoutStandardOutput) {
  const std::string linker = directory_.file("chatty-ld");
  std::ofstream(linker) << "#!/bin/sh\necho 'chatty-ld: cannot link'\nexit 1\n";
  fs::permissions(linker, fs::perms::owner_all);
  const std::string errors = directory_.file("errors.txt");
  // "<&-" and ">&-" close descriptors 0 and 1, and standard error goes to a file that is read back
  // afterwards. The single quotes keep the shell from splitting the paths.
  const std::string command = "'" + std::string(testing::image_tool_path()) + "' '" + kernel_ +
                              "' -o '" + output_ + "' --ld '" + linker + "' <&- >&- 2>'" + errors +
                              "'";
  // A shell is needed because run_program takes an argument list, which has no way to express
  // redirections.
  ProgramResult r = run_program({"/bin/sh", "-c", command});
  EXPECT_EQ(r.status, 1);
  const Bytes bytes = read_file(errors, "error output");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("chatty-ld: cannot link"), std::string::npos) << text;
}

TEST_P(ImageToolRefusal, RefusesWithOneMessageAndLeavesNoFile) {
  const Refusal& c = GetParam();
  // The row is recognised by its name: renaming it in the table without changing this line would
  // leave input-noise.bin unmade, and the row would then fail as a missing kernel.
  make_inputs(std::string(c.name) == "boot_image_too_large");
  // A file from an earlier build stays as it was.
  const std::string previous = directory_.file("previous.elf");
  // Most rows give this file as their output, so a run that opened or replaced it before refusing
  // would change these three bytes.
  write_file_atomically(previous, Bytes{'o', 'l', 'd'}, "output");

  ProgramResult r = tool(expand(c.args));
  EXPECT_EQ(r.status, 1);
  // A full match again: one error line and nothing before or after it.
  EXPECT_TRUE(std::regex_match(
      r.output, std::regex(std::string("kastrel-image: error: ") + c.message + "\n")))
      << r.output;
  EXPECT_EQ(read_file(previous, "output"), (Bytes{'o', 'l', 'd'}));
  // kernel_like_bytes is deterministic, so calling it again gives the bytes that SetUp wrote. This
  // matters most for the rows that name the kernel, or a link to it, as an output.
  EXPECT_EQ(read_file(kernel_, "kernel"), testing::kernel_like_bytes(100000));
  EXPECT_TRUE(fs::is_fifo(directory_.file("input-fifo")));
  std::vector<std::string> left = leftovers();
  // These two names were made by the test itself; whatever is left after taking them out came from
  // the tool. The message's left.front() is evaluated only on failure, when the list is not empty.
  left.erase(std::remove(left.begin(), left.end(), "previous.elf"), left.end());
  left.erase(std::remove(left.begin(), left.end(), "out-is-a-directory"), left.end());
  EXPECT_TRUE(left.empty()) << left.front();
}

// Messages are regular expressions, so literal brackets and plus signs are escaped, ".*" stands
// for the temporary path or an open ending, and "\\1" demands the same folder in both places.
// Limits are tried just outside: 33550337 bytes against 33550336, 4095 against 4096. The payload
// limit, 33026048, is 524288 below the kernel limit, so noise of the largest allowed size passes
// the first check and fails the second. In linked_elf_is_the_output neither file exists yet, so
// there is no existing file to compare.
const Refusal kRefusals[] = {
    {"kernel_missing",
     {"DIR/none.bin", "-o", "DIR/previous.elf"},
     "kernel '.*/none.bin' not found"},
    {"kernel_unreadable",
     {"DIR/input-directory", "-o", "DIR/previous.elf"},
     "cannot read kernel '.*/input-directory': is a directory"},
    {"kernel_empty",
     {"DIR/input-empty.bin", "-o", "DIR/previous.elf"},
     "kernel '.*/input-empty.bin' is empty: it must hold at least 1 byte"},
    {"kernel_too_large",
     {"DIR/input-too-large.bin", "-o", "DIR/previous.elf"},
     "kernel '.*/input-too-large.bin' is 33550337 bytes, over the limit of 33550336 bytes: .*"},
    {"kernel_far_too_large",
     {"DIR/input-far-too-large.bin", "-o", "DIR/previous.elf"},
     "kernel '.*/input-far-too-large.bin' is 1099511627776 bytes, over the limit of 33550336 "
     "bytes: .*"},
    {"kernel_endless",
     {"/dev/zero", "-o", "DIR/previous.elf"},
     "kernel '/dev/zero' is at least 33550337 bytes, over the limit of 33550336 bytes: .*"},
    {"boot_image_too_large",
     {"DIR/input-noise.bin", "-o", "DIR/previous.elf", "--level", "0", "--dict", "4096"},
     "payload stream of kernel '.*/input-noise.bin' is [0-9]+ bytes, over the boot image's limit "
     "of 33026048 bytes: .*"},
    {"lc_out_of_range",
     {"KERNEL", "-o", "DIR/previous.elf", "--lc", "9"},
     "--lc '9' is out of range: 0 to 8"},
    {"lp_out_of_range",
     {"KERNEL", "-o", "DIR/previous.elf", "--lp", "5"},
     "--lp '5' is out of range: 0 to 4"},
    {"pb_out_of_range",
     {"KERNEL", "-o", "DIR/previous.elf", "--pb", "5"},
     "--pb '5' is out of range: 0 to 4"},
    {"extreme_level_for_the_lzma_sdk",
     {"KERNEL", "-o", "DIR/previous.elf", "--lc", "3", "--level", "9e"},
     "level '9e': the LZMA SDK's encoder, which lc \\+ lp over 4 needs, has no extreme variant"},
    {"number_not_strict",
     {"KERNEL", "-o", "DIR/previous.elf", "--pb", "1x"},
     "--pb '1x' is not a number"},
    {"dictionary_too_small",
     {"KERNEL", "-o", "DIR/previous.elf", "--dict", "4095"},
     "--dict '4095' is out of range: 4096 bytes to 1.5 GiB"},
    {"output_directory_missing",
     {"KERNEL", "-o", "DIR/missing/boot.elf"},
     "cannot write output '.*/missing/boot.elf': no such file or directory"},
    {"output_is_a_directory",
     {"KERNEL", "-o", "DIR/out-is-a-directory"},
     "output '.*/out-is-a-directory' is a directory, not a regular file: kastrel-image writes "
     "only regular files"},
    {"output_is_a_fifo",
     {"KERNEL", "-o", "DIR/input-fifo"},
     "output '.*/input-fifo' is a FIFO, not a regular file: .*"},
    {"output_is_a_socket",
     {"KERNEL", "-o", "DIR/input-socket"},
     "output '.*/input-socket' is a socket, not a regular file: .*"},
    {"output_links_to_a_fifo",
     {"KERNEL", "-o", "DIR/input-link-to-fifo"},
     "output '.*/input-link-to-fifo' \\(a link to '.*/input-fifo'\\) is a FIFO, not a regular "
     "file: .*"},
    {"output_links_in_a_loop",
     {"KERNEL", "-o", "DIR/input-loop-a"},
     "cannot write output '.*/input-loop-a': too many levels of symbolic links"},
    {"output_is_the_kernel",
     {"KERNEL", "-o", "KERNEL"},
     "output '(.*)/kernel.bin' is the kernel '\\1/kernel.bin' itself: writing it would destroy "
     "the kernel"},
    {"output_is_the_kernel_by_another_path",
     {"KERNEL", "-o", "DIR/input-directory/../kernel.bin"},
     "output '.*/input-directory/../kernel.bin' is the kernel '.*/kernel.bin' itself: .*"},
    {"output_links_to_the_kernel",
     {"KERNEL", "-o", "DIR/input-link-to-kernel"},
     "output '.*/input-link-to-kernel' \\(a link to '.*/kernel.bin'\\) is the kernel "
     "'.*/kernel.bin' itself: .*"},
    {"kernel_given_through_a_link",
     {"DIR/input-link-to-kernel", "-o", "KERNEL"},
     "output '.*/kernel.bin' is the kernel '.*/input-link-to-kernel' itself: .*"},
    {"output_is_a_hard_link_to_the_kernel",
     {"KERNEL", "-o", "DIR/input-hard-link"},
     "output '.*/input-hard-link' is the kernel '.*/kernel.bin' itself: .*"},
    {"output_is_the_link_script",
     {"KERNEL", "-o", "DIR/previous.elf", "--script", "DIR/previous.elf"},
     "output '.*/previous.elf' is the link script '.*/previous.elf' itself: writing it would "
     "destroy the link script"},
    {"linked_elf_is_the_kernel",
     {"KERNEL", "-o", "DIR/previous.elf", "--linked-elf", "KERNEL"},
     "linked ELF '.*/kernel.bin' is the kernel '.*/kernel.bin' itself: .*"},
    {"linked_elf_is_the_output",
     {"KERNEL", "-o", "DIR/boot.elf", "--linked-elf", "DIR/input-directory/../boot.elf"},
     "linked ELF '.*/input-directory/../boot.elf' is the same file as output '.*/boot.elf'"},
    {"linker_missing",
     {"KERNEL", "-o", "DIR/previous.elf", "--ld", "DIR/no-ld"},
     "cannot run '.*/no-ld': no such file or directory"},
};

// The row's name becomes the last part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ImageToolRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kastrel::image
