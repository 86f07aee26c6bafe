# The CTest labels of the suite, given where the test programs are declared
# (tests/CMakeLists.txt, Desktop/CMakeLists.txt):
#   unit      a class or a few, in-process, quick: ctest -L unit
#   system    an engine, the facade, the model or a real peer, end to end
#   threaded  starts threads (the ThreadSanitizer tree runs these, -L threaded)
#   desktop   the desktop client's tests
#   interop   runs a real peer program (aria2, transmission, libtorrent, ...)
#   natlab    the NAT lab (namespaces and routers of its own, one at a time)
#   paced     keeps pace with a real-time source (tests/paced-tests.txt)
# Every test is unit or system. A test file's labels hold for each of its
# suites; the discovered cases get them by suite name once ctest knows them
# (cmake/ZVTestSchedule.cmake).

# What a test file runs that makes it an interop test: a real peer program
# by its name, or the tests' helpers that start one.
set(ZV_RUNS_REAL_PEERS
    "[^A-Za-z0-9_](aria2c|transmission-[a-z]+|libtorrent|opentracker|nginx|ffmpeg|ffprobe|mpv|cvlc|chromium|xmllint)[^A-Za-z0-9_]|ZVAria2TestPeer\\.h|ZVTransmissionTestPeer\\.h|ZVTrackerTestPeers\\.h|ZVRtmpTestPeer\\.h|ZVHttpTestPeers\\.h")
# What makes a test file a system test (besides a real peer): an engine, its
# core thread, the facade, the application model or the headless host, or
# the tests' service.
set(ZV_RUNS_SYSTEM
    "ZVCore::create|ZVCoreThread|ZVCi[ (&>:*]|ZVApp[ (&>:*]|ZVHeadlessHost|service\\.py|ZVDownloadTestSupport\\.h|ZVCiTestSupport\\.h|ZVCiStateTestSupport\\.h|ZVServiceTestSupport\\.h|ZVServiceSignIn\\.h|ZVAppTestSupport\\.h")

# Records the labels of the suites in a test file's text for the schedule of
# this folder's programs: the given ones, interop when it runs a real peer,
# and system or unit (unit unless the given ones say system).
function(zv_label_test_file text labels)
    if(text MATCHES "${ZV_RUNS_REAL_PEERS}")
        list(APPEND labels interop system)
    elseif(text MATCHES "${ZV_RUNS_SYSTEM}")
        list(APPEND labels system)
    endif()
    list(FIND labels system at)
    if(at EQUAL -1)
        list(APPEND labels unit)
    endif()
    list(REMOVE_DUPLICATES labels)
    list(SORT labels)
    string(REPLACE ";" "," labels "${labels}")
    string(REGEX MATCHALL "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\n]*[A-Za-z0-9_]+[ \t\n]*," suites "${text}")
    foreach(suite ${suites})
        string(REGEX REPLACE ".*\\([ \t\n]*([A-Za-z0-9_]+).*" "\\1" suite "${suite}")
        set_property(DIRECTORY APPEND PROPERTY ZV_SUITE_LABELS "${suite}=${labels}")
    endforeach()
endfunction()

# Writes what ctest reads once the programs' cases are known, for the
# gtest programs of this folder: their lists (the variables
# gtest_discover_tests sets), the labels of their suites, and the tests'
# costs and paces (tests/long-tests.txt, tests/paced-tests.txt). A case of a
# suite no file named gets default_labels.
function(zv_test_schedule lists default_labels)
    get_property(entries DIRECTORY PROPERTY ZV_SUITE_LABELS)
    set(map "")
    foreach(entry ${entries})
        string(REGEX REPLACE "=.*" "" suite "${entry}")
        string(REGEX REPLACE ".*=" "" labels "${entry}")
        string(REPLACE "," ";" labels "${labels}")
        string(APPEND map "list(APPEND ZV_SUITE_LABELS_${suite} ${labels})\n")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/zv_test_schedule.cmake)
    file(CONFIGURE OUTPUT ${file} CONTENT
        "set(ZV_TEST_LISTS \"${lists}\")\nset(ZV_DEFAULT_LABELS \"${default_labels}\")\n${map}set(ZV_LONG_TESTS \"${PROJECT_SOURCE_DIR}/tests/long-tests.txt\")\nset(ZV_PACED_TESTS \"${PROJECT_SOURCE_DIR}/tests/paced-tests.txt\")\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/ZVTestSchedule.cmake\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
