// kastrel-image installed like any other tool: `cmake --install` puts the
// tools in bin and what kastrel-image links with in share/kastrel; a copy
// moved elsewhere still builds an image that boots, from its own files.
#include <gtest/gtest.h>

#include <filesystem>

#include "image/boot_image_link.h"
#include "image/temporary_directory.h"

namespace kastrel::image {
namespace {

namespace fs = std::filesystem;

TEST(Install, AMovedInstallBuildsAnImageThatBoots) {
  TemporaryDirectory directory;
  const std::string prefix = directory.file("prefix");
  ProgramResult install =
      run_program({KASTREL_TEST_CMAKE, "--install", KASTREL_TEST_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.output;
  for (const char* file : {"bin/kastrel-image", "bin/kastrel-board", "share/kastrel/loader.o",
                           "share/kastrel/kastrel.ld"})
    EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;

  const std::string moved = directory.file("moved");
  fs::rename(prefix, moved);
  const std::string image = directory.file("boot.elf");
  ProgramResult built =
      run_program({moved + "/bin/kastrel-image", KASTREL_TEST_HELLO_KERNEL, "-o", image});
  ASSERT_EQ(built.status, 0) << built.output;
  ProgramResult booted = run_program({moved + "/bin/kastrel-board", image});
  EXPECT_EQ(booted.status, 0) << booted.output;
  EXPECT_NE(booted.output.find("Starting kernel at 80001000"), std::string::npos) << booted.output;

  // The files it uses are the moved ones: without them it says where it looked.
  fs::remove(moved + "/share/kastrel/loader.o");
  ProgramResult missing =
      run_program({moved + "/bin/kastrel-image", KASTREL_TEST_HELLO_KERNEL, "-o", image});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, "kastrel-image: error: loader object '" + moved +
                                "/share/kastrel/loader.o' not found: kastrel-image looks for it "
                                "in ../share/kastrel beside its own folder; give --loader\n");
}

}  // namespace
}  // namespace kastrel::image
