# Shared by the scripts (sourced, not run): the tree's root, which preset a script's argument
# names, and how many jobs the cores this process may use allow.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# preset_for NAME: the configure preset that NAME stands for. A preset's own name stands for
# itself, and so does its build directory: build/ is the default preset's, build-NAME/ preset
# NAME's (CMakePresets.json keeps them so).
preset_for() {
  case "$1" in
    build) echo default ;;
    build-*) echo "${1#build-}" ;;
    *) echo "$1" ;;
  esac
}

# build_jobs, test_jobs: CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL when set, else the
# cores this process may run on (nproc reads the affinity mask, not the machine's core count).
build_jobs() { echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"; }
test_jobs() { echo "${CTEST_PARALLEL_LEVEL:-$(nproc)}"; }
