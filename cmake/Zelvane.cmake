# Project-wide compile settings and the helpers every module uses.

add_library(zelvane_options INTERFACE)
target_compile_options(zelvane_options INTERFACE -Wall -Wextra
    $<$<BOOL:${ZELVANE_WERROR}>:-Werror>)
# GCC 12's optimiser reports overlaps and overflows inside libstdc++'s own string and vector
# code that cannot happen (-Wrestrict on std::string concatenation, -Wstringop-overflow and
# -Warray-bounds on vector insertion, -Wfree-nonheap-object on a vector reversed in place, at -O2
# and above): pages of noise in every optimised build and no finding. They are off for optimised GCC 12 builds only; other compilers keep them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(zelvane_options INTERFACE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-restrict -Wno-stringop-overflow
        -Wno-array-bounds -Wno-free-nonheap-object>)
endif()
# Headers are addressed from the repository root: #include "platform/core/WinTypes.h".
target_include_directories(zelvane_options INTERFACE ${PROJECT_SOURCE_DIR})

if(ZELVANE_SANITIZE)
    set(_zelvane_san -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    add_compile_options(${_zelvane_san})
    add_link_options(${_zelvane_san})
endif()
if(ZELVANE_TSAN)
    set(_zelvane_tsan -fsanitize=thread -fno-omit-frame-pointer)
    add_compile_options(${_zelvane_tsan})
    add_link_options(${_zelvane_tsan})
endif()
if(ZELVANE_FUZZ)
    # Coverage instrumentation for every module the fuzzers link.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# zelvane_module(<name> SOURCES ... [LIBS ...] [LAZY ...])
# A module is a static library; its users link it by name.
#
# The platform layer is the exception: it is the project's operating system, one shared library
# (libzelvane-platform.so) that every program, plug-in, control and test links, so that a process
# has one registry view, one windowing core, one COM runtime and one trace sink whichever of our
# modules it has loaded. A module named zelvane_platform_<x> compiles into that library; <x>'s
# name stays a target its users link, standing for the whole library, and its own compile
# settings go on <name>_objects.
#
# LAZY names libraries the layer loads with their first use (loader/LazyImports.cpp): their
# headers reach the module and its users, but nothing links them, so no program asks for them at
# start-up. A user that calls such a library itself links <name>_libraries.
function(zelvane_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LAZY" ${ARGN})
    if(name MATCHES "^zelvane_platform_")
        add_library(${name}_objects OBJECT ${ARG_SOURCES})
        # Other platform modules are part of the same library: only outside libraries are
        # dependencies of the objects.
        list(FILTER ARG_LIBS EXCLUDE REGEX "^zelvane_platform")
        target_link_libraries(${name}_objects PUBLIC zelvane_options ${ARG_LIBS})
        foreach(lib IN LISTS ARG_LAZY)
            if(NOT TARGET ${lib})
                continue()
            endif()
            # Read here, where the imported target is seen, not where a user is built.
            get_target_property(includes ${lib} INTERFACE_INCLUDE_DIRECTORIES)
            get_target_property(definitions ${lib} INTERFACE_COMPILE_DEFINITIONS)
            get_target_property(options ${lib} INTERFACE_COMPILE_OPTIONS)
            if(includes)
                target_include_directories(${name}_objects SYSTEM PUBLIC ${includes})
            endif()
            if(definitions)
                target_compile_definitions(${name}_objects PUBLIC ${definitions})
            endif()
            if(options)
                target_compile_options(${name}_objects PUBLIC ${options})
            endif()
        endforeach()
        # Where no stubs stand for them, the layer links them as usual.
        if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
            target_link_libraries(zelvane_platform PRIVATE ${ARG_LAZY})
        endif()
        add_library(${name}_libraries INTERFACE)
        target_link_libraries(${name}_libraries INTERFACE ${ARG_LAZY})
        target_link_libraries(zelvane_platform PUBLIC ${name}_objects)
        add_library(${name} INTERFACE)
        target_link_libraries(${name} INTERFACE zelvane_platform)
        return()
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC zelvane_options ${ARG_LIBS})
endfunction()

# zelvane_shared_objects(<name> <variable> SOURCES ... [LIBS ...])
# Sources that several deliverables or tests carry, compiled once as the object library <name>.
# <variable>, a cache entry so that every folder sees it, names the objects: listed among a
# target's sources or resources, each object is linked into the target as its own sources are,
# so a resource's registration object is always linked (a static library would drop it, as
# nothing refers to it). LIBS only give the sources their headers.
function(zelvane_shared_objects name variable)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} OBJECT ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE zelvane_options ${ARG_LIBS})
    set(${variable} $<TARGET_OBJECTS:${name}> CACHE INTERNAL "")
