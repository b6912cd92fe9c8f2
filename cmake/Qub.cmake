# Shared helpers for the project's targets.

# qub_library(<name> SOURCES ... [LIBS ...])
# A static library of one source folder; its folder is the include root of "src/".
function(qub_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# qub_program(<target>): programs go to build/bin.
function(qub_program target)
    set_target_properties(${target} PROPERTIES
        AUTOMOC ON
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(${target} PRIVATE QUB_VERSION="${PROJECT_VERSION}")
endfunction()

# qub_version_resource(<target> <description>): the program file carries a
# version resource (section .qub_versioninfo) with the project's version.
function(qub_version_resource target description)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_versioninfo.c)
    add_custom_command(OUTPUT ${out}
        COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/versioninfo.py
                ${out} ${PROJECT_VERSION} QUB "${description}" $<TARGET_FILE_NAME:${target}>
        DEPENDS ${PROJECT_SOURCE_DIR}/cmake/versioninfo.py
        VERBATIM)
    target_sources(${target} PRIVATE ${out})
endfunction()

# qub_gtest(<name> SOURCES ... [LIBS ...] [ENV ...] [TIMEOUT n])
# One GoogleTest binary, staying in its own build folder, registered with CTest.
# The shared test main sets QT_QPA_PLATFORM=offscreen and creates a QApplication.
function(qub_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qub_test_main GTest::gtest GTest::gmock Qt6::Test)
    target_compile_definitions(${name} PRIVATE
        QUB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        QUB_BINARY_DIR="${CMAKE_BINARY_DIR}"
        QUB_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENV}")
endfunction()

include(GoogleTest)
