# Every target of this tree compiles with these warnings. They fail the build only when
# CMAKE_COMPILE_WARNING_AS_ERROR is ON, as scripts/build and CI set it: a user's compiler may know
# warnings this tree has never been built with, and they should not stop that user's build.
# Third-party headers come from system include directories, which the compiler does not warn about.
add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wconversion -Wimplicit-fallthrough)
# g++ 12 reports -Wrestrict inside libstdc++'s own std::string code once it inlines at -O2 and
# above, a known false positive about the library rather than this tree, so it stays off there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