endfunction()

# zelvane_resources(<target> FILES ...)
# Resource sources (string tables, dialog templates, images) go straight into the deliverable
# or test, so their registration objects are always linked. FILES are sources or the objects
# of zelvane_shared_objects.
function(zelvane_resources target)
    cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
    target_sources(${target} PRIVATE ${ARG_FILES})
endfunction()

# zelvane_soname(<var> <file>): the SONAME of the shared library <file>, the name a program that
# links it asks the dynamic loader for.
function(zelvane_soname var file)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT dump MATCHES "SONAME +([^\n ]+)")
        message(FATAL_ERROR "no SONAME in ${file}")
    endif()
    set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# zelvane_version_block(<target> <key>=<value> ...)
# The version block of a plug-in or a control: its "key=value" texts in the order given, each
# ended by a zero byte, as the read-only section .zelvane.version (readelf -p shows it). A key
# that is only present, with no value, is written "key=".
function(zelvane_version_block target)
    set(text "")
    foreach(pair IN LISTS ARGN)
        string(REPLACE "\\" "\\\\" pair "${pair}")
        string(REPLACE "\"" "\\\"" pair "${pair}")
        if(NOT text STREQUAL "")
            # Adjacent literals, so that a value's leading digit never joins the zero escape.
            string(APPEND text "\\0\" \"")
        endif()
        string(APPEND text "${pair}")
    endforeach()
    set(block ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.cpp)
    file(CONFIGURE OUTPUT ${block} CONTENT [==[// Generated: the module's version block.
[[gnu::used, gnu::section(".zelvane.version")]] extern const char kZelvaneVersionBlock[] =
    "@text@";
]==] @ONLY)
    target_sources(${target} PRIVATE ${block})
endfunction()

