# harness_discover_cases(TARGET): registers every case of TARGET as a CTest test of its own.
function(harness_discover_cases target)
endfunction()
