# Included by ctest (through the file zelvane_test_suites writes for each test program) when a
# test program is newer than its list of tests.

cmake_minimum_required(VERSION 3.25)

function(_zelvane_quote out value)
    set(guard "=")
    while(value MATCHES "]${guard}]")
        string(APPEND guard "=")
    endwhile()
    set(${out} "[${guard}[${value}]${guard}]" PARENT_SCOPE)
endfunction()

# zelvane_write_suite_tests(<program> <executable> <ctest-file> <discovery-timeout>
#                           EMULATOR <command>... HELPERS <suite>...
#                           PROPERTIES <name> <value>...)
# Asks the program for its cases (--gtest_list_tests) and writes <ctest-file>: one test per test
# suite, named <program>:<suite> and labelled <program>, that runs the suite's cases in one
# process. PROPERTIES go to every suite; a TIMEOUT among them is a case's, multiplied by the
# suite's number of cases. HELPERS are suites another test runs with what they need (a child
# process's setting, a display): they get no test of their own, which would only skip them.
function(zelvane_write_suite_tests program executable ctest_file discovery_timeout)
    cmake_parse_arguments(ARG "" "" "EMULATOR;HELPERS;PROPERTIES" ${ARGN})
    execute_process(COMMAND ${ARG_EMULATOR} ${executable} --gtest_list_tests
        TIMEOUT ${discovery_timeout}
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE errors
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR
            "${executable} --gtest_list_tests failed (${result}):\n${listing}${errors}")
    endif()

    # Suite lines start in the first column and end in "." (a typed suite's with a comment after
    # it); case lines are indented. Only the suites' names are kept, and they hold no bracket or
    # semicolon (C++ names, with "/" and a number for parameterised and typed suites): the rest
    # of a line loses those before the listing is split into a list.
    string(REGEX REPLACE "[][;]" "_" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(suites "")
    set(suite "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
            set(suite "${CMAKE_MATCH_1}")
            if(NOT suite IN_LIST ARG_HELPERS)
                list(APPEND suites "${suite}")
            endif()
            set(cases_${suite} 0)
        elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
            math(EXPR cases_${suite} "${cases_${suite}} + 1")
        endif()
    endforeach()

    set(labels ${program})
    set(case_timeout "")
    set(properties "")
    set(rest ${ARG_PROPERTIES})
    while(rest)
        list(POP_FRONT rest name value)
        if(name STREQUAL "TIMEOUT")
            set(case_timeout ${value})
        elseif(name STREQUAL "LABELS")
            list(APPEND labels ${value})
        else()
            _zelvane_quote(value "${value}")
            string(APPEND properties " ${name} ${value}")
        endif()
    endwhile()
    _zelvane_quote(labels "${labels}")

    set(command "")
    foreach(part IN LISTS ARG_EMULATOR ITEMS ${executable})
        _zelvane_quote(part "${part}")
        string(APPEND command " ${part}")
    endforeach()
    set(script "")
    foreach(suite IN LISTS suites)
        _zelvane_quote(name "${program}:${suite}")
        _zelvane_quote(filter "--gtest_filter=${suite}.*")
        string(APPEND script "add_test(${name}${command} ${filter})\n")
        # 77: every case the suite ran was skipped (tests/support/TestMain.cpp).
        set(suite_properties "SKIP_RETURN_CODE 77 LABELS ${labels}${properties}")
        if(NOT case_timeout STREQUAL "")
            math(EXPR timeout "${case_timeout} * ${cases_${suite}}")
            string(APPEND suite_properties " TIMEOUT ${timeout}")
        endif()
        string(APPEND script "set_tests_properties(${name} PROPERTIES ${suite_properties})\n")
    endforeach()
    file(WRITE "${ctest_file}" "${script}")
endfunction()
