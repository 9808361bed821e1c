# velvora_library(NAME <target> [DEPS <targets>...])
# One library per source folder, built from every .cpp/.h in that folder (subfolders excluded).
function(velvora_library)
    cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(sources)
        file(GLOB all CONFIGURE_DEPENDS
            ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
        add_library(${ARG_NAME} STATIC ${all})
        target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
    else()
        # A folder with headers only (or nothing yet).
        add_library(${ARG_NAME} INTERFACE)
        target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# velvora_add_test(<file> LABEL <label> LIBS <targets>... [GUI])
# One executable per test file, each TEST registered with CTest under the label. The tests run
# inside a QCoreApplication, or a QApplication with GUI.
function(velvora_add_test file)
    cmake_parse_arguments(ARG "GUI" "LABEL" "LIBS" ${ARGN})
    get_filename_component(name ${file} NAME_WE)
    add_executable(${name} ${file})
    if(ARG_GUI)
        set(main velvora_test_main_gui)
    else()
        set(main velvora_test_main_core)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} velvora_test_support ${main} GTest::gtest GTest::gmock)
    # Shipped files (the analysis script, the demo catalogue, the .desktop file) are read from
    # the source tree, also when a test runs outside CTest.
    target_compile_definitions(${name} PRIVATE VELVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${ARG_LABEL}
                   ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# velvora_add_tests(LABEL <label> LIBS <targets>... [EXCLUDE <files>...] [GUI])
# Every *Test.cpp in the current folder, except those listed, as velvora_add_test.
function(velvora_add_tests)
    cmake_parse_arguments(ARG "GUI" "LABEL" "LIBS;EXCLUDE" ${ARGN})
    set(gui)
    if(ARG_GUI)
        set(gui GUI)
    endif()
    file(GLOB files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *Test.cpp)
    foreach(file IN LISTS files)
        if(NOT file IN_LIST ARG_EXCLUDE)
            velvora_add_test(${file} LABEL ${ARG_LABEL} LIBS ${ARG_LIBS} ${gui})
        endif()
    endforeach()
endfunction()

# velvora_benchmark(<name> <sources>... LIBS <targets>...)
function(velvora_benchmark name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    add_executable(bench_${name} ${ARG_UNPARSED_ARGUMENTS})
    target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
    target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
