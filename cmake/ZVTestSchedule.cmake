# Run by ctest (a TEST_INCLUDE_FILES entry) once the test programs' cases are
# known: ZV_TEST_LISTS names the variables that hold them, ZV_SUITE_LABELS_<suite>
# their labels, ZV_LONG_TESTS and ZV_PACED_TESTS the files of long and paced
# tests (written by zv_test_schedule, cmake/ZVTestLabels.cmake).
set(zv_tests "")
foreach(list ${ZV_TEST_LISTS})
    list(APPEND zv_tests ${${list}})
endforeach()

# Each case's labels (cmake/ZVTestLabels.cmake): its suite's, as the test
# file that holds it gave them (the suite is the name's part before the
# first dot, without a parameterised suite's prefix), and these two:
# The NAT lab tests build namespaces, routers and servers of their own and
# wait on their timers: they take turns, while other tests run beside them.
# Their label lets a run that goes beside another suite leave them out (the
# lock holds only within one ctest run).
# Tests that follow a real-time pace (a live stream's 50 ms pieces, a
# player's frames) with their own clock: a sanitizer tree runs the engine
# several times slower than that pace allows, so only the optimised tree
# runs them (the sanitizer trees' test presets leave the label out).
set(paced "")
if(EXISTS "${ZV_PACED_TESTS}")
    file(STRINGS "${ZV_PACED_TESTS}" paced REGEX "^[A-Za-z]")
endif()
foreach(name ${zv_tests})
    string(REGEX REPLACE "^([^.]*/)?([^./]+)\\..*" "\\2" suite "${name}")
    if(DEFINED ZV_SUITE_LABELS_${suite})
        set(labels ${ZV_SUITE_LABELS_${suite}})
    else()
        set(labels ${ZV_DEFAULT_LABELS})
    endif()
    if(name MATCHES "^ZVNatLabTest\\.")
        # Routers and servers in namespaces of their own: a system test.
        list(REMOVE_ITEM labels unit)
        list(APPEND labels natlab system)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK natlab)
    endif()
    list(FIND paced ${name} at)
    if(at GREATER -1)
        list(APPEND labels paced)
    endif()
    list(REMOVE_DUPLICATES labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
endforeach()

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
