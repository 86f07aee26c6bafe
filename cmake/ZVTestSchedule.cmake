# Run by ctest (a TEST_INCLUDE_FILES entry) once the test programs' cases are
# known: ZV_TEST_LISTS names the variables that hold them, ZV_LONG_TESTS the
# file of long tests.
set(zv_tests "")
foreach(list ${ZV_TEST_LISTS})
    list(APPEND zv_tests ${${list}})
endforeach()

# The NAT lab tests build namespaces, routers and servers of their own and
# wait on their timers: they take turns, while other tests run beside them.
# Their label lets a run that goes beside another suite leave them out (the
# lock holds only within one ctest run).
foreach(name ${zv_tests})
    if(name MATCHES "^ZVNatLabTest\\.")
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK natlab LABELS natlab)
    endif()
endforeach()

# Tests that follow a real-time pace (a live stream's 50 ms pieces, a
# player's frames) with their own clock: a sanitizer tree runs the engine
# several times slower than that pace allows, so only the optimised tree
# runs them (scripts/test.sh leaves the label out of the other trees).
if(EXISTS "${ZV_PACED_TESTS}")
    file(STRINGS "${ZV_PACED_TESTS}" paced REGEX "^[A-Za-z]")
    foreach(name ${paced})
        list(FIND zv_tests ${name} at)
        if(at GREATER -1)
            set_tests_properties(${name} PROPERTIES LABELS paced)
        endif()
    endforeach()
endif()

# ctest starts the costliest tests first; without timings of its own it
# knows only these. A name no program holds any more is passed over.
if(EXISTS "${ZV_LONG_TESTS}")
    file(STRINGS "${ZV_LONG_TESTS}" lines REGEX "^[0-9]")
    foreach(line ${lines})
        if(line MATCHES "^([0-9.]+)[ \t]+([^ \t]+)$")
            set(cost ${CMAKE_MATCH_1})
            set(name ${CMAKE_MATCH_2})
            list(FIND zv_tests ${name} at)
            if(at GREATER -1)
                set_tests_properties(${name} PROPERTIES COST ${cost})
            endif()
        endif()
    endforeach()
endif()
