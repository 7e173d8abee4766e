# Where Debian's ccache is installed, every compile goes through it, so that a second build of the
# same sources (a build directory made anew, another clone on the same machine, CI's next run)
# takes its objects from the cache and compiles only what changed.
#
# The compiler is given absolute paths, which differ from clone to clone. CCACHE_BASEDIR makes
# ccache hash (and pass on) the paths under the source root relative to the compile's directory,
# and CCACHE_NOHASHDIR leaves that directory out of the hash, so a clone in another folder hits
# too; the price is that a hit's debug information names the directory of the build that filled
# the cache. -DTRELL_CCACHE=OFF, or a CMAKE_CXX_COMPILER_LAUNCHER of one's own, builds without it.
option(TRELL_CCACHE "Compile through ccache when it is installed" ON)
find_program(TRELL_CCACHE_EXECUTABLE ccache)
if(TRELL_CCACHE AND TRELL_CCACHE_EXECUTABLE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # ccache 4.7 takes its settings from the environment only, hence `cmake -E env`.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      ${TRELL_CCACHE_EXECUTABLE})
endif()
