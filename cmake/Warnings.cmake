# Every target of this tree compiles with these warnings, and any warning fails the build.
# Third-party headers come from system include directories, which the compiler does not warn about.
add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wconversion -Wnull-dereference -Wimplicit-fallthrough -Werror)
