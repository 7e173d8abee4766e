# How trell and the end-to-end program link their libraries. Every run of a case starts trell as a
# new process, so what both do before main is paid on every run: the dynamic loader mapping and
# relocating libstdc++, libgcc_s, fmt, SQLite and ICU, and their static initialisation.
# docs/building.md has the measurements that chose this; in short, statically linked, trell
# starts in half the CPU time and a sixth of the instructions, the program in 40 % and 15 %.
#
# fmt is always used header-only (every target links fmt::fmt-header-only; Debian ships no static
# fmt). With TRELL_STATIC_LINKING (the default):
#   - SQLite and ICU come from the static archives Debian ships beside the shared libraries, for
#     every target that links them;
#   - trell and the builds of the program link libstdc++ and libgcc statically. That is sound
#     only because nothing else they link brings the shared libstdc++ in again (ICU's shared
#     library would), so the other targets, some of which link a shared C++ library (Google
#     Benchmark), keep the shared runtime, and so do the sanitizer builds, whose runtimes
#     interpose on the shared one.
# OFF links SQLite, ICU and the C++ runtime the usual, shared way.
option(TRELL_STATIC_LINKING
       "Link SQLite and ICU from their static archives, and trell and the program with a static C++ runtime"
       ON)

# trell_link_from_archive(TARGET ARCHIVE [DEPENDENCY...]): with TRELL_STATIC_LINKING, points the
# imported library TARGET, as its find module made it, at the static archive ARCHIVE (libNAME.a) in
# the system's library directories, with the DEPENDENCIES a static archive needs and a shared
# library brings itself; fails when the system has no such archive.
function(trell_link_from_archive target archive)
  if(NOT TRELL_STATIC_LINKING)
    return()
  endif()
  find_library(archive_path NAMES ${archive} NO_CACHE)
  if(NOT archive_path)
    message(FATAL_ERROR "${archive} not found: install it (scripts/install-deps) or configure "
                        "with -DTRELL_STATIC_LINKING=OFF")
  endif()
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive_path}")
  get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
  if(NOT configurations)
    set(configurations "")
  endif()
  foreach(configuration IN LISTS configurations)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${configuration} "${archive_path}")
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
endfunction()

# trell_link_runtime_statically(TARGET...): links libstdc++ and libgcc into each TARGET.
function(trell_link_runtime_statically)
  if(TRELL_STATIC_LINKING AND TRELL_SANITIZE STREQUAL "")
    foreach(target IN LISTS ARGN)
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endforeach()
  endif()
endfunction()
