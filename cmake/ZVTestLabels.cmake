# The CTest labels of the suite, declared with the test files in each test
# folder's CMakeLists (tests/libZelvo, tests/ClientInterface, tests/AppInterface,
# tests/libExternal, tests, Desktop):
#   unit      a class or a few, in-process, quick: ctest -L unit
#   system    an engine, the facade, the model or a real peer, end to end
#   threaded  starts threads: a network core, an engine or its core thread,
#             the storage manager's or the packager's workers, the resolver,
#             the facade, or a thread of the test's own (the ThreadSanitizer
#             tree builds and runs only these, -L threaded)
#   desktop   the desktop client's tests
#   interop   runs a real peer program (aria2, transmission, libtorrent, ...)
#   natlab    the NAT lab (namespaces and routers of its own, one at a time)
#   paced     keeps pace with a real-time source (tests/paced-tests.txt)
# Every test is unit or system. Every case of a file has the file's labels,
# "paced" aside (by the test's name, from tests/paced-tests.txt).
set(ZV_TEST_LABEL_NAMES unit system threaded desktop interop natlab)

# zv_tests([DIR <folder>] LABELS <labels> FILES <test files>): test files of
# this folder (paths relative to it, or to DIR) and the labels of all their cases.
function(zv_tests)
    cmake_parse_arguments(arg "" "DIR" "LABELS;FILES" ${ARGN})
    if(NOT arg_DIR)
        set(arg_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    set(kinds 0)
    foreach(label ${arg_LABELS})
        if(NOT label IN_LIST ZV_TEST_LABEL_NAMES)
            message(FATAL_ERROR "zv_tests: no label ${label} (cmake/ZVTestLabels.cmake lists them)")
        endif()
        if(label STREQUAL "unit" OR label STREQUAL "system")
            math(EXPR kinds "${kinds} + 1")
        endif()
    endforeach()
    if(NOT kinds EQUAL 1)
        message(FATAL_ERROR "zv_tests: the labels ${arg_LABELS} hold not exactly one of unit and system")
    endif()
    list(SORT arg_LABELS)
    foreach(file ${arg_FILES})
        get_filename_component(path ${file} ABSOLUTE BASE_DIR ${arg_DIR})
        if(NOT EXISTS ${path})
            message(FATAL_ERROR "zv_tests: no test file ${path}")
        endif()
        get_property(known GLOBAL PROPERTY ZV_TEST_FILE_LABELS_${path} SET)
        if(known)
            message(FATAL_ERROR "zv_tests: ${path} is declared twice")
        endif()
        set_property(GLOBAL PROPERTY ZV_TEST_FILE_LABELS_${path} ${arg_LABELS})
        set_property(GLOBAL APPEND PROPERTY ZV_TEST_FILES ${path})
    endforeach()
endfunction()

# zv_test_helpers([DIR <folder>] FILES <files>): this folder's sources
# without tests of their own (main, shared fixtures and fakes) that the test
# programs link.
function(zv_test_helpers)
    cmake_parse_arguments(arg "" "DIR" "FILES" ${ARGN})
    if(NOT arg_DIR)
        set(arg_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    foreach(file ${arg_FILES})
        get_filename_component(path ${file} ABSOLUTE BASE_DIR ${arg_DIR})
        if(NOT EXISTS ${path})
            message(FATAL_ERROR "zv_test_helpers: no file ${path}")
        endif()
        set_property(GLOBAL APPEND PROPERTY ZV_TEST_HELPER_FILES ${path})
    endforeach()
endfunction()

# Fails on a source of this folder (and the folders below it, with RECURSE),
# or on one of the FILES given, that neither zv_tests nor zv_test_helpers
# named: a new test file gets its labels where it is added.
function(zv_tests_declared)
    cmake_parse_arguments(arg "RECURSE" "" "EXCEPT;FILES" ${ARGN})
    if(arg_FILES)
        set(sources ${arg_FILES})
    elseif(arg_RECURSE)
        file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    else()
        file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    endif()
    get_property(tests GLOBAL PROPERTY ZV_TEST_FILES)
    get_property(helpers GLOBAL PROPERTY ZV_TEST_HELPER_FILES)
    set(missing "")
    foreach(src ${sources})
        if(NOT src IN_LIST tests AND NOT src IN_LIST helpers AND NOT src IN_LIST arg_EXCEPT)
            file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
            list(APPEND missing ${rel})
        endif()
    endforeach()
    if(missing)
        string(REPLACE ";" " " missing "${missing}")
        message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt: declare ${missing} "
            "with its labels (zv_tests) or as a helper (zv_test_helpers)")
    endif()
endfunction()

# Whether a declared test file's cases start threads (its labels hold threaded).
function(zv_test_file_threaded path out)
    get_property(labels GLOBAL PROPERTY ZV_TEST_FILE_LABELS_${path})
    if("threaded" IN_LIST labels)
        set(${out} ON PARENT_SCOPE)
    else()
        set(${out} OFF PARENT_SCOPE)
    endif()
endfunction()

# Writes what ctest reads once the programs' cases are known, for the gtest
# programs given: their lists (the variables gtest_discover_tests sets), the
# files that list each program's suites with their source files (written
# after each link, zv_list_suites), the labels of every declared test file,
# and the tests' costs and paces (tests/long-tests.txt, tests/paced-tests.txt).
function(zv_test_schedule programs)
    set(lists "")
    set(suite_files "")
    foreach(program ${programs})
        list(APPEND lists ${program}_TESTS)
        list(APPEND suite_files ${CMAKE_CURRENT_BINARY_DIR}/${program}_suites.txt)
    endforeach()
    get_property(files GLOBAL PROPERTY ZV_TEST_FILES)
    set(map "")
    foreach(path ${files})
        get_property(labels GLOBAL PROPERTY ZV_TEST_FILE_LABELS_${path})
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
        string(APPEND map "set(\"ZV_FILE_LABELS_${rel}\" \"${labels}\")\n")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/zv_test_schedule.cmake)
    file(CONFIGURE OUTPUT ${file} CONTENT
        "set(ZV_TEST_LISTS \"${lists}\")\nset(ZV_SUITE_FILES \"${suite_files}\")\n${map}set(ZV_LONG_TESTS \"${PROJECT_SOURCE_DIR}/tests/long-tests.txt\")\nset(ZV_PACED_TESTS \"${PROJECT_SOURCE_DIR}/tests/paced-tests.txt\")\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/ZVTestSchedule.cmake\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# After each link, the program's suites and the source file of each, as
# GoogleTest itself records them (tests/scripts/list-test-suites.py): the
# schedule gives each case its file's labels.
function(zv_list_suites program)
    add_custom_command(TARGET ${program} POST_BUILD
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/scripts/list-test-suites.py
                $<TARGET_FILE:${program}> ${CMAKE_CURRENT_BINARY_DIR}/${program}_suites.txt ${PROJECT_SOURCE_DIR}
        VERBATIM)
endfunction()
