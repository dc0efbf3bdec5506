# Cross build of the loader for the MT7621's MIPS32r2 core (little-endian).
# Debian's g++-mipsel-linux-gnu and binutils-mipsel-linux-gnu provide the tools.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(KASTREL_TRIPLE mipsel-linux-gnu)
find_program(CMAKE_C_COMPILER ${KASTREL_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${KASTREL_TRIPLE}-g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(KASTREL_TARGET_LD ${KASTREL_TRIPLE}-ld REQUIRED)

# Objects are combined with `ld -r`, never linked into an executable here, so
# CMake's compiler check must not try to link one.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Plain MIPS32 release 2: -march=1004kc would allow DSP instructions, which trap
# because the loader never sets Status.MX. No PIC and no abicalls: the loader is
# linked at a fixed address and reaches everything through absolute constants.
# -G0 keeps the small-data section (and gp-relative addressing) out: gp belongs
# to the boot ROM and is handed to the kernel untouched. The default hard-float
# ABI is kept because Debian's cross headers expect it; no code uses floating
# point. No loop may turn into a call of memcpy or memset: the loader's own
# memcpy would call itself.
set(KASTREL_TARGET_FLAGS
    "-march=mips32r2 -EL -mno-abicalls -fno-pic -G0 -ffreestanding -fno-builtin \
-nostdlib -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables \
-fno-common -fno-tree-loop-distribute-patterns -ffunction-sections")

# The optimisation, chosen by measuring boot-bench on Debian's Linux 6.1 Malta
# kernel (16,679,280 bytes): the whole boot, entry to the kernel's first
# instruction, in instructions and estimated cycles (kastrel-board --help) per
# kernel byte, and the loader's code and strings in bytes before unused
# functions are dropped (-ffunction-sections, with --gc-sections at the image
# link). The decoder built alone runs 78.87 / 99.81 at -Os and 81.23 / 96.50
# at -O2; the goals are 0.96 of 78.87 instructions and 0.98 of
# 96.50 cycles, in at most 10,752 bytes once unused functions are dropped.
#
#   flags                                              bytes  instr.  cycles
#   -Os                                                11376   79.69  100.63
#   -O2                                                12544   82.05   97.32
#   -O2 -fno-schedule-insns                            12544   75.95   95.23
#     -frename-registers                               12432   75.56   94.58
#     -frename-registers -fno-ivopts                   12432   75.56   94.94
#     -mtune=1004kc (or -mbranch-likely)               12432   75.36   94.71
#     -mtune=1004kc -frename-registers                 12384   75.15   94.83
#     -mtune=1004kc -frename-registers -fno-ivopts     12384   75.15   94.21  chosen
#   -O3 -fno-schedule-insns -mtune=1004kc              13840   74.62   94.47
#
# -fno-schedule-insns: scheduling before register allocation stretches the
# live ranges in the decoder's bit loop until registers spill; the pass after
# allocation still fills the multiply's latency, and -frename-registers frees
# it from the allocator's reuse of registers. -mtune=1004kc, the MT7621's own
# core, gains through branch-likely instructions only: deprecated since
# MIPS32 release 1 and gone in release 6, but part of release 2, which is all
# this code is built for, and run by the 1004K (and by the board's 24Kc).
# -fno-ivopts (loop counters kept as written) pays only together with the
# other two, which is how it was measured. The chosen set keeps 10,432 bytes
# once unused functions are dropped. -O3 gains another 0.3% for 1.4 KB of
# code: 11,632 bytes even without the unused functions, over the goal.
#
# The top-level CMakeLists.txt applies the set to the loader's objects;
# KASTREL_TARGET_OPT_FLAGS, a cache variable of the host configure, replaces
# it for measuring another.
if(NOT KASTREL_TARGET_OPT_FLAGS)
  set(KASTREL_TARGET_OPT_FLAGS "-O2 -fno-schedule-insns -frename-registers -fno-ivopts -mtune=1004kc")
endif()
set(CMAKE_C_FLAGS_INIT "${KASTREL_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${KASTREL_TARGET_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++")
set(CMAKE_ASM_FLAGS_INIT "-march=mips32r2 -EL -mno-abicalls -fno-pic -G0")

# Never pick up host libraries or headers for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
