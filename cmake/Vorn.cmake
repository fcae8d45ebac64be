# Layering: a target may include "<folder>/<header>" only for the folders it names. Each
# target gets an include root of its own holding links to exactly those folders, so that a
# layering slip fails to compile. The SIP layer shows others its public face alone: "sipua"
# links only the headers below; "sipua-inside" (the layer itself and its own tests) links the
# whole folder. The root is made anew at each configure, so no link outlives its folder.
set(VORN_SIPUA_PUBLIC_HEADERS sipua.h osip_ptr.h uri_compare.h)

function(vorn_layers target)
    set(root ${CMAKE_BINARY_DIR}/layers/${target})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    foreach(folder ${ARGN})
        if(folder STREQUAL "sipua-inside")
            file(CREATE_LINK ${CMAKE_SOURCE_DIR}/sipua ${root}/sipua SYMBOLIC)
        elseif(folder STREQUAL "sipua")
            file(MAKE_DIRECTORY ${root}/sipua)
            foreach(header ${VORN_SIPUA_PUBLIC_HEADERS})
                file(CREATE_LINK ${CMAKE_SOURCE_DIR}/sipua/${header} ${root}/sipua/${header}
                    SYMBOLIC)
            endforeach()
        else()
            file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
        endif()
    endforeach()
    target_include_directories(${target} PRIVATE ${root})
endfunction()

# Our shared objects name every library they need, so that a missing one fails the link. Not
# in the fuzzer build: clang leaves the sanitizers' runtime to the program that loads them.
if(VORN_SANITIZE STREQUAL "fuzzer")
    set(VORN_NO_UNDEFINED "")
else()
    set(VORN_NO_UNDEFINED -Wl,--no-undefined)
endif()

# The folders every part of the driver may include.
set(VORN_DRIVER_LAYERS host sipua driver)

# vorn_driver_part(<name> SOURCES <files> [LAYERS <extra folders>] [LIBS <libraries>])
# One folder of the driver, compiled once and linked into sip.so and into the tests.
function(vorn_driver_part name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LAYERS;LIBS" ${ARGN})
    add_library(${name} OBJECT ${ARG_SOURCES})
    vorn_layers(${name} ${VORN_DRIVER_LAYERS} ${name} ${ARG_LAYERS})
    target_link_libraries(${name} PUBLIC PkgConfig::OSIP PkgConfig::ORTP Threads::Threads ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY VORN_DRIVER_PARTS ${name})
endfunction()

# Links every driver part (and what they need) into a target: sip.so and the test programs.
function(vorn_link_driver target)
    get_property(parts GLOBAL PROPERTY VORN_DRIVER_PARTS)
    target_link_libraries(${target} PRIVATE ${parts} sipua vorn_platform
        PkgConfig::OSIP PkgConfig::ORTP Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

function(vorn_add_driver_module)
    add_library(sip MODULE)
    set_target_properties(sip PROPERTIES PREFIX "" OUTPUT_NAME sip
        LIBRARY_OUTPUT_DIRECTORY ${VORN_DRIVERS_DIR}
        BUILD_RPATH "$ORIGIN/../../lib" INSTALL_RPATH "$ORIGIN/../../lib"
        CXX_VISIBILITY_PRESET hidden)
    target_link_options(sip PRIVATE ${VORN_NO_UNDEFINED})
    vorn_link_driver(sip)
    install(TARGETS sip LIBRARY DESTINATION libexec/drivers)
endfunction()

# vorn_codec(<name> SOURCES <files> [LIBS <libraries>]): libexec/codecs/<name>.so
function(vorn_codec name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(codec_${name} MODULE ${ARG_SOURCES})
    set_target_properties(codec_${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
        LIBRARY_OUTPUT_DIRECTORY ${VORN_CODECS_DIR}
        BUILD_RPATH "$ORIGIN/../../lib" INSTALL_RPATH "$ORIGIN/../../lib"
        CXX_VISIBILITY_PRESET hidden)
    vorn_layers(codec_${name} host codecs)
    target_link_options(codec_${name} PRIVATE ${VORN_NO_UNDEFINED})
    target_link_libraries(codec_${name} PRIVATE vorn_platform ${ARG_LIBS})
    install(TARGETS codec_${name} LIBRARY DESTINATION libexec/codecs)
endfunction()

# vorn_test(<name> SOURCES <files> [DRIVER] [SIPUA_INSIDE] [LABELS <labels>] [LIBS <libraries>])
# A GoogleTest program; its cases become CTest tests carrying the labels (default "unit").
# SIPUA_INSIDE: the SIP layer's own tests, which see its whole folder.
function(vorn_test name)
    cmake_parse_arguments(ARG "DRIVER;SIPUA_INSIDE" "" "SOURCES;LABELS;LIBS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(sipua_layer sipua)
    if(ARG_SIPUA_INSIDE)
        set(sipua_layer sipua-inside)
    endif()
    vorn_layers(${name} host platform ${sipua_layer} driver registrar auth calls media dtmf
        messaging tests)
    target_compile_definitions(${name} PRIVATE
        VORN_BUILD_DIR="${CMAKE_BINARY_DIR}" VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main
        vorn_platform sipua PkgConfig::OSIP PkgConfig::ORTP Threads::Threads ${ARG_LIBS})
    target_link_libraries(${name} PRIVATE vorn_test_fixtures)
    if(ARG_DRIVER)
        vorn_link_driver(${name})
    endif()
    gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
