// kastrel-board as a command: live serial output on stdout, and an exit
// status per way the boot ends.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

struct ToolRun {
  int status;
  std::string out;  // stdout and stderr together
};

ToolRun run_tool(const std::string& arguments) {
  const std::string command = std::string(KASTREL_BOARD_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ToolRun run{-1, ""};
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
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
  const char* output;  // a part of what the tool prints
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class BoardToolExits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(BoardToolExits, TellTheOutcomesApart) {
  const ToolRun run = run_tool(GetParam().arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.out;
  EXPECT_NE(run.out.find(GetParam().output), std::string::npos) << run.out;
}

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
                 "kastrel-board: error: cannot read '/nonexistent/x.elf'"},
        ExitCase{"NoImage", "", 4, "kastrel-board: error: no image file given"},
        ExitCase{"BadNumber", program("registers") + " --a0 0x1g", 4,
                 "kastrel-board: error: --a0 value '0x1g' is not a number from 0 to 4294967295"},
        ExitCase{"NumberTooLarge", program("registers") + " --status 4294967296", 4,
                 "--status value '4294967296' is not a number"},
        ExitCase{"UnknownOption", program("registers") + " --fast", 4,
                 "kastrel-board: error: unknown option '--fast'"},
        ExitCase{"Help", "--help", 0, "exit status: 0 hand-off"}),
    [](const auto& info) { return info.param.name; });

TEST(BoardTool, PassesTheBootArgumentsAndPrintsFigures) {
  const ToolRun run =
      run_tool(program("handoff_coherent") + " --at-link-address --a0 7 --a3 0xffffffff --figures");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("cache op 0x15:      1 over the kernel range"), std::string::npos)
      << run.out;
}

TEST(BoardTool, DumpsTheKernelRange) {
  const std::string dump = ::testing::TempDir() + "board_tool_kernel.bin";
  const ToolRun run =
      run_tool(program("handoff_coherent") + " --at-link-address --dump-kernel " + dump);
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
