# The version record embedded in program files: file version = the project's version and the
# build number, read back by the about dialog's version label. voidmark_embed_version_record(
# target) adds the record to the target's file after each link.
set(VOIDMARK_BUILD_NUMBER "" CACHE STRING "Build number in the program's file version (default: commits in the history)")
set(_voidmark_build_number "${VOIDMARK_BUILD_NUMBER}")
if(_voidmark_build_number STREQUAL "")
    find_package(Git QUIET)
    set(_voidmark_build_number 0)
    if(Git_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE _result ERROR_QUIET)
        if(_result EQUAL 0 AND _count MATCHES "^[0-9]+$")
            set(_voidmark_build_number ${_count})
        endif()
    endif()
endif()
set(VOIDMARK_FILE_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${_voidmark_build_number}")
set(VOIDMARK_PRODUCT_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(VOIDMARK_VERSION_FLAGS 1) # debug build
else()
    set(VOIDMARK_VERSION_FLAGS 0)
endif()
if(NOT CMAKE_OBJCOPY)
    find_program(CMAKE_OBJCOPY objcopy REQUIRED)
endif()

add_executable(voidmark-version-record ${PROJECT_SOURCE_DIR}/tools/MakeVersionRecord.cpp
                                       ${PROJECT_SOURCE_DIR}/src/platform/version/VersionRecord.cpp)
target_include_directories(voidmark-version-record PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_target_properties(voidmark-version-record PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                         ${CMAKE_BINARY_DIR}/tools)

set(VOIDMARK_VERSION_RECORD ${CMAKE_BINARY_DIR}/voidmark-version.rec)
add_custom_command(
    OUTPUT ${VOIDMARK_VERSION_RECORD}
    COMMAND voidmark-version-record --output ${VOIDMARK_VERSION_RECORD}
            --file-version ${VOIDMARK_FILE_VERSION} --product-version ${VOIDMARK_PRODUCT_VERSION}
            --flags ${VOIDMARK_VERSION_FLAGS} --translation 0409:FDE9
            --string "CompanyName=Quorvane"
            --string "FileDescription=Quorvane Voidmark"
            --string "FileVersion=${VOIDMARK_FILE_VERSION}"
            --string "InternalName=voidmark"
            --string "LegalCopyright=Copyright © 2026 Quorvane Voidmark contributors"
            --string "OriginalFilename=voidmark"
            --string "ProductName=Quorvane Voidmark"
            --string "ProductVersion=${VOIDMARK_PRODUCT_VERSION}"
    DEPENDS voidmark-version-record
    COMMENT "Version record ${VOIDMARK_FILE_VERSION}"
    VERBATIM)
add_custom_target(voidmark_version_record DEPENDS ${VOIDMARK_VERSION_RECORD})

function(voidmark_embed_version_record target)
    add_dependencies(${target} voidmark_version_record)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VOIDMARK_VERSION_RECORD})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY}
                --add-section .voidmark_version=${VOIDMARK_VERSION_RECORD}
                --set-section-flags .voidmark_version=noload,readonly
                $<TARGET_FILE:${target}>
        COMMENT "Embedding the version record in ${target}"
        VERBATIM)
endfunction()
