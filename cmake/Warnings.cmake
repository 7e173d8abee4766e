# Every target of this tree compiles with these warnings, and any warning fails the build.
# Third-party headers come from system include directories, which the compiler does not warn about.
add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wconversion -Wimplicit-fallthrough -Werror)
# g++ 12 reports -Wrestrict inside libstdc++'s own std::string code once it inlines at -O2 and
# above, a known false positive about the library rather than this tree, so it stays off there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
