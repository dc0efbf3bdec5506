// kastrel-board as a command: live serial output on stdout, and an exit
// status per way the boot ends.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "board/boot_file.h"

namespace {

using kastrel::board::kMaxBootFileSize;

// Runs the kastrel-board executable through a shell and checks its exit status and its printed
// text, so option parsing, file errors and reports are tested as a user meets them. run_tool
// collects both output streams in one string, which the tests search for expected parts. A table
// covers the outcomes and the bad arguments, and separate tests handle cases that need files
// created or read back. Files go to GoogleTest's temporary directory and are removed at the end of
// a test that gets that far.
struct ToolRun {
  int status;
  std::string out;  // stdout and stderr together
};

// Bounded in time: a tool that reads or runs without end fails the test
// instead of hanging it.
ToolRun run_tool(const std::string& arguments) {
  // The arguments reach the shell unquoted, so paths with spaces would be split. When the time
  // runs out, timeout exits with 124, which matches no status expected here.
  const std::string command =
      std::string("timeout 30 ") + KASTREL_BOARD_TOOL + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  // -1 stands for a run without an exit status: the pipe could not be opened, or the command did
  // not exit normally.
  ToolRun run{-1, ""};
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  // The output is read to its end first; closing the pipe earlier could stop the tool with a
  // broken pipe and change its status.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string program(const char* name) {
  return std::string(KASTREL_BOARD_PROGRAMS) + "/" + name + ".elf";
}

struct ExitCase {
  const char* name;
  std::string arguments;
  int status;
  // Searched for in stdout and stderr together, so a case does not say which of the two carries
  // it.
  std::string output;  // a part of what the tool prints
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class BoardToolExits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(BoardToolExits, TellTheOutcomesApart) {
  const ToolRun run = run_tool(GetParam().arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.out;
  EXPECT_NE(run.out.find(GetParam().output), std::string::npos) << run.out;
}

// Status 0 is a hand-off or the help text, 1 a halt, 2 a fault, 3 a spent budget and 4 an image or
// argument the tool cannot use. In the Halt case the program's own serial byte K comes directly
// before the report, hence "Kkastrel-board". 4294967296 is one more than a 32-bit value can hold.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BoardToolExits,
    ::testing::Values(
        ExitCase{"HandOff", program("handoff_coherent") + " --at-link-address", 0,
                 "kastrel-board: hand-off: handed off to the kernel at 0x80001000"},
        ExitCase{"KernelRunsOn", program("handoff_coherent") + " --at-link-address --run-kernel", 0,
                 "kastrel-board: kernel halt"},
        ExitCase{"Halt", program("serial_waits"), 1, "Kkastrel-board: halt: halted at"},
        ExitCase{"Fault", program("serial_no_wait"), 2, "kastrel-board: fault: serial overrun"},
        ExitCase{"Budget", program("store_for_ever") + " --budget 1000", 3,
                 "kastrel-board: budget: the budget of 1000 instructions ran out"},
        ExitCase{"BadImage", "/dev/null", 4, "kastrel-board: error: '/dev/null': not an ELF file"},
        ExitCase{"MissingImage", "/nonexistent/x.elf", 4,
                 "kastrel-board: error: cannot read '/nonexistent/x.elf': no such file"},
        ExitCase{"DirectoryAsImage", "/", 4,
                 "kastrel-board: error: cannot read '/': is a directory"},
        ExitCase{"PathThroughAFile", program("registers") + "/x", 4,
                 "cannot read '" + program("registers") + "/x': not a directory"},
        ExitCase{"ReadFailsAfterOpening", "/proc/self/mem", 4,
                 "kastrel-board: error: cannot read '/proc/self/mem': input/output error"},
        ExitCase{"DeviceWithoutEnd", "/dev/zero", 4,
                 "kastrel-board: error: '/dev/zero' holds more than the limit of " +
                     std::to_string(kMaxBootFileSize) + " bytes"},
        ExitCase{"NoImage", "", 4, "kastrel-board: error: no image file given"},
        ExitCase{"BadNumber", program("registers") + " --a0 0x1g", 4,
                 "kastrel-board: error: --a0 value '0x1g' is not a number from 0 to 4294967295"},
        ExitCase{"NumberTooLarge", program("registers") + " --status 4294967296", 4,
                 "--status value '4294967296' is not a number"},
        ExitCase{"UnknownOption", program("registers") + " --fast", 4,
                 "kastrel-board: error: unknown option '--fast'"},
        ExitCase{"Help", "--help", 0, "exit status: 0 hand-off"},
        ExitCase{"HelpGivesTheCycleRules", "--help", 0, "mispredicted branch costs 4 cycles"}),
    [](const auto& info) { return info.param.name; });

// Sparse files: the sizes cost no disk and no writes.
TEST(BoardTool, ReadsNoFileLargerThanABootableOne) {
  const std::string path = ::testing::TempDir() + "board_tool_sparse.elf";
  struct SizeCase {
    uint64_t size;
    std::string output;
  };
  // At the limit the size is accepted and the zero bytes fail as ELF; one byte more is refused for
  // its size. 3 GiB exceeds a signed 32-bit integer, so the size must be handled and printed in a
  // wider type.
  const SizeCase cases[] = {
      {kMaxBootFileSize, "not an ELF file"},
      {kMaxBootFileSize + 1, "is " + std::to_string(kMaxBootFileSize + 1) +
                                 " bytes, over the limit of " + std::to_string(kMaxBootFileSize)},
      {3ull << 30, "is 3221225472 bytes, over the limit"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.size);
    // Opening for writing empties the file; truncate then extends it to the wanted size with a
    // hole that reads as zeros.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    const ToolRun run = run_tool(path);
    EXPECT_EQ(run.status, 4) << run.out;
    EXPECT_NE(run.out.find("kastrel-board: error: '" + path + "'"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
  }
  remove(path.c_str());
}

TEST(BoardTool, NamesAnImageItMayNotRead) {
  // The permission check cannot fail for root, so the expected error would not appear.
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  const std::string path = ::testing::TempDir() + "board_tool_unreadable.elf";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const ToolRun run = run_tool(path);
  EXPECT_EQ(run.status, 4) << run.out;
  EXPECT_NE(run.out.find("cannot read '" + path + "': permission denied"), std::string::npos)
      << run.out;
  // Removing the file needs write permission on the directory, not on the file, so mode 0 does not
  // prevent it.
  remove(path.c_str());
}

TEST(BoardTool, PassesTheBootArgumentsAndPrintsFigures) {
  const ToolRun run =
      run_tool(program("handoff_coherent") + " --at-link-address --a0 7 --a3 0xffffffff --figures");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("cache op 0x15:      1 over the kernel range"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("cycles (estimated): "), std::string::npos) << run.out;
}

TEST(BoardTool, DumpsTheKernelRange) {
  const std::string dump = ::testing::TempDir() + "board_tool_kernel.bin";
  const ToolRun run =
      run_tool(program("handoff_coherent") + " --at-link-address --dump-kernel " + dump);
  // Stops here on failure, so that a dump left by an earlier run is not taken for this one's.
  ASSERT_EQ(run.status, 0) << run.out;
  FILE* f = fopen(dump.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char first[4] = {};
  EXPECT_EQ(fread(first, 1, 4, f), 4u);
  fclose(f);
  EXPECT_EQ(first[0], 0xFF);  // b . : 0x1000ffff
  EXPECT_EQ(first[3], 0x10);
  remove(dump.c_str());
}

}  // namespace
