# Every test carries exactly one of these labels, so that a run can pick a kind
# (`ctest -L 'core|cases'` is the quick loop of scripts/check.sh):
#   core     unit tests of parse/, component/, results/, storage/, platform/
#   cases    the conformance cases (tests/cases) through `pallun page`
#   serve    the host's tests: `pallun serve`, tus, the object store, attacks,
#            memory ceilings, valgrind, the tools' own checks
#   browser  tests that drive chromium
#   wine     PallunUP.dll under Wine
#   fuzz     the libFuzzer targets
# scripts/check_labels.sh fails when a test has none of them or more than one.
set(PALLUN_TEST_LABELS core cases serve browser wine fuzz)

# pallun_test_label(LABEL): the label of every test this folder adds, given
# once at the top of its CMakeLists.txt. A test that sets LABELS itself
# (set_tests_properties(... PROPERTIES LABELS cases)) keeps its own. Tests that
# GoogleTest programs report at run time are labelled through their discovery:
#   gtest_discover_tests(target ... PROPERTIES LABELS ${PALLUN_TEST_LABEL})
function(pallun_test_label label)
  if(NOT label IN_LIST PALLUN_TEST_LABELS)
    message(FATAL_ERROR "pallun_test_label: ${label} is none of ${PALLUN_TEST_LABELS}")
  endif()
  set(PALLUN_TEST_LABEL ${label} PARENT_SCOPE)
  # At the end of the folder, when all its tests exist (the call reads the
  # folder's PALLUN_TEST_LABEL then).
  cmake_language(DEFER CALL _pallun_label_folder_tests)
endfunction()

function(_pallun_label_folder_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      set_tests_properties(${test} PROPERTIES LABELS ${PALLUN_TEST_LABEL})
    endif()
  endforeach()
endfunction()
