# Run by ctest (a TEST_INCLUDE_FILES entry) once the test programs' cases are
# known: ZV_TEST_LISTS names the variables that hold them, ZV_SUITE_FILES the
# files that name each suite's source file (written after each link),
# ZV_FILE_LABELS_<file> the labels its folder's CMakeLists declared for that
# file, ZV_LONG_TESTS and ZV_PACED_TESTS the files of long and paced tests
# (written by zv_test_schedule, cmake/ZVTestLabels.cmake).
set(zv_tests "")
foreach(list ${ZV_TEST_LISTS})
    list(APPEND zv_tests ${${list}})
endforeach()
foreach(suites ${ZV_SUITE_FILES})
    if(NOT EXISTS "${suites}")
        message(FATAL_ERROR "${suites} is missing: build the test programs again")
    endif()
    file(STRINGS "${suites}" lines)
    foreach(line ${lines})
        string(REGEX REPLACE " .*" "" suite "${line}")
        string(REGEX REPLACE "^[^ ]* " "" source "${line}")
        if(NOT DEFINED "ZV_FILE_LABELS_${source}")
            message(FATAL_ERROR "${source} (suite ${suite}) has no labels: declare it in its folder's CMakeLists")
        endif()
        set(ZV_SUITE_LABELS_${suite} "${ZV_FILE_LABELS_${source}}")
    endforeach()
endforeach()

# Each case's labels: its file's (the suite is the name's part before the
# first dot, without a parameterised suite's prefix), and "paced" by name.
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
    if(NOT DEFINED ZV_SUITE_LABELS_${suite})
        message(FATAL_ERROR "${name}: no source file of its suite is known")
    endif()
    set(labels ${ZV_SUITE_LABELS_${suite}})
    list(FIND labels natlab at)
    if(at GREATER -1)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK natlab)
    endif()
    list(FIND paced ${name} at)
    if(at GREATER -1)
        list(APPEND labels paced)
    endif()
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