# zelvane_byte_array(<out-var> <name> <hex>): the C++ definition of the byte array <name>
# holding the bytes of <hex> (two lowercase hex digits a byte, as file(READ ... HEX) gives).
function(zelvane_byte_array out name hex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    set(${out} "const unsigned char ${name}[] = {${bytes}};\n" PARENT_SCOPE)
endfunction()

# zelvane_image_resources(<output.cpp> [BITMAPS <id>=<file.bmp> ...] [ICONS <id>=<file.ico> ...]
#                         [CURSORS <id>=<file.cur> ...])
# A source that compiles .bmp files in as RT_BITMAP resources, one-image .ico files as an
# RT_GROUP_ICON with its RT_ICON image under the same id, and .cur files as an RT_GROUP_CURSOR
# whose images (hot spot and DIB, at most 16) are the RT_CURSOR resources id * 16 + 0, 1, ...
# (language-neutral), as a resource compiler lays them out.
function(zelvane_image_resources output)
    cmake_parse_arguments(ARG "" "" "BITMAPS;ICONS;CURSORS" ${ARGN})
    set(code "// Made by the build from the images in res/; do not edit.\n")
    string(APPEND code "#include \"platform/resources/Resources.h\"\n\nnamespace {\n\n")
    set(entries "")
    set(count 0)
    set(images "")
    foreach(pair IN LISTS ARG_BITMAPS)
        list(APPEND images "BITMAP=${pair}")
    endforeach()
    foreach(pair IN LISTS ARG_ICONS)
        list(APPEND images "ICON=${pair}")
    endforeach()
    foreach(pair IN LISTS ARG_CURSORS)
        list(APPEND images "CURSOR=${pair}")
    endforeach()
    foreach(image IN LISTS images)
        string(REPLACE "=" ";" image ${image})
        list(GET image 0 kind)
        list(GET image 1 id)
        list(GET image 2 file)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
        file(READ ${file} hex HEX)
        if(kind STREQUAL "BITMAP")
            if(NOT hex MATCHES "^424d")
                message(FATAL_ERROR "${file} is not a .bmp file")
            endif()
            string(SUBSTRING "${hex}" 28 -1 dib)
            zelvane_byte_array(array kBitmap${id} "${dib}")
            string(APPEND code "${array}")
            string(APPEND entries
                "    {RT_BITMAP, ${id}, 0, kBitmap${id}, sizeof kBitmap${id}},\n")
            math(EXPR count "${count} + 1")
        elseif(kind STREQUAL "CURSOR")
            _zelvane_cursor_group(${file} ${id} "${hex}" array entry added)
            string(APPEND code "${array}")
            string(APPEND entries "${entry}")
            math(EXPR count "${count} + ${added}")
        else()
            if(NOT hex MATCHES "^000001000100")
                message(FATAL_ERROR "${file} is not an .ico file of one image")
            endif()
            # The directory entry: 12 bytes of sizes and formats, then the image's offset.
            string(SUBSTRING "${hex}" 12 24 entry)
            string(SUBSTRING "${hex}" 36 8 offset)
            string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" offset "${offset}")
            math(EXPR offset "${offset} * 2")
            string(SUBSTRING "${hex}" ${offset} -1 pixels)
            math(EXPR low "${id} % 256" OUTPUT_FORMAT HEXADECIMAL)
            math(EXPR high "${id} / 256" OUTPUT_FORMAT HEXADECIMAL)
            zelvane_byte_array(array kIcon${id} "${pixels}")
            string(APPEND code "${array}")
            zelvane_byte_array(array kIconGroup${id} "000001000100${entry}")
            string(REPLACE "}" "${low},${high}}" array "${array}")
            string(APPEND code "${array}")
            string(APPEND entries "    {RT_ICON, ${id}, 0, kIcon${id}, sizeof kIcon${id}},\n"
                "    {RT_GROUP_ICON, ${id}, 0, kIconGroup${id}, sizeof kIconGroup${id}},\n")
            math(EXPR count "${count} + 2")
        endif()
    endforeach()
    string(APPEND code "\nconst RESOURCE_DATA_ENTRY kImages[] = {\n${entries}};\n"
        "const ResourceRegistration kRegistration(nullptr, 0, kImages, ${count});\n\n"
        "} // namespace\n")
    file(CONFIGURE OUTPUT ${output} CONTENT "${code}" @ONLY)
endfunction()

# <var> = the little-endian number of <bytes> (2 or 4) bytes at byte <at> of <hex>.
function(_zelvane_le var hex at bytes)
    math(EXPR at "(${at}) * 2")
    math(EXPR bytes "${bytes} * 2")
    string(SUBSTRING "${hex}" ${at} ${bytes} v)
    string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" v "${v}")
    string(REGEX REPLACE "^(..)(..)$" "\\2\\1" v "${v}")
    math(EXPR v "0x${v}")
    set(${var} ${v} PARENT_SCOPE)
endfunction()

# <var> = the 16-bit <value> as two little-endian hex bytes (as file(READ ... HEX) gives them).
function(_zelvane_le16_hex var value)
    math(EXPR v "(${value}) % 256 * 256 + (${value}) / 256 % 256 + 65536"
        OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${v}" 3 4 v)
    string(TOLOWER "${v}" v)
    set(${var} ${v} PARENT_SCOPE)
endfunction()

# The byte arrays and resource entries of one .cur file (its bytes as <hex>) under group <id>;
# <added> is the number of entries.
function(_zelvane_cursor_group file id hex out_code out_entries out_added)
    string(LENGTH "${hex}" length)
    math(EXPR length "${length} / 2")
    if(length LESS 6 OR NOT hex MATCHES "^00000200")
        message(FATAL_ERROR "${file} is not a .cur file")
    endif()
    _zelvane_le(images "${hex}" 4 2)
    math(EXPR directoryEnd "6 + 16 * ${images}")
    if(images EQUAL 0 OR images GREATER 16 OR id GREATER 4095 OR length LESS directoryEnd)
        message(FATAL_ERROR "${file}: a cursor group of 1 to 16 images under an id below 4096")
    endif()
    _zelvane_le16_hex(countHex ${images})
    set(group "00000200${countHex}")
    set(code "")
    set(entries "")
    math(EXPR last "${images} - 1")
    foreach(k RANGE ${last})
        math(EXPR at "6 + 16 * ${k}")
        _zelvane_le(hotX "${hex}" "${at} + 4" 2)
        _zelvane_le(hotY "${hex}" "${at} + 6" 2)
        _zelvane_le(bytes "${hex}" "${at} + 8" 4)
        _zelvane_le(offset "${hex}" "${at} + 12" 4)
        math(EXPR end "${offset} + ${bytes}")
        if(bytes LESS 40 OR end GREATER length)
            message(FATAL_ERROR "${file}: image ${k} lies outside the file")
        endif()
        _zelvane_le(header "${hex}" "${offset}" 4)
        if(NOT header EQUAL 40)
            message(FATAL_ERROR "${file}: image ${k} is not a DIB")
        endif()
        # The group's entry takes the size, planes and bits from the image's own header.
        _zelvane_le(width "${hex}" "${offset} + 4" 4)
        _zelvane_le(height "${hex}" "${offset} + 8" 4)
        _zelvane_le(planes "${hex}" "${offset} + 12" 2)
        _zelvane_le(bits "${hex}" "${offset} + 14" 2)
        math(EXPR image "${id} * 16 + ${k}")
        math(EXPR size "${bytes} + 4")
        math(EXPR hexOffset "${offset} * 2")
        math(EXPR hexBytes "${bytes} * 2")
        string(SUBSTRING "${hex}" ${hexOffset} ${hexBytes} dib)
        _zelvane_le16_hex(hotXHex ${hotX})
        _zelvane_le16_hex(hotYHex ${hotY})
        zelvane_byte_array(array kCursor${image} "${hotXHex}${hotYHex}${dib}")
        string(APPEND code "${array}")
        string(APPEND entries
            "    {RT_CURSOR, ${image}, 0, kCursor${image}, sizeof kCursor${image}},\n")
        math(EXPR sizeLow "${size} % 65536")
        math(EXPR sizeHigh "${size} / 65536")
        foreach(word IN ITEMS ${width} ${height} ${planes} ${bits} ${sizeLow} ${sizeHigh} ${image})
            _zelvane_le16_hex(wordHex ${word})
            string(APPEND group "${wordHex}")
        endforeach()
    endforeach()
    zelvane_byte_array(array kCursorGroup${id} "${group}")
    string(APPEND code "${array}")
    string(APPEND entries
        "    {RT_GROUP_CURSOR, ${id}, 0, kCursorGroup${id}, sizeof kCursorGroup${id}},\n")
    math(EXPR added "${images} + 1")
    set(${out_code} "${code}" PARENT_SCOPE)
    set(${out_entries} "${entries}" PARENT_SCOPE)
    set(${out_added} ${added} PARENT_SCOPE)
endfunction()

# What ctest sets up before any test of a folder runs: fontconfig reads the tests' own
# configuration (tests/support/fonts.conf.in), so that the fonts a browser or a desktop adds to
# the machine never change what a drawing test measures. Tests are discovered when ctest runs,
# so this is a script ctest includes rather than a property of each test.
set(ZELVANE_TEST_FONTCONFIG ${PROJECT_BINARY_DIR}/tests/support/fonts.conf)
set(ZELVANE_TEST_FONT_CACHE ${PROJECT_BINARY_DIR}/tests/support/fontconfig-cache)
configure_file(${PROJECT_SOURCE_DIR}/tests/support/fonts.conf.in ${ZELVANE_TEST_FONTCONFIG} @ONLY)
set(ZELVANE_TEST_ENVIRONMENT ${PROJECT_BINARY_DIR}/tests/support/TestEnvironment.cmake)
file(CONFIGURE OUTPUT ${ZELVANE_TEST_ENVIRONMENT}
    CONTENT "set(ENV{FONTCONFIG_FILE} [==[${ZELVANE_TEST_FONTCONFIG}]==])\n" @ONLY)

# What every test program links, compiled once: HeadlessUi.cpp keeps every test off the
# developer's display (ZELVANE_UI_PRESENTER=off); TestTreeCheck.cpp stops a binary run without
# ctest's ZELVANE_SOURCE_DIR, saying so; zelvane_test_main is the programs' main.
function(_zelvane_test_support)
    if(TARGET zelvane_test_support)
        return()
    endif()
    add_library(zelvane_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
    target_link_libraries(zelvane_test_main PUBLIC zelvane_options GTest::gtest)
    add_library(zelvane_test_support OBJECT
        ${PROJECT_SOURCE_DIR}/tests/support/HeadlessUi.cpp
        ${PROJECT_SOURCE_DIR}/tests/support/TestTreeCheck.cpp)
    target_link_libraries(zelvane_test_support PUBLIC zelvane_options GTest::gtest)
    # The test framework's headers take most of a test file's compile time: they are compiled
    # once, into the header this program makes, and every test program reuses it. A program
    # because the header must be made with the flags of the programs that use it.
    add_executable(zelvane_test_pch ${PROJECT_SOURCE_DIR}/tests/support/PchMain.cpp)
    target_link_libraries(zelvane_test_pch PRIVATE zelvane_options GTest::gtest GTest::gmock)
    target_precompile_headers(zelvane_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    # A header made with -pthread serves only files compiled with it (and one made without
    # only files without): every test file is, as many get it from their libraries anyway.
    target_compile_options(zelvane_test_pch PRIVATE -pthread)
endfunction()

# zelvane_test_suites(<target> [HELPERS <suite> ...] [PROPERTIES <name> <value> ...])
# The ctest tests of a test program: one per test suite, <target>:<suite>, running the suite's
# cases in one process, labelled <target> (so ctest -R <suite>, -R <target> and -L <target>
# select them). A process a case would cost too much: under the sanitizers starting one and
# checking it for leaks at exit takes longer than most cases, and a suite's shared fixture is
# made once. The cases are listed when ctest runs, as the program is built after configuring.
# PROPERTIES go to every suite; a TIMEOUT is a case's, multiplied by the suite's number of
# cases. The program links zelvane_test_main. A case that needs a process of its own, or a
# suite that needs a state no other suite leaves, says so in its suite, not in the registration.
# HELPERS are suites that another test runs (as a child process, or on a display of its own).
function(zelvane_test_suites target)
    cmake_parse_arguments(ARG "" "" "HELPERS;PROPERTIES" ${ARGN})
    get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
    if(NOT ZELVANE_TEST_ENVIRONMENT IN_LIST includes)
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZELVANE_TEST_ENVIRONMENT})
    endif()
    set(script ${PROJECT_SOURCE_DIR}/cmake/ZelvaneTestSuites.cmake)
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
    set(program "$<TARGET_FILE:${target}>")
    set(emulator "$<TARGET_PROPERTY:${target},CROSSCOMPILING_EMULATOR>")
    set(properties
        ENVIRONMENT "ZELVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        ENVIRONMENT_MODIFICATION "ZELVANE_BINARY_DIR=set:${PROJECT_BINARY_DIR}"
        ${ARG_PROPERTIES})
    set(helpers "")
    foreach(helper IN LISTS ARG_HELPERS)
        string(APPEND helpers " [==[${helper}]==]")
    endforeach()
    set(arguments "")
    foreach(argument IN LISTS properties)
        string(APPEND arguments " [==[${argument}]==]")
    endforeach()
    # Listing a test program's cases starts it: under the sanitizers on a loaded machine that
    # can take longer than a few seconds.
    file(GENERATE OUTPUT ${base}_include.cmake CONTENT "\
if(EXISTS [==[${program}]==])
  if(NOT EXISTS [==[${base}_tests.cmake]==] OR
     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${program}]==] OR
     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${script}]==] OR
     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN \${CMAKE_CURRENT_LIST_FILE})
    include([==[${script}]==])
    zelvane_write_suite_tests(${target} [==[${program}]==] [==[${base}_tests.cmake]==] 60
      EMULATOR [==[${emulator}]==] HELPERS${helpers} PROPERTIES${arguments})
  endif()
  include([==[${base}_tests.cmake]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# How many test files are compiled as one; 0 puts each test program's files into one unit (a
# check that no two of a program's files define the same name, whichever are put together).
set(ZELVANE_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together")

# zelvane_test(<name> SOURCES ... [LIBS ...] [RESOURCES ...] [HELPERS <suite> ...]
#              [PROPERTIES <name> <value> ...])
# PROPERTIES go to every discovered case (FIXTURES_REQUIRED, for material made once per run);
# HELPERS are suites another test runs (zelvane_test_suites).
function(zelvane_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;RESOURCES;HELPERS;PROPERTIES" ${ARGN})
    _zelvane_test_support()
    add_executable(${name} ${ARG_SOURCES} ${ARG_RESOURCES})
    target_link_libraries(${name} PRIVATE zelvane_options zelvane_test_support zelvane_test_main
        ${ARG_LIBS} GTest::gtest GTest::gmock)
    target_precompile_headers(${name} REUSE_FROM zelvane_test_pch)
    target_compile_options(${name} PRIVATE -pthread)
    # Compiled eight files at a time: most of a test file's compile time goes to instantiating
    # and generating the test framework's and the library's templates, which files compiled
    # together share. A file's fixtures in an unnamed namespace then come from an included file,
    # which GCC would report on each test derived from them.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${ZELVANE_TEST_UNITY_BATCH})
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    zelvane_test_suites(${name} HELPERS ${ARG_HELPERS} PROPERTIES ${ARG_PROPERTIES})
endfunction()

# zelvane_add_subdirectories(): adds every child folder that has a CMakeLists.txt.
function(zelvane_add_subdirectories)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
        ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# zelvane_fuzzer(<name> SOURCES ... [LIBS ...] [RESOURCES ...])
# A libFuzzer target (configure with CC=clang CXX=clang++ -DZELVANE_FUZZ=ON); scripts/fuzz.sh
# builds and runs them. Seed corpora live in fuzz/<area>/corpus/<name>/.
function(zelvane_fuzzer name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;RESOURCES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES} ${ARG_RESOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE zelvane_options ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY ZELVANE_FUZZERS ${name})
endfunction()

# zelvane_benchmark(<name> SOURCES ... [LIBS ...])
# A Google Benchmark program; each compares the project's code with the reference
# implementation in the same run and reports the ratios. The target zelvane-benchmarks builds
# them all.
function(zelvane_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;RESOURCES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES} ${ARG_RESOURCES})
    target_link_libraries(${name} PRIVATE zelvane_options ${ARG_LIBS} benchmark::benchmark)
    if(NOT TARGET zelvane-benchmarks)
        add_custom_target(zelvane-benchmarks)
    endif()
    add_dependencies(zelvane-benchmarks ${name})
endfunction()
