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
-fno-common -fno-tree-loop-distribute-patterns")

# The optimisation, chosen by measuring boot-bench on Debian's Linux kernel.
# The top-level CMakeLists.txt applies it to the loader's objects;
# KASTREL_TARGET_OPT_FLAGS, a cache variable of the host configure, replaces
# it for measuring another set.
if(NOT KASTREL_TARGET_OPT_FLAGS)
  set(KASTREL_TARGET_OPT_FLAGS "-O2")
endif()
set(CMAKE_C_FLAGS_INIT "${KASTREL_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${KASTREL_TARGET_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++")
set(CMAKE_ASM_FLAGS_INIT "-march=mips32r2 -EL -mno-abicalls -fno-pic -G0")

# Never pick up host libraries or headers for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
